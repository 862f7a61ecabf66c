#include "query/run/expand_stage.hpp"

#include "common/saturating.hpp"
#include "graph/reachability_expand.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/pipeline_pools.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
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
  void add(const IndexedExpansion& expansion, const PipelineContext& context) {
    visited = saturating_add(visited, expansion.visited_nodes);
    edges = saturating_add(edges, expansion.examined_edges);
    if (visited > context.max_visited_nodes || edges > context.max_edges) throw multi_source_budget_error();
  }
};

// One source's hits, wherever they were kept: level k (depth first_depth +
// k) is nodes[level_end[k - 1] (0 for k = 0), level_end[k]).
struct SourceSpan {
  const uint32_t* nodes = nullptr;
  size_t count = 0;
  const uint32_t* level_end = nullptr;
  size_t levels = 0;
  uint64_t first_depth = 0;
};

// Hits buffers kept by each thread between calls, so that the sources run
// on the calling thread append to warm memory without an allocation per
// source. A lease takes one (a new one when none is kept; a call nested in
// another on the same thread gets its own) and gives it back emptied; a
// buffer grown past kKeptHits ids is freed instead, so a thread keeps a few
// megabytes at most.
constexpr size_t kKeptHits = size_t{1} << 20;
class HitsLease {
 public:
  HitsLease() {
    std::vector<std::unique_ptr<IndexedHits>>& kept = kept_hits();
    if (kept.empty()) {
      hits_ = std::make_unique<IndexedHits>();
    } else {
      hits_ = std::move(kept.back());
      kept.pop_back();
    }
  }
  ~HitsLease() {
    if (hits_->nodes.capacity() > kKeptHits || hits_->level_end.capacity() > kKeptHits) return;
    hits_->nodes.clear();
    hits_->level_end.clear();
    try {
      kept_hits().push_back(std::move(hits_));
    } catch (...) {
      // No room to keep it: the buffer is simply freed.
    }
  }
  HitsLease(const HitsLease&) = delete;
  HitsLease& operator=(const HitsLease&) = delete;
  IndexedHits& operator*() const { return *hits_; }

 private:
  static std::vector<std::unique_ptr<IndexedHits>>& kept_hits() {
    thread_local std::vector<std::unique_ptr<IndexedHits>> kept;
    return kept;
  }
  std::unique_ptr<IndexedHits> hits_;
};

// The hits of every source of one call, in source order. Sources run on the
// calling thread append to one leased buffer; sources run on the pool keep
// theirs per pool round.
class CallHits {
 public:
  IndexedHits& serial() { return *serial_; }
  void add_serial(const IndexedExpansion& e) { where_.push_back({kSerial, 0, e}); }
  void add_round(std::vector<IndexedHits> hits, const std::vector<IndexedExpansion>& expansions) {
    rounds_.push_back(std::move(hits));
    for (size_t i = 0; i < expansions.size(); ++i) where_.push_back({rounds_.size() - 1, i, expansions[i]});
  }
  // The sources' hits in source order; valid while nothing is added.
  std::vector<SourceSpan> spans() const {
    std::vector<SourceSpan> out;
    out.reserve(where_.size());
    for (const Where& w : where_) {
      const IndexedHits& h = w.round == kSerial ? *serial_ : rounds_[w.round][w.index];
      const IndexedExpansion& e = w.expansion;
      out.push_back(SourceSpan{h.nodes.data() + e.nodes_begin, e.node_count, h.level_end.data() + e.levels_begin,
                               e.level_count, e.first_depth});
    }
    return out;
  }

 private:
  static constexpr size_t kSerial = SIZE_MAX;
  struct Where {
    size_t round;
    size_t index;
    IndexedExpansion expansion;
  };
  HitsLease serial_;
  std::vector<std::vector<IndexedHits>> rounds_;
  std::vector<Where> where_;
};

