// The expand stage against its previous form, kept here as the reference:
// the form that put every source's hits (ids) through one radix sort by
// node (on the pool for many hits) and grouped the sorted run into rows.
// Random graphs with self-loops, parallel records under two labels, two-way
// edges and deleted nodes; every direction and label filter, depth windows
// from 0, 1 to 5,000 sources (repeats included), 1, 2 and 8 threads, and
// budgets met exactly or missed by one; the new form both by its work
// estimate and with several sources on the pool whatever the estimate, and
// on both sides of the estimate's threshold. The rows (ids, every column,
// order, and which origin lists are shared) and the error texts must be
// equal.
#include "common/platform.hpp"
#include "common/saturating.hpp"
#include "graph/graph_test_util.hpp"
#include "graph/reachability_expand.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/pipeline_pools.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <utility>

namespace zorvanedb::zql {
namespace {

using namespace test;
using zorvanedb::test::TestEdge;
using zorvanedb::test::fill_graph;
using zorvanedb::test::id_range;
using zorvanedb::test::random_edges;

namespace previous {

inline constexpr uint64_t kPreviousParallelReachThreshold = 100000;
inline constexpr size_t kPreviousPooledSortMinHits = size_t{1} << 17;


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

// The hits of `outcomes` (the sources in `order`, a repeated source taken
// once) sorted stably by node id into one of the two buffers (each room for
// every hit); returns that buffer and the hit count. An LSD radix sort: as
// few passes of at most 11 bits as the largest id needs, the bits spread
// evenly over them (fewer buckets keep the scatter's write streams in the
// first-level cache); one read pass counts the digits of every pass, and the
// first pass scatters straight from the outcomes.
std::pair<const Reach*, size_t> sorted_reaches(const std::vector<NodeId>& sources, const std::vector<size_t>& order,
                                               const std::vector<ExpansionOutcome>& outcomes, Reach* buffer,
                                               Reach* scratch) {
  const auto for_each_hit = [&](auto&& fn) {
    for (size_t k = 0; k < order.size(); ++k) {
      if (k > 0 && sources[order[k]] == sources[order[k - 1]]) continue;
      for (const ExpansionHit& h : outcomes[order[k]].hits) fn(h);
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

// The pooled sort's bands: the hits are split by the top bits of their ids
// into at most this many id ranges, sorted each on its own.
constexpr unsigned kBandBits = 8;

// The hits sorted stably by node id into `buffer` (room for the `n` hits;
// `scratch` the same size), as sorted_reaches does, on `pool`: the sources
// in `order` are cut into blocks of about equal hit counts; one round counts
// each block's hits per band (an id range: the ids' top kBandBits
// significant bits, `largest` bounding every id), one scatters them
// band by band (a band's hits keep their order: block after block), one
// sorts each band by the low bits (LSD passes of at most 11 bits) and
// counts its distinct nodes and the ids of its nodes reached several times.
// Nothing (and the buffer unused) when an id is above `largest`.
// The bands are id ranges in order, so the whole buffer ends sorted: the
// same array as the serial sort's.
struct PooledSort {
  size_t distinct = 0;
  size_t shared_ids = 0;
};
// Kept out of line: the serial path's code stays as it was.
[[gnu::noinline]] std::optional<PooledSort> pooled_sorted_reaches(QueryThreadPool& pool,
                                                                  const std::vector<NodeId>& sources,
                                                                  const std::vector<size_t>& order,
                                                                  const std::vector<ExpansionOutcome>& outcomes,
                                                                  NodeId largest, size_t n, Reach* buffer,
                                                                  Reach* scratch) {
  // The distinct sources in ascending order, and the blocks over them.
  std::vector<size_t> walk;
  walk.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && sources[order[k]] == sources[order[k - 1]]) continue;
    walk.push_back(order[k]);
  }
  const size_t want = std::max<size_t>(1, std::min(walk.size(), pool.thread_count() * 4));
  std::vector<size_t> block_start{0};
  {
    size_t seen = 0;
    for (size_t k = 0; k < walk.size(); ++k) {
      seen += outcomes[walk[k]].hits.size();
      if (block_start.size() < want && seen * want >= n * block_start.size() && k + 1 < walk.size()) {
        block_start.push_back(k + 1);
      }
    }
    block_start.push_back(walk.size());
  }
  const size_t blocks = block_start.size() - 1;
  const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(largest | 1));
  const unsigned shift = bits > kBandBits ? bits - kBandBits : 0;
  const size_t bands = static_cast<size_t>(largest >> shift) + 1;
  // count[c * bands + b]: the hits of block c in band b, then where they go.
  std::vector<size_t> count(blocks * bands, 0);
  std::atomic<bool> beyond{false};
  pool.for_each_chunk(blocks, [&](size_t c) {
    size_t* const mine = count.data() + c * bands;
    NodeId top = 0;
    for (size_t k = block_start[c]; k < block_start[c + 1]; ++k) {
      for (const ExpansionHit& h : outcomes[walk[k]].hits) {
        top = std::max(top, h.node_id);
        if (h.node_id <= largest) ++mine[h.node_id >> shift];
      }
    }
    if (top > largest) beyond.store(true, std::memory_order_relaxed);
  });
  if (beyond.load(std::memory_order_relaxed)) return std::nullopt;
  std::vector<size_t> band_start(bands + 1, 0);
  {
    size_t sum = 0;
    for (size_t b = 0; b < bands; ++b) {
      band_start[b] = sum;
      for (size_t c = 0; c < blocks; ++c) sum += std::exchange(count[c * bands + b], sum);
    }
    band_start[bands] = sum;
  }
  pool.for_each_chunk(blocks, [&](size_t c) {
    size_t* const at = count.data() + c * bands;
    for (size_t k = block_start[c]; k < block_start[c + 1]; ++k) {
      for (const ExpansionHit& h : outcomes[walk[k]].hits) {
        buffer[at[h.node_id >> shift]++] = Reach{h.node_id, h.source_id, h.depth};
      }
    }
  });
  std::vector<PooledSort> per_band(bands);
  pool.for_each_chunk(bands, [&](size_t b) {
    Reach* in = buffer + band_start[b];
    Reach* out = scratch + band_start[b];
    const size_t m = band_start[b + 1] - band_start[b];
    if (m == 0) return;
    if (shift > 0 && m > 1) {
      const unsigned passes = (shift + 10) / 11;
      const unsigned width = (shift + passes - 1) / passes;
      const size_t buckets = size_t{1} << width;
      const NodeId mask = buckets - 1;
      std::vector<size_t> c(buckets);
      for (unsigned p = 0; p < passes; ++p) {
        const unsigned by = p * width;
        std::fill(c.begin(), c.end(), 0);
        for (size_t i = 0; i < m; ++i) ++c[(in[i].node >> by) & mask];
        size_t sum = 0;
        for (size_t& x : c) sum += std::exchange(x, sum);
        for (size_t i = 0; i < m; ++i) out[c[(in[i].node >> by) & mask]++] = in[i];
        std::swap(in, out);
      }
      // An odd number of passes leaves the band in the scratch buffer.
      if (in != buffer + band_start[b]) std::copy(in, in + m, buffer + band_start[b]);
    }
    const Reach* r = buffer + band_start[b];
    PooledSort& mine = per_band[b];
    for (size_t i = 0; i < m;) {
      size_t j = i + 1;
      while (j < m && r[j].node == r[i].node) ++j;
      ++mine.distinct;
      if (j - i > 1) mine.shared_ids += j - i;
      i = j;
    }
  });
  PooledSort total;
  for (const PooledSort& b : per_band) {
    total.distinct += b.distinct;
    total.shared_ids += b.shared_ids;
  }
  return total;
}

// The hits of `outcomes` (the sources in `order`, a repeated source taken
// once) as one 64-bit key each: the node id, then the source's rank among
// the distinct sources ascending, then the depth, each field as wide as its
// largest value needs. Sorted stably by the node field alone (LSD radix,
// passes of at most 11 bits, the hits walked in rank order), the keys are in
// sorted_reaches' order at a third of its memory traffic. Absent when the
// three fields do not fit in 64 bits (very wide ids).
struct PackedReaches {
  std::vector<uint64_t> keys;
  std::vector<NodeId> source_of_rank;
  unsigned node_shift = 0;
  unsigned depth_bits = 0;
  uint64_t rank_mask = 0;
  uint64_t depth_mask = 0;
  NodeId node(uint64_t key) const { return key >> node_shift; }
  NodeId source(uint64_t key) const { return source_of_rank[(key & rank_mask) >> depth_bits]; }
  uint64_t depth(uint64_t key) const { return key & depth_mask; }
};

// `largest` and `deepest`: bounds of the ids and depths, taken for the
// field widths when they fit; a hit beyond them (or bounds that do not fit)
// has the widths taken from the hits themselves instead.
std::optional<PackedReaches> packed_sorted_reaches(const std::vector<NodeId>& sources,
                                                   const std::vector<size_t>& order,
                                                   const std::vector<ExpansionOutcome>& outcomes, NodeId largest,
                                                   uint64_t deepest) {
  PackedReaches packed;
  std::vector<const ExpansionOutcome*> walk;
  walk.reserve(order.size());
  size_t n = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && sources[order[k]] == sources[order[k - 1]]) continue;
    packed.source_of_rank.push_back(sources[order[k]]);
    walk.push_back(&outcomes[order[k]]);
    n += outcomes[order[k]].hits.size();
  }
  const auto width_of = [](uint64_t v) { return static_cast<unsigned>(std::bit_width(v)); };
  const unsigned rank_bits = width_of(packed.source_of_rank.size() - 1);
  unsigned node_bits = 0;
  const auto lay_out = [&](NodeId top_node, uint64_t top_depth) {
    node_bits = width_of(top_node);
    packed.depth_bits = width_of(top_depth);
    if (node_bits == 0 || node_bits + rank_bits + packed.depth_bits > 64) return false;
    packed.node_shift = rank_bits + packed.depth_bits;
    packed.depth_mask = (uint64_t{1} << packed.depth_bits) - 1;
    packed.rank_mask = ((uint64_t{1} << packed.node_shift) - 1) & ~packed.depth_mask;
    return true;
  };
  const auto exact_lay_out = [&] {
    NodeId top_node = 0;
    uint64_t top_depth = 0;
    for (const ExpansionOutcome* o : walk) {
      for (const ExpansionHit& h : o->hits) {
        top_node = std::max(top_node, h.node_id);
        top_depth = std::max(top_depth, h.depth);
      }
    }
    return lay_out(top_node, top_depth);
  };
  if (!lay_out(largest, deepest) && !exact_lay_out()) return std::nullopt;

