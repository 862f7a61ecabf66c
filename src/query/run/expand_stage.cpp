#include "query/run/expand_stage.hpp"

#include "common/saturating.hpp"
#include "graph/reachability_expand.hpp"
#include "graph/traversal_scratch.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/pipeline_pools.hpp"
#include "storage/memtable/flat_adjacency.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <utility>

namespace zorvanedb::zql {
namespace {

// Sources per pool round: big enough to keep every worker busy, small
// enough that a run past the global budget stops soon after.
constexpr size_t kSourceChunk = 1024;

DatabaseError multi_source_budget_error() { return err::QueryExecution{kMultiSourceBudgetMessage}; }

// The hits of the sources: the buffers the kernels filled and, per source
// in input order, where its hits lie.
struct Expansion {
  std::vector<std::vector<IndexedHit>> buffers;
  std::vector<IndexedReach> reaches;
  std::span<const IndexedHit> hits_of(size_t source) const {
    const IndexedReach& r = reaches[source];
    return {buffers[r.buffer].data() + r.begin, r.end - r.begin};
  }
};

// The running visited and edge totals over the sources, in source order.
struct GlobalTotals {
  uint64_t visited = 0;
  uint64_t edges = 0;
  void add(const IndexedReach& reach, const PipelineContext& context) {
    visited = saturating_add(visited, reach.visited_nodes);
    edges = saturating_add(edges, reach.examined_edges);
    if (visited > context.max_visited_nodes || edges > context.max_edges) throw multi_source_budget_error();
  }
};

void expand_serially(const MemTableBase& store, const TraversalRequest& request, std::span<const NodeId> sources,
                     const PipelineContext& context, GlobalTotals& totals, Expansion& out) {
  const size_t buffer = out.buffers.size();
  out.buffers.emplace_back();
  for (const NodeId source : sources) {
    out.reaches.push_back(expand_from_source_indexed(store, request, source, out.buffers[buffer]));
    out.reaches.back().buffer = buffer;
    totals.add(out.reaches.back(), context);
  }
}

void expand_on_pool(QueryThreadPool& pool, const MemTableBase& store, const TraversalRequest& request,
                    const std::vector<NodeId>& sources, const PipelineContext& context, GlobalTotals& totals,
                    Expansion& out) {
  std::vector<NodeId> chunk;
  for (size_t begin = 0; begin < sources.size(); begin += kSourceChunk) {
    const size_t end = std::min(sources.size(), begin + kSourceChunk);
    chunk.assign(sources.begin() + static_cast<ptrdiff_t>(begin), sources.begin() + static_cast<ptrdiff_t>(end));
    std::vector<IndexedReach> part;
    try {
      part = expand_sources_parallel_indexed(pool, chunk, store, request, out.buffers);
    } catch (const DatabaseError&) {
      // A source of this chunk failed. Which error wins depends on the totals
      // of the sources before it, so the chunk is walked again in order.
      expand_serially(store, request, chunk, context, totals, out);
      throw;  // not reached: the serial walk throws the deciding error
    }
    for (const IndexedReach& reach : part) {
      totals.add(reach, context);
      out.reaches.push_back(reach);
    }
  }
}

// One reached node while the hits are grouped: its index, smallest depth
// and number of distinct sources; `tail` is the rank of its first source
// while count is 1, else its cursor in the shared origin block.
struct Reached {
  uint32_t index;
  uint32_t depth;
  uint64_t count;
  uint64_t tail;
};

// Sorts `keys` by their high 32 bits, all distinct, through `scratch` (as
// large); returns the buffer that holds the result. An LSD radix sort: as
// few passes of at most 11 bits as the largest high word needs, the bits
// spread evenly over them (fewer buckets keep the scatter's write streams in
// the first-level cache); one read pass counts the digits of every pass.
uint64_t* sort_by_high_word(uint64_t* keys, uint64_t* scratch, size_t n, uint32_t largest) {
  const unsigned bits = largest == 0 ? 0 : 32 - static_cast<unsigned>(__builtin_clz(largest));
  if (bits == 0) return keys;
  const unsigned passes = (bits + 10) / 11;
  const unsigned width = (bits + passes - 1) / passes;
  const size_t buckets = size_t{1} << width;
  const uint64_t mask = buckets - 1;
  std::vector<size_t> counts(buckets * passes, 0);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t high = keys[i] >> 32;
    for (unsigned p = 0; p < passes; ++p) ++counts[p * buckets + ((high >> (p * width)) & mask)];
  }
  for (unsigned p = 0; p < passes; ++p) {
    size_t sum = 0;
    for (size_t* c = counts.data() + p * buckets, *end = c + buckets; c != end; ++c) sum += std::exchange(*c, sum);
  }
  for (unsigned p = 0; p < passes; ++p) {
    size_t* c = counts.data() + p * buckets;
    const unsigned shift = 32 + p * width;
    for (size_t i = 0; i < n; ++i) scratch[c[(keys[i] >> shift) & mask]++] = keys[i];
    std::swap(keys, scratch);
  }
  return keys;
}

// The rows of the reached nodes: per node, ascending, its distinct sources
// ascending, its smallest depth and 1 / max(depth, 1).
//
// The hits are grouped by node index (ids ascend with indices): the
// sources are taken once each in ascending id order (a repeated source
// reached the same nodes), a per-index slot (narrow[0] of a scratch lease)
// gives each node's place among the reached, and a second walk writes the
// sources of the nodes reached more than once into one shared block, each
// node's run ascending and distinct; the reached are then put in index
// order by one radix sort and turned into rows.
NodeSet rows_of_expansion(const FlatAdjacency& view, const std::vector<NodeId>& sources,
                          const Expansion& expansion) {
  std::vector<size_t> order(sources.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sources[a] < sources[b]; });
  std::vector<NodeId> origin_of;  // by rank
  std::vector<size_t> reach_of;   // by rank
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && sources[order[k]] == sources[order[k - 1]]) continue;
    origin_of.push_back(sources[order[k]]);
    reach_of.push_back(order[k]);
  }

  ScratchLease lease;
  StampedSlots<uint32_t>& place = lease->narrow[0];
  place.begin(view.size());
  std::vector<Reached> reached;
  uint32_t largest = 0;
  for (size_t rank = 0; rank < reach_of.size(); ++rank) {
    for (const IndexedHit& hit : expansion.hits_of(reach_of[rank])) {
      if (place.insert(hit.index, static_cast<uint32_t>(reached.size()))) {
        reached.push_back(Reached{hit.index, hit.depth, 1, rank});
        largest = std::max(largest, hit.index);
      } else {
        Reached& r = reached[place.get(hit.index)];
        ++r.count;
        r.depth = std::min(r.depth, hit.depth);
      }
    }
  }

  // Rows of nodes reached from several sources take their origin lists from
  // one shared block (one allocation for the stage, not one per row).
  size_t shared_ids = 0;
  for (Reached& r : reached) {
    if (r.count > 1) {
      r.tail = shared_ids;
      shared_ids += r.count;
    }
  }
  std::shared_ptr<NodeId[]> block;
  if (shared_ids > 0) {
    block = SharedIdList::block(shared_ids);
    for (size_t rank = 0; rank < reach_of.size(); ++rank) {
      for (const IndexedHit& hit : expansion.hits_of(reach_of[rank])) {
        Reached& r = reached[place.get(hit.index)];
        if (r.count > 1) block[r.tail++] = origin_of[rank];
      }
    }
  }

  const size_t n = reached.size();
  const std::unique_ptr<uint64_t[]> keys(new uint64_t[n]);
  const std::unique_ptr<uint64_t[]> scratch(new uint64_t[n]);
  for (size_t i = 0; i < n; ++i) keys[i] = (uint64_t{reached[i].index} << 32) | i;
  const uint64_t* sorted = sort_by_high_word(keys.get(), scratch.get(), n, largest);

  NodeSet rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Reached& r = reached[sorted[i] & 0xFFFFFFFFu];
    CandidateRow& row = rows.emplace_back();
    row.node_id = view.id(r.index);
    row.origin_ids = r.count == 1 ? SharedIdList::one(origin_of[r.tail])
                                  : SharedIdList::slice(block, r.tail - r.count, r.count);
    row.depth = r.depth;
    row.graph_score = Score{1.0f / static_cast<float>(std::max<uint32_t>(r.depth, 1)), ScoreGrade::High};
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
  Expansion expansion;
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
      expansion.buffers.emplace_back();
      expansion.reaches.push_back(
          expand_from_source_parallel_indexed(*pool, store, request, sources[0], expansion.buffers[0]));
      totals.add(expansion.reaches.back(), context);
    } else {
      expand_serially(store, request, sources, context, totals, expansion);
    }
  } else {
    const uint64_t threads = context.stage_threads(sources.size());
    if (threads > 1) {
      const auto pool = query_thread_pool(threads);
      expand_on_pool(*pool, store, request, sources, context, totals, expansion);
    } else {
      expand_serially(store, request, sources, context, totals, expansion);
    }
  }
  NodeSet reached = rows_of_expansion(store.flat_adjacency(), sources, expansion);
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
