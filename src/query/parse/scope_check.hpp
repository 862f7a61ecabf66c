// The scope check of a finished read statement: every name a pipeline step,
// the final WHERE, ORDER BY or RETURN uses must be bound at that point.
//
// Contract: validate_query_scopes returns nothing on success or the error
// text. A statement without pipeline steps is not examined and always
// passes; the parser builds no steps yet, so every statement passes.
// Pure; safe from any thread.
#pragma once

#include "query/parse/statement.hpp"

#include <optional>
#include <string>

namespace zorvanedb::zql {

std::optional<std::string> validate_query_scopes(const QueryStatement& statement);

}  // namespace zorvanedb::zql
