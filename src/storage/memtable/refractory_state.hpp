// RefractoryState: the per-store fatigue flags of fatigue-enabled graph
// expansions.
//
// A map node id -> fatigued flag behind its own poisonable read-write lock.
// It lives only in memory for the life of the store: empty when the store is
// created or opened, never written to any file. A node is fatigued when the
// map holds true for it; an absent node is not.
//
// Contract
// - `is_fatigued` takes the read lock for the one lookup.
// - `reset` and `mark` each take the write lock once for their whole list.
// - A poisoned lock: every lookup answers "not fatigued" and every write
//   section is skipped; nothing warns or fails. `clear` empties the map
//   under the write lock even then (it is how a user recovers).
//
// Threading: the store is shared by readers; these members are const on the
// store and synchronise through their own lock. The database serialises
// fatigue-enabled searches with its refractory mutex, so one search's reads
// and writes are not interleaved with another's.
#pragma once

#include "common/element.hpp"
#include "common/hash_map.hpp"
#include "common/id_hash.hpp"
#include "common/locks.hpp"

#include <span>

namespace zorvanedb {

class RefractoryState {
 public:
  RefractoryState() = default;
  RefractoryState(const RefractoryState&) = delete;
  RefractoryState& operator=(const RefractoryState&) = delete;

  bool is_fatigued(NodeId id) const;
  // Sets the flag of every listed id the map holds to false (entries stay).
  void reset(std::span<const NodeId> ids);
  // Sets the flag of every listed id to true, inserting absent ones.
  void mark(std::span<const NodeId> ids);
  // Empties the map.
  void clear();
  // Number of entries (true or false).
  size_t size() const;

  // The lock itself (tests poison it).
  PoisonableSharedMutex& lock() const { return lock_; }

 private:
  mutable PoisonableSharedMutex lock_;
  HashMap<NodeId, bool, NodeIdHash> flags_;
};

}  // namespace zorvanedb
