// Binding records of the index sidecars: they tie a derived index file to the
// main file (and vector file) of the flush that wrote it, so that an open can
// tell a current index from a stale one.
//
// "<path>.quiver.meta" (QuiverSidecarMeta), little-endian:
//    0 "QMET" | 4 version u32 | 8 main_size u64 | 16 vec_size u64 (0 when
//   there is no vector file) | 24 quiver_size u64 | 32 node_count u64 (live
//   nodes) | 40 dim u32 | 44 quiver_crc32 u32 (CRC-32 of "<path>.quiver");
//   version 1 ends here (48 bytes); version 2 (written) adds 48 marker_crc32
//   u32, the flush marker binding (flush_marker_binding) of the generation
//   the record was written for (52 bytes).
// "<path>.text.meta" (TextIndexMeta), little-endian:
//    0 "ZMET" | 4 version u32 | 8 main-file size u64 | 16 text sidecar size
//   u64 | 24 text sidecar CRC-32 u32; version 1 ends here (28 bytes);
//   version 2 (written) adds 28 marker_crc32 u32 (32 bytes).
// Sizes and node counts alone can match a later generation of the same
// database (delete a node, insert one, flush), so an index of an earlier
// generation would pass for the current one: the marker binding changes
// with every flush of the mapped layout and ties the record to its own
// generation (0 without a marker, the inline layout). A version-1 record is
// still checked as before, without a binding.
// Neither record has a checksum of its own; each is valid only as a whole.
//
// Contract
// - decode_* return nothing for a record of the wrong length for its
//   version, magic or version; the *_matches checks never throw (an
//   unreadable file does not match) and compute the index file's CRC only
//   after every cheaper field matched.
// - measure_* and write_* report I/O failures as DatabaseError::io; the
//   writes go through "<record>.tmp" and an atomic rename.
// - Stateless; no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/files/fs.hpp"

namespace zorvanedb {

// ---- QuIVer binding record ---------------------------------------------------

inline constexpr char kQuiverMetaMagic[4] = {'Q', 'M', 'E', 'T'};
inline constexpr uint32_t kQuiverMetaVersion = 2;
inline constexpr size_t kQuiverMetaBytes = 48;    // version 1
inline constexpr size_t kQuiverMetaV2Bytes = 52;  // version 2

struct QuiverSidecarMeta {
  uint64_t main_size = 0;
  uint64_t vec_size = 0;
  uint64_t quiver_size = 0;
  uint64_t node_count = 0;
  uint32_t dim = 0;
  uint32_t quiver_crc32 = 0;
  // Version 2: the marker binding; absent in a version-1 record.
  std::optional<uint32_t> marker_crc32;

  bool operator==(const QuiverSidecarMeta&) const = default;
};

std::string quiver_sidecar_path(const std::string& db_path);       // "<path>.quiver"
std::string quiver_sidecar_meta_path(const std::string& db_path);  // "<path>.quiver.meta"

// Version 2 when the binding is present, version 1 otherwise.
std::vector<uint8_t> encode_quiver_sidecar_meta(const QuiverSidecarMeta& meta);
std::optional<QuiverSidecarMeta> decode_quiver_sidecar_meta(std::span<const uint8_t> bytes);

// The record for the files as they now are: main size, vector size (0 when
// unreadable), index size, index CRC and the marker binding, in that order,
// plus the store's live node count and dimension.
QuiverSidecarMeta measure_quiver_sidecar_meta(const std::string& db_path, uint64_t live_node_count,
                                              uint32_t dim);
void write_quiver_sidecar_meta(const std::string& db_path, const QuiverSidecarMeta& meta,
                               FileOps& ops = default_file_ops());
// True when "<path>.quiver.meta" matches the main file, the vector file, the
// index file and the store's live node count and dimension, and (version 2)
// the current marker binding.
bool quiver_sidecar_meta_matches(const std::string& db_path, uint64_t live_node_count, uint32_t dim);

// ---- text-index binding record -----------------------------------------------

inline constexpr char kTextMetaMagic[4] = {'Z', 'M', 'E', 'T'};
inline constexpr uint32_t kTextMetaVersion = 2;
inline constexpr size_t kTextMetaBytes = 28;    // version 1
inline constexpr size_t kTextMetaV2Bytes = 32;  // version 2

struct TextIndexMeta {
  uint64_t main_size = 0;
  uint64_t text_size = 0;
  uint32_t text_crc32 = 0;
  // Version 2: the marker binding; absent in a version-1 record.
  std::optional<uint32_t> marker_crc32;

  bool operator==(const TextIndexMeta&) const = default;
};

std::string text_sidecar_path(const std::string& db_path);       // "<path>.text"
std::string text_sidecar_meta_path(const std::string& db_path);  // "<path>.text.meta"

// Version 2 when the binding is present, version 1 otherwise.
std::vector<uint8_t> encode_text_index_meta(const TextIndexMeta& meta);
std::optional<TextIndexMeta> decode_text_index_meta(std::span<const uint8_t> bytes);
// Reads a record file of either version; nothing when it is missing, of
// another size or does not decode.
std::optional<TextIndexMeta> read_text_index_meta(const std::string& record_path);

// Measures "<path>.text" (size), the main file (size), "<path>.text" (CRC)
// and the marker binding in that order and writes "<path>.text.meta".
void write_text_index_meta(const std::string& db_path, FileOps& ops = default_file_ops());
// True when "<path>.text.meta" matches the current main file and text
// sidecar, and (version 2) the current marker binding.
bool check_text_index_meta(const std::string& db_path);
// The same test for a decoded record.
bool text_index_meta_matches(const std::string& db_path, const TextIndexMeta& meta);

}  // namespace zorvanedb
