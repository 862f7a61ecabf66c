// Validation and normalisation of search options.
#include "cognitive/search_config.hpp"

#include "common/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::error_of;

// Serves as both an extreme input and the value that saturated size arithmetic must land on.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Defaults are compared exactly, which works because each float expectation uses an f-suffixed
// literal. Zero for recall_k and rerank_k acts as "not set": DerivedSizes shows validation
// replacing it with a size derived from top_k.
TEST(SearchConfigTest, StandardValues) {
  const SearchConfig c;
  EXPECT_FALSE(c.expand_labels.has_value());
  EXPECT_FALSE(c.diffusion_bias.has_value());
  EXPECT_EQ(c.payload_filter, nullptr);
  EXPECT_EQ(c.recall_k, 0u);
  EXPECT_EQ(c.rerank_k, 0u);
  EXPECT_EQ(c.max_edges_per_node, 0u);
  EXPECT_EQ(c.max_frontier_per_hop, 0u);
  EXPECT_EQ(c.min_edge_weight, 0.0f);
  EXPECT_EQ(c.teleport_alpha, 0.0f);
  EXPECT_EQ(c.fista_lambda, 0.1f);
  EXPECT_EQ(c.fista_threshold, 0.3f);
  EXPECT_EQ(c.dpp_quality_weight, 1.0f);
  EXPECT_EQ(c.text_boost, 1.5f);
  EXPECT_EQ(c.bm25_k1, 1.2f);
  EXPECT_EQ(c.bm25_b, 0.75f);
  // One expectation covers the whole group of switches, so a failure says that some flag is on by
  // default but not which one.
  EXPECT_FALSE(c.enable_advanced_pipeline || c.enable_sparse_residual || c.enable_dpp ||
               c.enable_refractory_fatigue || c.enable_degree_damping || c.force_brute_force ||
               c.enable_text_hybrid_search);
  EXPECT_EQ(c.edge_direction, kEdgeDirectionOut);
}

// The rows fit these rules: top_k is at least 1; an unset recall_k becomes max(64, 8 * top_k) and
// an unset rerank_k max(32, 4 * top_k); then recall_k is raised to at least top_k, and rerank_k is
// held between top_k and recall_k. With top_k 20 and recall_k 10, recall_k rises to 20, and the
// derived rerank_k of 80 is cut to 20.
TEST(SearchConfigTest, DerivedSizes) {
  struct Case {
    uint64_t top_k, recall_k, rerank_k;
    uint64_t want_top, want_recall, want_rerank;
  };
  // The 1ull << 62 row guards against wraparound: eight times it is 2^65 and four times it is
  // 2^64, both of which would wrap to 0 in uint64_t, so the products have to saturate at kMax.
  const Case cases[] = {
      {0, 0, 0, 1, 64, 32},
      {5, 0, 0, 5, 64, 32},
      {10, 0, 0, 10, 80, 40},
      {100, 0, 0, 100, 800, 400},
      {20, 10, 0, 20, 20, 20},
      {5, 50, 500, 5, 50, 50},
      {5, 3, 2, 5, 5, 5},
      {1ull << 62, 0, 0, 1ull << 62, kMax, kMax},
      {kMax, 0, 0, kMax, kMax, kMax},
      {kMax, kMax, kMax, kMax, kMax, kMax},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.top_k);
    SearchConfig c;
    c.top_k = tc.top_k;
    c.recall_k = tc.recall_k;
    c.rerank_k = tc.rerank_k;
    // Validation rewrites the record in place, so the expectations below read the same object. The
    // second argument is the vector dimension, which matters only when a diffusion bias is set.
    validate_search_config(c, 4);
    EXPECT_EQ(c.top_k, tc.want_top);
    EXPECT_EQ(c.recall_k, tc.want_recall);
    EXPECT_EQ(c.rerank_k, tc.want_rerank);
    // The effective sizes of the validated record are the record's own.
    EXPECT_EQ(effective_recall_size(c), c.recall_k);
  }
}

TEST(SearchConfigTest, Clamps) {
  struct Case {
    // A pointer to member lets one table drive different float fields, read and written through
    // c.*tc.field.
    float SearchConfig::*field;
    float given, want;
  };
  // The rows imply the ranges [0, 1] for teleport_alpha, [1e-5, 100] for fista_lambda and [0, 10]
  // for dpp_quality_weight. fista_threshold has only a lower bound of 0, as the largest finite
  // float passes unchanged. min_score and text_boost keep even negative values.
  const Case cases[] = {
      {&SearchConfig::teleport_alpha, 1.5f, 1.0f},
      {&SearchConfig::teleport_alpha, -0.2f, 0.0f},
      {&SearchConfig::teleport_alpha, 0.3f, 0.3f},
      {&SearchConfig::fista_lambda, 0.0f, 1e-5f},
      {&SearchConfig::fista_lambda, 1000.0f, 100.0f},
      {&SearchConfig::fista_lambda, 0.5f, 0.5f},
      {&SearchConfig::fista_threshold, -3.0f, 0.0f},
      {&SearchConfig::fista_threshold, 3.4028235e38f, 3.4028235e38f},
      {&SearchConfig::dpp_quality_weight, 25.0f, 10.0f},
      {&SearchConfig::dpp_quality_weight, -1.0f, 0.0f},
      {&SearchConfig::min_score, -1e30f, -1e30f},
      {&SearchConfig::text_boost, -2.0f, -2.0f},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.given);
    SearchConfig c;
    c.*tc.field = tc.given;
    validate_search_config(c, 4);
    EXPECT_EQ(c.*tc.field, tc.want);
  }
}

TEST(SearchConfigTest, ExpandDepthCappedAt64) {
  // The values straddle the cap at 64 and 65. The two largest have the top bit set, so a cap
  // computed in signed 64-bit arithmetic would see them as negative and let them through.
  for (uint64_t depth : std::vector<uint64_t>{0, 3, 64, 65, 1ull << 63, kMax}) {
    SearchConfig c;
    c.expand_depth = depth;
    validate_search_config(c, 4);
    EXPECT_EQ(c.expand_depth, std::min<uint64_t>(depth, 64));
  }
}

TEST(SearchConfigTest, FirstNonFiniteFieldIsNamed) {
  // The names and the member pointers below are parallel arrays, listed in the order validation
  // tests the fields. A change to that order, or a new checked float, has to be made in both.
  const char* order[] = {"min_score",       "fista_lambda", "teleport_alpha",
                         "dpp_quality_weight", "fista_threshold", "text_boost",
                         "bm25_k1",         "bm25_b",       "min_edge_weight"};
  float SearchConfig::*fields[] = {
      &SearchConfig::min_score,       &SearchConfig::fista_lambda, &SearchConfig::teleport_alpha,
      &SearchConfig::dpp_quality_weight, &SearchConfig::fista_threshold, &SearchConfig::text_boost,
      &SearchConfig::bm25_k1,         &SearchConfig::bm25_b,       &SearchConfig::min_edge_weight};
  for (size_t i = 0; i < std::size(fields); ++i) {
    for (float bad : {kNaN, kInf, -kInf}) {
      // This field and every later one are bad: the message names this one.
      SearchConfig c;
      // Fields before i keep their finite defaults. At i = 8 only min_edge_weight is bad, and for
      // -kInf the finiteness message must still win over the one for negative weights.
      for (size_t j = i; j < std::size(fields); ++j) c.*fields[j] = bad;
      // A bad bias would fail too, but only after the finiteness test.
      c.diffusion_bias = std::vector<float>{1.0f};
      const DatabaseError e = error_of([&] { validate_search_config(c, 4); });
      ASSERT_EQ(e.kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(e.inner_message(), fmt::format("检索配置 {} 必须是有限数值 (Search config {} must be finite)",
                                               order[i], order[i]));
    }
  }
}

TEST(SearchConfigTest, BiasAndEdgeWeightErrors) {
  {
    SearchConfig c;
    // Three entries against a dimension of 4 must be reported as a mismatch with expected 4 and
    // actual 3, not swapped.
    c.diffusion_bias = std::vector<float>(3, 0.5f);
    c.min_edge_weight = -1.0f;  // checked after the bias
    const DatabaseError e = error_of([&] { validate_search_config(c, 4); });
    const auto* dm = e.get_if<err::DimensionMismatch>();
    // The fatal form ends the test here, so the pointer is not dereferenced when the error holds
    // another type.
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->expected, 4u);
    EXPECT_EQ(dm->actual, 3u);
  }
  {
    SearchConfig c;
    // The length is right here, so the error can only come from the infinite entry.
    c.diffusion_bias = std::vector<float>{0.0f, 1.0f, kInf, 0.0f};
    const DatabaseError e = error_of([&] { validate_search_config(c, 4); });
    const auto* iv = e.get_if<err::InvalidVector>();
    ASSERT_NE(iv, nullptr);
    EXPECT_EQ(iv->message, kDiffusionBiasNotFinite);
  }
  {
    SearchConfig c;
    c.min_edge_weight = -1.0f;
    const DatabaseError e = error_of([&] { validate_search_config(c, 4); });
    ASSERT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.inner_message(), kMinEdgeWeightNegative);
  }
  {
    SearchConfig c;
    // Negative zero does not compare less than zero, so it is accepted, and the sign bit check
    // below shows it is stored unchanged rather than normalised to +0.
    c.min_edge_weight = -0.0f;
    c.diffusion_bias = std::vector<float>(4, 0.25f);
    EXPECT_NO_THROW(validate_search_config(c, 4));
    EXPECT_TRUE(std::signbit(c.min_edge_weight));
  }
}

