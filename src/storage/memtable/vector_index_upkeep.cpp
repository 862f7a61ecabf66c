// MemTable: keeping the QuIVer index in step with the data (the rules are in
// memtable.hpp under "vector index upkeep").
#include <tbb/task_arena.h>

#include <new>
#include <stdexcept>
#include <type_traits>

#include "common/log.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {
namespace {

constexpr const char* kDirtyDiscarded =
    "QuIVer 索引增量变更超过 25%，已丢弃，下次搜索前将自动重建 (QuIVer index exceeded 25% dirty changes and was "
    "discarded; it will rebuild before the next search)";
// Same 25% rule as kDirtyDiscarded: deletes and the updates of a committed batch log this text,
// vector_index_after_insert and vector_index_after_update log the one above.
constexpr const char* kDegradedDiscarded =
    "QuIVer 索引退化超过 25%，已丢弃，下次搜索前将自动重建 (QuIVer index exceeded 25% degradation and was discarded; "
    "it will rebuild before the next search)";

// The level seed of a node: it depends on the id only, so a node inserted
// again draws the same level.
constexpr uint64_t level_seed_of(NodeId id) { return id * 0x9E3779B97F4A7C15ull; }

// Build parameters of every index the store makes.
constexpr QuiverBuildParams kStoreBuildParams{16, 128, 1.2f};

// False for uint64_t alone. The growth and rebuild paths test it in a plain run-time if, so the
// code behind the test is still compiled for uint64_t.
template <typename T>
constexpr bool keeps_vector_index() {
  return !std::is_same_v<T, uint64_t>;
}

}  // namespace

// An index is degraded once more than a quarter of its nodes are dirty. With 100 nodes, 25 dirty
// ones give 4 * 25 = 100, which is not above 100, so the index stays; 26 give 104 and it goes. An
// empty index is never degraded.
bool MemTableBase::quiver_degraded(const QuiverIndex& index) {
  const uint64_t n = index.size();
  const uint64_t dirty = index.dirty_count;
  // Saturates instead of wrapping: 4 * 2^62 would wrap to 0 and make a heavily changed index look
  // unchanged.
  const uint64_t four_dirty = dirty > UINT64_MAX / 4 ? UINT64_MAX : 4 * dirty;
  return n != 0 && n < four_dirty;
}

// Destroys the index object, so a reference into quiver_index_ is dead once this returns. The
// callers here do nothing with the index afterwards.
void MemTableBase::discard_degraded_quiver(const char* debug_text) {
  quiver_index_.reset();
  quiver_links_checked_ = false;
  log::emit(log::Level::Debug, log::kMemtable, debug_text);
}

namespace {

// Runs `f`; an allocation failure inside it drops the index with the upkeep
// WARN (the write that called it keeps its own result).
template <class F>
void dropping_index_on_allocation_failure(std::optional<QuiverIndex>& index, F&& f) {
  const char* what = nullptr;
  try {
    f();
    return;
  } catch (const std::bad_alloc& e) {
    what = e.what();
  } catch (const std::length_error& e) {
    what = e.what();
  }
  // f may have stopped halfway through a change, so the index goes as a whole. Resetting an
  // optional that f had already emptied does nothing.
  index.reset();
  log::logf(log::Level::Warn, log::kMemtable,
            "QuIVer 索引维护失败，已丢弃，下次搜索前将自动重建 (QuIVer index upkeep failed and was discarded; it will "
            "rebuild before the next search): {}",
            what);
}

}  // namespace

// Entry point for steps that add to the index. Without an index the step is not run, so once one
// entry of a batch has dropped the index, the later ones pass straight through. A step may reset
// quiver_index_ itself but must then return, because its argument refers into that optional.
template <class Step>
void MemTableBase::guarded_quiver_upkeep(Step&& step) {
  if (!quiver_index_) return;
  // Cleared before the step, so the flag is down even if the step throws or drops the index.
  quiver_links_checked_ = false;
  dropping_index_on_allocation_failure(quiver_index_, [&] { step(*quiver_index_); });
}

