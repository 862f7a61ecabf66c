// The database's store write lock, refused inside search hooks.
//
// A search holds the store read lock while its hooks run on the same thread;
// a write lock asked for there would wait for that read lock forever. Every
// path of the database that takes the store write lock goes through
// `lock_store_for_write`, which refuses on a thread whose hook-depth counter
// is not zero (InvalidInput kHookReentryMessage) before it waits for
// anything. Threads outside hooks are unaffected.
#pragma once

#include "common/locks.hpp"
#include "database/hook_depth.hpp"
#include "storage/compaction.hpp"

namespace zorvanedb {

template <typename T>
[[nodiscard]] WriteGuard lock_store_for_write(LockedStore<T>& store) {
  refuse_inside_search_hook();
  return write_lock_recover(store.lock);
}

}  // namespace zorvanedb
