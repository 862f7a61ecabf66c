/*
 * Converts write-ahead log entries to bytes and back. On the way out, encoded_size gives the
 * length that goes in front of a record, encode_to appends the tag and fields through the put_
 * helpers, and the frame functions add the CRC. On the way in, decode_entry reads the tag, then
 * pulls the fields in the same order through an EntryCursor, which remembers the first defect. The
 * layout is spelled out separately in encoded_size, encode_to, wal_append_link_frame and
 * decode_entry, so a change to one has to be made in the others too.
 */
#include "storage/wal/wal_format.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "common/bytes.hpp"
#include "common/crc32.hpp"

namespace zorvanedb {
namespace {

// Merges several lambdas into one callable by inheriting their call operators, as std::visit
// needs. A variant alternative that no lambda accepts is a compile error, so a new entry kind
// cannot be forgotten in the visits below.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Shifting makes the byte order independent of the host: 0x01020304 is appended as 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

// Stores v little-endian at p; returns the end of what it wrote.
template <typename U>
char* put_le_at(char* p, U v) {
  static_assert(std::is_unsigned_v<U>);
  if constexpr (std::endian::native == std::endian::little) {
    // Copied with memcpy because p can be at any offset, for example right after a label of 3
    // bytes, where a store through a uint64_t pointer would be misaligned.
    std::memcpy(p, &v, sizeof(U));
  } else {
    store_le<U>(reinterpret_cast<uint8_t*>(p), v);
  }
  return p + sizeof(U);
}

// The length is in bytes, not characters, so the reader can compare it directly with the bytes
// that remain.
void put_text(std::string& out, const std::string& text) {
  put_u64(out, text.size());
  out.append(text);
}

// Raw bits of an element, zero-extended to 64. put_vector writes just the low `width` bytes of
// them: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
template <typename T>
uint64_t element_bits(T v) {
  if constexpr (std::is_same_v<T, F16>) {
    return v.bits;
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<uint32_t>(v);
  } else {
    return v;
  }
}

template <typename T>
void put_vector(std::string& out, const std::vector<T>& vec) {
  constexpr size_t width = ElementTraits<T>::width;
  put_u64(out, vec.size());
  // On a little-endian host the elements in memory already have the stored form and are appended
  // in one piece. Three floats take 8 + 3 * 4 = 20 bytes either way.
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(vec.data()), vec.size() * width);
  } else {
    for (const T& v : vec) {
      const uint64_t bits = element_bits(v);
      for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
    }
  }
}

// Non-throwing bounded reader over one entry; the first defect is kept in
// `error` and makes every later read fail.
class EntryCursor {
 public:
  // Keeps a view, not a copy: the bytes must outlive the cursor.
  explicit EntryCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  const std::string& error() const { return error_; }

  bool u32(const char* field, uint32_t& v) {
    if (!need(4, field)) return false;
    v = load_le<uint32_t>(bytes_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool u64(const char* field, uint64_t& v) {
    if (!need(8, field)) return false;
    v = load_le<uint64_t>(bytes_.data() + pos_);
    pos_ += 8;
    return true;
  }
  bool f32(const char* field, float& v) {
    uint32_t bits = 0;
    if (!u32(field, bits)) return false;
    v = std::bit_cast<float>(bits);
    return true;
  }
  bool text(const char* field, std::string& out) {
    uint64_t count = 0;
    if (!u64(field, count)) return false;
    // Tested before the copy, so a damaged count can neither read past the end nor ask for a huge
    // string.
    if (count > remaining()) {
      error_ = fmt::format("field {} declares {} bytes at byte {}, but only {} remain", field, count,
                           pos_, remaining());
      return false;
    }
    out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), count);
    // On a bad text pos_ stays at its first byte, which the message reports. Nothing reads on from
    // there, since error_ now stops each later read.
    if (!wal_valid_utf8(out)) {
      error_ = fmt::format("field {} at byte {} is not valid UTF-8", field, pos_);
      return false;
    }
    pos_ += count;
    return true;
  }
  template <typename T>
  bool vector(std::vector<T>& out) {
    constexpr size_t width = ElementTraits<T>::width;
    uint64_t count = 0;
    if (!u64("vector", count)) return false;
    // Divides instead of multiplying: with 8-byte elements a count of 2^61 would make count *
    // width wrap to 0 and pass the test.
    if (count > remaining() / width) {
      error_ = fmt::format("field vector declares {} elements of {} bytes at byte {}, but only {} bytes remain",
                           count, width, pos_, remaining());
      return false;
    }
    out.resize(count);
    const uint8_t* p = bytes_.data() + pos_;
    if constexpr (std::endian::native == std::endian::little) {
      // data() of an empty vector may be null, which memcpy does not allow even for zero bytes.
      if (count != 0) std::memcpy(out.data(), p, count * width);
    } else {
      for (uint64_t i = 0; i < count; ++i, p += width) {
        if constexpr (std::is_same_v<T, F16>) {
          out[i] = F16{static_cast<uint16_t>(p[0] | p[1] << 8)};
        } else if constexpr (std::is_same_v<T, float>) {
          out[i] = std::bit_cast<float>(load_le<uint32_t>(p));
        } else {
          out[i] = load_le<uint64_t>(p);
        }
      }
    }
    pos_ += count * width;
    return true;
  }

