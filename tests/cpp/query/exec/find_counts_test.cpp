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

}  // namespace
}  // namespace zorvanedb::zql
