// The payload-free form of sa_ppr_expand against the payload-carrying one:
// the same nodes, activations (bit for bit) and order, over random graphs
// and every option, and the same refractory state afterwards.
#include "cognitive/spreading_activation.hpp"

#include "graph/graph_test_util.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

namespace zorvanedb {
namespace {

using test::fill_graph;
using test::id_range;
using test::random_edges;

// Fields follow the argument order of sa_ppr_expand and the cases fill them by position, so moving
// one changes what the cases mean. Bias and labels own their data here.
struct Options {
  uint64_t depth;
  float alpha;
  bool damping;
  uint64_t max_frontier;
  bool fatigue;
  std::optional<std::vector<float>> bias;
  std::optional<std::vector<std::string>> labels;
  uint64_t max_edges;
  float min_weight;
  uint8_t direction;
};

// The type of the seeds picks the form under test. Seeds come by value, so callers can reuse
// theirs, and the spans borrow from o, which outlives the call.
template <class Hit>
std::vector<Hit> expand(const MemTable<float>& store, std::vector<Hit> seeds, const Options& o) {
  std::optional<std::span<const float>> bias;
  if (o.bias) bias = std::span<const float>(*o.bias);
  std::optional<std::span<const std::string>> labels;
  if (o.labels) labels = std::span<const std::string>(*o.labels);
  return sa_ppr_expand(store, std::move(seeds), o.depth, o.alpha, o.damping, o.max_frontier, o.fatigue, bias, labels,
                       o.max_edges, o.min_weight, o.direction);
}

TEST(SaPprRecallFormTest, SameActivationsAsThePayloadForm) {
  const std::vector<Options> options{
      {0, 0.15f, false, 0, false, std::nullopt, std::nullopt, 0, 0.0f, kEdgeDirectionOut},
      {3, 0.15f, false, 0, false, std::nullopt, std::nullopt, 0, 0.0f, kEdgeDirectionOut},
      {4, 0.3f, true, 20, false, std::nullopt, std::vector<std::string>{"x"}, 3, 0.5f, kEdgeDirectionBoth},
      {2, 0.0f, false, 0, false, std::vector<float>{0.5f}, std::nullopt, 0, 0.0f, kEdgeDirectionIn},
      {5, 0.5f, true, 7, true, std::nullopt, std::vector<std::string>{"e", "inhibition"}, 2, 0.0f, kEdgeDirectionBoth},
  };
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::vector<test::TestEdge> edges = random_edges(120, 500, seed);
    // These two loops add negative flow, by label and by weight sign. Their series overlap, for
    // instance at index 44 (4 * 11 and 5 + 3 * 13), which gives an inhibition edge with a negated
    // weight.
    for (size_t i = 0; i < edges.size(); i += 11) edges[i].label = "inhibition";
    for (size_t i = 5; i < edges.size(); i += 13) edges[i].weight = -edges[i].weight;
    // Each form gets its own store with equal content, because fatigue marks live in the store: on
    // a shared one, the first call would change what the second returns.
    MemTable<float> a(1), b(1);
    fill_graph(a, id_range(1, 120), edges);
    fill_graph(b, id_range(1, 120), edges);
    // Deleted nodes: seeds without payload, and edges to them gone.
    for (NodeId id : {7, 50}) {
      a.delete_node(id);
      b.delete_node(id);
    }
    std::mt19937_64 rng(seed);
    std::vector<SearchHit> with_payload;
    std::vector<RecallHit> bare;
    for (int i = 0; i < 12; ++i) {
      // Ids are drawn with repeats and may hit the deleted 7 or 50, so duplicate and missing seeds
      // occur. Scores run from -0.4 to about 2.28, and remainders up to 14 give negative ones (14
      // / 37 is about 0.378).
      const NodeId id = 1 + rng() % 120;
      const float score = static_cast<float>(rng() % 100) / 37.0f - 0.4f;
      with_payload.push_back({id, score, Json(nullptr)});
      bare.push_back({id, score});
    }
    for (const Options& o : options) {
      // Run twice: with fatigue the second run reads the state the first left.
      for (int round = 0; round < 2; ++round) {
        const std::vector<SearchHit> want = expand(a, with_payload, o);
        const std::vector<RecallHit> got = expand(b, bare, o);
        ASSERT_EQ(got.size(), want.size()) << seed;
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].id, want[i].id) << seed << " " << i;
          EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << seed << " " << i;
          // Depth 0 hands the seeds back unchanged, deleted ones included, so a stored payload can
          // be demanded only after a real expansion.
          if (o.depth != 0) {
            EXPECT_TRUE(b.payloads().get(got[i].id)) << got[i].id;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb
