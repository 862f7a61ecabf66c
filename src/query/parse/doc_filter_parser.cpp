/*
 * Reads filters by recursive descent over the parser's cursor: doc_filter handles one braced
 * filter, calls itself for the members of $or and $and, and passes operator entries to
 * parse_doc_operator, which reads most operands through the JSON functions. Each level returns its
 * tree with its height, since the And nodes added on the way up can make the tree higher than the
 * brace nesting the guard counts. Failures leave by exception, so a partly built tree is dropped
 * on the way out.
 */
#include "query/parse/doc_filter_parser.hpp"

#include <algorithm>

namespace zorvanedb::zql {

namespace {

constexpr std::string_view kFilterTooDeep = "Parser recursion depth exceeded (doc filter nesting too deep)";
constexpr std::string_view kJsonTooDeep = "Parser recursion depth exceeded (JSON nesting too deep)";

struct SizedFilter {
  PayloadFilter filter;
  size_t height;  // levels of the tree, the leaves counted
};

// The height of a node over children of the given heights.
size_t height_above(size_t child_height) {
  const size_t height = child_height + 1;
  if (height > kMaxJsonDepth) fail(std::string(kFilterTooDeep));
  return height;
}

// Operators whose operand is checked by PayloadFilter::parse; parse_doc_operator builds the nodes
// of the others itself.
bool is_range_or_time(const std::string& op) {
  return op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte" || op == "$after" || op == "$afterEq" ||
         op == "$before" || op == "$beforeEq";
}

// Consumes the operand before testing its kind, so a failure can show that token after the
// message.
PayloadFilter text_operand(Parser& parser, FilterKind kind, const std::string& field, std::string_view message) {
  const Token& t = parser.advance();
  if (!t.is(TokenKind::StringLit)) fail_with_token(message, t);
  return PayloadFilter::text_match(kind, field, std::string(t.text()));
}

SizedFilter doc_filter(Parser& parser) {
  NestingGuard guard(parser, kFilterTooDeep);
  parser.expect(TokenKind::LBrace);
  std::vector<PayloadFilter> conditions;
  // Height of the highest condition so far; 0 only while there are no conditions.
  size_t tallest = 0;
  while (!parser.at(TokenKind::RBrace)) {
    const Token& t = parser.current();
    if (t.is(TokenKind::Ident) || t.is(TokenKind::StringLit) || t.is(TokenKind::Rank)) {
      std::string field = parser.field_name();
      parser.expect(TokenKind::Colon);
      if (parser.at(TokenKind::LBrace)) {
        parser.advance();
        while (!parser.at(TokenKind::RBrace)) {
          const Token& op = parser.advance();
          // Once a field's value opens with a brace only operators may follow, so an object as a
          // plain value is refused here.
          if (!op.is(TokenKind::DollarOp)) fail_with_token("Expected $operator, got ", op);
          parser.expect(TokenKind::Colon);
          // Each operator becomes a condition of its own: {a: {$gt: 1, $lt: 5}} gives two leaves,
          // joined at the end by one And of height 2.
          conditions.push_back(parse_doc_operator(parser, field, std::string(op.text())));
          tallest = std::max<size_t>(tallest, 1);
          if (parser.at(TokenKind::Comma)) parser.advance();
        }
        parser.expect(TokenKind::RBrace);
      } else {
        Json value = parse_json_value(parser);
        conditions.push_back(PayloadFilter::eq(std::move(field), std::move(value)));
        tallest = std::max<size_t>(tallest, 1);
      }
    } else if (t.is(TokenKind::DollarOp) && (t.text() == "$or" || t.text() == "$and")) {
      const bool any = t.text() == "$or";
      parser.advance();
      parser.expect(TokenKind::Colon);
      parser.expect(TokenKind::LBracket);
      std::vector<PayloadFilter> children;
      size_t child_height = 0;
      while (!parser.at(TokenKind::RBracket)) {
        SizedFilter child = doc_filter(parser);
        child_height = std::max(child_height, child.height);
        children.push_back(std::move(child.filter));
        if (parser.at(TokenKind::Comma)) parser.advance();
      }
      parser.expect(TokenKind::RBracket);
      // An empty list leaves child_height at 0 and counts as height 1. For $or over {a: 1} and {b:
      // 2, c: 3} the children are 1 and 2 high, so this node is 3.
      tallest = std::max(tallest, height_above(child_height));
      conditions.push_back(any ? PayloadFilter::any_of(std::move(children))
                               : PayloadFilter::all_of(std::move(children)));
    } else {
      fail_with_token("Unexpected token in doc filter: ", t);
    }
    if (parser.at(TokenKind::Comma)) parser.advance();
  }
  parser.expect(TokenKind::RBrace);
  // Also reached by {a: {}}, whose operator object adds no condition.
  if (conditions.empty()) fail("文档过滤不能为空");
  // A single condition gets no And around it, so its height is passed up unchanged.
  if (conditions.size() == 1) return {std::move(conditions.front()), tallest};
  const size_t height = height_above(tallest);
  return {PayloadFilter::all_of(std::move(conditions)), height};
}

}  // namespace

PayloadFilter parse_doc_filter(Parser& parser) { return doc_filter(parser).filter; }

PayloadFilter parse_doc_operator(Parser& parser, const std::string& field, const std::string& op) {
  if (op == "$eq") return PayloadFilter::eq(field, parse_json_value(parser));
  if (op == "$ne") return PayloadFilter::ne(field, parse_json_value(parser));
  if (op == "$in" || op == "$nin" || op == "$all") {
    const FilterKind kind = op == "$in" ? FilterKind::In : op == "$nin" ? FilterKind::Nin : FilterKind::All;
    Json array = parse_json_array(parser);
    return PayloadFilter::list(kind, field, std::move(array.get_ref<Json::array_t&>()));
  }
  if (op == "$size") return PayloadFilter::size_of(field, parser.expect_count());
  if (op == "$type") return text_operand(parser, FilterKind::TypeMatch, field, "$type expects string, got ");
  if (op == "$contains") return text_operand(parser, FilterKind::Contains, field, "$contains expects string, got ");
  if (op == "$startsWith") {
    return text_operand(parser, FilterKind::StartsWith, field, "$startsWith expects string, got ");
  }
  if (op == "$exists") {
    const Token& t = parser.advance();
    if (!t.is(TokenKind::BoolLit)) fail_with_token("$exists expects boolean, got ", t);
    return PayloadFilter::exists(field, t.bool_value());
  }
  if (is_range_or_time(op)) {
    Json operand = parse_json_value(parser);
    // Only the operand's type decides a refusal, and the texts name only the
    // operator: an array is handed over empty (its depth cannot trip the
    // filter parser's nesting check), and the field is set afterwards (a
    // field named "$or" or "$and" would otherwise read as a logical operator).
    if (operand.is_array()) operand = Json::array();
    Json object = Json::object();
    // The key "f" only carries the operand through the parse; the real field replaces it on the
    // resulting node.
    object["f"] = Json::object({{op, std::move(operand)}});
    FilterParseResult<PayloadFilter> parsed = PayloadFilter::parse(object);
    if (!parsed) fail(std::move(parsed.error));
    PayloadFilter node = std::move(*parsed.value);
    node.field = field;
    return node;
  }
  fail("Unknown operator: " + op);
}

Json parse_json_value(Parser& parser) {
  const Token& t = parser.current();
  switch (t.kind()) {
    case TokenKind::IntLit:
      parser.advance();
      // The sign picks the JSON number type: 5 is stored unsigned, -5 signed. The token is read
      // after the advance, so it has to stay valid when the cursor moves.
      return t.int_value() >= 0 ? Json(static_cast<uint64_t>(t.int_value())) : Json(t.int_value());
    case TokenKind::FloatLit: parser.advance(); return Json(t.float_value());
    case TokenKind::StringLit: parser.advance(); return Json(std::string(t.text()));
    case TokenKind::BoolLit: parser.advance(); return Json(t.bool_value());
    case TokenKind::Null: parser.advance(); return Json(nullptr);
    // Nested arrays come back through parse_json_array, which holds the nesting guard; scalars add
    // no depth.
    case TokenKind::LBracket: return parse_json_array(parser);
    default: fail_with_token("Expected JSON value, got ", t);
  }
}

Json parse_json_array(Parser& parser) {
  // Held until the array is complete, so [[1], [2]] is two levels deep at most: the second inner
  // array reuses the level the first gave back.
  NestingGuard guard(parser, kJsonTooDeep);
  parser.expect(TokenKind::LBracket);
  Json array = Json::array();
  auto& elements = array.get_ref<Json::array_t&>();
  while (!parser.at(TokenKind::RBracket)) {
    elements.push_back(parse_json_value(parser));
    if (parser.at(TokenKind::Comma)) parser.advance();
  }
  parser.expect(TokenKind::RBracket);
  return array;
}

}  // namespace zorvanedb::zql
