// The straightforward binding of a prepared statement, kept as the
// reference the compiled binding is compared with: copy the whole
// statement, then walk every parameter place and replace each Parameter by
// a Literal, failing at the first unusable value. Same checks, same
// messages, same result as PreparedZql::bind.
#pragma once

#include "query/parse/prepared_zql.hpp"

namespace zorvanedb::zql::testing {

QueryStatement reference_bind(const PreparedZql& prepared, const ParameterMap& values);

}  // namespace zorvanedb::zql::testing
