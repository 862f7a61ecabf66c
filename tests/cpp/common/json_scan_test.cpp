#include "common/json_scan.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

bool parser_accepts(std::string_view text, size_t depth = kMaxJsonDepth) {
  return json_parse(text, depth).status == JsonParseStatus::Ok;
}

// The quick scan may only accept what the parser accepts; it must accept the
// ordinary texts (those it is there to speed up).
TEST(JsonQuickAccept, AgreesWithTheParser) {
  struct Case {
    std::string text;
    bool quick;  // expected verdict of the quick scan
  };
  const std::vector<Case> cases = {
      {"null", true}, {"true", true}, {"false", true}, {"0", true}, {"-0", true}, {"12", true},
      {"-12.5e+3", true}, {"1E-2", true}, {"\"\"", true}, {" {} ", true}, {"[]", true},
      {"{\"a\":1,\"b\":[1,2,{\"c\":null}],\"d\":\"x\"}", true},
      {"\t\r\n[1 , 2 ]\n", true},
      {"\"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\u0000\"", true},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", true},
      {"18446744073709551616", true},  // wider than 64 bits: a float
      {"{\"a\":1,\"a\":2}", true},       // repeated keys: the last wins
      // Refused by the parser.
      {"", false}, {"   ", false}, {"nul", false}, {"nulls", false}, {"01", false}, {"1.", false},
      {".5", false}, {"+1", false}, {"1e", false}, {"-", false}, {"[1,]", false}, {"{\"a\":1,}", false},
      {"{\"a\"}", false}, {"{1:2}", false}, {"[1 2]", false}, {"{} x", false}, {"[", false}, {"]", false},
      {"\"open", false}, {"\"tab\tinside\"", false}, {"\"\\x\"", false}, {"\"\\u12\"", false},
      {"1e400", false}, {"-1e400", false}, {std::string("[1]\0", 4), false}, {std::string("\0", 1), false},
      {"\xEF\xBB\xBF{}", false},  // byte order mark
      {"\"\xC0\xAF\"", false}, {"\"\xE0\x80\xAF\"", false}, {"\"\xED\xA0\x80\"", false},
      {"\"\xF4\x90\x80\x80\"", false}, {"\"\xC3\"", false}, {"\"\x80\"", false}, {"\"\xFF\"", false},
      {"/* c */ 1", false}, {"[1] // c", false}, {"NaN", false}, {"Infinity", false},
      // Accepted by the parser, left to it by the quick scan.
      {"\"\\ud83d\\ude00\"", false}, {"1e-400", false},
  };
  for (const Case& c : cases) {
    const bool quick = json_quick_accept(c.text, kMaxJsonDepth);
    EXPECT_EQ(quick, c.quick) << "text: " << c.text;
    if (quick) {
      EXPECT_TRUE(parser_accepts(c.text)) << "text: " << c.text;
    }
  }
  EXPECT_FALSE(json_quick_accept("\"\\ud800\"", kMaxJsonDepth));
  EXPECT_FALSE(parser_accepts("\"\\ud800\""));
}

TEST(JsonQuickAccept, NestingLimit) {
  for (size_t limit : {size_t{0}, size_t{1}, size_t{5}, kMaxJsonDepth}) {
    for (size_t depth : {limit, limit + 1}) {
      const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
      std::string objects;
      for (size_t i = 0; i < depth; ++i) objects += "{\"k\":";
      objects += "1" + std::string(depth, '}');
      for (const std::string& text : {arrays, objects}) {
        if (depth == 0) continue;
        EXPECT_EQ(json_quick_accept(text, limit), depth <= limit) << text;
        EXPECT_EQ(parser_accepts(text, limit), depth <= limit) << text;
      }
    }
  }
  // Far deeper than any stored value: refused in constant stack space.
  EXPECT_FALSE(json_quick_accept(std::string(1 << 20, '['), kMaxJsonDepth));
}

// Random mutations of valid texts: whatever the quick scan accepts, the
// parser accepts too.
TEST(JsonQuickAccept, NeverAcceptsWhatTheParserRefuses) {
  const std::vector<std::string> seeds = {
      "{\"a\":[1,-2.5e3,true,null,\"x\\n\"],\"b\":{\"c\":\"\xC3\xA9\"}}",
      "[0,{\"k\":\"v\"},[],{},\"\\u0041\",1.0E+2]",
  };
  const std::string alphabet = "{}[]\",:\\ 0123456789-+.eEtrufalsn\x01\x7F\xC3\xA9\xED\xF4";
  std::mt19937 rng(42);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    if (json_quick_accept(text, kMaxJsonDepth)) {
      ASSERT_TRUE(parser_accepts(text)) << "text: " << text;
    }
  }
}

}  // namespace
}  // namespace zorvanedb
