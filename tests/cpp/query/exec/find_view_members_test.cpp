// FIND rows whose statement reads only named members of the payload are
// built from the stored text (the view holds just those members) instead of
// the parsed payload: the rows, their order and the payload counters must
// be those of the parsed road, which a store holding every value in its
// cache takes.
#include "exec_test_util.hpp"
#include "query/exec/zql_query.hpp"
#include "storage/memtable/memtable.hpp"

#include <random>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;

// Texts as writers send them: white space, escaped and repeated keys, big
// and negative-zero numbers, nested values, non-object payloads.
const std::vector<std::string> kTexts = {
    R"({"n": 1, "s": "a", "t": 5})",
    R"({"n":-0.0,"s":"b","t":18446744073709551615})",
    R"( { "n" : 2 , "s" : "a" , "n" : 7 } )",
    R"({"\u006e": 3, "s": "a\"b", "t": [1, {"x": null}]})",
    R"({"s": "a", "t": {"k": "v"}})",
    R"([1, 2, 3])",
    R"("just text")",
    R"({"n": 1e308, "s": "\u00e9", "t": -9223372036854775808})",
    R"({"n": 2.5, "s": "a", "t": true, "u": null})",
    R"({})",
};

void fill(MemTable<float>& store, size_t nodes) {
  std::mt19937_64 rng(5);
  for (NodeId id = 1; id <= nodes; ++id) {
    store.insert_node(id, std::vector<float>{1.0f}, Json(nullptr));
    store.payloads().put_bytes(id, kTexts[rng() % kTexts.size()]);
  }
}

TEST(FindViewMembersTest, RowsEqualThoseOfParsedPayloads) {
  struct Case {
    std::string text;
    bool reads_store_again;  // WHERE and expression items look the node up again
  };
  const std::vector<Case> statements = {
      {R"(FIND {s: "a"} RETURN _.n, _.t)", false},
      {R"(FIND {s: {$exists: true}} RETURN _.n AS x, _.id, _.u)", false},
      {R"(FIND {s: {$ne: "zz"}} RETURN _.s ORDER BY _.n DESC, _.t)", false},
      {R"(FIND {t: {$gte: 0}} RETURN _.t ORDER BY _.t LIMIT 4 OFFSET 1)", false},
      {R"(FIND {n: {$exists: false}} RETURN _.s)", false},
      // The filter's members found in the same pass as the view's, the
      // same ones or others, with the index proving a range or not.
      {R"(FIND {s: "a", n: {$gte: 1}} RETURN _.n, _.s)", false},
      {R"(FIND {n: {$gte: 1, $lt: 3}} RETURN _.n, _.t)", false},
      {R"(FIND {$or: [{t: true}, {n: {$lt: 2}}]} RETURN _.t, _.u)", false},
      {R"(FIND {s: {$in: ["a", "b"]}, t: {$exists: true}} RETURN _.s)", false},
      // Statements that read views whole or read the store again take the
      // parsed road on both sides.
      {R"(FIND {s: "a"} RETURN _)", false},
      {R"(FIND {s: "a"} WHERE _.n > 1 RETURN _.n)", true},
      {R"(FIND {t: {$gte: 0}} RETURN _.n + 1 AS m ORDER BY _.t)", true},
      {R"(FIND {s: {$ne: "zz"}} RETURN _.s, count(*))", false},
  };
  for (bool indexed : {false, true}) {
    MemTable<float> cold{1};
    MemTable<float> warm{1};
    fill(cold, 60);
    fill(warm, 60);
    if (indexed) {
      for (MemTable<float>* s : {&cold, &warm}) s->property_indexes().build_ordered_index("n", s->node_source());
    }
    for (const auto& [text, reads_store_again] : statements) {
      // The warm store holds every value: its rows come from parsed payloads.
      for (NodeId id = 1; id <= 60; ++id) warm.payloads().get(id);
      cold.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
      cold.payloads().set_cache_limits(kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
      const QueryStatement s = parsed(text);
      const PayloadStoreStats before = cold.payloads().stats();
      const std::vector<std::string> got = dump_rows(execute_zql_query(s, cold, QueryContext::default_context()));
      const std::vector<std::string> want = dump_rows(execute_zql_query(s, warm, QueryContext::default_context()));
      EXPECT_EQ(got, want) << text << (indexed ? " (indexed)" : "");
      EXPECT_FALSE(got.empty()) << text;
      // One lookup per candidate as before, every one a miss here.
      const PayloadStoreStats after = cold.payloads().stats();
      if (!reads_store_again) {
        EXPECT_EQ(after.lookups - before.lookups, after.misses - before.misses) << text;
      }
    }
  }
}

// A scan reading two members of every row leaves the cache as it found it.
TEST(FindViewMembersTest, RowsBuiltFromTextAreNotCached) {
  MemTable<float> store{1};
  fill(store, 30);
  store.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
  store.payloads().set_cache_limits(kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
  const std::vector<QueryRow> rows =
      execute_zql_query(parsed(R"(FIND {s: {$ne: "zz"}} RETURN _.n, _.s)"), store, QueryContext::default_context());
  EXPECT_EQ(rows.size(), 30u);
  const PayloadStoreStats s = store.payloads().stats();
  EXPECT_EQ(s.cached_entries, 0u);
  EXPECT_EQ(s.lookups, 30u);
  EXPECT_EQ(s.misses, 30u);
}

}  // namespace
}  // namespace zorvanedb::zql
