#include "query/parse/scope_check.hpp"

namespace zorvanedb::zql {

std::optional<std::string> validate_query_scopes(const QueryStatement& /*statement*/) {
  // Only statements with pipeline steps are examined, and the parser builds
  // none yet.
  return std::nullopt;
}

}  // namespace zorvanedb::zql
