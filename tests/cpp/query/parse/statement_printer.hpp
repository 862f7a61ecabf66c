// Test printer of whole ZQL statements: the records of the statement tree in
// the structural notation of predicates and expressions (struct variants
// Name { field: value, ... } with the records' field names in declared
// order, tuple variants Name(...), lists [...], optionals None / Some(...),
// texts quoted, floats in the debug float form, 32-bit floats widened
// exactly), embedding render_predicate, render_expression and
// render_payload_filter. One line; used by the case files and the fuzz
// driver.
#pragma once

#include "query/parse/statement.hpp"

#include <string>

namespace zorvanedb::zql::testing {

std::string print_statement(const QueryStatement& statement);
std::string print_step(const PipelineStep& step);

}  // namespace zorvanedb::zql::testing
