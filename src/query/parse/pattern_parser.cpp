/*
 * Turns the tokens of a MATCH path into nodes and the edges joining them, and reads bracketed id
 * and label lists. parse_path_pattern reads one node, then an edge and a node for as long as a
 * dash or left arrow follows, which keeps nodes one ahead of edges. The functions share only the
 * Parser and its cursor; a mismatch throws, dropping the partly built result.
 */
#include "query/parse/pattern_parser.hpp"

#include "query/parse/doc_filter_parser.hpp"

#include <fmt/format.h>

namespace zorvanedb::zql {

namespace {

// The opening token settles half of the direction and the closing one the rest: `<-` must close
// with `-`, while `-` closes with `->` for Outgoing or `-` for Both, so `<-[r]->` is refused.
EdgePattern edge_pattern(Parser& parser) {
  EdgePattern edge;
  const bool incoming = parser.at(TokenKind::LeftArrow);
  if (incoming) {
    parser.advance();
  } else {
    parser.expect(TokenKind::Dash);
  }
  parser.expect(TokenKind::LBracket);
  if (parser.at(TokenKind::Ident)) edge.variable = parser.identifier();
  edge.labels = parse_label_alternatives(parser);
  if (parser.at(TokenKind::Star)) {
    parser.advance();
    const uint64_t min = parser.expect_count();
    parser.expect(TokenKind::DotDot);
    const uint64_t max = parser.expect_count();
    // Equal bounds pass: `*2..2` asks for exactly two hops, while `*3..2` fails.
    if (min > max) fail(fmt::format("Hop range min ({}) > max ({})", min, max));
    edge.hop_range = HopRange{min, max};
  }
  parser.expect(TokenKind::RBracket);
  if (incoming) {
    parser.expect(TokenKind::Dash);
    edge.direction = EdgeDirection::Incoming;
  } else if (parser.at(TokenKind::Arrow)) {
    parser.advance();
    edge.direction = EdgeDirection::Outgoing;
  } else if (parser.at(TokenKind::Dash)) {
    parser.advance();
    edge.direction = EdgeDirection::Both;
  } else {
    fail_with_token("Expected '->' or '-' after edge pattern, got ", parser.current());
  }
  return edge;
}

}  // namespace

PathPattern parse_path_pattern(Parser& parser) {
  PathPattern path;
  path.nodes.push_back(parse_node_pattern(parser));
  while (parser.at(TokenKind::Dash) || parser.at(TokenKind::LeftArrow)) {
    path.edges.push_back(edge_pattern(parser));
    NodePattern node = parse_node_pattern(parser);
    if (!node.variable) fail("路径中间或末尾的节点必须指定变量名");
    path.nodes.push_back(std::move(node));
  }
  // Checked after the loop because a lone node may stay anonymous, and only now is it known
  // whether edges followed.
  if (!path.edges.empty() && !path.nodes.front().variable) fail("包含边的路径中，起始节点也必须指定变量名");
  return path;
}

NodePattern parse_node_pattern(Parser& parser) {
  NodePattern node;
  parser.expect(TokenKind::LParen);
  if (parser.at(TokenKind::Ident)) node.variable = std::string(parser.advance().text());
  if (parser.at(TokenKind::LBrace)) {
    // `{}` is consumed here as two tokens and leaves the filter absent, as if no braces were
    // written.
    if (parser.peek(1).is(TokenKind::RBrace)) {
      parser.advance();
      parser.advance();
    } else {
      node.filter = parse_doc_filter(parser);
    }
  }
  parser.expect(TokenKind::RParen);
  return node;
}

std::vector<uint64_t> parse_node_id_list(Parser& parser) {
  parser.expect(TokenKind::LBracket);
  std::vector<uint64_t> ids;
  while (!parser.at(TokenKind::RBracket)) {
    const Token& t = parser.advance();
    // The kind is tested first, so int_value() is read from integer literals alone; refusing
    // values below 1 keeps the unsigned cast from wrapping.
    if (!t.is(TokenKind::IntLit) || t.int_value() < 1) {
      fail_with_token("节点 ID 必须为正整数 (Node ID must be positive), got ", t);
    }
    ids.push_back(static_cast<uint64_t>(t.int_value()));
    // `[4, 7,]` gives 4 and 7: the comma is consumed, then the loop test meets the bracket.
    if (!parser.at(TokenKind::Comma)) break;
    parser.advance();
  }
  parser.expect(TokenKind::RBracket);
  if (ids.empty()) fail("节点 ID 列表不能为空 (Node ID list cannot be empty)");
  return ids;
}

// Written order and repeats are kept: `:a|b|a` gives a, b, a.
std::vector<std::string> parse_label_alternatives(Parser& parser) {
  std::vector<std::string> labels;
  if (!parser.at(TokenKind::Colon)) return labels;
  parser.advance();
  labels.push_back(parser.identifier());
  while (parser.at(TokenKind::Pipe)) {
    parser.advance();
    labels.push_back(parser.identifier());
  }
  return labels;
}

std::vector<std::string> parse_label_list(Parser& parser) {
  parser.expect(TokenKind::LBracket);
  std::vector<std::string> labels;
  while (!parser.at(TokenKind::RBracket)) {
    labels.push_back(parser.identifier());
    if (!parser.at(TokenKind::Comma)) break;
    parser.advance();
  }
  parser.expect(TokenKind::RBracket);
  if (labels.empty()) fail("标签列表不能为空 (Label list cannot be empty)");
  return labels;
}

}  // namespace zorvanedb::zql
