/*
 * Each operation holds the lock for its whole body. Flag lookups and updates give up early on a
 * poisoned lock, while clear and size go straight to the recovering guard.
 */
#include "storage/memtable/refractory_state.hpp"

namespace zorvanedb {

bool RefractoryState::is_fatigued(NodeId id) const {
  if (lock_.is_poisoned()) return false;
  ReadGuard guard = read_lock_recover(lock_);
  const auto it = flags_.find(id);
  return it != flags_.end() && it->second;
}

void RefractoryState::reset(std::span<const NodeId> ids) {
  if (lock_.is_poisoned()) return;
  WriteGuard guard = write_lock_recover(lock_);
  for (NodeId id : ids) {
    const auto it = flags_.find(id);
    // Absent ids already read as not fatigued, so a reset never grows the map.
    if (it != flags_.end()) it->second = false;
  }
}

void RefractoryState::mark(std::span<const NodeId> ids) {
  if (lock_.is_poisoned()) return;
  WriteGuard guard = write_lock_recover(lock_);
  for (NodeId id : ids) flags_[id] = true;
}

void RefractoryState::clear() {
  WriteGuard guard = write_lock_recover(lock_);
  flags_.clear();
}

size_t RefractoryState::size() const {
  ReadGuard guard = read_lock_recover(lock_);
  return flags_.size();
}

}  // namespace zorvanedb
