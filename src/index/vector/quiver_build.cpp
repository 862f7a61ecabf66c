#include "index/vector/quiver_build.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <immintrin.h>

#include "common/check.hpp"
#include "common/platform.hpp"
#include "index/vector/quiver_heap.hpp"
#include "index/vector/quiver_profile.hpp"
#include "index/vector/vector_switches.hpp"

namespace zorvanedb {

// ---- pieces ----------------------------------------------------------------------

namespace {

// Whether some selected s lies closer to candidate c than c's distance to the
// base times `scale`: float(d(base, c)) * scale > float(d(c, s)), the product
// in 32-bit floats.
bool dominated(const Bq2Store& store, const BqCandidate& c, std::span<const uint32_t> selected, uint64_t dim,
               float scale) {
  const float scaled = static_cast<float>(c.distance) * scale;
  for (const uint32_t s : selected) {
    if (scaled > static_cast<float>(bq_distance(store, c.index, s, dim))) return true;
  }
  return false;
}

}  // namespace

std::vector<uint32_t> select_neighbors_alpha(const Bq2Store& store, uint32_t base, std::span<const BqCandidate> candidates,
                                             uint64_t limit, uint64_t dim, float alpha) {
  std::vector<uint32_t> selected;
  if (limit == 0) return selected;
  selected.reserve(static_cast<size_t>(std::min<uint64_t>(limit, candidates.size())));
  auto is_selected = [&](uint32_t x) { return std::find(selected.begin(), selected.end(), x) != selected.end(); };
  for (const BqCandidate& c : candidates) {
    if (selected.size() >= limit) break;
    if (c.index == base) continue;
    if (!dominated(store, c, selected, dim, alpha)) selected.push_back(c.index);
  }
  // With alpha above 1 the first pass keeps only candidates that lie clearly
  // in a new direction. Where code distances concentrate (wide vectors) that
  // is little more than the nearest candidate, and a fill by distance alone
  // would turn the rows into nearest-neighbour lists, which leave clusters
  // unlinked. So candidates that are no farther from the base than from every
  // selected neighbour come next. With alpha at most 1 this pass adds nothing
  // the first one did not already take.
  if (selected.size() < limit && alpha > 1.0f) {
    for (const BqCandidate& c : candidates) {
      if (selected.size() >= limit) break;
      if (c.index == base || is_selected(c.index)) continue;
      if (!dominated(store, c, selected, dim, 1.0f)) selected.push_back(c.index);
    }
  }
  if (selected.size() < limit) {
    for (const BqCandidate& c : candidates) {
      if (selected.size() >= limit) break;
      if (c.index == base || is_selected(c.index)) continue;
      selected.push_back(c.index);
    }
  }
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
  out.reserve(static_cast<size_t>(draws));
  uint64_t z = i * 0x9e3779b97f4a7c15ull + 0xbf58476d1ce4e5b9ull;
  for (uint64_t k = 0; k < draws; ++k) {
    z = splitmix_finalise(z);
    const uint64_t c = z % n;
    if (c != i) out.push_back(static_cast<uint32_t>(c));
  }
  return out;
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
  std::sort(list.begin(), list.end(), [](const BqCandidate& a, const BqCandidate& b) {
    return a.index < b.index || (a.index == b.index && a.distance < b.distance);
  });
  // Equal indices carry equal distances (both are bq_distance to the base).
  list.erase(std::unique(list.begin(), list.end(),
                         [](const BqCandidate& a, const BqCandidate& b) { return a.index == b.index; }),
             list.end());
  std::sort(list.begin(), list.end(), [](const BqCandidate& a, const BqCandidate& b) {
    return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
  });
}

// ---- the build ---------------------------------------------------------------------

namespace {

// The working layer 0: n rows of stride words in one block.
class ConcurrentAdjacency {
 public:
  ConcurrentAdjacency(uint64_t n, uint64_t stride) : n_(n), stride_(stride) {
    const uint64_t words = concurrent_adjacency_words(n, stride);
    words_.assign(static_cast<size_t>(words), kQuiverEmptySlot);
    for (uint64_t i = 0; i < n; ++i) words_[i * stride] = 0;
  }

  uint32_t* row(uint64_t i) { return words_.data() + i * stride_; }
  uint64_t capacity() const { return stride_ - 1; }  // neighbours a row can hold
  uint64_t degree(uint64_t i) { return std::min<uint64_t>(row(i)[0], stride_ - 1); }

