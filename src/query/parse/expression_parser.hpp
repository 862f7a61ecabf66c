// The ZQL condition and expression grammar (recursive descent).
//
//   predicate     := and-predicate { OR and-predicate }
//   and-predicate := unary { AND unary }
//   unary         := NOT unary | "(" predicate ")" | doc-filter
//                  | expression MATCHES doc-filter   (expression a plain variable)
//                  | expression compare-op expression
//   expression    := term { ("+" | "-") term } [ IS [NOT] NULL ]
//   term          := primary { ("*" | "/") primary }
//   primary       := literal | $param | "(" expression ")" | function "(" name ")"
//                  | coalesce "(" expression { "," expression } ")" | name | name "." name
//
// Contract
// - OR, AND and the arithmetic operators associate to the left; nothing is
//   flattened or reordered.
// - Each condition (parse_predicate), NOT operand, parenthesised expression
//   and coalesce raises the parser's nesting counter for its extent; above
//   128 the parse fails with "Parser recursion depth exceeded".
// - A tree that would be higher than kMaxTreeHeight fails with the same
//   message, so every tree built here is at most that high.
// - On success exactly the construct's tokens are consumed.
// Failures are thrown as ParseFailure. Threading: one Parser per thread.
#pragma once

#include "query/parse/cursor.hpp"
#include "query/parse/expression.hpp"

namespace zorvanedb::zql {

Predicate parse_predicate(Parser& parser);
Expression parse_expression(Parser& parser);

}  // namespace zorvanedb::zql
