// A binding's rebuilt nodes that own nothing outside their block are freed
// with it, unvisited; every other node is taken apart. Statements whose
// nodes do own something (texts too long to sit inside their strings,
// links to shared subtrees, coalesce lists) must bind as the reference
// binding does, stay the same through copies, moves and rebinding after
// the prepared statement is gone, and leave no memory behind.
#include "common/error.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/reference_bind.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb::zql {
namespace {

// The rendering of a binding, or its failure.
template <class Bind>
std::string outcome(Bind&& bind) {
  try {
    return testing::print_statement(bind());
  } catch (const DatabaseError& e) {
    return (e.kind() == ErrorKind::QueryExecution ? "QueryExecution: " : "other: ") + e.message();
  }
}

// Texts longer than any string keeps inside itself.
const std::string kLongVar = "vertex_with_a_rather_long_name";
const std::string kLongField = "field_with_a_long_name_as_well";
const std::string kLongWord = "a word far too long to be kept inside the string";

// A condition of 24 comparisons without parameters.
std::string large_subtree() {
  std::string text = "n.k0 == 0";
  for (int i = 1; i < 24; ++i) {
    text += (i % 3 == 0 ? " OR n.k" : " AND n.k") + std::to_string(i) + " == " + std::to_string(i);
  }
  return text;
}

// Statements whose bound nodes own heap texts, link shared subtrees or
// hold lists, beside the plain shapes.
std::vector<std::string> statements() {
  const std::string v = kLongVar;
  const std::string f = v + "." + kLongField;
  return {
      // Leaves without parameters holding long texts, copied into the block.
      "MATCH (" + v + ") WHERE " + f + " == '" + kLongWord + "' AND " + v + ".x > $a OR " + f + " != 'w' RETURN " +
          v,
      // A long field beside a parameter, and long string values bound.
      "MATCH (" + v + ") WHERE " + f + " == $a AND (" + f + " < $b OR NOT (" + v + ".y == $a)) RETURN " + v,
      // A subtree without parameters shared by every binding, under rebuilt nodes.
      "MATCH (n) WHERE (n.a == 1 AND (n.b == 'x' OR n.c > 2)) OR (n.d == $a AND NOT (n.e == 3 AND n.f == 4)) RETURN n",
      // Small subtrees without parameters, copied into the block, holding
      // long texts, a document filter or an expression with shared operands.
      "MATCH (n) WHERE ((n.a == '" + kLongWord + "' OR NOT (n." + kLongField + " > 1)) AND n.b == $b) OR "
      "((n MATCHES {k: 1} AND n.a == 1) OR n.c == $a) OR (n.d * 2 + 1 > 3 AND n.e > $a) RETURN n",
      // A subtree without parameters too large to copy, shared.
      "MATCH (n) WHERE (" + large_subtree() + ") OR n.x == $a RETURN n",
      // Parameters under Binary, IsNull and coalesce, in WHERE, WITH, ORDER BY and RETURN.
      "MATCH (n) WHERE n.z * 2 > (n." + kLongField + " + $a) * coalesce(n.y, $b) AND n.w != ($b IS NOT NULL) "
      "RETURN n, n.q + $a AS r ORDER BY coalesce(n.q, $b)",
      "FIND {x: 1} AS n WITH n, n." + kLongField + " * $a AS s WHERE s < $b AND n MATCHES {k: {$gt: 3}} RETURN n, "
      "sum(s + $a) AS t",
  };
}

// Maps binding both names, with short and long texts, numbers and nulls.
std::vector<ParameterMap> maps() {
  std::vector<ParameterMap> out;
  const std::vector<std::pair<ParamValue, ParamValue>> pairs = {
      {ParamValue::of_int(3), ParamValue::of_float(0.5)},
      {ParamValue::of_str(kLongWord), ParamValue::of_str("short")},
      {ParamValue::of_str("s"), ParamValue::of_str(kLongWord + kLongWord)},
      {ParamValue::null(), ParamValue::of_bool(true)},
  };
  for (const auto& [a, b] : pairs) {
    ParameterMap map;
    map.emplace("a", a);
    map.emplace("b", b);
    out.push_back(std::move(map));
  }
  return out;
}

// The bytes the allocator holds for the program (glibc; 0 elsewhere).
size_t heap_in_use() {
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

TEST(BindTeardown, OwningNodesMatchTheReferenceThroughEveryHolderAfterThePreparedStatementGoes) {
  for (const std::string& text : statements()) {
    auto parsed = parse_zql(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error;
    for (const ParameterMap& values : maps()) {
      auto prepared = std::make_unique<PreparedZql>(std::move(*parse_zql(text).value));
      // Only the names the statement has: the maps bind a and b.
      ParameterMap map;
      for (const std::string& name : prepared->parameter_names()) map.emplace(name, values.at(name));
      const std::string expected = outcome([&] { return testing::reference_bind(*prepared, map); });
      ASSERT_EQ(expected.find("QueryExecution"), std::string::npos) << text << ": " << expected;

      ParameterMap other;
      for (const std::string& name : prepared->parameter_names()) other.emplace(name, maps()[1].at(name));
      std::optional<QueryStatement> bound = prepared->bind(map);
      QueryStatement copy = *bound;
      QueryStatement rebound = prepared->bind(other);
      prepared->bind_into(map, rebound);  // its places rebuilt in a block of their own
      prepared.reset();
      EXPECT_EQ(testing::print_statement(*bound), expected) << text;
      QueryStatement moved = std::move(*bound);
      bound.reset();  // the moved-from statement goes first
      EXPECT_EQ(testing::print_statement(moved), expected) << text;
      EXPECT_EQ(testing::print_statement(copy), expected) << text;
      EXPECT_EQ(testing::print_statement(rebound), expected) << text;
      EXPECT_TRUE(moved == copy && copy == rebound) << text;
    }
  }
}

TEST(BindTeardown, BindingsAndTheirDropLeaveNoMemoryBehind) {
  // A node left out of its block's teardown while it owns a text or a link
  // to a shared subtree would keep memory after every binding is gone.
  for (const std::string& text : statements()) {
    auto parsed = parse_zql(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error;
    const PreparedZql prepared(std::move(*parsed.value));
    std::vector<ParameterMap> bindings;
    for (const ParameterMap& values : maps()) {
      ParameterMap map;
      for (const std::string& name : prepared.parameter_names()) map.emplace(name, values.at(name));
      bindings.push_back(std::move(map));
    }
    auto bind_all = [&] {
      for (const ParameterMap& map : bindings) {
        QueryStatement bound = prepared.bind(map);
        QueryStatement copy = bound;
        prepared.bind_into(map, copy);
      }
    };
    bind_all();  // the per-thread scratch lists reach their size
    const size_t before = heap_in_use();
    for (int round = 0; round < 50; ++round) bind_all();
    EXPECT_EQ(heap_in_use(), before) << text;
  }
}

}  // namespace
}  // namespace zorvanedb::zql