void expand_serially(const MemTableBase& store, const TraversalRequest& request, std::span<const NodeId> sources,
                     const PipelineContext& context, GlobalTotals& totals, CallHits& hits) {
  for (const NodeId source : sources) {
    const IndexedExpansion e = expand_from_source_indexed(store, request, source, hits.serial());
    hits.add_serial(e);
    totals.add(e, context);
  }
}

void expand_on_pool(QueryThreadPool& pool, const MemTableBase& store, const TraversalRequest& request,
                    const std::vector<NodeId>& sources, const PipelineContext& context, GlobalTotals& totals,
                    CallHits& hits) {
  std::vector<NodeId> chunk;
  for (size_t begin = 0; begin < sources.size(); begin += kSourceChunk) {
    const size_t end = std::min(sources.size(), begin + kSourceChunk);
    chunk.assign(sources.begin() + static_cast<ptrdiff_t>(begin), sources.begin() + static_cast<ptrdiff_t>(end));
    std::vector<IndexedHits> part;
    std::vector<IndexedExpansion> expansions;
    try {
      expansions = expand_sources_parallel_indexed(pool, chunk, store, request, part);
    } catch (const DatabaseError&) {
      // A source of this chunk failed. Which error wins depends on the totals
      // of the sources before it, so the chunk is walked again in order.
      expand_serially(store, request, chunk, context, totals, hits);
      throw;  // not reached: the serial walk throws the deciding error
    }
    for (const IndexedExpansion& e : expansions) totals.add(e, context);
    hits.add_round(std::move(part), expansions);
  }
}

// The level-parallel form's hits (ids, level after level) as indices of
// `view`, appended to `hits`.
IndexedExpansion indexed_of(const ExpansionOutcome& outcome, const FlatAdjacency& view, uint64_t first_depth,
                            IndexedHits& hits) {
  IndexedExpansion out;
  out.nodes_begin = hits.nodes.size();
  out.levels_begin = hits.level_end.size();
  out.first_depth = first_depth;
  out.visited_nodes = outcome.visited_nodes;
  out.examined_edges = outcome.examined_edges;
  if (outcome.hits.empty()) return out;
  for (const ExpansionHit& h : outcome.hits) {
    while (first_depth + (hits.level_end.size() - out.levels_begin) < h.depth) {
      hits.level_end.push_back(static_cast<uint32_t>(hits.nodes.size() - out.nodes_begin));
    }
    hits.nodes.push_back(view.find(h.node_id));
  }
  hits.level_end.push_back(static_cast<uint32_t>(hits.nodes.size() - out.nodes_begin));
  out.node_count = hits.nodes.size() - out.nodes_begin;
  out.level_count = hits.level_end.size() - out.levels_begin;
  return out;
}

// Calls fn(index, depth) for every hit of `e`, level after level.
template <class Fn>
void for_each_hit(const SourceSpan& e, Fn&& fn) {
  const uint32_t* const nodes = e.nodes;
  uint32_t begin = 0;
  for (size_t k = 0; k < e.levels; ++k) {
    const uint64_t depth = e.first_depth + k;
    const uint32_t end = e.level_end[k];
    for (uint32_t i = begin; i < end; ++i) fn(nodes[i], depth);
    begin = end;
  }
}

// The deepest level `e` holds (0 when it holds none).
uint64_t deepest_of(const SourceSpan& e) {
  return e.levels == 0 ? 0 : e.first_depth + e.levels - 1;
}

// One hit of one distinct source: the node's index in the view, the
// source's rank among the distinct sources ascending, the depth. No member
// initialisers: the sort's buffers are allocated without being filled.
struct Reach {
  uint64_t node;
  uint64_t rank;
  uint64_t depth;
};

