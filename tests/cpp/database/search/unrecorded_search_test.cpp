// A search nobody records (no context kept, the hook that does nothing)
// reads the caller's query in place and skips the hook points; the recorded
// search widens the query for the hook, checks it again and narrows it back.
// Both must give the same three lists (ids, score bits, order, payloads) and
// the same errors, for every element type, on both routes, with filters,
// expansion, the sparse residual stage and DPP.
#include "common/half.hpp"
#include "filter/payload_filter.hpp"
#include "filter/shared_filter_test_util.hpp"
#include "pipeline_test_util.hpp"
#include "test_util.hpp"
#include "vector_index_test_util.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>
#include <random>
#include <string>

namespace zorvanedb {
namespace {

using test::filter_of;

// Fills dim elements from the caller's generator, so successive calls give different vectors. For
// uint64_t each element is a whole random 64-bit word, and dim counts words. The other types draw
// from a normal distribution, and F16 narrows each draw to half precision.
template <typename T>
std::vector<T> random_vector(std::mt19937_64& rng, uint64_t dim) {
  std::vector<T> v(dim);
  if constexpr (std::is_same_v<T, uint64_t>) {
    for (T& x : v) x = rng();
  } else {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (T& x : v) {
      if constexpr (std::is_same_v<T, F16>) {
        x = F16{float_to_half(normal(rng))};
      } else {
        x = normal(rng);
      }
    }
  }
  return v;
}

// Ids and score bits are compared as a whole, payloads one by one. The loop stops at the shorter
// list, so a length mismatch is reported by the first check without reading past either end.
void expect_same_list(const std::vector<SearchHit>& got, const std::vector<SearchHit>& want, const char* list) {
  SCOPED_TRACE(list);
  EXPECT_EQ(test::bits_of(got), test::bits_of(want));
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) EXPECT_EQ(got[i].payload, want[i].payload);
}

class UnrecordedSearch : public test::PipelineTest {
 protected:
  template <typename T>
  void check_element_type(uint64_t dim, const std::string& name);
};

// Fills one database, compares the two roads over every case without and then with the vector
// index, and last compares their refusals. A failed ASSERT leaves this function, so the remaining
// cases and the refusals for that type are skipped.
template <typename T>
void UnrecordedSearch::check_element_type(uint64_t dim, const std::string& name) {
  auto db = open_db<T>(dim, name);
  std::mt19937_64 rng(31);
  std::vector<std::vector<T>> vectors;
  std::vector<PayloadArg> payloads;
  for (int i = 0; i < 360; ++i) {
    // Entry 6 repeats entry 2, entry 13 repeats entry 9, and so on. The source index is never
    // itself a copy, so repeats come in pairs, and i - 4 is at least 2 here.
    vectors.push_back(i % 7 == 6 ? vectors[static_cast<size_t>(i - 4)] : random_vector<T>(rng, dim));  // ties
    payloads.push_back(test::payload(Json{{"i", i}, {"g", i % 4}}));
  }
  // The payloads are given away, but the vectors are kept because they serve as queries below.
  const std::vector<NodeId> ids = db->insert_batch(vectors, std::move(payloads));
  std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
  for (int e = 0; e < 900; ++e) db->link(ids[pick(rng)], ids[pick(rng)], "rel", 0.2f + 0.01f * (e % 40));
  // Deleting after linking also takes away nodes that have edges. Indices 3, 26, ... 348 go, 16 in
  // all, which leaves 344 live nodes.
  for (size_t i = 3; i < ids.size(); i += 23) db->delete_node(ids[i]);

  struct Case {
    uint64_t top_k, recall_k, expand_depth;
    float min_score;
    bool brute;
    const char* filter;  // JSON text, or null
    bool sparse, dpp;
  };
  // The list includes a recall_k below top_k (3 against 5) and a top_k of 400, more than the 344
  // live nodes.
  const Case cases[] = {
      {10, 0, 0, -1.0f, false, nullptr, false, false},     {10, 48, 0, -1.0f, false, nullptr, false, false},
      {5, 3, 0, 0.2f, false, nullptr, false, false},       {10, 0, 0, -1.0f, true, nullptr, false, false},
      {10, 0, 0, -1.0f, false, R"({"g": 1})", false, false}, {8, 40, 0, 0.0f, true, R"({"i": {"$lt": 150}})", false, false},
      {10, 0, 2, -1.0f, false, nullptr, false, false},     {6, 30, 1, -1.0f, false, R"({"g": 2})", false, false},
      {10, 0, 0, -1.0f, false, nullptr, true, false},      {4, 0, 1, -1.0f, false, nullptr, false, true},
      {400, 0, 0, -1.0f, false, nullptr, false, false},    {60, 0, 0, 0.4f, false, nullptr, false, false},
      {60, 0, 0, 0.4f, true, nullptr, false, false},
  };
  // The pass without the index must come first, since the index is installed on the same database
  // and stays there.
  for (const bool indexed : {false, true}) {
    if (indexed) test::install_quiver_index(*db);
    for (const Case& c : cases) {
      // Seven queries, 1, 54, ... 319, none of them a deleted node. Vector 107 is stored again at
      // 111 and 160 repeats 156, so these two queries meet exact ties between live nodes.
      for (size_t q = 1; q < vectors.size(); q += 53) {
        SCOPED_TRACE("indexed " + std::to_string(indexed) + " top_k " + std::to_string(c.top_k) + " recall_k " +
                     std::to_string(c.recall_k) + " depth " + std::to_string(c.expand_depth) + " filter " +
                     (c.filter ? c.filter : "-") + " query " + std::to_string(q));
        SearchConfig options;
        options.top_k = c.top_k;
        options.recall_k = c.recall_k;
        options.expand_depth = c.expand_depth;
        options.min_score = c.min_score;
        options.force_brute_force = c.brute;
        if (c.filter) options.payload_filter = filter_of(Json::parse(c.filter));
        // Derived from the two stage flags, so a case names only the stage it wants.
        options.enable_advanced_pipeline = c.sparse || c.dpp;
        options.enable_sparse_residual = c.sparse;
        options.enable_dpp = c.dpp;
        const std::span<const T> query(vectors[q]);
        // Only the last argument differs between the two calls: false keeps no context, true
        // records one.
        const SearchResults unrecorded = db->run_search_with_context(std::nullopt, query, options, false).results;
        const SearchResults recorded = db->run_search_with_context(std::nullopt, query, options, true).results;
        // Two empty lists would compare equal and prove nothing, so cases with neither a filter
        // nor a score cut must find something.
        if (c.min_score < 0.0f && c.filter == nullptr) {
          ASSERT_FALSE(recorded.hits.empty());
        }
        expect_same_list(unrecorded.hits, recorded.hits, "hits");
        expect_same_list(unrecorded.semantic_hits, recorded.semantic_hits, "semantic_hits");
        expect_same_list(unrecorded.graph_hits, recorded.graph_hits, "graph_hits");
        // The entry that shares payloads runs unrecorded too.
        const std::vector<SharedHit> shared = db->run_search_shared(std::nullopt, query, options);
        // Fatal, because the loop below indexes recorded.hits by the size of the shared list.
        ASSERT_EQ(shared.size(), recorded.hits.size());
        for (size_t i = 0; i < shared.size(); ++i) {
          EXPECT_EQ(shared[i].id, recorded.hits[i].id);
          // Comparing bits tells +0 from -0, which a float comparison would treat as equal.
          EXPECT_EQ(std::bit_cast<uint32_t>(shared[i].score), std::bit_cast<uint32_t>(recorded.hits[i].score));
          ASSERT_NE(shared[i].payload, nullptr);
          EXPECT_EQ(*shared[i].payload, recorded.hits[i].payload);
        }
      }
    }
  }

  // The same refusals, in the same order of checks, on both roads.
  std::vector<std::pair<std::string, std::function<void(SearchConfig&, std::vector<T>&)>>> refusals = {
      {"short query", [](SearchConfig&, std::vector<T>& q) { q.pop_back(); }},
      {"long query", [](SearchConfig&, std::vector<T>& q) { q.push_back(q.front()); }},
      {"non-finite min_score",
       [](SearchConfig& o, std::vector<T>&) { o.min_score = std::numeric_limits<float>::quiet_NaN(); }},
      {"negative edge weight", [](SearchConfig& o, std::vector<T>&) { o.min_edge_weight = -1.0f; }},
      {"wrong bias length",
       [dim](SearchConfig& o, std::vector<T>&) { o.diffusion_bias = std::vector<float>(dim + 1, 0.5f); }},
  };
  // Every uint64_t value is a valid word, so only the floating types can hold a non-finite
  // element. The half query gets a NaN and the float query an infinity.
  if constexpr (!std::is_same_v<T, uint64_t>) {
    refusals.push_back({"NaN in the query", [](SearchConfig&, std::vector<T>& q) {
                          if constexpr (std::is_same_v<T, F16>) {
                            q[1] = F16{float_to_half(std::numeric_limits<float>::quiet_NaN())};
                          } else {
                            q[1] = std::numeric_limits<float>::infinity();
                          }
                        }});
  }
  for (const auto& [name, spoil] : refusals) {
    SCOPED_TRACE(name);
    SearchConfig options;
    // A fresh copy each time, since spoil edits the query in place and the next refusal must start
    // from an intact one.
    std::vector<T> query = vectors[5];
    spoil(options, query);
    const DatabaseError unrecorded = test::error_of(
        [&] { (void)db->run_search_with_context(std::nullopt, std::span<const T>(query), options, false); });
    const DatabaseError recorded = test::error_of(
        [&] { (void)db->run_search_with_context(std::nullopt, std::span<const T>(query), options, true); });
    // Equality alone would also hold if neither road refused, so the no-error text is ruled out
    // for one road and the comparison below carries that over to the other.
    EXPECT_NE(std::string(recorded.what()), "<none>");
    EXPECT_EQ(std::string(unrecorded.what()), std::string(recorded.what()));
    EXPECT_EQ(unrecorded.kind(), recorded.kind());
  }
}

// Each block ends its trace before the next type starts, and each type has a database name of its
// own. A fatal failure in one type does not keep the others from running.
TEST_F(UnrecordedSearch, SameListsAndErrorsAsTheRecordedSearch) {
  {
    SCOPED_TRACE("f32");
    check_element_type<float>(12, "f32");
  }
  {
    SCOPED_TRACE("f16");
    check_element_type<F16>(12, "f16");
  }
  {
    SCOPED_TRACE("u64");
    // Two elements here mean two 64-bit words, so the short query of the refusals still has one
    // word left.
    check_element_type<uint64_t>(2, "u64");
  }
}

}  // namespace
}  // namespace zorvanedb