  unsigned passes = 0;
  unsigned width = 0;
  size_t buckets = 0;
  uint64_t mask = 0;
  std::vector<size_t> counts;
  // The digit counts of every pass in one read of the hits; false when a
  // hit is beyond the field widths.
  const auto count_digits = [&] {
    passes = (node_bits + 10) / 11;
    width = (node_bits + passes - 1) / passes;
    buckets = size_t{1} << width;
    mask = buckets - 1;
    counts.assign(buckets * passes, 0);
    NodeId top_node = 0;
    uint64_t top_depth = 0;
    if (passes == 2) {
      // The usual case, the two digits counted in one unrolled step.
      size_t* const low = counts.data();
      size_t* const high = low + buckets;
      for (const ExpansionOutcome* o : walk) {
        for (const ExpansionHit& h : o->hits) {
          ++low[h.node_id & mask];
          ++high[(h.node_id >> width) & mask];
          top_node = std::max(top_node, h.node_id);
          top_depth = std::max(top_depth, h.depth);
        }
      }
    } else {
      for (const ExpansionOutcome* o : walk) {
        for (const ExpansionHit& h : o->hits) {
          for (unsigned p = 0; p < passes; ++p) ++counts[p * buckets + ((h.node_id >> (p * width)) & mask)];
          top_node = std::max(top_node, h.node_id);
          top_depth = std::max(top_depth, h.depth);
        }
      }
    }
    return width_of(top_node) <= node_bits && width_of(top_depth) <= packed.depth_bits;
  };
  if (!count_digits()) {
    if (!exact_lay_out()) return std::nullopt;
    count_digits();
  }
  for (unsigned p = 0; p < passes; ++p) {
    size_t sum = 0;
    for (size_t* c = counts.data() + p * buckets, *end = c + buckets; c != end; ++c) sum += std::exchange(*c, sum);
  }
  packed.keys.resize(n);
  std::vector<uint64_t> scratch(passes > 1 ? n : 0);
  uint64_t* in = packed.keys.data();
  uint64_t* out = scratch.data();
  // An odd number of passes ends in `keys`: the first pass then scatters there.
  if (passes % 2 == 0) std::swap(in, out);
  {
    size_t* const c = counts.data();
    for (size_t r = 0; r < walk.size(); ++r) {
      const uint64_t rank = static_cast<uint64_t>(r) << packed.depth_bits;
      for (const ExpansionHit& h : walk[r]->hits) {
        in[c[h.node_id & mask]++] = (h.node_id << packed.node_shift) | rank | h.depth;
      }
    }
  }
  for (unsigned p = 1; p < passes; ++p) {
    size_t* const c = counts.data() + p * buckets;
    const unsigned shift = packed.node_shift + p * width;
    for (size_t i = 0; i < n; ++i) out[c[(in[i] >> shift) & mask]++] = in[i];
    std::swap(in, out);
  }
  return packed;
}

// The rows of `n` reached entries sorted by node (each node's sources
// ascending and distinct): per node its sources, its smallest depth and
// 1 / max(depth, 1). `at(i)` gives entry i as (node, source, depth);
// `counted`: the distinct nodes and the shared ids, when already known.
template <class At>
NodeSet rows_of_sorted(size_t n, const At& at, const PooledSort* counted) {
  // Rows of nodes reached from several sources take their origin lists from
  // one shared block (one allocation for the stage, not one per row).
  size_t distinct = counted != nullptr ? counted->distinct : 0;
  size_t shared_ids = counted != nullptr ? counted->shared_ids : 0;
  if (counted == nullptr && n > 0) {
    // Without branches (run lengths are short and random): an entry starts
    // a row when its node differs from the one before; an entry alone in
    // its row also differs from the one after. Every other entry goes to a
    // shared list.
    size_t starts = 1;
    size_t alone = 0;
    bool starts_here = true;
    NodeId previous = at(0).node;
    for (size_t i = 1; i < n; ++i) {
      const NodeId node = at(i).node;
      const bool next_starts = node != previous;
      starts += next_starts;
      alone += starts_here & next_starts;
      starts_here = next_starts;
      previous = node;
    }
    alone += starts_here;
    distinct = starts;
    shared_ids = n - alone;
  }
  std::shared_ptr<NodeId[]> block = shared_ids == 0 ? nullptr : SharedIdList::block(shared_ids);
  size_t filled = 0;
  NodeSet rows;
  rows.reserve(distinct);
  for (size_t i = 0; i < n;) {
    const Reach first = at(i);
    size_t j = i + 1;
    uint64_t depth = first.depth;
    for (; j < n; ++j) {
      const Reach r = at(j);
      if (r.node != first.node) break;
      depth = std::min(depth, r.depth);
    }
    CandidateRow& row = rows.emplace_back();
    row.node_id = first.node;
    if (j - i == 1) {
      row.origin_ids = SharedIdList::one(first.source);
    } else {
      for (size_t k = i; k < j; ++k) block[filled + k - i] = at(k).source;
      row.origin_ids = SharedIdList::slice(block, filled, j - i);
      filled += j - i;
    }
    row.depth = depth;
    row.graph_score = Score{1.0f / static_cast<float>(std::max<uint64_t>(depth, 1)), ScoreGrade::High};
    i = j;
  }
  return rows;
}

// The rows of the reached nodes: per node, ascending, its distinct sources
// ascending, its smallest depth and 1 / max(depth, 1). `pool`: the pool the
// sources ran on, if any (many hits are then sorted on it).
NodeSet rows_of_outcomes(const std::vector<NodeId>& sources, std::vector<ExpansionOutcome>& outcomes,
                         QueryThreadPool* pool, const MemTableBase& store, uint64_t max_depth) {
  // Sources in ascending id order, each once (a repeated source reached the
  // same nodes): taken in that order, the stable sort by node leaves each
  // node's sources ascending and distinct.
  std::vector<size_t> order(outcomes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sources[a] < sources[b]; });
  size_t total = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && sources[order[k]] == sources[order[k - 1]]) continue;
    total += outcomes[order[k]].hits.size();
  }
  if (pool == nullptr || total < kPreviousPooledSortMinHits) {
    // Bounds for the packed fields: every hit is a node of the adjacency
    // view (whose ids ascend) at a depth within the request's.
    const std::span<const NodeId> known = store.flat_adjacency().ids();
    if (std::optional<PackedReaches> packed =
            packed_sorted_reaches(sources, order, outcomes, known.empty() ? 0 : known.back(), max_depth)) {
      for (ExpansionOutcome& o : outcomes) o.hits = {};
      const std::vector<uint64_t>& keys = packed->keys;
      return rows_of_sorted(keys.size(), [&](size_t i) {
        const uint64_t key = keys[i];
        return Reach{packed->node(key), packed->source(key), packed->depth(key)};
      }, nullptr);
    }
  }
  const std::unique_ptr<Reach[]> buffer(new Reach[total]);
  const std::unique_ptr<Reach[]> scratch(new Reach[total]);
  const Reach* reached = nullptr;
  size_t n = total;
  std::optional<PooledSort> pooled;
  if (pool != nullptr && total >= kPreviousPooledSortMinHits) {
    // Every hit is a node of the adjacency view, whose ids ascend: its last
    // id bounds them.
    const std::span<const NodeId> known = store.flat_adjacency().ids();
    if (!known.empty()) {
      pooled =
          pooled_sorted_reaches(*pool, sources, order, outcomes, known.back(), total, buffer.get(), scratch.get());
    }
  }
  if (pooled) {
    reached = buffer.get();
  } else {
    const auto [serial, count] = sorted_reaches(sources, order, outcomes, buffer.get(), scratch.get());
    reached = serial;
    n = count;
  }
  for (ExpansionOutcome& o : outcomes) o.hits = {};
  return rows_of_sorted(n, [reached](size_t i) { return reached[i]; }, pooled ? &*pooled : nullptr);
}


