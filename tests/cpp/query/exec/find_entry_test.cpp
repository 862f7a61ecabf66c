// The FIND entry: candidate sources, the re-test and its waiver, the
// binding column, the ordered-index road against sorting, cancellation.
#include "query/exec/find_entry.hpp"

#include "entry_test_util.hpp"
#include "index/property/index_key.hpp"
#include "query/eval/memory_budget.hpp"
#include "query/eval/ordering.hpp"

namespace zorvanedb::zql {
namespace {

using namespace test;

// Each test gets a fresh store with the ten nodes below and no index, so rows come from a scan
// until the test builds an index itself. What a test expects of the unindexed road must therefore
// be gathered before its build call.
class FindEntryTest : public ::testing::Test {
 protected:
  MemTable<float> store{1};
  PropertyIndexSet& set() { return store.property_indexes(); }
  void SetUp() override {
    // score: numbers (3 and 3.0 tie), a string, booleans, null, an array and
    // a missing member.
    put_node(store, 1, {{"age", 40}, {"name", "x"}, {"score", 7}});
    put_node(store, 2, {{"age", 30}, {"name", "y"}, {"score", 3}});
    put_node(store, 3, {{"age", 35}, {"name", "x"}, {"score", "high"}});
    put_node(store, 4, {{"age", 31}, {"name", "x"}, {"score", true}});
    // Shares age 30 with node 2, so an equality on age yields two rows, and it has no score at
    // all.
    put_node(store, 5, {{"age", 30}, {"name", "z"}});
    put_node(store, 6, {{"age", 50}, {"name", "x"}, {"score", 3.0}});
    // The name is a number here, so no query for a name string may return this node.
    put_node(store, 7, {{"age", 45}, {"name", 5}, {"score", nullptr}});
    put_node(store, 8, {{"age", 29}, {"name", "x"}, {"score", Json::array({1})}});
    put_node(store, 9, {{"age", 33}, {"name", "y"}, {"score", false}});
    put_node(store, 10, {{"age", 60}, {"name", "x"}, {"score", -1}});
  }
  // The filter passed on is a part of the parsed statement, so the statement must stay alive for
  // the whole call.
  FindEntryResult run(const std::string& text, uint64_t fetch_limit = kNoLimit, const CancelToken* cancel = nullptr) {
    const QueryStatement s = parse(text);
    return execute_find_entry(std::get<QueryEntry::Find>(s.entry.node).filter, s, store, fetch_limit, cancel);
  }
  // Reads the node ids under "_", the column RETURN * binds, so it suits only texts of that form.
  std::vector<NodeId> ids(const std::string& text, uint64_t fetch_limit = kNoLimit) {
    return ids_under(run(text, fetch_limit).rows, "_");
  }
  // A running total over the life of the store; tests compare it with an earlier reading.
  uint64_t lookups() const { return store.payloads().stats().lookups; }
};

TEST_F(FindEntryTest, BindingColumn) {
  struct Case {
    const char* text;
    std::optional<std::string> column;
  };
  // The first variable in reading order names the column: coalesce(b.x, a.y) gives b, not a, and a
  // literal before m.age is passed over. Without a variable the column is "_", and count(*) alone
  // gives "*".
  const std::vector<Case> cases = {
      {"FIND {age: 30} RETURN *", "_"},
      {"FIND {age: 30} RETURN n, m", "n"},
      {"FIND {age: 30} RETURN n.name, m.age", "n"},
      {"FIND {age: 30} RETURN count(*)", "*"},
      {"FIND {age: 30} RETURN coalesce(b.x, a.y)", "b"},
      {"FIND {age: 30} RETURN 1", "_"},
      {"FIND {age: 30} RETURN 1, m.age", "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QueryStatement s = parse(c.text);
    EXPECT_EQ(find_binding_column(s.return_clause), c.column);
    const FindEntryResult r = run(c.text);
    if (*c.column == "*") {
      // Rows that are only counted are not made.
      EXPECT_TRUE(r.rows.empty());
      EXPECT_EQ(r.counted_rows, 2u);
    } else {
      ASSERT_EQ(r.rows.size(), 2u);
      EXPECT_EQ(r.counted_rows, 0u);
      EXPECT_EQ(rows_text(r.rows), (std::vector<std::string>{*c.column + "=2", *c.column + "=5"}));
    }
  }
  // A clause with no items gives no column at all, unlike RETURN 1, which falls back to "_".
  EXPECT_EQ(find_binding_column(ReturnClause(ReturnClause::Variables{})), std::nullopt);
}

TEST_F(FindEntryTest, HashAnswerIsExactOnlyWithoutWhere) {
  set().build_hash_index("name", store.node_source());
  // Plant node 2 (name "y") under "x": the waived re-test keeps it.
  IndexTree& tree = set().hash["name"];
  const std::string key = *encode_index_key(Json("x"));
  const IdSpan held = *tree.find(key);
  IdList posting(held.begin(), held.end());
  // The posting of "x" is 1, 3, 4, 6, 8, 10, so placing 2 after the first entry keeps the ids
  // ascending. The list is a copy, since the span only views what the tree holds and put replaces
  // it.
  posting.insert(posting.begin() + 1, 2);
  tree.put(key, std::move(posting));
  EXPECT_EQ(ids("FIND {name: 'x'} RETURN *"), (std::vector<NodeId>{1, 2, 3, 4, 6, 8, 10}));
  // With WHERE every candidate is tested again.
  EXPECT_EQ(ids("FIND {name: 'x'} WHERE _.age > 0 RETURN *"), (std::vector<NodeId>{1, 3, 4, 6, 8, 10}));
}

TEST_F(FindEntryTest, HashAnswerIsCutAtTheFetchLimit) {
  set().build_hash_index("name", store.node_source());
  uint64_t before = lookups();
  EXPECT_EQ(ids("FIND {name: 'x'} RETURN *", 2), (std::vector<NodeId>{1, 3}));
  // Six nodes hold "x" but only two payloads are looked up: an exact answer can be cut before any
  // row is read.
  EXPECT_EQ(lookups() - before, 2u);
  // A value no node holds: no row and no scan.
  before = lookups();
  EXPECT_TRUE(ids("FIND {name: 'nobody'} RETURN *").empty());
  // An empty answer from the index is final; falling back to a scan would raise the counter.
  EXPECT_EQ(lookups(), before);
  // A fetch limit of 0 reads nothing.
  EXPECT_TRUE(ids("FIND {age: {$gt: 0}} RETURN *", 0).empty());
  EXPECT_EQ(lookups(), before);
}

// Cutting the candidates to two before the re-test would leave nodes 2 and 5, both of age 30, and
// so no row at all.
TEST_F(FindEntryTest, RangeCandidatesAreNeverCutBeforeTheReTest) {
  set().build_ordered_index("age", store.node_source());
  // The exclusive bound keeps the key 30 (nodes 2 and 5), which the re-test
  // rejects; the limit counts accepted rows.
  EXPECT_EQ(ids("FIND {age: {$gt: 30}} RETURN *", 2), (std::vector<NodeId>{4, 9}));
  // The rows follow the index, by ascending age from 31 to 60, not by id.
  EXPECT_EQ(ids("FIND {age: {$gt: 30}} RETURN *"), (std::vector<NodeId>{4, 9, 3, 1, 7, 6, 10}));
}

TEST_F(FindEntryTest, SourcesAgreeOnTheRows) {
  const std::vector<std::string> texts = {
      "FIND {name: 'x'} RETURN *", "FIND {age: 30} RETURN *", "FIND {age: {$gte: 33}, name: 'x'} RETURN *",
      "FIND {age: {$lt: 35}} RETURN *", "FIND {name: 'x', score: 3} RETURN *", "FIND {id: 7} RETURN *",
  };
  std::vector<std::vector<NodeId>> plain;
  for (const std::string& t : texts) {
    std::vector<NodeId> got = ids(t);
    // Sources may differ in row order, so only the sets are compared: ages under 35 are 8, 2, 5,
    // 4, 9 by age but 2, 4, 5, 8, 9 by id.
    std::sort(got.begin(), got.end());
    plain.push_back(got);
  }
  set().build_hash_index("name", store.node_source());
  set().build_ordered_index("age", store.node_source());
  set().build_composite_index({"name", "age"}, store.node_source());
  set().build_bitmap_index("score", store.node_source());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    std::vector<NodeId> got = ids(texts[i]);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, plain[i]);
  }
}

// The rows of the sorting road: FIND without the ordered index, then ORDER BY.
std::vector<NodeId> sorted_road(const MemTable<float>& store, const std::string& text, uint64_t keep = kNoLimit) {
  const QueryStatement s = parse(text);
  FindEntryResult r = execute_find_entry(std::get<QueryEntry::Find>(s.entry.node).filter, s, store, kNoLimit, nullptr);
  // Guards the reference itself: once an ordered index serves the key, this would no longer be the
  // sorting road.
  EXPECT_FALSE(r.ordered_by_index);
  QueryMemoryBudget budget;
  sort_result_rows(r.rows, s.order_by, budget);
  // The cut comes after the sort; a fetch limit given to the entry would drop rows in candidate
  // order instead.
  if (r.rows.size() > keep) r.rows.resize(keep);
  return ids_under(r.rows, "_");
}

TEST_F(FindEntryTest, OrderedIndexGivesTheRowsOfSorting) {
  // The variable before the member does not matter, as "whatever" shows. The last two texts filter
  // on the same member they order by.
  const std::vector<std::string> texts = {
      "FIND {age: {$gt: 0}} RETURN * ORDER BY n.score",
      "FIND {age: {$gt: 0}} RETURN * ORDER BY n.score DESC",
      "FIND {name: 'x'} RETURN * ORDER BY whatever.score",
      "FIND {score: {$gte: 3}} RETURN * ORDER BY n.score",
      "FIND {score: {$lt: 4}} RETURN * ORDER BY n.score DESC",
  };
  std::vector<std::vector<NodeId>> want;
  // Has to run before the score index is built below.
  for (const std::string& t : texts) want.push_back(sorted_road(store, t));
  EXPECT_EQ(want[0], (std::vector<NodeId>{10, 2, 6, 1, 3, 4, 9, 5, 7, 8}));
  // DESC reverses the groups but not the ties inside them: 5, 7, 8 and 4, 9 and 2, 6 stand as they
  // do ascending. Walking the index backwards node by node would turn them round.
  EXPECT_EQ(want[1], (std::vector<NodeId>{5, 7, 8, 4, 9, 3, 1, 2, 6, 10}));
  set().build_ordered_index("score", store.node_source());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const FindEntryResult r = run(texts[i]);
    EXPECT_TRUE(r.ordered_by_index);
    EXPECT_EQ(ids_under(r.rows, "_"), want[i]);
    // Each limit must give a prefix of the full order, even inside a tie: ascending, limit 6 ends
    // between the Booleans of nodes 4 and 9 and must keep 4.
    for (uint64_t limit : {0u, 1u, 3u, 6u}) {
      std::vector<NodeId> head = want[i];
      // Only shrinks: a text with fewer matches than the limit keeps them all, where a plain
      // resize would pad with zeros.
      if (head.size() > limit) head.resize(limit);
      EXPECT_EQ(ids(texts[i], limit), head) << "fetch limit " << limit;
    }
  }
}

