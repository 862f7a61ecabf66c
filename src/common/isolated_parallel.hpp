// isolated_parallel_for / isolated_parallel_reduce: parallel loops and
// reductions run on the calling thread's task arena.
//
// Each runs oneapi::tbb::parallel_for / parallel_reduce(range, body) with two
// guarantees:
// - isolation: while it waits, the calling thread runs pieces of this loop
//   only, never unrelated work (another search, a task that wants a lock the
//   caller holds); it does run those pieces itself, so the loop finishes
//   even when no worker of the arena is free;
// - a task context of its own: cancellation of a task the caller runs
//   inside (a failed sibling in an enclosing parallel loop) never skips
//   ranges, so every index of the range is visited (a reduction's result
//   always covers the whole range).
// Exceptions thrown by the body reach the caller. A range too small to split
// runs as its one piece on the calling thread directly.
//
// Threading: `body` runs on several threads at once, on disjoint ranges
// (a reduction's on its own split copies, joined in range order); what it
// reads must be safe to read concurrently.
#pragma once

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace zorvanedb {

namespace isolated_detail {

// A range that does not split is one piece on the calling thread anyway:
// run it there without entering the scheduler; otherwise `run(own)` under
// isolation with a context of its own.
template <class Range, class Piece, class Run>
void run_isolated(const Range& range, Piece&& piece, Run&& run) {
  if (!range.is_divisible()) {
    if (!range.empty()) piece(range);
    return;
  }
  oneapi::tbb::this_task_arena::isolate([&] {
    oneapi::tbb::task_group_context own(oneapi::tbb::task_group_context::isolated);
    run(own);
  });
}

}  // namespace isolated_detail

template <class Range, class Body>
void isolated_parallel_for(const Range& range, const Body& body) {
  isolated_detail::run_isolated(range, body, [&](oneapi::tbb::task_group_context& own) {
    oneapi::tbb::parallel_for(range, body, own);
  });
}

template <class Range, class Body>
void isolated_parallel_reduce(const Range& range, Body& body) {
  isolated_detail::run_isolated(range, body, [&](oneapi::tbb::task_group_context& own) {
    oneapi::tbb::parallel_reduce(range, body, own);
  });
}

}  // namespace zorvanedb
