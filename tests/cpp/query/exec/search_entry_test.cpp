// The SEARCH VECTOR entry: the index prefilter (the k nearest MATCHING
// nodes), WHERE after the search, EXPAND, the fetch limit and the query
// conversion.
#include "query/exec/search_entry.hpp"

#include "entry_test_util.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/node_view.hpp"
#include "query/run/exact_vector_search.hpp"
#include "query/run/pipeline_context.hpp"
#include "query/run/stage_chain.hpp"

#include <random>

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

// The rows of a search without prefilter as a get() per hit in rank order
// and a view checked against the id table make them: the reference for the
// entry's batched payload reads.
std::vector<QueryRow> search_rows_one_by_one(std::span<const double> query, uint64_t k, const std::optional<Predicate>& where,
                                             const MemTable<float>& store, uint64_t fetch_limit) {
  const StageList stages = build_vector_search_stages<float>(query, k, std::nullopt);
  PipelineContext context(store);
  context.max_vector_read_bytes = pipeline_vector_read_budget(store, 1);
  const NodeSet hits = run_stage_chain(context, stages);
  std::vector<QueryRow> rows;
  for (const CandidateRow& hit : hits) {
    if (rows.size() >= fetch_limit) break;
    if (where && !eval_predicate_on_node(*where, hit.node_id, store)) continue;
    PayloadRef payload = store.payloads().get(hit.node_id);
    if (!payload) continue;
    std::optional<NodeView> view = materialize_node_view(hit.node_id, std::move(payload), store);
    if (!view) continue;
    QueryRow row;
    row.insert("_", ResultValue::node(std::move(*view)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Two stores filled alike from one seed: 60 nodes of dimension 3 whose
// vectors repeat (equal scores), some deleted (free slots), some edges, and
// a payload cache that holds a few entries only, so that reads miss, parse
// and evict.
void fill_seeded(MemTable<float>& store) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(-2, 2);
  std::vector<std::vector<float>> shapes;
  for (int i = 0; i < 12; ++i) shapes.push_back({float(coord(rng)), float(coord(rng)), float(coord(rng) + 3)});
  for (NodeId id = 1; id <= 60; ++id) {
    Json p = {{"i", id}, {"g", id % 3 == 0 ? "x" : "y"}, {"pad", std::string(40 + id % 7, 'p')}};
    store.insert_node(id, shapes[rng() % shapes.size()], std::move(p));
  }
  for (NodeId id = 1; id <= 40; id += 3) store.add_edge(id, id + 1, "L", 1.0f, Json());
  for (NodeId id = 5; id <= 60; id += 11) store.delete_node(id);
  store.payloads().set_cache_limits(600, store.payloads().cache_entry_limit_bytes());
}

TEST(SearchEntryReads, RowsAndPayloadCountsEqualOneReadPerHit) {
  MemTable<float> mine(3);
  MemTable<float> reference(3);
  fill_seeded(mine);
  fill_seeded(reference);
  const std::vector<std::string> texts = {
      "SEARCH VECTOR [0, 0, 1] TOP 10 RETURN *",   "SEARCH VECTOR [1, -1, 2] TOP 1 RETURN *",
      "SEARCH VECTOR [2, 2, 1] TOP 60 RETURN *",   "SEARCH VECTOR [-1, 0, 3] TOP 7 RETURN *",
      "SEARCH VECTOR [0, 1, 1] TOP 0 RETURN *",    "SEARCH VECTOR [1, 1, 1] TOP 12 WHERE {g: 'x'} RETURN *",
      "SEARCH VECTOR [0, 0, 1] TOP 10 RETURN *",   "SEARCH VECTOR [3, 0, 1] TOP 25 WHERE {g: 'y'} RETURN *",
  };
  const std::vector<uint64_t> limits = {kNoLimit, 0, 1, 3, 9, 100};
  for (const std::string& text : texts) {
    for (const uint64_t limit : limits) {
      SCOPED_TRACE(text + " fetch limit " + std::to_string(limit));
      const QueryStatement s = parse(text);
      const auto& e = std::get<QueryEntry::Search>(s.entry.node);
      const std::span<const double> query(e.vector);
      const std::vector<QueryRow> got = execute_search_entry(query, e.top_k, e.expand, s.where, mine, limit);
      const std::vector<QueryRow> want = search_rows_one_by_one(query, e.top_k, s.where, reference, limit);
      ASSERT_EQ(ids_under(got, "_"), ids_under(want, "_"));
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].node("_")->payload_json(), want[i].node("_")->payload_json());
        EXPECT_EQ(got[i].node("_")->edge_count, want[i].node("_")->edge_count);
      }
      const PayloadStoreStats a = mine.payloads().stats();
      const PayloadStoreStats b = reference.payloads().stats();
      EXPECT_EQ(a.lookups, b.lookups);
      EXPECT_EQ(a.hits, b.hits);
      EXPECT_EQ(a.misses, b.misses);
      EXPECT_EQ(a.evictions, b.evictions);
      EXPECT_EQ(a.parsed_bytes, b.parsed_bytes);
      EXPECT_EQ(a.cached_entries, b.cached_entries);
      EXPECT_EQ(a.cached_bytes, b.cached_bytes);
      EXPECT_EQ(mine.payloads().cache_recency_order(), reference.payloads().cache_recency_order());
    }
  }
  // The reads did miss and evict: the counts above compared real work.
  EXPECT_GT(mine.payloads().stats().evictions, 0u);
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
