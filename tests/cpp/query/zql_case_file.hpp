// Reader of ZQL case files (tests/zql/**/*.zqltest): plain-text blocks of
// a directive, a statement and the expected output.
//
// Format
//   # a comment line (only between blocks)
//   <directive> [option ...]          e.g. "parse", "tokens escaped"
//   <statement, one or more lines>
//   ----
//   <expected output, one or more lines, up to a blank line or the end>
//
// - Blocks are separated by blank lines. The statement runs up to the line
//   "----" (its lines joined with "\n"); a directive that expects no output
//   may end at a blank line instead.
// - Option "escaped": in the statement and the expected text, \u{h} stands
//   for the code point h (hexadecimal), \x{h} for the raw byte h and \\ for
//   one backslash; any other backslash is a format error. Without it every
//   character stands for itself.
// - A malformed file throws std::runtime_error naming file and line.
#pragma once

#include <string>
#include <vector>

namespace zorvanedb::zql::testing {

struct ZqlCase {
  std::string file;
  int line = 0;  // line of the directive
  std::string directive;
  std::vector<std::string> options;
  std::string statement;
  bool has_expected = false;
  std::string expected;
  int expected_line = 0;  // first line of the expected text

  bool has_option(const std::string& name) const;
};

std::vector<ZqlCase> read_zql_case_file(const std::string& path);

// The case files under a folder, recursively, sorted by path.
std::vector<std::string> find_zql_case_files(const std::string& folder);

}  // namespace zorvanedb::zql::testing
