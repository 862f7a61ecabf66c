#include "storage/wal/wal_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

// "04 00 00 00" -> bytes; blanks are ignored.
std::string unhex(std::string_view text) {
  std::string out;
  int pending = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending << 4 | v));
      pending = -1;
    }
  }
  EXPECT_EQ(pending, -1) << "odd number of hex digits in " << text;
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One hand-computed encoding: the entry bytes and the little-endian CRC-32
// of them (computed with another CRC implementation).
template <typename T>
struct Fixture {
  const char* name;
  WalEntry<T> entry;
  const char* entry_hex;
  const char* crc_hex;
};

template <typename T>
void check_fixture(const Fixture<T>& f) {
  SCOPED_TRACE(f.name);
  const std::string bytes = unhex(f.entry_hex);
  EXPECT_EQ(hex(f.entry.encode()), hex(bytes));
  EXPECT_EQ(f.entry.encoded_size(), bytes.size());

  std::string record = "prefix";
  const size_t n = wal_append_frame(record, f.entry);
  EXPECT_EQ(n, bytes.size() + 8);
  const uint32_t len = static_cast<uint32_t>(bytes.size());
  const std::string len_le{static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                           static_cast<char>(len >> 24)};
  EXPECT_EQ(hex(record), hex("prefix" + len_le + bytes + unhex(f.crc_hex)));

  // Decoding gives back the same bits (compared by re-encoding: NaN and -0.0
  // must survive unchanged).
  const WalDecodeResult<T> decoded = wal_decode_entry<T>(as_span(bytes));
  ASSERT_TRUE(decoded.entry.has_value()) << decoded.error;
  EXPECT_EQ(decoded.entry->tag(), f.entry.tag());
  EXPECT_EQ(hex(decoded.entry->encode()), hex(bytes));
}

TEST(WalFormat, DeleteSevenIsTheDocumentedRecord) {
  const WalEntry<float> e = wal::Delete{7};
  std::string record;
  wal_append_frame(record, e);
  EXPECT_EQ(hex(record), "0c000000" "040000000700000000000000" "09f41672");
}

TEST(WalFormat, HandComputedEncodingsOfEveryTag) {
  const std::vector<Fixture<float>> fixtures = {
      {"TxBegin", wal::TxBegin{0x0102030405060708}, "00000000 0807060504030201", "23f43bbb"},
      {"TxCommit", wal::TxCommit{5}, "01000000 0500000000000000", "648490a8"},
      {"Insert f32, 3 elements, payload {}", wal::Insert<float>{9, {1.0f, -2.0f, 0.5f}, "{}"},
       "02000000 0900000000000000 0300000000000000 0000803f 000000c0 0000003f 0200000000000000 7b7d",
       "6bd7e9c7"},
      {"Link without metadata", wal::Link{1, 2, "a", 1.5f, "null"},
       "03000000 0100000000000000 0200000000000000 0100000000000000 61 0000c03f 0400000000000000 6e756c6c",
       "106c3bc8"},
      {"Link with UTF-8 label, -0.0 weight and metadata", wal::Link{1, 2, "\xe8\xbe\xb9", -0.0f, "{\"w\":2}"},
       "03000000 0100000000000000 0200000000000000 0300000000000000 e8beb9 00000080 0700000000000000 "
       "7b2277223a327d",
       "8695f39b"},
      {"Delete", wal::Delete{7}, "04000000 0700000000000000", "09f41672"},
      {"Unlink", wal::Unlink{3, 4}, "05000000 0300000000000000 0400000000000000", "9af1dd89"},
      {"UpdatePayload", wal::UpdatePayload{6, "{\"k\":1}"},
       "06000000 0600000000000000 0700000000000000 7b226b223a317d", "64192f51"},
      {"UpdateVector f32 with a NaN and the smallest normal",
       wal::UpdateVector<float>{8, {std::bit_cast<float>(0x7fc00000u), std::bit_cast<float>(0x00800000u)}},
       "07000000 0800000000000000 0200000000000000 0000c07f 00008000", "866c3d80"},
      {"UnlinkLabel", wal::UnlinkLabel{3, 4, "ab"},
       "08000000 0300000000000000 0400000000000000 0200000000000000 6162", "e590221a"},
  };
  for (const auto& f : fixtures) check_fixture(f);
}

