// isolated_parallel_for: a parallel loop whose pieces each write their own
// part of a result, run on the calling thread's task arena.
//
// Runs oneapi::tbb::parallel_for(range, body) with two guarantees:
// - isolation: while it waits, the calling thread runs pieces of this loop
//   only, never unrelated work (another search, a task that wants a lock the
//   caller holds); it does run those pieces itself, so the loop finishes
//   even when no worker of the arena is free;
// - a task context of its own: cancellation of a task the caller runs
//   inside (a failed sibling in an enclosing parallel loop) never skips
//   ranges, so every index of the range is visited.
// Exceptions thrown by the body reach the caller. A range too small to split
// runs as its one piece on the calling thread directly.
//
// Threading: `body` runs on several threads at once, on disjoint ranges;
// what it reads must be safe to read concurrently.
#pragma once

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace zorvanedb {

template <class Range, class Body>
void isolated_parallel_for(const Range& range, const Body& body) {
  // A range that does not split is one piece on the calling thread anyway:
  // run it there without entering the scheduler.
  if (!range.is_divisible()) {
    if (!range.empty()) body(range);
    return;
  }
  oneapi::tbb::this_task_arena::isolate([&] {
    oneapi::tbb::task_group_context own(oneapi::tbb::task_group_context::isolated);
    oneapi::tbb::parallel_for(range, body, own);
  });
}

}  // namespace zorvanedb
