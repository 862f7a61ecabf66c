/*
 * Checks the settings a statement runs under and the two ways it gets cancelled: a flag raised
 * through a token that context copies share, and a deadline compared with the monotonic clock.
 */
#include "query/exec/query_context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zorvanedb::zql {
namespace {

TEST(QueryContext, DefaultHasNoLimitNoTokenAndThrows) {
  const QueryContext ctx = QueryContext::default_context();
  EXPECT_FALSE(ctx.max_query_rows.has_value());
  EXPECT_EQ(ctx.cancel_token, nullptr);
  EXPECT_EQ(ctx.memory_limit_bytes, 0u);
  EXPECT_EQ(ctx.row_overflow, RowOverflow::Throw);
  EXPECT_FALSE(ctx.is_cancelled());
}

TEST(CancelToken, FlagSetByAnotherThreadIsSeenThroughEveryCopy) {
  auto token = CancelToken::make();
  QueryContext ctx;
  ctx.cancel_token = token;
  const QueryContext copy = ctx;
  EXPECT_FALSE(copy.is_cancelled());
  // join() returns before the flag is read, so the checks below cannot race with the write.
  std::thread([&] { token->cancel(); }).join();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(ctx.is_cancelled());
}

TEST(CancelToken, DeadlineCountsFromTheInstantItself) {
  struct Case { int64_t add_seconds; int64_t add_nanos; bool cancelled; };
  // Read once for all cases. A later monotonic reading is never earlier than this, so the zero
  // offset must already count as reached.
  const MonotonicInstant now = MonotonicInstant::now();
  for (const Case& c : {Case{0, 0, true}, Case{-1, 0, true}, Case{3600, 0, false}, Case{0, -1, true}}) {
    MonotonicInstant d{now.seconds + c.add_seconds, now.nanoseconds + c.add_nanos};
    // Borrows a second to keep nanoseconds non-negative: {10, -1} becomes {9, 999999999}.
    if (d.nanoseconds < 0) { d.nanoseconds += 1'000'000'000; d.seconds -= 1; }
    EXPECT_EQ(CancelToken::with_deadline(d)->is_cancelled(), c.cancelled)
        << c.add_seconds << "s " << c.add_nanos << "ns";
  }
}

TEST(MonotonicInstant, SecondsCompareBeforeNanoseconds) {
  EXPECT_TRUE((MonotonicInstant{1, 999'999'999} <= MonotonicInstant{2, 0}));
  EXPECT_FALSE((MonotonicInstant{2, 0} <= MonotonicInstant{1, 999'999'999}));
  EXPECT_TRUE((MonotonicInstant{2, 5} <= MonotonicInstant{2, 5}));
}

}  // namespace
}  // namespace zorvanedb::zql
