// FIND statements that only count their rows: the count must be the number
// of rows the same FIND returns, with and without indexes, WHERE and cached
// values, and the count reads the store as the row-returning statement
// does (one read per candidate), except that an exact hash answer without
// WHERE reads nothing.
#include "exec_test_util.hpp"
#include "query/exec/zql_query.hpp"
#include "storage/memtable/memtable.hpp"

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

TEST(FindCountsTest, CountIsTheNumberOfRowsAndReadsAsTheRows) {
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
// proves, one-sided ranges, a composite, Or, $ne.
TEST(FindCountsTest, CountReadsTheCacheAsTheRowRoad) {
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
  for (const Source& source : sources) {
    for (uint64_t budget : {uint64_t{0}, uint64_t{300}, uint64_t{3000}, kDefaultPayloadCacheBudget}) {
      MemTable<float> store{1};
      MemTable<float> twin{1};
      for (MemTable<float>* s : {&store, &twin}) {
        fill(*s, 9, 400);
        source.build(*s);
        s->payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
        for (NodeId id = 400; id >= 3; id -= 3) s->payloads().get(id);
      }
      for (const std::string& filter : filters) {
        const std::string where = filter + " over " + source.name + ", budget " + std::to_string(budget);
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
        const bool exact_hash = std::string(source.name) == "hash" && (filter == R"({s: "a"})" || filter == "{n: 1}" ||
                                                                       filter == R"({s: "zz"})");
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
        EXPECT_EQ(after.lookups - before.lookups, twin_after.lookups - twin_before.lookups) << where;
        EXPECT_EQ(after.hits - before.hits, twin_after.hits - twin_before.hits) << where;
        EXPECT_EQ(after.misses - before.misses, twin_after.misses - twin_before.misses) << where;
        EXPECT_EQ(after.parsed_bytes - before.parsed_bytes, twin_after.parsed_bytes - twin_before.parsed_bytes)
            << where;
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
      EXPECT_FALSE(got_error.empty()) << source.name;
      EXPECT_EQ(got_error, want_error) << source.name;
    }
  }
  EXPECT_GT(counted, 50u);
}

}  // namespace
}  // namespace zorvanedb::zql