NodeSet previous_expand_rows(const ExpandConfig& config, NodeSet rows, PipelineContext& context) {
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
  std::shared_ptr<QueryThreadPool> pool;
  if (sources.size() == 1) {
    uint64_t threads = 1;
    if (config.max_depth != 0) {
      const auto [nodes, edges] =
          store.read_graph_stats([](const GraphStatsTracker& t) { return std::pair(t.node_count(), t.edge_count()); });
      const double average = static_cast<double>(edges) / static_cast<double>(std::max<uint64_t>(nodes, 1));
      const uint64_t reach =
          estimate_single_source_reach(average, nodes, std::min(config.max_depth, context.max_depth));
      if (reach >= kPreviousParallelReachThreshold) threads = context.stage_threads(reach);
    }
    if (threads > 1) {
      pool = query_thread_pool(threads);
      outcomes.push_back(expand_from_source_parallel(*pool, store, request, sources[0], kHitOrder));
      totals.add(outcomes.back(), context);
    } else {
      expand_serially(store, request, sources, context, totals, outcomes);
    }
  } else {
    const uint64_t threads = context.stage_threads(sources.size());
    if (threads > 1) {
      pool = query_thread_pool(threads);
      expand_on_pool(*pool, store, request, sources, context, totals, outcomes);
    } else {
      expand_serially(store, request, sources, context, totals, outcomes);
    }
  }
  NodeSet reached = rows_of_outcomes(sources, outcomes, pool.get(), store, request.max_depth);
  if (!config.include_input) return reached;
  rows.insert(rows.end(), std::make_move_iterator(reached.begin()), std::make_move_iterator(reached.end()));
  normalize_hit_order(rows);
  return rows;
}


}  // namespace previous