void MemTableBase::quiver_mark_dirty(NodeId id) {
  if (!quiver_index_) return;
  quiver_links_checked_ = false;
  quiver_index_->mark_deleted(id);
  if (quiver_degraded(*quiver_index_)) discard_degraded_quiver(kDegradedDiscarded);
}

// Replaces any earlier index. The new one starts as unsaved and with its links unchecked, whatever
// the state of the one before.
void MemTableBase::install_quiver_index(QuiverIndex index) {
  quiver_index_ = std::move(index);
  quiver_index_unsaved_ = true;
  quiver_links_checked_ = false;
}

void MemTableBase::discard_quiver_index() {
  quiver_index_.reset();
  quiver_index_unsaved_ = true;
  quiver_links_checked_ = false;
}

template <typename T>
void MemTable<T>::index_vector(std::span<const T> vector, std::vector<float>& out) {
  widen_to_f32(vector, out);
}

// The index works on floats whatever T is, so the vector is widened first. Neither dimension nor
// room is checked here: callers test index_can_grow beforehand.
template <typename T>
void MemTable<T>::quiver_add(QuiverIndex& index, NodeId id, uint64_t slot, std::span<const T> vector) {
  std::vector<float> v;
  index_vector(vector, v);
  uint64_t seed = level_seed_of(id);
  index.insert(v, id, slot, seed);
}

// An index the store cannot keep (a u64 store, another dimension, no room
// for one more u32 index) goes instead of being changed.
template <typename T>
static bool index_can_grow(const QuiverIndex& index, uint64_t dim) {
  return keeps_vector_index<T>() && index.dim == dim && index.size() < kQuiverEmptySlot - 1;
}

// A new node counts as dirty, so steady growth also leads to the 25% limit. Past it the index is
// only dropped, not rebuilt as in maintain_quiver_after_commit.
template <typename T>
void MemTable<T>::vector_index_after_insert(NodeId id, uint64_t slot, std::span<const T> vector) {
  guarded_quiver_upkeep([&](QuiverIndex& index) {
    if (!index_can_grow<T>(index, dim_)) {
      quiver_index_.reset();
      return;
    }
    quiver_add(index, id, slot, vector);
    index.dirty_count += 1;
    if (quiver_degraded(index)) discard_degraded_quiver(kDirtyDiscarded);
  });
}

template <typename T>
void MemTable<T>::vector_index_after_update(NodeId id, uint64_t slot, std::span<const T> vector) {
  guarded_quiver_upkeep([&](QuiverIndex& index) {
    if (!index_can_grow<T>(index, dim_)) {
      quiver_index_.reset();
      return;
    }
    // The old node is marked before the new one is added: both go by the same id, so a mark made
    // afterwards could hit the fresh node.
    index.mark_deleted(id);
    quiver_add(index, id, slot, vector);
    if (quiver_degraded(index)) discard_degraded_quiver(kDirtyDiscarded);
  });
}

template <typename T>
void MemTable<T>::vector_index_after_delete(NodeId id) {
  if (!keeps_vector_index<T>()) {
    quiver_index_.reset();
    return;
  }
  quiver_mark_dirty(id);
}

