// How the parallel stages of a query pipeline run their scans: on as many
// threads as the stage's thread count (PipelineContext::stage_threads),
// isolated, so that
// - the calling thread, while it waits, runs pieces of this scan only
//   (never unrelated work that might want a lock the caller holds), and
// - the scan has a task context of its own: a cancelled enclosing task never
//   skips ranges, so the result always covers the whole range;
// and with the run's payload meter installed on every thread that runs a
// piece, so payload reads made there count toward the run's budgets.
//
// stage_reduce(threads, meter, n, grain, body): with threads 1 the body runs
// once over [0, n) on the calling thread; otherwise a parallel_reduce over
// [0, n) (pieces of at least `grain`). When the calling thread's task arena
// already runs `threads` threads (the usual case: the default thread
// setting on an ordinary thread, whose arena has one slot per processor)
// the reduction runs there, as the database's exact scan does; otherwise on
// query_thread_pool(threads). Entering the pool's arena there would only
// move the runtime's workers into it and back out around every scan (a
// query between two of the database's searches pays that twice); the
// result does not depend on which threads run the pieces. Body is a oneTBB
// reduction body (operator()(blocked_range<uint64_t>), splitting
// constructor, join); joins run left to right, so a body that concatenates
// keeps range order.
// Exceptions of the body reach the caller (the pool's creation error too,
// when a pool is needed).
#pragma once

#include "index/isolated_reduce.hpp"
#include "query/run/pipeline_pools.hpp"
#include "storage/memtable/payload_meter.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace zorvanedb::zql {

using ScanRange = oneapi::tbb::blocked_range<uint64_t>;

namespace detail {

// A reduction body that installs the payload meter around every piece. The
// root wraps the caller's body; split copies own theirs.
template <class Body>
class MeteredBody {
 public:
  MeteredBody(Body& body, PayloadMeter* meter) : body_(&body), meter_(meter) {}
  MeteredBody(MeteredBody& other, oneapi::tbb::split)
      : own_(std::in_place, *other.body_, oneapi::tbb::split()), body_(&*own_), meter_(other.meter_) {}
  void operator()(const ScanRange& r) {
    PayloadMeterScope scope(meter_);
    (*body_)(r);
  }
  void join(MeteredBody& right) { body_->join(*right.body_); }

 private:
  std::optional<Body> own_;
  Body* body_;
  PayloadMeter* meter_;
};

}  // namespace detail

template <class Body>
void stage_reduce(uint64_t threads, PayloadMeter* meter, uint64_t n, uint64_t grain, Body& body) {
  if (n == 0) return;
  if (threads <= 1) {
    PayloadMeterScope scope(meter);
    body(ScanRange(0, n));
    return;
  }
  detail::MeteredBody<Body> metered(body, meter);
  const ScanRange range(0, n, grain == 0 ? 1 : grain);
  if (static_cast<uint64_t>(oneapi::tbb::this_task_arena::max_concurrency()) == threads) {
    isolated_parallel_reduce(range, metered);
    return;
  }
  const auto pool = query_thread_pool(threads);
  pool->run([&] { isolated_parallel_reduce(range, metered); });
}

}  // namespace zorvanedb::zql