ExpandConfig cfg(uint64_t min_depth, uint64_t max_depth, bool include_input, TraversalDirection direction,
                 std::optional<std::vector<std::string>> labels) {
  return ExpandConfig{std::move(labels), min_depth, max_depth, include_input, direction};
}

struct Limits {
  uint64_t threads = 1;
  uint64_t threshold = 0;
  uint64_t visited = UINT64_MAX, edges = UINT64_MAX, frontier = UINT64_MAX, rows = UINT64_MAX,
           depth = UINT64_MAX;
};

// Everything a caller can see of one run: every column of every row in
// order, the form of each origin list (i: inline or empty, h: on the heap)
// and whether the heap lists lie one after the other in one block, or the
// error text.
std::string observed(bool current, const MemTableBase& store, const ExpandConfig& c, const NodeSet& input,
                     const Limits& limits) {
  PipelineContext ctx(static_cast<const MemTable<float>&>(store));
  ctx.threads = limits.threads;
  ctx.parallel_threshold = limits.threshold;
  ctx.max_visited_nodes = limits.visited;
  ctx.max_edges = limits.edges;
  ctx.max_frontier = limits.frontier;
  ctx.max_rows = limits.rows;
  ctx.max_depth = limits.depth;
  ctx.max_nodeset_bytes = UINT64_MAX;
  NodeSet rows;
  const std::string error = message_of(
      [&] {
        PayloadMeterScope scope(&ctx.payload_meter);
        rows = current ? expand_rows(c, input, ctx) : previous::previous_expand_rows(c, input, ctx);
      },
      "");
  if (!error.empty()) return "error " + error;
  std::string forms;
  const NodeId* next = nullptr;
  bool consecutive = true;
  for (const CandidateRow& r : rows) {
    const NodeId* heap = r.origin_ids.heap_ids();
    forms += heap == nullptr ? 'i' : 'h';
    if (heap != nullptr && !c.include_input) {
      consecutive = consecutive && (next == nullptr || heap == next);
      next = heap + r.origin_ids.size();
    }
  }
  return dump_rows(rows) + "\n" + forms + (consecutive ? " one block" : " scattered");
}

