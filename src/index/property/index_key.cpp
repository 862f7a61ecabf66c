/*
 * Turns JSON values into byte-string keys and reads key bytes and integers back out of a sidecar
 * buffer. Single values pass through encode_index_key or encode_ordered_key, and
 * append_composite_component chains their results into composite and multi-field unique keys.
 * Where the encoders return none for an unsuitable value, the unique-key functions throw instead.
 * N-grams carry no tag: they are slices of the text cut at the offsets from char_boundaries. All
 * sidecar reads go through check_readable before touching the data.
 */
#include "index/property/index_key.hpp"

#include "common/error.hpp"
#include "storage/wal/wal_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace zorvanedb {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

void append_be64(std::string& out, uint64_t v) {
  char buf[8];
  // Filled from the back, so the most significant byte lands first: 255 ends in 00 ff and 258 in
  // 01 02, and comparing from the left orders them as numbers.
  for (int i = 7; i >= 0; --i) {
    buf[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  out.append(buf, 8);
}

std::string tagged_u64(IndexKeyTag tag, uint64_t bits) {
  std::string key;
  key.reserve(9);
  key.push_back(static_cast<char>(tag));
  append_be64(key, bits);
  return key;
}

// Bits of a finite double whose big-endian bytes sort in numeric order.
uint64_t ordered_float_bits(double x) {
  // The comparison holds for -0.0 too. Left alone, its pattern would invert to 0x7fff..., one
  // below the 0x8000... of +0.0.
  if (x == 0.0) x = 0.0;  // -0.0 and +0.0 share one key
  const uint64_t b = std::bit_cast<uint64_t>(x);
  // Negative patterns grow with magnitude, so inversion turns them round: -1.0 (0xbff0...) becomes
  // 0x400f... and -2.0 (0xc000...) the lower 0x3fff.... 1.0 (0x3ff0...) becomes 0xbff0..., above
  // both.
  return (b & kSignBit) ? ~b : (b | kSignBit);
}

std::optional<std::string> float_key(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  return tagged_u64(IndexKeyTag::Float, ordered_float_bits(x));
}

std::string string_key(const std::string& s) {
  std::string key;
  key.reserve(1 + s.size());
  key.push_back(static_cast<char>(IndexKeyTag::String));
  key.append(s);
  return key;
}

// Every number as the nearest double.
double number_as_double(const Json& value) {
  // Unsigned is asked first because is_number_integer is also true for unsigned values, and a
  // signed read would make those from 2^63 negative.
  if (value.is_number_unsigned()) return static_cast<double>(*value.get_ptr<const Json::number_unsigned_t*>());
  if (value.is_number_integer()) return static_cast<double>(*value.get_ptr<const Json::number_integer_t*>());
  return *value.get_ptr<const Json::number_float_t*>();
}

// The start of every Unicode scalar value of a UTF-8 text (plus its end).
std::vector<size_t> char_boundaries(std::string_view text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so the bytes 61 c3 a9 give 0, 1 and the
    // end, 3. Validity is not checked here.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(text.size());
  return starts;
}

[[noreturn]] void throw_truncated(std::string_view field) {
  throw DatabaseError::corrupted(fmt::format("属性索引 {} 被截断 (is truncated)", field));
}

// Checks that `width` bytes are readable at `cursor`.
void check_readable(size_t size, uint64_t cursor, uint64_t width, std::string_view field) {
  // Tested by subtraction because the sum below could wrap: a cursor of 2^64-4 plus a width of 8
  // would give 4 and seem to fit.
  if (width > std::numeric_limits<uint64_t>::max() - cursor) {
    throw DatabaseError::corrupted(fmt::format("属性索引 {} 偏移溢出 (offset overflow)", field));
  }
  if (cursor + width > size) throw_truncated(field);
}

template <typename T>
T read_le(std::span<const uint8_t> data, uint64_t& cursor, std::string_view field) {
  check_readable(data.size(), cursor, sizeof(T), field);
  T v = 0;
  // Runs from the last byte down, so the bytes 34 12 give 0x1234 whatever the host's byte order.
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | data[cursor + i]);
  cursor += sizeof(T);
  return v;
}

}  // namespace

