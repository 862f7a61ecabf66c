// Fuzz target of the ZQL lexer and parser, with the libFuzzer entry point.
//
// Each input goes through tokenize_zql, parse_zql and parse_zql_mutation;
// tokens, statements and commands are rendered, the statement is copied and
// compared, and the input is parsed a second time. A statement that parses
// is prepared and bound with maps drawn from a generator seeded by the
// input (every name, one missing, one extra; every value kind, non-finite
// floats). A violated property aborts with a message:
// - the second parse must give the same statement (or the same failure);
// - a copy must equal its original and print the same;
// - a lexer failure must be the parse failure too;
// - a Read result of the mutation entry must be parse_zql's statement;
// - binding never changes the prepared statement, fails only with the
//   query-execution error, and a bound statement holds no parameter;
// - binding gives what the straightforward reference binding gives: the
//   same statement or the same failure text;
// - every failure text must match one of the message templates.
#include "common/error.hpp"
#include "query/parse/lexer.hpp"
#include "query/parse/mutation_parser.hpp"
#include "query/parse/predicate_render.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/reference_bind.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace {

using namespace zorvanedb::zql;
using zorvanedb::DatabaseError;
namespace err = zorvanedb::err;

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
    "Expected number, got {}",
    "WITH 标量表达式必须使用 AS 别名 (WITH scalar expression requires AS alias)",
    "Expected graph subset mode, got {}",
    "未知图子集模式 {} (Unknown graph subset mode)",
    "未知路径聚合方式 {} (Unknown path aggregation {})",
    "标签列表不能为空 (Label list cannot be empty)",
    "节点 ID 列表不能为空 (Node ID list cannot be empty)",
    "节点 ID 必须为正整数 (Node ID must be positive), got {}",
    "WITH 引用了未定义变量 {} (WITH references undefined variable {})",
    "WITH 重复定义别名 {} (Duplicate WITH alias {})",
    "EXPAND 引用了未定义变量 {} (EXPAND references undefined variable {})",
    "WHERE 引用了作用域外变量 {} (WHERE references out-of-scope variable {})",
    "RANK 引用了未定义变量 {} (RANK references undefined variable {})",
    "DIVERSIFY 引用了未定义变量 {}",
    "RESIDUAL 引用了未定义变量 {}",
    "TOPICS 引用了未定义变量 {}",
    "SA_PPR_CONFIG 引用了未定义变量 {}",
    "图算法引用了未定义变量 {} (Graph algorithm references undefined variable {})",
    "ALL_PATHS 引用了未定义变量 {} (ALL_PATHS references undefined variable {})",
    "SHORTEST_PATHS 引用了未定义变量 {} (SHORTEST_PATHS references undefined variable {})",
    "WEIGHTED_PATHS 引用了未定义变量 {}",
    "YEN_PATHS 引用了未定义变量 {}",
    "NODE_SIMILARITY 引用了未定义变量 {}",
    "集合运算引用了未定义变量 {} (Set operation references undefined variable {})",
    "ITERATE 引用了未定义变量 {} (ITERATE references undefined variable {})",
    "RETURN/WHERE/ORDER BY 引用了作用域外变量 {} (Final clause references out-of-scope variable {})",
    "SET/DELETE requires a preceding MATCH clause",
    "Expected SET, DELETE, DETACH DELETE, or CREATE after MATCH, got {}",
    "Expected '==' in SET assignment, got {}",
    "Vector must not be empty",
    "Vector values must be finite",
    "Expected number in vector, got {}",
    "Expected comma in vector, got {}",
    "CREATE 变量 {} 定义了冲突的 payload",
};

