// ZQL mutation statements over hand-made MATCH rows: the op lists each kind
// commits (read back from the log), the refusal order, and that no refusal
// grows the log.
#include "database/writes/zql_mutation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/half.hpp"
#include "query/eval/node_view.hpp"
#include "query/parse/mutation_parser.hpp"
#include "storage/memtable/payload_signature.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

using test::error_of;
using test::payload;

// The MATCH part as the tests hand it over: each row maps variables to
// node ids (read from the store the runner is given), and the runner keeps
// what it was called with.
template <typename T>
struct FakeMatch {
  std::vector<std::vector<std::pair<std::string, NodeId>>> rows;
  int calls = 0;
  std::optional<zql::QueryStatement> statement;
  std::optional<zql::QueryContext> context;
  std::optional<DatabaseError> failure;

  MatchRunner<T> runner() {
    return [this](const zql::QueryStatement& s, const MemTable<T>& table, zql::QueryContext c) {
      ++calls;
      statement = s;
      context = c;
      if (failure) throw *failure;
      std::vector<zql::QueryRow> out;
      for (const auto& cells : rows) {
        zql::QueryRow row;
        for (const auto& [name, id] : cells) {
          auto view = zql::materialize_node_view(id, table.payloads().get(id), table);
          EXPECT_TRUE(view.has_value()) << "node " << id;
          if (view) row.insert(name, zql::ResultValue::node(std::move(*view)));
        }
        out.push_back(std::move(row));
      }
      return out;
    };
  }
};

