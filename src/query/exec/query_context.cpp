/*
 * Reads the monotonic clock and tells whether a token counts as cancelled, by its flag or by its
 * deadline.
 */
#include "query/exec/query_context.hpp"

namespace zorvanedb::zql {

MonotonicInstant MonotonicInstant::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return MonotonicInstant{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

std::shared_ptr<CancelToken> CancelToken::make() {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<CancelToken>(new CancelToken(std::nullopt));
}

std::shared_ptr<CancelToken> CancelToken::with_deadline(MonotonicInstant deadline) {
  return std::shared_ptr<CancelToken>(new CancelToken(deadline));
}

bool CancelToken::is_cancelled() const {
  // Testing the flag first saves the clock read once it is set.
  if (cancelled_.load()) return true;
  return deadline_.has_value() && *deadline_ <= MonotonicInstant::now();
}

}  // namespace zorvanedb::zql
