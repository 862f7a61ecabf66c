// The ZQL read-statement parser: text to QueryStatement.
//
//   [EXPLAIN [ANALYZE]] entry steps [WHERE predicate] [RANK ...] RETURN body
//   [ORDER BY keys] [LIMIT n] [OFFSET n]
//   entry := MATCH path | OPTIONAL MATCH path | FIND doc-filter
//          | SEARCH VECTOR "[" elements "]" TOP k [EXPAND expansion]
//          | TEXT kind 'query' TOP k { (k1 | b | ac_weight) number }
//
// Contract
// - parse_zql tokenises the text, parses one statement and returns it or
//   the first failure's message unchanged (lexer, parser or scope check);
//   callers report it as the query-parse error. Nothing partial survives.
// - parse_statement reads the clauses in their fixed order; after OFFSET
//   the current token must be Eof ("Expected Eof, got {}"), so trailing
//   text is refused. The scope check runs last.
// - Parsing the same text twice gives equal statements; parsing reads no
//   database state.
// Pure; safe from any thread.
#pragma once

#include "query/parse/cursor.hpp"
#include "query/parse/parse_result.hpp"
#include "query/parse/shared_clauses.hpp"
#include "query/parse/statement.hpp"

#include <string_view>

namespace zorvanedb::zql {

ParseResult<QueryStatement> parse_zql(std::string_view text);

// The statement at the cursor (failures thrown as ParseFailure).
QueryStatement parse_statement(Parser& parser);
// RANK var BY VECTOR "[" numbers "]" TOP k, the cursor at RANK.
RankClause parse_rank_clause(Parser& parser);
// [OUTGOING | INCOMING | BOTH] "[" [":" label {"|" label}] "*" min ".." max "]".
ExpandSpec parse_expand_spec(Parser& parser);

}  // namespace zorvanedb::zql
