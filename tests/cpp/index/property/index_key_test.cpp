// Index keys: byte vectors of every encoding, composite components and
// prefixes, unique keys, n-grams, key validation and the sidecar readers.
#include "index/property/index_key.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "test_util.hpp"

namespace zorvanedb {
namespace {

// "02 80 00" -> bytes.
std::string hex(const std::string& text) {
  // Reads two digits at a time and skips spaces between pairs, so each byte must be written with
  // both digits: "5" for "05" would throw the pairing off.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The reverse of hex for a present key. A missing key gives "none", while a present but empty one
// gives "", so the two can't be confused. The loop takes unsigned chars so that bytes from 80 up
// print as two digits.
std::string to_hex(const std::optional<std::string>& bytes) {
  if (!bytes) return "none";
  std::string out;
  for (unsigned char c : *bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

Json parse(const std::string& text) { return Json::parse(text); }

// A key is a tag byte followed by the value's bytes. Integers that fit int64 have their sign bit
// flipped and are stored high byte first, so -1 becomes 7F FF .. FF and sorts just below 0 at 80
// 00 .. 00. Larger unsigned values move to tag 03 with their bits unchanged.
TEST(IndexKey, EqualityKeyVectors) {
  struct Case {
    Json value;
    const char* hex;
  };
  // Doubles are changed so that their bytes sort by value: a positive one has its sign bit flipped
  // (1.0 is 3F F0 .., stored as BF F0 ..), a negative one has all bits inverted (-1.0 is BF F0 ..,
  // stored as 40 0F FF ..). Both zeros share one key; arrays, objects, NaN and infinity have none.
  const Case cases[] = {
      {Json(nullptr), "00"},
      {Json(false), "01 00"},
      {Json(true), "01 01"},
      {Json(uint64_t{0}), "02 80 00 00 00 00 00 00 00"},
      {Json(uint64_t{1}), "02 80 00 00 00 00 00 00 01"},
      {Json(int64_t{1}), "02 80 00 00 00 00 00 00 01"},  // a C++-built non-negative signed value
      {Json(int64_t{-1}), "02 7F FF FF FF FF FF FF FF"},
      {Json(std::numeric_limits<int64_t>::min()), "02 00 00 00 00 00 00 00 00"},
      {Json(uint64_t{9223372036854775807ULL}), "02 FF FF FF FF FF FF FF FF"},
      {Json(uint64_t{9223372036854775808ULL}), "03 80 00 00 00 00 00 00 00"},
      {Json(std::numeric_limits<uint64_t>::max()), "03 FF FF FF FF FF FF FF FF"},
      {Json(1.0), "04 BF F0 00 00 00 00 00 00"},
      {Json(-1.0), "04 40 0F FF FF FF FF FF FF"},
      {Json(0.5), "04 BF E0 00 00 00 00 00 00"},
      {Json(0.0), "04 80 00 00 00 00 00 00 00"},
      {Json(-0.0), "04 80 00 00 00 00 00 00 00"},
      {Json("ab"), "05 61 62"},
      {Json(""), "05"},
      {parse("[1]"), "none"},
      {parse("{}"), "none"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "none"},
      {Json(std::numeric_limits<double>::infinity()), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(encode_index_key(c.value)), c.hex) << c.value.dump();
}

// Here integers are encoded as doubles, so 1 and 1.0 share a key, unlike in the equality encoding.
// Only finite numbers and strings get a key; null and booleans do not.
TEST(IndexKey, OrderedKeyVectors) {
  struct Case {
    Json value;
    const char* hex;
  };
  const Case cases[] = {
      {Json(uint64_t{1}), "04 BF F0 00 00 00 00 00 00"},
      {Json(1.0), "04 BF F0 00 00 00 00 00 00"},
      {Json(int64_t{-1}), "04 40 0F FF FF FF FF FF FF"},
      {Json(-0.0), "04 80 00 00 00 00 00 00 00"},
      {Json("ab"), "05 61 62"},
      {Json(nullptr), "none"},
      {Json(true), "none"},
      {parse("[]"), "none"},
      {parse("{\"a\":1}"), "none"},
      {Json(-std::numeric_limits<double>::infinity()), "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(encode_ordered_key(c.value)), c.hex) << c.value.dump();
}

// Byte order of the keys equals value order within and across tags.
TEST(IndexKey, KeysSortLikeTheirValues) {
  // The tag decides first, so -1e300 under tag 04 comes after the largest unsigned integer under
  // tag 03. std::string compares bytes as unsigned, which puts the two-byte character at the end
  // after "b".
  const std::vector<Json> ascending_index = {
      Json(nullptr), Json(false), Json(true), Json(std::numeric_limits<int64_t>::min()), Json(int64_t{-2}),
      Json(uint64_t{0}), Json(uint64_t{7}), Json(uint64_t{9223372036854775807ULL}),
      Json(uint64_t{9223372036854775808ULL}), Json(std::numeric_limits<uint64_t>::max()),
      Json(-1e300), Json(-1.5), Json(-1e-300), Json(0.0), Json(1e-300), Json(2.5), Json(1e300),
      Json(""), Json("a"), Json("ab"), Json("b"), Json("\xc3\xa9")};
  // Comparing neighbours is enough, since the order of byte strings is transitive.
  for (size_t i = 1; i < ascending_index.size(); ++i) {
    EXPECT_LT(*encode_index_key(ascending_index[i - 1]), *encode_index_key(ascending_index[i]))
        << ascending_index[i - 1].dump() << " < " << ascending_index[i].dump();
  }
  // Integers and doubles are mixed on purpose: with one shared number encoding, -4.5 must fall
  // between -5 and 0, and 0.25 between 0 and 1.
  const std::vector<Json> ascending_ordered = {Json(int64_t{-5}), Json(-4.5), Json(uint64_t{0}), Json(0.25),
                                               Json(uint64_t{1}), Json(1e20), Json(""), Json("z")};
  for (size_t i = 1; i < ascending_ordered.size(); ++i) {
    EXPECT_LT(*encode_ordered_key(ascending_ordered[i - 1]), *encode_ordered_key(ascending_ordered[i]))
        << ascending_ordered[i - 1].dump();
  }
}

TEST(IndexKey, CompositeComponents) {
  struct Case {
    Json value;
    const char* hex;  // "none": refused, key unchanged
  };
  const Case cases[] = {
      {Json("ab"), "00 00 00 03 05 61 62"},
      {Json(true), "00 00 00 02 01 01"},
      {Json(nullptr), "00 00 00 01 00"},
      {Json(uint64_t{1}), "00 00 00 09 04 BF F0 00 00 00 00 00 00"},
      {Json(1.0), "00 00 00 09 04 BF F0 00 00 00 00 00 00"},
      {parse("[1]"), "none"},
      {parse("{}"), "none"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty key shows that components are appended, and that a refused value
    // leaves the earlier bytes as they were.
    std::string key = "XY";
    const bool appended = append_composite_component(key, c.value);
    if (std::string(c.hex) == "none") {
      EXPECT_FALSE(appended) << c.value.dump();
      EXPECT_EQ(key, "XY");
    } else {
      EXPECT_TRUE(appended) << c.value.dump();
      EXPECT_EQ(key, "XY" + hex(c.hex)) << c.value.dump();
    }
  }
}

TEST(IndexKey, CompositePrefix) {
  const std::vector<std::string> abc = {"a", "b", "c"};
  const std::string comp_a = hex("00 00 00 03 05 61 62");    // "ab"
  const std::string comp_b = hex("00 00 00 02 01 01");        // true
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    const char* equalities;
    std::optional<std::string> key;
    size_t count;
  };
  // The prefix takes fields in index order and stops at the first one with no equality. With a and
  // c given, b is the gap, so only a is used and the count is 1. A value that can't be encoded
  // drops the whole prefix, even when a good field came before it.
  const Case cases[] = {
      {"a and c: a alone", abc, R"({"a":"ab","c":1})", comp_a, 1},
      {"all leading", abc, R"({"a":"ab","b":true})", comp_a + comp_b, 2},
      {"b and c: none", abc, R"({"b":true,"c":1})", std::nullopt, 0},
      {"no fields", {}, R"({"a":"ab"})", std::nullopt, 0},
      {"value without component", abc, R"({"a":"ab","b":[1]})", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // Held in a named variable because get_ref returns a reference into it.
    const Json eq = parse(c.equalities);
    const auto prefix = composite_key_prefix(c.fields, eq.get_ref<const Json::object_t&>());
    // Fatal on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(prefix.has_value(), c.key.has_value()) << c.name;
    if (prefix) {
      EXPECT_EQ(prefix->key, *c.key) << c.name;
      EXPECT_EQ(prefix->fields, c.count) << c.name;
    }
  }
}

// A single field uses the equality key, so 1 and 1.0 are different values to it; several fields
// use composite components, where the two are equal. A missing field means no key, and a present
// value that isn't a scalar is an error.
TEST(IndexKey, UniqueConstraintKey) {
  const std::string no_key = "none";
  struct Case {
    const char* payload;
    std::vector<std::string> fields;
    std::string expected;  // hex of the key, "none", or the error message
  };
  const std::string composite_refusal =
      "无效输入 (Invalid input): 复合唯一索引字段 [\"a\", \"b\"] 只支持 JSON 标量 (Composite unique index only "
      "supports JSON scalars)";
  // Absence wins over a bad value: with fields a and b, {"a":[1]} gives no key because b is
  // missing, although a alone would be refused.
  const Case cases[] = {
      {R"({"a":null})", {"a"}, "00"},
      {R"({"a":1})", {"a"}, "02 80 00 00 00 00 00 00 01"},
      {R"({"a":1.0})", {"a"}, "04 BF F0 00 00 00 00 00 00"},
      {R"({"b":1})", {"a"}, no_key},
      {R"("a")", {"a"}, no_key},
      {R"([1])", {"a", "b"}, no_key},
      {R"({"a":[1]})", {"a"},
       "无效输入 (Invalid input): 唯一索引字段 a 只支持 JSON 标量 (Unique index field a only supports JSON scalars)"},
      {R"({"a":[1]})", {"a", "b"}, no_key},
      {R"({"a":"ab","b":1})", {"a", "b"}, "00 00 00 03 05 61 62 00 00 00 09 04 BF F0 00 00 00 00 00 00"},
      {R"({"a":"ab","b":1.0})", {"a", "b"}, "00 00 00 03 05 61 62 00 00 00 09 04 BF F0 00 00 00 00 00 00"},
      {R"({"a":"ab","b":{}})", {"a", "b"}, composite_refusal},
      {R"({"a":1})", {},
       "无效输入 (Invalid input): 唯一约束至少需要一个字段 (Unique constraint requires at least one field)"},
  };
  for (const Case& c : cases) {
    // A key, no key and an error all end up in one string, so a call that returns where an error
    // was expected fails the comparison too.
    std::string got;
    try {
      const auto key = unique_constraint_key(parse(c.payload), c.fields);
      got = key ? to_hex(key) : no_key;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.payload;
  }
  // Quotes and backslashes inside names are escaped in the field list.
  EXPECT_EQ(test::message_of([] { unique_constraint_key(parse(R"({"q\"":[],"b\\":1})"), {"q\"", "b\\"}); }),
            "无效输入 (Invalid input): 复合唯一索引字段 [\"q\\\"\", \"b\\\\\"] 只支持 JSON 标量 (Composite unique "
            "index only supports JSON scalars)");
}

// The count is in repeats of the pattern, not bytes, so a four-byte character repeated 4098 times
// is still 4098 characters.
std::string repeat_chars(const std::string& pattern, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += pattern;
  return out;
}

// Counting letters so that every window of a long text is distinct.
std::string distinct_letters(size_t count) {
  // Steps of 7 visit all 26 letters before repeating, and i / 26 shifts each new run by one: the
  // text starts a, h, o, v, and position 26 is b.
  std::string out;
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return out;
}

// Grams are windows of three characters, returned without duplicates in byte order; a text shorter
// than three characters has none.
TEST(IndexKey, Ngrams) {
  using Grams = std::vector<std::string>;
  EXPECT_EQ(extract_ngrams("abcd"), (Grams{"abc", "bcd"}));
  EXPECT_EQ(extract_ngrams("aaaa"), (Grams{"aaa"}));
  EXPECT_EQ(extract_ngrams("ab"), Grams{});
  EXPECT_EQ(extract_ngrams(""), Grams{});
  EXPECT_EQ(extract_ngrams("Abca"), (Grams{"Abc", "bca"}));  // case kept, sorted by bytes
  // A supplementary-plane character (4 UTF-8 bytes) is one character.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(extract_ngrams("x" + emoji + "y"), (Grams{"x" + emoji + "y"}));
  // Four characters make two windows, and the one starting with C3 sorts before the one starting
  // with F0. The literal is split after A9 because the letters that follow are hex digits and
  // would be read as part of the escape.
  EXPECT_EQ(extract_ngrams(emoji + "\xC3\xA9" + "ab"), (Grams{"\xC3\xA9" "ab", emoji + "\xC3\xA9" "a"}));

  // 4098 characters make 4096 windows, exactly the budget.
  const Grams at_budget = extract_ngrams(distinct_letters(4098));
  EXPECT_LE(at_budget.size(), 4096u);
  EXPECT_TRUE(std::is_sorted(at_budget.begin(), at_budget.end()));
  EXPECT_EQ(extract_ngrams(repeat_chars(emoji, 4098)), (Grams{repeat_chars(emoji, 3)}));
  const std::string refusal =
      "无效输入 (Invalid input): N-gram 索引字符串超过每值 4096 个 gram 的预算 (N-gram value exceeds gram budget)";
  EXPECT_EQ(test::message_of([] { extract_ngrams(distinct_letters(4099)); }), refusal);
  // 4097 windows are refused even though they all hold the same gram, so the budget counts windows
  // before duplicates are dropped.
  EXPECT_EQ(test::message_of([&] { extract_ngrams(repeat_chars(emoji, 4099)); }), refusal);
}

// Hash and ordered keys must start with a known tag, so 06 is refused for them. The other kinds
// accept any bytes, but an empty key is invalid for every kind.
TEST(IndexKey, ValidateIndexKey) {
  const std::string invalid = "文件损坏 (Corrupted file): 属性索引包含无效键编码 (Property index contains an invalid key encoding)";
  struct Case {
    std::string key;
    PropertyIndexKind kind;
    bool valid;
  };
  const Case cases[] = {
      {hex("06"), PropertyIndexKind::Hash, false},    {hex("06"), PropertyIndexKind::Ordered, false},
      {hex("06"), PropertyIndexKind::Bitmap, true},   {hex("FF"), PropertyIndexKind::Composite, true},
      {hex("06"), PropertyIndexKind::Ngram, true},    {hex("05"), PropertyIndexKind::Hash, true},
      {hex("00"), PropertyIndexKind::Ordered, true},  {"", PropertyIndexKind::Hash, false},
      {"", PropertyIndexKind::Ordered, false},        {"", PropertyIndexKind::Composite, false},
      {"", PropertyIndexKind::Bitmap, false},         {"", PropertyIndexKind::Ngram, false},
  };
  for (const Case& c : cases) {
    const std::string label = to_hex(c.key) + " kind " + std::to_string(static_cast<int>(c.kind));
    if (c.valid) {
      // A valid key is handed back unchanged.
      EXPECT_EQ(validate_index_key(c.key, c.kind), c.key) << label;
    } else {
      const DatabaseError e = test::error_of([&] { validate_index_key(c.key, c.kind); });
      EXPECT_EQ(e.kind(), ErrorKind::CorruptedFile) << label;
      EXPECT_EQ(e.message(), invalid) << label;
    }
  }
}

// Numbers are read low byte first, and the cursor moves by the width read: 01 02 gives 0x0201 and
// leaves it at 2.
TEST(IndexKey, SidecarReaders) {
  const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
  const std::span<const uint8_t> data(bytes);
  uint64_t c = 0;
  EXPECT_EQ(pidx_read_u16(data, c, "f"), 0x0201);
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(pidx_read_u32(data, c, "f"), 0x06050403u);
  EXPECT_EQ(c, 6u);
  const auto view = pidx_read_bytes(data, c, 3, "f");
  // The view points into the input buffer rather than at a copy, so it is valid only as long as
  // that buffer.
  EXPECT_EQ(view.data(), bytes.data() + 6);
  EXPECT_EQ(view.size(), 3u);
  EXPECT_EQ(c, 9u);
  c = 2;
  EXPECT_EQ(pidx_read_u64(data, c, "f"), 0x0A09080706050403ULL);
  EXPECT_EQ(c, 10u);
  c = 10;
  // A cursor equal to the size is allowed when nothing is read; one past it, as in the case at 11
  // below, counts as truncated.
  EXPECT_EQ(pidx_read_bytes(data, c, 0, "f").size(), 0u);  // an empty field at the very end

  const std::string truncated = "文件损坏 (Corrupted file): 属性索引 索引名 被截断 (is truncated)";
  const std::string overflow = "文件损坏 (Corrupted file): 属性索引 索引名 偏移溢出 (offset overflow)";
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t cursor;
    std::function<void(uint64_t&)> read;
    std::string message;
  };
  // Overflow is reported apart from truncation: a cursor of 1 plus the largest length wraps to 0,
  // which a plain check against the end would accept.
  const Case cases[] = {
      {"u16 at L-1", 9, [&](uint64_t& cur) { pidx_read_u16(data, cur, "索引名"); }, truncated},
      {"u32 at L-3", 7, [&](uint64_t& cur) { pidx_read_u32(data, cur, "索引名"); }, truncated},
      {"u64 at 3", 3, [&](uint64_t& cur) { pidx_read_u64(data, cur, "索引名"); }, truncated},
      {"bytes past end", 4, [&](uint64_t& cur) { pidx_read_bytes(data, cur, 7, "索引名"); }, truncated},
      {"cursor past end", 11, [&](uint64_t& cur) { pidx_read_bytes(data, cur, 0, "索引名"); }, truncated},
      {"u64 overflow", max - 3, [&](uint64_t& cur) { pidx_read_u64(data, cur, "索引名"); }, overflow},
      {"u16 overflow", max, [&](uint64_t& cur) { pidx_read_u16(data, cur, "索引名"); }, overflow},
      {"length overflow", 1, [&](uint64_t& cur) { pidx_read_bytes(data, cur, max, "索引名"); }, overflow},
  };
  for (const Case& k : cases) {
    uint64_t cur = k.cursor;
    const DatabaseError e = test::error_of([&] { k.read(cur); });
    EXPECT_EQ(e.kind(), ErrorKind::CorruptedFile) << k.name;
    EXPECT_EQ(e.message(), k.message) << k.name;
    // A failed read must leave the cursor where it was.
    EXPECT_EQ(cur, k.cursor) << k.name;
  }
}

}  // namespace
}  // namespace zorvanedb
