// The DPP stage, the candidate vectors of the sparse-residual stage and the
// query forms, over small stores with hand-computed results.
#include "database/search/pipeline_query.hpp"
#include "database/search/pipeline_stages.hpp"

#include "common/half.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace zorvanedb {
namespace {

using test::error_of;

std::vector<NodeId> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<NodeId> out;
  for (const SearchHit& h : hits) out.push_back(h.id);
  return out;
}

// Nodes 1..n with the given 2-d vectors.
std::unique_ptr<MemTable<float>> store_of(const std::vector<std::vector<float>>& vectors) {
  auto t = std::make_unique<MemTable<float>>(2);
  for (size_t i = 0; i < vectors.size(); ++i) t->insert_node(i + 1, vectors[i], Json::object());
  return t;
}

std::vector<SearchHit> hits_of(const std::vector<std::pair<NodeId, float>>& s) {
  std::vector<SearchHit> out;
  for (const auto& [id, score] : s) out.push_back({id, score, Json(id)});
  return out;
}

TEST(DppRerankStage, PicksTheDiverseHitAndReturnsRankingOrder) {
  // a = b = (1, 0), c = (0, 1) with scores 0.9, 0.8, 0.7: the gains start at
  // 0.81, 0.64, 0.49; after a, b's gain is ~0 and c keeps 0.49.
  const auto store = store_of({{1, 0}, {1, 0}, {0, 1}});
  const auto hits = hits_of({{1, 0.9f}, {2, 0.8f}, {3, 0.7f}});
  const auto picked = dpp_rerank_stage(*store, 2, 1.0f, hits);
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(ids_of(*picked), (std::vector<NodeId>{1, 3}));
  EXPECT_EQ((*picked)[1].payload, Json(3));  // the hit's own copy
  // Quality weight 0: vectors alone decide, the first pick is the best hit.
  EXPECT_EQ(ids_of(*dpp_rerank_stage(*store, 2, 0.0f, hits)), (std::vector<NodeId>{1, 3}));
  // The last pick can rank first: c scored highest but b is chosen after a.
  const auto reordered = hits_of({{1, 0.9f}, {3, 0.95f}, {2, 0.1f}});
  EXPECT_EQ(ids_of(*dpp_rerank_stage(*store, 2, 0.0f, reordered)), (std::vector<NodeId>{3, 1}));
}

TEST(DppRerankStage, GivesNothingWhenThePoolIsNotLargerThanTopK) {
  const auto store = store_of({{1, 0}, {1, 0}, {0, 1}});
  const auto hits = hits_of({{1, 0.9f}, {2, 0.8f}, {3, 0.7f}});
  EXPECT_FALSE(dpp_rerank_stage(*store, 3, 1.0f, hits).has_value());
  // A hit without a vector (node 9 is not stored) leaves the pool too small.
  const auto with_missing = hits_of({{1, 0.9f}, {9, 0.85f}, {3, 0.7f}});
  EXPECT_FALSE(dpp_rerank_stage(*store, 2, 1.0f, with_missing).has_value());
  // The pool never exceeds kDppPoolLimit, so a top_k of that size or more
  // gives nothing whatever the list holds.
  EXPECT_FALSE(dpp_rerank_stage(*store, kDppPoolLimit, 1.0f, hits).has_value());
  EXPECT_FALSE(dpp_rerank_stage(*store, UINT64_MAX, 1.0f, hits).has_value());
}

TEST(DppRerankStage, PoolIsTheFirstThreeTimesTopKHits) {
  // Six hits along (1, 0), then node 7 along (0, 1). With top_k 2 the pool
  // is the first six, so node 7 cannot be chosen; with top_k 3 it can.
  const auto store = store_of({{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {0, 1}});
  const auto hits = hits_of({{1, 0.9f}, {2, 0.8f}, {3, 0.7f}, {4, 0.6f}, {5, 0.5f}, {6, 0.4f}, {7, 0.3f}});
  const std::vector<NodeId> two = ids_of(*dpp_rerank_stage(*store, 2, 1.0f, hits));
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(two[0], 1u);
  EXPECT_EQ(std::count(two.begin(), two.end(), NodeId{7}), 0);
  const std::vector<NodeId> three = ids_of(*dpp_rerank_stage(*store, 3, 1.0f, hits));
  EXPECT_EQ(std::vector<NodeId>(three.begin(), three.begin() + 1), (std::vector<NodeId>{1}));
  EXPECT_EQ(std::count(three.begin(), three.end(), NodeId{7}), 1);
}

TEST(GatherCandidateVectors, BestAdmittedCandidatesInRankingOrder) {
  const auto store = store_of({{1, 0}, {0, 1}, {2, 2}});
  FusedMap fused;
  fused[1] = 0.2f;
  fused[2] = 0.9f;
  fused[3] = 0.2f;
  fused[99] = 5.0f;  // not stored: no atom
  const auto atoms = gather_candidate_vectors(fused, *store, nullptr, 2);
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[0], (std::vector<float>{0, 1}));  // 0.9
  EXPECT_EQ(atoms[1], (std::vector<float>{1, 0}));  // 0.2, smaller id first
  EXPECT_EQ(gather_candidate_vectors(fused, *store, nullptr, 10).size(), 3u);
  EXPECT_TRUE(gather_candidate_vectors(FusedMap(), *store, nullptr, 10).empty());
}