std::optional<std::string> encode_index_key(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return std::string(1, static_cast<char>(IndexKeyTag::Null));
    case Json::value_t::boolean: {
      std::string key(2, '\0');
      key[0] = static_cast<char>(IndexKeyTag::Bool);
      key[1] = value.get<bool>() ? 1 : 0;
      return key;
    }
    case Json::value_t::number_unsigned: {
      const uint64_t v = *value.get_ptr<const Json::number_unsigned_t*>();
      // Below 2^63 an unsigned value takes the Int tag, so 5 has one key whether it is stored as
      // signed or unsigned.
      if (v & kSignBit) return tagged_u64(IndexKeyTag::UInt, v);
      return tagged_u64(IndexKeyTag::Int, v ^ kSignBit);
    }
    case Json::value_t::number_integer: {
      const int64_t v = *value.get_ptr<const Json::number_integer_t*>();
      // Flipping the sign bit puts negatives first: -1 becomes 0x7fff...ff and 0 becomes
      // 0x8000...00.
      return tagged_u64(IndexKeyTag::Int, static_cast<uint64_t>(v) ^ kSignBit);
    }
    case Json::value_t::number_float:
      return float_key(*value.get_ptr<const Json::number_float_t*>());
    case Json::value_t::string:
      return string_key(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<std::string> encode_ordered_key(const Json& value) {
  if (value.is_number()) return float_key(number_as_double(value));
  if (value.is_string()) return string_key(value.get_ref<const std::string&>());
  return std::nullopt;
}

bool append_composite_component(std::string& key, const Json& value) {
  const std::optional<std::string> encoded =
      (value.is_number() || value.is_string()) ? encode_ordered_key(value) : encode_index_key(value);
  // Both refusals come before the first append, which is what leaves key unchanged on false.
  if (!encoded || encoded->size() > std::numeric_limits<uint32_t>::max()) return false;
  const auto n = static_cast<uint32_t>(encoded->size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  // The length keeps neighbouring fields apart, since a string may itself contain a tag byte. It
  // also sorts a shorter string before a longer one, so "b" comes before "aa" here.
  key.append(len, 4);
  key.append(*encoded);
  return true;
}

std::optional<CompositePrefix> composite_key_prefix(std::span<const std::string> fields,
                                                    const Json::object_t& equalities) {
  CompositePrefix prefix;
  for (const std::string& field : fields) {
    const auto it = equalities.find(field);
    // A gap ends the prefix: with fields a, b, c and values for a and c only, the prefix covers a,
    // because b's unknown bytes come before c's.
    if (it == equalities.end()) break;
    if (!append_composite_component(prefix.key, it->second)) return std::nullopt;
    ++prefix.fields;
  }
  if (prefix.fields == 0) return std::nullopt;
  return prefix;
}

std::optional<std::string> unique_constraint_key(const Json& payload, const std::vector<std::string>& fields) {
  if (fields.empty()) {
    throw DatabaseError::invalid_input("唯一约束至少需要一个字段 (Unique constraint requires at least one field)");
  }
  std::vector<const Json*> members(fields.size(), nullptr);
  if (payload.is_object()) {
    const auto& object = payload.get_ref<const Json::object_t&>();
    for (size_t i = 0; i < fields.size(); ++i) {
      // A member holding JSON null still gets a pointer and later a key; just a missing one stays
      // nullptr.
      const auto it = object.find(fields[i]);
      if (it != object.end()) members[i] = &it->second;
    }
  }
  return unique_constraint_key_of_members(members, fields);
}

std::optional<std::string> unique_constraint_key_of_members(std::span<const Json* const> members,
                                                            const std::vector<std::string>& fields) {
  if (fields.empty()) {
    throw DatabaseError::invalid_input("唯一约束至少需要一个字段 (Unique constraint requires at least one field)");
  }
  // Runs before any encoding, so a missing field gives none even if another field holds an array,
  // which would otherwise throw.
  for (const Json* value : members) {
    if (value == nullptr) return std::nullopt;
  }
  // A single field keeps the type-strict key without a length, so 1 and 1.0 differ here but match
  // in the composite branch below. members needs one entry per field.
  if (fields.size() == 1) {
    std::optional<std::string> key = encode_index_key(*members[0]);
    if (!key) {
      throw DatabaseError::invalid_input(fmt::format(
          "唯一索引字段 {0} 只支持 JSON 标量 (Unique index field {0} only supports JSON scalars)", fields[0]));
    }
    return key;
  }
  std::string key;
  for (const Json* value : members) {
    if (!append_composite_component(key, *value)) {
      throw DatabaseError::invalid_input(
          fmt::format("复合唯一索引字段 {} 只支持 JSON 标量 (Composite unique index only supports JSON scalars)",
                      render_field_list(fields)));
    }
  }
  return key;
}

std::vector<std::string> extract_ngrams(std::string_view text) {
  const std::vector<size_t> starts = char_boundaries(text);
  const size_t chars = starts.size() - 1;
  if (chars < 3) return {};
  // Counts characters before duplicates are dropped, so repetitive text reaches the limit just as
  // soon.
  if (chars > kMaxNgramsPerValue + 2) {
    throw DatabaseError::invalid_input(fmt::format(
        "N-gram 索引字符串超过每值 {} 个 gram 的预算 (N-gram value exceeds gram budget)", kMaxNgramsPerValue));
  }
  std::vector<std::string> grams;
  grams.reserve(chars - 2);
  // "abcd" gives "abc" and "bcd"; the end offset stored as the last boundary closes the final
  // gram.
  for (size_t i = 0; i + 3 <= chars; ++i) {
    grams.emplace_back(text.substr(starts[i], starts[i + 3] - starts[i]));
  }
  // std::unique drops adjacent repeats only, so the sort must come first.
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  return grams;
}

bool ngram_needle_is_one_gram(std::string_view needle) {
  // Four boundaries are three starts and the end. Malformed bytes such as ff ff ff also count as
  // three, hence the UTF-8 check.
  return char_boundaries(needle).size() == 4 && wal_valid_utf8(needle);
}

std::string_view validate_index_key(std::string_view key, PropertyIndexKind kind) {
  const bool tagged = kind == PropertyIndexKind::Hash || kind == PropertyIndexKind::Ordered;
  // The unsigned casts stop a first byte from 0x80 up from comparing as negative and passing as a
  // low tag. Composite keys are exempt because they open with a length byte.
  if (key.empty() ||
      (tagged && static_cast<unsigned char>(key[0]) > static_cast<unsigned char>(IndexKeyTag::String))) {
    throw DatabaseError::corrupted("属性索引包含无效键编码 (Property index contains an invalid key encoding)");
  }
  return key;
}

uint16_t pidx_read_u16(std::span<const uint8_t> data, uint64_t& cursor, std::string_view field) {
  return read_le<uint16_t>(data, cursor, field);
}

uint32_t pidx_read_u32(std::span<const uint8_t> data, uint64_t& cursor, std::string_view field) {
  return read_le<uint32_t>(data, cursor, field);
}

uint64_t pidx_read_u64(std::span<const uint8_t> data, uint64_t& cursor, std::string_view field) {
  return read_le<uint64_t>(data, cursor, field);
}

std::span<const uint8_t> pidx_read_bytes(std::span<const uint8_t> data, uint64_t& cursor, uint64_t length,
                                         std::string_view field) {
  // Must precede subspan, which does no bounds check itself. A zero length at the very end passes
  // and yields an empty span.
  check_readable(data.size(), cursor, length, field);
  const auto out = data.subspan(cursor, length);
  cursor += length;
  return out;
}

}  // namespace zorvanedb
