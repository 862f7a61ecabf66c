// The ZQL mutation entry: text to ParsedCommand, and the mutation clauses.
//
//   mutation := CREATE create-pattern
//             | MATCH path [WHERE predicate] action
//   action   := CREATE create-pattern | SET assignment {"," assignment}
//             | SET VECTOR "(" var ")" "==" "[" number {"," number} [","] "]"
//             | DELETE var {"," var} | DETACH DELETE var {"," var}
//   create-pattern := chain {"," chain}
//   chain    := node { "-" "[" [":" label] [property-map] "]" "->" node }
//   node     := "(" [ident] [property-map] ")"
//   assignment := var "." field "==" json-value
//
// Contract
// - parse_zql_mutation decides read or mutation: text starting with SET,
//   DELETE or DETACH fails; CREATE is a mutation; MATCH is one when a
//   CREATE, SET, DELETE or DETACH comes at bracket balance 0 before any
//   RETURN at balance 0; everything else is parsed as a read statement by
//   parse_statement (its Read result equals parse_zql's statement).
// - After a mutation's action the current token must be Eof ("Expected
//   Eof, got {}"): no part of a mutation's text is ever left unread.
// - CREATE finds variables through a hash map beside the node list, so a
//   CREATE of n patterns costs O(n). A variable given two different
//   non-empty property objects fails; the first non-empty one is kept.
// - No scope check runs on mutation variables; the database core resolves
//   them when it runs the mutation.
// Pure; safe from any thread. Failures are the returned message.
#pragma once

#include "query/parse/cursor.hpp"
#include "query/parse/mutation.hpp"
#include "query/parse/parse_result.hpp"

#include <string_view>

namespace zorvanedb::zql {

ParseResult<ParsedCommand> parse_zql_mutation(std::string_view text);

// The pieces, the cursor at their first token (failures thrown as
// ParseFailure).
MutationAction::Create parse_create_pattern(Parser& parser);
Json parse_property_map(Parser& parser);
std::vector<SetAssignment> parse_set_assignments(Parser& parser);
std::vector<double> parse_vector_literal(Parser& parser);
std::vector<std::string> parse_delete_list(Parser& parser);

}  // namespace zorvanedb::zql
