/*
 * Turns case files into ZqlCase values and finds such files under a folder. The reader loads all
 * lines first and then moves one index through them: a directive line, the statement up to "----"
 * or a blank line, and the expected text up to a blank line. Escapes are decoded only after a
 * block has been cut out, so an escaped line break cannot end it. Line numbers are kept along the
 * way for the error messages.
 */
#include "query/zql_case_file.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace zorvanedb::zql::testing {

namespace {

[[noreturn]] void format_error(const std::string& file, int line, const std::string& what) {
  throw std::runtime_error(file + ":" + std::to_string(line) + ": " + what);
}

std::string unescape(const std::string& text, const std::string& file, int line) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // Both backslashes are consumed together, so the second cannot start an escape of its own.
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    if (i + 2 < text.size() && (text[i + 1] == 'u' || text[i + 1] == 'x') && text[i + 2] == '{') {
      const size_t close = text.find('}', i + 3);
      if (close == std::string::npos) format_error(file, line, "unclosed escape");
      const unsigned long value = std::stoul(text.substr(i + 3, close - i - 3), nullptr, 16);
      if (text[i + 1] == 'u') {
        append_utf8(out, static_cast<char32_t>(value));
      } else {
        if (value > 0xFF) format_error(file, line, "byte escape above ff");
        out.push_back(static_cast<char>(value));
      }
      // Stops on the closing brace; the loop's own increment then steps past it.
      i = close;
      continue;
    }
    format_error(file, line, "unknown escape in an escaped block");
  }
  return out;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

bool ZqlCase::has_option(const std::string& name) const {
  return std::find(options.begin(), options.end(), name) != options.end();
}

std::vector<ZqlCase> read_zql_case_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // The file is opened in binary mode, so a CRLF ending leaves its '\r' here. Kept, it would
    // hide blank lines and the "----" line from the comparisons below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }

  std::vector<ZqlCase> cases;
  size_t i = 0;
  while (i < lines.size()) {
    const std::string& head = lines[i];
    if (head.empty() || head[0] == '#') {
      ++i;
      continue;
    }
    ZqlCase c;
    c.file = path;
    c.line = static_cast<int>(i + 1);
    std::vector<std::string> words = split_words(head);
    c.directive = words.front();
    c.options.assign(words.begin() + 1, words.end());
    ++i;
    std::string statement;
    bool first = true;
    while (i < lines.size() && lines[i] != "----" && !lines[i].empty()) {
      if (!first) statement.push_back('\n');
      statement += lines[i];
      first = false;
      ++i;
    }
    if (i < lines.size() && lines[i] == "----") {
      c.has_expected = true;
      ++i;
      c.expected_line = static_cast<int>(i + 1);
      std::string expected;
      bool first_expected = true;
      while (i < lines.size() && !lines[i].empty()) {
        if (!first_expected) expected.push_back('\n');
        expected += lines[i];
        first_expected = false;
        ++i;
      }
      c.expected = std::move(expected);
    }
    const bool escaped = c.has_option("escaped");
    c.statement = escaped ? unescape(statement, path, c.line) : statement;
    if (escaped) c.expected = unescape(c.expected, path, c.expected_line);
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<std::string> find_zql_case_files(const std::string& folder) {
  std::vector<std::string> files;
  // With an error code a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".zqltest") files.push_back(it->path().string());
  }
  // Directory iteration has no specified order; sorting keeps the list the same across file
  // systems.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace zorvanedb::zql::testing
