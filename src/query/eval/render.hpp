// The texts of expressions, RETURN and WITH items and MATCH patterns: the
// column names of results (an item's alias, else return_item_display) and
// the plan texts of EXPLAIN. The texts are output of the system and exact.
//
// - expr_display: a variable as its name, "$name", "({} {} {})" with the
//   operator's name (Add, Subtract, Multiply, Divide), "coalesce({})" with
//   ", " between arguments, "{} IS NULL" / "{} IS NOT NULL", "var.field",
//   "metric(var)" for a graph metric, "fn(var)" for every other column
//   function, and "literal" for any literal (its value is not shown).
// - return_item_display: a variable as its name, a property "var.field", a
//   scalar by expr_display, an aggregate "Count({})" ... "Collect({})".
// - projection_item_display: "DISTINCT " when the item has the flag, the
//   item's text, " AS alias" when it has one.
// - pattern_display: "({var or _}{ {filter} when filtered})" per node and
//   "-[{:labels joined by |}{*min..max}]->" per hop (always this arrow).
// - return_items_variables: the variables RETURN reads only through
//   properties (aggregates unwrapped; a bare variable or a scalar's first
//   variable is a whole use), in the order of their first property use.
//
// Threading: pure functions.
#pragma once

#include "query/parse/expression.hpp"
#include "query/parse/pattern.hpp"
#include "query/parse/projection.hpp"

#include <string>
#include <vector>

namespace zorvanedb::zql {

std::string expr_display(const Expression& expr);
void expr_display_append(std::string& out, const Expression& expr);
std::string return_item_display(const ReturnExpr& expr);
std::string projection_item_display(const ReturnItem& item);
// The column name of an item: its alias, else return_item_display.
std::string item_column_name(const ReturnItem& item);
std::string pattern_display(const PathPattern& pattern);
std::vector<std::string> return_items_variables(const std::vector<ReturnItem>& items);

}  // namespace zorvanedb::zql
