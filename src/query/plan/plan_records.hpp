// The records the planner, the optimizer and the plan reports pass to one
// another: physical operator kinds and properties, costed alternatives,
// plan operators, rewrite decisions, the optimizer's status and timing.
// The start-path records (AccessPath, IndexCandidates) live with the
// pipeline's filter stages (query/run/filter_stages.hpp) and are shared.
//
// Contract
// - Every enumeration value has a fixed position (its numeric value) and a
//   snake_case name, which is what plan reports print.
// - Rows, bytes and page counts are u64 and saturate; costs are finite f64.
// Threading: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

enum class PlanStatus : uint8_t { Complete = 0, Fallback = 1, BudgetExceeded = 2 };
std::string_view plan_status_name(PlanStatus status);

enum class EstimateSource : uint8_t {
  Exact = 0,
  IndexStatistics = 1,
  CachedColumnPair = 2,
  Sampled = 3,
  Heuristic = 4,
};
std::string_view estimate_source_name(EstimateSource source);

// Elapsed times of one profiled optimizer run, nanoseconds.
struct PlanningTiming {
  uint64_t total_ns = 0;
  uint64_t stats_ns = 0;
  uint64_t memo_ns = 0;
  friend bool operator==(const PlanningTiming&, const PlanningTiming&) = default;
};

struct RewriteRuleRecord {
  std::string name;
  uint64_t stage_index = 0;
  bool applied = false;
  std::string reason;
  friend bool operator==(const RewriteRuleRecord&, const RewriteRuleRecord&) = default;
};

enum class PhysicalOperatorKind : uint8_t {
  ExactVectorSearch = 0,
  QuiverVectorSearch = 1,
  NodeScan = 2,
  PropertyHashLookup = 3,
  PropertyOrderedLookup = 4,
  PropertyCompositeLookup = 5,
  PropertyBitmapLookup = 6,
  PropertyIndexIntersection = 7,
  GraphFirstSource = 8,
  TextFirstSource = 9,
  ScopeProjection = 10,
  GraphExpandSerial = 11,
  GraphExpandParallel = 12,
  GraphExpandIncoming = 13,
  GraphExpandLabelDirectory = 14,
  ExpandExactRerank = 15,
  PayloadFilterScan = 16,
  ScalarFilter = 17,
  ExactRerankHeap = 18,
  RankAlreadyOrdered = 19,
  AnnExactRerank = 20,
  DppDiversify = 21,
  FistaResidualRecall = 22,
  NmfTopics = 23,
  SaPprDepthBounded = 24,
  GraphAlgorithm = 25,
  WeightedDijkstra = 26,
  YenKShortestPaths = 27,
  NodeSimilarity = 28,
  ReturnProjection = 29,
};
inline constexpr size_t kPhysicalOperatorKindCount = 30;
std::string_view physical_operator_name(PhysicalOperatorKind kind);

// One costed way to run a memo group.
struct PhysicalAlternative {
  double cost = 0.0;
  uint64_t rows = 0;
  uint64_t temp_bytes = 0;
  uint64_t vector_page_reads = 0;
  uint64_t payload_page_reads = 0;
  uint64_t graph_page_reads = 0;
  PhysicalOperatorKind op = PhysicalOperatorKind::NodeScan;
  bool exact = true;
  bool materialized = false;
  friend bool operator==(const PhysicalAlternative&, const PhysicalAlternative&) = default;
};

enum class OrderingKind : uint8_t { Unordered = 0, NodeId = 1, SimilarityDesc = 2, PropertyAsc = 3, PropertyDesc = 4 };
std::string_view ordering_kind_name(OrderingKind kind);

// The order of an operator's output; `field` only for the property orders.
struct OperatorOrdering {
  OrderingKind kind = OrderingKind::Unordered;
  std::string field;
  friend bool operator==(const OperatorOrdering&, const OperatorOrdering&) = default;
};

enum class Exactness : uint8_t { Exact = 0, Approximate = 1 };
enum class Materialization : uint8_t { Streaming = 0, Materialized = 1 };
enum class ScoreKind : uint8_t { None = 0, ApproximateSimilarity = 1, ExactSimilarity = 2, Graph = 3, Path = 4 };
enum class PathAvailability : uint8_t { Unavailable = 0, Available = 1 };
std::string_view exactness_name(Exactness value);
std::string_view materialization_name(Materialization value);
std::string_view score_kind_name(ScoreKind value);
std::string_view path_availability_name(PathAvailability value);

struct OperatorProperties {
  OperatorOrdering ordering;
  Exactness exactness = Exactness::Exact;
  Materialization materialization = Materialization::Streaming;
  std::vector<std::string> available_columns;  // ordered, no duplicates
  ScoreKind score = ScoreKind::None;
  PathAvailability path = PathAvailability::Unavailable;
  friend bool operator==(const OperatorProperties&, const OperatorProperties&) = default;
};

// One operator of a chosen plan with its estimates. stage_index is absent
// for the operator that produces the statement's start rows.
struct PhysicalOperator {
  std::optional<uint64_t> stage_index;
  PhysicalOperatorKind op = PhysicalOperatorKind::NodeScan;
  OperatorProperties properties;
  uint64_t estimated_rows = 0;
  double estimated_cost = 0.0;
  uint64_t temp_bytes = 0;
  uint64_t vector_page_reads = 0;
  uint64_t payload_page_reads = 0;
  uint64_t graph_page_reads = 0;
  uint64_t budget_bytes = 0;
  bool exact = true;
  bool materialized = false;
  EstimateSource estimate_source = EstimateSource::Heuristic;
  float estimate_confidence = 0.35f;
  friend bool operator==(const PhysicalOperator&, const PhysicalOperator&) = default;
};

}  // namespace zorvanedb::zql
