// Spreading-activation expansion over a real store, with hand-computed
// scores.
#include "cognitive/spreading_activation.hpp"

#include "common/id_hash.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zorvanedb {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Scores = std::vector<std::pair<NodeId, float>>;

Scores scores_of(const std::vector<SearchHit>& hits) {
  Scores out;
  for (const SearchHit& h : hits) out.emplace_back(h.id, h.score);
  return out;
}

std::vector<SearchHit> seeds(const Scores& s) {
  std::vector<SearchHit> out;
  for (const auto& [id, score] : s) out.push_back({id, score, Json("seed payload")});
  return out;
}

// Options of one call, defaulting to what the search methods pass.
struct Opts {
  uint64_t depth = 1;
  float alpha = 0.0f;
  bool damping = false;
  uint64_t max_frontier = 0;
  bool fatigue = false;
  std::optional<std::vector<float>> bias = std::nullopt;
  std::optional<std::vector<std::string>> labels = std::nullopt;
  uint64_t max_edges = 0;
  float min_weight = 0.0f;
  uint8_t direction = kEdgeDirectionOut;
};

template <typename T>
std::vector<SearchHit> expand(const MemTable<T>& store, std::vector<SearchHit> hits, const Opts& o) {
  std::optional<std::span<const float>> bias;
  if (o.bias) bias = std::span<const float>(*o.bias);
  std::optional<std::span<const std::string>> labels;
  if (o.labels) labels = std::span<const std::string>(*o.labels);
  return sa_ppr_expand(store, std::move(hits), o.depth, o.alpha, o.damping, o.max_frontier, o.fatigue, bias, labels,
                       o.max_edges, o.min_weight, o.direction);
}

void expect_scores(const std::vector<SearchHit>& got, const Scores& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(scores_of(got));
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].first) << i;
    EXPECT_FLOAT_EQ(got[i].score, want[i].second) << "node " << want[i].first;
  }
}

// The hash keys each table runs under; outputs must be bit-identical.
const NodeIdHashKey kKeys[] = {{0, 0}, {1, 2}, {0x9E3779B97F4A7C15ull, 0xDEADBEEFull}, {~0ull, 12345}};

// Runs `body` once per hash key and checks every run returns the same hits.
template <class F>
void across_hash_keys(F&& body) {
  std::vector<Scores> runs;
  for (const NodeIdHashKey& key : kKeys) {
    ScopedNodeIdHashKey scoped(key);
    runs.push_back(scores_of(body()));
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    ASSERT_EQ(runs[i].size(), runs[0].size());
    for (size_t j = 0; j < runs[0].size(); ++j) {
      EXPECT_EQ(runs[i][j].first, runs[0][j].first);
      EXPECT_EQ(std::bit_cast<uint32_t>(runs[i][j].second), std::bit_cast<uint32_t>(runs[0][j].second));
    }
  }
}

class ExpansionTest : public ::testing::Test {
 protected:
  MemTable<float> s{2};
  void node(NodeId id, std::vector<float> v = {1.0f, 0.0f}) {
    s.insert_node(id, v, Json{{"id", id}});
  }
  void link(NodeId a, NodeId b, float w = 1.0f, const std::string& label = "related") {
    s.add_edge(a, b, label, w, nullptr);
  }
  // n1 -> n2 "related" 1.0 and n1 -> n3 "inhibition" 1.0.
  void triangle() {
    for (NodeId id = 1; id <= 3; ++id) node(id);
    link(1, 2);
    link(1, 3, 1.0f, "inhibition");
  }
};

