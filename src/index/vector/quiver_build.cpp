#include "index/vector/quiver_build.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <immintrin.h>
#include <string>

#include "common/check.hpp"
#include "common/log.hpp"
#include "common/platform.hpp"
#include "index/vector/quiver_bucket_queue.hpp"
#include "index/vector/quiver_heap.hpp"
#include "index/vector/quiver_profile.hpp"
#include "index/vector/quiver_row_filter.hpp"
#include "index/vector/vector_switches.hpp"

namespace zorvanedb {

// ---- pieces ----------------------------------------------------------------------

namespace {

// The selection with its distances remembered: a candidate's distances to
// the selected nodes are computed once, in selection order, and the second
// pass reuses what the first computed (the selected list only grows at its
// end, so a candidate's known distances stay a prefix of it).
// `dist(c, ids, count, out)` writes bq_distance between code c and codes
// ids[0 .. count) to out.
//
// The distances are asked for a few at a time and a chunk is tested as a
// whole: whether a candidate is dominated does not depend on how many of its
// distances are known, and one test per chunk replaces a branch per
// selected neighbour that goes either way, as well as a kernel call per pair.
class AlphaSelection {
 public:
  template <class Dist>
  void run(uint32_t base, std::span<const BqCandidate> candidates, uint64_t limit, float alpha, Dist&& dist,
           std::vector<uint32_t>& selected) {
    selected.clear();
    if (limit == 0) return;
    const size_t width = static_cast<size_t>(std::min<uint64_t>(limit, candidates.size()));
    known_.assign(candidates.size(), 0);
    if (memo_.size() < candidates.size() * width) memo_.resize(candidates.size() * width);
    // Whether some selected s has float(d(base, c)) * scale > float(d(c, s)),
    // the product in 32-bit floats. Distances are below 2^24, so their
    // float forms are exact.
    auto dominated = [&](size_t p, float scale) {
      const float scaled = static_cast<float>(candidates[p].distance) * scale;
      uint32_t* row = memo_.data() + p * width;
      for (size_t q = 0; q < selected.size();) {
        if (q == known_[p]) {
          const size_t count = std::min(kChunk, selected.size() - q);
          dist(candidates[p].index, selected.data() + q, count, row + q);
          known_[p] = static_cast<uint32_t>(q + count);
        }
        const size_t stop = std::min<size_t>(known_[p], selected.size());
        bool any = false;
        for (; q < stop; ++q) any |= scaled > static_cast<float>(static_cast<int32_t>(row[q]));
        if (any) return true;
      }
      return false;
    };
    auto taken = [&](uint32_t x) { return std::find(selected.begin(), selected.end(), x) != selected.end(); };
    for (size_t p = 0; p < candidates.size(); ++p) {
      if (selected.size() >= limit) break;
      if (candidates[p].index == base) continue;
      if (!dominated(p, alpha)) selected.push_back(candidates[p].index);
    }
    // With alpha above 1 the first pass keeps only candidates that lie
    // clearly in a new direction. Where code distances concentrate (wide
    // vectors) that is little more than the nearest candidate, and a fill by
    // distance alone would turn the rows into nearest-neighbour lists, which
    // leave clusters unlinked. So candidates that are no farther from the
    // base than from every selected neighbour come next. With alpha at most 1
    // this pass adds nothing the first one did not already take.
    if (selected.size() < limit && alpha > 1.0f) {
      for (size_t p = 0; p < candidates.size(); ++p) {
        if (selected.size() >= limit) break;
        const BqCandidate& c = candidates[p];
        if (c.index == base || taken(c.index)) continue;
        if (!dominated(p, 1.0f)) selected.push_back(c.index);
      }
    }
    if (selected.size() < limit) {
      for (const BqCandidate& c : candidates) {
        if (selected.size() >= limit) break;
        if (c.index == base || taken(c.index)) continue;
        selected.push_back(c.index);
      }
    }
  }