 private:
  // Cannot wrap below zero: pos_ moves forward only after a check that the bytes are there.
  size_t remaining() const { return bytes_.size() - pos_; }
  // error_ doubles as the failed flag, so the first message is never overwritten. On empty input
  // the tag read reports 4 bytes needed and 0 remaining at byte 0.
  bool need(size_t n, const char* field) {
    if (!error_.empty()) return false;
    if (remaining() >= n) return true;
    error_ = fmt::format("entry ends inside field {} at byte {}: needs {} bytes, {} remain", field, pos_, n,
                         remaining());
    return false;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  std::string error_;
};

// Each case reads its fields into a local entry and stores it in the result only after the last
// read succeeded. A failure therefore returns an error with `entry` unset, never a partly filled
// entry.
template <typename T>
WalDecodeResult<T> decode_entry(std::span<const uint8_t> bytes, bool legacy) {
  EntryCursor c(bytes);
  WalDecodeResult<T> result;
  auto fail = [&]() {
    result.error = c.error();
    return result;
  };
  uint32_t tag = 0;
  if (!c.u32("tag", tag)) return fail();
  // WalTag has uint32_t as its fixed underlying type, so the cast is defined for any tag read;
  // values such as 9 end in the default case.
  switch (static_cast<WalTag>(tag)) {
    case WalTag::TxBegin: {
      wal::TxBegin e;
      if (!c.u64("tx_id", e.tx_id)) return fail();
      result.entry.emplace(e);
      break;
    }
    case WalTag::TxCommit: {
      wal::TxCommit e;
      if (!c.u64("tx_id", e.tx_id)) return fail();
      result.entry.emplace(e);
      break;
    }
    case WalTag::Insert: {
      wal::Insert<T> e;
      if (!c.u64("id", e.id) || !c.vector(e.vector) || !c.text("payload", e.payload)) return fail();
      result.entry.emplace(std::move(e));
      break;
    }
    case WalTag::Link: {
      wal::Link e;
      if (!c.u64("src", e.src) || !c.u64("dst", e.dst) || !c.text("label", e.label) ||
          !c.f32("weight", e.weight)) {
        return fail();
      }
      // Reading the field from a legacy entry would fail, as its bytes end with the weight.
      // Skipping it leaves the member's initial "null" in place.
      if (!legacy && !c.text("metadata", e.metadata)) return fail();
      result.entry.emplace(std::move(e));
      break;
    }
    case WalTag::Delete: {
      wal::Delete e;
      if (!c.u64("id", e.id)) return fail();
      result.entry.emplace(e);
      break;
    }
    case WalTag::Unlink: {
      wal::Unlink e;
      if (!c.u64("src", e.src) || !c.u64("dst", e.dst)) return fail();
      result.entry.emplace(e);
      break;
    }
    case WalTag::UpdatePayload: {
      wal::UpdatePayload e;
      if (!c.u64("id", e.id) || !c.text("payload", e.payload)) return fail();
      result.entry.emplace(std::move(e));
      break;
    }
    case WalTag::UpdateVector: {
      wal::UpdateVector<T> e;
      if (!c.u64("id", e.id) || !c.vector(e.vector)) return fail();
      result.entry.emplace(std::move(e));
      break;
    }
    case WalTag::UnlinkLabel: {
      wal::UnlinkLabel e;
      if (!c.u64("src", e.src) || !c.u64("dst", e.dst) || !c.text("label", e.label)) return fail();
      result.entry.emplace(std::move(e));
      break;
    }
    default:
      result.error = fmt::format("unknown entry tag {} (tags are 0 to 8)", tag);
      break;
  }
  return result;
}

}  // namespace