TEST_F(ExpansionTest, InhibitionAndDanglingRestart) {
  triangle();
  struct Case {
    const char* name;
    Scores seeds;
    Opts opts;
    Scores want;
  };
  const Case cases[] = {
      {"depth 1", {{1, 1.0f}}, {.depth = 1}, {{1, 1.0f}, {2, 0.5f}, {3, -0.5f}}},
      {"depth 2 restarts at the dangling n2", {{1, 1.0f}}, {.depth = 2}, {{1, 1.5f}, {2, 0.5f}, {3, -0.5f}}},
      {"no label allowed", {{1, 1.0f}}, {.depth = 2, .labels = std::vector<std::string>{}}, {{1, 3.0f}}},
      {"teleport 1", {{1, 1.0f}}, {.depth = 2, .alpha = 1.0f}, {{1, 3.0f}}},
      {"direction in", {{2, 1.0f}, {3, 1.0f}}, {.depth = 1, .direction = kEdgeDirectionIn},
       {{2, 1.0f}, {3, 1.0f}, {1, 0.0f}}},
      {"direction in, depth 3", {{2, 1.0f}, {3, 1.0f}}, {.depth = 3, .direction = kEdgeDirectionIn},
       {{2, 1.0f}, {3, 1.0f}, {1, 0.0f}}},
      // Half returns to the seeds from every source: n1 gets 0.5 (hop 1),
      // 0.25 (hop 2, from n1), 0.125 + 0.125 (hop 2, n2's restart and its
      // dangling share); n2 and n3 get 0.25 then 0.125 each.
      {"teleport half", {{1, 1.0f}}, {.depth = 2, .alpha = 0.5f}, {{1, 2.0f}, {2, 0.375f}, {3, -0.375f}}},
      {"teleport clamped", {{1, 1.0f}}, {.depth = 2, .alpha = 7.0f}, {{1, 3.0f}}},
      {"only inhibition", {{1, 1.0f}}, {.depth = 3, .labels = std::vector<std::string>{"inhibition"}},
       {{1, 1.0f}, {3, -1.0f}}},
      {"all seeds non-positive", {{1, -1.0f}, {2, 0.0f}}, {.depth = 2}, {{2, 0.0f}, {1, -1.0f}}},
      // n1's 0 weighs nothing and never spreads; the dangling n2 returns its
      // whole 1.0 to itself.
      {"zero-score seed", {{1, 0.0f}, {2, 1.0f}}, {.depth = 1}, {{2, 2.0f}, {1, 0.0f}}},
      // Activation 0.25 + 0.75; the dangling restart uses the last weight 0.75.
      {"duplicate seeds", {{1, 0.25f}, {1, 0.75f}}, {.depth = 2}, {{1, 1.375f}, {2, 0.5f}, {3, -0.5f}}},
      {"unknown seed has no payload", {{1, 1.0f}, {99, 0.0f}}, {.depth = 1}, {{1, 1.0f}, {2, 0.5f}, {3, -0.5f}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    across_hash_keys([&] {
      std::vector<SearchHit> got = expand(s, seeds(tc.seeds), tc.opts);
      expect_scores(got, tc.want);
      return got;
    });
  }
}

TEST_F(ExpansionTest, PayloadsComeFromTheStore) {
  triangle();
  const std::vector<SearchHit> got = expand(s, seeds({{1, 1.0f}}), {.depth = 1});
  ASSERT_EQ(got.size(), 3u);
  for (const SearchHit& h : got) EXPECT_EQ(h.payload, (Json{{"id", h.id}}));
}

TEST_F(ExpansionTest, DepthZeroOrNoHitsReturnsInputUnchanged) {
  triangle();
  std::vector<SearchHit> in = seeds({{3, 0.1f}, {1, 0.9f}, {77, kNaN}});
  for (bool fatigue : {false, true}) {
    const std::vector<SearchHit> got = expand(s, in, {.depth = 0, .fatigue = fatigue});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, 3u);
    EXPECT_EQ(got[2].id, 77u);
    EXPECT_TRUE(std::isnan(got[2].score));
    EXPECT_EQ(got[0].payload, Json("seed payload"));
    EXPECT_TRUE(expand(s, {}, {.depth = 5, .fatigue = fatigue}).empty());
  }
  EXPECT_EQ(s.refractory_state().size(), 0u);
}

TEST_F(ExpansionTest, EdgeSelection) {
  // 1 -> 2 inhibition 2.0, 1 -> 3 other -2.0, 1 -> 4 inhibition -2.0:
  // three equal negative flows.
  for (NodeId id = 1; id <= 12; ++id) node(id);
  link(1, 2, 2.0f, "inhibition");
  link(1, 3, -2.0f, "other");
  link(1, 4, -2.0f, "inhibition");
  // 5 -> 6 -0.7 and 5 -> 7 0.3 and 5 -> 8 0.0 under min_edge_weight 0.5.
  link(5, 6, -0.7f);
  link(5, 7, 0.3f);
  link(5, 8, 0.0f);
  // 9 -> 12 0.5, 9 -> 10 -0.9, 9 -> 11 0.9 with at most two edges each.
  link(9, 12, 0.5f);
  link(9, 10, -0.9f);
  link(9, 11, 0.9f);
  struct Case {
    const char* name;
    Scores seeds;
    Opts opts;
    Scores want;
  };
  const float third = 1.0f / 3.0f;
  const Case cases[] = {
      {"inhibition sign fixed by label", {{1, 1.0f}}, {}, {{1, 1.0f}, {2, -third}, {3, -third}, {4, -third}}},
      {"absolute min weight", {{5, 1.0f}}, {.min_weight = 0.5f}, {{5, 1.0f}, {6, -1.0f}}},
      {"zero weight never followed", {{5, 1.0f}}, {}, {{5, 1.0f}, {7, 0.3f}, {6, -0.7f}}},
      {"strongest edges, smaller id first", {{9, 1.0f}}, {.max_edges = 2}, {{9, 1.0f}, {11, 0.5f}, {10, -0.5f}}},
      {"all edges", {{9, 1.0f}},
       {},
       {{9, 1.0f}, {11, 0.9f / 2.3f}, {12, 0.5f / 2.3f}, {10, -0.9f / 2.3f}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    across_hash_keys([&] {
      std::vector<SearchHit> got = expand(s, seeds(tc.seeds), tc.opts);
      expect_scores(got, tc.want);
      return got;
    });
  }
}

TEST_F(ExpansionTest, BothDirectionsCountASymmetricPairOnce) {
  for (NodeId id = 1; id <= 3; ++id) node(id);
  link(1, 2);
  link(2, 1);
  link(3, 1);
  // From 1: out 1->2, in 2->1 (same neighbour, label, weight: once), in 3->1.
  expect_scores(expand(s, seeds({{1, 1.0f}}), {.direction = kEdgeDirectionBoth}),
                {{1, 1.0f}, {2, 0.5f}, {3, 0.5f}});
  // Out only: everything to 2.
  expect_scores(expand(s, seeds({{1, 1.0f}}), {}), {{1, 1.0f}, {2, 1.0f}});
}

TEST_F(ExpansionTest, BiasGateAndDegreeDamping) {
  node(1);
  node(2, {0.0f, 1.0f});   // orthogonal to the bias: gate 0.5
  node(3, {4.0f, 0.0f});   // along it: gate sigmoid(4 / sqrt 2)
  node(4, {1.0f, 0.0f});
  link(1, 2);
  link(1, 3);
  link(4, 3);
  link(2, 3);
  const float g3 = 1.0f / (1.0f + std::exp(-4.0f * (1.0f / std::sqrt(2.0f))));
  // S sums |w| of the kept entries, not their magnitudes.
  expect_scores(expand(s, seeds({{1, 1.0f}}), {.bias = std::vector<float>{1.0f, 0.0f}}),
                {{1, 1.0f}, {3, g3 / 2.0f}, {2, 0.25f}});
  // In-degrees: 2 has 1, 3 has 3.
  const float d3 = 1.0f / std::pow(3.0f, 0.55f);
  expect_scores(expand(s, seeds({{1, 1.0f}}), {.damping = true}), {{1, 1.0f}, {2, 0.5f}, {3, d3 / 2.0f}});
  // An empty bias is no gate.
  expect_scores(expand(s, seeds({{1, 1.0f}}), {.bias = std::vector<float>{}}), {{1, 1.0f}, {2, 0.5f}, {3, 0.5f}});
}

TEST_F(ExpansionTest, FrontierCapKeepsStrongestThenSmallerIds) {
  // 1 -> 2..5 with weights 1, 2, 2, 1; frontier cap 2 keeps 3 and 4. Each of
  // 2..5 links on to its own leaf 12..15.
  for (NodeId id : {1, 2, 3, 4, 5, 12, 13, 14, 15}) node(id);
  link(1, 2, 1.0f);
  link(1, 3, 2.0f);
  link(1, 4, 2.0f);
  link(1, 5, 1.0f);
  for (NodeId id = 2; id <= 5; ++id) link(id, id + 10);
  const std::vector<SearchHit> got = expand(s, seeds({{1, 1.0f}}), {.depth = 2, .max_frontier = 2});
  expect_scores(got, {{1, 1.0f}, {3, 1.0f / 3.0f}, {4, 1.0f / 3.0f}, {13, 1.0f / 3.0f}, {14, 1.0f / 3.0f},
                      {2, 1.0f / 6.0f}, {5, 1.0f / 6.0f}});
  // Equal activations at the cap: the smaller ids survive.
  const std::vector<SearchHit> ties = expand(s, seeds({{1, 1.0f}}), {.depth = 2, .max_frontier = 1,
                                                                     .labels = std::vector<std::string>{"related"}});
  // 3 and 4 tie at the cap: only 3 spreads on (to 13).
  std::vector<NodeId> ids;
  for (const SearchHit& h : ties) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<NodeId>{1, 3, 4, 13, 2, 5}));
}

TEST_F(ExpansionTest, FatigueAlternates) {
  triangle();
  const Scores fresh = {{1, 1.0f}, {2, 0.5f}, {3, -0.5f}};
  const Scores tired = {{1, 0.15f}, {2, 0.01125f}, {3, -0.01125f}};
  across_hash_keys([&] {
    s.refractory_state().clear();
    std::vector<SearchHit> last;
    for (const Scores* want : {&fresh, &tired, &fresh, &tired}) {
      last = expand(s, seeds({{1, 1.0f}}), {.fatigue = true});
      expect_scores(last, *want);
    }
    return last;
  });
  // Without the option the state is neither read nor changed.
  s.refractory_state().clear();
  expand(s, seeds({{1, 1.0f}}), {.fatigue = true});
  EXPECT_TRUE(s.refractory_state().is_fatigued(1));
  expect_scores(expand(s, seeds({{1, 1.0f}}), {}), fresh);
  EXPECT_TRUE(s.refractory_state().is_fatigued(1));
}

TEST_F(ExpansionTest, FatigueMarksOnlyTheFirst15) {
  for (NodeId id = 1; id <= 21; ++id) node(id);
  for (NodeId id = 2; id <= 21; ++id) link(1, id, static_cast<float>(id));
  const std::vector<SearchHit> got = expand(s, seeds({{1, 1.0f}}), {.fatigue = true});
  ASSERT_EQ(got.size(), 21u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(s.refractory_state().is_fatigued(got[i].id), i < 15) << i;
}

TEST_F(ExpansionTest, PoisonedRefractoryStateIsIgnored) {
  triangle();
  s.refractory_state().mark(std::vector<NodeId>{1});
  try {
    WriteGuard guard = write_lock_recover(s.refractory_state().lock());
    internal_failure("test poison");
  } catch (const InternalFailure&) {
  }
  ASSERT_TRUE(s.refractory_state().lock().is_poisoned());
  for (int i = 0; i < 3; ++i) {
    expect_scores(expand(s, seeds({{1, 1.0f}}), {.fatigue = true}), {{1, 1.0f}, {2, 0.5f}, {3, -0.5f}});
  }
  EXPECT_EQ(s.refractory_state().size(), 1u);  // no write section ran
}

TEST_F(ExpansionTest, InfiniteSeedLeavesOtherScoresFinite) {
  triangle();
  node(4);
  link(4, 2);
  for (float bad : {kInf, -kInf, kNaN}) {
    const std::vector<SearchHit> got = expand(s, seeds({{1, bad}, {4, 1.0f}}), {.depth = 2});
    // The bad seed counts 0: n4 weighs 1, spreads 1.0 to n2, which is
    // dangling and sends it back to n4.
    expect_scores(got, {{4, 2.0f}, {2, 1.0f}, {1, 0.0f}});
    for (const SearchHit& h : got) EXPECT_TRUE(std::isfinite(h.score));
  }
}

TEST_F(ExpansionTest, DepthIsCappedAt64) {
  node(1);
  node(2);
  link(1, 2);
  link(2, 1);
  // The whole activation circles forever: n1 gains 1 every second hop.
  const auto at = [&](uint64_t depth) { return scores_of(expand(s, seeds({{1, 1.0f}}), {.depth = depth})); };
  EXPECT_EQ(at(64), (Scores{{1, 33.0f}, {2, 32.0f}}));
  EXPECT_EQ(at(63), (Scores{{1, 32.0f}, {2, 32.0f}}));
  EXPECT_EQ(at(1ull << 63), at(64));
  EXPECT_EQ(at(std::numeric_limits<uint64_t>::max()), at(64));
}

template <typename T>
class ExpansionElementTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(ExpansionElementTest, ElementTypes);

TYPED_TEST(ExpansionElementTest, SameFlowForEveryElementType) {
  MemTable<TypeParam> s{2};
  for (NodeId id = 1; id <= 3; ++id) s.insert_node(id, std::vector<TypeParam>(2), Json::object());
  s.add_edge(1, 2, "related", 1.0f, nullptr);
  s.add_edge(1, 3, "inhibition", 1.0f, nullptr);
  // A zero vector gives gate 0.5 for both neighbours, and S still sums |w|.
  expect_scores(expand(s, seeds({{1, 1.0f}}), {.bias = std::vector<float>{1.0f, 1.0f}}),
                {{1, 1.0f}, {2, 0.25f}, {3, -0.25f}});
  expect_scores(expand(s, seeds({{1, 1.0f}}), {}), {{1, 1.0f}, {2, 0.5f}, {3, -0.5f}});
}

}  // namespace
}  // namespace zorvanedb
