/*
 * Turns the tokens after RETURN into a ReturnClause, sort keys and two row counts. Each function
 * looks at the parser's current token, consumes what belongs to it and leaves the cursor on the
 * next one, so the calls must follow clause order on one Parser. Items are first gathered as full
 * ReturnItems; the list is reduced to plain names only once every item has proved bare.
 */
#include "query/parse/projection_parser.hpp"

#include "query/parse/expression_parser.hpp"

namespace zorvanedb::zql {

namespace {

// A variable or property becomes its own item value; anything else a Scalar.
ReturnExpr return_value(Expression expr) {
  // The strings are moved out of expr, which is this function's own value and is passed on whole
  // only in the Scalar case.
  if (auto* v = std::get_if<Expression::Variable>(&expr.node)) return ReturnExpr::Variable{std::move(v->name)};
  if (auto* p = std::get_if<Expression::Property>(&expr.node)) {
    return ReturnExpr::Property{std::move(p->var), std::move(p->field)};
  }
  return ReturnExpr::Scalar{std::move(expr)};
}

// Writes fn only when it returns true, so a caller may read fn only after a true result.
bool aggregate_word(TokenKind kind, AggregateFunction& fn) {
  switch (kind) {
    case TokenKind::Count: fn = AggregateFunction::Count; return true;
    case TokenKind::Sum: fn = AggregateFunction::Sum; return true;
    case TokenKind::Avg: fn = AggregateFunction::Avg; return true;
    case TokenKind::Min: fn = AggregateFunction::Min; return true;
    case TokenKind::Max: fn = AggregateFunction::Max; return true;
    case TokenKind::Collect: fn = AggregateFunction::Collect; return true;
    default: return false;
  }
}

ReturnClause return_body(Parser& parser) {
  if (parser.at(TokenKind::Star)) {
    parser.advance();
    return ReturnClause::Star{};
  }
  std::vector<ReturnItem> items;
  items.push_back(parse_return_item(parser));
  while (parser.at(TokenKind::Comma)) {
    parser.advance();
    items.push_back(parse_return_item(parser));
  }
  // "RETURN a, b" keeps bare true and is stored as the names a and b; "RETURN a, b AS x" stops at
  // the second item and stays Items.
  bool bare = true;
  for (const ReturnItem& item : items) {
    if (item.alias || item.distinct || !std::holds_alternative<ReturnExpr::Variable>(item.expr.node)) {
      bare = false;
      break;
    }
  }
  if (!bare) return ReturnClause::Items{std::move(items)};
  ReturnClause::Variables variables;
  variables.names.reserve(items.size());
  for (ReturnItem& item : items) {
    variables.names.push_back(std::move(std::get<ReturnExpr::Variable>(item.expr.node).name));
  }
  return variables;
}

}  // namespace

ReturnItem parse_return_item(Parser& parser) {
  bool distinct = false;
  if (parser.at(TokenKind::Distinct)) {
    parser.advance();
    distinct = true;
  }
  AggregateFunction fn;
  std::optional<ReturnExpr> value;
  if (aggregate_word(parser.current().kind(), fn)) {
    parser.advance();
    // An aggregate word commits the item to this form: the parenthesis is now required.
    parser.expect(TokenKind::LParen);
    std::optional<ReturnExpr> arg;
    if (parser.at(TokenKind::Star)) {
      parser.advance();
      arg.emplace(ReturnExpr::Variable{"*"});
    } else {
      // The argument goes through parse_expression, not parse_return_item, so DISTINCT and AS are
      // not handled inside the parentheses.
      arg.emplace(return_value(parse_expression(parser)));
    }
    parser.expect(TokenKind::RParen);
    value.emplace(ReturnExpr::Aggregate{fn, std::move(*arg)});
  } else {
    value.emplace(return_value(parse_expression(parser)));
  }
  std::optional<std::string> alias;
  if (parser.at(TokenKind::As)) {
    parser.advance();
    alias = parser.identifier();
  }
  return ReturnItem{std::move(alias), std::move(*value), distinct};
}

OrderKey parse_order_key(Parser& parser) {
  OrderKey key{parse_expression(parser), false};
  if (parser.at(TokenKind::Desc)) {
    parser.advance();
    key.descending = true;
  } else if (parser.at(TokenKind::Asc)) {
    // ASC is consumed but not recorded, so "x" and "x ASC" give equal keys.
    parser.advance();
  }
  return key;
}

std::vector<OrderKey> parse_order_by(Parser& parser) {
  std::vector<OrderKey> keys;
  keys.push_back(parse_order_key(parser));
  while (parser.at(TokenKind::Comma)) {
    parser.advance();
    keys.push_back(parse_order_key(parser));
  }
  return keys;
}

void parse_projection_clauses(Parser& parser, QueryStatement& statement) {
  statement.return_clause = return_body(parser);
  if (parser.at(TokenKind::Order)) {
    parser.advance();
    parser.expect(TokenKind::By);
    statement.order_by = parse_order_by(parser);
  }
  // LIMIT is tested once, before OFFSET; a LIMIT written after OFFSET is left unread under the
  // cursor.
  if (parser.at(TokenKind::Limit)) {
    parser.advance();
    statement.limit = parser.expect_count();
  }
  if (parser.at(TokenKind::Offset)) {
    parser.advance();
    statement.offset = parser.expect_count();
  }
}

}  // namespace zorvanedb::zql
