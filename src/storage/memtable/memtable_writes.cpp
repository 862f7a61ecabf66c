// MemTable: node writes (insert, vector update, payload update, replayed
// insert) and their dry-run checks.
#include "storage/memtable/memtable.hpp"

#include "common/error.hpp"

#include <bit>
#include <cstring>

namespace zorvanedb {

void check_vector_finite(std::span<const float> v) {
  for (float x : v) {
    // NaN and the infinities have all exponent bits set.
    if ((std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu) > 0x7F7FFFFFu) {
      throw DatabaseError(err::InvalidVector{kVectorNotFinite});
    }
  }
}

void check_vector_finite(std::span<const F16> v) {
  for (F16 x : v) {
    if ((x.bits & 0x7C00u) == 0x7C00u) throw DatabaseError(err::InvalidVector{kVectorNotFinite});
  }
}

void check_vector_f32(uint64_t dim, std::span<const float> v) {
  if (v.size() != dim) throw DatabaseError(err::DimensionMismatch{dim, v.size()});
  check_vector_finite(v);
}

// ---- payload update (element-independent) ------------------------------------------

void MemTableBase::update_payload(NodeId id, Json payload) {
  replace_payload(id, std::move(payload), nullptr, nullptr);
}

void MemTableBase::update_payload(NodeId id, Json payload, std::string_view text) {
  replace_payload(id, std::move(payload), &text, nullptr);
}

void MemTableBase::update_payload(NodeId id, Json payload, std::string_view text, uint64_t signature) {
  replace_payload(id, std::move(payload), &text, &signature);
}

void MemTableBase::replace_payload(NodeId id, Json payload, const std::string_view* text,
                                   const uint64_t* known_signature) {
  PayloadRef current = payloads_.get(id);
  if (!current) throw DatabaseError(err::NodeNotFound{id});
  if (text == nullptr) check_json_depth(payload);

  const uint64_t signature = known_signature != nullptr ? *known_signature : payload_signature(payload);
  if (auto it = id_to_slot_.find(id); it != id_to_slot_.end()) fast_tags_[it->second] = signature;
  // The old value is shared and never changed in place: the index reads it
  // where it is, and it is released before the write.
  secondary_index_remove(id, *current);
  current.reset();
  secondary_index_add(id, payload);
  invalidate_search_caches();
  if (text != nullptr) {
    payloads_.put_checked_json_text(id, std::move(payload), *text);
  } else {
    payloads_.put_checked_json(id, std::move(payload));
  }
  bump_mutation();
  payload_replacements_.note(cache_generation_, id);
}

// ---- checks --------------------------------------------------------------------------

template <typename T>
void MemTable<T>::check_insert(NodeId id, std::span<const T> vector) const {
  if (id == 0) throw DatabaseError::invalid_input(kNodeIdZeroReserved);
  if (contains_node(id)) throw DatabaseError(err::NodeAlreadyExists{id});
  if (vector.size() != dim_) throw DatabaseError(err::DimensionMismatch{dim_, vector.size()});
  check_vector_finite(vector);
  // The last id can never be handed out: next_id would pass the id space.
  if (id == UINT64_MAX && id >= next_id_) throw error_node_id_space_exhausted();
}

template <typename T>
void MemTable<T>::check_update_vector(NodeId id, std::span<const T> vector) const {
  if (vector.size() != dim_) throw DatabaseError(err::DimensionMismatch{dim_, vector.size()});
  check_vector_finite(vector);
  if (!contains_node(id)) throw DatabaseError(err::NodeNotFound{id});
}

// ---- writes --------------------------------------------------------------------------

template <typename T>
uint64_t MemTable<T>::place_vector(NodeId id, std::span<const T> vector, uint64_t signature) {
  if (!free_slots_.empty()) {
    const uint64_t slot = free_slots_.back();
    vec_pool_.write_slot(slot, vector);
    free_slots_.pop_back();
    slot_to_id_[slot] = id;
    fast_tags_[slot] = signature;
    // The slot count stays, so only the flag tells the table that the
    // slot's record (that of the zeroed free slot) is out of date.
    sign_signatures_stale_ = true;
    return slot;
  }
  const uint64_t slot = slot_to_id_.size();
  vec_pool_.append(vector);
  slot_to_id_.push_back(id);
  fast_tags_.push_back(signature);
  return slot;
}

template <typename T>
void MemTable<T>::insert_node(NodeId id, std::span<const T> vector, Json payload) {
  check_insert(id, vector);
  check_json_depth(payload);
  place_node(id, vector, std::move(payload));
}

template <typename T>
void MemTable<T>::insert_checked_node(NodeId id, std::span<const T> vector, Json payload) {
  check_insert(id, vector);
  place_node(id, vector, std::move(payload));
}

template <typename T>
void MemTable<T>::place_node(NodeId id, std::span<const T> vector, Json payload) {
  const bool raises_next_id = id >= next_id_;

  const uint64_t signature = payload_signature(payload);
  const uint64_t slot = place_vector(id, vector, signature);
  register_inserted_node(id, slot, std::move(payload));
  if (raises_next_id) next_id_ = id + 1;
  if (!quiver_upkeep_deferred_) vector_index_after_insert(id, slot, vector);
  bump_mutation();
  bump_vector_mutation();
  field_stats_cache_.clear();
}

template <typename T>
void MemTable<T>::update_vector(NodeId id, std::span<const T> vector) {
  check_update_vector(id, vector);
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) throw DatabaseError(err::NodeNotFound{id});
  const uint64_t slot = it->second;
  vec_pool_.write_slot(slot, vector);
  sign_signatures_stale_ = true;
  if (!quiver_upkeep_deferred_) vector_index_after_update(id, slot, vector);
  bump_mutation();
  bump_vector_mutation();
  field_stats_cache_.clear();
}