// Applies a batch to the index entry by entry, then rebuilds at most once. Only vector inserts,
// vector updates and deletes matter here; the other entry kinds fall through.
template <typename T>
void MemTable<T>::maintain_quiver_after_commit(std::span<const WalEntry<T>> entries) {
  // Taken before the loop because a step may drop the index on the way. An index lost during the
  // batch is rebuilt, one that was absent from the start is not.
  const bool present_at_start = quiver_index_.has_value();
  for (const WalEntry<T>& entry : entries) {
    if (const auto* insert = entry.template get_if<wal::Insert<T>>()) {
      // Inserts add up without a test of their own; a later delete or update, or the check after
      // the loop, decides. With size 134 and 34 dirty nodes, 4 * 34 = 136 passes 134 and the index
      // is rebuilt.
      guarded_quiver_upkeep([&](QuiverIndex& index) {
        if (!index_can_grow<T>(index, dim_)) {
          quiver_index_.reset();
          return;
        }
        const auto slot = id_to_slot_.find(insert->id);
        quiver_add(index, insert->id, slot == id_to_slot_.end() ? 0 : slot->second, insert->vector);
        index.dirty_count += 1;
      });
    } else if (const auto* del = entry.template get_if<wal::Delete>()) {
      quiver_mark_dirty(del->id);
    } else if (const auto* update = entry.template get_if<wal::UpdateVector<T>>()) {
      guarded_quiver_upkeep([&](QuiverIndex& index) {
        if (!index_can_grow<T>(index, dim_)) {
          quiver_index_.reset();
          return;
        }
        index.mark_deleted(update->id);
        const auto slot = id_to_slot_.find(update->id);
        quiver_add(index, update->id, slot == id_to_slot_.end() ? 0 : slot->second, update->vector);
        if (quiver_degraded(index)) discard_degraded_quiver(kDegradedDiscarded);
      });
    }
  }
  if (!present_at_start) return;
  if (quiver_index_ && !quiver_degraded(*quiver_index_)) return;
  dropping_index_on_allocation_failure(quiver_index_, [&] {
    if (const uint64_t built = rebuild_quiver_index()) {
      log::logf(log::Level::Info, log::kMemtable, "QuIVer 索引自动构建完成 (QuIVer index auto-built): {} 个节点，dim={}",
                built, dim_);
    }
  });
}

// Returns the number of nodes indexed; 0 means the store is left without an index. The old index
// is freed before the vectors are copied and the new one is moved in only when complete, so an
// exception in between leaves no index rather than a partial one.
template <typename T>
uint64_t MemTable<T>::rebuild_quiver_index() {
  quiver_index_.reset();
  quiver_index_unsaved_ = true;
  quiver_links_checked_ = false;
  if (dim_ > kQuiverMaxDim || !keeps_vector_index<T>()) return 0;
  refresh_sign_signatures();
  if (slot_count() == 0 || node_count() == 0) return 0;
  std::vector<float> flat;
  std::vector<uint64_t> ids;
  std::vector<uint64_t> slots;
  std::vector<float> one;
  // flat, ids and slots grow in step, one entry per filled slot. If slots 0 and 2 are filled and 1
  // is empty, slots becomes {0, 2} and ids holds the two matching ids in that order.
  for (uint64_t slot = 0; slot < slot_count(); ++slot) {
    const auto found = vector_at_slot(slot);
    if (!found) continue;
    index_vector(found->second, one);
    flat.insert(flat.end(), one.begin(), one.end());
    ids.push_back(found->first);
    slots.push_back(slot);
  }
  if (ids.empty()) return 0;
  QuiverIndex fresh(dim_, kStoreBuildParams);
  // The store lock is held: no worker that waits in the build may pick up
  // outside work that could need it.
  tbb::this_task_arena::isolate([&] { fresh.build_from_vectors(flat, ids, slots); });
  quiver_index_ = std::move(fresh);
  return ids.size();
}

// The member templates are defined in this .cpp, so other translation units link against these
// instantiations. A new element type needs its own line below.
#define ZORVANEDB_INSTANTIATE_UPKEEP(T)                                                                   \
  template void MemTable<T>::index_vector(std::span<const T>, std::vector<float>&);                      \
  template void MemTable<T>::quiver_add(QuiverIndex&, NodeId, uint64_t, std::span<const T>);              \
  template void MemTable<T>::vector_index_after_insert(NodeId, uint64_t, std::span<const T>);             \
  template void MemTable<T>::vector_index_after_update(NodeId, uint64_t, std::span<const T>);             \
  template void MemTable<T>::vector_index_after_delete(NodeId);                                           \
  template void MemTable<T>::maintain_quiver_after_commit(std::span<const WalEntry<T>>);                  \
  template uint64_t MemTable<T>::rebuild_quiver_index();

ZORVANEDB_INSTANTIATE_UPKEEP(float)
ZORVANEDB_INSTANTIATE_UPKEEP(F16)
ZORVANEDB_INSTANTIATE_UPKEEP(uint64_t)

#undef ZORVANEDB_INSTANTIATE_UPKEEP

}  // namespace zorvanedb
