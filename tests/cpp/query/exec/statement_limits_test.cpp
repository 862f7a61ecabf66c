/*
 * These tests pin down how many rows a statement may read and return, and what happens at one row
 * more. The first group calls the limit functions directly with a parsed text, a context, a
 * dimension and an element size. The second runs whole statements over an empty store, with a fake
 * entry that supplies the rows and records the fetch count it was asked for. The recurring pattern
 * is a fetch of cap plus one, so that the extra row reveals an overflow. The last test compares
 * rows an entry merely counts with the same rows made.
 */
#include "common/log.hpp"
#include "query/exec/statement_core.hpp"
#include "query/exec/statement_limits.hpp"

#include "exec_test_util.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// An entry that delivers `available` rows binding "n" to ids 1, 2, ...
// (never more than it is asked for) and records what it was asked.
struct FakeEntry {
  // Also the id of the first row: row i binds "n" to available - i, so 11 rows come out as 11, 10,
  // down to 1. The falling ids let a test tell entry order from id order.
  uint64_t available = 0;
  // Reported with the rows, while probe answers the question asked through ordered_probe. A test
  // of a key-ordered entry sets both.
  bool ordered = false;
  bool probe = false;
  int calls = 0;
  // Holds the request of the latest run only, whereas calls adds up over the life of the fake.
  uint64_t fetch_asked = 0;

  // Both lambdas capture this, so the fake must outlive the entry made from it. Tests change the
  // fields between runs and the next run sees the new values.
  template <typename T>
  StatementEntry<T> entry() {
    StatementEntry<T> e;
    e.ordered_probe = [this](const QueryStatement&, const MemTable<T>&) { return probe; };
    e.run = [this](const QueryStatement&, const MemTable<T>&, uint64_t fetch, const std::shared_ptr<const CancelToken>&) {
      ++calls;
      fetch_asked = fetch;
      EntryRows out;
      out.ordered = ordered;
      // Stopping at fetch keeps the fake from hiding an overflow or causing a false one: with 5001
      // available and 5001 asked, the statement sees exactly one row above its cap of 5000.
      for (uint64_t i = 0; i < available && i < fetch; ++i) out.rows.push_back(bind({{"n", available - i}}));
      return out;
    };
    return e;
  }
};

// The store stays empty because the fake supplies the rows. Its element type and dimension still
// matter, since they set the cost of a row under a memory limit.
template <typename T = float>
std::vector<QueryRow> run(const std::string& text, FakeEntry& fake, QueryContext ctx = {}, uint64_t dim = 1) {
  MemTable<T> store(dim);
  return execute_plain_statement<T>(parsed(text), store, std::move(ctx), fake.entry<T>());
}

// An empty max_rows leaves the statement's own default in force, such as 5000 for a hop MATCH,
// while 0 lifts that default. The two are not interchangeable.
QueryContext with_rows(std::optional<uint64_t> max_rows, RowOverflow policy = RowOverflow::Throw) {
  QueryContext ctx;
  ctx.max_query_rows = max_rows;
  ctx.row_overflow = policy;
  return ctx;
}

TEST(StatementLimits, MemoryRowCapPerElementType) {
  // A row costs dimension times element size plus 256 bytes, and the division rounds down. With
  // 2-byte elements that is 1048576 / 512 = 2048, with 8-byte elements 1048576 / 1280 = 819.
  EXPECT_EQ(memory_row_cap(1 << 20, 128, 4), 1365u);  // 1048576 / (512 + 256)
  EXPECT_EQ(memory_row_cap(1 << 20, 128, 2), 2048u);
  EXPECT_EQ(memory_row_cap(1 << 20, 128, 8), 819u);
  EXPECT_EQ(memory_row_cap(0, 128, 4), kMax);
  // The product and the sum saturate instead of wrapping to a small cost.
  EXPECT_EQ(memory_row_cap(kMax, kMax, 8), 1u);
  // A limit smaller than one row gives a cap of 0: 100 / (4 + 256). That differs from a limit of 0
  // bytes, which means no cap at all.
  EXPECT_EQ(memory_row_cap(100, 1, 4), 0u);
}

