// Fuzz target of the ZQL lexer and parser, with the libFuzzer entry point.
//
// Each input goes through tokenize_zql and parse_zql; tokens and statements
// are rendered, the statement is copied and compared, and the input is
// parsed a second time. A violated property aborts with a message:
// - the second parse must give the same statement (or the same failure);
// - a copy must equal its original and print the same;
// - a lexer failure must be the parse failure too;
// - every failure text must match one of the parser's message templates.
#include "query/parse/lexer.hpp"
#include "query/parse/predicate_render.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace zorvanedb::zql;

// The parser's failure texts; "{}" stands for any filling.
constexpr std::string_view kTemplates[] = {
    "Unexpected character: '{}'",
    "Expected '==' but got '='",
    "Expected '!=' but got '!'",
    "Unterminated string literal",
    "Unterminated string escape",
    "Bad int: {}",
    "Bad float: {}",
    "Bad float exponent: {}",
    "Non-finite float literal: {}",
    "Expected {}, got {}",
    "Expected identifier, got {}",
    "Expected positive integer, got {}",
    "Expected finite number, got {}",
    "参数必须是有限 f32 数值 (Parameter must be finite f32)",
    "Expected field name, got {}",
    "Expected MATCH, OPTIONAL MATCH, FIND, SEARCH, or TEXT, got {}",
    "Expected number or parameter in vector, got {}",
    "未知文本召回类型 {} (Unknown text search kind)",
    "TEXT 查询需要字符串，收到 {}",
    "Expected number in RANK vector, got {}",
    "EXPAND min depth ({}) > max depth ({})",
    "Parser recursion depth exceeded",
    "Unexpected token in predicate: {}",
    "Unexpected token after identifier '{}': {}",
    "Expected expression, got {}",
    "路径中间或末尾的节点必须指定变量名",
    "包含边的路径中，起始节点也必须指定变量名",
    "Hop range min ({}) > max ({})",
    "Expected '->' or '-' after edge pattern, got {}",
    "Parser recursion depth exceeded (doc filter nesting too deep)",
    "Parser recursion depth exceeded (JSON nesting too deep)",
    "Expected $operator, got {}",
    "Unexpected token in doc filter: {}",
    "文档过滤不能为空",
    "Unknown operator: {}",
    "$type expects string, got {}",
    "$exists expects boolean, got {}",
    "$contains expects string, got {}",
    "$startsWith expects string, got {}",
    "Expected JSON value, got {}",
    "{} 需要数字或字符串",
    "{} 需要 RFC3339 字符串",
    "{} 包含无效 RFC3339 时间: {}",
};

// Whether `text` is `pattern` with each "{}" replaced by some text.
bool matches_template(std::string_view text, std::string_view pattern) {
  size_t hole = pattern.find("{}");
  if (hole == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, hole))) return false;
  size_t at = hole;
  pattern.remove_prefix(hole + 2);
  while (true) {
    hole = pattern.find("{}");
    if (hole == std::string_view::npos) {
      return text.size() >= at + pattern.size() && text.ends_with(pattern);
    }
    const size_t found = text.find(pattern.substr(0, hole), at);
    if (found == std::string_view::npos) return false;
    at = found + hole;
    pattern.remove_prefix(hole + 2);
  }
}

[[noreturn]] void violation(const char* what, std::string_view detail) {
  std::fprintf(stderr, "zql fuzz: %s\n%.*s\n", what, static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()),
               detail.data());
  std::abort();
}

void check_failure_text(const std::string& error) {
  for (std::string_view t : kTemplates) {
    if (matches_template(error, t)) return;
  }
  violation("failure text matches no message template", error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  ParseResult<std::vector<Token>> tokens = tokenize_zql(text);
  if (tokens) {
    std::string rendered;
    for (const Token& t : *tokens.value) append_token(rendered, t);
    if (!tokens.value->back().is(TokenKind::Eof)) violation("token list does not end with Eof", rendered);
  } else {
    check_failure_text(tokens.error);
  }

  ParseResult<QueryStatement> first = parse_zql(text);
  ParseResult<QueryStatement> second = parse_zql(text);
  if (!tokens && (first || first.error != tokens.error)) violation("lexer failure not reported by the parse", tokens.error);
  if (first.value.has_value() != second.value.has_value()) violation("second parse differs", text);
  if (!first) {
    if (first.error != second.error) violation("second parse fails differently", first.error + "\n" + second.error);
    check_failure_text(first.error);
    return 0;
  }
  const std::string printed = testing::print_statement(*first.value);
  if (!(*first.value == *second.value) || printed != testing::print_statement(*second.value)) {
    violation("second parse gives another statement", printed);
  }
  const QueryStatement copy = *first.value;
  if (!(copy == *first.value) || testing::print_statement(copy) != printed) violation("copy differs", printed);
  if (copy.where) (void)render_predicate(*copy.where);
  return 0;
}
