// The per-thread hook-depth counter.
//
// The search pipeline runs the installed search hook while its search holds
// the store read lock on the same thread. A write made from inside the hook
// on that thread would ask for the store write lock and wait for itself, so
// every single write, commit, flush, compaction and close refuses to start
// while the calling thread's counter is not zero.
//
// Contract
// - HookDepthRaiser raises the calling thread's counter for its lifetime
//   (the pipeline wraps every hook call in one); raisers nest.
// - refuse_inside_search_hook() throws InvalidInput kHookReentryMessage when
//   the counter is not zero and does nothing otherwise.
// - Threading: the counter is thread_local; nothing is shared.
#pragma once

#include "common/error.hpp"

#include <cstdint>

namespace zorvanedb {

inline constexpr const char* kHookReentryMessage = "Hook 在检索读锁内禁止重入同一线程的数据库写操作";

namespace detail {
inline thread_local uint64_t t_hook_depth = 0;
}

// The calling thread's counter.
inline uint64_t current_hook_depth() noexcept { return detail::t_hook_depth; }

inline void refuse_inside_search_hook() {
  if (detail::t_hook_depth != 0) throw DatabaseError::invalid_input(kHookReentryMessage);
}

class HookDepthRaiser {
 public:
  HookDepthRaiser() noexcept { ++detail::t_hook_depth; }
  ~HookDepthRaiser() { --detail::t_hook_depth; }
  HookDepthRaiser(const HookDepthRaiser&) = delete;
  HookDepthRaiser& operator=(const HookDepthRaiser&) = delete;
};

}  // namespace zorvanedb