// The binding failures.
constexpr std::string_view kBindingTemplates[] = {
    "Prepared ZQL 缺少参数 ${} (Prepared ZQL is missing parameter ${})",
    "Prepared ZQL 收到额外参数 ${} (Prepared ZQL received unexpected parameter ${})",
    "SEARCH VECTOR 参数 ${} 必须是有限数值 (SEARCH VECTOR parameter ${} must be a finite number)",
    "Prepared ZQL 参数 ${} 必须是有限浮点数 (Prepared ZQL parameter ${} must be finite)",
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

template <size_t N>
void check_text(const std::string& error, const std::string_view (&templates)[N]) {
  for (std::string_view t : templates) {
    if (matches_template(error, t)) return;
  }
  violation("failure text matches no message template", error);
}

void check_failure_text(const std::string& error) { check_text(error, kTemplates); }

ParamValue random_value(std::mt19937_64& rng) {
  switch (rng() % 9) {
    case 0: return ParamValue::of_int(static_cast<int64_t>(rng()));
    case 1: return ParamValue::of_float(static_cast<double>(rng() % 1000) / 7.0);
    case 2: return ParamValue::of_float(std::numeric_limits<double>::infinity());
    case 3: return ParamValue::of_float(-std::numeric_limits<double>::infinity());
    case 4: return ParamValue::of_float(std::numeric_limits<double>::quiet_NaN());
    case 5: return ParamValue::of_str(std::string(rng() % 5, 'x'));
    case 6: return ParamValue::of_bool(rng() % 2 == 0);
    case 7: return ParamValue::null();
    default: return ParamValue::of_int(static_cast<int64_t>(rng() % 100));
  }
}

// Binds the prepared form of `statement` with a few maps drawn from `rng`.
void check_binding(const QueryStatement& statement, std::mt19937_64& rng) {
  const PreparedZql prepared(statement);
  const std::string before = testing::print_statement(prepared.statement());
  const std::vector<std::string>& names = prepared.parameter_names();
  for (int round = 0; round < 4; ++round) {
    ParameterMap values;
    for (const std::string& name : names) {
      if (round == 1 && rng() % 3 == 0) continue;  // missing
      values.insert_or_assign(name, round == 3 ? ParamValue::of_int(1) : random_value(rng));
    }
    if (round == 2 || rng() % 8 == 0) values.insert_or_assign("extra" + std::to_string(rng() % 3), random_value(rng));
    std::string reference;  // the reference binding's statement or failure text
    try {
      reference = testing::print_statement(testing::reference_bind(prepared, values));
    } catch (const DatabaseError& e) {
      reference = "failure: " + e.message();
    }
    try {
      const QueryStatement bound = prepared.bind(values);
      if (!PreparedZql(bound).parameter_names().empty()) violation("bound statement keeps a parameter", before);
      const std::string printed = testing::print_statement(bound);
      if (printed != reference) violation("binding differs from the reference binding", printed + "\n" + reference);
    } catch (const DatabaseError& e) {
      const auto* failure = e.get_if<err::QueryExecution>();
      if (failure == nullptr) violation("binding failed with another error kind", e.message());
      check_text(failure->message, kBindingTemplates);
      if ("failure: " + e.message() != reference) {
        violation("binding fails unlike the reference binding", e.message() + "\n" + reference);
      }
    }
    if (testing::print_statement(prepared.statement()) != before || !(prepared.statement() == statement)) {
      violation("binding changed the prepared statement", before);
    }
  }
}

// The mutation entry on the same text; `read` is parse_zql's result.
void check_mutation(std::string_view text, const ParseResult<QueryStatement>& read) {
  ParseResult<ParsedCommand> first = parse_zql_mutation(text);
  ParseResult<ParsedCommand> second = parse_zql_mutation(text);
  if (first.value.has_value() != second.value.has_value()) violation("second mutation parse differs", text);
  if (!first) {
    if (first.error != second.error) violation("second mutation parse fails differently", first.error);
    check_failure_text(first.error);
    return;
  }
  const std::string printed = testing::print_command(*first.value);
  if (!(*first.value == *second.value) || printed != testing::print_command(*second.value)) {
    violation("second mutation parse gives another command", printed);
  }
  const ParsedCommand copy = *first.value;
  if (!(copy == *first.value)) violation("command copy differs", printed);
  if (const auto* r = std::get_if<ParsedCommand::Read>(&first.value->node)) {
    if (!read || !(*read.value == r->statement)) violation("Read result differs from parse_zql", printed);
  }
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
  check_mutation(text, first);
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
  std::mt19937_64 rng(std::hash<std::string_view>{}(text));
  check_binding(copy, rng);
  return 0;
}