// The search `c` asks of one source, with no budget in the way.
TraversalRequest unbounded_request(const ExpandConfig& c) {
  TraversalRequest request;
  request.labels = c.labels;
  request.min_depth = c.min_depth;
  request.max_depth = c.max_depth;
  request.max_visited_nodes = request.max_edges = request.max_frontier = request.max_results = UINT64_MAX;
  request.direction = c.direction;
  return request;
}

// The visited and edge totals after each source with no budget in the way.
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> running_totals(const MemTableBase& store,
                                                                       const ExpandConfig& c, const NodeSet& input) {
  const TraversalRequest request = unbounded_request(c);
  std::vector<uint64_t> visited, edges;
  uint64_t v = 0, e = 0;
  for (const CandidateRow& r : input) {
    if (!store.contains_node(r.node_id) || c.min_depth > c.max_depth) break;
    const ExpansionOutcome o = expand_from_source(store, request, r.node_id);
    visited.push_back(v = saturating_add(v, o.visited_nodes));
    edges.push_back(e = saturating_add(e, o.examined_edges));
  }
  return {visited, edges};
}

// A store of `n` nodes (ids times `spread`) with random edges, a few nodes
// deleted again (their edges stay and lead nowhere); gives the live ids.
std::vector<NodeId> random_store(MemTable<float>& store, NodeId n, size_t edges, NodeId spread, std::mt19937_64& rng) {
  std::vector<TestEdge> list = random_edges(n, edges, rng());
  for (TestEdge& e : list) {
    e.src *= spread;
    e.dst *= spread;
  }
  std::vector<NodeId> nodes = id_range(1, n);
  for (NodeId& id : nodes) id *= spread;
  fill_graph(store, nodes, list);
  for (NodeId i = 0; i < n / 50; ++i) {
    const NodeId id = (1 + rng() % n) * spread;
    if (store.contains_node(id)) store.delete_node(id);
  }
  std::erase_if(nodes, [&](NodeId id) { return !store.contains_node(id); });
  return nodes;
}

