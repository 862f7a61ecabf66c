// The scope check of a finished read statement: every name a pipeline step,
// the final WHERE, ORDER BY or RETURN uses must be bound at that point.
//
// Contract
// - validate_query_scopes returns nothing on success or the error text. A
//   statement without pipeline steps is not examined and always passes.
// - Two name sets are followed through the steps: the NodeSet scope (starts
//   as {"_"}, the entry's output) and the scalar aliases of the latest WITH.
//   A WITH replaces both; other steps add their output to the NodeSet scope.
//   The statement-level RANK is not examined.
// - A WITH item whose expression is the variable "_" is not looked up: "_"
//   always names the current NodeSet, so chained renames (AS a AS b) pass.
// - Only the first variable of a WITH item's expression is looked up.
// - The name collectors append in written order, depth first, duplicates
//   kept; a DocFilter adds its variable when it has one, Parameter and
//   Literal add nothing.
// Recurses over predicate and expression trees (at most kMaxTreeHeight
// levels). Pure; safe from any thread.
#pragma once

#include "query/parse/statement.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zorvanedb::zql {

std::optional<std::string> validate_query_scopes(const QueryStatement& statement);

void predicate_variables(const Predicate& predicate, std::vector<std::string>& names);
void expression_variables(const Expression& expression, std::vector<std::string>& names);
// The first name expression_variables would append, if any.
std::optional<std::string> first_expression_variable(const Expression& expression);

}  // namespace zorvanedb::zql
