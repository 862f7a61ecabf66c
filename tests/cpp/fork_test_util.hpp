// fork() for tests whose child process runs code that may use the task
// scheduler.
#pragma once

#include <oneapi/tbb/global_control.h>
#include <unistd.h>

#include <new>

namespace zorvanedb::test {

// The scheduler does not survive a fork taken while the parent's worker
// threads are still busy: the child copies their state but not the threads,
// and may wait forever for one of them. So the parent's workers are joined
// first (the scheduler starts them again on its next use); when something
// else still holds them the fork goes ahead as before. Returns fork()'s value.
inline pid_t fork_with_workers_joined() {
  oneapi::tbb::task_scheduler_handle handle{oneapi::tbb::attach{}};
  (void)oneapi::tbb::finalize(handle, std::nothrow);
  return ::fork();
}

}  // namespace zorvanedb::test
