// Prepared statements bound from C++: the failure's displayed text, and one
// prepared statement bound from several threads at once.
#include "common/error.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/reference_bind.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace zorvanedb::zql {
namespace {

// Parses the text and moves the resulting statement into a PreparedZql. EXPECT_TRUE records a
// failed parse together with its error and the text, but lets the function go on, as a function
// that returns a value needs.
PreparedZql prepare(const char* text) {
  ParseResult<QueryStatement> parsed = parse_zql(text);
  EXPECT_TRUE(parsed) << parsed.error << "\n" << text;
  // The return below dereferences parsed.value whether or not the first parse worked, so a failed
  // result is replaced by that of a short statement. The failure recorded above still fails the
  // test.
  if (!parsed) parsed = parse_zql("MATCH (n) RETURN n");  // keeps the failing test running
  return PreparedZql(std::move(*parsed.value));
}

TEST(PreparedZql, BindingFailureIsAQueryExecutionError) {
  const PreparedZql prepared = prepare("MATCH (n) WHERE n.age > $min RETURN n");
  try {
    (void)prepared.bind({});
    // FAIL leaves the test body with a fatal failure. Without it, a bind that returned normally
    // would skip the catch block and the test would pass with nothing checked.
    FAIL() << "binding without the parameter succeeded";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::QueryExecution);
    // The whole text is compared, so the prefix for the error kind and both language halves are
    // fixed along with the parameter name.
    EXPECT_EQ(e.message(),
              "查询执行错误 (Query execution error): Prepared ZQL 缺少参数 $min (Prepared ZQL is missing parameter $min)");
  }
}