TEST(StatementLimits, RowCapAndFetchCountByStatementAndContext) {
  struct Case {
    std::string text;
    std::optional<uint64_t> max_rows;
    uint64_t memory = 0;
    uint64_t cap;
    uint64_t fetch;
    bool pushdown;
  };
  // The smaller of the row limit and the memory cap wins, as in 10 against 20. A pushed-down LIMIT
  // replaces the row limit: OFFSET 10 plus LIMIT 5 gives 15 although max_rows is 3. ORDER BY
  // prevents the pushdown, so there the 3 stays. LIMIT 0 still fetches one row, because the fetch
  // count is cap plus one.
  const std::vector<Case> cases = {
      {"MATCH (a)-[]->(b) RETURN a", std::nullopt, 0, 5000, 5001, false},
      {"OPTIONAL MATCH (a)-[]->(b) RETURN a", std::nullopt, 0, 5000, 5001, false},
      {"MATCH (a) RETURN a", std::nullopt, 0, kMax, kMax, false},
      {"FIND {\"x\": 1} RETURN *", std::nullopt, 0, kMax, kMax, false},
      {"SEARCH VECTOR [1.0] TOP 3 RETURN *", std::nullopt, 0, kMax, kMax, false},
      {"MATCH (a)-[]->(b) RETURN a", 0, 0, kMax, kMax, false},
      {"MATCH (a) RETURN a", 10, 0, 10, 11, false},
      {"MATCH (a) RETURN a", 20, 2600, 10, 11, false},  // 2600 / (4 + 256) rows
      {"MATCH (a)-[]->(b) RETURN a LIMIT 5 OFFSET 10", 3, 0, 15, 16, true},
      {"MATCH (a)-[]->(b) RETURN a ORDER BY a.x LIMIT 5", 3, 0, 3, 4, false},
      {"MATCH (a) RETURN a LIMIT 0", std::nullopt, 0, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QueryContext ctx = with_rows(c.max_rows);
    ctx.memory_limit_bytes = c.memory;
    // Dimension 1 with 4-byte elements makes a row cost 260 bytes, which the 2600-byte case relies
    // on.
    const StatementLimits l = statement_limits(parsed(c.text), ctx, 1, 4, false);
    EXPECT_EQ(l.row_cap, c.cap);
    EXPECT_EQ(l.fetch_count, c.fetch);
    EXPECT_EQ(l.limit_pushdown, c.pushdown);
  }
}

TEST(StatementLimits, FullMaterialisationByClause) {
  // The clauses marked true cannot give a correct answer from a prefix of the rows: a sort, a
  // ranking, an aggregate or a DISTINCT may change with the last row read.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"MATCH (a) RETURN a", false},
      {"MATCH (a) RETURN *", false},
      {"MATCH (a) RETURN a.x AS y", false},
      {"MATCH (a) RETURN a ORDER BY a.x", true},
      {"MATCH (a) RANK a BY VECTOR [1.0] TOP 2 RETURN a", true},
      {"MATCH (a) RETURN count(*)", true},
      {"MATCH (a) RETURN DISTINCT a.x", true},
  };
  for (const auto& [text, full] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(needs_full_materialisation(parsed(text), false), full);
  }
  // A FIND served in key order by an ordered index needs no sort.
  EXPECT_FALSE(needs_full_materialisation(parsed("FIND {\"x\": 1} RETURN * ORDER BY _.x"), true));
}

TEST(StatementLimits, PushdownBudgetErrorsCarryTheMemoryCap) {
  QueryContext ctx;
  ctx.memory_limit_bytes = 1 << 20;
  // The LIMIT of 2000 is above the 1365 rows that 1 MiB holds at dimension 128, and the error
  // names the 1365, not the 2000.
  const DatabaseError e = error_of([&] { statement_limits(parsed("MATCH (a) RETURN a LIMIT 2000"), ctx, 128, 4, false); });
  ASSERT_NE(e.get_if<err::QueryRowBudgetExceeded>(), nullptr) << e.message();
  EXPECT_EQ(e.get_if<err::QueryRowBudgetExceeded>()->limit, 1365u);
  // 1365 itself fits.
  EXPECT_EQ(statement_limits(parsed("MATCH (a) RETURN a LIMIT 1365"), ctx, 128, 4, false).row_cap, 1365u);

  // An OFFSET + LIMIT beyond 2^64 - 1 without a memory limit carries 2^64 - 1
  // (the parser stops at 2^63 - 1 each; the fields are u64).
  QueryStatement wide = parsed("MATCH (a) RETURN a LIMIT 1 OFFSET 1");
  // The limit is set on the parsed statement directly. With the OFFSET of 1 still in place the sum
  // is one past the largest u64.
  wide.limit = kMax;
  const DatabaseError wrap = error_of([&] { statement_limits(wide, QueryContext{}, 128, 4, false); });
  ASSERT_NE(wrap.get_if<err::QueryRowBudgetExceeded>(), nullptr) << wrap.message();
  EXPECT_EQ(wrap.get_if<err::QueryRowBudgetExceeded>()->limit, kMax);
  // The largest sum that fits is accepted, and the fetch count saturates.
  wide.offset = 0;
  const StatementLimits top = statement_limits(wide, QueryContext{}, 1, 4, false);
  EXPECT_EQ(top.row_cap, kMax);
  EXPECT_EQ(top.fetch_count, kMax);
}

