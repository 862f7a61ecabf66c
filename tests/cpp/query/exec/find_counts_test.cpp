// FIND statements that only count their rows: the count must be the number
// of rows the same FIND returns, with and without indexes, WHERE and cached
// values, and the count reads the store as the row-returning statement
// does (one read per candidate), except that an exact hash answer without
// WHERE reads nothing.
#include "exec_test_util.hpp"
#include "common/mmap.hpp"
#include "index/property/filter_candidates.hpp"
#include "query/exec/zql_query.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/memtable/payload_meter.hpp"

#include <algorithm>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;

const std::vector<std::string> kTexts = {
    R"({"s": "a", "n": 1})",     R"({"s": "b", "n": 2.0})",        R"({"s": "a", "n": -0.0, "t": true})",
    R"({"n": 3, "s": "a"})",     R"( { "s" : "a" , "s" : "c" } )", R"({"s": null, "n": 1e3})",
    R"([1, 2])",                 R"("text")",                      R"({"s": "a\u0062", "n": [1]})",
    R"({"s": "b", "n": 7})",
};

void fill(MemTable<float>& store, uint64_t seed, NodeId nodes) {
  std::mt19937_64 rng(seed);
  for (NodeId id = 1; id <= nodes; ++id) {
    store.insert_node(id, std::vector<float>{1.0f}, Json(nullptr));
    store.payloads().put_bytes(id, kTexts[rng() % kTexts.size()]);
  }
}

// Where a store's vectors lie: in memory, or in a mapped vector file of one
// float a slot that holds all but the last `missing` slots (their nodes have
// no vector, so no view and no row).
struct Vectors {
  const char* what;
  bool mapped;
  uint64_t missing;
};

const std::vector<Vectors> kVectors = {
    {"vectors in memory", false, 0},
    {"a whole mapped vector file", true, 0},
    {"a mapped vector file short of a quarter of the slots", true, 4},
};

// Moves the store's vectors into the mapped file at `path` (a store of the
// dimension 1) of all its slots but the last slot_count / missing.
void map_vectors(MemTable<float>& store, const Vectors& vectors, const std::string& path) {
  if (!vectors.mapped) return;
  store.vec_pool().install_base(MappedFile::open_copy_on_write(path), store.slot_count());
}

// The bytes of such a file for a store of `slots` slots.
std::string vector_file_bytes(const Vectors& vectors, uint64_t slots) {
  const uint64_t kept = vectors.missing == 0 ? slots : slots - slots / vectors.missing;
  return std::string(4 * kept, '\0');
}

class FindCountsTest : public test::TempDirTest {};

struct Case {
  std::string filter;
  std::string where;  // empty: none
};

const std::vector<Case> kCases = {
    {R"({s: "a"})", ""},
    {R"({s: "b"})", "_.n > 1"},
    {R"({n: {$gte: 1, $lt: 10}})", ""},
    {R"({s: "a", n: {$lt: 2}})", ""},
    {R"({$or: [{s: "b"}, {n: 3}]})", ""},
    {R"({s: {$ne: "a"}})", ""},
    {R"({t: {$exists: false}})", "_.s == \"a\""},
    {R"({n: 1})", ""},
};