 private:
  static constexpr size_t kChunk = 8;
  std::vector<uint32_t> memo_;   // candidates x min(limit, candidates) distances
  std::vector<uint32_t> known_;  // per candidate: how many of its distances are in memo_
};

}  // namespace

std::vector<uint32_t> select_neighbors_alpha(const Bq2Store& store, uint32_t base, std::span<const BqCandidate> candidates,
                                             uint64_t limit, uint64_t dim, float alpha) {
  const BqRowWeighted row = bq_row_weighted_kernel(store.words_per_code(), dim);
  const uint64_t words = store.words_per_code();
  std::vector<uint32_t> selected;
  selected.reserve(static_cast<size_t>(std::min<uint64_t>(limit, candidates.size())));
  AlphaSelection selection;
  selection.run(base, candidates, limit, alpha,
                [&](uint32_t c, const uint32_t* ids, size_t count, uint32_t* out) {
                  row(store.code(0), words, store.code(c), ids, count, dim, out);
                },
                selected);
  return selected;
}

std::vector<uint8_t> draw_build_levels(uint64_t n, double level_multiplier) {
  std::vector<uint8_t> levels(static_cast<size_t>(n));
  uint64_t state = 12345;
  for (uint64_t i = 0; i < n; ++i) {
    state = state * 0x5851f42d4c957f2dull + 0x14057b7ef767814full;
    const double u = static_cast<double>(state >> 33) * 0x1p-31;
    const double level = std::floor(-std::log(std::max(u, 1e-15)) * level_multiplier);
    levels[i] = static_cast<uint8_t>(level > 0.0 ? static_cast<uint64_t>(level) : 0);
  }
  return levels;
}

namespace {
inline uint64_t splitmix_finalise(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
}  // namespace

std::vector<uint32_t> build_random_candidates(uint64_t i, uint64_t n, uint64_t draws) {
  std::vector<uint32_t> out;
  build_random_candidates(i, n, draws, out);
  return out;
}

void build_random_candidates(uint64_t i, uint64_t n, uint64_t draws, std::vector<uint32_t>& out) {
  out.clear();
  out.reserve(static_cast<size_t>(draws));
  uint64_t z = i * 0x9e3779b97f4a7c15ull + 0xbf58476d1ce4e5b9ull;
  for (uint64_t k = 0; k < draws; ++k) {
    z = splitmix_finalise(z);
    const uint64_t c = z % n;
    if (c != i) out.push_back(static_cast<uint32_t>(c));
  }
}

uint64_t NodeLockTable::size_for(uint64_t n, uint64_t m0) {
  const uint64_t wanted = std::max<uint64_t>(std::min<uint64_t>(std::max<uint64_t>(n, 256), 65536), 64 * m0);
  return std::bit_ceil(wanted);
}

NodeLockTable::NodeLockTable(uint64_t n, uint64_t m0) : mask_(size_for(n, m0) - 1) {
  bytes_ = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(mask_ + 1));
  for (uint64_t k = 0; k <= mask_; ++k) bytes_[k].store(0, std::memory_order_relaxed);
}

bool NodeLockTable::lock(uint64_t i) {
  std::atomic<uint8_t>& b = bytes_[slot(i)];
  uint8_t expected = 0;
  if (b.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return false;
  for (;;) {
    _mm_pause();
    expected = 0;
    if (b.load(std::memory_order_relaxed) == 0 && b.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      return true;
    }
  }
}

void NodeLockTable::unlock(uint64_t i) { bytes_[slot(i)].store(0, std::memory_order_release); }

void sort_dedup_candidates(std::vector<BqCandidate>& list) {
  if (list.size() < 2) return;
  // Equal indices carry equal distances (both are bq_distance to the base),
  // so in (distance, index) order they lie side by side: one sort serves.
  std::sort(list.begin(), list.end(), [](const BqCandidate& a, const BqCandidate& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
  });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const BqCandidate& a, const BqCandidate& b) { return a.index == b.index; }),
             list.end());
}

// ---- the build ---------------------------------------------------------------------

namespace {

// The validation's account of reachability: the links each repair of the
// build added, and
// a WARN for any live node still out of reach.
void report_reachability(const QuiverIndex& index, uint64_t find_links, uint64_t links) {
  log::logf(log::Level::Info, log::kQuiver,
            "QuIVer 第0层可查找性修复 (QuIVer layer 0 findability repair): {} 条入边", find_links);
  log::logf(log::Level::Info, log::kQuiver, "QuIVer 第0层可达性修复 (QuIVer layer 0 reachability repair): {} 条入边",
            links);
  const std::vector<uint32_t> unreached = index.unreachable_live_nodes();
  if (unreached.empty()) return;
  std::string first;
  for (size_t k = 0; k < unreached.size() && k < 16; ++k) first += (k == 0 ? "" : ",") + std::to_string(unreached[k]);
  log::emit(log::Level::Warn, log::kQuiver,
            "QuIVer 第0层存在从入口不可达的活跃节点 (QuIVer layer 0 has live nodes unreachable from the entry point)",
            {{"count", std::to_string(unreached.size())}, {"first", first}});
}

}  // namespace

