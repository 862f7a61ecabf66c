/*
 * Turns a costed alternative into the operator record a plan holds, filling in what depends on the
 * operator's kind alone. The enum value of the kind indexes one constant table; one function
 * builds the properties from that row, and the other adds the alternative's numbers and the row's
 * estimate source. The properties can also be asked for by kind alone, with no alternative at
 * hand. No state changes, so calls may come in any order.
 */
#include "query/plan/operator_properties.hpp"

#include <array>

namespace zorvanedb::zql {

namespace {

using K = PhysicalOperatorKind;
using O = OrderingKind;
using X = Exactness;
using M = Materialization;
using S = ScoreKind;
using P = PathAvailability;
using E = EstimateSource;

// One kind's fixed traits. The initializers in kTable are positional, so reordering these fields
// means reordering every row.
struct Row {
  O ordering;
  X exactness;
  M materialization;
  S score;
  P path;
  E source;
  // Follows source throughout kTable: Exact 1.0, IndexStatistics 0.9, Sampled 0.7, Heuristic 0.35.
  // Change the two together.
  float confidence;
};

// Row i belongs to the kind whose enum value is i, so a new kind needs its row at the same
// position. Row 19, for example, is RankAlreadyOrdered: similarity order, streaming, exact source.
// One row too many does not compile, but one too few does: the last row is then zero-filled,
// giving Unordered and confidence 0.
constexpr std::array<Row, kPhysicalOperatorKindCount> kTable = {{
    {O::SimilarityDesc, X::Exact, M::Materialized, S::ExactSimilarity, P::Unavailable, E::Exact, 1.0f},
    {O::SimilarityDesc, X::Approximate, M::Materialized, S::ApproximateSimilarity, P::Unavailable, E::Exact, 1.0f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::Exact, 1.0f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::IndexStatistics, 0.9f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::IndexStatistics, 0.9f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::IndexStatistics, 0.9f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::IndexStatistics, 0.9f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::IndexStatistics, 0.9f},
    {O::NodeId, X::Exact, M::Materialized, S::Graph, P::Unavailable, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::Exact, 1.0f},
    {O::NodeId, X::Exact, M::Materialized, S::Graph, P::Unavailable, E::Sampled, 0.7f},
    {O::NodeId, X::Exact, M::Materialized, S::Graph, P::Unavailable, E::Sampled, 0.7f},
    {O::NodeId, X::Exact, M::Materialized, S::Graph, P::Unavailable, E::IndexStatistics, 0.9f},
    {O::NodeId, X::Exact, M::Materialized, S::Graph, P::Unavailable, E::IndexStatistics, 0.9f},
    {O::SimilarityDesc, X::Exact, M::Materialized, S::ExactSimilarity, P::Unavailable, E::Sampled, 0.7f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::Heuristic, 0.35f},
    {O::SimilarityDesc, X::Exact, M::Materialized, S::ExactSimilarity, P::Unavailable, E::Heuristic, 0.35f},
    {O::SimilarityDesc, X::Exact, M::Streaming, S::ExactSimilarity, P::Unavailable, E::Exact, 1.0f},
    {O::SimilarityDesc, X::Approximate, M::Materialized, S::ApproximateSimilarity, P::Unavailable, E::Heuristic,
     0.35f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Materialized, S::Graph, P::Available, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Materialized, S::Graph, P::Available, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Materialized, S::Graph, P::Available, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Materialized, S::Graph, P::Available, E::Heuristic, 0.35f},
    {O::NodeId, X::Exact, M::Streaming, S::None, P::Unavailable, E::Heuristic, 0.35f},
}};

const Row& row_of(PhysicalOperatorKind kind) {
  const size_t i = static_cast<size_t>(kind);
  // A value outside the enum gets the last row, so 30 reads row 29 (ReturnProjection) instead of
  // running past the array.
  return kTable[i < kTable.size() ? i : kTable.size() - 1];
}

}  // namespace

OperatorProperties operator_properties(PhysicalOperatorKind kind) {
  const Row& row = row_of(kind);
  OperatorProperties p;
  // The field name stays empty because no row uses a property order, the only orders that name a
  // field.
  p.ordering = OperatorOrdering{row.ordering, {}};
  p.exactness = row.exactness;
  p.materialization = row.materialization;
  p.available_columns = {"node_id", "payload"};
  p.score = row.score;
  p.path = row.path;
  return p;
}

PhysicalOperator describe_physical_operator(std::optional<uint64_t> stage_index,
                                            const PhysicalAlternative& alternative) {
  const Row& row = row_of(alternative.op);
  PhysicalOperator op;
  op.stage_index = stage_index;
  op.op = alternative.op;
  // These properties carry the kind's own exactness and materialization, while op.exact and
  // op.materialized below come from the alternative. The two pairs are set independently and
  // nothing here checks that they agree.
  op.properties = operator_properties(alternative.op);
  op.estimated_rows = alternative.rows;
  op.estimated_cost = alternative.cost;
  op.temp_bytes = alternative.temp_bytes;
  op.vector_page_reads = alternative.vector_page_reads;
  op.payload_page_reads = alternative.payload_page_reads;
  op.graph_page_reads = alternative.graph_page_reads;
  op.budget_bytes = 0;
  op.exact = alternative.exact;
  op.materialized = alternative.materialized;
  // An alternative carries no source or confidence, so both are the kind's defaults; a caller that
  // knows a closer source has to overwrite them on the returned operator.
  op.estimate_source = row.source;
  op.estimate_confidence = row.confidence;
  return op;
}

}  // namespace zorvanedb::zql