TEST_F(FindCountsTest, CountIsTheNumberOfRowsAndReadsAsTheRows) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    for (int indexes = 0; indexes < 3; ++indexes) {
      for (uint64_t budget : {uint64_t{0}, uint64_t{300}, kDefaultPayloadCacheBudget}) {
        MemTable<float> store{1};
        MemTable<float> twin{1};
        fill(store, seed, 300);
        fill(twin, seed, 300);
        for (MemTable<float>* s : {&store, &twin}) {
          s->payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
          if (indexes >= 1) s->property_indexes().build_hash_index("s", s->node_source());
          if (indexes >= 1) s->property_indexes().build_hash_index("n", s->node_source());
          if (indexes == 2) s->property_indexes().build_ordered_index("n", s->node_source());
        }
        for (const Case& c : kCases) {
          // The same values cached in both, so that both roads meet hits and
          // misses alike (the row road then fills its cache as it reads).
          for (MemTable<float>* s : {&store, &twin}) {
            s->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
            s->payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
            for (NodeId id = 1; id <= 300; id += 7) s->payloads().get(id);
          }
          const std::string tail = c.where.empty() ? "" : " WHERE " + c.where;
          const std::string count = "FIND " + c.filter + tail + " RETURN count(*) AS c, count(*) AS d";
          const std::string rows = "FIND " + c.filter + tail + " RETURN _";
          const std::string where = count + " (seed " + std::to_string(seed) + ", indexes " +
                                    std::to_string(indexes) + ", budget " + std::to_string(budget) + ")";
          const PayloadStoreStats before = store.payloads().stats();
          const PayloadStoreStats twin_before = twin.payloads().stats();
          const std::vector<QueryRow> counted = execute_zql_query(parsed(count), store, QueryContext::default_context());
          const size_t returned = execute_zql_query(parsed(rows), twin, QueryContext::default_context()).size();
          ASSERT_EQ(counted.size(), 1u) << where;
          const std::string expected =
              "c=" + std::to_string(returned) + " d=" + std::to_string(returned);
          EXPECT_EQ(dump_row(counted[0]), expected) << where;
          const PayloadStoreStats after = store.payloads().stats();
          const PayloadStoreStats twin_after = twin.payloads().stats();
          const bool exact_hash = indexes >= 1 && c.where.empty() && (c.filter == R"({s: "a"})" || c.filter == "{n: 1}");
          if (exact_hash) {
            EXPECT_EQ(after.lookups, before.lookups) << where;
            continue;
          }
          EXPECT_EQ(after.lookups - before.lookups, twin_after.lookups - twin_before.lookups) << where;
          // A small cache evicts what the row road caches as it goes, and
          // later candidates of that road then miss: compare where nothing
          // is evicted.
          if (budget == 300) continue;
          EXPECT_EQ(after.hits - before.hits, twin_after.hits - twin_before.hits) << where;
          EXPECT_EQ(after.misses - before.misses, twin_after.misses - twin_before.misses) << where;
          EXPECT_EQ(after.parsed_bytes - before.parsed_bytes, twin_after.parsed_bytes - twin_before.parsed_bytes)
              << where;
        }
      }
    }
  }
}

