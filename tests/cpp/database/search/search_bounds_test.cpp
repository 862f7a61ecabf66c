// The advanced stages stay bounded on a large candidate set: 100,000 nodes,
// a recall of all of them with the sparse residual, and DPP at top_k 20,000.
#include "database/search/pipeline.hpp"

#include "pipeline_test_util.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>

namespace zorvanedb {
namespace {

class BoundsTest : public test::PipelineTest {};

// The process's peak resident size so far, in bytes.
uint64_t peak_rss_bytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

TEST_F(BoundsTest, LargeCandidateSetsStayBounded) {
  constexpr uint64_t kNodes = 100000;
  constexpr uint64_t kDim = 16;
  auto db = open_db<float>(kDim);
  db->set_auto_build_quiver(false);  // measure the stages, not an index build
  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> vectors(kNodes, std::vector<float>(kDim));
  std::vector<PayloadArg> payloads;
  for (auto& v : vectors) {
    for (float& x : v) x = normal(rng);
    payloads.push_back(test::payload(Json::object()));
  }
  const std::vector<float> query = vectors[17];
  db->insert_batch(std::move(vectors), std::move(payloads));
  db->run_search(std::nullopt, query, SearchConfig{});  // first-search refreshes out of the measurement

  const uint64_t before = peak_rss_bytes();
  SearchConfig sparse;
  sparse.top_k = 10;
  sparse.recall_k = kNodes;
  sparse.enable_advanced_pipeline = true;
  sparse.enable_sparse_residual = true;
  sparse.fista_threshold = 0.0f;  // the shadow query always runs
  sparse.min_score = -1.0f;
  const SearchWithContext residual = db->run_search_with_context(std::nullopt, query, sparse);
  EXPECT_EQ(residual.results.hits.size(), 10u);

  SearchConfig dpp;
  dpp.top_k = 20000;
  dpp.enable_advanced_pipeline = true;
  dpp.enable_dpp = true;
  dpp.min_score = -1.0f;
  const std::vector<SearchHit> diversified = db->run_search(std::nullopt, query, dpp);
  EXPECT_EQ(diversified.size(), 20000u);  // the plain cut: the pool cannot exceed 4,096 < top_k

  SearchConfig dpp_small = dpp;
  dpp_small.top_k = 2000;  // a pool of 4,096 hits; 16 dimensions exhaust the gains early
  const std::vector<SearchHit> chosen = db->run_search(std::nullopt, query, dpp_small);
  ASSERT_FALSE(chosen.empty());
  EXPECT_LE(chosen.size(), 2000u);
  EXPECT_EQ(chosen[0].id, 18u);  // the query's own node has the best quality and is chosen first

  const uint64_t rise = peak_rss_bytes() - before;
  EXPECT_LT(rise, uint64_t{256} << 20) << "peak rose by " << (rise >> 20) << " MiB";
}

}  // namespace
}  // namespace zorvanedb