// The hits of the distinct sources (`walk`, by rank) sorted by node, each
// node's hits by rank, into `buffer` (room for the `n` hits; `scratch` the
// same size) on `pool`: the sources are cut into blocks of about equal hit
// counts; one round counts each block's hits per band (an index range: the
// indices' top kBandBits significant bits, `largest` bounding every index),
// one scatters them band by band (a band's hits keep their order: block
// after block, so rank order), one sorts each band by the low bits (LSD
// passes of at most 11 bits) and counts its distinct nodes and the hits of
// its nodes reached several times. The bands are index ranges in order, so
// the whole buffer ends sorted.
constexpr unsigned kBandBits = 8;
struct SortCounts {
  size_t distinct = 0;
  size_t shared_ids = 0;
};
SortCounts pooled_sorted_reaches(QueryThreadPool& pool, const std::vector<const SourceSpan*>& walk,
                                 uint64_t largest, size_t n, Reach* buffer, Reach* scratch) {
  const size_t want = std::max<size_t>(1, std::min(walk.size(), pool.thread_count() * 4));
  std::vector<size_t> block_start{0};
  {
    size_t seen = 0;
    for (size_t k = 0; k < walk.size(); ++k) {
      seen += walk[k]->count;
      if (block_start.size() < want && seen * want >= n * block_start.size() && k + 1 < walk.size()) {
        block_start.push_back(k + 1);
      }
    }
    block_start.push_back(walk.size());
  }
  const size_t blocks = block_start.size() - 1;
  const unsigned bits = static_cast<unsigned>(std::bit_width(largest | 1));
  const unsigned shift = bits > kBandBits ? bits - kBandBits : 0;
  const size_t bands = static_cast<size_t>(largest >> shift) + 1;
  // count[c * bands + b]: the hits of block c in band b, then where they go.
  std::vector<size_t> count(blocks * bands, 0);
  pool.for_each_chunk(blocks, [&](size_t c) {
    size_t* const mine = count.data() + c * bands;
    for (size_t k = block_start[c]; k < block_start[c + 1]; ++k) {
      for (const uint32_t v : std::span(walk[k]->nodes, walk[k]->count)) ++mine[v >> shift];
    }
  });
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
      for_each_hit(*walk[k], [&](uint32_t v, uint64_t depth) { buffer[at[v >> shift]++] = Reach{v, k, depth}; });
    }
  });
  std::vector<SortCounts> per_band(bands);
  pool.for_each_chunk(bands, [&](size_t b) {
    Reach* in = buffer + band_start[b];
    Reach* out = scratch + band_start[b];
    const size_t m = band_start[b + 1] - band_start[b];
    if (m == 0) return;
    if (shift > 0 && m > 1) {
      const unsigned passes = (shift + 10) / 11;
      const unsigned width = (shift + passes - 1) / passes;
      const size_t buckets = size_t{1} << width;
      const uint64_t mask = buckets - 1;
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
    SortCounts& mine = per_band[b];
    for (size_t i = 0; i < m;) {
      size_t j = i + 1;
      while (j < m && r[j].node == r[i].node) ++j;
      ++mine.distinct;
      if (j - i > 1) mine.shared_ids += j - i;
      i = j;
    }
  });
  SortCounts total;
  for (const SortCounts& b : per_band) {
    total.distinct += b.distinct;
    total.shared_ids += b.shared_ids;
  }
  return total;
}

