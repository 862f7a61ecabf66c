/*
 * Builds predicate and expression trees by recursive descent, one function per precedence level:
 * predicate (OR) calls and_predicate, then unary_predicate, which reads operands through
 * expression (sums and IS NULL), term (products) and primary. Two limits work together: a
 * NestingGuard bounds the recursion of the parser itself, while the height carried in Sized bounds
 * the finished tree, which operator loops can make high without any recursion. Both fail with the
 * same message. Functions leave the cursor on the first token they cannot use, and the caller
 * decides whether that token is acceptable.
 */
#include "query/parse/expression_parser.hpp"

#include "query/parse/doc_filter_parser.hpp"

#include <algorithm>

namespace zorvanedb::zql {

namespace {

constexpr std::string_view kTooDeep = "Parser recursion depth exceeded";

// A subtree with its height, carried upward so that adding a node needs no walk over the tree
// below it.
template <class T>
struct Sized {
  T tree;
  size_t height;  // levels, root and leaves counted
};

// One child passes b as 0. Two operands of height 1 give 2; a child at 1024 would give 1025 and
// fails. A chain of plain operands joined by one operator therefore holds at most 1024 of them.
size_t height_over(size_t a, size_t b = 0) {
  const size_t height = std::max(a, b) + 1;
  if (height > kMaxTreeHeight) fail(std::string(kTooDeep));
  return height;
}

// The scalar functions of one variable. Graph metrics keep their name.
enum class Function : uint8_t {
  Similarity, GraphScore, TextScore, DiversityScore, ResidualScore, Topic, TopicScore, Depth, PathStrength,
  PathCount, Community, Path, PathLength, PathRank, PairLeft, PairRight, Id, Metric,
};

struct FunctionName {
  std::string_view name;
  Function function;
};

constexpr FunctionName kFunctions[] = {
    {"similarity", Function::Similarity},
    {"graph_score", Function::GraphScore},
    {"text_score", Function::TextScore},
    {"diversity_score", Function::DiversityScore},
    {"residual_score", Function::ResidualScore},
    {"topic", Function::Topic},
    {"topic_score", Function::TopicScore},
    {"depth", Function::Depth},
    {"path_strength", Function::PathStrength},
    {"path_count", Function::PathCount},
    {"community", Function::Community},
    {"path", Function::Path},
    {"path_length", Function::PathLength},
    {"path_rank", Function::PathRank},
    {"pair_left", Function::PairLeft},
    {"pair_right", Function::PairRight},
    {"id", Function::Id},
    {"hub_score", Function::Metric},
    {"authority_score", Function::Metric},
    {"core_number", Function::Metric},
    {"triangle_count", Function::Metric},
    {"clustering_coefficient", Function::Metric},
    {"harmonic_centrality", Function::Metric},
    {"node_similarity", Function::Metric},
    {"weighted_distance", Function::Metric},
};

// Ignores ASCII case and returns a pointer into the constant table, which stays valid for the
// whole run; null means the word is not a function.
const FunctionName* find_function(std::string_view word) {
  for (const FunctionName& f : kFunctions) {
    if (equals_ignoring_ascii_case(word, f.name)) return &f;
  }
  return nullptr;
}

Expression function_node(const FunctionName& f, std::string var) {
  switch (f.function) {
    case Function::Similarity: return Expression::Similarity{std::move(var)};
    case Function::GraphScore: return Expression::GraphScore{std::move(var)};
    case Function::TextScore: return Expression::TextScore{std::move(var)};
    case Function::DiversityScore: return Expression::DiversityScore{std::move(var)};
    case Function::ResidualScore: return Expression::ResidualScore{std::move(var)};
    case Function::Topic: return Expression::Topic{std::move(var)};
    case Function::TopicScore: return Expression::TopicScore{std::move(var)};
    case Function::Depth: return Expression::Depth{std::move(var)};
    case Function::PathStrength: return Expression::PathStrength{std::move(var)};
    case Function::PathCount: return Expression::PathCount{std::move(var)};
    case Function::Community: return Expression::Community{std::move(var)};
    case Function::Path: return Expression::Path{std::move(var)};
    case Function::PathLength: return Expression::PathLength{std::move(var)};
    case Function::PathRank: return Expression::PathRank{std::move(var)};
    case Function::PairLeft: return Expression::PairLeft{std::move(var)};
    case Function::PairRight: return Expression::PairRight{std::move(var)};
    // id(v) yields the same node as the property access v.id.
    case Function::Id: return Expression::Property{std::move(var), "id"};
    // The name comes from the table, not the query text, so HUB_SCORE(v) and hub_score(v) build
    // equal nodes.
    case Function::Metric: return Expression::GraphMetric{std::move(var), std::string(f.name)};
  }
  return Expression::Variable{std::move(var)};
}

Sized<Expression> expression(Parser& parser);

// Reads one operand. Literals, parameters, names and function calls are leaves of height 1; the
// token is still read after the cursor has moved past it.
Sized<Expression> primary(Parser& parser) {
  const Token& t = parser.current();
  switch (t.kind()) {
    case TokenKind::IntLit: parser.advance(); return {Expression::Literal{ParamValue::of_int(t.int_value())}, 1};
    case TokenKind::FloatLit:
      parser.advance();
      return {Expression::Literal{ParamValue::of_float(t.float_value())}, 1};
    case TokenKind::StringLit: parser.advance(); return {Expression::Literal{ParamValue::of_str(std::string(t.text()))}, 1};
    case TokenKind::BoolLit: parser.advance(); return {Expression::Literal{ParamValue::of_bool(t.bool_value())}, 1};
    case TokenKind::Null: parser.advance(); return {Expression::Literal{ParamValue::null()}, 1};
    // Drops the leading "$": $limit becomes the parameter "limit".
    case TokenKind::DollarOp: parser.advance(); return {Expression::Parameter{std::string(t.text().substr(1))}, 1};
    case TokenKind::LParen: {
      parser.advance();
      // Parentheses leave no node and so no height, which means only this guard limits how deeply
      // they nest.
      NestingGuard guard(parser, kTooDeep);
      Sized<Expression> inner = expression(parser);
      parser.expect(TokenKind::RParen);
      return inner;
    }
    case TokenKind::Ident: {
      // Function names are tested before plain names, so a word from the table must be followed by
      // a parenthesis here. After a dot it is an ordinary field: v.depth is a property.
      if (const FunctionName* f = find_function(t.text())) {
        parser.advance();
        parser.expect(TokenKind::LParen);
        std::string var = parser.identifier();
        parser.expect(TokenKind::RParen);
        return {function_node(*f, std::move(var)), 1};
      }
      if (equals_ignoring_ascii_case(t.text(), "coalesce")) {
        parser.advance();
        parser.expect(TokenKind::LParen);
        NestingGuard guard(parser, kTooDeep);
        std::vector<Expression> exprs;
        size_t tallest = 0;
        // The first expression is read unconditionally, so an empty argument list fails, as does a
        // trailing comma.
        for (;;) {
          Sized<Expression> e = expression(parser);
          tallest = std::max(tallest, e.height);
          exprs.push_back(std::move(e.tree));
          if (!parser.at(TokenKind::Comma)) break;
          parser.advance();
        }
        parser.expect(TokenKind::RParen);
        // The list adds one level over its highest member: coalesce(a, b + c) has members of
        // height 1 and 2 and is itself 3.
        return {Expression::Coalesce{std::move(exprs)}, height_over(tallest)};
      }
      // A name that is neither a function nor coalesce is handled like a Rank token, as a variable
      // or property.
      [[fallthrough]];
    }
    case TokenKind::Rank: {
      std::string name = parser.identifier();
      if (parser.at(TokenKind::Dot)) {
        parser.advance();
        std::string field = parser.identifier();
        return {Expression::Property{std::move(name), std::move(field)}, 1};
      }
      return {Expression::Variable{std::move(name)}, 1};
    }
    default: fail_with_token("Expected expression, got ", t);
  }
}

// Looping instead of recursing on the right makes the operators left-associative: a / b * c
// becomes (a / b) * c, with height 3.
Sized<Expression> term(Parser& parser) {
  Sized<Expression> left = primary(parser);
  while (parser.at(TokenKind::Star) || parser.at(TokenKind::Slash)) {
    const BinaryOp op = parser.advance().is(TokenKind::Star) ? BinaryOp::Multiply : BinaryOp::Divide;
    Sized<Expression> right = primary(parser);
    // Checked before the operands are moved into the new node, so a tree over the limit is never
    // assembled.
    const size_t height = height_over(left.height, right.height);
    left = {Expression::Binary{std::move(left.tree), op, std::move(right.tree)}, height};
  }
  return left;
}

// Each operand of + and - is a whole term, so a + b * c multiplies first.
Sized<Expression> expression(Parser& parser) {
  Sized<Expression> left = term(parser);
  while (parser.at(TokenKind::Plus) || parser.at(TokenKind::Dash)) {
    const BinaryOp op = parser.advance().is(TokenKind::Plus) ? BinaryOp::Add : BinaryOp::Subtract;
    Sized<Expression> right = term(parser);
    const size_t height = height_over(left.height, right.height);
    left = {Expression::Binary{std::move(left.tree), op, std::move(right.tree)}, height};
  }
  // Tested after the loop, so IS NULL covers the whole sum: a + b IS NULL tests the result of the
  // addition. It applies at most once per expression.
  if (parser.at(TokenKind::Is)) {
    parser.advance();
    bool negated = false;
    if (parser.at(TokenKind::Not)) {
      parser.advance();
      negated = true;
    }
    parser.expect(TokenKind::Null);
    const size_t height = height_over(left.height);
    left = {Expression::IsNull{std::move(left.tree), negated}, height};
  }
  return left;
}

// Leaves op unset when it returns false, so callers may read op only after true.
bool compare_op(TokenKind kind, CompareOp& op) {
  switch (kind) {
    case TokenKind::Eq: op = CompareOp::Eq; return true;
    case TokenKind::Ne: op = CompareOp::Ne; return true;
    case TokenKind::Gt: op = CompareOp::Gt; return true;
    case TokenKind::Gte: op = CompareOp::Gte; return true;
    case TokenKind::Lt: op = CompareOp::Lt; return true;
    case TokenKind::Lte: op = CompareOp::Lte; return true;
    default: return false;
  }
}

Sized<Predicate> predicate(Parser& parser);

Sized<Predicate> unary_predicate(Parser& parser) {
  const Token& t = parser.current();
  switch (t.kind()) {
    case TokenKind::Not: {
      parser.advance();
      // NOT calls this function directly, without passing through predicate(), so a run of NOTs
      // needs its own guard.
      NestingGuard guard(parser, kTooDeep);
      // Takes one unary predicate only, so NOT a = 1 AND b = 2 negates just the first comparison.
      Sized<Predicate> inner = unary_predicate(parser);
      const size_t height = height_over(inner.height);
      return {Predicate::Not{std::move(inner.tree)}, height};
    }
    case TokenKind::LParen: {
      parser.advance();
      // No guard here: predicate() takes one itself. A parenthesis at this point groups a
      // condition, not an operand.
      Sized<Predicate> inner = predicate(parser);
      parser.expect(TokenKind::RParen);
      return inner;
    }
    // Counts as one level whatever the filter holds; the filter's own height is limited by its
    // parser.
    case TokenKind::LBrace: return {Predicate::DocFilter{std::nullopt, parse_doc_filter(parser)}, 1};
    case TokenKind::Ident:
    case TokenKind::Rank:
    case TokenKind::DollarOp: {
      const uint64_t start = parser.pos;
      Sized<Expression> left = expression(parser);
      // MATCHES is accepted only after a bare variable; after v.x or a sum it ends in the error
      // below.
      if (const std::string* var = left.tree.variable_name(); var && parser.at(TokenKind::Matches)) {
        parser.advance();
        // Copied because var points into left.tree.
        std::string name = *var;
        return {Predicate::DocFilter{std::move(name), parse_doc_filter(parser)}, 1};
      }
      CompareOp op;
      if (compare_op(parser.current().kind(), op)) {
        parser.advance();
        Sized<Expression> right = expression(parser);
        // The operands' levels count too: a = 1 has height 2, a + b = 1 has height 3.
        const size_t height = height_over(left.height, right.height);
        return {Predicate::Compare{std::move(left.tree), op, std::move(right.tree)}, height};
      }
      // Report the token that follows the operand's first name.
      parser.pos = start;
      const std::string name = parser.identifier();
      std::string message = "Unexpected token after identifier '" + name + "': ";
      append_token(message, parser.current());
      fail(std::move(message));
    }
    default: fail_with_token("Unexpected token in predicate: ", t);
  }
}

// Binds tighter than OR and groups to the left: a OR b AND c becomes Or(a, And(b, c)).
Sized<Predicate> and_predicate(Parser& parser) {
  Sized<Predicate> left = unary_predicate(parser);
  while (parser.at(TokenKind::And)) {
    parser.advance();
    Sized<Predicate> right = unary_predicate(parser);
    const size_t height = height_over(left.height, right.height);
    left = {Predicate::And{std::move(left.tree), std::move(right.tree)}, height};
  }
  return left;
}

Sized<Predicate> predicate(Parser& parser) {
  // Every parenthesised group re-enters here, so the guard counts group depth; a long flat chain
  // of ORs takes only one level and is limited by height_over.
  NestingGuard guard(parser, kTooDeep);
  Sized<Predicate> left = and_predicate(parser);
  while (parser.at(TokenKind::Or)) {
    parser.advance();
    Sized<Predicate> right = and_predicate(parser);
    const size_t height = height_over(left.height, right.height);
    left = {Predicate::Or{std::move(left.tree), std::move(right.tree)}, height};
  }
  return left;
}

}  // namespace

// The height has served its purpose by now and is dropped; the tree is moved out of the temporary.
Predicate parse_predicate(Parser& parser) { return predicate(parser).tree; }
Expression parse_expression(Parser& parser) { return expression(parser).tree; }

}  // namespace zorvanedb::zql