TEST(WalFormat, HandComputedVectorsOfF16AndU64) {
  const std::vector<Fixture<F16>> f16 = {
      {"Insert f16, 3 elements, payload {}", wal::Insert<F16>{9, {F16{0x3c00}, F16{0xc000}, F16{0x3800}}, "{}"},
       "02000000 0900000000000000 0300000000000000 003c 00c0 0038 0200000000000000 7b7d", "39ee6031"},
      {"UpdateVector f16", wal::UpdateVector<F16>{8, {F16{0x0001}}},
       "07000000 0800000000000000 0100000000000000 0100", "d37b782c"},
  };
  for (const auto& f : f16) check_fixture(f);

  const std::vector<Fixture<uint64_t>> u64 = {
      {"Insert u64, empty payload", wal::Insert<uint64_t>{9, {0x8000000000000001ull}, ""},
       "02000000 0900000000000000 0100000000000000 0100000000000080 0000000000000000", "b9d8f0c0"},
      {"UpdateVector u64, no elements", wal::UpdateVector<uint64_t>{8, {}},
       "07000000 0800000000000000 0000000000000000", "51a2829d"},
  };
  for (const auto& f : u64) check_fixture(f);
}

TEST(WalFormat, InsertSizesFollowTheElementWidth) {
  // 28 + n*e + p: 42 entry bytes (a 50-byte record) for f32, 36 for f16, 54 for u64.
  const WalEntry<float> f32 = wal::Insert<float>{1, {0.f, 0.f, 0.f}, "{}"};
  const WalEntry<F16> f16 = wal::Insert<F16>{1, {F16{}, F16{}, F16{}}, "{}"};
  const WalEntry<uint64_t> u64 = wal::Insert<uint64_t>{1, {0, 0, 0}, "{}"};
  EXPECT_EQ(f32.encode().size(), 42u);
  std::string record;
  EXPECT_EQ(wal_append_frame(record, f32), 50u);
  EXPECT_EQ(f16.encode().size(), 36u);
  EXPECT_EQ(u64.encode().size(), 54u);
}

TEST(WalFormat, LinkWithoutMetadataCarriesNull) {
  wal::Link link;
  link.src = 1;
  link.dst = 2;
  const WalEntry<float> e = link;
  EXPECT_EQ(e.encoded_size(), 44u);
  EXPECT_EQ(e.encode().substr(32), unhex("0400000000000000") + "null");
}

TEST(WalFormat, VersionTwoLinkIsReadWithNullMetadata) {
  // 33 entry bytes in version 2; the same Link is 45 bytes in version 3.
  const std::string v2 = unhex("03000000 0100000000000000 0200000000000000 0100000000000000 61 0000c03f");
  ASSERT_EQ(v2.size(), 33u);
  const auto decoded = wal_decode_entry_v2<float>(as_span(v2));
  ASSERT_TRUE(decoded.entry.has_value()) << decoded.error;
  EXPECT_EQ(*decoded.entry, (WalEntry<float>(wal::Link{1, 2, "a", 1.5f, "null"})));
  EXPECT_EQ(hex(decoded.entry->encode()),
            hex(unhex("03000000 0100000000000000 0200000000000000 0100000000000000 61 0000c03f "
                      "0400000000000000 6e756c6c")));
  // Read as version 3, the same bytes lack their metadata.
  const auto as_v3 = wal_decode_entry<float>(as_span(v2));
  EXPECT_FALSE(as_v3.entry.has_value());
  EXPECT_NE(as_v3.error.find("metadata"), std::string::npos) << as_v3.error;

  // Other version-2 entries are the version-3 bytes.
  const std::string del = unhex("04000000 0700000000000000");
  const auto d = wal_decode_entry_v2<float>(as_span(del));
  ASSERT_TRUE(d.entry.has_value());
  EXPECT_EQ(*d.entry, (WalEntry<float>(wal::Delete{7})));
}