  // The valid entries of row i, in slot order.
  void neighbors(uint64_t i, std::vector<uint32_t>& out) {
    out.clear();
    const uint32_t* r = row(i);
    const uint64_t d = degree(i);
    for (uint64_t s = 1; s <= d; ++s) {
      if (r[s] != kQuiverEmptySlot && r[s] < n_) out.push_back(r[s]);
    }
  }

  void write_row(uint64_t i, std::span<const uint32_t> selected) {
    uint32_t* r = row(i);
    const uint64_t d = std::min<uint64_t>(selected.size(), stride_ - 1);
    r[0] = static_cast<uint32_t>(d);
    std::copy(selected.begin(), selected.begin() + static_cast<ptrdiff_t>(d), r + 1);
    std::fill(r + 1 + d, r + stride_, kQuiverEmptySlot);
  }

  std::vector<uint32_t> take() { return std::move(words_); }

 private:
  uint64_t n_;
  uint64_t stride_;
  std::vector<uint32_t> words_;
};

class NodeLockGuard {
 public:
  NodeLockGuard(NodeLockTable& locks, uint64_t i) : locks_(locks), i_(i) { contended_ = locks_.lock(i_); }
  ~NodeLockGuard() { locks_.unlock(i_); }
  NodeLockGuard(const NodeLockGuard&) = delete;
  NodeLockGuard& operator=(const NodeLockGuard&) = delete;
  bool contended() const { return contended_; }