// The hits of the distinct sources (`walk`, by rank) as one key each (Key:
// 32 or 64 bits): the node's index, then the source's rank, then the depth,
// each field as wide as its largest value needs; sorted stably by the index
// field alone (LSD radix, passes of at most 11 bits, the hits walked in
// rank order), so each node's keys are in rank order. Nothing when the
// three fields do not fit in a Key. 32-bit keys (most calls: 17 index bits
// for 100k nodes, a few thousand sources) halve the sort's traffic.
template <class Key>
struct PackedReaches {
  std::vector<Key> keys;
  unsigned node_shift = 0;
  unsigned depth_bits = 0;
  Key rank_mask = 0;
  Key depth_mask = 0;
  uint64_t node(Key key) const { return key >> node_shift; }
  uint64_t rank(Key key) const { return (key & rank_mask) >> depth_bits; }
  uint64_t depth(Key key) const { return key & depth_mask; }
};
template <class Key>
std::optional<PackedReaches<Key>> packed_sorted_reaches(const std::vector<const SourceSpan*>& walk, uint64_t largest,
                                                        uint64_t deepest, size_t n) {
  const auto width_of = [](uint64_t v) { return static_cast<unsigned>(std::bit_width(v)); };
  constexpr unsigned kKeyBits = sizeof(Key) * 8;
  PackedReaches<Key> packed;
  const unsigned rank_bits = width_of(walk.size() - 1);
  const unsigned node_bits = std::max(1u, width_of(largest));
  packed.depth_bits = width_of(deepest);
  if (node_bits + rank_bits + packed.depth_bits > kKeyBits) return std::nullopt;
  packed.node_shift = rank_bits + packed.depth_bits;
  packed.depth_mask = static_cast<Key>((uint64_t{1} << packed.depth_bits) - 1);
  packed.rank_mask = static_cast<Key>(((uint64_t{1} << packed.node_shift) - 1) & ~uint64_t{packed.depth_mask});

  const unsigned passes = (node_bits + 10) / 11;
  const unsigned width = (node_bits + passes - 1) / passes;
  const size_t buckets = size_t{1} << width;
  const uint32_t mask = static_cast<uint32_t>(buckets - 1);
  // The digit counts of every pass in one read of the hits.
  std::vector<size_t> counts(buckets * passes, 0);
  if (passes == 1) {
    for (const SourceSpan* e : walk) {
      for (const uint32_t v : std::span(e->nodes, e->count)) ++counts[v];
    }
  } else if (passes == 2) {
    size_t* const low = counts.data();
    size_t* const high = low + buckets;
    for (const SourceSpan* e : walk) {
      for (const uint32_t v : std::span(e->nodes, e->count)) {
        ++low[v & mask];
        ++high[v >> width];
      }
    }
  } else {
    for (const SourceSpan* e : walk) {
      for (const uint32_t v : std::span(e->nodes, e->count)) {
        for (unsigned p = 0; p < passes; ++p) ++counts[p * buckets + ((v >> (p * width)) & mask)];
      }
    }
  }
  for (unsigned p = 0; p < passes; ++p) {
    size_t sum = 0;
    for (size_t* c = counts.data() + p * buckets, *end = c + buckets; c != end; ++c) sum += std::exchange(*c, sum);
  }
  packed.keys.resize(n);
  std::vector<Key> scratch(passes > 1 ? n : 0);
  Key* in = packed.keys.data();
  Key* out = scratch.data();
  // An odd number of passes ends in `keys`: the first pass then scatters there.
  if (passes % 2 == 0) std::swap(in, out);
  {
    size_t* const c = counts.data();
    for (size_t r = 0; r < walk.size(); ++r) {
      const Key rank = static_cast<Key>(static_cast<uint64_t>(r) << packed.depth_bits);
      for_each_hit(*walk[r], [&](uint32_t v, uint64_t depth) {
        in[c[v & mask]++] = static_cast<Key>((static_cast<Key>(v) << packed.node_shift) | rank | depth);
      });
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

// The rows of `n` hits sorted by node (each node's hits by rank): per node
// its sources, its smallest depth and 1 / max(depth, 1). `at(i)` gives hit
// i as a Reach; `counted`: the distinct nodes and the shared ids, when
// already known.
template <class At>
NodeSet rows_of_sorted(size_t n, const At& at, const SortCounts* counted, const std::vector<NodeId>& source_of_rank,
                       const FlatAdjacency& view) {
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
    uint64_t previous = at(0).node;
    for (size_t i = 1; i < n; ++i) {
      const uint64_t node = at(i).node;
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
  // The rows are made a chunk at a time (a chunk stays in the first-level
  // cache until its columns are written), without the vector's bookkeeping
  // per row.
  constexpr size_t kRowChunk = 128;
  CandidateRow* next = nullptr;
  CandidateRow* chunk_end = nullptr;
  // Ids without gaps are their index plus the first: no read of the id
  // array (a cache miss per row on a large graph).
  const bool contiguous = view.ids_contiguous();
  const NodeId first_id = view.size() == 0 ? 0 : view.id(0);
  for (size_t i = 0; i < n;) {
    const Reach first = at(i);
    size_t j = i + 1;
    uint64_t depth = first.depth;
    for (; j < n; ++j) {
      const Reach r = at(j);
      if (r.node != first.node) break;
      depth = std::min(depth, r.depth);
    }
    if (next == chunk_end) {
      const size_t made = rows.size();
      rows.resize(std::min(distinct, made + kRowChunk));
      next = rows.data() + made;
      chunk_end = rows.data() + rows.size();
    }
    CandidateRow& row = *next++;
    {
      // The row one chunk ahead, asked for to be written (its cache lines
      // come in while this chunk is filled).
      const uintptr_t ahead = reinterpret_cast<uintptr_t>(&row) + kRowChunk * sizeof(CandidateRow);
      __builtin_prefetch(reinterpret_cast<const void*>(ahead), 1);
      __builtin_prefetch(reinterpret_cast<const void*>(ahead + 64), 1);
      __builtin_prefetch(reinterpret_cast<const void*>(ahead + sizeof(CandidateRow) - 1), 1);
    }
    row.node_id = contiguous ? first_id + first.node : view.id(static_cast<uint32_t>(first.node));
    if (j - i == 1) {
      row.origin_ids = SharedIdList::one(source_of_rank[first.rank]);
    } else {
      for (size_t k = i; k < j; ++k) block[filled + k - i] = source_of_rank[at(k).rank];
      row.origin_ids = SharedIdList::slice(block, filled, j - i);
      filled += j - i;
    }
    row.depth = depth;
    row.graph_score = Score{1.0f / static_cast<float>(std::max<uint64_t>(depth, 1)), ScoreGrade::High};
    i = j;
  }
  return rows;
}

// The rows of packed keys sorted by node.
template <class Key>
NodeSet rows_of_packed(const PackedReaches<Key>& packed, const std::vector<NodeId>& source_of_rank,
                       const FlatAdjacency& view) {
  const std::vector<Key>& keys = packed.keys;
  return rows_of_sorted(
      keys.size(),
      [&](size_t i) {
        const Key key = keys[i];
        return Reach{packed.node(key), packed.rank(key), packed.depth(key)};
      },
      nullptr, source_of_rank, view);
}

// The rows of the reached nodes: per node, ascending, its distinct sources
// ascending, its smallest depth and 1 / max(depth, 1). `pool`: the pool the
// sources ran on, if any (many hits are then sorted on it).
//
// Indices ascend with ids, so sorting the hits by index puts them in node
// order; the sources are ranked by ascending id, each once (a repeated
// source reached the same nodes), so a stable sort by node taken in rank
// order leaves each node's sources ascending and distinct.
NodeSet rows_of_expansions(const std::vector<NodeId>& sources, const std::vector<SourceSpan>& expansions,
                           QueryThreadPool* pool, const FlatAdjacency& view) {
  std::vector<size_t> order(expansions.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sources[a] < sources[b]; });
  std::vector<const SourceSpan*> walk;
  std::vector<NodeId> source_of_rank;
  walk.reserve(order.size());
  source_of_rank.reserve(order.size());
  size_t n = 0;
  uint64_t deepest = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && sources[order[k]] == sources[order[k - 1]]) continue;
    const SourceSpan& e = expansions[order[k]];
    walk.push_back(&e);
    source_of_rank.push_back(sources[order[k]]);
    n += e.count;
    deepest = std::max(deepest, deepest_of(e));
  }
  // Every hit is an index of the view.
  const uint64_t largest = view.size() == 0 ? 0 : view.size() - 1;
  if (pool == nullptr || n < kPooledSortMinHits) {
    if (std::optional<PackedReaches<uint32_t>> packed = packed_sorted_reaches<uint32_t>(walk, largest, deepest, n)) {
      return rows_of_packed(*packed, source_of_rank, view);
    }
    if (std::optional<PackedReaches<uint64_t>> packed = packed_sorted_reaches<uint64_t>(walk, largest, deepest, n)) {
      return rows_of_packed(*packed, source_of_rank, view);
    }
  }
  const std::unique_ptr<Reach[]> buffer(new Reach[n]);
  std::optional<SortCounts> counted;
  if (pool != nullptr && n >= kPooledSortMinHits) {
    const std::unique_ptr<Reach[]> scratch(new Reach[n]);
    counted = pooled_sorted_reaches(*pool, walk, largest, n, buffer.get(), scratch.get());
  } else {
    // Fields too wide to pack (very deep windows over many sources): a
    // comparison sort by (node, rank), which is unique per hit.
    size_t i = 0;
    for (size_t r = 0; r < walk.size(); ++r) {
      for_each_hit(*walk[r], [&](uint32_t v, uint64_t depth) { buffer[i++] = Reach{v, r, depth}; });
    }
    std::sort(buffer.get(), buffer.get() + n,
              [](const Reach& a, const Reach& b) { return a.node != b.node ? a.node < b.node : a.rank < b.rank; });
  }
  const Reach* reached = buffer.get();
  return rows_of_sorted(n, [reached](size_t i) { return reached[i]; }, counted ? &*counted : nullptr, source_of_rank,
                        view);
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

namespace {
std::atomic<uint64_t> g_pooled_multi_source{0};
}  // namespace

namespace testing {
PooledMultiSourceExpansion::PooledMultiSourceExpansion() { g_pooled_multi_source.fetch_add(1); }
PooledMultiSourceExpansion::~PooledMultiSourceExpansion() { g_pooled_multi_source.fetch_sub(1); }
}  // namespace testing

uint64_t expand_stage_threads(const MemTableBase& store, uint64_t source_count, uint64_t max_depth,
                              const PipelineContext& context) {
  if (source_count > 1 && g_pooled_multi_source.load(std::memory_order_relaxed) > 0) {
    return context.stage_threads(source_count);
  }
  if (source_count == 0 || max_depth == 0) return 1;
  const auto [nodes, edges] =
      store.read_graph_stats([](const GraphStatsTracker& t) { return std::pair(t.node_count(), t.edge_count()); });
  const double average = static_cast<double>(edges) / static_cast<double>(std::max<uint64_t>(nodes, 1));
  const uint64_t reach = estimate_single_source_reach(average, nodes, max_depth);
  if (saturating_mul(reach, source_count) < kParallelReachThreshold) return 1;
  return context.stage_threads(source_count == 1 ? reach : source_count);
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
  CallHits hits;
  std::shared_ptr<QueryThreadPool> pool;
  const uint64_t threads = expand_stage_threads(store, sources.size(), request.max_depth, context);
  if (threads > 1) {
    pool = query_thread_pool(threads);
    if (sources.size() == 1) {
      const ExpansionOutcome outcome =
          expand_from_source_parallel(*pool, store, request, sources[0], ExpansionHitOrder::AsReached);
      const IndexedExpansion e = indexed_of(outcome, store.flat_adjacency(), request.min_depth, hits.serial());
      hits.add_serial(e);
      totals.add(e, context);
    } else {
      expand_on_pool(*pool, store, request, sources, context, totals, hits);
    }
  } else {
    expand_serially(store, request, sources, context, totals, hits);
  }
  NodeSet reached = rows_of_expansions(sources, hits.spans(), pool.get(), store.flat_adjacency());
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