// A validated record must be a fixed point: validating a copy changes nothing. In the second row
// the first pass gives sizes 7, 7 and 7, depth 64, alpha 1, lambda 1e-5, threshold 0 and dpp 10,
// all of which already satisfy the limits.
TEST(SearchConfigTest, ValidationIsIdempotent) {
  struct Case {
    uint64_t top_k, recall_k, rerank_k, depth;
    float alpha, lambda, threshold, dpp;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0.0f, 0.1f, 0.3f, 1.0f},
      {7, 3, 900, 1ull << 63, 1.5f, 0.0f, -1.0f, 25.0f},
      {1ull << 62, 0, 0, 65, -0.0f, 1e9f, 3.0e38f, -0.0f},
      {20, 10, 0, 2, -0.2f, 100.0f, 0.0f, 10.0f},
  };
  for (const Case& tc : cases) {
    SearchConfig c;
    c.top_k = tc.top_k;
    c.recall_k = tc.recall_k;
    c.rerank_k = tc.rerank_k;
    c.expand_depth = tc.depth;
    c.teleport_alpha = tc.alpha;
    c.fista_lambda = tc.lambda;
    c.fista_threshold = tc.threshold;
    c.dpp_quality_weight = tc.dpp;
    validate_search_config(c, 2);
    SearchConfig again = c;
    validate_search_config(again, 2);
    EXPECT_EQ(again.top_k, c.top_k);
    EXPECT_EQ(again.recall_k, c.recall_k);
    EXPECT_EQ(again.rerank_k, c.rerank_k);
    EXPECT_EQ(again.expand_depth, c.expand_depth);
    // Bits are compared because -0.0f == 0.0f, so plain equality would miss a zero whose sign
    // flips between passes. The third row supplies negative zeros for this.
    EXPECT_EQ(std::bit_cast<uint32_t>(again.teleport_alpha), std::bit_cast<uint32_t>(c.teleport_alpha));
    EXPECT_EQ(std::bit_cast<uint32_t>(again.fista_lambda), std::bit_cast<uint32_t>(c.fista_lambda));
    EXPECT_EQ(std::bit_cast<uint32_t>(again.fista_threshold), std::bit_cast<uint32_t>(c.fista_threshold));
    EXPECT_EQ(std::bit_cast<uint32_t>(again.dpp_quality_weight),
              std::bit_cast<uint32_t>(c.dpp_quality_weight));
  }
}

TEST(SearchConfigTest, HookQueryVector) {
  // Negative components and the largest finite float are valid; only the length and finiteness are
  // restricted.
  EXPECT_NO_THROW(check_hook_query_vector(std::vector<float>{1.0f, -2.0f, 3.4028235e38f}, 3));
  {
    const DatabaseError e = error_of([] { check_hook_query_vector(std::vector<float>{1.0f, 2.0f}, 3); });
    const auto* dm = e.get_if<err::DimensionMismatch>();
    ASSERT_NE(dm, nullptr);
    EXPECT_EQ(dm->expected, 3u);
    EXPECT_EQ(dm->actual, 2u);
  }
  // The bad value sits in the middle of a vector of correct length, so a check of just the first
  // or last component would not catch it.
  for (float bad : {kNaN, kInf, -kInf}) {
    const DatabaseError e =
        error_of([&] { check_hook_query_vector(std::vector<float>{1.0f, bad, 0.0f}, 3); });
    const auto* iv = e.get_if<err::InvalidVector>();
    ASSERT_NE(iv, nullptr);
    EXPECT_EQ(iv->message, kHookQueryNotFinite);
  }
}

}  // namespace
}  // namespace zorvanedb
