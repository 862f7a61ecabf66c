// The MATCH entry: variables the rows carry, OPTIONAL MATCH rows, the fetch
// limit and cancellation.
#include "query/exec/match_entry.hpp"

#include "entry_test_util.hpp"

namespace zorvanedb::zql {
namespace {

using namespace test;

class MatchEntryTest : public ::testing::Test {
 protected:
  // 1 {kind 1} -r-> 2 {x 3}, 1 -r-> 3 {x 9}, 4 {kind 1} without r-edges
  // (one s-edge to 2), 5 {kind 2} -r-> 2.
  MemTable<float> store{1};
  void SetUp() override {
    put_node(store, 1, {{"kind", 1}});
    put_node(store, 2, {{"x", 3}, {"y", 1}});
    put_node(store, 3, {{"x", 9}, {"y", 2}});
    put_node(store, 4, {{"kind", 1}});
    put_node(store, 5, {{"kind", 2}});
    link(store, 1, 2, "r");
    link(store, 1, 3, "r");
    link(store, 4, 2, "s");
    link(store, 5, 2, "r");
  }
  std::vector<QueryRow> run(const std::string& text, uint64_t fetch_limit = kNoLimit,
                            const CancelToken* cancel = nullptr) {
    const QueryStatement s = parse(text);
    if (const auto* o = std::get_if<QueryEntry::OptionalMatch>(&s.entry.node)) {
      return execute_match_entry(o->pattern, s, store, fetch_limit, true, cancel);
    }
    return execute_match_entry(std::get<QueryEntry::Match>(s.entry.node).pattern, s, store, fetch_limit, false,
                               cancel);
  }
};

TEST_F(MatchEntryTest, RowsCarryEveryVariableTheStatementReads) {
  struct Case {
    const char* text;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"MATCH (a {id: 1})-[:r]->(b) RETURN a.x + b.y", {"a=1 b=2", "a=1 b=3"}},
      {"MATCH (a {id: 1})-[:r]->(b) RETURN a, b.y", {"a=1 b=2", "a=1 b=3"}},
      {"MATCH (a {id: 1})-[:r]->(b) RETURN count(b)", {"b=2", "b=3"}},
      // The ORDER BY variable after the returned ones.
      {"MATCH (a {id: 1})-[:r]->(b) RETURN a ORDER BY b.y", {"a=1 b=2", "a=1 b=3"}},
      {"MATCH (b {id: 1})-[:r]->(a) RETURN a ORDER BY b.kind", {"a=2 b=1", "a=3 b=1"}},
      {"MATCH (a {id: 1})-[:r]->(b) RANK b BY VECTOR [1] TOP 1 RETURN a", {"a=1 b=2", "a=1 b=3"}},
      {"MATCH (a {id: 1})-[:r]->(b) RETURN 1", {"", ""}},
      // c is not bound by the pattern: never a cell.
      {"MATCH (a {id: 1})-[:r]->(b) RETURN c, b", {"b=2", "b=3"}},
      {"MATCH (a {id: 1})-[:r]->(b) RETURN *", {"a=1 b=2", "a=1 b=3"}},
      {"MATCH (a {id: 1})-[:r]->(b) RETURN coalesce(b.q, a.kind)", {"b=2 a=1", "b=3 a=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows_text(run(c.text)), c.rows);
  }
}

TEST_F(MatchEntryTest, NeededVariablesInOrder) {
  const QueryStatement s = parse("MATCH (a)-[]->(b) RANK c BY VECTOR [1] TOP 1 RETURN b.x + a.y, b ORDER BY d.z, a.w");
  EXPECT_EQ(match_needed_variables(s, std::get<QueryEntry::Match>(s.entry.node).pattern),
            (std::vector<std::string>{"b", "a", "d", "c"}));
}

TEST_F(MatchEntryTest, OptionalRows) {
  struct Case {
    const char* text;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      // 4 has kind 1 and no r-edge: a row holding only a; 5 fails the filter.
      {"OPTIONAL MATCH (a {kind: 1})-[:r]->(b) RETURN a, b", {"a=1 b=2", "a=1 b=3", "a=4"}},
      // Every r-neighbour of 1 fails WHERE: the row of a alone, WHERE not applied to it.
      {"OPTIONAL MATCH (a {id: 1})-[:r]->(b) WHERE b.x > 50 RETURN a, b", {"a=1"}},
      // a is not needed: unmatched starts give rows without any cell.
      {"OPTIONAL MATCH (a)-[:r]->(b) RETURN b", {"b=2", "b=3", "", "", "", "b=2"}},
      {"OPTIONAL MATCH (a {kind: 2})-[:s]->(b) RETURN a, b", {"a=5"}},
  };
  for (const bool indexed : {false, true}) {
    if (indexed) store.property_indexes().build_hash_index("kind", store.node_source());
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.text << (indexed ? " (hash index on kind)" : ""));
      EXPECT_EQ(rows_text(run(c.text)), c.rows);
    }
  }
}

TEST_F(MatchEntryTest, OptionalRowCountsTowardTheFetchLimit) {
  EXPECT_EQ(rows_text(run("OPTIONAL MATCH (a)-[:r]->(b) RETURN a, b", 3)),
            (std::vector<std::string>{"a=1 b=2", "a=1 b=3", "a=2"}));
}

TEST_F(MatchEntryTest, FetchLimit) {
  EXPECT_EQ(rows_text(run("MATCH (a)-[:r]->(b) RETURN a, b", 2)), (std::vector<std::string>{"a=1 b=2", "a=1 b=3"}));
  EXPECT_EQ(run("MATCH (a)-[:r]->(b) RETURN a, b", 3).size(), 3u);
  EXPECT_TRUE(run("MATCH (a)-[:r]->(b) RETURN a, b", 0).empty());
  EXPECT_TRUE(run("MATCH (a) RETURN a", 0).empty());
  // A single-node pattern follows the id order of the scan.
  EXPECT_EQ(ids_under(run("MATCH (a) RETURN a"), "a"), (std::vector<NodeId>{1, 2, 3, 4, 5}));
}

TEST_F(MatchEntryTest, Cancellation) {
  const std::shared_ptr<CancelToken> flag = CancelToken::make();
  flag->cancel();
  const std::shared_ptr<CancelToken> deadline = CancelToken::with_deadline(MonotonicInstant::now());
  const std::shared_ptr<CancelToken> idle = CancelToken::make();
  for (const CancelToken* token : {flag.get(), deadline.get()}) {
    EXPECT_EQ(message_of([&] { run("MATCH (a)-[:r]->(b) RETURN a, b", kNoLimit, token); }), kCancelled);
    // Consulted before the first start even when no row may be kept.
    EXPECT_EQ(message_of([&] { run("MATCH (a) RETURN a", 0, token); }), kCancelled);
  }
  EXPECT_EQ(run("MATCH (a)-[:r]->(b) RETURN a, b", kNoLimit, idle.get()).size(), 3u);
  // No start at all: the token is never consulted.
  EXPECT_TRUE(run("MATCH (a {id: 99})-[:r]->(b) RETURN a", kNoLimit, flag.get()).empty());
}

}  // namespace
}  // namespace zorvanedb::zql
