// A range bounded on both sides through an ordered index, and the walk of
// the FIND candidates.
//
// - IndexTree::range_between gives exactly the keys both one-sided walks
//   keep (range_same_tag towards each other), on random trees and bounds.
// - FIND with a two-sided range gives the rows, the count and the cache
//   counters of testing every candidate the index yields, whether the index
//   proves a candidate (its key strictly between the bounds: no re-test) or
//   not; the rows equal those of the scan without an index and of a plain
//   reference over the parsed payloads (random texts: escapes, repeated
//   keys, every number form, non-object payloads, missing members).
// - The walk over a source draws its candidates in order and stops at the
//   fetch limit whatever the source's size relative to its look-ahead.
#include "entry_test_util.hpp"
#include "index/property/filter_candidates.hpp"
#include "index/property/index_key.hpp"
#include "index/property/property_index_tree.hpp"
#include "query/exec/find_entry.hpp"
#include "query/exec/zql_query.hpp"

#include <algorithm>
#include <iterator>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

std::vector<NodeId> sorted_ids(const std::vector<IdSpan>& lists) {
  std::vector<NodeId> out;
  for (IdSpan ids : lists) out.insert(out.end(), ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FindBoundedRange, TreeRangeBetweenKeepsWhatBothSidesKeep) {
  std::mt19937 rng(71);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Numbers and strings from small pools, so that bounds hit keys.
    std::vector<std::pair<std::string, NodeId>> pairs;
    const int keys = static_cast<int>(rng() % 400);
    for (int i = 0; i < keys; ++i) {
      const Json v = rng() % 4 == 0 ? Json(std::string(1, static_cast<char>('a' + rng() % 6)))
                                    : Json(static_cast<double>(static_cast<int>(rng() % 61) - 30) / 2.0);
      pairs.emplace_back(*encode_ordered_key(v), static_cast<NodeId>(i + 1));
    }
    std::sort(pairs.begin(), pairs.end());
    IndexTree tree;
    for (size_t i = 0; i < pairs.size();) {
      IdList ids;
      size_t j = i;
      for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) ids.push_back(pairs[j].second);
      tree.append(pairs[i].first, std::move(ids));
      i = j;
    }
    auto bound = [&] {
      return rng() % 5 == 0 ? *encode_ordered_key(Json(std::string(1, static_cast<char>('a' + rng() % 7))))
                            : *encode_ordered_key(Json(static_cast<double>(static_cast<int>(rng() % 71) - 35) / 2.0));
    };
    for (int q = 0; q < 30; ++q) {
      const std::string low = bound(), high = bound();
      const bool low_in = rng() % 2 == 0, high_in = rng() % 2 == 0;
      const std::vector<NodeId> above = sorted_ids(tree.range_same_tag(low, RangeSide::Greater, low_in, false, {}));
      const std::vector<NodeId> below = sorted_ids(tree.range_same_tag(high, RangeSide::Less, high_in, false, {}));
      std::vector<NodeId> want;
      std::set_intersection(above.begin(), above.end(), below.begin(), below.end(), std::back_inserter(want));
      std::vector<NodeId> got;
      std::string previous;
      for (const IndexTreeEntry& e : tree.range_between(low, low_in, high, high_in)) {
        EXPECT_LT(previous, e.key);  // ascending, each key once
        previous = std::string(e.key);
        got.insert(got.end(), e.ids.begin(), e.ids.end());
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
    }
  }
}

// Random stored texts for the member `n` (and a few others).
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> numbers = {
      "0",     "-0",    "0.0",   "-0.0",    "1",      "1.0",     "1e0",  "2",   "2.5",
      "3",     "3.0",   "4",     "5",       "5.0",    "-1",      "-2.5", "10",  "1e1",
      "9007199254740992", "9007199254740993", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "1e300", "\"3\"", "\"b\"", "\"a\\u0062\"", "true", "null", "[3]", "{\"n\": 3}"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  switch (rng() % 12) {
    case 0: return "[1, 2]";
    case 1: return "\"text\"";
    case 2: return "{\"m\": 1}";
    case 3:  // a repeated key: the last one counts
      return "{\"n\": " + pick(numbers) + ", \"t\": \"x\\\"y\", \"n\": " + pick(numbers) + "}";
    case 4:  // an escaped key
      return "{\"\\u006e\": " + pick(numbers) + ", \"t\": 7}";
    default:
      return "{\"t\": " + std::to_string(rng() % 5) + ", \"n\": " + pick(numbers) + ", \"u\": [\"n\", {\"n\": 1}]}";
  }
}