namespace {

// The working layer 0: n rows of stride words in one block.
//
// The layer-0 searches of the build read rows without taking their node
// locks, while other workers rewrite or extend rows under theirs. Every word
// is therefore read and written as a relaxed atomic (or read whole within
// one read of eight, see copy_entries): a search may see a row
// in the middle of a change (a degree that does not match the entries yet,
// entries old and new), which costs it at most a neighbour, since every word
// it can see is a node index below n or kQuiverEmptySlot. Writers exclude
// each other through the node locks.
class ConcurrentAdjacency {
 public:
  // Takes over `words`, n empty rows as the build's reset leaves them
  // (degree 0, every slot kQuiverEmptySlot), so no second block is made.
  ConcurrentAdjacency(uint64_t n, uint64_t stride, Layer0Words words)
      : n_(n), stride_(stride), words_(std::move(words)) {
    ZV_CHECK(words_.size() == concurrent_adjacency_words(n, stride), "QuIVer build layer 0 of the wrong size");
  }

  uint32_t* row(uint64_t i) { return words_.data() + i * stride_; }
  uint64_t capacity() const { return stride_ - 1; }  // neighbours a row can hold
  uint64_t degree(uint64_t i) { return std::min<uint64_t>(load(row(i)), stride_ - 1); }

  // Calls f(x) for the valid entries x of row i, in slot order.
  template <class F>
  void for_each_neighbor(uint64_t i, F&& f) {
    const uint32_t* r = row(i);
    const uint64_t d = degree(i);
    for (uint64_t s = 1; s <= d; ++s) {
      const uint32_t x = load(r + s);
      if (x != kQuiverEmptySlot && x < n_) f(x);
    }
  }

  // The valid entries of row i, in slot order.
  void neighbors(uint64_t i, std::vector<uint32_t>& out) {
    out.clear();
    for_each_neighbor(i, [&](uint32_t x) { out.push_back(x); });
  }

  // Asks for every cache line of row i. (Written as asm: the compiler drops
  // a loop of __builtin_prefetch calls as a loop without effect.)
  void prefetch(uint64_t i) {
    const char* p = reinterpret_cast<const char*>(row(i));
    const size_t bytes = static_cast<size_t>(stride_) * sizeof(uint32_t);
    for (size_t off = 0; off < bytes; off += 64) asm volatile("prefetcht0 %0" : : "m"(p[off]));
    asm volatile("prefetcht0 %0" : : "m"(p[bytes - 1]));
  }

  // Asks for the first cache line of row i (its degree and first entries).
  void prefetch_head(uint64_t i) { asm volatile("prefetcht0 %0" : : "m"(*row(i))); }

  // The first `degree` entries of row i (at most kFilteredRowEntries) to
  // out, for a test of them as a block while writers go on: see
  // copy_row_entries (`out` holds degree rounded up to eight).
  [[gnu::target("avx512f,avx512vl")]] void copy_entries(uint64_t i, uint64_t degree, uint32_t* out) {
    copy_row_entries(row(i) + 1, degree, out);
  }

  // Whether row i already lists x among its first `degree` slots.
  bool lists(uint64_t i, uint64_t degree, uint32_t x) {
    const uint32_t* r = row(i);
    for (uint64_t k = 1; k <= degree; ++k) {
      if (load(r + k) == x) return true;
    }
    return false;
  }

  // Puts x into the free slot after `degree` entries (degree < capacity).
  void append(uint64_t i, uint64_t degree, uint32_t x) {
    uint32_t* r = row(i);
    store(r + degree + 1, x);
    store(r, static_cast<uint32_t>(degree + 1));
  }