TEST(ExpandRowsDifferentialTest, RowsAndErrorsEqualThePreviousFormOnRandomGraphs) {
  std::mt19937_64 rng(2027);
  const std::vector<std::optional<std::vector<std::string>>> label_sets = {
      std::nullopt, std::vector<std::string>{"x"}, std::vector<std::string>{"e", "x"}, std::vector<std::string>{}};
  struct Shape {
    NodeId nodes;
    size_t edges;
    NodeId spread;
    uint64_t max_seeds;
  };
  size_t errors = 0, successes = 0;
  for (const Shape& shape : {Shape{60, 300, 1, 40}, Shape{900, 5000, 1, 5000}, Shape{3000, 9000, NodeId{1} << 40, 300},
                             Shape{20000, 30000, 1, 2000}, Shape{2500, 12000, 3, 5000}}) {
    MemTable<float> store(1);
    const std::vector<NodeId> live = random_store(store, shape.nodes, shape.edges, shape.spread, rng);
    for (int q = 0; q < 14; ++q) {
      const uint64_t min_depth = rng() % 3;
      // A window past its end now and then (an error), once no limit at all.
      const uint64_t max_depth = q == 13          ? UINT64_MAX
                                 : q % 7 == 6     ? (min_depth > 0 ? min_depth - 1 : 0)
                                                  : min_depth + rng() % 3;
      const ExpandConfig c = cfg(min_depth, max_depth, rng() % 3 == 0, static_cast<TraversalDirection>(rng() % 3),
                                 label_sets[rng() % label_sets.size()]);
      NodeSet input;
      const uint64_t count = q % 5 == 0 ? shape.max_seeds : 1 + rng() % shape.max_seeds;
      for (uint64_t i = 0; i < count; ++i) {
        const NodeId id = live[rng() % live.size()];
        input.push_back(i % 4 == 0 ? sim_row(id, static_cast<float>(rng() % 5)) : row_of(id));
        if (i % 13 == 5) input.push_back(input.back());  // a repeated source
      }
      // An unknown source now and then.
      if (q % 6 == 4) {
        input.insert(input.begin() + static_cast<ptrdiff_t>(rng() % input.size()),
                     row_of(shape.nodes * shape.spread + 1));
      }
      Limits limits;
      const auto [visited, edges] = running_totals(store, c, input);
      auto at_some_source = [&](const std::vector<uint64_t>& totals) {
        return totals.empty() ? 1 : std::max<uint64_t>(totals[rng() % totals.size()] - rng() % 2, 1);
      };
      switch (rng() % 7) {
        case 0: limits.visited = at_some_source(visited); break;
        case 1: limits.edges = at_some_source(edges); break;
        case 2: limits.frontier = 1 + rng() % (shape.nodes / 4); break;
        case 3: limits.rows = 1 + rng() % shape.nodes; break;
        case 4: limits.depth = 1 + rng() % 2; break;
        default: break;
      }
      const std::string expected = observed(false, store, c, input, limits);
      (expected.starts_with("error ") ? errors : successes) += 1;
      for (const auto& [threads, threshold] : std::vector<std::pair<uint64_t, uint64_t>>{
               {1, 0}, {2, 0}, {8, 0}, {8, kPipelineParallelThreshold}}) {
        SCOPED_TRACE(::testing::Message() << "nodes " << shape.nodes << " query " << q << " seeds " << input.size()
                                          << " threads " << threads << " threshold " << threshold);
        limits.threads = threads;
        limits.threshold = threshold;
        // By the work estimate (mostly the calling thread on these graphs),
        // then several sources on the pool whenever the thread rule gives it.
        EXPECT_EQ(observed(true, store, c, input, limits), expected);
        const testing::PooledMultiSourceExpansion pooled;
        EXPECT_EQ(observed(true, store, c, input, limits), expected) << "pooled";
      }
    }
  }
  // The table reaches both outcomes.
  EXPECT_GT(errors, 8u);
  EXPECT_GT(successes, 20u);
}

// One source with a large reach expands level by level on the pool; its
// rows (and budget errors) equal the previous form's.
TEST(ExpandRowsDifferentialTest, OneWideSourceOnThePoolEqualsThePreviousForm) {
  std::mt19937_64 rng(4049);
  MemTable<float> store(1);
  const std::vector<NodeId> live = random_store(store, 110000, 700000, 1, rng);
  for (int q = 0; q < 6; ++q) {
    const uint64_t min_depth = rng() % 3;
    // Deep enough for the reach estimate to pick the level-parallel form.
    const ExpandConfig c =
        cfg(min_depth, 7 + rng() % 4, q == 2, static_cast<TraversalDirection>(q % 3),
            q == 4 ? std::optional<std::vector<std::string>>(std::vector<std::string>{"e"}) : std::nullopt);
    const NodeSet input{row_of(live[rng() % live.size()])};
    Limits limits;
    limits.rows = q == 5 ? 5000 : UINT64_MAX;
    limits.frontier = q == 3 ? 20000 : UINT64_MAX;
    const std::string expected = observed(false, store, c, input, limits);
    for (const uint64_t threads : {1u, 8u}) {
      SCOPED_TRACE(::testing::Message() << "query " << q << " threads " << threads);
      limits.threads = threads;
      EXPECT_EQ(observed(true, store, c, input, limits), expected);
    }
  }
}

// The hits are sorted as packed keys of 32 bits when node index, source
// rank and depth fit in them, else of 64 bits: 70,000 nodes (17 bits) with
// 300 or 5,000 sources (9 or 13 bits) and depths up to 3 or 7 land on both
// sides of that line.
TEST(ExpandRowsDifferentialTest, NarrowAndWidePackedKeysEqualThePreviousForm) {
  std::mt19937_64 rng(3301);
  MemTable<float> store(1);
  const std::vector<NodeId> live = random_store(store, 70000, 140000, 1, rng);
  for (const uint64_t seeds : {300u, 5000u}) {
    for (const uint64_t max_depth : {3u, 7u}) {
      const ExpandConfig c = cfg(1, max_depth, false, TraversalDirection::Outgoing, std::nullopt);
      NodeSet input;
      for (uint64_t i = 0; i < seeds; ++i) input.push_back(row_of(live[rng() % live.size()]));
      Limits limits;
      const std::string expected = observed(false, store, c, input, limits);
      for (const uint64_t threads : {1u, 8u}) {
        SCOPED_TRACE(::testing::Message() << seeds << " seeds, depth " << max_depth << ", threads " << threads);
        limits.threads = threads;
        EXPECT_EQ(observed(true, store, c, input, limits), expected);
      }
    }
  }
}