std::string wal_log_path(const std::string& db_path) { return db_path + ".wal"; }

// The version goes low byte first: for version 3 the header ends in 03 00.
std::string wal_header(uint16_t version) {
  std::string out(kWalMagic);
  out.push_back(static_cast<char>(version & 0xFF));
  out.push_back(static_cast<char>(version >> 8));
  return out;
}

const char* wal_tag_name(WalTag tag) {
  switch (tag) {
    case WalTag::TxBegin: return "TxBegin";
    case WalTag::TxCommit: return "TxCommit";
    case WalTag::Insert: return "Insert";
    case WalTag::Link: return "Link";
    case WalTag::Delete: return "Delete";
    case WalTag::Unlink: return "Unlink";
    case WalTag::UpdatePayload: return "UpdatePayload";
    case WalTag::UpdateVector: return "UpdateVector";
    case WalTag::UnlinkLabel: return "UnlinkLabel";
  }
  // Reached only for values outside the enumerators. Without a default case above, compilers can
  // warn when a new tag has no name.
  return "Unknown";
}

// Walks the text one sequence at a time. The lead byte sets the length and the range of the second
// byte; further bytes need only be 80 to BF. Empty text is valid.
bool wal_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. They end
    // in the last branch together with stray continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      // ED A0 80 would be the surrogate U+D800: its second byte A0 is above 9F, so it is refused.
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // Has to come before the reads below. A text ending in E2 82 has 2 bytes left for a 3-byte
    // sequence and is refused here.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// The constants add up the fixed fields, 4 for the tag, 8 for an id or a count. Insert has 4 + 8 +
// 8 + 8 = 28, Link 4 + 8 + 8 + 8 + 4 + 8 = 40. wal_append_frame uses the result as record length
// and CRC range, so it must match encode_to to the byte.
template <typename T>
uint64_t WalEntry<T>::encoded_size() const {
  constexpr uint64_t e = ElementTraits<T>::width;
  return std::visit(
      Overloaded{
          [](const wal::TxBegin&) -> uint64_t { return 12; },
          [](const wal::TxCommit&) -> uint64_t { return 12; },
          [](const wal::Insert<T>& v) -> uint64_t { return 28 + v.vector.size() * e + v.payload.size(); },
          [](const wal::Link& v) -> uint64_t { return 40 + v.label.size() + v.metadata.size(); },
          [](const wal::Delete&) -> uint64_t { return 12; },
          [](const wal::Unlink&) -> uint64_t { return 20; },
          [](const wal::UpdatePayload& v) -> uint64_t { return 20 + v.payload.size(); },
          [](const wal::UpdateVector<T>& v) -> uint64_t { return 20 + v.vector.size() * e; },
          [](const wal::UnlinkLabel& v) -> uint64_t { return 28 + v.label.size(); },
      },
      value_);
}

template <typename T>
void WalEntry<T>::encode_to(std::string& out) const {
  // The variant index is the stored tag, so reordering the alternatives of Variant would change
  // the meaning of existing logs.
  put_u32(out, static_cast<uint32_t>(value_.index()));
  std::visit(Overloaded{
                 [&](const wal::TxBegin& v) { put_u64(out, v.tx_id); },
                 [&](const wal::TxCommit& v) { put_u64(out, v.tx_id); },
                 [&](const wal::Insert<T>& v) {
                   put_u64(out, v.id);
                   put_vector(out, v.vector);
                   put_text(out, v.payload);
                 },
                 [&](const wal::Link& v) {
                   put_u64(out, v.src);
                   put_u64(out, v.dst);
                   put_text(out, v.label);
                   put_u32(out, std::bit_cast<uint32_t>(v.weight));
                   put_text(out, v.metadata);
                 },
                 [&](const wal::Delete& v) { put_u64(out, v.id); },
                 [&](const wal::Unlink& v) {
                   put_u64(out, v.src);
                   put_u64(out, v.dst);
                 },
                 [&](const wal::UpdatePayload& v) {
                   put_u64(out, v.id);
                   put_text(out, v.payload);
                 },
                 [&](const wal::UpdateVector<T>& v) {
                   put_u64(out, v.id);
                   put_vector(out, v.vector);
                 },
                 [&](const wal::UnlinkLabel& v) {
                   put_u64(out, v.src);
                   put_u64(out, v.dst);
                   put_text(out, v.label);
                 },
             },
             value_);
}