// The 5000 cap is checked from both sides: 5000 rows pass, and the 5001st, which the fetch count
// lets through, makes the statement fail.
TEST(StatementExecutionLimits, HopMatchDefaultCapThrowsAtOneMoreRow) {
  FakeEntry fake;
  fake.available = 5000;
  EXPECT_EQ(run("MATCH (a)-[]->(n) RETURN n", fake).size(), 5000u);
  EXPECT_EQ(fake.fetch_asked, 5001u);
  fake.available = 5001;
  EXPECT_EQ(message_of([&] { run("MATCH (a)-[]->(n) RETURN n", fake); }),
            kQueryError + "ZQL 结果超过 5000 行上限 (ZQL result exceeds row limit 5000)");
  // A single-node MATCH and a FIND are unlimited.
  fake.available = 6000;
  EXPECT_EQ(run("MATCH (n) RETURN n", fake).size(), 6000u);
  EXPECT_EQ(fake.fetch_asked, kMax);
}

TEST(StatementExecutionLimits, ThrowAndBreakAtTheHandleLimit) {
  FakeEntry fake;
  fake.available = 10;
  EXPECT_EQ(run("MATCH (n) RETURN n", fake, with_rows(10)).size(), 10u);
  fake.available = 11;
  EXPECT_EQ(message_of([&] { run("MATCH (n) RETURN n", fake, with_rows(10)); }),
            kQueryError + "ZQL 结果超过 10 行上限 (ZQL result exceeds row limit 10)");

  log::install_capture_for_tests("zorvanedb::query=warn");
  // Empties the capture first, so that the single event expected below can only come from the
  // Break run.
  log::take_captured_for_tests();
  // Eleven rows are fetched, ids 11 down to 1, and the last is cut. The result therefore ends at
  // id 2.
  const std::vector<QueryRow> partial = run("MATCH (n) RETURN n", fake, with_rows(10, RowOverflow::Break));
  // The first ten rows in entry order (the fake counts down from 11).
  ASSERT_EQ(partial.size(), 10u);
  EXPECT_EQ(dump_row(partial.front()), "n=#11");
  EXPECT_EQ(dump_row(partial.back()), "n=#2");
  const std::vector<log::CapturedEvent> events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "zorvanedb::query::zql_executor");
  EXPECT_EQ(events[0].message, "ZQL 结果超过 10 行上限 (ZQL result exceeds row limit 10)；返回明确的部分结果");

  // Steps that need every row still fail under Break, and log nothing.
  for (const char* text : {"MATCH (n) RETURN n ORDER BY n.x", "MATCH (n) RETURN count(*)",
                           "MATCH (n) RETURN DISTINCT n.x", "MATCH (n) RANK n BY VECTOR [1.0] TOP 1 RETURN n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(message_of([&] { run(text, fake, with_rows(10, RowOverflow::Break)); }),
              kQueryError + "ZQL 结果超过 10 行上限 (ZQL result exceeds row limit 10)");
  }
  // The earlier take already removed the one warning, so anything found here would come from the
  // loop above.
  EXPECT_TRUE(log::take_captured_for_tests().empty());
}

