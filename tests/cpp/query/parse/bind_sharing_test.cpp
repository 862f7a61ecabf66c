// Bound statements share the prepared statement's subtrees that hold no
// parameter. Over seeded generated statements (deep AND/OR/NOT trees,
// parameters under Binary, IsNull, coalesce and aggregates, beside subtrees
// without any), binding with random maps must give what the straightforward
// reference binding gives, statement or failure; bound statements must stay
// the same after their prepared statement is gone, after a copy of them is
// rebound in place, and when many threads bind and drop them at once.
// Edits of a copy that reach shared subtrees through the rebuilt nodes
// copy them out and survive every other holder.
#include "common/error.hpp"
#include "query/parse/predicate_render.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/reference_bind.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zorvanedb::zql {
namespace {

// ZQL text of random statements over the variable n.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  std::string statement() {
    const std::string where = predicate(0);
    switch (pick(3)) {
      case 0:
        return "MATCH (n) WHERE " + where + " RETURN n, " + expression(0) + " AS r1, sum(" + expression(1) +
               ") AS r2, count(*), n.f1 ORDER BY " + expression(1) + " DESC LIMIT 5";
      case 1:
        return "FIND {x: 1} AS n WITH n, " + expression(0) + " AS s WHERE " + where + " RETURN n, s, max(" +
               expression(1) + ") AS m ORDER BY " + expression(1);
      default:
        return "MATCH (n)-[e:R]->(b) WHERE " + where + " RETURN n, b";
    }
  }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  std::string parameter() { return "$p" + std::to_string(pick(6)); }
  std::string field() { return "n.f" + std::to_string(pick(4)); }

  std::string expression(int depth) {
    switch (depth > 3 ? pick(3) : pick(7)) {
      case 0: return field();
      case 1: return parameter();
      case 2: return std::to_string(pick(100));
      case 3: return "(" + expression(depth + 1) + (pick(2) != 0 ? " + " : " * ") + expression(depth + 1) + ")";
      case 4: return "coalesce(" + expression(depth + 1) + ", " + expression(depth + 1) + ")";
      case 5: return "(" + expression(depth + 1) + (pick(2) != 0 ? " IS NULL)" : " IS NOT NULL)");
      default: return field();
    }
  }

  std::string leaf() {
    switch (pick(5)) {
      case 0: return field() + " == 'w" + std::to_string(pick(9)) + "'";
      case 1: return "n MATCHES {k: {$gt: " + std::to_string(pick(9)) + "}}";
      case 2: return expression(2) + " < " + expression(2);
      default: return field() + (pick(2) != 0 ? " >= " : " != ") + (pick(4) != 0 ? parameter() : "7");
    }
  }

  std::string predicate(int depth) {
    if (depth > 6 || pick(4) == 0) return leaf();
    std::string text;
    switch (pick(5)) {
      case 0: text = "NOT (" + predicate(depth + 1) + ")"; break;
      case 1:
      case 2: text = "(" + predicate(depth + 1) + " OR " + predicate(depth + 1) + ")"; break;
      default: text = "(" + predicate(depth + 1) + " AND " + predicate(depth + 1) + ")"; break;
    }
    return text;
  }

  std::mt19937_64 rng_;
};

ParamValue random_value(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return ParamValue::of_int(static_cast<int64_t>(rng() % 200) - 100);
    case 1: return ParamValue::of_float(std::ldexp(static_cast<double>(rng() % 1000), -3));
    case 2: return ParamValue::of_float(rng() % 2 != 0 ? std::numeric_limits<double>::infinity() : std::nan(""));
    case 3: return ParamValue::of_str("v" + std::to_string(rng() % 50));
    case 4: return ParamValue::of_bool((rng() & 1) != 0);
    case 5: return ParamValue::null();
    default: return ParamValue::of_int(static_cast<int64_t>(rng()));
  }
}

