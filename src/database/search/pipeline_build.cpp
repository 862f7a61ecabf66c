/*
 * Builds a store's QuIVer index on behalf of a search, with no store lock held while the index
 * itself is built. A test decides whether a build is due, a snapshot copies what the build needs
 * under the read lock, the build works from those copies, and the result goes in under the write
 * lock. The vector mutation counter ties these phases together: read with the snapshot, it is both
 * the claim's key and the condition for installing.
 */
#include "database/search/pipeline_build.hpp"

#include "common/saturating.hpp"
#include "database/search/quiver_build_claims.hpp"
#include "database/store_lock.hpp"
#include "index/vector/bq_code.hpp"
#include "index/vector/quiver.hpp"
#include "storage/memtable/vec_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

namespace zorvanedb {

// The division rounds up: dim 1536 gives 5209 nodes. Up to dim 800 the quotient is at least
// 10,000, so the cap decides there, and dim 0 counts as 1 to avoid dividing by zero.
uint64_t search_build_min_nodes(uint64_t dim) {
  const uint64_t d = std::max<uint64_t>(dim, 1);
  return std::min<uint64_t>((8'000'000 + d - 1) / d, 10'000);
}

// With dim 768 (12 words per code) and 10,000 nodes the build adds 1,920,000 + 5,200,000 + 450,000
// + 80,000 = 7,650,000 bytes to the store's estimate. Saturation keeps a huge product from
// wrapping to a small peak that would pass the memory limit.
uint64_t search_build_peak_bytes(uint64_t estimated_bytes, uint64_t dim, uint64_t n) {
  const uint64_t w = bq_words_per_code(dim);
  uint64_t build = saturating_add(saturating_mul(saturating_mul(16, w), n), saturating_mul(520, n));
  build = saturating_add(build, saturating_mul(45, n));
  build = saturating_add(build, saturating_mul(64, n / 8 + (n % 8 != 0)));
  return saturating_add(estimated_bytes, build);
}

namespace {

// `ids`, `slots` and the codes run in parallel: entry i of each belongs to the same vector.
struct BuildSnapshot {
  Bq2Store codes;
  std::vector<uint64_t> ids;
  std::vector<uint64_t> slots;
  uint64_t key = 0;
};

// Steps under the read lock; nothing when no build is due.
template <typename T>
std::optional<BuildSnapshot> take_build_snapshot(const MemTable<T>& table, uint64_t memory_limit_bytes) {
  // Tested again because search_pipeline releases its read lock after its own test, so another
  // search may have installed an index since.
  if (!search_build_due(table)) return std::nullopt;
  const uint64_t dim = table.dim();
  const uint64_t n = table.node_count();
  const uint64_t peak = search_build_peak_bytes(table.estimated_memory_bytes(), dim, n);
  // A limit of 0 means no limit. The refusal comes before the snapshot's own buffers are
  // allocated.
  if (memory_limit_bytes != 0 && peak > memory_limit_bytes) {
    throw DatabaseError::invalid_input(
        fmt::format(fmt::runtime(kQuiverBuildOverLimitFormat), peak / 1048576, memory_limit_bytes / 1048576));
  }
  const VecPool<T>& pool = table.vec_pool();
  if (pool.slot_count() == 0) return std::nullopt;

  BuildSnapshot snap{Bq2Store(bq_words_per_code(dim)), {}, {}, 0};
  snap.codes.reserve(n);
  snap.ids.reserve(static_cast<size_t>(n));
  snap.slots.reserve(static_cast<size_t>(n));
  std::vector<float> widened;
  const std::span<const NodeId> slot_ids = table.slot_to_id();
  for (uint64_t s = 0; s < slot_ids.size(); ++s) {
    const NodeId id = slot_ids[static_cast<size_t>(s)];
    // Skipped slots leave gaps, so the slot number is kept beside the id: slot ids {5, 0, 9}, with
    // 5 and 9 live and readable, give ids {5, 9} and slots {0, 2}.
    if (id == 0 || !table.contains_node(id)) continue;
    const std::optional<std::span<const T>> v = pool.slot(s);
    if (!v) continue;
    widen_to_f32(*v, widened);
    snap.codes.push(std::span<const float>(widened));
    snap.ids.push_back(id);
    snap.slots.push_back(s);
  }
  if (snap.ids.empty()) return std::nullopt;
  // Read under the same lock as the vectors, so the key describes exactly the state that was
  // copied.
  snap.key = table.vector_mutation_count();
  return snap;
}

}  // namespace

template <typename T>
bool search_build_due(const MemTable<T>& table) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return false;
  } else {
    const uint64_t dim = table.dim();
    if (dim > kSearchBuildMaxDim || !table.auto_build_quiver()) return false;
    return table.node_count() >= search_build_min_nodes(dim) && !table.quiver_index();
  }
}

template <typename T>
void search_time_build(LockedStore<T>& store, const std::shared_ptr<QuiverBuildClaims>& claims,
                       uint64_t memory_limit_bytes, const std::function<void()>& after_claim) {
  // u64 words carry no bit similarity for the codes: such stores recall by
  // an exact Hamming scan and never keep an index.
  if constexpr (std::is_same_v<T, uint64_t>) {
    return;
  } else {
    std::optional<BuildSnapshot> snap;
    {
      // This scope must end before the write lock is requested below; a thread still holding the
      // read lock would block itself.
      ReadGuard lock = read_lock_recover(store.lock);
      snap = take_build_snapshot(*store.table, memory_limit_bytes);
    }
    if (!snap) return;
    // Copied out because the snapshot is gone by the time the counter is compared.
    const uint64_t key = snap->key;
    std::optional<QuiverBuildGuard> claim = try_claim_quiver_build(claims, key);
    if (!claim) return;  // another search builds for this very state
    if (after_claim) after_claim();
    std::optional<QuiverIndex> index(std::in_place, store.table->dim(), QuiverBuildParams{});
    index->build_from_signatures(snap->ids, snap->slots, std::move(snap->codes));
    // Frees the copied ids and slots before a possible wait for the write lock.
    snap.reset();
    {
      WriteGuard lock = lock_store_for_write(store);
      MemTable<T>& table = *store.table;
      // A node insert, delete or vector update meanwhile makes the index
      // stale; edge and payload writes leave it valid.
      if (table.vector_mutation_count() == key) {
        table.install_quiver_index(std::move(*index));
        index.reset();
      }
    }
    // The index not installed (if any) is dropped before the claim goes.
    index.reset();
    claim.reset();
  }
}

// The template bodies live here, so each element type a caller uses needs its instantiation in
// this list.
template bool search_build_due<float>(const MemTable<float>&);
template bool search_build_due<F16>(const MemTable<F16>&);
template bool search_build_due<uint64_t>(const MemTable<uint64_t>&);
template void search_time_build<float>(LockedStore<float>&, const std::shared_ptr<QuiverBuildClaims>&, uint64_t,
                                       const std::function<void()>&);
template void search_time_build<F16>(LockedStore<F16>&, const std::shared_ptr<QuiverBuildClaims>&, uint64_t,
                                     const std::function<void()>&);
template void search_time_build<uint64_t>(LockedStore<uint64_t>&, const std::shared_ptr<QuiverBuildClaims>&, uint64_t,
                                          const std::function<void()>&);

}  // namespace zorvanedb
