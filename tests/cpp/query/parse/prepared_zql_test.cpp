// Prepared statements bound from C++: the failure's displayed text, and one
// prepared statement bound from several threads at once.
#include "common/error.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zorvanedb::zql {
namespace {

PreparedZql prepare(const char* text) {
  ParseResult<QueryStatement> parsed = parse_zql(text);
  EXPECT_TRUE(parsed) << parsed.error;
  return PreparedZql(std::move(*parsed.value));
}

TEST(PreparedZql, BindingFailureIsAQueryExecutionError) {
  const PreparedZql prepared = prepare("MATCH (n) WHERE n.age > $min RETURN n");
  try {
    (void)prepared.bind({});
    FAIL() << "binding without the parameter succeeded";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::QueryExecution);
    EXPECT_EQ(e.message(),
              "查询执行错误 (Query execution error): Prepared ZQL 缺少参数 $min (Prepared ZQL is missing parameter $min)");
  }
}

// Each thread binds its own values many times; every bound statement must
// carry exactly that thread's values, and the prepared one stays as it was.
TEST(PreparedZql, ConcurrentBindingsAreIndependent) {
  const PreparedZql prepared =
      prepare("SEARCH VECTOR [$v, 0.5] TOP 3 AS h WITH h, h.a + $k AS s WHERE h.b == $name RETURN h, s");
  const std::string before = testing::print_statement(prepared.statement());
  constexpr int kThreads = 8;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const ParameterMap values{{"v", ParamValue::of_float(t + 0.25)},
                                {"k", ParamValue::of_int(t)},
                                {"name", ParamValue::of_str("thread" + std::to_string(t))}};
      for (int round = 0; round < 200; ++round) {
        const QueryStatement bound = prepared.bind(values);
        const auto& search = std::get<QueryEntry::Search>(bound.entry.node);
        const auto& with = std::get<PipelineStep::With>(bound.steps[1].node);
        const auto& sum = std::get<Expression::Binary>(with.items[1].expr.node);
        const auto& where = std::get<Predicate::Compare>(std::get<PipelineStep::Where>(bound.steps[2].node).predicate.node);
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
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(testing::print_statement(prepared.statement()), before);
}

}  // namespace
}  // namespace zorvanedb::zql
