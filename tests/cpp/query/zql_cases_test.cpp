// Runs the ZQL case files (tests/zql/**/*.zqltest), one test per file.
//
// Each block names a directive; the table below maps it to a function that
// turns the block's statement into the text compared with the expected
// output. A mismatch is reported at the file and line of the expected text.
// Adding a directive is one table entry; per-file state that later
// directives need (an open database, prepared statements) belongs in
// CaseContext.
#include "common/error.hpp"
#include "query/parse/lexer.hpp"
#include "query/parse/mutation_parser.hpp"
#include "query/parse/pipeline_parser.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"
#include "query/explain_case.hpp"
#include "query/zql_case_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace zorvanedb::zql::testing {
namespace {

// State shared by the blocks of one file, in file order.
struct CaseContext {
  ExplainCaseState explain;
};

struct Directive {
  std::string_view name;
  bool expects_output;
  std::function<std::string(CaseContext&, const ZqlCase&)> run;
};

// One token rendering per line, Eof included; a lexer failure prints as
// "error: <message>".
std::string run_tokens(CaseContext&, const ZqlCase& c) {
  ParseResult<std::vector<Token>> tokens = tokenize_zql(c.statement);
  if (!tokens) return "error: " + tokens.error;
  std::string out;
  for (const Token& t : *tokens.value) {
    if (!out.empty()) out.push_back('\n');
    append_token(out, t);
  }
  return out;
}

// The statement in one line; a failure prints as "error: <message>".
std::string run_parse(CaseContext&, const ZqlCase& c) {
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  return parsed ? print_statement(*parsed.value) : "error: " + parsed.error;
}

// The parse failure's message; a statement that parses prints as
// "parsed: <statement>".
std::string run_error(CaseContext&, const ZqlCase& c) {
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  return parsed ? "parsed: " + print_statement(*parsed.value) : parsed.error;
}

// "ok" when the statement parses (scope check included), else the message.
std::string run_check(CaseContext&, const ZqlCase& c) {
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  return parsed ? "ok" : parsed.error;
}

// The step groups alone: parse_pipeline_clauses from the first token, one
// step per line, then "next: <token>" for the token it left; a failure
// prints as "error: <message>". No scope check runs.
std::string run_steps(CaseContext&, const ZqlCase& c) {
  ParseResult<std::vector<Token>> tokens = tokenize_zql(c.statement);
  if (!tokens) return "error: " + tokens.error;
  Parser parser(std::move(*tokens.value));
  std::string out;
  try {
    for (const PipelineStep& step : parse_pipeline_clauses(parser)) out += print_step(step) + "\n";
  } catch (const ParseFailure& failure) {
    return "error: " + failure.message();
  }
  out += "next: ";
  append_token(out, parser.current());
  return out;
}

// The mutation entry's result; a failure prints as "error: <message>". A
// Read result must be the statement parse_zql gives for the same text.
std::string run_mutation(CaseContext&, const ZqlCase& c) {
  ParseResult<ParsedCommand> parsed = parse_zql_mutation(c.statement);
  if (!parsed) return "error: " + parsed.error;
  if (const auto* read = std::get_if<ParsedCommand::Read>(&parsed.value->node)) {
    ParseResult<QueryStatement> direct = parse_zql(c.statement);
    if (!direct || !(*direct.value == read->statement)) return "Read result differs from parse_zql";
  }
  return print_command(*parsed.value);
}

// The prepared statement's parameter names, ["a", "b"]; a parse failure
// prints as "error: <message>".
std::string run_prepare(CaseContext&, const ZqlCase& c) {
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  if (!parsed) return "error: " + parsed.error;
  const PreparedZql prepared(std::move(*parsed.value));
  std::string out = "[";
  for (const std::string& name : prepared.parameter_names()) {
    if (out.size() > 1) out += ", ";
    out += '"' + name + '"';
  }
  return out + "]";
}

// One value of a bind block's map: Int(30), Float(0.5), Float(inf),
// Float(-inf), Float(nan), Str(text), Bool(true), Null.
ParamValue parse_case_value(const std::string& text) {
  const size_t open = text.find('(');
  if (text == "Null") return ParamValue::null();
  if (open == std::string::npos || text.back() != ')') throw std::runtime_error("bad value " + text);
  const std::string kind = text.substr(0, open);
  const std::string inner = text.substr(open + 1, text.size() - open - 2);
  if (kind == "Int") return ParamValue::of_int(std::stoll(inner));
  if (kind == "Str") return ParamValue::of_str(inner);
  if (kind == "Bool" && (inner == "true" || inner == "false")) return ParamValue::of_bool(inner == "true");
  if (kind == "Float") {
    if (inner == "inf") return ParamValue::of_float(std::numeric_limits<double>::infinity());
    if (inner == "-inf") return ParamValue::of_float(-std::numeric_limits<double>::infinity());
    if (inner == "nan") return ParamValue::of_float(std::numeric_limits<double>::quiet_NaN());
    return ParamValue::of_float(std::strtod(inner.c_str(), nullptr));
  }
  throw std::runtime_error("bad value " + text);
}

// The directive's options are the map (name=Value, texts without spaces);
// prints the bound statement or the binding failure's message (without the
// query-execution prefix). The prepared statement must render the same
// before and after the binding.
std::string run_bind(CaseContext&, const ZqlCase& c) {
  ParameterMap values;
  for (const std::string& option : c.options) {
    const size_t eq = option.find('=');
    if (eq == std::string::npos) return "bad parameter " + option;
    values.insert_or_assign(option.substr(0, eq), parse_case_value(option.substr(eq + 1)));
  }
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  if (!parsed) return "error: " + parsed.error;
  const PreparedZql prepared(std::move(*parsed.value));
  const std::string before = print_statement(prepared.statement());
  std::string out;
  try {
    out = print_statement(prepared.bind(values));
  } catch (const DatabaseError& e) {
    const auto* failure = e.get_if<err::QueryExecution>();
    out = failure != nullptr ? failure->message : "unexpected error: " + e.message();
  }
  if (print_statement(prepared.statement()) != before) return "prepared statement changed by bind";
  return out;
}

// The EXPLAIN report over the store fixture named by the block
// (explain_case.hpp).
std::string run_explain(CaseContext& context, const ZqlCase& c) { return run_explain_case(context.explain, c); }

const Directive kDirectives[] = {
    {"tokens", true, run_tokens},
    {"parse", true, run_parse},
    {"error", true, run_error},
    {"check", true, run_check},
    {"steps", true, run_steps},
    {"mutation", true, run_mutation},
    {"prepare", true, run_prepare},
    {"bind", true, run_bind},
    {"explain", true, run_explain},
};

const Directive* find_directive(const std::string& name) {
  for (const Directive& d : kDirectives) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

class ZqlCaseFile : public ::testing::TestWithParam<std::string> {};

TEST_P(ZqlCaseFile, MatchesExpectedOutput) {
  std::vector<ZqlCase> cases;
  ASSERT_NO_THROW(cases = read_zql_case_file(GetParam()));
  ASSERT_FALSE(cases.empty()) << GetParam() << " holds no case";
  CaseContext context;
  for (const ZqlCase& c : cases) {
    const Directive* directive = find_directive(c.directive);
    if (directive == nullptr) {
      ADD_FAILURE_AT(c.file.c_str(), c.line) << "unknown directive '" << c.directive << "'";
      continue;
    }
    if (directive->expects_output != c.has_expected) {
      ADD_FAILURE_AT(c.file.c_str(), c.line)
          << "directive '" << c.directive << (c.has_expected ? "' takes no" : "' needs a") << " ---- section";
      continue;
    }
    const std::string actual = directive->run(context, c);
    if (directive->expects_output && actual != c.expected) {
      ADD_FAILURE_AT(c.file.c_str(), c.expected_line)
          << c.directive << " at line " << c.line << ":\n"
          << c.statement << "\nexpected:\n" << c.expected << "\nactual:\n" << actual;
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string path = info.param.substr(std::string_view(ZORVANEDB_ZQL_CASES_DIR).size() + 1);
  if (path.size() > 8 && path.ends_with(".zqltest")) path.resize(path.size() - 8);
  for (char& ch : path) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return path;
}

INSTANTIATE_TEST_SUITE_P(Files, ZqlCaseFile, ::testing::ValuesIn(find_zql_case_files(ZORVANEDB_ZQL_CASES_DIR)),
                         case_name);

}  // namespace
}  // namespace zorvanedb::zql::testing
