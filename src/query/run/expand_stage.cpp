#include "query/run/expand_stage.hpp"

#include "common/saturating.hpp"
#include "graph/reachability_expand.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/pipeline_pools.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <utility>

namespace zorvanedb::zql {
namespace {

// Sources per pool round: big enough to keep every worker busy, small
// enough that a run past the global budget stops soon after.
constexpr size_t kSourceChunk = 1024;

// The rows are put in node order by one sort over every source's hits
// (sorted_reaches), so the kernel's own per-source order is not needed.
constexpr ExpansionHitOrder kHitOrder = ExpansionHitOrder::AsReached;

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
    outcomes.push_back(expand_from_source(store, request, source, kHitOrder));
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
      part = expand_sources_parallel(pool, chunk, store, request, kHitOrder);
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

// One reached node of one source. No member initialisers: the sort's
// buffers are allocated without being filled.
struct Reach {
  NodeId node;
  NodeId source;
  uint64_t depth;
};

// The hits of `outcomes` (the distinct sources in `order`) sorted stably by
// node id into one of the two buffers (each room for every hit); returns
// that buffer and the hit count. An LSD radix sort: as
// few passes of at most 11 bits as the largest id needs, the bits spread
// evenly over them (fewer buckets keep the scatter's write streams in the
// first-level cache); one read pass counts the digits of every pass, and the
// first pass scatters straight from the outcomes.
std::pair<const Reach*, size_t> sorted_reaches(const std::vector<size_t>& order,
                                               const std::vector<ExpansionOutcome>& outcomes, Reach* buffer,
                                               Reach* scratch) {
  const auto for_each_hit = [&](auto&& fn) {
    for (const size_t k : order) {
      for (const ExpansionHit& h : outcomes[k].hits) fn(h);
    }
  };
  NodeId largest = 0;
  size_t n = 0;
  for_each_hit([&](const ExpansionHit& h) {
    largest = std::max(largest, h.node_id);
    ++n;
  });
  const unsigned bits = largest == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(largest));
  if (bits == 0) {
    size_t i = 0;
    for_each_hit([&](const ExpansionHit& h) { buffer[i++] = Reach{h.node_id, h.source_id, h.depth}; });
    return {buffer, n};
  }
  const unsigned passes = (bits + 10) / 11;
  const unsigned width = (bits + passes - 1) / passes;
  const size_t buckets = size_t{1} << width;
  const NodeId mask = buckets - 1;
  std::vector<size_t> counts(buckets * passes, 0);
  for_each_hit([&](const ExpansionHit& h) {
    for (unsigned p = 0; p < passes; ++p) ++counts[p * buckets + ((h.node_id >> (p * width)) & mask)];
  });
  for (unsigned p = 0; p < passes; ++p) {
    size_t sum = 0;
    for (size_t* c = counts.data() + p * buckets, *end = c + buckets; c != end; ++c) sum += std::exchange(*c, sum);
  }
  for_each_hit([&, c = counts.data()](const ExpansionHit& h) {
    buffer[c[h.node_id & mask]++] = Reach{h.node_id, h.source_id, h.depth};
  });
  for (unsigned p = 1; p < passes; ++p) {
    size_t* c = counts.data() + p * buckets;
    const unsigned shift = p * width;
    for (size_t i = 0; i < n; ++i) scratch[c[(buffer[i].node >> shift) & mask]++] = buffer[i];
    std::swap(buffer, scratch);
  }
  return {buffer, n};
}

// Appends the rows of `n` hits in node order: per node, ascending, its
// distinct sources ascending, its smallest depth and 1 / max(depth, 1). The
// origin lists of several sources are copied to `block` from `filled` on.
void append_rows(const Reach* reached, size_t n, const std::shared_ptr<NodeId[]>& block, size_t& filled,
                 NodeSet& rows) {
  for (size_t i = 0; i < n;) {
    const NodeId node = reached[i].node;
    size_t j = i;
    uint64_t depth = reached[i].depth;
    for (; j < n && reached[j].node == node; ++j) depth = std::min(depth, reached[j].depth);
    CandidateRow& row = rows.emplace_back();
    row.node_id = node;
    if (j - i == 1) {
      row.origin_ids = SharedIdList::one(reached[i].source);
    } else {
      for (size_t k = i; k < j; ++k) block[filled + k - i] = reached[k].source;
      row.origin_ids = SharedIdList::slice(block, filled, j - i);
      filled += j - i;
    }
    row.depth = depth;
    row.graph_score = Score{1.0f / static_cast<float>(std::max<uint64_t>(depth, 1)), ScoreGrade::High};
    i = j;
  }
}

// The rows of hits already in node order. Rows of nodes reached from several
// sources take their origin lists from one shared block (one allocation for
// the stage, not one per row).
NodeSet rows_of_sorted(const Reach* reached, size_t n) {
  size_t distinct = 0;
  size_t shared_ids = 0;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && reached[j].node == reached[i].node) ++j;
    ++distinct;
    if (j - i > 1) shared_ids += j - i;
    i = j;
  }
  const std::shared_ptr<NodeId[]> block = shared_ids == 0 ? nullptr : SharedIdList::block(shared_ids);
  size_t filled = 0;
  NodeSet rows;
  rows.reserve(distinct);
  append_rows(reached, n, block, filled, rows);
  return rows;
}