TEST_F(FindEntryTest, OrderedIndexOnlyForOnePropertyKey) {
  set().build_ordered_index("score", store.node_source());
  set().build_ordered_index("id", store.node_source());
  // In turn: a second sort key, a RANK clause, an expression instead of a bare member, and the id,
  // which is refused although an index of that name was built.
  for (const char* text : {"FIND {age: {$gt: 0}} RETURN * ORDER BY n.score, n.age",
                           "FIND {age: {$gt: 0}} RANK n BY VECTOR [1] TOP 3 RETURN * ORDER BY n.score",
                           "FIND {age: {$gt: 0}} RETURN * ORDER BY n.score + 1",
                           "FIND {age: {$gt: 0}} RETURN * ORDER BY n.id DESC"}) {
    SCOPED_TRACE(text);
    const QueryStatement s = parse(text);
    EXPECT_FALSE(ordered_index_candidates(s, std::get<QueryEntry::Find>(s.entry.node).filter, store));
    EXPECT_FALSE(run(text).ordered_by_index);
  }
}

TEST(FindEntryOrder, IndexKeysSharedByDistinctIntegers) {
  // 2^53 + 1 and 2^53 share one ordered key; sorting tells them apart.
  MemTable<float> store(1);
  // The larger value sits under the smaller id, so taking the shared key's nodes in id order would
  // give 3, 1, 2 ascending instead of 3, 2, 1.
  put_node(store, 1, {{"v", 9007199254740993ull}});
  put_node(store, 2, {{"v", 9007199254740992ull}});
  put_node(store, 3, {{"v", 1}});
  const std::string asc = "FIND {v: {$gt: 0}} RETURN * ORDER BY n.v";
  const std::string desc = asc + " DESC";
  const std::vector<NodeId> want_asc = sorted_road(store, asc), want_desc = sorted_road(store, desc);
  EXPECT_EQ(want_asc, (std::vector<NodeId>{3, 2, 1}));
  store.property_indexes().build_ordered_index("v", store.node_source());
  // Limit 2 ascending ends inside the shared key: both its nodes must be compared by value before
  // the cut, or node 1 would take the place of node 2.
  for (uint64_t limit : {1u, 2u, 3u}) {
    const QueryStatement a = parse(asc), d = parse(desc);
    // Both statements carry the same filter text, so the one taken from the ascending statement
    // serves for both.
    const auto& filter = std::get<QueryEntry::Find>(a.entry.node).filter;
    std::vector<NodeId> head_asc(want_asc.begin(), want_asc.begin() + limit);
    std::vector<NodeId> head_desc(want_desc.begin(), want_desc.begin() + limit);
    EXPECT_EQ(ids_under(execute_find_entry(filter, a, store, limit, nullptr).rows, "_"), head_asc) << limit;
    EXPECT_EQ(ids_under(execute_find_entry(filter, d, store, limit, nullptr).rows, "_"), head_desc) << limit;
  }
}