// Mostly complete maps, sometimes a name missing or an extra key.
ParameterMap random_map(const std::vector<std::string>& names, std::mt19937_64& rng) {
  ParameterMap map;
  for (const std::string& name : names) {
    if (rng() % 16 != 0) map.insert_or_assign(name, random_value(rng));
  }
  if (rng() % 10 == 0) map.insert_or_assign("extra", random_value(rng));
  return map;
}

// The rendering of a binding, or its failure.
template <class Bind>
std::string outcome(Bind&& bind, std::optional<QueryStatement>* keep = nullptr) {
  try {
    QueryStatement bound = bind();
    std::string text = testing::print_statement(bound);
    if (keep != nullptr) *keep = std::move(bound);
    return text;
  } catch (const DatabaseError& e) {
    return (e.kind() == ErrorKind::QueryExecution ? "QueryExecution: " : "other: ") + e.message();
  }
}

std::vector<std::string> generated_statements(uint64_t seed, size_t count) {
  Generator generator(seed);
  std::vector<std::string> out;
  for (size_t tries = 0; out.size() < count && tries < count * 50; ++tries) {
    std::string text = generator.statement();
    if (parse_zql(text)) out.push_back(std::move(text));
  }
  return out;
}

TEST(BindSharing, GeneratedStatementsMatchTheReferenceAndOutliveTheirPreparedStatement) {
  const std::vector<std::string> statements = generated_statements(71, 150);
  ASSERT_EQ(statements.size(), 150u) << "the generator writes statements the parser refuses";
  std::mt19937_64 rng(5);
  size_t bound_count = 0;
  size_t failures = 0;
  for (const std::string& text : statements) {
    // Bound statements kept past their prepared statement, with what they must render.
    std::vector<std::pair<QueryStatement, std::string>> kept;
    {
      auto prepared = std::make_unique<PreparedZql>(std::move(*parse_zql(text).value));
      const std::string before = testing::print_statement(prepared->statement());
      std::optional<QueryStatement> rebound;
      for (int round = 0; round < 12; ++round) {
        const ParameterMap values = random_map(prepared->parameter_names(), rng);
        std::optional<QueryStatement> ours;
        std::optional<QueryStatement> reference;
        const std::string ours_text = outcome([&] { return prepared->bind(values); }, &ours);
        const std::string reference_text =
            outcome([&] { return testing::reference_bind(*prepared, values); }, &reference);
        ASSERT_EQ(ours_text, reference_text) << text;
        ASSERT_EQ(ours.has_value(), reference.has_value()) << text;
        if (!ours) {
          ++failures;
          continue;
        }
        ASSERT_TRUE(*ours == *reference) << text;
        // A copy of the statement rebound in place must leave the copy's
        // source alone: their shared parts are never written.
        if (rebound) {
          const QueryStatement earlier = *rebound;
          const std::string earlier_text = testing::print_statement(earlier);
          prepared->bind_into(values, *rebound);
          ASSERT_EQ(testing::print_statement(*rebound), reference_text) << text;
          ASSERT_EQ(testing::print_statement(earlier), earlier_text) << text;
        } else {
          rebound = *ours;
        }
        kept.emplace_back(std::move(*ours), reference_text);
        ++bound_count;
      }
      ASSERT_EQ(testing::print_statement(prepared->statement()), before) << text;
    }
    for (const auto& [statement, expected] : kept) ASSERT_EQ(testing::print_statement(statement), expected) << text;
  }
  EXPECT_GT(bound_count, 1000u);
  EXPECT_GT(failures, 100u);
}