// Positions of the sources in ascending id order, each source once (a
// repeated source reached the same nodes).
std::vector<size_t> distinct_source_order(const std::vector<NodeId>& sources) {
  std::vector<size_t> order(sources.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sources[a] < sources[b]; });
  order.erase(std::unique(order.begin(), order.end(), [&](size_t a, size_t b) { return sources[a] == sources[b]; }),
              order.end());
  return order;
}

// The rows on one thread: taken in ascending source order, the stable radix
// sort by node leaves each node's sources ascending and distinct.
NodeSet rows_serially(std::vector<ExpansionOutcome>& outcomes, const std::vector<size_t>& order, size_t total) {
  const std::unique_ptr<Reach[]> buffer(new Reach[total]);
  const std::unique_ptr<Reach[]> scratch(new Reach[total]);
  const auto [reached, n] = sorted_reaches(order, outcomes, buffer.get(), scratch.get());
  for (ExpansionOutcome& o : outcomes) o.hits = {};
  return rows_of_sorted(reached, n);
}

// Runs fn(i) for every i in [0, count) on the pool, isolated (the waiting
// thread runs pieces of this loop only) and under a task context of its own
// (a cancelled enclosing task never skips a piece). Call inside pool.run.
template <class F>
void isolated_for_each(size_t count, F&& fn) {
  oneapi::tbb::this_task_arena::isolate([&] {
    oneapi::tbb::task_group_context own(oneapi::tbb::task_group_context::isolated);
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<size_t>(0, count, 1),
        [&](const oneapi::tbb::blocked_range<size_t>& r) {
          for (size_t i = r.begin(); i != r.end(); ++i) fn(i);
        },
        oneapi::tbb::simple_partitioner(), own);
  });
}