// The logged records in one line each, transaction markers as "begin" and
// "commit".
template <typename T>
std::vector<std::string> describe(const std::vector<WalEntry<T>>& entries) {
  std::vector<std::string> out;
  for (const WalEntry<T>& e : entries) {
    const auto& v = e.value();
    if (std::holds_alternative<wal::TxBegin>(v)) {
      out.push_back("begin");
    } else if (std::holds_alternative<wal::TxCommit>(v)) {
      out.push_back("commit");
    } else if (const auto* ins = e.template get_if<wal::Insert<T>>()) {
      out.push_back("insert " + std::to_string(ins->id) + " " + ins->payload);
    } else if (const auto* link = e.template get_if<wal::Link>()) {
      out.push_back("link " + std::to_string(link->src) + "->" + std::to_string(link->dst) + " " + link->label + " " +
                    std::to_string(link->weight) + " " + link->metadata);
    } else if (const auto* del = e.template get_if<wal::Delete>()) {
      out.push_back("delete " + std::to_string(del->id));
    } else if (const auto* unlink = e.template get_if<wal::Unlink>()) {
      out.push_back("unlink " + std::to_string(unlink->src) + "->" + std::to_string(unlink->dst));
    } else if (const auto* up = e.template get_if<wal::UpdatePayload>()) {
      out.push_back("payload " + std::to_string(up->id) + " " + up->payload);
    } else if (const auto* uv = e.template get_if<wal::UpdateVector<T>>()) {
      out.push_back("vector " + std::to_string(uv->id));
    } else {
      out.push_back("other");
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

class ZqlMutationTest : public test::DatabaseTest {
 protected:
  // Nodes with ids `ids` and payload {"n": id}, then an empty log.
  void nodes(std::initializer_list<NodeId> ids) {
    for (NodeId id : ids) db_->insert_with_id(id, test::kVec, payload(Json{{"n", id}}));
    db_->flush();
  }
  MutationResult run(std::string_view text, FakeMatch<float>& match) {
    return database_zql_mut<float>(*db_, text, match.runner());
  }
  MutationResult run(std::string_view text) {
    FakeMatch<float> none;
    return run(text, none);
  }
  Json payload_of(NodeId id) const {
    PayloadRef p = db_->get_payload(id);
    return p ? *p : Json("<missing>");
  }
};

TEST_F(ZqlMutationTest, CreatePredictsIdsFromTheNextIdAndCommitsOnce) {
  nodes({6});  // next id 7
  const MutationResult r = run("CREATE (a {name: 'x'})-[:knows {weight: 0.5}]->(b)");
  EXPECT_EQ(r.created_ids, (std::vector<NodeId>{7, 8}));
  EXPECT_EQ(r.affected, 3u);
  EXPECT_EQ(describe(logged()), (Lines{"begin", "insert 7 {\"name\":\"x\"}", "insert 8 {}",
                                       "link 7->8 knows 0.500000 null", "commit"}));
  EXPECT_EQ(db_->get_node(7)->vector, (std::vector<float>{0, 0}));
}

TEST_F(ZqlMutationTest, CreateOfThreeNodesAtNextId42) {
  nodes({41});
  EXPECT_EQ(run("CREATE (a), (b), (c)").created_ids, (std::vector<NodeId>{42, 43, 44}));
}

TEST_F(ZqlMutationTest, MatchCreateUsesTheFirstRowOnlyAndCreatesUnboundNodes) {
  nodes({1, 2, 3});
  FakeMatch<float> match;
  match.rows = {{{"a", 2}}, {{"a", 1}}, {{"a", 3}}};
  const MutationResult r = run("MATCH (a) CREATE (a {ignored: 1})-[:r]->(b {k: 2})", match);
  EXPECT_EQ(match.calls, 1);
  EXPECT_EQ(r.created_ids, (std::vector<NodeId>{4}));
  EXPECT_EQ(r.affected, 2u);
  EXPECT_EQ(describe(logged()), (Lines{"begin", "insert 4 {\"k\":2}", "link 2->4 r 1.000000 null", "commit"}));
  EXPECT_EQ(payload_of(2), (Json{{"n", 2}}));  // the bound node's property map is ignored

  // Without a row every node of the pattern is new.
  FakeMatch<float> empty;
  const MutationResult none = run("MATCH (a) CREATE (a)-[:r]->(b)", empty);
  EXPECT_EQ(none.created_ids, (std::vector<NodeId>{5, 6}));
  EXPECT_EQ(none.affected, 3u);
  ASSERT_TRUE(db_->get_edge(5, 6, "r").has_value());
}

TEST_F(ZqlMutationTest, MatchStatementAndContextPerKind) {
  nodes({1});
  struct Case {
    const char* text;
    std::optional<uint64_t> row_limit;
  };
  const Case cases[] = {
      {"MATCH (a)-[:r]->(b) WHERE a.n == 1 CREATE (c)", std::nullopt},
      {"MATCH (a)-[:r]->(b) WHERE a.n == 1 SET a.x == 1", 0},
      {"MATCH (a)-[:r]->(b) WHERE a.n == 1 SET VECTOR (a) == [1, 2]", 0},
      {"MATCH (a)-[:r]->(b) WHERE a.n == 1 DELETE a", 0},
      {"MATCH (a)-[:r]->(b) WHERE a.n == 1 DETACH DELETE a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeMatch<float> match;
    run(c.text, match);
    ASSERT_EQ(match.calls, 1);
    EXPECT_EQ(match.context->max_query_rows, c.row_limit);
    EXPECT_EQ(match.context->cancel_token, nullptr);
    EXPECT_EQ(match.context->memory_limit_bytes, 0u);
    EXPECT_EQ(match.context->row_overflow, zql::RowOverflow::Throw);
    // The read statement: the MATCH entry and the WHERE of the text, RETURN *.
    auto parsed = zql::parse_zql_mutation(c.text);
    const auto& m = std::get<zql::ParsedCommand::Mutation>(parsed.value->node).statement;
    const zql::QueryStatement& s = *match.statement;
    ASSERT_TRUE(std::holds_alternative<zql::QueryEntry::Match>(s.entry.node));
    EXPECT_EQ(std::get<zql::QueryEntry::Match>(s.entry.node).pattern, *m.match_pattern);
    EXPECT_EQ(s.where, m.where_predicate);
    EXPECT_TRUE(std::holds_alternative<zql::ReturnClause::Star>(s.return_clause.node));
    EXPECT_TRUE(s.steps.empty());
    EXPECT_FALSE(s.limit || s.offset || s.rank || s.explain || !s.order_by.empty());
  }
}

TEST_F(ZqlMutationTest, CreateEdgeToAnUndefinedVariableFailsBeforeTheLog) {
  nodes({1});
  zql::MutationStatement statement{std::nullopt, std::nullopt,
                                   zql::MutationAction::Create{{{"a", Json::object()}}, {{"a", "ghost", "r", 1.0f}}}};
  const uint64_t before = wal_size();
  FakeMatch<float> match;
  const DatabaseError e = error_of([&] { execute_mutation<float>(*db_, statement, match.runner()); });
  EXPECT_EQ(e.kind(), ErrorKind::QueryExecution);
  EXPECT_EQ(e.message(), "查询执行错误 (Query execution error): CREATE 边引用了未定义变量 ghost");
  EXPECT_EQ(wal_size(), before);
  EXPECT_FALSE(db_->contains_node(2));
}

TEST_F(ZqlMutationTest, SetWritesWholePayloadsWithEveryEarlierAssignmentApplied) {
  db_->insert_with_id(1, test::kVec, payload(Json{{"n", 1}, {"z", 0}}));
  db_->insert_with_id(2, test::kVec, payload("text"));
  db_->flush();
  FakeMatch<float> match;
  // Node 1 bound twice (as a and as b), node 2 holds a string.
  match.rows = {{{"a", 1}, {"b", 2}}, {{"a", 2}, {"b", 1}}};
  // The parser gives no object values; the core stores one whole.
  zql::MutationStatement statement = std::get<zql::ParsedCommand::Mutation>(
      zql::parse_zql_mutation("MATCH (a)-[]->(b) SET a.x == 0, a.w == null").value->node).statement;
  std::get<zql::MutationAction::Set>(statement.action.node).assignments[0].value = Json{{"y", {1}}};
  const MutationResult r = execute_mutation<float>(*db_, statement, match.runner());
  EXPECT_EQ(r.affected, 4u);  // two per row
  EXPECT_TRUE(r.created_ids.empty());
  EXPECT_EQ(describe(logged()),
            (Lines{"begin", "payload 1 {\"n\":1,\"x\":{\"y\":[1]},\"z\":0}",
                   "payload 1 {\"n\":1,\"w\":null,\"x\":{\"y\":[1]},\"z\":0}", "payload 2 \"text\"",
                   "payload 2 \"text\"", "commit"}));
  EXPECT_EQ(payload_of(1), (Json{{"n", 1}, {"w", nullptr}, {"x", {{"y", {1}}}}, {"z", 0}}));
  EXPECT_EQ(payload_of(2), Json("text"));
}

TEST_F(ZqlMutationTest, SetVectorChecksComeBeforeTheMatch) {
  nodes({1});
  const uint64_t before = wal_size();
  FakeMatch<float> match;
  const DatabaseError e = error_of([&] { run("MATCH (a) SET VECTOR (a) == [1, 2, 3]", match); });
  ASSERT_NE(e.get_if<err::DimensionMismatch>(), nullptr);
  EXPECT_EQ(e.get_if<err::DimensionMismatch>()->expected, 2u);
  EXPECT_EQ(e.get_if<err::DimensionMismatch>()->actual, 3u);
  EXPECT_EQ(match.calls, 0);

  zql::MutationStatement nan{zql::PathPattern{}, std::nullopt,
                             zql::MutationAction::SetVector{"a", {1.0, std::nan("")}}};
  const DatabaseError e2 = error_of([&] { execute_mutation<float>(*db_, nan, match.runner()); });
  EXPECT_EQ(e2.message(), DatabaseError(err::InvalidVector{kTxVectorNotFinite}).message());
  EXPECT_EQ(match.calls, 0);
  EXPECT_EQ(wal_size(), before);
}

TEST_F(ZqlMutationTest, KindsWithoutMatchAreRefused) {
  struct Case {
    zql::MutationAction action;
    const char* message;
  };
  const Case cases[] = {
      {zql::MutationAction::Set{{{"a", "x", Json(1)}}}, kSetWithoutMatch},
      {zql::MutationAction::SetVector{"a", {1.0, 2.0}}, kSetVectorWithoutMatch},
      {zql::MutationAction::Delete{{"a"}, false}, kDeleteWithoutMatch},
      {zql::MutationAction::Delete{{"a"}, true}, kDeleteWithoutMatch},
  };
  for (const Case& c : cases) {
    FakeMatch<float> match;
    const DatabaseError e =
        error_of([&] { execute_mutation<float>(*db_, {std::nullopt, std::nullopt, c.action}, match.runner()); });
    EXPECT_EQ(e.kind(), ErrorKind::QueryParse);
    EXPECT_EQ(e.message(), std::string("查询解析错误 (Query parse error): ") + c.message);
    EXPECT_EQ(match.calls, 0);
  }
}

TEST_F(ZqlMutationTest, DeleteKeepsFirstOccurrenceOrderAndDropsRepeats) {
  nodes({1, 2, 3});
  db_->link(1, 2, "r", 1.0f);
  db_->flush();
  FakeMatch<float> match;
  match.rows = {{{"a", 2}, {"b", 2}}, {{"a", 3}, {"b", 2}}, {{"a", 2}}};
  const MutationResult r = run("MATCH (a)-[]->(b) DELETE a, b", match);
  EXPECT_EQ(r.affected, 2u);
  EXPECT_EQ(describe(logged()), (Lines{"begin", "delete 2", "delete 3", "commit"}));
  // Without DETACH the store still drops the edges of a deleted node.
  EXPECT_FALSE(db_->get_edge(1, 2, "r").has_value());
  EXPECT_TRUE(db_->get_edges(1).empty());
}

TEST_F(ZqlMutationTest, DetachDeleteUnlinksEveryEdgeBeforeAnyDelete) {
  // Node 2: out-edges to 3 and 4, an incoming edge from 1, two parallel
  // edges from 5 (labels p and q) and a self-loop.
  nodes({1, 2, 3, 4, 5});
  db_->link(2, 3, "o1", 1.0f);
  db_->link(2, 4, "o2", 1.0f);
  db_->link(1, 2, "in", 1.0f);
  db_->link(5, 2, "p", 1.0f);
  db_->link(5, 2, "q", 1.0f);
  db_->link(2, 2, "self", 1.0f);
  db_->flush();
  FakeMatch<float> match;
  match.rows = {{{"a", 2}}};
  EXPECT_EQ(run("MATCH (a) DETACH DELETE a", match).affected, 1u);
  EXPECT_EQ(describe(logged()), (Lines{"begin", "unlink 2->3", "unlink 2->4", "unlink 2->2", "unlink 1->2",
                                       "unlink 5->2", "unlink 5->2", "unlink 2->2", "delete 2", "commit"}));
  EXPECT_FALSE(db_->contains_node(2));
  EXPECT_TRUE(db_->get_edges(5).empty());
  EXPECT_TRUE(db_->validate_graph().valid());
}

TEST_F(ZqlMutationTest, DetachDeleteOfTwoJoinedNodesRemovesBoth) {
  nodes({1, 2, 3});
  db_->link(1, 2, "r", 1.0f);
  db_->link(3, 1, "s", 1.0f);
  db_->flush();
  FakeMatch<float> match;
  match.rows = {{{"a", 1}, {"b", 2}}};
  // The source of the edge 1 -> 2 is deleted first; its unlink still comes
  // before both deletes.
  const MutationResult r = run("MATCH (a)-[:r]->(b) DETACH DELETE a, b", match);
  EXPECT_EQ(r.affected, 2u);
  EXPECT_EQ(describe(logged()), (Lines{"begin", "unlink 1->2", "unlink 3->1", "unlink 1->2", "delete 1", "delete 2",
                                       "commit"}));
  EXPECT_FALSE(db_->contains_node(1));
  EXPECT_FALSE(db_->contains_node(2));
  EXPECT_TRUE(db_->get_edges(3).empty());
  EXPECT_TRUE(db_->validate_graph().valid());
}

TEST_F(ZqlMutationTest, MatchWithoutRowsCommitsNothing) {
  nodes({1});
  for (const char* text : {"MATCH (a) SET a.x == 1", "MATCH (a) SET VECTOR (a) == [1, 2]", "MATCH (a) DELETE a",
                           "MATCH (a) DETACH DELETE a"}) {
    SCOPED_TRACE(text);
    FakeMatch<float> match;
    const MutationResult r = run(text, match);
    EXPECT_EQ(r.affected, 0u);
    EXPECT_TRUE(r.created_ids.empty());
    EXPECT_EQ(wal_size(), kWalHeaderBytes);
  }
}

TEST_F(ZqlMutationTest, RefusalOrderAndTheLogStaysUnchanged) {
  nodes({1});
  // Parse failure, read statement, then a failing MATCH run: each leaves
  // the log as it was and the lock free for the next write.
  FakeMatch<float> failing;
  failing.failure = DatabaseError(err::QueryExecution{"ZQL 结果超过 5000 行上限 (ZQL result exceeds row limit 5000)"});
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {"SET a.x == 1", "查询解析错误 (Query parse error): SET/DELETE requires a preceding MATCH clause"},
      {"MATCH (a) RETURN a",
       "API 已移除 (API removed): zql_mut(read query)；请改用 zql() 或 zql_values() (use zql() 或 zql_values() instead)"},
      {"EXPLAIN MATCH (a) RETURN a",
       "API 已移除 (API removed): zql_mut(read query)；请改用 zql() 或 zql_values() (use zql() 或 zql_values() instead)"},
      {"MATCH (a)-[:r]->(b) CREATE (c)",
       "查询执行错误 (Query execution error): ZQL 结果超过 5000 行上限 (ZQL result exceeds row limit 5000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(test::message_of([&] { run(c.text, failing); }), c.message);
    EXPECT_EQ(wal_size(), kWalHeaderBytes);
  }
  db_->insert_with_id(9, test::kVec, payload(Json::object()));  // neither lock nor guard left held

  // Closed: the gate refuses before the text is parsed.
  db_->close();
  EXPECT_EQ(error_of([&] { run("not a statement"); }).kind(), ErrorKind::DatabaseClosed);
}

TEST_F(ZqlMutationTest, ReadOnlyHandlesAreRefusedBeforeTheGate) {
  nodes({1});
  std::unique_ptr<Db> reader = reopen(AccessMode::ReadOnly);
  reader->close();  // also after close: the access mode is looked at first
  FakeMatch<float> match;
  const DatabaseError e = error_of([&] { database_zql_mut<float>(*reader, "((( not zql", match.runner()); });
  EXPECT_EQ(e.message(), "只读数据库不允许执行操作 (Read-only database operation denied): zql_mut");
}

TEST_F(ZqlMutationTest, CreatedIdsNeverReachTheLastId) {
  db_->insert_with_id(std::numeric_limits<NodeId>::max() - 2, test::kVec, payload(Json::object()));
  db_->flush();
  const DatabaseError e = error_of([&] { run("CREATE (a), (b)"); });
  EXPECT_EQ(e.message(), error_node_id_space_exhausted().message());
  EXPECT_EQ(wal_size(), kWalHeaderBytes);
  EXPECT_EQ(run("CREATE (a)").created_ids, (std::vector<NodeId>{std::numeric_limits<NodeId>::max() - 1}));

  // A sum that wraps is refused the same way.
  std::vector<PendingWrite<float>> writes;
  writes.emplace_back(pending::CreateNode{"a", Json::object()});
  writes.emplace_back(pending::CreateNode{"b", Json::object()});
  const DatabaseError wrap = error_of([&] {
    convert_pending_writes<float>(std::move(writes), std::numeric_limits<NodeId>::max(), 2, *db_->store());
  });
  EXPECT_EQ(wrap.message(), error_node_id_space_exhausted().message());
}

TEST_F(ZqlMutationTest, EveryCreatedNodeGetsItsOwnIdEvenUnderARepeatedName) {
  nodes({6});
  // Two nodes without a variable (the parser never builds this): each is
  // created under its own id, and the edge starts at the first.
  zql::MutationStatement statement{
      std::nullopt, std::nullopt,
      zql::MutationAction::Create{{{"", Json::object()}, {"", Json{{"k", 1}}}}, {{"_anon", "_anon", "self", 1.0f}}}};
  FakeMatch<float> match;
  const MutationResult r = execute_mutation<float>(*db_, statement, match.runner());
  EXPECT_EQ(r.created_ids, (std::vector<NodeId>{7, 8}));
  EXPECT_EQ(describe(logged()), (Lines{"begin", "insert 7 {}", "insert 8 {\"k\":1}", "link 7->7 self 1.000000 null",
                                       "commit"}));
}

TEST_F(ZqlMutationTest, AWriterBetweenPlanAndCommitMakesTheCommitRefuse) {
  nodes({6});
  zql::MutationAction::Create create{{{"a", Json::object()}}, {}};
  ConvertedMutation<float> converted =
      convert_pending_writes<float>(plan_create<float>(create, nullptr), 7, 2, *db_->store());
  db_->insert_with_id(7, test::kVec, payload(Json::object()));  // takes the predicted id
  const uint64_t before = wal_size();
  EXPECT_EQ(error_of([&] { db_->commit_tx(std::move(converted.tx)); }).kind(), ErrorKind::NodeAlreadyExists);
  EXPECT_EQ(wal_size(), before);
}

// SET VECTOR per element type: u64 words straight from the double, f16
// overflow refused by the commit.
class ZqlMutationElementTest : public test::TempDirTest {
 protected:
  template <typename T>
  std::unique_ptr<Database<T>> open_with_node(const std::string& name) {
    OpenOptions o;
    o.dim = 2;
    auto db = Database<T>::open(path(name), o);
    db->insert_with_id(1, std::vector<T>(2, T{}), test::payload(Json::object()));
    db->flush();
    return db;
  }
};

TEST_F(ZqlMutationElementTest, U64WordsTruncateSaturateAndKeepLargeIntegers) {
  auto db = open_with_node<uint64_t>("u64");
  FakeMatch<uint64_t> match;
  match.rows = {{{"a", 1}}};
  EXPECT_EQ(database_zql_mut<uint64_t>(*db, "MATCH (a) SET VECTOR (a) == [-3.7, 5.9]", match.runner()).affected, 1u);
  EXPECT_EQ(db->get_node(1)->vector, (std::vector<uint64_t>{0, 5}));
  database_zql_mut<uint64_t>(*db, "MATCH (a) SET VECTOR (a) == [16777217, 1e30]", match.runner());
  EXPECT_EQ(db->get_node(1)->vector, (std::vector<uint64_t>{16777217, std::numeric_limits<uint64_t>::max()}));
}

TEST_F(ZqlMutationElementTest, F16OverflowIsRefusedByTheCommit) {
  auto db = open_with_node<F16>("f16");
  FakeMatch<F16> match;
  match.rows = {{{"a", 1}}};
  const uint64_t before = std::filesystem::file_size(db->path() + ".wal");
  const DatabaseError e =
      error_of([&] { database_zql_mut<F16>(*db, "MATCH (a) SET VECTOR (a) == [70000, 1]", match.runner()); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidVector);
  EXPECT_EQ(std::filesystem::file_size(db->path() + ".wal"), before);
  database_zql_mut<F16>(*db, "MATCH (a) SET VECTOR (a) == [0.1, 1]", match.runner());
  EXPECT_EQ(db->get_node(1)->vector[0].bits, float_to_half(0.1f));
}

// An array nested one level deeper than a payload may be.
Json too_deep_value() {
  Json v = Json::array();
  for (size_t i = 0; i < kMaxJsonDepth; ++i) v = Json::array({std::move(v)});
  return v;
}

// SET plans against a plain reference (a map of each node's payload so
// far, every write a copy of it): rows whose nodes ascend, repeat, come out
// of order or are unbound, payloads that are objects or not (one nested too
// deeply), one and two assignments, on one variable or two.
TEST(ZqlSetPlanTest, PlansMatchAStraightforwardReference) {
  using zql::MutationAction;
  using zql::NodeView;
  using zql::QueryRow;
  std::mt19937_64 rng(5);
  const std::vector<Json> payloads = {Json{{"f", 0}, {"k", 1}}, Json::object(), Json{{"a", {1, 2}}, {"z", "s"}},
                                      Json("text"), Json(nullptr), Json::array({1}), Json{{"d", too_deep_value()}}};
  const std::vector<zql::SetAssignment> pool = {{"n", "f", Json(7)}, {"n", "g", Json("x")}, {"m", "f", Json(nullptr)},
                                                {"n", "f", Json{{"y", {1}}}}};
  for (int round = 0; round < 300; ++round) {
    MutationAction::Set set;
    const size_t assignments = 1 + rng() % 2;
    for (size_t a = 0; a < assignments; ++a) set.assignments.push_back(pool[rng() % pool.size()]);
    // Ascending nodes (often with gaps), or drawn at random from a few;
    // every fourth round has enough rows for the plan to use the pool.
    const bool ascending = rng() % 2 == 0;
    std::vector<QueryRow> rows(round % 4 == 3 ? kParallelSetRows + rng() % 300 : rng() % 12);
    NodeId next = 1;
    for (QueryRow& row : rows) {
      for (const char* variable : {"n", "m"}) {
        if (rng() % 5 == 0) continue;  // unbound in this row
        const NodeId id = ascending ? (next += 1 + rng() % 3) : 1 + rng() % 4;
        row.insert(variable, zql::ResultValue::node(
                                 NodeView{id, std::make_shared<const Json>(payloads[id % payloads.size()])}));
      }
    }
    std::map<NodeId, Json> current;
    std::vector<std::pair<NodeId, Json>> want;
    for (const QueryRow& row : rows) {
      for (const zql::SetAssignment& a : set.assignments) {
        const NodeView* view = row.node(a.variable);
        if (view == nullptr) continue;
        Json& payload = current.try_emplace(view->id, view->payload_json()).first->second;
        if (payload.is_object()) payload[a.field] = a.value;
        want.emplace_back(view->id, payload);
      }
    }
    const std::vector<PendingWrite<float>> got = plan_set<float>(set, rows);
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& write = std::get<pending::SetPayload>(got[i]);
      EXPECT_EQ(write.id, want[i].first) << "round " << round << " write " << i;
      EXPECT_TRUE(json_strict_equal(write.payload, want[i].second))
          << "round " << round << " write " << i << ": " << json_dump(write.payload) << " vs "
          << json_dump(want[i].second);
      // A text made with the plan is the payload's dump; the pool's road
      // (one scalar assignment over many rows) makes every one.
      if (!write.text.empty()) {
        EXPECT_EQ(write.text, json_dump(want[i].second)) << "round " << round;
      }
      const bool pooled = rows.size() >= kParallelSetRows && set.assignments.size() == 1 &&
                          !set.assignments[0].value.is_structured();
      EXPECT_EQ(write.text.empty(), !pooled) << "round " << round << " write " << i;
      // The pool judges each payload as the commit would: one within the
      // nesting limit comes signed, one beyond it is left to the commit.
      EXPECT_EQ(write.prepared, pooled && !json_too_deep(want[i].second)) << "round " << round << " write " << i;
      if (write.prepared) {
        EXPECT_EQ(write.signature, payload_signature(want[i].second)) << "round " << round << " write " << i;
      }
    }
  }
}

// A SET over many rows, whose payloads, texts, depth checks and signatures
// are made on the query pool, beside the same plan committed with all of
// that dropped (the commit dumps, checks and signs each payload itself):
// the same log records, stored bytes, values, fast tags, cache counts and
// recency, and counters. Payloads of several shapes, with strings to
// escape, rows out of id order.
TEST_F(ZqlMutationTest, PooledSetTextsCommitWhatTheCommitsOwnDumpsWould) {
  OpenOptions o;
  o.dim = 2;
  std::unique_ptr<Database<float>> other = Database<float>::open(path("other"), o);
  const size_t n = kParallelSetRows + 92;  // n % 4 == 0: the first row's node is an object with "k"
  for (Database<float>* db : {db_.get(), other.get()}) {
    for (NodeId id = 1; id <= n; ++id) {
      Json p;
      switch (id % 4) {
        case 0: p = Json{{"f", 0}, {"k", id}}; break;
        case 1: p = Json{{"s", "q\"u\\o\nt\u00e9 \xe2\x82\xac"}, {"a", {1, 2.5, nullptr}}}; break;
        case 2: p = Json{{"f", {{"deep", {true}}}}}; break;
        default: p = Json("not an object"); break;
      }
      db->insert_with_id(id, test::kVec, payload(std::move(p)));
    }
    db->flush();
  }
  FakeMatch<float> match;
  for (NodeId id = n; id >= 1; --id) match.rows.push_back({{"n", id}});
  const zql::MutationStatement statement =
      std::get<zql::ParsedCommand::Mutation>(zql::parse_zql_mutation("MATCH (n) SET n.f == 'é\"x'").value->node)
          .statement;

  const MutationResult pooled = execute_mutation<float>(*db_, statement, match.runner());

  // The other road: the same plan, each record without its text.
  LockedStore<float>& store = *other->store();
  std::vector<PendingWrite<float>> writes;
  NodeId next_id = 0;
  {
    ReadGuard lock = read_lock_recover(store.lock);
    writes = plan_set<float>(std::get<zql::MutationAction::Set>(statement.action.node),
                             match.runner()(mutation_match_statement(statement), *store.table,
                                            mutation_match_context(statement.action)));
    next_id = store.table->next_id();
  }
  ConvertedMutation<float> converted = convert_pending_writes<float>(std::move(writes), next_id, 2, store);
  size_t had_text = 0;
  size_t had_prepared = 0;
  for (TxOp<float>& op : converted.tx.ops()) {
    auto& update = std::get<tx::UpdatePayload>(op);
    had_text += update.text.empty() ? 0 : 1;
    had_prepared += update.prepared ? 1 : 0;
    update.text.clear();
    update.prepared = false;
    update.signature = 0;
  }
  EXPECT_EQ(had_text, n);
  EXPECT_EQ(had_prepared, n);
  other->commit_tx(std::move(converted.tx));

  EXPECT_EQ(pooled.affected, converted.affected);
  EXPECT_EQ(pooled.affected, n);
  const Lines records = describe(logged());
  EXPECT_EQ(records, describe(test::log_entries(other->path() + ".wal")));
  ASSERT_EQ(records.size(), n + 2);
  EXPECT_EQ(records[1], "payload " + std::to_string(n) + " {\"f\":\"é\\\"x\",\"k\":" + std::to_string(n) + "}");
  EXPECT_EQ(wal_size(), std::filesystem::file_size(other->path() + ".wal"));
  const MemTable<float>& a = *db_->store()->table;
  const MemTable<float>& b = *store.table;
  for (NodeId id = 1; id <= n; ++id) {
    EXPECT_EQ(a.payloads().raw_bytes(id), b.payloads().raw_bytes(id)) << id;
    EXPECT_TRUE(json_strict_equal(payload_of(id), *other->get_payload(id))) << id;
  }
  const PayloadStoreStats sa = a.payloads().stats();
  const PayloadStoreStats sb = b.payloads().stats();
  EXPECT_EQ(std::tie(sa.hits, sa.misses, sa.evictions, sa.lookups, sa.parsed_bytes, sa.cached_entries, sa.cached_bytes,
                     sa.inline_bytes),
            std::tie(sb.hits, sb.misses, sb.evictions, sb.lookups, sb.parsed_bytes, sb.cached_entries, sb.cached_bytes,
                     sb.inline_bytes));
  EXPECT_EQ(a.payloads().cache_recency_order(), b.payloads().cache_recency_order());
  EXPECT_EQ(a.mutation_count(), b.mutation_count());
  const std::vector<uint64_t> tags_a(a.fast_tags().begin(), a.fast_tags().end());
  const std::vector<uint64_t> tags_b(b.fast_tags().begin(), b.fast_tags().end());
  EXPECT_EQ(tags_a, tags_b);
  // The tags are those of the new payloads (the set changed every one).
  for (NodeId id = 4; id <= n; id += 4) {
    const auto slot = std::find(a.slot_to_id().begin(), a.slot_to_id().end(), id) - a.slot_to_id().begin();
    EXPECT_EQ(tags_a.at(slot), payload_signature(payload_of(id))) << id;
  }
}

// A payload nested too deeply among the rows of a pooled SET (no store can
// hold one; a runner might still hand one over) is refused by the commit's
// dry run, as the commit's own check refuses it, before anything is logged.
TEST_F(ZqlMutationTest, APooledSetOfAPayloadTooDeepIsRefusedByTheCommit) {
  const size_t n = kParallelSetRows + 8;
  for (NodeId id = 1; id <= n; ++id) db_->insert_with_id(id, test::kVec, payload(Json{{"f", 0}}));
  db_->flush();
  const uint64_t log_bytes = wal_size();
  MatchRunner<float> runner = [&](const zql::QueryStatement&, const MemTable<float>&, zql::QueryContext) {
    std::vector<zql::QueryRow> rows(n);
    for (NodeId id = 1; id <= n; ++id) {
      Json p = id == n / 2 ? Json{{"f", 0}, {"d", too_deep_value()}} : Json{{"f", 0}};
      rows[id - 1].insert("n", zql::ResultValue::node(zql::NodeView{id, std::make_shared<const Json>(std::move(p))}));
    }
    return rows;
  };
  const DatabaseError e = error_of([&] { database_zql_mut<float>(*db_, "MATCH (n) SET n.f == 1", runner); });
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(e.message(), DatabaseError::invalid_input(kJsonTooDeepMessage).message());
  EXPECT_EQ(wal_size(), log_bytes);
  for (NodeId id = 1; id <= n; ++id) EXPECT_TRUE(json_strict_equal(payload_of(id), Json{{"f", 0}})) << id;
}

}  // namespace
}  // namespace zorvanedb