TEST(WalFormat, DecodeRefusesMalformedEntries) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_mentions;
  };
  const std::vector<Case> cases = {
      {"no bytes", "", "tag"},
      {"tag cut short", unhex("0400"), "tag"},
      {"tag above 8", unhex("09000000 0700000000000000"), "tag 9"},
      {"Delete id cut short", unhex("04000000 07000000000000"), "id"},
      {"Unlink without dst", unhex("05000000 0300000000000000"), "dst"},
      {"Insert vector count past the end", unhex("02000000 0100000000000000 0400000000000000 0000803f"), "vector"},
      {"Insert vector count that overflows", unhex("02000000 0100000000000000 0000000000000020"), "vector"},
      {"Insert without payload count", unhex("02000000 0100000000000000 0000000000000000"), "payload"},
      {"UpdatePayload text count past the end", unhex("06000000 0100000000000000 6400000000000000 7b7d"),
       "payload"},
      {"UnlinkLabel with a label that is not UTF-8", unhex("08000000 01000000000000000200000000000000 0100000000000000 ff"),
       "UTF-8"},
      {"overlong UTF-8 in a payload", unhex("06000000 0100000000000000 0200000000000000 c0af"), "UTF-8"},
      {"surrogate in a Link label",
       unhex("03000000 0100000000000000 0200000000000000 0300000000000000 eda080 0000c03f 0400000000000000 "
             "6e756c6c"),
       "UTF-8"},
      {"Link without weight", unhex("03000000 0100000000000000 0200000000000000 0000000000000000 0000"), "weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = wal_decode_entry<float>(as_span(c.bytes));
    EXPECT_FALSE(r.entry.has_value());
    EXPECT_NE(r.error.find(c.error_mentions), std::string::npos) << r.error;
  }
}

TEST(WalFormat, BytesAfterTheLastFieldAreIgnored) {
  const std::string bytes = unhex("04000000 0700000000000000 deadbeef");
  const auto r = wal_decode_entry<float>(as_span(bytes));
  ASSERT_TRUE(r.entry.has_value()) << r.error;
  EXPECT_EQ(*r.entry, (WalEntry<float>(wal::Delete{7})));
}

TEST(WalFormat, Utf8Validation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                 // é
      {"\xe8\xbe\xb9", true},             // 边
      {"\xf0\x9f\x98\x80", true},         // emoji
      {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF
      {std::string("a\0b", 3), true},     // NUL is a valid code point
      {"\x80", false},                    // lone continuation byte
      {"\xc0\x80", false},                // overlong NUL
      {"\xc1\xbf", false},                // overlong
      {"\xe0\x80\x80", false},            // overlong 3-byte
      {"\xed\xa0\x80", false},            // surrogate
      {"\xf0\x80\x80\x80", false},        // overlong 4-byte
      {"\xf4\x90\x80\x80", false},        // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe8\xbe", false},                // cut short
      {"\xe8\x41\xb9", false},            // bad continuation
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(wal_valid_utf8(text), valid) << hex(text);
  }
}

TEST(WalFormat, HeaderAndPath) {
  EXPECT_EQ(hex(wal_header()), "5a56574c0300");
  EXPECT_EQ(hex(wal_header(kWalLegacyVersion)), "5a56574c0200");
  EXPECT_EQ(wal_log_path("/data/db"), "/data/db.wal");
}

// Every tag with random contents survives encode -> decode for each element type.
template <typename T>
class WalFormatRoundTrip : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(WalFormatRoundTrip, ElementTypes);