  void write_row(uint64_t i, std::span<const uint32_t> selected) {
    uint32_t* r = row(i);
    const uint64_t d = std::min<uint64_t>(selected.size(), stride_ - 1);
    store(r, static_cast<uint32_t>(d));
    for (uint64_t k = 0; k < d; ++k) store(r + 1 + k, selected[k]);
    for (uint64_t k = d + 1; k < stride_; ++k) store(r + k, kQuiverEmptySlot);
  }

  Layer0Words take() { return std::move(words_); }

 private:
  static uint32_t load(const uint32_t* w) {
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(w)).load(std::memory_order_relaxed);
  }
  static void store(uint32_t* w, uint32_t v) { std::atomic_ref<uint32_t>(*w).store(v, std::memory_order_relaxed); }

  uint64_t n_;
  uint64_t stride_;
  Layer0Words words_;
};

struct QuiverBuildContext {
  ConcurrentAdjacency& adjacency;
  const QuiverIndex& index;
  NodeLockTable& locks;
  QuiverBuildProfile& profile;
  uint64_t n;
  uint64_t dim;
  uint64_t m0;
  uint64_t ef_construction;
  float alpha;
  bool eager;
  // The codes (2W words each) and the kernels for their width, chosen once.
  const uint64_t* codes;
  uint64_t words;
  BqRowWeighted row_distances;
  BqPairWeighted pair_distance;
  // One worker alone (the pool has one thread): no other step can touch a
  // row, so the node locks are skipped.
  bool alone;
  // The layer-0 search tests a row's entries eight at a time (every row is
  // short enough, and the processor and switch allow it).
  bool filter_rows;
};

// What one worker thread reuses from node to node: the visited bitset (all
// 0 between steps; `touched` lists the words a step set), the queue and
// result count of the layer-0 search, and the lists of one step.
struct BuildScratch {
  std::vector<uint64_t> visited;
  std::vector<uint64_t> touched;
  QuiverBucketQueue queue;
  QuiverResultCount held;
  std::vector<uint64_t> accepted;
  std::vector<uint64_t> results;
  std::vector<uint64_t> ties;
  std::vector<uint32_t> fresh;
  std::vector<uint32_t> distances;
  std::vector<uint32_t> ids;
  std::vector<BqCandidate> list;
  std::vector<BqCandidate> merged;
  std::vector<uint32_t> random;
  std::vector<uint32_t> entries;
  std::vector<uint32_t> selected;
  std::vector<uint32_t> chosen;
  AlphaSelection selection;
};

struct CandidateBefore {
  bool operator()(const BqCandidate& a, const BqCandidate& b) const {
    return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
  }
};

// sort_dedup_candidates for a list whose first `sorted` entries are already
// in (distance, index) order without repeats: the rest is sorted alone and
// merged in. The same list results, since entries that compare equal are
// equal.
void merge_dedup_candidates(BuildScratch& s, size_t sorted) {
  std::vector<BqCandidate>& list = s.list;
  const auto mid = list.begin() + static_cast<ptrdiff_t>(sorted);
  std::sort(mid, list.end(), CandidateBefore{});
  s.merged.resize(list.size());
  std::merge(list.begin(), mid, mid, list.end(), s.merged.begin(), CandidateBefore{});
  s.merged.erase(std::unique(s.merged.begin(), s.merged.end(),
                             [](const BqCandidate& a, const BqCandidate& b) { return a.index == b.index; }),
                 s.merged.end());
  list.swap(s.merged);
}

// Takes node i's lock unless the worker is alone.
class RowLock {
 public:
  RowLock(QuiverBuildContext& ctx, uint64_t i) : ctx_(ctx), i_(i) {
    if (!ctx_.alone) contended_ = ctx_.locks.lock(i_);
  }
  ~RowLock() {
    if (!ctx_.alone) ctx_.locks.unlock(i_);
  }
  RowLock(const RowLock&) = delete;
  RowLock& operator=(const RowLock&) = delete;
  bool contended() const { return contended_; }

 private:
  QuiverBuildContext& ctx_;
  uint64_t i_;
  bool contended_ = false;
};

const uint64_t* code_of(const QuiverBuildContext& ctx, uint32_t i) { return ctx.codes + size_t{i} * 2 * ctx.words; }

