// QueryContext and CancelToken: the per-call settings of ZQL statement
// execution.
//
// Contract:
// - `QueryContext` is passed by value; the callee owns its copy and the
//   reference to the token it carries.
// - `CancelToken` is shared by reference counting between a database handle
//   and every context copied from it. Its flag may be set by any thread at
//   any time; the query engine only reads it (a plain atomic load) and never
//   resets it. The deadline is fixed when the token is made.
// - Nothing here throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>

namespace zorvanedb::zql {

// A moment on the monotonic clock, whole seconds and nanoseconds.
struct MonotonicInstant {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;  // 0 .. 999'999'999

  static MonotonicInstant now();
  // Seconds compared first, then nanoseconds.
  friend bool operator<=(const MonotonicInstant& a, const MonotonicInstant& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds <= b.nanoseconds;
  }
};

class CancelToken {
 public:
  // A token without deadline: cancelled only when `cancel` is called.
  static std::shared_ptr<CancelToken> make();
  // A token that also counts as cancelled from `deadline` on.
  static std::shared_ptr<CancelToken> with_deadline(MonotonicInstant deadline);

  void cancel() { cancelled_.store(true); }

  // True when the flag is set, or when a deadline is present and the
  // monotonic clock has reached it.
  bool is_cancelled() const;

  const std::optional<MonotonicInstant>& deadline() const { return deadline_; }

 private:
  explicit CancelToken(std::optional<MonotonicInstant> deadline) : deadline_(deadline) {}

  std::atomic<bool> cancelled_{false};
  std::optional<MonotonicInstant> deadline_;
};

enum class RowOverflow : uint8_t { Throw, Break };

struct QueryContext {
  // Row limit of the handle: absent = the default rule of statement
  // execution, 0 = unlimited.
  std::optional<uint64_t> max_query_rows;
  // Absent: no cancellation test runs.
  std::shared_ptr<const CancelToken> cancel_token;
  // 0 = no memory-based row cap.
  uint64_t memory_limit_bytes = 0;
  RowOverflow row_overflow = RowOverflow::Throw;

  // No row limit set, no token, no memory limit, policy Throw.
  static QueryContext default_context() { return QueryContext{}; }

  // True when a token is present and reports cancellation.
  bool is_cancelled() const { return cancel_token != nullptr && cancel_token->is_cancelled(); }
};

}  // namespace zorvanedb::zql