// Sources whose estimated work is below the pool's threshold run on the
// calling thread whatever the thread setting; from it on, on the pool. A
// store of 1,000 nodes with 10 distinct out-edges each (reach estimate 100
// at depth 2, 10 at depth 1) puts the boundary at 1,000 and 10,000
// sources. On both sides of it, at 1, 2 and 8 threads, the rows and errors
// equal the previous form's (which ran every multi-source call on the pool
// at these settings), with budgets met exactly by the last source or
// missed by it by one.
TEST(ExpandRowsDifferentialTest, SerialAndPooledSidesOfTheWorkThresholdEqualThePreviousForm) {
  constexpr NodeId kNodes = 1000;
  MemTable<float> store(1);
  std::vector<TestEdge> edges;
  for (NodeId i = 0; i < kNodes; ++i) {
    for (NodeId j = 0; j < 10; ++j) edges.push_back(TestEdge{i + 1, (i + 7 * j + 1) % kNodes + 1, 1.0f, j % 2 ? "e" : "x"});
  }
  fill_graph(store, id_range(1, kNodes), edges);

  struct Side {
    uint64_t depth;
    uint64_t sources;
    bool pooled;
  };
  std::mt19937_64 rng(77);
  for (const Side& side : {Side{2, 999, false}, Side{2, 1000, true}, Side{1, 9999, false}, Side{1, 10000, true}}) {
    const ExpandConfig c = cfg(1, side.depth, false, TraversalDirection::Outgoing, std::nullopt);
    NodeSet input;
    for (uint64_t i = 0; i < side.sources; ++i) input.push_back(row_of(1 + rng() % kNodes));
    {
      PipelineContext ctx(store);
      ctx.parallel_threshold = 0;
      ctx.threads = 8;
      // Eight threads, or the processors this process may run on when fewer.
      const uint64_t pooled = std::min<uint64_t>(8, processor_count());
      EXPECT_EQ(expand_stage_threads(store, side.sources, side.depth, ctx), side.pooled ? pooled : 1u)
          << side.sources << " sources at depth " << side.depth;
      ctx.threads = 1;
      EXPECT_EQ(expand_stage_threads(store, side.sources, side.depth, ctx), 1u);
    }
    const auto [visited, edge_totals] = running_totals(store, c, input);
    ASSERT_EQ(visited.size(), input.size());
    std::vector<Limits> cases(5);
    cases[1].visited = visited.back();
    cases[2].visited = visited.back() - 1;
    cases[3].edges = edge_totals.back();
    cases[4].edges = edge_totals.back() - 1;
    for (size_t k = 0; k < cases.size(); ++k) {
      Limits limits = cases[k];
      limits.threads = 8;
      const std::string expected = observed(false, store, c, input, limits);
      EXPECT_EQ(expected.starts_with("error "), k == 2 || k == 4) << "budget case " << k;
      for (const uint64_t threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(::testing::Message() << side.sources << " sources, depth " << side.depth << ", budget case " << k
                                          << ", threads " << threads);
        limits.threads = threads;
        EXPECT_EQ(observed(true, store, c, input, limits), expected);
      }
    }
  }
}

// Sources run on the calling thread one after the other, with every
// per-source budget met exactly by the neediest source or missed by one, and
// the totals met by the last source or missed by one; depth windows from 0,
// repeated sources, 1 to 257 distinct sources, at 1, 2 and 8 threads (all
// below the pool's work threshold). The rows and errors equal the previous
// form's.
TEST(ExpandRowsDifferentialTest, PerSourceBudgetsAtTheirBoundsEqualThePreviousForm) {
  std::mt19937_64 rng(5858);
  MemTable<float> store(1);
  const std::vector<NodeId> live = random_store(store, 3000, 12000, 1, rng);
  const std::vector<std::optional<std::vector<std::string>>> label_sets = {std::nullopt,
                                                                           std::vector<std::string>{"x"}};
  size_t errors = 0, successes = 0;
  for (const size_t distinct : {1u, 2u, 64u, 65u, 257u}) {
    for (const uint64_t min_depth : {0u, 1u, 2u}) {
      std::vector<NodeId> picked = live;
      std::shuffle(picked.begin(), picked.end(), rng);
      picked.resize(distinct);
      NodeSet input;
      for (size_t i = 0; i < picked.size(); ++i) {
        input.push_back(row_of(picked[i]));
        if (i % 7 == 3) input.push_back(row_of(picked[i / 2]));  // a repeated source
      }
      const ExpandConfig c = cfg(min_depth, min_depth + rng() % 3, distinct == 2,
                                 static_cast<TraversalDirection>(rng() % 3), label_sets[rng() % label_sets.size()]);
      // The neediest source's counts.
      const TraversalRequest request = unbounded_request(c);
      uint64_t visited = 0, edges = 0, results = 0;
      for (const CandidateRow& r : input) {
        const ExpansionOutcome o = expand_from_source(store, request, r.node_id);
        visited = std::max(visited, o.visited_nodes);
        edges = std::max(edges, o.examined_edges);
        results = std::max<uint64_t>(
            results, std::count_if(o.hits.begin(), o.hits.end(), [](const ExpansionHit& h) { return h.depth > 0; }));
      }
      const auto [visited_totals, edge_totals] = running_totals(store, c, input);
      std::vector<Limits> cases(1);
      auto add = [&](uint64_t Limits::* field, uint64_t value) {
        if (value == 0) return;
        Limits l;
        l.*field = value;
        cases.push_back(l);
      };
      for (const uint64_t slack : {0u, 1u}) {
        add(&Limits::rows, results - std::min(results, slack));
        add(&Limits::edges, edges - std::min(edges, slack));
        add(&Limits::visited, visited - std::min(visited, slack));
        add(&Limits::visited, visited_totals.back() - slack);
        add(&Limits::edges, edge_totals.back() - std::min(edge_totals.back(), slack));
        add(&Limits::frontier, visited - std::min(visited, slack + 1));
      }
      for (size_t k = 0; k < cases.size(); ++k) {
        Limits limits = cases[k];
        const std::string expected = observed(false, store, c, input, limits);
        (expected.starts_with("error ") ? errors : successes) += 1;
        for (const uint64_t threads : {1u, 2u, 8u}) {
          SCOPED_TRACE(::testing::Message() << distinct << " distinct sources, depths " << c.min_depth << ".."
                                            << c.max_depth << ", budget case " << k << ", threads " << threads);
          limits.threads = threads;
          EXPECT_EQ(observed(true, store, c, input, limits), expected);
        }
      }
    }
  }
  EXPECT_GT(errors, 10u);
  EXPECT_GT(successes, 10u);
}

