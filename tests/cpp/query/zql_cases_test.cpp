// Runs the ZQL case files (tests/zql/**/*.zqltest), one test per file.
//
// Each block names a directive; the table below maps it to a function that
// turns the block's statement into the text compared with the expected
// output. A mismatch is reported at the file and line of the expected text.
// Adding a directive is one table entry; per-file state that later
// directives need (an open database, prepared statements) belongs in
// CaseContext.
#include "query/parse/lexer.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"
#include "query/zql_case_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace zorvanedb::zql::testing {
namespace {

// State shared by the blocks of one file, in file order.
struct CaseContext {};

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

const Directive kDirectives[] = {
    {"tokens", true, run_tokens},
    {"parse", true, run_parse},
    {"error", true, run_error},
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