TEST_F(FindEntryTest, Cancellation) {
  set().build_hash_index("name", store.node_source());
  const std::shared_ptr<CancelToken> flag = CancelToken::make();
  flag->cancel();
  // A deadline of now has already passed when the query starts, so it must fail with the same
  // message as the raised flag.
  const std::shared_ptr<CancelToken> deadline = CancelToken::with_deadline(MonotonicInstant::now());
  for (const CancelToken* token : {flag.get(), deadline.get()}) {
    EXPECT_EQ(message_of([&] { run("FIND {age: {$gt: 0}} RETURN *", kNoLimit, token); }), kCancelled);
    // A fetch limit of 0 does not hide the cancellation: the token is consulted before the limit
    // ends the work.
    EXPECT_EQ(message_of([&] { run("FIND {age: {$gt: 0}} RETURN *", 0, token); }), kCancelled);
    // No candidate at all: the token is never consulted.
    EXPECT_TRUE(run("FIND {name: 'nobody'} RETURN *", kNoLimit, token).rows.empty());
  }
  // A token that never fires must not change the result: all ten ages are above 0.
  const std::shared_ptr<CancelToken> idle = CancelToken::make();
  EXPECT_EQ(run("FIND {age: {$gt: 0}} RETURN *", kNoLimit, idle.get()).rows.size(), 10u);
}

}  // namespace
}  // namespace zorvanedb::zql