TEST(StatementExecutionLimits, LimitPushdownFetchesOffsetPlusLimitPlusOne) {
  FakeEntry fake;
  fake.available = 100;
  // A max_rows of 3 does not fail this statement, though it returns 5 rows: the pushed-down LIMIT
  // sets the cap. The fetch is 10 + 5 + 1 = 16.
  const std::vector<QueryRow> rows = run("MATCH (a)-[]->(n) RETURN n LIMIT 5 OFFSET 10", fake, with_rows(3));
  EXPECT_EQ(fake.fetch_asked, 16u);
  // Rows 11 to 15 of the entry's order (ids 90 down to 86); no overflow.
  EXPECT_EQ(dump_rows(rows), (std::vector<std::string>{"n=#90", "n=#89", "n=#88", "n=#87", "n=#86"}));

  // Running out of rows is no error. Skipping 10 of 12 leaves 2, and an OFFSET equal to the number
  // of rows leaves none.
  fake.available = 12;
  EXPECT_EQ(run("MATCH (a)-[]->(n) RETURN n LIMIT 5 OFFSET 10", fake, with_rows(3)).size(), 2u);
  EXPECT_TRUE(run("MATCH (n) RETURN n LIMIT 5 OFFSET 12", fake).empty());
  EXPECT_TRUE(run("MATCH (n) RETURN n LIMIT 0", fake).empty());
}

TEST(StatementExecutionLimits, MemoryCapOnA128DimensionStore) {
  QueryContext ctx;
  ctx.memory_limit_bytes = 1 << 20;
  FakeEntry fake;
  fake.available = 5;
  const DatabaseError e = error_of([&] { run("MATCH (n) RETURN n LIMIT 2000", fake, ctx, 128); });
  ASSERT_NE(e.get_if<err::QueryRowBudgetExceeded>(), nullptr) << e.message();
  EXPECT_EQ(e.get_if<err::QueryRowBudgetExceeded>()->limit, 1365u);
  EXPECT_EQ(fake.calls, 0);  // refused before any row is read

  // One row above the cap, without a LIMIT: the entry does run this time, and the failure is the
  // row-limit message instead of the budget error.
  fake.available = 1366;
  EXPECT_EQ(message_of([&] { run("MATCH (n) RETURN n", fake, ctx, 128); }),
            kQueryError + "ZQL 结果超过 1365 行上限 (ZQL result exceeds row limit 1365)");
  fake.available = 1365;
  EXPECT_EQ(run("MATCH (n) RETURN n", fake, ctx, 128).size(), 1365u);
  // u64 elements cost 8 bytes each: 819 rows fit.
  fake.available = 820;
  EXPECT_EQ(message_of([&] { run<uint64_t>("MATCH (n) RETURN n", fake, ctx, 128); }),
            kQueryError + "ZQL 结果超过 819 行上限 (ZQL result exceeds row limit 819)");
}

TEST(StatementExecutionLimits, CancellationAndUnboundParametersComeFirst) {
  FakeEntry fake;
  fake.available = 1;
  auto token = CancelToken::make();
  QueryContext ctx;
  ctx.cancel_token = token;
  EXPECT_EQ(run("MATCH (n) RETURN n", fake, ctx).size(), 1u);
  token->cancel();
  // This statement is both cancelled and has an unbound parameter. Expecting QueryCancelled fixes
  // the order of the two checks.
  EXPECT_NE(error_of([&] { run("SEARCH VECTOR [$q] TOP 1 RETURN *", fake, ctx); }).get_if<err::QueryCancelled>(),
            nullptr);
  QueryContext at_deadline;
  // A deadline of now has already been reached when the statement looks at it, so no waiting is
  // needed.
  at_deadline.cancel_token = CancelToken::with_deadline(MonotonicInstant::now());
  EXPECT_NE(error_of([&] { run("MATCH (n) RETURN n", fake, at_deadline); }).get_if<err::QueryCancelled>(), nullptr);
  EXPECT_EQ(message_of([&] { run("SEARCH VECTOR [$q] TOP 1 RETURN *", fake); }),
            kQueryError + kUnboundSearchMessage);
  // Only the first run reached the entry. The cancelled, expired and unbound ones stopped before
  // reading rows.
  EXPECT_EQ(fake.calls, 1);
}

TEST(StatementExecutionLimits, OrderedFindIsNotSortedAgainAndPushesLimitDown) {
  FakeEntry fake;
  fake.available = 50;
  // The probe comes before the rows and allows the LIMIT to be pushed down despite ORDER BY, hence
  // a fetch of 2 + 1 = 3. The ordered flag on the rows then spares the sort, and they stay in
  // entry order.
  fake.probe = true;
  fake.ordered = true;
  const std::vector<QueryRow> rows = run("FIND {\"x\": 1} RETURN * ORDER BY _.x LIMIT 2", fake);
  EXPECT_EQ(fake.fetch_asked, 3u);
  EXPECT_EQ(dump_rows(rows), (std::vector<std::string>{"n=#50", "n=#49"}));
}