// Changing a copy of a bound statement through its boxed nodes (copy on
// write) changes neither the bound statement nor the prepared one.
TEST(BindSharing, ChangingACopyLeavesTheSharedTreesAlone) {
  const PreparedZql prepared(std::move(*parse_zql("MATCH (n) WHERE (n.a == 'x' OR n.b > 2) AND n.c < $p "
                                                  "RETURN n, sum(n.d * 2) AS s")
                                           .value));
  const QueryStatement bound = prepared.bind({{"p", ParamValue::of_int(3)}});
  const std::string bound_text = testing::print_statement(bound);
  const std::string prepared_text = testing::print_statement(prepared.statement());
  QueryStatement copy = bound;
  auto& both = std::get<Predicate::And>(copy.where->node);
  auto& either = std::get<Predicate::Or>(both.left->node);  // shared with the prepared statement until here
  std::get<Predicate::Compare>(either.right->node).op = CompareOp::Lt;
  auto& items = std::get<ReturnClause::Items>(copy.return_clause.node).items;
  std::get<ReturnExpr::Aggregate>(items[1].expr.node).arg->node = ReturnExpr::Variable{"n"};
  EXPECT_NE(testing::print_statement(copy), bound_text);
  EXPECT_EQ(testing::print_statement(bound), bound_text);
  EXPECT_EQ(testing::print_statement(prepared.statement()), prepared_text);
}

// Threads bind one prepared statement and drop their bindings at once,
// each with its own values; the shared subtrees' counts are touched by all.
TEST(BindSharing, ConcurrentBindingsOfALargeStatementStayExact) {
  const std::vector<std::string> statements = generated_statements(9, 4);
  ASSERT_EQ(statements.size(), 4u);
  for (const std::string& text : statements) {
    const PreparedZql prepared(std::move(*parse_zql(text).value));
    constexpr int kThreads = 8;
    std::vector<ParameterMap> maps;
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
      ParameterMap values;
      for (const std::string& name : prepared.parameter_names()) values.emplace(name, ParamValue::of_int(t * 10));
      expected.push_back(outcome([&] { return testing::reference_bind(prepared, values); }));
      maps.push_back(std::move(values));
    }
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::optional<QueryStatement> previous;
        for (int round = 0; round < 100; ++round) {
          QueryStatement bound = prepared.bind(maps[t]);
          if (testing::print_statement(bound) != expected[t]) {
            failures[t] = testing::print_statement(bound);
            return;
          }
          previous = std::move(bound);  // the earlier binding goes while others are made
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t << ": " << text;
  }
}

// Long AND/OR chains (hundreds of levels) with parameters spread along
// them: the rebuilt spine is nearly the whole tree. Bound with random maps
// they must match the reference, survive their prepared statement, and
// stay intact while copies of them are changed and dropped.
TEST(BindSharing, DeepChainsMatchTheReferenceAndSurviveEveryHolder) {
  std::mt19937_64 rng(11);
  for (const size_t leaves : {2u, 40u, 300u, 900u}) {
    std::string where;
    for (size_t i = 0; i < leaves; ++i) {
      if (i > 0) where += rng() % 3 == 0 ? " OR " : " AND ";
      switch (rng() % 4) {
        case 0: where += "n.f" + std::to_string(rng() % 4) + " == 'w'"; break;
        case 1: where += "NOT (n.f1 < $p" + std::to_string(rng() % 7) + ")"; break;
        case 2:
          where += rng() % 2 != 0 ? "n.f2 * $p" + std::to_string(rng() % 7) + " < n.f3 + $p" + std::to_string(rng() % 7)
                                  : "n.f2 + $p" + std::to_string(rng() % 7) + " IS NULL == n.f1";
          break;
        default: where += "n.f" + std::to_string(rng() % 4) + " >= $p" + std::to_string(rng() % 7); break;
      }
    }
    const std::string text = "MATCH (n) WHERE " + where + " RETURN n, n.f1 + $p0 AS s ORDER BY n.f2 * $p1";
    auto parsed = parse_zql(text);
    ASSERT_TRUE(parsed) << parsed.error;
    auto prepared = std::make_unique<PreparedZql>(std::move(*parsed.value));
    std::vector<std::pair<QueryStatement, std::string>> kept;
    for (int round = 0; round < 10; ++round) {
      const ParameterMap values = random_map(prepared->parameter_names(), rng);
      std::optional<QueryStatement> ours;
      const std::string ours_text = outcome([&] { return prepared->bind(values); }, &ours);
      ASSERT_EQ(ours_text, outcome([&] { return testing::reference_bind(*prepared, values); })) << leaves;
      if (!ours) continue;
      // A copy changed at its deepest AND/OR and then dropped leaves the binding alone.
      {
        QueryStatement copy = *ours;
        Predicate* p = &*copy.where;
        while (auto* both = std::get_if<Predicate::And>(&p->node)) p = &both->left.edit();
        while (auto* either = std::get_if<Predicate::Or>(&p->node)) p = &either->left.edit();
        *p = Predicate(Predicate::DocFilter{std::nullopt, PayloadFilter::exists("changed", true)});
        EXPECT_NE(testing::print_statement(copy), ours_text);
      }
      ASSERT_EQ(testing::print_statement(*ours), ours_text);
      kept.emplace_back(std::move(*ours), ours_text);
    }
    ASSERT_FALSE(kept.empty()) << leaves;
    prepared.reset();
    for (const auto& [statement, expected] : kept) ASSERT_EQ(testing::print_statement(statement), expected) << leaves;
    // Bound statements copied into each other and dropped in turn.
    std::vector<QueryStatement> copies;
    for (const auto& [statement, expected] : kept) copies.push_back(statement);
    kept.clear();
    const std::string first_where = render_predicate(*copies.front().where);
    for (size_t i = 0; i + 1 < copies.size(); ++i) copies[i + 1].where = copies[i].where;
    copies.erase(copies.begin());
    for (const QueryStatement& copy : copies) ASSERT_EQ(render_predicate(*copy.where), first_where) << leaves;
  }
}