// The candidates (bq_distance(base, x), x) of `entries` other than the base,
// in entry order.
void distances_from(QuiverBuildContext& ctx, BuildScratch& s, uint32_t base, std::span<const uint32_t> entries) {
  s.ids.clear();
  for (const uint32_t x : entries) {
    if (x != base) s.ids.push_back(x);
  }
  s.distances.resize(s.ids.size());
  ctx.row_distances(ctx.codes, ctx.words, code_of(ctx, base), s.ids.data(), s.ids.size(), ctx.dim,
                    s.distances.data());
  for (size_t k = 0; k < s.ids.size(); ++k) s.list.push_back({s.distances[k], s.ids[k]});
}

// The alpha rule over s.list for `base`, into s.selected.
void select_for(QuiverBuildContext& ctx, BuildScratch& s, uint32_t base) {
  s.selection.run(base, s.list, ctx.m0, ctx.alpha,
                  [&](uint32_t c, const uint32_t* ids, size_t count, uint32_t* out) {
                    ctx.row_distances(ctx.codes, ctx.words, code_of(ctx, c), ids, count, ctx.dim, out);
                  },
                  s.selected);
}

// Re-selects row r from `entries` (its valid entries, maybe plus a new one).
void reselect_row(QuiverBuildContext& ctx, BuildScratch& s, uint32_t r, std::span<const uint32_t> entries) {
  s.list.clear();
  distances_from(ctx, s, r, entries);
  sort_dedup_candidates(s.list);
  select_for(ctx, s, r);
  ctx.adjacency.write_row(r, s.selected);
}

// Marks x in the search's visited set unless it is there, listing a word
// that goes from 0 to non-zero in s.touched; true when x was new.
[[gnu::always_inline]] inline bool mark_visited(BuildScratch& s, uint32_t x) {
  uint64_t& w = s.visited[x >> 6];
  const uint64_t bit = uint64_t{1} << (x & 63);
  if (w & bit) return false;
  if (w == 0) s.touched.push_back(x >> 6);
  w |= bit;
  return true;
}

// An entry of an expanded row: a new one is marked, its code asked for and
// it is listed in s.fresh.
[[gnu::always_inline]] inline void take_entry(const QuiverBuildContext& ctx, BuildScratch& s, uint32_t x) {
  if (!mark_visited(s, x)) return;
  const char* p = reinterpret_cast<const char*>(code_of(ctx, x));
  const size_t code_bytes = static_cast<size_t>(ctx.words) * 16;
  for (size_t b = 0; b < code_bytes; b += 64) __builtin_prefetch(p + b);
  s.fresh.push_back(x);
}

// take_entry for the entries of row c in slot order, those that were
// visited before the row found eight at a time first (see
// quiver_row_filter.hpp), so that the one-by-one marking takes only the
// others: the same entries come out in the same order. Rows are read
// without their locks (see ConcurrentAdjacency): with other workers running
// the entries are first copied by single reads of eight words, so that the
// test and the marking see one value of each.
[[gnu::noinline, gnu::target("avx512f,avx512vl")]] void take_row_filtered(QuiverBuildContext& ctx, BuildScratch& s,
                                                                        uint32_t c) {
  const uint64_t degree = ctx.adjacency.degree(c);
  alignas(64) uint32_t copy[kOpenEntriesCapacity];
  const uint32_t* entries = ctx.adjacency.row(c) + 1;
  if (!ctx.alone) {
    ctx.adjacency.copy_entries(c, degree, copy);
    entries = copy;
  }
  alignas(64) uint32_t open[kOpenEntriesCapacity];
  const size_t listed = list_open_entries(entries, degree, static_cast<uint32_t>(ctx.n), s.visited.data(), open);
  for (size_t k = 0; k < listed; ++k) take_entry(ctx, s, open[k]);
}

