#include "common/json_scan.hpp"

#include "common/json.hpp"
#include "storage/memtable/payload_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

// The one-pass reader builds exactly the parser's value (same kinds of
// numbers, same key order, same strings), or leaves the text to it.
void expect_reader_agrees(const std::string& text) {
  const JsonParseResult parsed = json_parse(text);
  const std::optional<Json> fast = json_read_fast(text);
  if (fast) {
    ASSERT_EQ(parsed.status, JsonParseStatus::Ok) << "text: " << text;
    EXPECT_EQ(json_dump(*fast), json_dump(parsed.value)) << "text: " << text;
    EXPECT_TRUE(json_strict_equal(*fast, parsed.value)) << "text: " << text;
  }
  bool ok = false;
  const Json stored = json_read_stored(text, kMaxJsonDepth, &ok);
  EXPECT_EQ(ok, parsed.status == JsonParseStatus::Ok) << "text: " << text;
  if (ok) {
    EXPECT_EQ(json_dump(stored), json_dump(parsed.value)) << "text: " << text;
  }
}

TEST(JsonReadFast, EdgeCasesThroughBothRoads) {
  const std::vector<std::string> texts = {
      "0", "-0", "-0.0", "0.0", "1", "-1", "1.0", "1e2", "1E-2", "-12.5e+3", "123456789012345678",
      "9007199254740993", "9007199254740993.0", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "99999999999999999999999", "1e308", "1e-300",
      "1e-400", "1e400", "0.1", "2.2250738585072014e-308", "4.9e-324",
      std::string("0.") + std::string(320, '0') + "1", std::string(310, '9'),
      "\"\"", "\"\\u0000\"", "\"\\ud83d\\ude00\"", "\"\\ud800\"", "\"a\\/b\\\\c\\\"d\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\u20ac\\u0041\"", "\"caf\xC3\xA9\"", "\"\xED\xA0\x80\"",
      "{}", "[]", "{\"b\":1,\"a\":2}", "{\"a\":1,\"a\":2}", "{\"b\":1,\"a\":2,\"b\":3,\"a\":[4]}",
      "{\"\\u0061\":1,\"a\":2}", "{\"a\":2,\"\\u0061\":1}", "{\"\":0,\"\\u0000\":1}",
      "{\"z\":{\"y\":[{\"b\":1,\"a\":\"x\"}]},\"a\":null}", " \t\n[1 , {\"k\" : [ ] } ]\r\n",
      "[1,]", "{\"a\":1,}", "{} x", "[1] [2]", "nul", "tru", "\xEF\xBB\xBF{}", std::string("{}\0", 3),
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& text : texts) expect_reader_agrees(text);
  // Objects of many members in every order: sorted, later duplicates winning.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::string text = "{";
    const int members = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < members; ++i) {
      if (i) text += ",";
      text += "\"k" + std::to_string(rng() % 30) + "\":" + std::to_string(i);
    }
    expect_reader_agrees(text + "}");
  }
  for (size_t depth : {kMaxJsonDepth, kMaxJsonDepth + 1}) {
    expect_reader_agrees(std::string(depth, '[') + std::string(depth, ']'));
  }
}

// Generated values written by the system's writer, and random mutations of
// texts: both roads agree on every one.
TEST(JsonReadFast, GeneratedAndMutatedTexts) {
  std::mt19937 rng(11);
  const std::vector<Json> leaves = {nullptr, true, false, 0u, 7u, -3, -0.0, 0.5, 1e21, 1e-7,
                                    UINT64_MAX, INT64_MIN, "", "x", "\xC3\xA9\n\"", "\x01"};
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    // A random tree, up to four levels.
    std::vector<Json*> open;
    Json root = rng() % 2 ? Json::object() : Json::array();
    open.push_back(&root);
    for (int step = 0; step < 30 && !open.empty(); ++step) {
      Json& top = *open.back();
      Json child = rng() % 4 == 0 && open.size() < 4 ? (rng() % 2 ? Json::object() : Json::array())
                                                     : leaves[rng() % leaves.size()];
      Json* placed = nullptr;
      if (top.is_array()) {
        top.push_back(std::move(child));
        placed = &top.back();
      } else {
        placed = &top["k" + std::to_string(rng() % 12)];
        *placed = std::move(child);
      }
      if (placed->is_structured()) open.push_back(placed);
      if (rng() % 5 == 0) open.pop_back();
    }
    texts.push_back(json_dump(root));
  }
  const std::string alphabet = "{}[]\",:\\ 0123456789-+.eEtrufalsn\x01\xC3\xA9";
  for (const std::string& text : std::vector<std::string>(texts)) {
    expect_reader_agrees(text);
    std::string mutated = text;
    const size_t at = rng() % (mutated.size() + 1);
    mutated.insert(at, 1, alphabet[rng() % alphabet.size()]);
    expect_reader_agrees(mutated);
  }
}

