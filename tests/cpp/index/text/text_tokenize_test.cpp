#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "index/text/text_lower_table.hpp"
#include "index/text/text_tokenize.hpp"

namespace zorvanedb {
namespace {

using Terms = std::vector<std::string>;

TEST(TextTokenize, Cases) {
  struct Case {
    const char* text;
    Terms terms;
  };
  const std::vector<Case> cases = {
      {"Hello, World! 123", {"hello", "world", "123"}},
      {"caf\u00e9", {"caf"}},
      {"abc\u4e2d\u6587def", {"abc", "\u4e2d\u6587", "def"}},
      {"\u7b2c1\u7ae0", {"\u7b2c", "1", "\u7ae0"}},
      {"\u4e1c\u4eac\u30bf\u30ef\u30fc", {"\u4e1c\u4eac", "\u4eac\u30bf", "\u30bf\u30ef", "\u30ef\u30fc"}},
      {"\ud55c\uad6d\uc5b4", {"\ud55c\uad6d", "\uad6d\uc5b4"}},
      {"\u4e2d", {"\u4e2d"}},
      // The ideographic full stop and fullwidth letters separate runs and words.
      {"\u4e2d\u6587\u3002\u65e5\u672c", {"\u4e2d\u6587", "\u65e5\u672c"}},
      {"ab\uff21\uff22cd", {"ab", "cd"}},
      {"\u4e2d\uff41\u6587", {"\u4e2d", "\u6587"}},
      // Range bounds: U+3040 and U+30FF, U+3400 and U+9FFF, U+AC00 and U+D7AF
      // are inside; U+303F, U+A000 and U+D7B0 are not.
      {"\u3040\u30ff", {"\u3040\u30ff"}},
      {"\u3400\u9fff", {"\u3400\u9fff"}},
      {"\uac00\ud7af", {"\uac00\ud7af"}},
      {"\u303f\ua000\ud7b0", {}},
      {"", {}},
      {" ,.;!? \t\n", {}},
      // Lower-casing comes first: the Kelvin sign becomes ASCII 'k', and the
      // dotted capital I becomes 'i' plus a combining dot, which separates.
      {"\u212aELVIN", {"kelvin"}},
      {"\u0130STANBUL", {"i", "stanbul"}},
      {"MiXeD42case", {"mixed42case"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize_text(c.text), c.terms) << c.text;
}

TEST(TextTokenize, RunTerms) {
  std::vector<char32_t> run;
  Terms out{"x"};
  cjk_run_terms(run, out);
  EXPECT_EQ(out, Terms{"x"});
  run = {0x4E00, 0x4E8C, 0x4E09};
  cjk_run_terms(run, out);
  EXPECT_TRUE(run.empty());
  EXPECT_EQ(out, (Terms{"x", "\u4e00\u4e8c", "\u4e8c\u4e09"}));
}

TEST(TextLower, FinalSigmaAndSpecialMappings) {
  EXPECT_EQ(lower_text("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");   // word-final
  EXPECT_EQ(lower_text("\u03a3\u039f"), "\u03c3\u03bf");                           // word-initial
  EXPECT_EQ(lower_text("\u03a3"), "\u03c3");                                       // alone
  EXPECT_EQ(lower_text("A\u03a3'"), "a\u03c2'");                                   // ignorable after
  EXPECT_EQ(lower_text("A'\u03a3'B"), "a'\u03c3'b");                              // cased after ignorable
  EXPECT_EQ(lower_text("\u0130"), "i\u0307");
  EXPECT_EQ(lower_text("\xff\xfe" "AB"), "\xff\xfe" "ab");  // invalid bytes pass through
}

// Runs the interpreter over strings separated by NUL bytes and returns its
// str.lower() of each, or "\x01" for a string with a code point the
// interpreter's Unicode version does not assign.
std::vector<std::string> python_lower(const std::vector<std::string>& inputs) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string in_path = (dir / ("zorvanedb-lower-in-" + std::to_string(::getpid()))).string();
  const std::string out_path = in_path + ".out";
  {
    std::ofstream out(in_path, std::ios::binary);
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (i) out.put('\0');
      out << inputs[i];
    }
  }
  const char* env = std::getenv("ZORVANEDB_TEST_PYTHON");
  const std::string python = (env != nullptr && *env != '\0') ? env : "python3";
  const std::string script =
      "import sys, unicodedata\n"
      "src = open(sys.argv[1], 'rb').read().split(b'\\0')\n"
      "def one(b):\n"
      "    s = b.decode()\n"
      "    if any(unicodedata.category(c) == 'Cn' for c in s): return b'\\x01'\n"
      "    return s.lower().encode()\n"
      "open(sys.argv[2], 'wb').write(b'\\0'.join(one(b) for b in src))\n";
  const std::string script_path = in_path + ".py";
  std::ofstream(script_path) << script;
  const std::string cmd = "'" + python + "' '" + script_path + "' '" + in_path + "' '" + out_path + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out_path, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> result;
  size_t start = 0;
  for (;;) {
    const size_t end = all.find('\0', start);
    result.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(script_path);
  return result;
}

TEST(TextLower, EqualsPythonOnEveryAssignedCodePointAndSigmaContext) {
  std::vector<std::string> inputs;
  for (size_t r = 0; r < text_tables::kAssignedCount; ++r) {
    for (char32_t cp = text_tables::kAssigned[r].first; cp <= text_tables::kAssigned[r].last; ++cp) {
      if (cp == 0) continue;  // the separator
      std::string s;
      append_utf8(s, cp);
      inputs.push_back(std::move(s));
    }
  }
  const size_t single = inputs.size();
  ASSERT_GT(single, 140000u);
  // Final-sigma contexts: random strings over letters, case-ignorable and
  // cased-and-ignorable characters, separators and sigmas.
  const std::vector<char32_t> pool = {0x3A3, 0x3A3, 'A', 'b', ' ', '\'', '.', 0x301, 0xB7, 0x2B0, 0x345,
                                      0x130, 0xDF, 0x1F88, 0x3A3, '1', 0x10400, 0x2160, 0x24B6, 0x5D0};
  std::mt19937 rng(16);
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < len; ++k) append_utf8(s, pool[rng() % pool.size()]);
    inputs.push_back(std::move(s));
  }
  const std::vector<std::string> expected = python_lower(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  size_t compared = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (expected[i] == "\x01") continue;  // unassigned in the interpreter's version
    ++compared;
    EXPECT_EQ(lower_text(inputs[i]), expected[i]) << "input #" << i;
  }
  EXPECT_GT(compared, single / 2 + 4000);
}

}  // namespace
}  // namespace zorvanedb
