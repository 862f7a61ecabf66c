// isolated_parallel_reduce: the parallel reduction of the exact scans.
//
// Runs oneapi::tbb::parallel_reduce(range, body) on the calling thread's
// task arena with two guarantees the scans rely on:
// - isolation: while it waits, the calling thread runs pieces of this
//   reduction only, never unrelated work (another search, a task that wants
//   a lock the caller holds); it does run those pieces itself, so the
//   reduction finishes even when no worker of the arena is free;
// - a task context of its own: cancellation of a task the caller runs
//   inside (a failed sibling in an enclosing parallel loop) never skips
//   ranges, so the result always covers the whole range.
// Exceptions thrown by the body reach the caller. A range too small to split
// runs as its one piece on the calling thread directly.
#pragma once

#include <cstdint>

#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace zorvanedb {

// Smallest piece of an exact scan, in slots: a small store is scanned on the
// calling thread, where fanning out would cost more than the scan. The pieces
// join in slot order either way, so the result does not depend on it.
inline constexpr uint64_t kExactScanGrain = 2048;

template <class Range, class Body>
void isolated_parallel_reduce(const Range& range, Body& body) {
  // A range that does not split is one piece on the calling thread anyway:
  // run it there without entering the scheduler.
  if (!range.is_divisible()) {
    if (!range.empty()) body(range);
    return;
  }
  oneapi::tbb::this_task_arena::isolate([&] {
    oneapi::tbb::task_group_context own(oneapi::tbb::task_group_context::isolated);
    oneapi::tbb::parallel_reduce(range, body, own);
  });
}

}  // namespace zorvanedb