// Eight threads bind one prepared statement with their own random maps
// (failures included) and hand each binding, and a copy of it, to the next
// thread, which checks and drops them while the prepared statement may
// already be gone: bound statements and their copies live on whichever
// thread holds them last.
TEST(BindSharing, BindingsHandedBetweenThreadsOutliveThePreparedStatement) {
  const std::vector<std::string> statements = generated_statements(23, 6);
  ASSERT_EQ(statements.size(), 6u);
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  for (const std::string& text : statements) {
    auto prepared = std::make_shared<const PreparedZql>(std::move(*parse_zql(text).value));
    // Per thread and round: the map and the outcome the reference gives.
    std::vector<std::vector<ParameterMap>> maps(kThreads);
    std::vector<std::vector<std::string>> expected(kThreads);
    std::mt19937_64 rng(std::hash<std::string>{}(text));
    for (int t = 0; t < kThreads; ++t) {
      for (int round = 0; round < kRounds; ++round) {
        maps[t].push_back(random_map(prepared->parameter_names(), rng));
        expected[t].push_back(outcome([&] { return testing::reference_bind(*prepared, maps[t].back()); }));
      }
    }
    // Slot t receives what thread t - 1 bound; a thread takes its slot's
    // statements over and drops them after checking them.
    struct Handed {
      std::mutex mutex;
      std::vector<std::pair<QueryStatement, std::string>> statements;
    };
    std::vector<Handed> slots(kThreads);
    std::atomic<int> finished{0};
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    std::shared_ptr<const PreparedZql> shared = std::move(prepared);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, mine = shared] () mutable {
        auto check_slot = [&] {
          std::vector<std::pair<QueryStatement, std::string>> taken;
          {
            std::lock_guard lock(slots[t].mutex);
            taken.swap(slots[t].statements);
          }
          for (const auto& [statement, text] : taken) {
            if (testing::print_statement(statement) != text && failures[t].empty()) failures[t] = "handed: " + text;
          }
        };
        for (int round = 0; round < kRounds; ++round) {
          std::optional<QueryStatement> bound;
          const std::string got = outcome([&] { return mine->bind(maps[t][round]); }, &bound);
          if (got != expected[t][round] && failures[t].empty()) failures[t] = got;
          if (bound) {
            QueryStatement copy = *bound;
            std::lock_guard lock(slots[(t + 1) % kThreads].mutex);
            slots[(t + 1) % kThreads].statements.emplace_back(std::move(*bound), got);
            slots[(t + 1) % kThreads].statements.emplace_back(std::move(copy), got);
          }
          if (round == kRounds / 2) mine.reset();  // some threads bind on with a prepared statement others let go
          if (!mine) mine = std::make_shared<const PreparedZql>(std::move(*parse_zql(text).value));
          check_slot();
        }
        ++finished;
        while (finished.load() < kThreads) check_slot();
        check_slot();
      });
    }
    shared.reset();
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(failures[t], "") << "thread " << t << ": " << text;
      EXPECT_TRUE(slots[t].statements.empty());
    }
  }
}

