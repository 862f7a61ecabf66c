#include "query/parse/mutation_parser.hpp"

#include "common/hash_map.hpp"
#include "query/parse/doc_filter_parser.hpp"
#include "query/parse/expression_parser.hpp"
#include "query/parse/pattern_parser.hpp"
#include "query/parse/statement_parser.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace zorvanedb::zql {

namespace {

// The nearest 32-bit float, infinite beyond its range (no overflowing cast).
float nearest_f32(double value) {
  constexpr double kRoundsToInfinity = 3.4028235677973366e38;  // FLT_MAX plus half its ulp
  if (std::fabs(value) >= kRoundsToInfinity) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

// The node list of one CREATE with an index of its variables.
class CreateBuilder {
 public:
  // Sizes the node list, the variable index and the edge list for the
  // pattern list starting at the parser's position: each node pattern opens
  // with a parenthesis and each edge with a bracket, so their counts bound
  // the lists (a long CREATE then fills them without regrowing or
  // rehashing).
  explicit CreateBuilder(const Parser& parser) {
    size_t parens = 0;
    size_t brackets = 0;
    for (size_t i = parser.pos; i < parser.tokens.size(); ++i) {
      const TokenKind kind = parser.tokens[i].kind();
      parens += kind == TokenKind::LParen ? 1 : 0;
      brackets += kind == TokenKind::LBracket ? 1 : 0;
    }
    create_.nodes.reserve(parens);
    create_.edges.reserve(brackets);
    index_.reserve(parens);
  }

  // One node pattern; returns its variable.
  std::string node(Parser& parser) {
    parser.expect(TokenKind::LParen);
    // The written variable's token, which the parser keeps (the index views its text).
    const Token* written = parser.at(TokenKind::Ident) ? &parser.advance() : nullptr;
    Json properties = parser.at(TokenKind::LBrace) ? parse_property_map(parser) : Json::object();
    parser.expect(TokenKind::RParen);
    if (written == nullptr) {
      // Automatic names count the nodes, so each is new and none is written.
      std::string name = "#auto_" + std::to_string(create_.nodes.size());
      create_.nodes.push_back(CreateNode{name, std::move(properties)});
      return name;
    }
    return add(written->text(), std::move(properties));
  }

  // One edge and its target node; returns the target's variable.
  std::string edge(Parser& parser, std::string source) {
    parser.expect(TokenKind::Dash);
    parser.expect(TokenKind::LBracket);
    CreateEdge edge;
    if (parser.at(TokenKind::Colon)) {
      parser.advance();
      edge.label = parser.identifier();
    }
    if (parser.at(TokenKind::LBrace)) {
      parser.advance();
      while (!parser.at(TokenKind::RBrace)) {
        const std::string key = parser.field_name();
        parser.expect(TokenKind::Colon);
        if (key == "weight") {
          edge.weight = nearest_f32(parser.number());
        } else {
          parse_json_value(parser);  // other edge properties are not kept
        }
        if (parser.at(TokenKind::Comma)) parser.advance();
      }
      parser.expect(TokenKind::RBrace);
    }
    parser.expect(TokenKind::RBracket);
    parser.expect(TokenKind::Arrow);
    edge.target = node(parser);
    edge.source = std::move(source);
    create_.edges.push_back(std::move(edge));
    return create_.edges.back().target;
  }

  MutationAction::Create take() { return std::move(create_); }

 private:
  // A written variable: a new node, or the one it already names.
  std::string add(std::string_view variable, Json properties) {
    auto [slot, inserted] = index_.try_emplace(variable, create_.nodes.size());
    if (inserted) {
      create_.nodes.push_back(CreateNode{std::string(variable), std::move(properties)});
      return create_.nodes.back().variable;
    }
    CreateNode& known = create_.nodes[slot->second];
    if (!properties.empty()) {
      if (known.properties.empty()) {
        known.properties = std::move(properties);
      } else if (!json_strict_equal(known.properties, properties)) {
        fail(fmt::format("CREATE 变量 {} 定义了冲突的 payload", known.variable));
      }
    }
    return known.variable;
  }

  MutationAction::Create create_;
  HashMap<std::string_view, size_t> index_;  // written variables, viewing the parser's tokens
};

// Whether a text starting with MATCH is a mutation: the first decisive
// token at bracket balance 0 settles it.
bool match_is_mutation(const std::vector<Token>& tokens) {
  int64_t balance = 0;
  for (const Token& t : tokens) {
    switch (t.kind()) {
      case TokenKind::LParen:
      case TokenKind::LBracket:
      case TokenKind::LBrace: ++balance; break;
      case TokenKind::RParen:
      case TokenKind::RBracket:
      case TokenKind::RBrace: --balance; break;
      case TokenKind::Eof: return false;
      case TokenKind::Return:
        if (balance == 0) return false;
        break;
      case TokenKind::Create:
      case TokenKind::Set:
      case TokenKind::Delete:
      case TokenKind::Detach:
        if (balance == 0) return true;
        break;
      default: break;
    }
  }
  return false;
}

MutationAction match_action(Parser& parser) {
  const Token& t = parser.advance();
  switch (t.kind()) {
    case TokenKind::Create: return parse_create_pattern(parser);
    case TokenKind::Set:
      if (parser.at(TokenKind::Vector)) {
        parser.advance();
        parser.expect(TokenKind::LParen);
        MutationAction::SetVector set;
        set.variable = parser.identifier();
        parser.expect(TokenKind::RParen);
        parser.expect(TokenKind::Eq);
        set.vector = parse_vector_literal(parser);
        return set;
      }
      return MutationAction::Set{parse_set_assignments(parser)};
    case TokenKind::Delete: return MutationAction::Delete{parse_delete_list(parser), false};
    case TokenKind::Detach:
      parser.expect(TokenKind::Delete);
      return MutationAction::Delete{parse_delete_list(parser), true};
    default: fail_with_token("Expected SET, DELETE, DETACH DELETE, or CREATE after MATCH, got ", t);
  }
}

ParsedCommand parse_command(Parser& parser) {
  switch (parser.current().kind()) {
    case TokenKind::Set:
    case TokenKind::Delete:
    case TokenKind::Detach: fail("SET/DELETE requires a preceding MATCH clause");
    case TokenKind::Create: {
      parser.advance();
      MutationStatement mutation{std::nullopt, std::nullopt, parse_create_pattern(parser)};
      parser.expect(TokenKind::Eof);
      return ParsedCommand::Mutation{std::move(mutation)};
    }
    case TokenKind::Match:
      if (match_is_mutation(parser.tokens)) {
        parser.advance();
        PathPattern pattern = parse_path_pattern(parser);
        std::optional<Predicate> where;
        if (parser.at(TokenKind::Where)) {
          parser.advance();
          where = parse_predicate(parser);
        }
        MutationStatement mutation{std::move(pattern), std::move(where), match_action(parser)};
        parser.expect(TokenKind::Eof);
        return ParsedCommand::Mutation{std::move(mutation)};
      }
      [[fallthrough]];
    default: return ParsedCommand::Read{parse_statement(parser)};
  }
}

}  // namespace

MutationAction::Create parse_create_pattern(Parser& parser) {
  CreateBuilder builder(parser);
  for (;;) {
    std::string current = builder.node(parser);
    while (parser.at(TokenKind::Dash)) current = builder.edge(parser, std::move(current));
    if (!parser.at(TokenKind::Comma)) break;
    parser.advance();
  }
  return builder.take();
}

namespace {

// The members a property map opening before `at` holds at most: its colons
// outside nested brackets, up to its closing brace.
size_t property_count_ahead(const Parser& parser, size_t at) {
  size_t count = 0;
  int64_t depth = 0;
  for (size_t i = at; i < parser.tokens.size(); ++i) {
    switch (parser.tokens[i].kind()) {
      case TokenKind::LBrace:
      case TokenKind::LBracket: ++depth; break;
      case TokenKind::RBracket: --depth; break;
      case TokenKind::RBrace:
        if (depth == 0) return count;
        --depth;
        break;
      case TokenKind::Colon: count += depth == 0 ? 1 : 0; break;
      default: break;
    }
  }
  return count;
}

}  // namespace

Json parse_property_map(Parser& parser) {
  parser.expect(TokenKind::LBrace);
  Json properties = Json::object();
  // Sized once: a CREATE builds one such object per node.
  properties.get_ref<Json::object_t&>().reserve(property_count_ahead(parser, parser.pos));
  while (!parser.at(TokenKind::RBrace)) {
    std::string key = parser.field_name();
    parser.expect(TokenKind::Colon);
    properties[std::move(key)] = parse_json_value(parser);
    if (parser.at(TokenKind::Comma)) parser.advance();
  }
  parser.expect(TokenKind::RBrace);
  return properties;
}

std::vector<SetAssignment> parse_set_assignments(Parser& parser) {
  std::vector<SetAssignment> assignments;
  for (;;) {
    SetAssignment assignment;
    assignment.variable = parser.identifier();
    parser.expect(TokenKind::Dot);
    assignment.field = parser.identifier();
    const Token& eq = parser.advance();
    if (!eq.is(TokenKind::Eq)) fail_with_token("Expected '==' in SET assignment, got ", eq);
    assignment.value = parse_json_value(parser);
    assignments.push_back(std::move(assignment));
    if (!parser.at(TokenKind::Comma)) return assignments;
    parser.advance();
  }
}

std::vector<double> parse_vector_literal(Parser& parser) {
  parser.expect(TokenKind::LBracket);
  std::vector<double> values;
  for (;;) {
    if (parser.at(TokenKind::RBracket)) {
      parser.advance();
      if (values.empty()) fail("Vector must not be empty");
      return values;
    }
    const Token& t = parser.advance();
    const std::optional<double> value = literal_number(t);
    if (!value) fail_with_token("Expected number in vector, got ", t);
    if (!std::isfinite(*value)) fail("Vector values must be finite");
    values.push_back(*value);
    if (parser.at(TokenKind::Comma)) {
      parser.advance();
    } else if (!parser.at(TokenKind::RBracket)) {
      fail_with_token("Expected comma in vector, got ", parser.current());
    }
  }
}

std::vector<std::string> parse_delete_list(Parser& parser) {
  std::vector<std::string> variables{parser.identifier()};
  while (parser.at(TokenKind::Comma)) {
    parser.advance();
    variables.push_back(parser.identifier());
  }
  return variables;
}

ParseResult<ParsedCommand> parse_zql_mutation(std::string_view text) {
  return parse_text<ParsedCommand>(text, parse_command);
}

}  // namespace zorvanedb::zql
