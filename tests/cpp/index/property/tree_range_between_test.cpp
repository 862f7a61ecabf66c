// A range bounded on both sides through an ordered index.
//
// - IndexTree::range_between gives exactly the keys both one-sided walks
//   keep (range_same_tag towards each other), on random trees and bounds.
// - IndexTree::ids_between gives the ids of range_between's entries in
//   their order, and those of an end entry on a bound.
// - PropertyIndexSet::ordered_between_lookup gives the ids both one-sided
//   lookups keep, ascending, and among them exactly those of the keys equal
//   to a bound's key, over values of every kind.
#include "index/property/index_key.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>
#include "index/property/property_index_set.hpp"
#include "index/property/property_index_tree.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <random>

namespace zorvanedb::zql {
namespace {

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

// ids_between against the walk it replaces, kept here as the reference:
// the entries range_between gives, their ids concatenated in key order, and
// the ids of the first and of the last entry when its key equals a bound.
// The trees hold keys of many ids (lists) beside keys of one, numbers of
// every kind the index joins or tells apart (1 and 1.0, 0 and -0.0,
// integers past 2^53, floats) and strings; the lists handed in already hold
// ids, which must stay in front.
TEST(FindBoundedRange, TreeIdsBetweenGivesTheEntriesIds) {
  std::mt19937_64 rng(113);
  const std::vector<Json> pool = {Json(0),    Json(-0.0), Json(1),   Json(1.0), Json(2.5),  Json(-3),
                                  Json(7),    Json(9007199254740993ull), Json(9007199254740992.0),
                                  Json(9007199254740995ull), Json(-1e300), Json(1e-300), Json(4096),
                                  Json("a"),  Json("ab"), Json("b"), Json("")};
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // Key -> ids, built in key order; a round uses a few values or many
    // (random numbers too), so that blocks fill and split.
    std::map<std::string, IdList> keys;
    const int pairs = static_cast<int>(rng() % 1500);
    for (int i = 0; i < pairs; ++i) {
      Json v = rng() % 3 == 0 ? Json(static_cast<int64_t>(rng() % 4000) - 2000)
                              : rng() % 5 == 0 ? Json(static_cast<double>(rng() % 1000) / 8.0)
                                               : pool[rng() % pool.size()];
      keys[*encode_ordered_key(v)].push_back(static_cast<NodeId>(i + 1));
    }
    IndexTree tree;
    for (auto& [key, ids] : keys) {
      std::sort(ids.begin(), ids.end());
      if (ids.size() == 1 && rng() % 2 == 0) {
        tree.append_one(key, ids[0]);
      } else {
        tree.append(key, ids);
      }
    }
    // Single ids added one by one turn keys into lists in place.
    for (int i = 0; i < 40; ++i) {
      const Json& v = pool[rng() % pool.size()];
      const std::string key = *encode_ordered_key(v);
      const NodeId id = 5000 + static_cast<NodeId>(rng() % 100);
      tree.add_id(key, id);
      id_list_insert(keys[key], id);
    }
    for (int q = 0; q < 60; ++q) {
      const Json low = rng() % 4 == 0 ? Json(static_cast<int64_t>(rng() % 4000) - 2000) : pool[rng() % pool.size()];
      const Json high = rng() % 4 == 0 ? Json(static_cast<int64_t>(rng() % 4000) - 2000) : pool[rng() % pool.size()];
      const std::string lo = *encode_ordered_key(low), hi = *encode_ordered_key(high);
      const bool low_in = rng() % 2 == 0, high_in = rng() % 2 == 0;
      SCOPED_TRACE(json_dump(low) + (low_in ? " <= v " : " < v ") + (high_in ? "<= " : "< ") + json_dump(high));
      IdList want_ids = {77, 3};
      IdList want_bounds = {9};
      const IndexTreeEntries entries = tree.range_between(lo, low_in, hi, high_in);
      for (const IndexTreeEntry& e : entries) want_ids.insert(want_ids.end(), e.ids.begin(), e.ids.end());
      auto at_bound = [&](const IndexTreeEntry& e) {
        if (e.key == lo || e.key == hi) want_bounds.insert(want_bounds.end(), e.ids.begin(), e.ids.end());
      };
      if (!entries.empty()) at_bound(entries.front());
      if (entries.size() > 1) at_bound(entries.back());
      IdList got_ids = {77, 3};
      IdList got_bounds = {9};
      tree.ids_between(lo, low_in, hi, high_in, got_ids, got_bounds);
      EXPECT_EQ(got_ids, want_ids);
      EXPECT_EQ(got_bounds, want_bounds);
    }
  }
}

IdList intersect(const IdList& a, const IdList& b) {
  IdList x = a, y = b, out;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  return out;
}

TEST(FindBoundedRange, SetLookupKeepsWhatBothSidesKeepAndTellsTheBounds) {
  std::mt19937 rng(29);
  // Values that share keys (1 and 1.0, 0 and -0.0, integers beyond 2^53),
  // strings, and values an ordered index holds no key for.
  const std::vector<Json> pool = {Json(0),          Json(-0.0),       Json(1),          Json(1.0),
                                  Json(2.5),        Json(-3),         Json(7),          Json(9007199254740993ull),
                                  Json(9007199254740992.0), Json(18446744073709551615ull), Json(-1e300),
                                  Json("a"),        Json("ab"),       Json("b"),        Json(true),
                                  Json(nullptr),    Json::array({1}), Json::object()};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    MemTable<float> store(1);
    const float v[1] = {0};
    const int nodes = 50 + static_cast<int>(rng() % 600);
    for (int i = 1; i <= nodes; ++i) {
      Json payload = Json::object();
      if (rng() % 10 != 0) payload["v"] = pool[rng() % pool.size()];
      store.insert_node(static_cast<NodeId>(i), v, std::move(payload));
    }
    PropertyIndexSet& set = store.property_indexes();
    set.build_ordered_index("v", store.node_source());
    size_t bounded = 0;
    for (int q = 0; q < 200; ++q) {
      const Json& low = pool[rng() % 13];
      const Json& high = pool[rng() % 13];
      const bool low_in = rng() % 2 == 0, high_in = rng() % 2 == 0;
      SCOPED_TRACE(json_dump(low) + (low_in ? " <= v " : " < v ") + (high_in ? "<= " : "< ") + json_dump(high));
      const std::optional<PropertyIndexSet::BoundedRange> got = set.ordered_between_lookup("v", low, low_in, high, high_in);
      ASSERT_TRUE(got.has_value());
      const IdList want = intersect(*set.ordered_range_lookup("v", RangeSide::Greater, low_in, low, false),
                                    *set.ordered_range_lookup("v", RangeSide::Less, high_in, high, false));
      EXPECT_EQ(got->ids, want);
      IdList equal = *set.ordered_range_lookup("v", RangeSide::Equal, true, low, false);
      const IdList equal_high = *set.ordered_range_lookup("v", RangeSide::Equal, true, high, false);
      equal.insert(equal.end(), equal_high.begin(), equal_high.end());
      std::sort(equal.begin(), equal.end());
      equal.erase(std::unique(equal.begin(), equal.end()), equal.end());
      EXPECT_EQ(got->at_bounds, intersect(equal, want));
      bounded += got->at_bounds.empty() ? 0 : 1;
    }
    EXPECT_GT(bounded, 0u);
  }
}

}  // namespace
}  // namespace zorvanedb::zql