// Each thread binds its own values many times; every bound statement must
// carry exactly that thread's values, and the prepared one stays as it was.
TEST(PreparedZql, ConcurrentBindingsAreIndependent) {
  // The three parameters stand in different places: an element of the search vector, the right
  // side of a WITH item and the right side of a WHERE comparison.
  const PreparedZql prepared =
      prepare("SEARCH VECTOR [$v, 0.5] TOP 3 AS h WITH h, h.a + $k AS s WHERE h.b == $name RETURN h, s");
  const std::string before = testing::print_statement(prepared.statement());
  constexpr int kThreads = 8;
  // One slot for each thread, sized before the first thread starts. A thread writes just its own
  // element and the vector never grows, so no lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and outlives the threads, which are joined before the test body ends.
    threads.emplace_back([&, t] {
      const ParameterMap values{{"v", ParamValue::of_float(t + 0.25)},
                                {"k", ParamValue::of_int(t)},
                                {"name", ParamValue::of_str("thread" + std::to_string(t))}};
      for (int round = 0; round < 200; ++round) {
        const QueryStatement bound = prepared.bind(values);
        const auto& search = std::get<QueryEntry::Search>(bound.entry.node);
        // The indexes fix the layout of the bound statement: WITH at step 1, WHERE at step 2. A
        // std::get on another alternative would throw out of the thread function and end the
        // process, not just fail the test.
        const auto& with = std::get<PipelineStep::With>(bound.steps[1].node);
        const auto& sum = std::get<Expression::Binary>(with.items[1].expr.node);
        const auto& where = std::get<Predicate::Compare>(std::get<PipelineStep::Where>(bound.steps[2].node).predicate.node);
        // Thread 3, for example, must find 3.25 in the vector, the integer 3 and the text
        // "thread3". Quarters are exact in a double, so == is sound here. An empty params list
        // shows that no vector parameter is still waiting for its value.
        const bool ok = search.vector[0] == t + 0.25 && search.params.empty() &&
                        *sum.right == Expression(Expression::Literal{ParamValue::of_int(t)}) &&
                        where.right == Expression(Expression::Literal{ParamValue::of_str("thread" + std::to_string(t))});
        if (!ok) {
          failures[t] = testing::print_statement(bound);
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Failures are reported here, after the joins, so the main thread alone reads the slots and
  // makes the assertions.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(testing::print_statement(prepared.statement()), before);
}

// The binding or its failure text.
template <class Bind>
std::string outcome(Bind&& bind) {
  // The binding runs inside the try block, so a DatabaseError becomes text that can be compared
  // like a printed statement. Exceptions of other types pass through and fail the test.
  try {
    return testing::print_statement(bind());
  } catch (const DatabaseError& e) {
    return "failure: " + e.message();
  }
}

// Parameters in every place, under every kind of node that can hold one,
// beside subtrees without parameters; each statement bound with maps of
// every value kind must give what the straightforward reference binding
// gives (statement or failure text).
TEST(PreparedZql, BindingMatchesTheReferenceBinding) {
  const char* statements[] = {
      "MATCH (n) WHERE n.a > $a AND (n.b == 'x' OR NOT (n.c <= $b)) AND n MATCHES {k: {$gt: 1}} RETURN n",
      "MATCH (a)-[e:R]->(b) WHERE (a.x == 1 AND b.y == 2) OR a.z != $a RETURN a, b ORDER BY a.x + $b DESC LIMIT 3",
      "FIND {x: 1} AS h WITH h, coalesce(h.a, $a, h.b * $b) AS s, h.c AS c WHERE s IS NOT NULL == $c RETURN h, s",
      "FIND {x: 1} AS h WITH h WHERE h.e * (h.a + $a) * $a IS NULL == true AND NOT (h.d == 4) RETURN h ORDER BY h.a - $b",
      "MATCH (n) RETURN sum(n.price * $a) AS total, n.name, $b AS l, count(*), max(coalesce(n.q, $c)) AS m",
      "SEARCH VECTOR [$a, 0.5, $b] TOP 3 AS h WITH h, h.p * $c AS s WHERE h.q > $c RETURN h",
      "MATCH (n) WHERE n.a == $a OR n.a == $a OR n.b == $b RETURN n ORDER BY coalesce(n.a, 1)",
      "MATCH (n) WHERE n.a == 1 RETURN n, $a + 1 AS k",
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The first five maps vary the kinds of a, b and c and include infinities and a NaN for the
  // finite checks. The sixth lacks b, so statements naming $b must report it missing. The last
  // adds z, which no statement names, so it must be reported as unexpected.
  const ParameterMap maps[] = {
      {{"a", ParamValue::of_int(7)}, {"b", ParamValue::of_float(0.5)}, {"c", ParamValue::of_str("t")}},
      {{"a", ParamValue::of_bool(true)}, {"b", ParamValue::null()}, {"c", ParamValue::of_int(-3)}},
      {{"a", ParamValue::of_float(2.25)}, {"b", ParamValue::of_float(inf)}, {"c", ParamValue::of_float(1.5)}},
      {{"a", ParamValue::of_float(-inf)}, {"b", ParamValue::of_float(std::nan(""))}, {"c", ParamValue::of_int(1)}},
      {{"a", ParamValue::of_str("s")}, {"b", ParamValue::of_int(2)}, {"c", ParamValue::of_float(inf)}},
      {{"a", ParamValue::of_int(1)}, {"c", ParamValue::of_int(1)}},
      {{"a", ParamValue::of_int(1)}, {"b", ParamValue::of_int(2)}, {"c", ParamValue::of_int(3)},
       {"z", ParamValue::of_int(4)}},
  };
  for (const char* text : statements) {
    const PreparedZql prepared = prepare(text);
    for (const ParameterMap& full : maps) {
      ParameterMap values;  // the map's entries for the statement's names, and any extra key
      for (const auto& [name, value] : full) {
        const auto& names = prepared.parameter_names();
        // Names the statement doesn't use are dropped, or the check for unexpected parameters
        // would end the binding before a value is looked at. The last statement names just $a, so
        // the first map shrinks to a = 7. z is let through on purpose.
        if (name == "z" || std::find(names.begin(), names.end(), name) != names.end()) values.emplace(name, value);
      }
      EXPECT_EQ(outcome([&] { return prepared.bind(values); }),
                outcome([&] { return testing::reference_bind(prepared, values); }))
          << text;
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
