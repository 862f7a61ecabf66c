// Byte format of the write-ahead log "<path>.wal".
//
// File: the 6-byte header "ZVWL" + u16 version (3 now; 2 is the older format
// that only the migration reads), then records back to back up to the end of
// the file. A record is u32 L, the L entry bytes, and the u32 CRC-32 of the
// entry bytes only; everything is little-endian and unpadded. An entry is a u32
// tag (0..8) followed by the fields of its variant, in declaration order:
// ids and tx ids as u64, the weight as its binary32 bit pattern, texts as a
// u64 byte count + UTF-8 bytes, vectors as a u64 element count + the raw
// little-endian elements (2, 4 or 8 bytes each for F16, float, uint64_t).
// A version-2 Link has no metadata field; it is read as a Link whose
// metadata is the text "null", every other version-2 entry as it stands.
//
// Contract
// - WalEntry<T> is a value type (a tagged union over the nine variants below)
//   that owns its texts and vector; T is the element type of the database.
// - Encoding cannot fail. encoded_size() is the exact entry length; the
//   encoders append to a caller-owned std::string.
// - Decoding never throws and never reads outside the given bytes: it returns
//   either an entry or a description of the defect (unknown tag, a field that
//   runs past the end, a text that is not valid UTF-8). Bytes left after the
//   last field are ignored. Vector lengths and JSON validity are not checked.
// - Every function is pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/element.hpp"

namespace zorvanedb {

inline constexpr std::string_view kWalMagic = "ZVWL";
inline constexpr uint16_t kWalFormatVersion = 3;
inline constexpr uint16_t kWalLegacyVersion = 2;
inline constexpr size_t kWalHeaderBytes = 6;
// Length field + CRC field around the entry bytes.
inline constexpr size_t kWalFrameOverheadBytes = 8;
// The largest entry a reader accepts; a larger length reads as the end of the
// log, so writers refuse such entries.
inline constexpr uint64_t kWalMaxEntryBytes = uint64_t{1} << 28;

// "<db_path>.wal".
std::string wal_log_path(const std::string& db_path);
// The 6 header bytes for `version`.
std::string wal_header(uint16_t version = kWalFormatVersion);

enum class WalTag : uint32_t {
  TxBegin = 0,
  TxCommit = 1,
  Insert = 2,
  Link = 3,
  Delete = 4,
  Unlink = 5,
  UpdatePayload = 6,
  UpdateVector = 7,
  UnlinkLabel = 8,
};
const char* wal_tag_name(WalTag tag);

namespace wal {
struct TxBegin {
  uint64_t tx_id = 0;
  friend bool operator==(const TxBegin&, const TxBegin&) = default;
};
struct TxCommit {
  uint64_t tx_id = 0;
  friend bool operator==(const TxCommit&, const TxCommit&) = default;
};
template <typename T>
struct Insert {
  NodeId id = 0;
  std::vector<T> vector;
  std::string payload;  // compact JSON text
  friend bool operator==(const Insert&, const Insert&) = default;
};
struct Link {
  NodeId src = 0;
  NodeId dst = 0;
  std::string label;
  float weight = 0.0f;
  std::string metadata = "null";  // compact JSON text
  friend bool operator==(const Link&, const Link&) = default;
};
struct Delete {
  NodeId id = 0;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct Unlink {
  NodeId src = 0;
  NodeId dst = 0;
  friend bool operator==(const Unlink&, const Unlink&) = default;
};
struct UpdatePayload {
  NodeId id = 0;
  std::string payload;
  friend bool operator==(const UpdatePayload&, const UpdatePayload&) = default;
};
template <typename T>
struct UpdateVector {
  NodeId id = 0;
  std::vector<T> vector;
  friend bool operator==(const UpdateVector&, const UpdateVector&) = default;
};
struct UnlinkLabel {
  NodeId src = 0;
  NodeId dst = 0;
  std::string label;
  friend bool operator==(const UnlinkLabel&, const UnlinkLabel&) = default;
};
}  // namespace wal

template <typename T>
class WalEntry {
 public:
  // Alternatives in tag order: index() == tag.
  using Variant = std::variant<wal::TxBegin, wal::TxCommit, wal::Insert<T>, wal::Link, wal::Delete,
                               wal::Unlink, wal::UpdatePayload, wal::UpdateVector<T>,
                               wal::UnlinkLabel>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&> &&
             (!std::is_same_v<std::remove_cvref_t<V>, WalEntry>)
  WalEntry(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design

  WalTag tag() const { return static_cast<WalTag>(value_.index()); }
  bool is_tx_marker() const { return value_.index() <= 1; }
  const Variant& value() const { return value_; }
  template <typename V> const V* get_if() const { return std::get_if<V>(&value_); }

  // Exact number of entry bytes encode() produces.
  uint64_t encoded_size() const;
  std::string encode() const;
  // Appends the entry bytes to `out`.
  void encode_to(std::string& out) const;

  friend bool operator==(const WalEntry&, const WalEntry&) = default;

 private:
  Variant value_;
};

// Appends one record (u32 length, entry bytes, u32 CRC-32 of the entry
// bytes) to `out`; returns its size, L + 8. The length must fit in u32
// (callers check the entry size against kWalMaxEntryBytes first).
template <typename T>
size_t wal_append_frame(std::string& out, const WalEntry<T>& entry);

// Appends the record of a Link entry with these fields: the same bytes as
// wal_append_frame of WalEntry(wal::Link{src, dst, label, weight, metadata}),
// without building the entry. Returns its size, 48 + label and metadata
// bytes (the caller keeps the entry within kWalMaxEntryBytes).
size_t wal_append_link_frame(std::string& out, NodeId src, NodeId dst, std::string_view label, float weight,
                             std::string_view metadata);

template <typename T>
struct WalDecodeResult {
  std::optional<WalEntry<T>> entry;  // set on success
  std::string error;                 // the defect otherwise
};

// Decodes one version-3 entry from exactly the entry bytes of a record.
template <typename T>
WalDecodeResult<T> wal_decode_entry(std::span<const uint8_t> bytes);
// Decodes one version-2 entry, converted to the current format.
template <typename T>
WalDecodeResult<T> wal_decode_entry_v2(std::span<const uint8_t> bytes);

// Strict UTF-8 check (no overlong forms, surrogates or code points above
// U+10FFFF).
bool wal_valid_utf8(std::string_view text);

}  // namespace zorvanedb