TEST(PipelineQuery, ChecksOfTheCallersQuery) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> short_query{1.0f};
  const DatabaseError e = error_of([&] { check_search_query<float>(short_query, 2); });
  ASSERT_NE(e.get_if<err::DimensionMismatch>(), nullptr);
  EXPECT_EQ(e.get_if<err::DimensionMismatch>()->expected, 2u);
  EXPECT_EQ(e.get_if<err::DimensionMismatch>()->actual, 1u);
  const std::vector<float> with_nan{1.0f, nan};
  EXPECT_EQ(error_of([&] { check_search_query<float>(with_nan, 2); }).message(),
            std::string("非法向量 (Invalid vector): ") + kQueryNotFinite)
      << "the display text of InvalidVector";
  const std::vector<F16> half_inf{F16{float_to_half(1.0f)}, F16{0x7C00}};
  EXPECT_EQ(error_of([&] { check_search_query<F16>(half_inf, 2); }).kind(), ErrorKind::InvalidVector);
  const std::vector<uint64_t> words{UINT64_MAX, 0};
  EXPECT_NO_THROW(check_search_query<uint64_t>(words, 2));
}

// The finite test reads eight values at a time and the rest one by one: a
// non-finite value anywhere (first, last, inside or after a block of
// eight, in a query shorter than eight) is refused, and extreme finite
// values (the largest float, the smallest subnormal, negative zero) pass.
TEST(PipelineQuery, NonFiniteValueRefusedAtEveryPosition) {
  const float bad_values[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::bit_cast<float>(0x7f800001u)};  // a signalling NaN
  for (const size_t dim : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{23}, size_t{768}}) {
    std::vector<float> query(dim);
    for (size_t i = 0; i < dim; ++i) {
      const float edge[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(), -0.0f, 0.5f};
      query[i] = edge[i % 5];
    }
    SCOPED_TRACE("dim " + std::to_string(dim));
    EXPECT_NO_THROW(check_search_query<float>(query, dim));
    for (size_t at = 0; at < dim; ++at) {
      for (const float bad : bad_values) {
        std::vector<float> spoiled = query;
        spoiled[at] = bad;
        EXPECT_EQ(error_of([&] { check_search_query<float>(spoiled, dim); }).message(),
                  std::string("非法向量 (Invalid vector): ") + kQueryNotFinite)
            << "at " << at;
      }
    }
  }
}

TEST(PipelineQuery, RecallQueryPerElementType) {
  // u64: the caller's words survive an unchanged hook query even where f32
  // cannot hold them; a changed list converts back, saturating.
  const std::vector<uint64_t> words{(uint64_t{1} << 24) + 1, 5};
  const std::vector<float> seen = hook_query_of<uint64_t>(words);
  EXPECT_EQ(seen[0], 16777216.0f);
  EXPECT_EQ(recall_query_of<uint64_t>(words, seen, seen), words);
  const std::vector<float> changed{-3.0f, 1e30f};
  EXPECT_EQ(recall_query_of<uint64_t>(words, seen, changed), (std::vector<uint64_t>{0, UINT64_MAX}));
  const std::vector<float> nan_and_frac{std::numeric_limits<float>::quiet_NaN(), 7.9f};
  EXPECT_EQ(recall_query_of<uint64_t>(words, seen, nan_and_frac), (std::vector<uint64_t>{0, 7}));

  // f16: rounded to nearest even; a value that overflows f16 is refused as
  // a non-finite hook value.
  const std::vector<F16> halves{F16{float_to_half(1.0f)}, F16{float_to_half(2.0f)}};
  const std::vector<float> h = hook_query_of<F16>(halves);
  const std::vector<float> hooked{1.00048828125f, 65504.0f};  // 1 + 2^-11 ties to 1.0
  const std::vector<F16> back = recall_query_of<F16>(halves, h, hooked);
  EXPECT_EQ(half_to_float(back[0].bits), 1.0f);
  EXPECT_EQ(half_to_float(back[1].bits), 65504.0f);
  const std::vector<float> too_big{1.0f, 70000.0f};
  const DatabaseError e = error_of([&] { recall_query_of<F16>(halves, h, too_big); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidVector);
  EXPECT_EQ(e.message(), std::string("非法向量 (Invalid vector): ") + kHookQueryNotFinite);
}

}  // namespace
}  // namespace zorvanedb