// Layer-0 search of the partly built graph from node 0, by the weighted
// distance to the code of node q; the results in s.results as heap keys
// distance << 32 | index, sorted ascending. As in every beam of the index,
// a row's unvisited entries are marked in row order, scored in one call and
// then offered in row order. The candidates come out of a bucket queue in
// the order of a min-heap of keys, and the results are counted per distance
// with every accepted key listed: the width smallest of those are what a
// bounded max-heap of the results would have kept (the queue and the count
// cost no comparison per push, where the heaps cost a branchy sift).
void build_search_layer0(QuiverBuildContext& ctx, BuildScratch& s, uint32_t q) {
  const uint64_t* query = code_of(ctx, q);
  const size_t width = quiver_clamp_ef(ctx.ef_construction, ctx.n);
  for (const uint64_t w : s.touched) s.visited[w] = 0;
  s.touched.clear();
  QuiverBucketQueue& candidates = s.queue;
  QuiverResultCount& held = s.held;
  std::vector<uint64_t>& accepted = s.accepted;
  // The weighted distance lies in 0 .. 8d.
  const uint32_t max_distance = static_cast<uint32_t>(8 * ctx.dim);
  candidates.reset(max_distance);
  held.reset(max_distance);
  accepted.clear();
  mark_visited(s, 0);
  const uint32_t first = ctx.pair_distance(code_of(ctx, 0), query, ctx.words, ctx.dim);
  candidates.push(first, 0);
  held.add(first);
  accepted.push_back(uint64_t{first} << 32);
  while (!candidates.empty()) {
    const uint64_t c = candidates.top();
    candidates.pop();
    if (held.size() >= width && (c >> 32) > held.worst()) break;
    // The next candidate is likely the current top: its whole row is
    // asked for while this one is expanded.
    if (!candidates.empty()) ctx.adjacency.prefetch(static_cast<uint32_t>(candidates.top()));
    // No lock: see ConcurrentAdjacency.
    s.fresh.clear();
    if (ctx.filter_rows) {
      take_row_filtered(ctx, s, static_cast<uint32_t>(c));
    } else {
      ctx.adjacency.for_each_neighbor(static_cast<uint32_t>(c), [&](uint32_t x) { take_entry(ctx, s, x); });
    }
    if (s.fresh.empty()) continue;
    s.distances.resize(s.fresh.size());
    ctx.row_distances(ctx.codes, ctx.words, query, s.fresh.data(), s.fresh.size(), ctx.dim, s.distances.data());
    for (size_t k = 0; k < s.fresh.size(); ++k) {
      const uint32_t d = s.distances[k];
      if (held.size() >= width && !(d < held.worst())) continue;
      // Most accepted candidates are expanded later: the head of their row
      // is asked for now, while the other entries are scored. (Whole rows
      // here fill the memory queues with lines of candidates never expanded.)
      ctx.adjacency.prefetch_head(s.fresh[k]);
      candidates.push(d, s.fresh[k]);
      accepted.push_back((uint64_t{d} << 32) | s.fresh[k]);
      held.add(d);
      if (held.size() > width) held.drop_worst();
    }
  }
  // The results: every accepted key below the worst distance, and of those
  // at it the smallest indices, as many as are held.
  std::vector<uint64_t>& results = s.results;
  std::vector<uint64_t>& ties = s.ties;
  held.select(accepted, results, ties);
  candidates.clear();
  held.clear();
  std::sort(results.begin(), results.end());
}

void build_reverse_edge(QuiverBuildContext& ctx, BuildScratch& s, uint32_t r, uint32_t i) {
  if (!ctx.eager) {
    const uint64_t degree = ctx.adjacency.degree(r);
    if (ctx.adjacency.lists(r, degree, i)) return;
    if (degree < ctx.adjacency.capacity()) {
      ctx.adjacency.append(r, degree, i);
      return;
    }
  }
  ctx.adjacency.neighbors(r, s.entries);
  if (std::find(s.entries.begin(), s.entries.end(), i) == s.entries.end()) s.entries.push_back(i);
  reselect_row(ctx, s, r, s.entries);
}