// The rows with the hits grouped on the pool: the same rows as
// rows_serially. The hits of the distinct sources, taken in ascending source
// order as one sequence, are cut into equal chunks; each chunk splits its
// hits among node-id ranges ("parts", bounded by splitters drawn from a
// sample of the hits), keeping their order; each part gathers its hits from
// the chunks in chunk order and sorts them stably by node, which leaves a
// node's sources ascending as in the serial form (a node lies in one part).
// The chunks and the parts run on the pool; the rows are then built in part
// order on the calling thread.
NodeSet rows_in_parallel(QueryThreadPool& pool, uint64_t threads, std::vector<ExpansionOutcome>& outcomes,
                         const std::vector<size_t>& order, size_t total) {
  // Where each distinct source's hits start in the sequence.
  std::vector<size_t> starts(order.size() + 1, 0);
  for (size_t k = 0; k < order.size(); ++k) starts[k + 1] = starts[k] + outcomes[order[k]].hits.size();
  const auto source_at = [&](size_t i) {
    return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) - 1;
  };
  // Calls fn(i, hit) for the hits [begin, end) of the sequence, in order.
  const auto for_each_hit = [&](size_t begin, size_t end, auto&& fn) {
    for (size_t k = source_at(begin), i = begin; i < end; ++k) {
      const ExpansionHit* const hits = outcomes[order[k]].hits.data();
      for (const size_t stop = std::min(end, starts[k + 1]); i < stop; ++i) fn(i, hits[i - starts[k]]);
    }
  };

  // Parts: a power of two, a few per thread so that uneven parts even out.
  const size_t parts = std::min<size_t>(64, std::bit_ceil(static_cast<size_t>(4 * threads)));
  std::vector<NodeId> splitters(parts - 1);
  {
    const size_t samples = std::min(total, 4 * parts);
    std::vector<NodeId> sample(samples);
    for (size_t j = 0; j < samples; ++j) {
      const size_t i = j * total / samples;
      const size_t k = source_at(i);
      sample[j] = outcomes[order[k]].hits[i - starts[k]].node_id;
    }
    std::sort(sample.begin(), sample.end());
    for (size_t j = 0; j + 1 < parts; ++j) splitters[j] = sample[(j + 1) * samples / parts];
  }
  // The part of a node: the number of splitters at or below it.
  const auto part_of = [&, spl = splitters.data()](NodeId node) {
    size_t p = 0;
    for (size_t step = parts / 2; step > 0; step /= 2) p += node >= spl[p + step - 1] ? step : 0;
    return p;
  };

  const size_t chunks = parts;
  const auto chunk_begin = [&](size_t c) { return c * total / chunks; };
  const std::unique_ptr<Reach[]> split(new Reach[total]);
  const std::unique_ptr<Reach[]> sorted(new Reach[total]);
  const std::unique_ptr<Reach[]> spare(new Reach[total]);
  const std::unique_ptr<uint8_t[]> part_index(new uint8_t[total]);
  // Per chunk, where each part's hits start in the chunk's stretch of
  // `split` (parts + 1 entries).
  std::vector<size_t> chunk_parts(chunks * (parts + 1));
  // Per chunk, the smallest and the largest id of its hits.
  std::vector<NodeId> chunk_range(2 * chunks);
  // Per part: its start in `sorted` and `spare`; whether its sorted hits
  // ended in `spare`; its row count and the hits of its rows of several
  // sources.
  std::vector<size_t> part_start(parts + 1, 0), part_rows(parts), part_shared(parts);
  std::vector<uint8_t> in_spare(parts, 0);

  pool.run([&] {
    isolated_for_each(chunks, [&](size_t c) {
      const size_t begin = chunk_begin(c), end = chunk_begin(c + 1);
      size_t* const at = chunk_parts.data() + c * (parts + 1);
      std::fill(at, at + parts + 1, 0);
      NodeId low = ~NodeId{0}, high = 0;
      for_each_hit(begin, end, [&](size_t i, const ExpansionHit& h) {
        const size_t p = part_of(h.node_id);
        part_index[i] = static_cast<uint8_t>(p);
        ++at[p + 1];
        low = std::min(low, h.node_id);
        high = std::max(high, h.node_id);
      });
      chunk_range[2 * c] = low;
      chunk_range[2 * c + 1] = high;
      for (size_t p = 0; p < parts; ++p) at[p + 1] += at[p];
      std::vector<size_t> next(at, at + parts);
      Reach* const out = split.get() + begin;
      for_each_hit(begin, end, [&](size_t i, const ExpansionHit& h) {
        out[next[part_index[i]]++] = Reach{h.node_id, h.source_id, h.depth};
      });
    });
    for (size_t p = 0; p < parts; ++p) {
      size_t n = 0;
      for (size_t c = 0; c < chunks; ++c) n += chunk_parts[c * (parts + 1) + p + 1] - chunk_parts[c * (parts + 1) + p];
      part_start[p + 1] = part_start[p] + n;
    }
    NodeId lo = ~NodeId{0}, hi = 0;
    for (size_t c = 0; c < chunks; ++c) {
      lo = std::min(lo, chunk_range[2 * c]);
      hi = std::max(hi, chunk_range[2 * c + 1]);
    }
    isolated_for_each(parts, [&](size_t p) {
      const size_t n = part_start[p + 1] - part_start[p];
      if (n == 0) return;
      // The part's ids lie in [low, high]: its splitters clipped to the ids
      // reached. An LSD radix sort over the bits of node - low, in passes of
      // at most 8 bits: one read counts the digits of every pass, the first
      // pass scatters straight from the chunks' stretches.
      const NodeId low = p == 0 ? lo : std::max(lo, splitters[p - 1]);
      const NodeId high = p + 1 == parts ? hi : std::min(hi, splitters[p] - 1);
      const unsigned bits = static_cast<unsigned>(std::bit_width(high - low));
      const unsigned passes = (bits + 7) / 8;
      const unsigned width = passes == 0 ? 0 : (bits + passes - 1) / passes;
      const NodeId mask = (NodeId{1} << width) - 1;
      const auto for_each_part_hit = [&](auto&& fn) {
        for (size_t c = 0; c < chunks; ++c) {
          const size_t* const at = chunk_parts.data() + c * (parts + 1);
          const Reach* const from = split.get() + chunk_begin(c);
          for (const Reach *r = from + at[p], *e = from + at[p + 1]; r != e; ++r) fn(*r);
        }
      };
      Reach* a = spare.get() + part_start[p];
      Reach* b = sorted.get() + part_start[p];
      if (passes == 0) {
        Reach* o = b;
        for_each_part_hit([&](const Reach& r) { *o++ = r; });
      } else {
        size_t counts[8][256];
        for (unsigned d = 0; d < passes; ++d) std::fill(counts[d], counts[d] + mask + 1, 0);
        for_each_part_hit([&](const Reach& r) {
          for (unsigned d = 0; d < passes; ++d) ++counts[d][((r.node - low) >> (d * width)) & mask];
        });
        for (unsigned d = 0; d < passes; ++d) {
          size_t sum = 0;
          for (size_t* c = counts[d], *end = c + mask + 1; c != end; ++c) sum += std::exchange(*c, sum);
        }
        for_each_part_hit([&, c = counts[0]](const Reach& r) { a[c[(r.node - low) & mask]++] = r; });
        for (unsigned d = 1; d < passes; ++d) {
          size_t* const c = counts[d];
          const unsigned shift = d * width;
          for (size_t i = 0; i < n; ++i) b[c[((a[i].node - low) >> shift) & mask]++] = a[i];
          std::swap(a, b);
        }
        std::swap(a, b);
      }
      // `b` holds the sorted hits.
      const Reach* const hits = b;
      in_spare[p] = hits == spare.get() + part_start[p];
      size_t rows = 0, shared = 0;
      for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && hits[j].node == hits[i].node) ++j;
        ++rows;
        if (j - i > 1) shared += j - i;
        i = j;
      }
      part_rows[p] = rows;
      part_shared[p] = shared;
    });
  });
  for (ExpansionOutcome& o : outcomes) o.hits = {};

  size_t distinct = 0, shared_ids = 0;
  for (size_t p = 0; p < parts; ++p) {
    distinct += part_rows[p];
    shared_ids += part_shared[p];
  }
  const std::shared_ptr<NodeId[]> block = shared_ids == 0 ? nullptr : SharedIdList::block(shared_ids);
  size_t filled = 0;
  NodeSet rows;
  rows.reserve(distinct);
  for (size_t p = 0; p < parts; ++p) {
    const size_t first = part_start[p], n = part_start[p + 1] - first;
    append_rows((in_spare[p] ? spare.get() : sorted.get()) + first, n, block, filled, rows);
  }
  return rows;
}

// The rows of the reached nodes (see the header), grouped on the pool when
// the thread rule with the hit count as the work gives more than one thread.
NodeSet rows_of_outcomes(const std::vector<NodeId>& sources, std::vector<ExpansionOutcome>& outcomes,
                         const PipelineContext& context) {
  const std::vector<size_t> order = distinct_source_order(sources);
  size_t total = 0;
  for (const size_t k : order) total += outcomes[k].hits.size();
  const uint64_t threads = total < 2 ? 1 : context.stage_threads(total);
  if (threads <= 1) return rows_serially(outcomes, order, total);
  const auto pool = query_thread_pool(threads);
  return rows_in_parallel(*pool, threads, outcomes, order, total);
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
      outcomes.push_back(expand_from_source_parallel(*pool, store, request, sources[0], kHitOrder));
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
  NodeSet reached = rows_of_outcomes(sources, outcomes, context);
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
