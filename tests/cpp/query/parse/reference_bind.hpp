// The straightforward binding of a prepared statement, kept as the
// reference the compiled binding is compared with: copy the whole
// statement, rebuilding every condition and expression tree node by node
// (sharing nothing with the prepared statement, document filters copied
// too) with each Parameter replaced by a Literal, failing at the first
// unusable value. Same checks, same messages, same result as
// PreparedZql::bind, which shares what holds no parameter instead.
#pragma once

#include "query/parse/prepared_zql.hpp"

namespace zorvanedb::zql::testing {

QueryStatement reference_bind(const PreparedZql& prepared, const ParameterMap& values);

}  // namespace zorvanedb::zql::testing