 private:
  NodeLockTable& locks_;
  uint64_t i_;
  bool contended_ = false;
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
};

// Re-selects row s from `entries` (its valid entries, maybe plus a new one).
void reselect_row(QuiverBuildContext& ctx, uint32_t s, std::span<const uint32_t> entries) {
  std::vector<BqCandidate> list;
  list.reserve(entries.size());
  bq_neighbor_distances(ctx.index.codes, s, entries, ctx.dim, list);
  sort_dedup_candidates(list);
  const auto selected = select_neighbors_alpha(ctx.index.codes, s, list, ctx.m0, ctx.dim, ctx.alpha);
  ctx.adjacency.write_row(s, selected);
}

// Layer-0 search of the partly built graph from node 0.
std::vector<QuiverCandidate> build_search_layer0(QuiverBuildContext& ctx, const BqQueryCode& query, uint64_t ef,
                                                 std::vector<uint64_t>& visited) {
  std::fill(visited.begin(), visited.end(), 0);
  const Bq2Store& codes = ctx.index.codes;
  CandidateBeam beam(quiver_clamp_ef(ef, ctx.n), ctx.n);
  std::vector<uint32_t> row;
  auto is_visited = [&](uint32_t x) { return (visited[x >> 6] >> (x & 63)) & 1; };
  beam.run(
      0, [&](uint32_t x) { return static_cast<float>(bq_distance(codes, x, query, ctx.dim)); },
      [&](uint32_t x) {
        if (is_visited(x)) return false;
        visited[x >> 6] |= uint64_t{1} << (x & 63);
        return true;
      },
      [&](uint32_t c, auto&& visit) {
        {
          NodeLockGuard guard(ctx.locks, c);
          ctx.adjacency.neighbors(c, row);
        }
        for (const uint32_t x : row) {
          if (!is_visited(x)) {
            __builtin_prefetch(codes.sign(x));
            __builtin_prefetch(codes.strong(x));
          }
        }
        for (const uint32_t x : row) visit(x);
      });
  return beam.take_sorted();
}

void build_reverse_edge(QuiverBuildContext& ctx, uint32_t s, uint32_t i, std::vector<uint32_t>& entries) {
  if (!ctx.eager) {
    uint32_t* row = ctx.adjacency.row(s);
    const uint64_t degree = ctx.adjacency.degree(s);
    for (uint64_t k = 1; k <= degree; ++k) {
      if (row[k] == i) return;
    }
    if (degree < ctx.adjacency.capacity()) {
      row[degree + 1] = i;
      row[0] = static_cast<uint32_t>(degree + 1);
      return;
    }
  }
  ctx.adjacency.neighbors(s, entries);
  if (std::find(entries.begin(), entries.end(), i) == entries.end()) entries.push_back(i);
  reselect_row(ctx, s, entries);
}

void build_insert_node(QuiverBuildContext& ctx, uint32_t i, std::vector<uint64_t>& visited) {
  if (i == 0) return;  // the fixed entry point
  QuiverBuildProfile& profile = ctx.profile;
  const Bq2Store& codes = ctx.index.codes;
  const bool timed = profile.enabled();
  const BqQueryCode query = bq_query_from_store(codes, i);

  const uint64_t search_start = timed ? QuiverBuildProfile::now_nanos() : 0;
  const auto results = build_search_layer0(ctx, query, ctx.ef_construction, visited);
  const uint64_t select_start = timed ? QuiverBuildProfile::now_nanos() : 0;
  if (timed) profile.add(BuildPhase::BeamSearch, select_start - search_start);

  std::vector<BqCandidate> list;
  list.reserve(results.size() + 128);
  for (const auto& r : results) {
    if (r.index != i) list.push_back({bq_distance(codes, i, r.index, ctx.dim), r.index});
  }
  const uint64_t draws = std::max<uint64_t>(std::min<uint64_t>(ctx.ef_construction, 128), 2 * ctx.m0);
  for (const uint32_t c : build_random_candidates(i, ctx.n, draws)) {
    list.push_back({bq_distance(codes, i, c, ctx.dim), c});
  }
  sort_dedup_candidates(list);
  if (list.empty()) list.push_back({bq_distance(codes, i, 0, ctx.dim), 0});
  const auto selected = select_neighbors_alpha(codes, i, list, ctx.m0, ctx.dim, ctx.alpha);
  {
    NodeLockGuard guard(ctx.locks, i);
    ctx.adjacency.write_row(i, selected);
  }
  if (timed) profile.add(BuildPhase::ForwardSelect, QuiverBuildProfile::now_nanos() - select_start);

  std::vector<uint32_t> entries;
  for (const uint32_t s : selected) {
    const uint64_t wait_start = timed ? QuiverBuildProfile::now_nanos() : 0;
    NodeLockGuard guard(ctx.locks, s);
    const uint64_t work_start = timed ? QuiverBuildProfile::now_nanos() : 0;
    if (timed && guard.contended()) profile.add(BuildPhase::ReverseWait, work_start - wait_start);
    build_reverse_edge(ctx, s, i, entries);
    if (timed) profile.add(BuildPhase::ReverseWork, QuiverBuildProfile::now_nanos() - work_start);
  }
  profile.count_node();
}

thread_local uint64_t t_final_pass_reselects = 0;

bool build_reselect_node(QuiverBuildContext& ctx, uint32_t i) {
  if (ctx.adjacency.degree(i) <= ctx.m0) return false;
  std::vector<uint32_t> entries;
  ctx.adjacency.neighbors(i, entries);
  reselect_row(ctx, i, entries);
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
  ConcurrentAdjacency adjacency(n, layer0_stride);
  NodeLockTable locks(n, m0);
  QuiverBuildProfile profile(env_switch_on(kBuildProfileEnv));
  const bool eager = env_switch_on(kEagerPruneEnv);
  QuiverBuildContext ctx{adjacency, *this, locks, profile, n, dim, m0, ef_construction, alpha, eager};

  const uint64_t start = QuiverBuildProfile::now_nanos();
  const size_t visited_words = static_cast<size_t>((n + 63) / 64);
  for (uint64_t batch = 0; batch < n; batch += 256) {
    for_each_node(batch, std::min(n, batch + 256), [&](uint64_t i) {
      const uint64_t alloc_start = profile.enabled() ? QuiverBuildProfile::now_nanos() : 0;
      std::vector<uint64_t> visited(visited_words, 0);
      if (profile.enabled()) profile.add(BuildPhase::Allocate, QuiverBuildProfile::now_nanos() - alloc_start);
      build_insert_node(ctx, static_cast<uint32_t>(i), visited);
    });
  }
  std::atomic<uint64_t> reselected{0};
  for_each_node(0, n, [&](uint64_t i) {
    if (build_reselect_node(ctx, static_cast<uint32_t>(i))) reselected.fetch_add(1, std::memory_order_relaxed);
  });
  t_final_pass_reselects = reselected.load();
  const uint64_t elapsed = QuiverBuildProfile::now_nanos() - start;
  profile.report(static_cast<double>(elapsed / 1000000000ull) + static_cast<double>(elapsed % 1000000000ull) / 1e9,
                 static_cast<unsigned>(tbb::this_task_arena::max_concurrency()));
  layer0 = adjacency.take();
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
  if (env_switch_on(kLayer0ValidateEnv)) validate_layer0(node_count, layer0_stride, layer0);
}

void QuiverIndex::build_from_signatures(std::span<const uint64_t> ids, std::span<const uint64_t> slots,
                                        Bq2Store store) {
  ZV_CHECK(ids.size() == slots.size(), "QuIVer build_from_signatures: ids and slot indices differ in length");
  ZV_CHECK(store.size() == ids.size(), "Bq2Store 长度必须与 ids 长度一致");
  reset_for_build(ids, slots, std::move(store));
  run_build();
}

}  // namespace zorvanedb