// Flips the operator of every comparison, editing each node on the way
// (copy on write all through the tree).
void flip_every_compare(Predicate& predicate) {
  if (auto* compare = std::get_if<Predicate::Compare>(&predicate.node)) {
    compare->op = compare->op == CompareOp::Ne ? CompareOp::Eq : CompareOp::Ne;
  } else if (auto* both = std::get_if<Predicate::And>(&predicate.node)) {
    flip_every_compare(both->left.edit());
    flip_every_compare(both->right.edit());
  } else if (auto* either = std::get_if<Predicate::Or>(&predicate.node)) {
    flip_every_compare(either->left.edit());
    flip_every_compare(either->right.edit());
  } else if (auto* negated = std::get_if<Predicate::Not>(&predicate.node)) {
    flip_every_compare(negated->inner.edit());
  }
}

// Statements whose rebuilt nodes below the root link to subtrees without
// parameters: a copy edited all through, then left alone with every other
// holder gone (prepared statement, the binding it was copied from), must
// read as the reference binding edited the same way, and the binding must
// not see the edits while it lives.
TEST(BindSharing, EditsThroughRebuiltNodesCopySharedSubtreesOutAndOutliveEveryHolder) {
  for (const char* text : {
           "MATCH (n) WHERE n.a == 'x' AND (n.b == 'y' AND n.c < $p) RETURN n",
           "MATCH (n) WHERE NOT (n.a == 'x' OR (NOT (n.b == 'y' OR n.d == 'v') AND n.c < $p)) RETURN n",
           "MATCH (n) WHERE ((n.a == 'x' OR n.d == 'z') AND n.c < $p OR n.e == 'w') AND n.f != $q RETURN n",
           "MATCH (n) WHERE n.c < $p RETURN n",
       }) {
    auto parsed = parse_zql(text);
    ASSERT_TRUE(parsed) << parsed.error;
    auto prepared = std::make_unique<PreparedZql>(std::move(*parsed.value));
    ParameterMap values;
    for (const std::string& name : prepared->parameter_names()) values.emplace(name, ParamValue::of_int(3));
    auto bound = std::make_unique<QueryStatement>(prepared->bind(values));
    QueryStatement reference = testing::reference_bind(*prepared, values);
    ASSERT_TRUE(*bound == reference) << text;
    const std::string bound_text = testing::print_statement(*bound);
    QueryStatement copy = *bound;
    flip_every_compare(*copy.where);
    flip_every_compare(*reference.where);
    EXPECT_EQ(testing::print_statement(*bound), bound_text) << text;
    prepared.reset();
    EXPECT_EQ(testing::print_statement(*bound), bound_text) << text;
    bound.reset();
    EXPECT_EQ(testing::print_statement(copy), testing::print_statement(reference)) << text;
    EXPECT_TRUE(copy == reference) << text;
  }
}

}  // namespace
}  // namespace zorvanedb::zql

