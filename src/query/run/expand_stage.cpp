#include "query/run/expand_stage.hpp"

#include "common/saturating.hpp"
#include "graph/reachability_expand.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/pipeline_pools.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zorvanedb::zql {
namespace {

// Sources per pool round: big enough to keep every worker busy, small
// enough that a run past the global budget stops soon after.
constexpr size_t kSourceChunk = 1024;

DatabaseError multi_source_budget_error() { return err::QueryExecution{kMultiSourceBudgetMessage}; }

// The running visited and edge totals over the sources, in source order.
struct GlobalTotals {
  uint64_t visited = 0;
  uint64_t edges = 0;
  void add(const ExpansionOutcome& outcome, const PipelineContext& context) {
    visited = saturating_add(visited, outcome.visited_nodes);
    edges = saturating_add(edges, outcome.examined_edges);
    if (visited > context.max_visited_nodes || edges > context.max_edges) throw multi_source_budget_error();
  }
};

void expand_serially(const MemTableBase& store, const TraversalRequest& request, std::span<const NodeId> sources,
                     const PipelineContext& context, GlobalTotals& totals, std::vector<ExpansionOutcome>& outcomes) {
  for (const NodeId source : sources) {
    outcomes.push_back(expand_from_source(store, request, source));
    totals.add(outcomes.back(), context);
  }
}

void expand_on_pool(QueryThreadPool& pool, const MemTableBase& store, const TraversalRequest& request,
                    const std::vector<NodeId>& sources, const PipelineContext& context, GlobalTotals& totals,
                    std::vector<ExpansionOutcome>& outcomes) {
  std::vector<NodeId> chunk;
  for (size_t begin = 0; begin < sources.size(); begin += kSourceChunk) {
    const size_t end = std::min(sources.size(), begin + kSourceChunk);
    chunk.assign(sources.begin() + static_cast<ptrdiff_t>(begin), sources.begin() + static_cast<ptrdiff_t>(end));
    std::vector<ExpansionOutcome> part;
    try {
      part = expand_sources_parallel(pool, chunk, store, request);
    } catch (const DatabaseError&) {
      // A source of this chunk failed. Which error wins depends on the totals
      // of the sources before it, so the chunk is walked again in order.
      expand_serially(store, request, chunk, context, totals, outcomes);
      throw;  // not reached: the serial walk throws the deciding error
    }
    for (ExpansionOutcome& outcome : part) {
      totals.add(outcome, context);
      outcomes.push_back(std::move(outcome));
    }
  }
}

// One reached node of one source.
struct Reach {
  NodeId node;
  NodeId source;
  uint64_t depth;
};

// Stable LSD radix sort of `items` by node id (digits of 11 bits, as many as
// the largest id needs), through `scratch`.
void sort_by_node(std::vector<Reach>& items, std::vector<Reach>& scratch) {
  NodeId largest = 0;
  for (const Reach& r : items) largest = std::max(largest, r.node);
  constexpr unsigned kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  scratch.resize(items.size());
  std::vector<size_t> counts(kBuckets);
  for (unsigned shift = 0; shift < 64 && (largest >> shift) != 0; shift += kBits) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const Reach& r : items) ++counts[(r.node >> shift) & (kBuckets - 1)];
    size_t sum = 0;
    for (size_t& c : counts) sum += std::exchange(c, sum);
    for (const Reach& r : items) scratch[counts[(r.node >> shift) & (kBuckets - 1)]++] = r;
    items.swap(scratch);
  }
}