// The row ids come from the adjacency view: by the first id plus the index
// when the view's ids have no gap, else from its id array. Stores on either
// side (ids 1..n; ids from 2^40 on; one id missing in the middle; every
// third id), with repeated sources, the input rows kept or not, at 1, 2 and
// 8 threads and with the row budget met exactly by the neediest source or
// missed by one, give the previous form's rows and errors.
TEST(ExpandRowsDifferentialTest, IdsWithAndWithoutGapsEqualThePreviousForm) {
  constexpr NodeId kNodes = 2500;
  struct Layout {
    NodeId first;
    NodeId step;
    NodeId missing;  // 0: none
    bool contiguous;
  };
  std::mt19937_64 rng(6151);
  for (const Layout& layout : {Layout{1, 1, 0, true}, Layout{NodeId{1} << 40, 1, 0, true},
                               Layout{1, 1, kNodes / 2, false}, Layout{1, 3, 0, false}}) {
    std::vector<NodeId> ids;
    for (NodeId i = 0; i < kNodes; ++i) {
      const NodeId id = layout.first + i * layout.step;
      if (id != layout.missing) ids.push_back(id);
    }
    std::vector<TestEdge> edges = random_edges(static_cast<NodeId>(ids.size()), 6 * kNodes, rng());
    for (TestEdge& e : edges) {
      e.src = ids[e.src - 1];
      e.dst = ids[e.dst - 1];
    }
    MemTable<float> store(1);
    fill_graph(store, ids, edges);
    ASSERT_EQ(store.flat_adjacency().ids_contiguous(), layout.contiguous) << "first id " << layout.first;
    for (int q = 0; q < 6; ++q) {
      const ExpandConfig c = cfg(q % 3 == 2 ? 0 : 1, 1 + q % 3, q % 2 == 1, static_cast<TraversalDirection>(q % 3),
                                 std::nullopt);
      NodeSet input;
      for (int i = 0, count = q < 3 ? 40 : 400; i < count; ++i) {
        input.push_back(row_of(ids[rng() % ids.size()]));
        if (i % 9 == 4) input.push_back(input.back());  // a repeated source
      }
      // The neediest source's hits at depth 1 or more: the row budget that
      // just fits, then one less.
      const TraversalRequest request = unbounded_request(c);
      uint64_t results = 0;
      for (const CandidateRow& r : input) {
        const ExpansionOutcome o = expand_from_source(store, request, r.node_id);
        results = std::max<uint64_t>(
            results, std::count_if(o.hits.begin(), o.hits.end(), [](const ExpansionHit& h) { return h.depth > 0; }));
      }
      ASSERT_GT(results, 1u);
      for (const uint64_t rows : {UINT64_MAX, results, results - 1}) {
        Limits limits;
        limits.rows = rows;
        const std::string expected = observed(false, store, c, input, limits);
        EXPECT_EQ(expected.starts_with("error "), rows == results - 1) << "query " << q;
        for (const uint64_t threads : {1u, 2u, 8u}) {
          SCOPED_TRACE(::testing::Message() << "first id " << layout.first << " step " << layout.step << " missing "
                                            << layout.missing << " query " << q << " row budget " << rows
                                            << " threads " << threads);
          limits.threads = threads;
          EXPECT_EQ(observed(true, store, c, input, limits), expected);
          const testing::PooledMultiSourceExpansion pooled;
          EXPECT_EQ(observed(true, store, c, input, limits), expected) << "pooled";
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