// A random JSON text with white space between every token: members whose
// keys and strings hold structural characters, repeated keys, nested values
// that repeat the top-level keys, escapes now and then.
std::string spaced_text(std::mt19937& rng, int depth) {
  const std::vector<std::string> spaces = {"", "", "", " ", "\n", "\t ", "\r\n  "};
  auto ws = [&] { return spaces[rng() % spaces.size()]; };
  const std::vector<std::string> keys = {"a", "b", "ab", "", "a:b", "k,1", "{x}", "[y]", "\xC3\xA9", "\\u0061", "b\\\"c"};
  const std::vector<std::string> leaves = {"0", "-0", "-0.0", "1.5e3", "18446744073709551616", "true", "false", "null",
                                           "\"\"", "\"x,y:{}[]\"", "\"caf\xC3\xA9\"", "\"a\\\\b\"", "\"q\\\"\"",
                                           "\"0123456789abcdef0123\"", "7"};
  const int kind = depth >= 3 ? 2 : static_cast<int>(rng() % 4);
  if (kind == 0 || kind == 3) {  // object
    std::string out = "{" + ws();
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      if (i) out += "," + ws();
      out += "\"" + keys[rng() % keys.size()] + "\"" + ws() + ":" + ws() + spaced_text(rng, depth + 1) + ws();
    }
    return out + "}";
  }
  if (kind == 1) {  // array
    std::string out = "[" + ws();
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      if (i) out += ws() + "," + ws();
      out += spaced_text(rng, depth + 1);
    }
    return out + ws() + "]";
  }
  return leaves[rng() % leaves.size()];
}

// The one-pass member finder gives, for every key asked, exactly the bytes
// the member cursor gives (the last of a repeated key, escaped keys decoded),
// and those bytes read back as the parser's value of that member.
TEST(JsonMemberTexts, AgreeWithTheCursorAndTheParser) {
  std::mt19937 rng(23);
  const std::vector<std::string_view> asked = {"a", "b", "ab", "", "a:b", "k,1", "{x}", "[y]", "\xC3\xA9", "zz", "a"};
  std::vector<std::string> texts = {"{}", " { } ", "[]", "\"a\"", "7", "null", "{\"a\":1}",
                                    std::string("{\"a\":\"") + std::string(40, 'x') + "\",\"b\":2}",
                                    "{\"a\":{\"a\":1,\"b\":[{\"a\":2}]},\"a\" : [ 1 , 2 ] , \"b\":\"}\"}"};
  for (int i = 0; i < 3000; ++i) {
    std::string text = spaced_text(rng, 0);
    // Objects at the top mostly, and every length around the 16-byte blocks.
    if (rng() % 4 != 0) text = "{\"b\":" + text + "}";
    texts.push_back(std::string(rng() % 3, ' ') + text + std::string(rng() % 3, '\n'));
  }
  size_t found = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const JsonParseResult parsed = json_parse(text);
    ASSERT_EQ(parsed.status, JsonParseStatus::Ok);
    std::vector<std::string_view> values(asked.size(), "stale");
    json_member_texts(text, asked, values);
    for (size_t i = 0; i < asked.size(); ++i) {
      // A key asked twice is given to its first place only.
      const bool repeated = std::find(asked.begin(), asked.begin() + static_cast<ptrdiff_t>(i), asked[i]) !=
                            asked.begin() + static_cast<ptrdiff_t>(i);
      const std::optional<std::string_view> cursor = json_member_text(text, asked[i]);
      if (repeated) {
        EXPECT_TRUE(values[i].empty());
        continue;
      }
      EXPECT_EQ(values[i], cursor.value_or(std::string_view())) << "key " << asked[i];
      const bool present = parsed.value.is_object() && parsed.value.contains(std::string(asked[i]));
      ASSERT_EQ(!values[i].empty(), present) << "key " << asked[i];
      if (present) {
        ++found;
        EXPECT_EQ(json_parse(values[i]).value, parsed.value.at(std::string(asked[i]))) << "key " << asked[i];
      }
    }
  }
  EXPECT_GT(found, 1000u);
}

// Record-like objects of many members (the common stored payload): keys
// of every length around the 32-byte blocks the finder reads, values that
// are numbers, strings holding brackets, colons and commas, arrays and
// nested objects that repeat the top-level keys, repeated top-level keys,
// white space or none: every key asked gets exactly the cursor's bytes.
TEST(JsonMemberTexts, RecordsAgreeWithTheCursor) {
  std::mt19937 rng(5);
  const std::vector<std::string> names = {"n", "id", "tenant", "status", "score", "tags", "t", "nested_key_x",
                                          std::string(31, 'k'), std::string(33, 'k'), std::string(64, 'q')};
  const std::vector<std::string> values = {"0",     "-0.0",         "123456",        "18446744073709551616", "true",
                                           "null",  "\"active\"",   "\"a:b,c{d}[e]\"", "[]",         "[1,[2,{\"n\":3}]]",
                                           "{}",    "{\"n\":{\"tenant\":[\"x\"]},\"id\":7}", "\"" + std::string(40, 'x') + "\""};
  const std::vector<std::string> spaces = {"", "", " ", "\n  ", "\t"};
  std::vector<std::string_view> asked;
  for (const std::string& n : names) asked.push_back(n);
  asked.push_back("absent");
  size_t found = 0;
  for (int i = 0; i < 2000; ++i) {
    auto ws = [&] { return spaces[rng() % spaces.size()]; };
    std::string text = ws() + "{" + ws();
    const int members = static_cast<int>(rng() % 12);
    for (int m = 0; m < members; ++m) {
      if (m != 0) text += ws() + "," + ws();
      text += "\"" + names[rng() % names.size()] + "\"" + ws() + ":" + ws() + values[rng() % values.size()];
    }
    text += ws() + "}" + ws();
    SCOPED_TRACE(text);
    ASSERT_EQ(json_parse(text).status, JsonParseStatus::Ok);
    std::vector<std::string_view> got(asked.size(), "stale");
    json_member_texts(text, asked, got);
    for (size_t k = 0; k < asked.size(); ++k) {
      const std::optional<std::string_view> want = json_member_text(text, asked[k]);
      EXPECT_EQ(got[k], want.value_or(std::string_view())) << "key " << asked[k];
      found += want.has_value();
    }
  }
  EXPECT_GT(found, 5000u);
}

}  // namespace
}  // namespace zorvanedb
