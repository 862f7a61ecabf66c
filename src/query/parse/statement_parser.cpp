/*
 * Turns ZQL text into a QueryStatement by recursive descent. One Parser cursor is passed by
 * reference through the functions and each consumes its own clause, so the order of calls in
 * parse_statement is the order of the grammar. The entry clause is chosen by the current token,
 * while patterns, filters, pipeline steps and projections are left to parsers of their own. Once
 * the whole statement has been read, the scope check runs on it. Failures leave through fail or
 * fail_with_token, so a half-filled result is not returned.
 */
#include "query/parse/statement_parser.hpp"

#include "query/parse/doc_filter_parser.hpp"
#include "query/parse/expression_parser.hpp"
#include "query/parse/lexer.hpp"
#include "query/parse/pattern_parser.hpp"
#include "query/parse/pipeline_parser.hpp"
#include "query/parse/projection_parser.hpp"
#include "query/parse/scope_check.hpp"

#include <fmt/format.h>

namespace zorvanedb::zql {

namespace {

// Literals and `$` parameters share one vector: a parameter stores 0.0 as a placeholder and
// records its position in params. `[0.5, $q, 2]` gives the vector {0.5, 0.0, 2.0} and the param
// {1, "q"}, so the vector has its final length before a value is bound.
QueryEntry::Search search_entry(Parser& parser) {
  QueryEntry::Search search;
  parser.advance();  // SEARCH
  parser.expect(TokenKind::Vector);
  parser.expect(TokenKind::LBracket);
  while (!parser.at(TokenKind::RBracket)) {
    const Token& t = parser.advance();
    if (t.is(TokenKind::DollarOp)) {
      // A text made up of `$` only has no name start. It has to be tested for, because
      // substr(npos) would throw std::out_of_range; the name is then empty.
      const size_t name_start = t.text().find_first_not_of('$');
      // Must run before the push_back below: the size at this moment is the index the placeholder
      // is about to take.
      search.params.push_back(VectorParam{search.vector.size(),
                                          name_start == std::string_view::npos ? std::string() : std::string(t.text().substr(name_start))});
      search.vector.push_back(0.0);
    } else if (std::optional<double> value = literal_number(t)) {
      search.vector.push_back(*value);
    } else {
      fail_with_token("Expected number or parameter in vector, got ", t);
    }
    // The comma is consumed if present and not demanded, so `[1, 2]` and `[1 2]` give the same
    // elements.
    if (parser.at(TokenKind::Comma)) parser.advance();
  }
  parser.expect(TokenKind::RBracket);
  parser.expect(TokenKind::Top);
  search.top_k = parser.expect_count();
  if (parser.at(TokenKind::Expand)) {
    parser.advance();
    search.expand = parse_expand_spec(parser);
  }
  return search;
}

QueryEntry::Text text_entry(Parser& parser) {
  QueryEntry::Text text;
  // TEXT has no TokenKind, nor do k1, b and ac_weight, so they are matched as words and not by
  // kind.
  parser.expect_word("text");
  const std::string kind = ascii_lower(parser.identifier());
  if (kind == "bm25") {
    text.kind = TextRecallKind::Bm25;
  } else if (kind == "ac") {
    text.kind = TextRecallKind::Ac;
  } else if (kind == "hybrid") {
    text.kind = TextRecallKind::Hybrid;
  } else {
    fail(fmt::format("未知文本召回类型 {} (Unknown text search kind)", kind));
  }
  const Token& query = parser.advance();
  if (!query.is(TokenKind::StringLit)) fail_with_token("TEXT 查询需要字符串，收到 ", query);
  text.query = query.text();
  parser.expect(TokenKind::Top);
  text.top_k = parser.expect_count();
  // The options may come in any order, and a repeated one overwrites the earlier value. The first
  // token that is none of the three ends the loop unconsumed and is left for the next clause.
  for (;;) {
    if (parser.at_word("k1")) {
      parser.advance();
      text.k1 = parser.expect_finite_f32();
    } else if (parser.at_word("b")) {
      parser.advance();
      text.b = parser.expect_finite_f32();
    } else if (parser.at_word("ac_weight")) {
      parser.advance();
      text.ac_weight = parser.expect_finite_f32();
    } else {
      return text;
    }
  }
}

// MATCH, OPTIONAL MATCH and FIND have their keywords consumed here, whereas search_entry and
// text_entry consume their own. The reference t is read again only in the failure branch, where
// the cursor has not moved.
QueryEntry entry(Parser& parser) {
  const Token& t = parser.current();
  switch (t.kind()) {
    case TokenKind::Match: parser.advance(); return QueryEntry::Match{parse_path_pattern(parser)};
    case TokenKind::Optional:
      parser.advance();
      parser.expect(TokenKind::Match);
      return QueryEntry::OptionalMatch{parse_path_pattern(parser)};
    case TokenKind::Find: parser.advance(); return QueryEntry::Find{parse_doc_filter(parser)};
    case TokenKind::Search: return search_entry(parser);
    default:
      if (parser.at_word("text")) return text_entry(parser);
      fail_with_token("Expected MATCH, OPTIONAL MATCH, FIND, SEARCH, or TEXT, got ", t);
  }
}

}  // namespace

QueryStatement parse_statement(Parser& parser) {
  QueryStatement statement;
  if (parser.at(TokenKind::Explain)) {
    parser.advance();
    statement.explain = true;
    // ANALYZE is looked for only after EXPLAIN; at the start of a statement it reaches entry() and
    // is refused there.
    if (parser.at(TokenKind::Analyze)) {
      parser.advance();
      statement.analyze = true;
    }
  }
  statement.entry = entry(parser);
  statement.steps = parse_pipeline_clauses(parser);
  if (parser.at(TokenKind::Where)) {
    parser.advance();
    statement.where = parse_predicate(parser);
  }
  // Only peeks at RANK, unlike WHERE above, because parse_rank_clause expects the keyword itself.
  if (parser.at(TokenKind::Rank)) statement.rank = parse_rank_clause(parser);
  parser.expect(TokenKind::Return);
  parse_projection_clauses(parser, statement);
  parser.expect(TokenKind::Eof);
  if (auto error = validate_query_scopes(statement)) fail(std::move(*error));
  return statement;
}

// Takes numbers only: RankClause gets no parameter list here, so a `$q` that SEARCH would accept
// is a failure in this vector.
RankClause parse_rank_clause(Parser& parser) {
  RankClause rank;
  parser.expect(TokenKind::Rank);
  rank.variable = parser.identifier();
  parser.expect(TokenKind::By);
  parser.expect(TokenKind::Vector);
  parser.expect(TokenKind::LBracket);
  while (!parser.at(TokenKind::RBracket)) {
    const Token& t = parser.advance();
    const std::optional<double> value = literal_number(t);
    if (!value) fail_with_token("Expected number in RANK vector, got ", t);
    rank.vector.push_back(*value);
    if (parser.at(TokenKind::Comma)) parser.advance();
  }
  parser.expect(TokenKind::RBracket);
  parser.expect(TokenKind::Top);
  rank.top_k = parser.expect_count();
  return rank;
}

// Without a keyword the direction is Outgoing, so writing OUTGOING out gives the same result as
// leaving it away. Any other token stays at the cursor for the caller's bracket check.
TraversalDirection parse_direction(Parser& parser) {
  if (parser.at(TokenKind::Incoming)) {
    parser.advance();
    return TraversalDirection::Incoming;
  }
  if (parser.at(TokenKind::Both)) {
    parser.advance();
    return TraversalDirection::Both;
  }
  if (parser.at(TokenKind::Outgoing)) parser.advance();
  return TraversalDirection::Outgoing;
}

ExpandSpec parse_expand_spec(Parser& parser) {
  ExpandSpec spec;
  spec.direction = parse_direction(parser);
  parser.expect(TokenKind::LBracket);
  spec.labels = parse_label_alternatives(parser);
  parser.expect(TokenKind::Star);
  spec.min_hops = parser.expect_count();
  parser.expect(TokenKind::DotDot);
  spec.max_hops = parser.expect_count();
  // Equal bounds are allowed: `*2..2` passes, while `*3..1` fails with both numbers in the
  // message.
  if (spec.max_hops < spec.min_hops) {
    fail(fmt::format("EXPAND min depth ({}) > max depth ({})", spec.min_hops, spec.max_hops));
  }
  parser.expect(TokenKind::RBracket);
  return spec;
}

ParseResult<QueryStatement> parse_zql(std::string_view text) {
  return parse_text<QueryStatement>(text, parse_statement);
}

}  // namespace zorvanedb::zql