template <typename T>
std::string WalEntry<T>::encode() const {
  std::string out;
  out.reserve(encoded_size());
  encode_to(out);
  return out;
}

// Appends behind whatever `out` already holds, so several records can share a buffer. A TxBegin
// has 12 entry bytes and makes a 20-byte record.
template <typename T>
size_t wal_append_frame(std::string& out, const WalEntry<T>& entry) {
  const size_t start = out.size();
  const uint64_t size = entry.encoded_size();
  out.reserve(start + size + kWalFrameOverheadBytes);
  put_u32(out, static_cast<uint32_t>(size));
  entry.encode_to(out);
  // Offset 4 skips the length field; the checksum runs from the tag to the last field and needs
  // the entry to be complete by now.
  put_u32(out, crc32(out.data() + start + 4, size));
  return out.size() - start;
}

// label and metadata must not point into `out`: a long frame resizes it first, which may move the
// buffer and leave the views dangling.
size_t wal_append_link_frame(std::string& out, NodeId src, NodeId dst, std::string_view label, float weight,
                             std::string_view metadata) {
  const uint64_t size = 40 + label.size() + metadata.size();
  const size_t frame_bytes = size + kWalFrameOverheadBytes;
  // A short frame (a label and metadata of a few dozen bytes, the common
  // case) is put together on the stack and appended at once: growing the
  // string by the frame's length would first fill it with zeros.
  constexpr size_t kShortFrame = 256;
  char local[kShortFrame];
  // With 48 fixed bytes, label and metadata may total 208 bytes before the frame is written
  // straight into `out`.
  const bool short_frame = frame_bytes <= kShortFrame;
  const size_t start = out.size();
  if (!short_frame) out.resize(start + frame_bytes);
  // Taken after the resize, because the resize can move the string's buffer.
  char* const frame = short_frame ? local : out.data() + start;
  // Fixed-size fields are stored whole, not byte by byte.
  char* p = frame;
  p = put_le_at<uint32_t>(p, static_cast<uint32_t>(size));
  p = put_le_at<uint32_t>(p, static_cast<uint32_t>(WalTag::Link));
  p = put_le_at<uint64_t>(p, src);
  p = put_le_at<uint64_t>(p, dst);
  p = put_le_at<uint64_t>(p, label.size());
  // An empty view may hold a null pointer, which memcpy must not be given; the count of 0 is
  // already written.
  if (!label.empty()) std::memcpy(p, label.data(), label.size());
  p += label.size();
  p = put_le_at<uint32_t>(p, std::bit_cast<uint32_t>(weight));
  p = put_le_at<uint64_t>(p, metadata.size());
  if (!metadata.empty()) std::memcpy(p, metadata.data(), metadata.size());
  p += metadata.size();
  // Computed last, since it reads back the finished entry bytes.
  put_le_at<uint32_t>(p, crc32(frame + 4, size));
  if (short_frame) out.append(local, frame_bytes);
  return frame_bytes;
}

template <typename T>
WalDecodeResult<T> wal_decode_entry(std::span<const uint8_t> bytes) {
  return decode_entry<T>(bytes, false);
}

template <typename T>
WalDecodeResult<T> wal_decode_entry_v2(std::span<const uint8_t> bytes) {
  return decode_entry<T>(bytes, true);
}

// The templates are defined only in this .cpp, so each element type used elsewhere must be
// instantiated here or it fails to link.
#define ZORVANEDB_WAL_FORMAT_INSTANTIATE(T)                                                  \
  template class WalEntry<T>;                                                                \
  template size_t wal_append_frame<T>(std::string&, const WalEntry<T>&);                     \
  template WalDecodeResult<T> wal_decode_entry<T>(std::span<const uint8_t>);                 \
  template WalDecodeResult<T> wal_decode_entry_v2<T>(std::span<const uint8_t>);

ZORVANEDB_WAL_FORMAT_INSTANTIATE(float)
ZORVANEDB_WAL_FORMAT_INSTANTIATE(F16)
ZORVANEDB_WAL_FORMAT_INSTANTIATE(uint64_t)

#undef ZORVANEDB_WAL_FORMAT_INSTANTIATE

}  // namespace zorvanedb
