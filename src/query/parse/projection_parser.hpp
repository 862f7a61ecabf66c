// The projection clauses that close a read statement: the RETURN body,
// ORDER BY, LIMIT and OFFSET, in this fixed order.
//
// Contract
// - parse_projection_clauses runs after RETURN has been consumed and fills
//   return_clause, order_by, limit and offset of the statement; a clause is
//   read only when its first token is current, and the cursor is left on
//   the first token after them.
// - A RETURN list of bare variables (no alias, no DISTINCT) is stored as
//   Variables; any other list as Items. DISTINCT belongs to the one item it
//   precedes. Aggregate words form aggregates only as RETURN items.
// Failures are thrown as ParseFailure. Threading: one Parser per thread.
#pragma once

#include "query/parse/cursor.hpp"
#include "query/parse/projection.hpp"
#include "query/parse/statement.hpp"

#include <vector>

namespace zorvanedb::zql {

void parse_projection_clauses(Parser& parser, QueryStatement& statement);
ReturnItem parse_return_item(Parser& parser);
OrderKey parse_order_key(Parser& parser);
// The keys after ORDER BY, at least one.
std::vector<OrderKey> parse_order_by(Parser& parser);

}  // namespace zorvanedb::zql
