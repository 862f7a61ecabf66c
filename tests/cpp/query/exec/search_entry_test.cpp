// The SEARCH VECTOR entry: the index prefilter (the k nearest MATCHING
// nodes), WHERE after the search, EXPAND, the fetch limit and the query
// conversion.
#include "query/exec/search_entry.hpp"

#include "entry_test_util.hpp"

namespace zorvanedb::zql {
namespace {

using namespace test;

class SearchEntryTest : public ::testing::Test {
 protected:
  // Node i at vector (1, i/10): similarity to (1, 0) falls as i grows.
  // g: "a" for odd ids, "b" for even; c: "c1" up to 5, else "c2"; h: 1.0 (a
  // float) for nodes 2 and 6, else the integer 1.
  MemTable<float> store{2};
  PropertyIndexSet& set() { return store.property_indexes(); }
  void SetUp() override {
    for (NodeId i = 1; i <= 10; ++i) {
      Json p = {{"g", i % 2 == 1 ? "a" : "b"}, {"c", i <= 5 ? "c1" : "c2"}};
      p["h"] = (i == 2 || i == 6) ? Json(1.0) : Json(1);
      store.insert_node(i, std::vector<float>{1.0f, static_cast<float>(i) / 10.0f}, std::move(p));
    }
  }
  std::vector<QueryRow> run(const std::string& text, uint64_t fetch_limit = kNoLimit) {
    const QueryStatement s = parse(text);
    const auto& e = std::get<QueryEntry::Search>(s.entry.node);
    return execute_search_entry(std::span<const double>(e.vector), e.top_k, e.expand, s.where, store, fetch_limit);
  }
  std::vector<NodeId> ids(const std::string& text, uint64_t fetch_limit = kNoLimit) {
    const std::vector<QueryRow> rows = run(text, fetch_limit);
    for (const QueryRow& r : rows) EXPECT_EQ(r.size(), 1u);
    return ids_under(rows, "_");
  }
};

TEST_F(SearchEntryTest, PrefilterGivesTheNearestMatchingNodes) {
  struct Case {
    const char* text;
    std::vector<NodeId> plain;    // no index: the k nearest, then WHERE
    std::vector<NodeId> indexed;  // hash g, composites [g, c] and [h, g], bitmaps g and c
  };
  const std::vector<Case> cases = {
      {"SEARCH VECTOR [1, 0] TOP 3 WHERE {g: 'b'} RETURN *", {2}, {2, 4, 6}},
      {"SEARCH VECTOR [1, 0] TOP 3 WHERE {g: 'zz'} RETURN *", {}, {}},
      // The composite [g, c] covers two of the three fields: its answer holds
      // node 6, whose h is 1.0, among the candidates.
      {"SEARCH VECTOR [1, 0] TOP 2 WHERE {g: 'b', c: 'c2', h: 1} RETURN *", {}, {8, 10}},
      // Composite keys join 1 and 1.0: nodes 2 and 6 come back and are removed.
      {"SEARCH VECTOR [1, 0] TOP 2 WHERE {h: 1, g: 'b'} RETURN *", {}, {4, 8}},
      {"SEARCH VECTOR [1, 0] TOP 2 WHERE {c: 'c2', g: 'a'} RETURN *", {}, {7, 9}},
      // Not a conjunction of equalities: never prefiltered.
      {"SEARCH VECTOR [1, 0] TOP 3 WHERE {g: {$in: ['b']}} RETURN *", {2}, {2}},
      {"SEARCH VECTOR [1, 0] TOP 3 WHERE {g: 'b', id: 4} RETURN *", {}, {}},
      {"SEARCH VECTOR [1, 0] TOP 0 WHERE {g: 'b'} RETURN *", {}, {}},
      {"SEARCH VECTOR [1, 0] TOP 3 RETURN *", {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ids(c.text), c.plain);
  }
  set().build_hash_index("g", store.node_source());
  set().build_composite_index({"g", "c"}, store.node_source());
  set().build_composite_index({"h", "g"}, store.node_source());
  set().build_bitmap_index("g", store.node_source());
  set().build_bitmap_index("c", store.node_source());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ids(c.text), c.indexed);
  }
}

TEST_F(SearchEntryTest, BitmapsAnswerSeveralEqualities) {
  set().build_bitmap_index("g", store.node_source());
  set().build_bitmap_index("c", store.node_source());
  EXPECT_EQ(ids("SEARCH VECTOR [1, 0] TOP 2 WHERE {g: 'b', c: 'c2'} RETURN *"), (std::vector<NodeId>{6, 8}));
  // One equality asks the hash index only.
  EXPECT_EQ(ids("SEARCH VECTOR [1, 0] TOP 2 WHERE {g: 'b'} RETURN *"), (std::vector<NodeId>{2}));
}

TEST_F(SearchEntryTest, ExpandIsNeverPrefiltered) {
  set().build_hash_index("g", store.node_source());
  store.add_edge(1, 4, "L", 1.0f, Json());
  store.add_edge(2, 3, "L", 1.0f, Json());
  EXPECT_EQ(ids("SEARCH VECTOR [1, 0] TOP 1 EXPAND [*1..1] WHERE {g: 'b'} RETURN *"), (std::vector<NodeId>{4}));
  EXPECT_EQ(ids("SEARCH VECTOR [1, 0] TOP 1 EXPAND [*1..1] RETURN *"), (std::vector<NodeId>{1, 4}));
}

TEST_F(SearchEntryTest, FetchLimitCountsKeptRows) {
  EXPECT_EQ(ids("SEARCH VECTOR [1, 0] TOP 10 WHERE {g: 'b'} RETURN *", 3), (std::vector<NodeId>{2, 4, 6}));
  EXPECT_TRUE(ids("SEARCH VECTOR [1, 0] TOP 10 RETURN *", 0).empty());
}

TEST_F(SearchEntryTest, QueryOfTheWrongLength) {
  EXPECT_EQ(message_of([&] { run("SEARCH VECTOR [1, 0, 0] TOP 1 RETURN *"); }),
            "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3");
}

TEST(SearchEntryU64, QueryWordsConvertExactly) {
  MemTable<uint64_t> store(1);
  store.insert_node(1, std::vector<uint64_t>{16777216}, Json::object());
  store.insert_node(2, std::vector<uint64_t>{16777217}, Json::object());
  const std::vector<double> query = {16777217.0};
  const auto rows = execute_search_entry(std::span<const double>(query), 1, std::nullopt, std::nullopt, store, kNoLimit);
  EXPECT_EQ(ids_under(rows, "_"), (std::vector<NodeId>{2}));
}

}  // namespace
}  // namespace zorvanedb::zql