void build_insert_node(QuiverBuildContext& ctx, BuildScratch& s, uint32_t i) {
  if (i == 0) return;  // the fixed entry point
  QuiverBuildProfile& profile = ctx.profile;
  const bool timed = profile.enabled();

  const uint64_t search_start = timed ? QuiverBuildProfile::now_nanos() : 0;
  build_search_layer0(ctx, s, i);
  const uint64_t select_start = timed ? QuiverBuildProfile::now_nanos() : 0;
  if (timed) profile.add(BuildPhase::BeamSearch, select_start - search_start);

  // The search's distances are bq_distance to node i already (it is
  // symmetric): the candidates come straight from its results.
  s.list.clear();
  for (const uint64_t key : s.results) {
    const uint32_t r = static_cast<uint32_t>(key);
    if (r != i) s.list.push_back({static_cast<uint32_t>(key >> 32), r});
  }
  const size_t found = s.list.size();  // in (distance, index) order, as the results
  const uint64_t draws = std::max<uint64_t>(std::min<uint64_t>(ctx.ef_construction, 128), 2 * ctx.m0);
  build_random_candidates(i, ctx.n, draws, s.random);
  distances_from(ctx, s, i, s.random);
  merge_dedup_candidates(s, found);
  if (s.list.empty()) s.list.push_back({ctx.pair_distance(code_of(ctx, i), code_of(ctx, 0), ctx.words, ctx.dim), 0});
  select_for(ctx, s, i);
  {
    RowLock lock(ctx, i);
    ctx.adjacency.write_row(i, s.selected);
  }
  if (timed) profile.add(BuildPhase::ForwardSelect, QuiverBuildProfile::now_nanos() - select_start);

  // The reverse edges re-select into the scratch lists: keep the selection.
  s.chosen.assign(s.selected.begin(), s.selected.end());
  for (const uint32_t r : s.chosen) {
    const uint64_t wait_start = timed ? QuiverBuildProfile::now_nanos() : 0;
    RowLock lock(ctx, r);
    const uint64_t work_start = timed ? QuiverBuildProfile::now_nanos() : 0;
    if (timed && lock.contended()) profile.add(BuildPhase::ReverseWait, work_start - wait_start);
    build_reverse_edge(ctx, s, r, i);
    if (timed) profile.add(BuildPhase::ReverseWork, QuiverBuildProfile::now_nanos() - work_start);
  }
  profile.count_node();
}

thread_local uint64_t t_final_pass_reselects = 0;
thread_local uint64_t t_build_reach_links = 0;
thread_local uint64_t t_build_find_links = 0;

bool build_reselect_node(QuiverBuildContext& ctx, BuildScratch& s, uint32_t i) {
  if (ctx.adjacency.degree(i) <= ctx.m0) return false;
  ctx.adjacency.neighbors(i, s.entries);
  reselect_row(ctx, s, i, s.entries);
  return true;
}

// Runs body(i) for i in [begin, end) on the current pool; on a one-thread
// pool in plain ascending order.
template <class Body>
void for_each_node(uint64_t begin, uint64_t end, Body&& body) {
  if (tbb::this_task_arena::max_concurrency() <= 1) {
    for (uint64_t i = begin; i < end; ++i) body(i);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<uint64_t>(begin, end), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i != r.end(); ++i) body(i);
  });
}

}  // namespace

uint64_t concurrent_adjacency_words(uint64_t n, uint64_t stride) {
  uint64_t words = 0;
  ZV_CHECK(!__builtin_mul_overflow(n, stride, &words), "并发邻接表容量溢出");
  return words;
}

uint64_t last_build_final_pass_reselects() { return t_final_pass_reselects; }
uint64_t last_build_reach_links() { return t_build_reach_links; }
uint64_t last_build_find_links() { return t_build_find_links; }

void QuiverIndex::reset_for_build(std::span<const uint64_t> ids, std::span<const uint64_t> slots, Bq2Store store) {
  ZV_CHECK(ids.size() < kQuiverEmptySlot, "QuIVer build with more nodes than u32 indices");
  ZV_CHECK(store.words_per_code() == bq_words_per_code(dim), "QuIVer build codes do not match the index dimension");
  const uint64_t n = ids.size();
  std::vector<uint8_t> levels = draw_build_levels(n, level_multiplier);
  node_count = n;
  codes = std::move(store);
  external_ids.assign(ids.begin(), ids.end());
  slot_indices.assign(slots.begin(), slots.end());
  id_to_index.clear();
  id_to_index.reserve(static_cast<size_t>(n));
  for (uint64_t j = 0; j < n; ++j) id_to_index[ids[j]] = static_cast<uint32_t>(j);
  tombstones.assign(static_cast<size_t>(n), 0);
  dirty_count = 0;
  node_max_layer = std::move(levels);
  entry_point = 0;
  max_level = 0;
  upper_layers.clear();
  upper_list_bytes_ = 0;
  layer0.assign(static_cast<size_t>(n * layer0_stride), kQuiverEmptySlot);
  for (uint64_t i = 0; i < n; ++i) layer0[i * layer0_stride] = 0;
}