// Rows an entry only counts (EntryRows::counted_rows, not made) go through
// the statement as the same number of empty rows made would: the same
// result rows or the same failure, over statements that count "*" alone
// (folded), count something else, group, project, DISTINCT, ORDER BY,
// OFFSET/LIMIT, and row caps below, at and above the rows, failing or
// cutting, with a memory limit too small for any charge. The reference
// entry makes every row (the road before counted rows).
TEST(StatementLimits, CountedRowsAsRowsMade) {
  struct Split {
    uint64_t made;     // rows binding "n"
    uint64_t counted;  // empty rows after them
  };
  struct Entry {
    Split split;
    bool make_counted;
    // The run lambda captures this, so the Entry has to stay alive until the statement has
    // finished.
    StatementEntry<float> entry() const {
      StatementEntry<float> e;
      e.ordered_probe = [](const QueryStatement&, const MemTable<float>&) { return false; };
      e.run = [this](const QueryStatement&, const MemTable<float>&, uint64_t fetch,
                     const std::shared_ptr<const CancelToken>&) {
        EntryRows out;
        for (uint64_t i = 0; i < split.made && i < fetch; ++i) out.rows.push_back(bind({{"n", i + 1}}));
        // Made and counted rows share one fetch budget. With 3 made, 5 counted and a fetch of 5,
        // only 2 are counted. The subtraction cannot wrap, because the loop above stops at fetch.
        const uint64_t counted = std::min(split.counted, fetch - out.rows.size());
        if (make_counted) {
          // The added rows are default-constructed and bind nothing, which is what a counted row
          // stands for.
          out.rows.resize(out.rows.size() + counted);
        } else {
          out.counted_rows = counted;
        }
        return out;
      };
      return e;
    }
  };
  const std::vector<std::string> statements = {
      "FIND {a: 1} RETURN count(*) AS c",
      "FIND {a: 1} RETURN count(*) AS c, count(*) AS d",
      "FIND {a: 1} RETURN count(*) AS c LIMIT 1 OFFSET 1",
      "FIND {a: 1} RETURN count(_.id) AS c",
      "FIND {a: 1} RETURN count(*) AS c, count(_.id) AS d",
      "FIND {a: 1} RETURN _.id, count(*) AS c",
      "FIND {a: 1} RETURN collect(_.id) AS c",
      "FIND {a: 1} RETURN _",
      "FIND {a: 1} RETURN DISTINCT _.id",
      "FIND {a: 1} RETURN _ ORDER BY _.id DESC LIMIT 3",
      "MATCH (n) RETURN count(*) AS c",
      "MATCH (n) RETURN n, count(*) AS c",
  };
  // The totals are 0, 1, 7, 3, 8 and 11, so they fall on both sides of the caps 2 and 4 and stay
  // under 20. The mixed splits let a cap of 4 land among the counted rows and a cap of 2 among the
  // made ones.
  const std::vector<Split> splits = {{0, 0}, {0, 1}, {0, 7}, {3, 0}, {3, 5}, {2, 9}};
  std::vector<QueryContext> contexts = {QueryContext{}, with_rows(4), with_rows(4, RowOverflow::Break),
                                        with_rows(2), with_rows(2, RowOverflow::Break), with_rows(20)};
  QueryContext tight;
  // One byte divided by a 260-byte row gives a cap of 0 rows.
  tight.memory_limit_bytes = 1;
  contexts.push_back(tight);
  for (const std::string& text : statements) {
    for (const Split& split : splits) {
      for (size_t c = 0; c < contexts.size(); ++c) {
        // Returns rows and error text as one list, so a single comparison covers both. If the
        // statement throws, rows was never assigned and the list holds the error line alone.
        auto outcome = [&](bool make_counted) {
          MemTable<float> store(1);
          const Entry entry{split, make_counted};
          std::vector<std::string> rows;
          const std::string error = message_of(
              [&] { rows = dump_rows(execute_plain_statement<float>(parsed(text), store, contexts[c], entry.entry())); },
              "");
          rows.push_back("error: " + error);
          return rows;
        };
        EXPECT_EQ(outcome(false), outcome(true))
            << text << ", " << split.made << " made + " << split.counted << " counted, context " << c;
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