namespace zorvanedb::zql {
namespace {

// The lists of a statement a binding may leave shared: pattern nodes and
// edges, RETURN items or names, ORDER BY keys, pipeline steps.
struct Lists {
  const SharedList<NodePattern>* nodes = nullptr;
  const SharedList<EdgePattern>* edges = nullptr;
  const SharedList<ReturnItem>* items = nullptr;
  const SharedList<std::string>* names = nullptr;
  const SharedList<OrderKey>* order_by = nullptr;
  const SharedList<PipelineStep>* steps = nullptr;
};

Lists lists_of(const QueryStatement& s) {
  Lists l;
  if (const auto* match = std::get_if<QueryEntry::Match>(&s.entry.node)) {
    l.nodes = &match->pattern.nodes;
    l.edges = &match->pattern.edges;
  }
  if (const auto* items = std::get_if<ReturnClause::Items>(&s.return_clause.node)) l.items = &items->items;
  if (const auto* names = std::get_if<ReturnClause::Variables>(&s.return_clause.node)) l.names = &names->names;
  l.order_by = &s.order_by;
  l.steps = &s.steps;
  return l;
}

// Two bindings share exactly the lists that hold no parameter (so a binding
// copies none of them), and changing those lists through one binding
// changes neither the other binding nor the prepared statement.
TEST(BindSharing, ListsWithoutParametersAreSharedAndCopiedOnChange) {
  struct Case {
    const char* text;
    const char* with_parameters;  // the lists that hold one: n e i v o s
  };
  const Case cases[] = {
      {"MATCH (a)-[e:R]->(b) WHERE a.x > $p RETURN a, b.y ORDER BY a.y DESC LIMIT 3", ""},
      {"MATCH (a)-[e:R]->(b) WHERE a.x > 1 RETURN a, b ORDER BY a.y * $p", "o"},
      {"MATCH (a) WHERE a.x > 1 RETURN a, a.y + $p AS z, count(*) ORDER BY a.y", "i"},
      {"FIND {x: 1} AS n WITH n, n.f1 + $p AS s WHERE s > 2 RETURN n, s ORDER BY n.f2", "s"},
      {"FIND {x: 1} AS n WHERE n.f1 > $p RETURN n ORDER BY n.f2 * $p", "o"},
  };
  for (const Case& c : cases) {
    const PreparedZql prepared(std::move(*parse_zql(c.text).value));
    const std::string prepared_text = testing::print_statement(prepared.statement());
    const QueryStatement first = prepared.bind({{"p", ParamValue::of_int(1)}});
    const QueryStatement second = prepared.bind({{"p", ParamValue::of_int(2)}});
    const std::string second_text = testing::print_statement(second);
    const Lists a = lists_of(first);
    const Lists b = lists_of(second);
    const std::string with = c.with_parameters;
    auto check = [&](const auto* x, const auto* y, char letter) {
      if (x == nullptr || x->empty()) return;
      EXPECT_EQ(x->shares_with(*y), with.find(letter) == std::string::npos) << c.text << " list " << letter;
    };
    check(a.nodes, b.nodes, 'n');
    check(a.edges, b.edges, 'e');
    check(a.items, b.items, 'i');
    check(a.names, b.names, 'v');
    check(a.order_by, b.order_by, 'o');
    check(a.steps, b.steps, 's');

    // Change every list of a copy of the first binding.
    QueryStatement changed = first;
    if (auto* match = std::get_if<QueryEntry::Match>(&changed.entry.node)) {
      match->pattern.nodes[0].variable = "zz";
      if (!match->pattern.edges.empty()) match->pattern.edges[0].labels.push_back("Q");
    }
    if (auto* items = std::get_if<ReturnClause::Items>(&changed.return_clause.node)) items->items[0].alias = "zz";
    if (auto* names = std::get_if<ReturnClause::Variables>(&changed.return_clause.node)) names->names[0] = "zz";
    if (!changed.order_by.empty()) changed.order_by[0].descending = !changed.order_by[0].descending;
    if (!changed.steps.empty()) changed.steps.edit().pop_back();
    EXPECT_NE(testing::print_statement(changed), testing::print_statement(first)) << c.text;
    EXPECT_EQ(testing::print_statement(second), second_text) << c.text;
    EXPECT_EQ(testing::print_statement(prepared.statement()), prepared_text) << c.text;
    EXPECT_TRUE(prepared.bind({{"p", ParamValue::of_int(2)}}) == second) << c.text;
  }
}

}  // namespace
}  // namespace zorvanedb::zql
