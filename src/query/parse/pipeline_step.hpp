// The records of a statement's composable pipeline: PipelineStep with its
// 16 variants, WithItem and SubsetScope, and the enumerations the steps use.
//
// Contract
// - Variant order is the variant number; fields keep the order in which the
//   query writes them. `input` and `output` are NodeSet names as written.
// - Optional label lists are absent or non-empty; counts are unsigned 64-bit;
//   32-bit floats are finite; node ids are positive.
// - The bare rename `AS name` is a With step whose one item is
//   (name, Variable "_").
// Threading: plain values.
#pragma once

#include "graph/reachability.hpp"
#include "query/parse/expression.hpp"
#include "query/parse/shared_clauses.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvanedb::zql {

enum class GraphAlgorithmKind : uint8_t {
  Pagerank = 0, Wcc = 1, Degree = 2, LabelPropagation = 3, Leiden = 4, SaPpr = 5, Scc = 6,
  KCore = 7, ArticulationPoints = 8, TriangleCount = 9, Hits = 10, HarmonicCentrality = 11,
};
enum class PathAggregation : uint8_t { MaxProduct = 0, SumProduct = 1, AverageWeight = 2 };
enum class SetOperationKind : uint8_t { Union = 0, Intersect = 1, Except = 2 };
enum class SubsetMode : uint8_t { Induced = 0, Expand = 1, Boundary = 2 };

// How a graph algorithm step turns its input rows into the analysed set.
// direction, hops and labels belong to Expand and Boundary only.
struct SubsetScope {
  SubsetMode mode = SubsetMode::Induced;
  TraversalDirection direction = TraversalDirection::Outgoing;
  uint64_t hops = 0;
  std::optional<std::vector<std::string>> labels;
  friend bool operator==(const SubsetScope&, const SubsetScope&) = default;
};

struct WithItem {
  std::string alias;
  Expression expr;
  friend bool operator==(const WithItem&, const WithItem&) = default;
};

class PipelineStep {
 public:
  struct With {
    std::vector<WithItem> items;
    friend bool operator==(const With&, const With&) = default;
  };
  struct Expand {
    std::string input;
    ExpandSpec spec;
    std::string output;
    friend bool operator==(const Expand&, const Expand&) = default;
  };
  struct Where {
    Predicate predicate;
    friend bool operator==(const Where&, const Where&) = default;
  };
  struct Rank {
    RankClause clause;
    friend bool operator==(const Rank&, const Rank&) = default;
  };
  struct Diversify {
    std::string input;
    uint64_t top_k = 0;
    float quality_weight = 1.0f;
    std::string output;
    friend bool operator==(const Diversify&, const Diversify&) = default;
  };
  struct Residual {
    std::string input;
    std::vector<double> vector;
    uint64_t top_k = 0;
    float lambda = 0;
    float threshold = 0;
    uint64_t iterations = 0;
    std::string output;
    friend bool operator==(const Residual&, const Residual&) = default;
  };
  struct Topics {
    std::string input;
    uint64_t k = 0;
    uint64_t iterations = 0;
    std::string output;
    friend bool operator==(const Topics&, const Topics&) = default;
  };
  struct SaPprConfig {
    std::string input;
    uint64_t depth = 0;
    float alpha = 0;
    uint64_t max_edges = 0;
    float min_weight = 0;
    std::optional<std::vector<std::string>> labels;
    std::string output;
    friend bool operator==(const SaPprConfig&, const SaPprConfig&) = default;
  };
  struct GraphAlgorithm {
    GraphAlgorithmKind algorithm = GraphAlgorithmKind::Pagerank;
    std::string input;
    SubsetScope scope;
    std::optional<std::string> label;
    std::string output;
    friend bool operator==(const GraphAlgorithm&, const GraphAlgorithm&) = default;
  };
  struct AllPaths {
    std::string input;
    std::vector<uint64_t> targets;
    uint64_t max_depth = 0;
    uint64_t max_paths = 0;
    PathAggregation aggregation = PathAggregation::MaxProduct;
    std::optional<std::vector<std::string>> labels;
    std::vector<uint64_t> avoid;
    std::string output;
    friend bool operator==(const AllPaths&, const AllPaths&) = default;
  };
  struct ShortestPaths {
    std::string input;
    std::vector<uint64_t> targets;
    std::optional<std::string> label;
    std::string output;
    friend bool operator==(const ShortestPaths&, const ShortestPaths&) = default;
  };
  struct WeightedPaths {
    std::string input;
    std::vector<uint64_t> targets;
    std::optional<std::string> label;
    std::string output;
    friend bool operator==(const WeightedPaths&, const WeightedPaths&) = default;
  };
  struct YenPaths {
    std::string input;
    std::vector<uint64_t> targets;
    uint64_t k = 0;
    std::optional<std::string> label;
    std::string output;
    friend bool operator==(const YenPaths&, const YenPaths&) = default;
  };
  struct NodeSimilarity {
    std::string input;
    uint64_t top_k = 0;
    double cutoff = 0;
    std::optional<std::string> label;
    std::string output;
    friend bool operator==(const NodeSimilarity&, const NodeSimilarity&) = default;
  };
  struct SetOperation {
    SetOperationKind op = SetOperationKind::Union;
    std::string input;
    std::vector<uint64_t> ids;
    std::string output;
    friend bool operator==(const SetOperation&, const SetOperation&) = default;
  };
  struct Iterate {
    std::string input;
    ExpandSpec spec;
    uint64_t max_iterations = 0;
    bool fixed = false;
    std::string output;
    friend bool operator==(const Iterate&, const Iterate&) = default;
  };

  // Alternatives in variant-number order (0 With ... 15 Iterate).
  using Node = std::variant<With, Expand, Where, Rank, Diversify, Residual, Topics, SaPprConfig, GraphAlgorithm,
                            AllPaths, ShortestPaths, WeightedPaths, YenPaths, NodeSimilarity, SetOperation, Iterate>;
  Node node;

  template <class Alt>
    requires AlternativeOf<Alt, Node>
  PipelineStep(Alt&& alt) : node(std::forward<Alt>(alt)) {}  // NOLINT: implicit by design

  friend bool operator==(const PipelineStep&, const PipelineStep&) = default;
};

}  // namespace zorvanedb::zql