struct Counters {
  uint64_t lookups, hits, misses, parsed;
  bool operator==(const Counters&) const = default;
};

Counters counters(const MemTable<float>& store) {
  const PayloadStoreStats s = store.payloads().stats();
  return {s.lookups, s.hits, s.misses, s.parsed_bytes};
}

std::vector<std::string> cells(const std::vector<QueryRow>& rows) {
  std::vector<std::string> out;
  for (const QueryRow& row : rows) {
    std::string text;
    for (const auto& [name, cell] : row.entries()) text += name + "=" + result_value_to_json(cell).dump() + ";";
    out.push_back(text);
  }
  return out;
}

TEST(FindBoundedRange, ProvenCandidatesGiveTheRowsAndCountersOfTestingEveryOne) {
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(random_text(rng));
  auto make = [&](MemTable<float>& store, bool indexed) {
    for (size_t i = 0; i < texts.size(); ++i) {
      const NodeId id = i + 1;
      put_node(store, id, json_parse(texts[i]).value);
      store.payloads().put_bytes(id, texts[i]);  // the text as written
    }
    if (indexed) store.property_indexes().build_ordered_index("n", store.node_source());
  };
  MemTable<float> indexed(1), plain(1);
  make(indexed, true);
  make(plain, false);

  const std::vector<std::string> filters = {
      "{n: {$gte: 1, $lt: 5}}",         "{n: {$gt: 1, $lte: 5}}",       "{n: {$gt: -0.0, $lt: 3}}",
      "{n: {$gte: 0, $lte: 0}}",        "{n: {$gt: 2.5, $lt: 1e1}}",    "{n: {$lt: 9007199254740993, $gt: 3}}",
      "{n: {$gte: 9007199254740992, $lte: 18446744073709551615}}",    "{n: {$gte: 'a', $lt: 'c'}}",
      "{n: {$gte: 1, $lt: 'z'}}",       "{n: {$gt: 5, $lt: 1}}",        "{n: {$gte: 1, $lt: 5}, t: 2}",
  };
  // Every node, its parsed payload, the filter.
  auto reference = [&](const PayloadFilter& filter) {
    std::vector<NodeId> ids;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (filter.matches(json_parse(texts[i]).value)) ids.push_back(i + 1);
    }
    return ids;
  };
  size_t matched = 0;
  for (const uint64_t budget : {uint64_t{0}, uint64_t{2048}, kDefaultPayloadCacheBudget}) {
    SCOPED_TRACE(budget);
    for (MemTable<float>* s : {&indexed, &plain}) {
      s->payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
      // Warm a part of the cache (all of it under the default budget).
      for (NodeId id = 1; id <= texts.size(); id += 3) s->payloads().get(id);
    }
    for (const std::string& f : filters) {
      SCOPED_TRACE(f);
      for (const char* ret : {"RETURN _.n, _.t", "RETURN count(*) AS c", "RETURN *"}) {
        SCOPED_TRACE(ret);
        const std::string text = "FIND " + f + " " + ret;
        const QueryStatement s = parse(text);
        const PayloadFilter& filter = std::get<QueryEntry::Find>(s.entry.node).filter;
        const std::vector<NodeId> want = reference(filter);
        matched += want.size();
        // The candidates the index yields, each looked up once.
        const std::optional<RangeTerm> a = ordered_range_from_filter(filter);
        ASSERT_TRUE(a);
        IdList candidate_ids;
        if (const std::optional<RangeTerm> b = [&]() -> std::optional<RangeTerm> {
              for (const PayloadFilter& c : filter.children) {
                std::optional<RangeTerm> t = ordered_range_from_filter(c);
                if (t && t->field == a->field && t->direction != a->direction) return t;
              }
              return std::nullopt;
            }()) {
          const RangeTerm& lo = a->direction == RangeSide::Greater ? *a : *b;
          const RangeTerm& hi = a->direction == RangeSide::Greater ? *b : *a;
          const auto found =
              indexed.property_indexes().ordered_between_lookup("n", lo.bound, lo.inclusive, hi.bound, hi.inclusive);
          ASSERT_TRUE(found);
          candidate_ids = found->ids;
          EXPECT_TRUE(std::includes(found->ids.begin(), found->ids.end(), want.begin(), want.end()));
        }
        // Whether each candidate hits is known before the walk when the
        // walk caches nothing (member views, counted rows): a hit per cached
        // candidate, else a miss and its text's bytes.
        std::vector<NodeId> cached = indexed.payloads().cache_recency_order();
        std::sort(cached.begin(), cached.end());
        const Counters before = counters(indexed);
        const FindEntryResult entry = execute_find_entry(filter, s, indexed, kNoLimit, nullptr);
        const Counters after = counters(indexed);
        const uint64_t candidates = candidate_ids.size();
        EXPECT_EQ(after.lookups - before.lookups, candidates);
        EXPECT_EQ((after.hits - before.hits) + (after.misses - before.misses), candidates);
        if (std::string(ret) != "RETURN *") {
          Counters want_counters = before;
          want_counters.lookups += candidates;
          for (NodeId id : candidate_ids) {
            if (std::binary_search(cached.begin(), cached.end(), id)) {
              ++want_counters.hits;
            } else {
              ++want_counters.misses;
              want_counters.parsed += texts[id - 1].size();
            }
          }
          EXPECT_EQ(after, want_counters);
          std::vector<NodeId> now = indexed.payloads().cache_recency_order();
          std::sort(now.begin(), now.end());
          EXPECT_EQ(now, cached);
        }
        if (std::string(ret) == "RETURN *") {
          EXPECT_EQ(ids_under(entry.rows, "_"), want);
        } else {
          EXPECT_EQ(entry.rows.size(), want.size());
        }
        // The whole statement: the same cells with and without the index.
        const std::vector<QueryRow> got = execute_zql_query<float>(s, indexed, QueryContext::default_context());
        const std::vector<QueryRow> scan = execute_zql_query<float>(s, plain, QueryContext::default_context());
        EXPECT_EQ(cells(got), cells(scan));
        if (std::string(ret) == "RETURN count(*) AS c") {
          ASSERT_EQ(got.size(), 1u);
          EXPECT_EQ(result_value_to_json(got[0].entries()[0].second), Json(want.size()));
        }
      }
    }
  }
  EXPECT_GT(matched, 100u);
}

// The walk draws candidates in ascending id through a look-ahead of a few
// candidates: around its size, the rows are the first passing ones up to
// the fetch limit and the cache sees one lookup per candidate drawn.
TEST(FindBoundedRange, WalkStopsAtTheFetchLimitWhateverTheSourceSize) {
  for (const uint64_t nodes : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 70u}) {
    MemTable<float> store(1);
    for (NodeId id = 1; id <= nodes; ++id) put_node(store, id, Json{{"k", id % 3}});
    store.property_indexes().build_hash_index("k", store.node_source());
    for (const char* text : {"FIND {k: {$ne: 1}} RETURN *", "FIND {k: 2} WHERE n.k = 2 RETURN n"}) {
      const QueryStatement s = parse(text);
      const PayloadFilter& filter = std::get<QueryEntry::Find>(s.entry.node).filter;
      for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{3}, nodes / 3, nodes / 2, nodes, kNoLimit}) {
        SCOPED_TRACE(std::string(text) + " nodes " + std::to_string(nodes) + " limit " + std::to_string(limit));
        // Reference: candidates ascending; a candidate is drawn while the
        // rows leave room.
        std::vector<NodeId> want;
        uint64_t drawn = 0;
        for (NodeId id = 1; id <= nodes && want.size() < limit; ++id) {
          const bool candidate = std::string(text).find("$ne") != std::string::npos || id % 3 == 2;
          if (!candidate) continue;
          ++drawn;
          if (id % 3 != 1) want.push_back(id);
        }
        const uint64_t lookups = store.payloads().stats().lookups;
        const FindEntryResult r = execute_find_entry(filter, s, store, limit, nullptr);
        EXPECT_EQ(ids_under(r.rows, s.where ? "n" : "_"), want);
        // A WHERE reads its passing node once more.
        EXPECT_EQ(store.payloads().stats().lookups - lookups, drawn + (s.where ? want.size() : 0));
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