TYPED_TEST(WalFormatRoundTrip, RandomEntriesOfEveryTag) {
  using T = TypeParam;
  std::mt19937_64 rng(42);
  auto text = [&](size_t max) {
    static const std::vector<std::string> pieces = {"a", "{", "\"", "\xc3\xa9", "\xe8\xbe\xb9", "\xf0\x9f\x98\x80", ":", "1"};
    std::string s;
    const size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  auto vec = [&]() {
    std::vector<T> v(rng() % 20);
    for (T& x : v) {
      if constexpr (std::is_same_v<T, F16>) {
        x = F16{static_cast<uint16_t>(rng() & 0x7bff)};  // finite
      } else if constexpr (std::is_same_v<T, float>) {
        x = static_cast<float>(static_cast<int64_t>(rng() % 2001) - 1000) / 8.0f;
      } else {
        x = rng();
      }
    }
    return v;
  };
  for (int i = 0; i < 300; ++i) {
    std::vector<WalEntry<T>> candidates = {
        wal::TxBegin{rng()},
        wal::TxCommit{rng()},
        wal::Insert<T>{rng(), vec(), text(30)},
        wal::Link{rng(), rng(), text(10), static_cast<float>(rng() % 1000) / 7.0f, text(20)},
        wal::Delete{rng()},
        wal::Unlink{rng(), rng()},
        wal::UpdatePayload{rng(), text(40)},
        wal::UpdateVector<T>{rng(), vec()},
        wal::UnlinkLabel{rng(), rng(), text(10)},
    };
    for (size_t tag = 0; tag < candidates.size(); ++tag) {
      const WalEntry<T>& e = candidates[tag];
      ASSERT_EQ(static_cast<size_t>(e.tag()), tag);
      const std::string bytes = e.encode();
      ASSERT_EQ(bytes.size(), e.encoded_size());
      const auto r = wal_decode_entry<T>(as_span(bytes));
      ASSERT_TRUE(r.entry.has_value()) << wal_tag_name(e.tag()) << ": " << r.error;
      EXPECT_EQ(*r.entry, e) << wal_tag_name(e.tag());
      // Every proper prefix of the entry is refused.
      const size_t cut = rng() % bytes.size();
      EXPECT_FALSE(wal_decode_entry<T>(as_span(bytes).first(cut)).entry.has_value())
          << wal_tag_name(e.tag()) << " cut at " << cut;
    }
  }
}

// A link record framed from its fields is the record of the Link entry, at
// any position of a buffer (the CRC covers the entry bytes only).
TEST(WalFormat, LinkFrameFromFieldsEqualsTheEntryFrame) {
  struct Case {
    NodeId src;
    NodeId dst;
    std::string label;
    float weight;
    std::string metadata;
  };
  const std::vector<Case> cases = {
      {1, 2, "related", 1.0f, "null"},
      {7, 7, "", -0.0f, "null"},
      {UINT64_MAX, 1, "\xe5\x9b\xbe knows", 0.5f, "{\"k\":[1,2.5,\"x\"]}"},
      {3, UINT64_MAX - 1, std::string(65535, 'a'), 3.0e38f, ""},
      // Frames of 256 and 257 bytes in all: the last one put together on
      // the stack and the first one written in place.
      {5, 6, std::string(200, 'b'), 2.0f, "[1,2,34]"},
      {5, 6, std::string(201, 'b'), 2.0f, "[1,2,34]"},
      {0x0102030405060708ull, 0x1112131415161718ull, "a-label-longer-than-any-small-string", -1.5f,
       std::string(100000, 'm')},
  };
  for (const std::string& prefix : {std::string(), std::string("\x01\x02\x03")}) {
    for (const Case& c : cases) {
      std::string want = prefix;
      const size_t want_size = wal_append_frame(want, WalEntry<float>(wal::Link{c.src, c.dst, c.label, c.weight, c.metadata}));
      std::string got = prefix;
      const size_t got_size = wal_append_link_frame(got, c.src, c.dst, c.label, c.weight, c.metadata);
      EXPECT_EQ(got_size, want_size) << c.label.size();
      EXPECT_EQ(hex(got), hex(want)) << "label of " << c.label.size() << " bytes, prefix " << prefix.size();
    }
  }
}

}  // namespace
}  // namespace zorvanedb