// A count reads each candidate as a statement that builds a row per node
// from the stored text does (count(_.id): one read per candidate, nothing
// cached): the same count, the same lookups, hits, misses and parsed bytes,
// the same cache entries in the same recency order, and the same row-limit
// failure, over every candidate source: a scan, an exact hash answer (which
// alone reads nothing when counting), a two-sided range the ordered index
// proves, one-sided ranges, a composite, Or, $ne; with vectors in memory, in
// a whole mapped file, and in a file short of slots (a node without a
// vector is no row, and a count that knows every live node has a vector
// does not ask).
TEST_F(FindCountsTest, CountReadsTheCacheAsTheRowRoad) {
  struct Source {
    const char* name;
    void (*build)(MemTable<float>&);
  };
  const std::vector<Source> sources = {
      {"none", [](MemTable<float>&) {}},
      {"hash", [](MemTable<float>& s) {
         s.property_indexes().build_hash_index("s", s.node_source());
         s.property_indexes().build_hash_index("n", s.node_source());
       }},
      {"ordered", [](MemTable<float>& s) { s.property_indexes().build_ordered_index("n", s.node_source()); }},
      {"composite", [](MemTable<float>& s) { s.property_indexes().build_composite_index({"s", "n"}, s.node_source()); }},
  };
  const std::vector<std::string> filters = {
      R"({s: "a"})",         R"({n: 1})",          R"({n: {$gte: 1, $lt: 10}})", R"({n: {$gt: -1, $lte: 7}})",
      R"({n: {$gt: 1.5}})",  R"({n: {$lt: 3}})",   R"({s: "a", n: {$lt: 2}})",   R"({$or: [{s: "b"}, {n: 3}]})",
      R"({s: {$ne: "a"}})",  R"({s: "zz"})",       R"({n: {$gte: 2, $lt: 2}})",
  };
  size_t counted = 0;
  for (const Vectors& vectors : kVectors) {
    const std::string vector_file = write_file("vectors", vector_file_bytes(vectors, 400));
    for (const Source& source : sources) {
      for (uint64_t budget : {uint64_t{0}, uint64_t{300}, uint64_t{3000}, kDefaultPayloadCacheBudget}) {
        MemTable<float> store{1};
        MemTable<float> twin{1};
        for (MemTable<float>* s : {&store, &twin}) {
          fill(*s, 9, 400);
          map_vectors(*s, vectors, vector_file);
          ASSERT_EQ(s->every_slot_has_vector(), vectors.missing == 0) << vectors.what;
          source.build(*s);
          s->payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
          for (NodeId id = 400; id >= 3; id -= 3) s->payloads().get(id);
        }
        for (const std::string& filter : filters) {
          const std::string where =
              filter + " over " + source.name + ", budget " + std::to_string(budget) + ", " + vectors.what;
          const PayloadStoreStats before = store.payloads().stats();
          const PayloadStoreStats twin_before = twin.payloads().stats();
          const std::vector<QueryRow> got = execute_zql_query(parsed("FIND " + filter + " RETURN count(*) AS c"), store,
                                                              QueryContext::default_context());
          const std::vector<QueryRow> want = execute_zql_query(parsed("FIND " + filter + " RETURN count(_.id) AS c"),
                                                               twin, QueryContext::default_context());
          ASSERT_EQ(dump_rows(got), dump_rows(want)) << where;
          counted += dump_row(got.at(0)) != "c=0";
          const PayloadStoreStats after = store.payloads().stats();
          const PayloadStoreStats twin_after = twin.payloads().stats();
          const bool exact_hash = std::string(source.name) == "hash" &&
                                  (filter == R"({s: "a"})" || filter == "{n: 1}" || filter == R"({s: "zz"})");
          if (exact_hash) {
            EXPECT_EQ(after.lookups, before.lookups) << where;
            EXPECT_EQ(after.parsed_bytes, before.parsed_bytes) << where;
            // The twin read its candidates: bring its cache to the same place.
            twin.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
            store.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
            for (MemTable<float>* s : {&store, &twin}) {
              s->payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
              for (NodeId id = 1; id <= 400; id += 5) s->payloads().get(id);
            }
            continue;
          }
          expect_same_reads(before, after, twin_before, twin_after, where);
          EXPECT_EQ(after.cached_entries, twin_after.cached_entries) << where;
          EXPECT_EQ(store.payloads().cache_recency_order(), twin.payloads().cache_recency_order()) << where;
        }
        // A row limit below the count fails both alike.
        QueryContext capped = QueryContext::default_context();
        capped.max_query_rows = 3;
        std::string got_error;
        std::string want_error;
        try {
          execute_zql_query(parsed(R"(FIND {n: {$gte: 1, $lt: 10}} RETURN count(*) AS c)"), store, capped);
        } catch (const DatabaseError& e) {
          got_error = e.what();
        }
        try {
          execute_zql_query(parsed(R"(FIND {n: {$gte: 1, $lt: 10}} RETURN count(_.id) AS c)"), twin, capped);
        } catch (const DatabaseError& e) {
          want_error = e.what();
        }
        EXPECT_FALSE(got_error.empty()) << source.name << ", " << vectors.what;
        EXPECT_EQ(got_error, want_error) << source.name << ", " << vectors.what;
      }
    }
  }
  EXPECT_GT(counted, 50u);
}

// The count of a two-sided range the ordered index proves, against the
// per-candidate loop it replaces, kept here as the reference: every
// candidate of the index range read by one peek(), the filter tested on
// those whose key equals a bound's, a row for each reader that passes and
// has a view. Random stores hold integers, floats (2.0 beside 2, -0.0),
// integers past 2^53, strings, null, booleans, arrays and missing fields,
// values on the bounds, payloads mapped from a sidecar (flushed) and
// written after it (unflushed), nodes deleted before the index is built
// and after (a candidate without a payload), vectors in memory or in a
// mapped vector file, whole or short of slots (a candidate without a
// vector, no row). Over several cache budgets the count, the store's
// counters, the meter installed on the thread and the cache's contents and
// recency order equal the reference's; the count equals the rows the same
// FIND returns and the count of a store without the index; a row limit the
// count passes fails the same way as the row-returning FIND, after the same
// reads.
class FindProvenCountTest : public test::TempDirTest {};

TEST_F(FindProvenCountTest, EqualsThePerCandidateLoop) {
  const std::vector<std::string> values = {
      "1", "1.0", "2", "2.0", "-0.0", "0", "3", "4.5", "5", "7", "9007199254740993", "9007199254740992",
      "\"b\"", "\"c\"", "\"d\"", "null", "true", "[2]", "{\"x\": 3}",
  };
  const std::vector<std::string> filters = {
      R"({n: {$gte: 2, $lt: 5}})",    R"({n: {$gt: 2, $lte: 5}})",  R"({n: {$gte: 0, $lte: 0}})",
      R"({n: {$gt: -1, $lt: 4.5}})",  R"({n: {$gt: 5, $lte: 9007199254740992.0}})",
      R"({n: {$gte: "b", $lt: "d"}})", R"({n: {$gt: 3, $lt: 3}})", R"({n: {$lt: 7, $gte: 1}})",
  };
  auto text_of = [&](std::mt19937_64& rng, NodeId id) {
    const uint64_t pick = rng() % (values.size() + 2);
    const std::string pad(rng() % 40, 'p');
    if (pick >= values.size()) return "{\"m\": " + std::to_string(id) + ", \"pad\": \"" + pad + "\"}";
    return "{\"pad\": \"" + pad + "\", \"n\": " + values[pick] + "}";
  };
  const uint64_t budgets[] = {0, 400, 4000, kDefaultPayloadCacheBudget};
  // Candidates that pass but have no vector (in the reference).
  size_t viewless = 0;
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    for (const uint64_t budget : budgets) {
      const bool flushed = seed % 2 == 0;
      const NodeId nodes = 200 + 60 * seed;
      const Vectors& vectors = kVectors[seed % kVectors.size()];
      const std::string vector_file =
          write_file("vectors-" + std::to_string(seed), vector_file_bytes(vectors, nodes));
      MemTable<float> ours{1};
      MemTable<float> ref{1};
      MemTable<float> rows{1};
      MemTable<float> plain{1};  // no index: every live node tested
      const std::vector<MemTable<float>*> all = {&ours, &ref, &rows, &plain};
      std::mt19937_64 rng(seed);
      std::vector<std::string> texts(nodes + 1);
      for (NodeId id = 1; id <= nodes; ++id) texts[id] = text_of(rng, id);
      std::string file;
      std::vector<PayloadRange> ranges;
      for (NodeId id = 1; id <= nodes; ++id) {
        ranges.push_back({id, file.size(), file.size() + texts[id].size()});
        file += texts[id];
      }
      std::vector<NodeId> rewritten, deleted_before, deleted_after;
      for (NodeId id = 1; id <= nodes; ++id) {
        const uint64_t r = rng() % 20;
        if (r == 0) deleted_before.push_back(id);
        if (r == 1) deleted_after.push_back(id);
        if (r >= 2 && r < 6) rewritten.push_back(id);
      }
      std::vector<std::string> rewrites;
      for (size_t i = 0; i < rewritten.size(); ++i) rewrites.push_back(text_of(rng, rewritten[i]));
      const std::string path = write_file("payloads-" + std::to_string(seed), file);
      for (MemTable<float>* s : all) {
        for (NodeId id = 1; id <= nodes; ++id) {
          s->insert_node(id, std::vector<float>{1.0f}, Json(nullptr));
          if (!flushed) s->payloads().put_bytes(id, texts[id]);
        }
        if (flushed) {
          s->payloads().attach_sidecar(std::make_shared<const MappedFile>(MappedFile::open_read(path)), ranges);
        }
        for (size_t i = 0; i < rewritten.size(); ++i) s->payloads().put_bytes(rewritten[i], rewrites[i]);
        for (NodeId id : deleted_before) s->delete_node(id);
        if (s != &plain) s->property_indexes().build_ordered_index("n", s->node_source());
        for (NodeId id : deleted_after) s->payloads().remove(id);
        map_vectors(*s, vectors, vector_file);
        ASSERT_EQ(s->every_slot_has_vector(), vectors.missing == 0) << vectors.what;
        s->payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
      }
      for (const std::string& filter : filters) {
        const std::string where = filter + " (seed " + std::to_string(seed) + ", budget " + std::to_string(budget) +
                                  ", " + vectors.what + ")";
        // The same values cached in every store, some of them candidates.
        for (MemTable<float>* s : all) {
          s->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
          s->payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
          for (NodeId id = 1 + seed % 3; id <= nodes; id += 3 + seed % 4) s->payloads().get(id);
        }
        const QueryStatement count = parsed("FIND " + filter + " RETURN count(*) AS c");
        PayloadMeter our_meter;
        PayloadMeter ref_meter;
        const PayloadStoreStats our_before = ours.payloads().stats();
        const PayloadStoreStats ref_before = ref.payloads().stats();
        std::vector<QueryRow> got;
        {
          PayloadMeterScope scope(&our_meter);
          got = execute_zql_query(count, ours, QueryContext::default_context());
        }
        // The reference: the range's candidates and those on its bounds,
        // each candidate read alone.
        uint64_t want = 0;
        {
          PayloadMeterScope scope(&ref_meter);
          const PayloadFilter& f = std::get<QueryEntry::Find>(count.entry.node).filter;
          ASSERT_EQ(f.children.size(), 2u) << where;
          const std::optional<RangeTerm> a = ordered_range_from_filter(f.children[0]);
          const std::optional<RangeTerm> b = ordered_range_from_filter(f.children[1]);
          ASSERT_TRUE(a && b) << where;
          const RangeTerm& low = *a;
          const RangeTerm& high = *b;
          const RangeTerm& lo = low.direction == RangeSide::Greater ? low : high;
          const RangeTerm& hi = low.direction == RangeSide::Greater ? high : low;
          const auto found = ref.property_indexes().ordered_between_lookup("n", lo.bound, lo.inclusive, hi.bound,
                                                                           hi.inclusive);
          ASSERT_TRUE(found.has_value()) << where;
          for (const NodeId id : found->ids) {
            const std::optional<PayloadPeek> peek = ref.payloads().peek(id);
            if (!peek) continue;
            if (std::binary_search(found->at_bounds.begin(), found->at_bounds.end(), id) &&
                !(peek->value ? f.matches(*peek->value) : f.matches_text(peek->text))) {
              continue;
            }
            if (ref.vector_of(id)) {
              ++want;
            } else {
              ++viewless;
            }
          }
        }
        ASSERT_EQ(got.size(), 1u) << where;
        EXPECT_EQ(dump_row(got[0]), "c=" + std::to_string(want)) << where;
        const size_t returned =
            execute_zql_query(parsed("FIND " + filter + " RETURN _"), rows, QueryContext::default_context()).size();
        EXPECT_EQ(want, returned) << where;
        EXPECT_EQ(dump_rows(execute_zql_query(count, plain, QueryContext::default_context())),
                  std::vector<std::string>{"c=" + std::to_string(want)})
            << where;
        const PayloadStoreStats our_after = ours.payloads().stats();
        const PayloadStoreStats ref_after = ref.payloads().stats();
        expect_same_reads(our_before, our_after, ref_before, ref_after, where);
        EXPECT_EQ(our_meter.lookups(), ref_meter.lookups()) << where;
        EXPECT_EQ(our_meter.parsed_bytes(), ref_meter.parsed_bytes()) << where;
        EXPECT_EQ(our_after.evictions - our_before.evictions, ref_after.evictions - ref_before.evictions) << where;
        EXPECT_EQ(our_after.cached_entries, ref_after.cached_entries) << where;
        EXPECT_EQ(our_after.cached_bytes, ref_after.cached_bytes) << where;
        EXPECT_EQ(ours.payloads().cache_recency_order(), ref.payloads().cache_recency_order()) << where;
        // A row limit below the count: the same failure as the rows', after
        // the same reads.
        if (want >= 2) {
          QueryContext capped = QueryContext::default_context();
          capped.max_query_rows = want - 1;
          const PayloadStoreStats ours_at = ours.payloads().stats();
          const PayloadStoreStats rows_at = rows.payloads().stats();
          const std::string got_error = test::message_of([&] { execute_zql_query(count, ours, capped); }, "");
          const std::string want_error = test::message_of(
              [&] { execute_zql_query(parsed("FIND " + filter + " RETURN count(_.id) AS c"), rows, capped); }, "");
          EXPECT_FALSE(got_error.empty()) << where;
          EXPECT_EQ(got_error, want_error) << where;
          EXPECT_EQ(ours.payloads().stats().lookups - ours_at.lookups,
                    rows.payloads().stats().lookups - rows_at.lookups)
              << where;
        }
        if (HasFailure()) return;
      }
    }
  }
  EXPECT_GT(viewless, 0u);
}

}  // namespace
}  // namespace zorvanedb::zql
