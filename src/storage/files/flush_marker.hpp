// The flush marker "<path>.flush_ok": the record that seals one generation of
// the vector-file layout (main file, "<path>.vec", "<path>.pld.<generation>").
//
// Layout (little-endian):
//    0  magic "ZFMK"        4 bytes
//    4  version             u8    1, 2 or 3 (3 written)
//    5  generation          u64   names the payload sidecar "<path>.pld.<g>"
//   13  zdb_size            u64   main file
//   21  vec_size            u64   vector file, 0 when absent
//   version 1 ends here: 29 bytes, no checksum.
//   version 2 (41 bytes): 29 zdb_crc32 u32, 33 vec_crc32 u32,
//                         37 CRC-32 of bytes 0..36
//   version 3 (53 bytes): 29 payload_size u64, 37 zdb_crc32 u32,
//                         41 vec_crc32 u32, 45 payload_crc32 u32,
//                         49 CRC-32 of bytes 0..48
// Every CRC is the IEEE CRC-32 of the whole file (0 for a missing vector
// file).
//
// Contract
// - parse_flush_marker never reads outside its bytes and throws
//   DatabaseError::corrupted with fixed texts; every caller treats a refusal
//   as "no valid marker". try_parse_flush_marker, flush_marker_matches_files
//   and read_flush_marker_generation never throw.
// - measure_flush_marker and write_flush_marker report I/O failures as
//   DatabaseError::io; next_flush_generation refuses an exhausted counter
//   with DatabaseError::invalid_input("flush generation 已耗尽").
// - No locks; the flush that writes the marker holds the store write lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "storage/files/fs.hpp"

namespace zorvanedb {

inline constexpr char kFlushMarkerMagic[4] = {'Z', 'F', 'M', 'K'};
inline constexpr uint8_t kFlushMarkerVersion = 3;
inline constexpr size_t kFlushMarkerV1Bytes = 29;
inline constexpr size_t kFlushMarkerV2Bytes = 41;
inline constexpr size_t kFlushMarkerV3Bytes = 53;

// A parsed marker. Version 1 has no optional field, version 2 the main and
// vector CRCs, version 3 all four.
struct FlushMarker {
  uint64_t generation = 0;
  uint64_t zdb_size = 0;
  uint64_t vec_size = 0;
  std::optional<uint64_t> payload_size;
  std::optional<uint32_t> zdb_crc32;
  std::optional<uint32_t> vec_crc32;
  std::optional<uint32_t> payload_crc32;

  bool operator==(const FlushMarker&) const = default;
};

std::string flush_marker_path(const std::string& db_path);  // "<path>.flush_ok"

// The 53-byte version-3 record; absent fields are written as 0.
std::array<uint8_t, kFlushMarkerV3Bytes> encode_flush_marker(const FlushMarker& marker);

FlushMarker parse_flush_marker(std::span<const uint8_t> bytes);
std::optional<FlushMarker> try_parse_flush_marker(std::string bytes);

// True when the marker file exists, parses and agrees with the three files:
// sizes first, then the payload sidecar (size and CRC, when the marker
// records it), then the main file's CRC, then the vector file's CRC.
bool flush_marker_matches_files(const std::string& marker_path, const std::string& main_path,
                                const std::string& vec_path, const std::string& payload_path);

struct MarkerGeneration {
  bool valid = false;
  uint64_t generation = 0;  // meaningful only when valid
};
MarkerGeneration read_flush_marker_generation(const std::string& marker_path);

// The generation the next flush writes: the current one + 1, or 1 without a
// valid marker. Run before the flush changes any file.
uint64_t next_flush_generation(const MarkerGeneration& current);

// A complete version-3 marker for files as they now are on disk: the main and
// vector sizes count as 0 when unreadable, the payload sidecar must exist.
FlushMarker measure_flush_marker(uint64_t generation, const std::string& main_path,
                                 const std::string& vec_path, const std::string& payload_path);

// The generation binding of the index sidecar records: the CRC-32 the
// marker of `main_path` ("<main_path>.flush_ok") stores in its last four
// bytes, which covers its generation and file sizes and so differs from
// one flush to the next. 0 when there is no marker (the inline layout) or
// it cannot be read. (A CRC over the whole marker would be the same
// constant for every marker, which ends with its own CRC.)
uint32_t flush_marker_binding(const std::string& main_path);

// Writes "<marker_path>.tmp", syncs it and renames it onto the marker path.
void write_flush_marker(const std::string& marker_path, const FlushMarker& marker,
                        FileOps& ops = default_file_ops());

}  // namespace zorvanedb