template <typename T>
void MemTable<T>::replay_insert(NodeId id, std::span<const T> vector, Json payload) {
  if (id != 0 && vector.size() == dim_ && !contains_node(id)) {
    // A payload the log could hold is always within the nesting limit; a
    // deeper one is refused before anything changes.
    check_json_depth(payload);
    const uint64_t signature = payload_signature(payload);
    const uint64_t slot = place_vector(id, vector, signature);
    register_inserted_node(id, slot, std::move(payload));
    // A loaded index takes the replayed node like any insert.
    if (!quiver_upkeep_deferred_) vector_index_after_insert(id, slot, vector);
    bump_mutation();
    bump_vector_mutation();
  }
  // id + 1 wraps for the last id, which leaves next_id as it is.
  if (id + 1 > next_id_) next_id_ = id + 1;
}

#define ZORVANEDB_INSTANTIATE_WRITES(T)                                                   \
  template void MemTable<T>::check_insert(NodeId, std::span<const T>) const;             \
  template void MemTable<T>::check_update_vector(NodeId, std::span<const T>) const;      \
  template uint64_t MemTable<T>::place_vector(NodeId, std::span<const T>, uint64_t);      \
  template void MemTable<T>::insert_node(NodeId, std::span<const T>, Json);               \
  template void MemTable<T>::insert_checked_node(NodeId, std::span<const T>, Json);       \
  template void MemTable<T>::place_node(NodeId, std::span<const T>, Json);                \
  template void MemTable<T>::update_vector(NodeId, std::span<const T>);                   \
  template void MemTable<T>::replay_insert(NodeId, std::span<const T>, Json);

ZORVANEDB_INSTANTIATE_WRITES(float)
ZORVANEDB_INSTANTIATE_WRITES(F16)
ZORVANEDB_INSTANTIATE_WRITES(uint64_t)

#undef ZORVANEDB_INSTANTIATE_WRITES

}  // namespace zorvanedb