// The rows of the reached nodes: per node, ascending, its distinct sources
// ascending, its smallest depth and 1 / max(depth, 1).
NodeSet rows_of_outcomes(const std::vector<NodeId>& sources, std::vector<ExpansionOutcome>& outcomes) {
  // Sources in ascending id order, each once (a repeated source reached the
  // same nodes): appended in that order, the stable sort by node leaves each
  // node's sources ascending and distinct.
  std::vector<size_t> order(outcomes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sources[a] < sources[b]; });
  std::vector<Reach> reached;
  size_t total = 0;
  for (const ExpansionOutcome& o : outcomes) total += o.hits.size();
  reached.reserve(total);
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && sources[order[k]] == sources[order[k - 1]]) continue;
    for (const ExpansionHit& h : outcomes[order[k]].hits) reached.push_back({h.node_id, h.source_id, h.depth});
    outcomes[order[k]].hits = {};
  }
  std::vector<Reach> scratch;
  sort_by_node(reached, scratch);
  scratch = {};

  size_t distinct = 0;
  for (size_t i = 0; i < reached.size(); ++i) distinct += i == 0 || reached[i].node != reached[i - 1].node;
  NodeSet rows;
  rows.reserve(distinct);
  std::vector<NodeId> origins;
  for (size_t i = 0; i < reached.size();) {
    const NodeId node = reached[i].node;
    size_t j = i;
    uint64_t depth = reached[i].depth;
    for (; j < reached.size() && reached[j].node == node; ++j) depth = std::min(depth, reached[j].depth);
    CandidateRow row;
    row.node_id = node;
    if (j - i == 1) {
      row.origin_ids = SharedIdList::one(reached[i].source);
    } else {
      origins.clear();
      for (size_t k = i; k < j; ++k) origins.push_back(reached[k].source);
      row.origin_ids = SharedIdList::of(origins);
    }
    row.depth = depth;
    row.graph_score = Score{1.0f / static_cast<float>(std::max<uint64_t>(depth, 1)), ScoreGrade::High};
    rows.push_back(std::move(row));
    i = j;
  }
  return rows;
}

}  // namespace

uint64_t estimate_single_source_reach(double average_out_degree, uint64_t node_count, uint64_t rounds) {
  const double w = std::max(average_out_degree, 1.0);
  const double cap = static_cast<double>(node_count);
  double r = 1.0;
  for (uint64_t i = 0; i < rounds; ++i) {
    const double next = std::min(r * w, cap);
    if (next == r) break;
    r = next;
  }
  if (!(r > 0.0)) return 0;
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

NodeSet expand_rows(const ExpandConfig& config, NodeSet rows, PipelineContext& context) {
  if (rows.empty()) return rows;
  std::vector<NodeId> sources;
  sources.reserve(rows.size());
  for (const CandidateRow& row : rows) sources.push_back(row.node_id);

  TraversalRequest request;
  request.labels = config.labels;
  request.min_depth = config.min_depth;
  request.max_depth = std::min(config.max_depth, context.max_depth);
  request.max_visited_nodes = context.max_visited_nodes;
  request.max_results = context.max_rows;
  request.max_edges = context.max_edges;
  request.max_frontier = context.max_frontier;
  request.allow_partial = false;
  request.direction = config.direction;

  const MemTableBase& store = context.store;
  GlobalTotals totals;
  std::vector<ExpansionOutcome> outcomes;
  if (sources.size() == 1) {
    uint64_t threads = 1;
    if (config.max_depth != 0) {
      const auto [nodes, edges] =
          store.read_graph_stats([](const GraphStatsTracker& t) { return std::pair(t.node_count(), t.edge_count()); });
      const double average = static_cast<double>(edges) / static_cast<double>(std::max<uint64_t>(nodes, 1));
      const uint64_t reach =
          estimate_single_source_reach(average, nodes, std::min(config.max_depth, context.max_depth));
      if (reach >= kParallelReachThreshold) threads = context.stage_threads(reach);
    }
    if (threads > 1) {
      const auto pool = query_thread_pool(threads);
      outcomes.push_back(expand_from_source_parallel(*pool, store, request, sources[0]));
      totals.add(outcomes.back(), context);
    } else {
      expand_serially(store, request, sources, context, totals, outcomes);
    }
  } else {
    const uint64_t threads = context.stage_threads(sources.size());
    if (threads > 1) {
      const auto pool = query_thread_pool(threads);
      expand_on_pool(*pool, store, request, sources, context, totals, outcomes);
    } else {
      expand_serially(store, request, sources, context, totals, outcomes);
    }
  }
  NodeSet reached = rows_of_outcomes(sources, outcomes);
  if (!config.include_input) return reached;
  rows.insert(rows.end(), std::make_move_iterator(reached.begin()), std::make_move_iterator(reached.end()));
  normalize_hit_order(rows);
  return rows;
}

template <typename T>
NodeSet ExpandExactRerankStage<T>::execute(NodeSet rows, PipelineContext& context) const {
  return rerank_rows<T>(expand_rows(expand_, std::move(rows), context), query_, k_, context);
}

template class ExpandExactRerankStage<float>;
template class ExpandExactRerankStage<F16>;
template class ExpandExactRerankStage<uint64_t>;

}  // namespace zorvanedb::zql