void QuiverIndex::run_build() {
  const uint64_t n = node_count;
  ConcurrentAdjacency adjacency(n, layer0_stride, std::move(layer0));
  NodeLockTable locks(n, m0);
  QuiverBuildProfile profile(env_switch_on(kBuildProfileEnv));
  const bool eager = env_switch_on(kEagerPruneEnv);
  const uint64_t words = codes.words_per_code();
  QuiverBuildContext ctx{adjacency,
                         *this,
                         locks,
                         profile,
                         n,
                         dim,
                         m0,
                         ef_construction,
                         alpha,
                         eager,
                         n == 0 ? nullptr : codes.code(0),
                         words,
                         bq_row_weighted_kernel(words, dim),
                         bq_pair_weighted_kernel(words, dim),
                         tbb::this_task_arena::max_concurrency() <= 1,
                         row_filter_usable() && adjacency.capacity() <= kFilteredRowEntries};
  const size_t visited_words = static_cast<size_t>((n + 63) / 64);
  tbb::enumerable_thread_specific<BuildScratch> scratch;
  auto scratch_of_thread = [&]() -> BuildScratch& {
    const uint64_t alloc_start = profile.enabled() ? QuiverBuildProfile::now_nanos() : 0;
    BuildScratch& s = scratch.local();
    if (s.visited.size() < visited_words) s.visited.resize(visited_words, 0);
    if (profile.enabled()) profile.add(BuildPhase::Allocate, QuiverBuildProfile::now_nanos() - alloc_start);
    return s;
  };

  const uint64_t start = QuiverBuildProfile::now_nanos();
  for (uint64_t batch = 0; batch < n; batch += 256) {
    for_each_node(batch, std::min(n, batch + 256),
                  [&](uint64_t i) { build_insert_node(ctx, scratch_of_thread(), static_cast<uint32_t>(i)); });
  }
  std::atomic<uint64_t> reselected{0};
  for_each_node(0, n, [&](uint64_t i) {
    if (build_reselect_node(ctx, scratch.local(), static_cast<uint32_t>(i))) {
      reselected.fetch_add(1, std::memory_order_relaxed);
    }
  });
  t_final_pass_reselects = reselected.load();
  const uint64_t elapsed = QuiverBuildProfile::now_nanos() - start;
  profile.report(static_cast<double>(elapsed / 1000000000ull) + static_cast<double>(elapsed % 1000000000ull) / 1e9,
                 static_cast<unsigned>(tbb::this_task_arena::max_concurrency()));
  layer0 = adjacency.take();
  // The trims above can leave a node with in-edges only from far nodes, or
  // with none: give every such node an in-edge a walk toward it meets, then
  // every live node a path from the entry.
  t_build_find_links = link_hard_to_find_nodes();
  t_build_reach_links = link_unreachable_nodes();
}

void QuiverIndex::build_from_vectors(std::span<const float> vectors, std::span<const uint64_t> ids,
                                     std::span<const uint64_t> slots) {
  uint64_t expected = 0;
  ZV_CHECK(!__builtin_mul_overflow(static_cast<uint64_t>(ids.size()), dim, &expected) && vectors.size() == expected,
           "QuIVer build_from_vectors: the vector data is not n * dim floats");
  ZV_CHECK(ids.size() == slots.size(), "QuIVer build_from_vectors: ids and slot indices differ in length");
  Bq2Store store(bq_words_per_code(dim));
  store.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) store.push(vectors.subspan(i * dim, static_cast<size_t>(dim)));
  reset_for_build(ids, slots, std::move(store));
  run_build();
  if (env_switch_on(kLayer0ValidateEnv)) {
    validate_layer0(node_count, layer0_stride, layer0);
    report_reachability(*this, t_build_find_links, t_build_reach_links);
  }
}

void QuiverIndex::build_from_signatures(std::span<const uint64_t> ids, std::span<const uint64_t> slots,
                                        Bq2Store store) {
  ZV_CHECK(ids.size() == slots.size(), "QuIVer build_from_signatures: ids and slot indices differ in length");
  ZV_CHECK(store.size() == ids.size(), "Bq2Store 长度必须与 ids 长度一致");
  reset_for_build(ids, slots, std::move(store));
  run_build();
}

}  // namespace zorvanedb
