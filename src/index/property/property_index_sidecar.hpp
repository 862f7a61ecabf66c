// The property index sidecar "<main>.pidx": the whole PropertyIndexSet,
// bound to one generation of the main file.
//
// Layout (little-endian):
//   header (36 bytes)
//     0  "ZPDX"
//     4  u16 format_version        written 6; read 1..6
//     6  u16 key_encoding_version  written 2; read 1..2
//     8  u64 main_size             size of the main file
//    16  u32 main_crc              CRC-32 of the whole main file
//    20  u64 node_count            live nodes when written
//    28  u32 field_count           records that follow
//    32  u32 reserved              the CRC-32 stored at the end of the flush
//                                  marker "<main>.flush_ok" when one exists,
//                                  else 0; a non-zero value
//                                  is part of the generation binding
//   field_count records (sorted by name bytes, then kind):
//     u8  index_kind   Hash 0, Ordered 1, Composite 2, Bitmap 3, Ngram 4
//                      (absent in format 1: every record is Hash)
//     u8  index_flags  1 = unique (Hash/Composite), 0 = none (format 5+)
//     u32 field_len, field bytes (composite: names joined by NUL)
//     u64 entry_count, entries sorted by key bytes:
//       u32 key_len, key bytes (n-gram: the gram's UTF-8)
//       u64 id_count
//       format 3+: u64 posting_block_len (= 8 x id_count), u32 block CRC-32,
//                  u32 reserved, then the ids
//       formats 1-2: the ids
//       ids: u64 each, strictly increasing, none 0
//   trailer: u32 CRC-32 of every byte before it.
// Kinds by format: 1 Hash; 2-3 Hash, Ordered; 4-5 + Composite, Bitmap;
// 6 + Ngram. Flags are read from format 5.
//
// Writer: deletes the file when the set holds no index; otherwise builds
// the file in memory and replaces the sidecar through "<sidecar>.tmp" and an
// atomic rename. Errors: Io; InvalidInput for a name or key of 2^32 bytes.
//
// Reader: CorruptedFile with a fixed text for every defect (the whole-file
// CRC first); Io for stat, open and map failures; no file (ENOENT) is
// nothing. A file whose only defect is its binding to the main file
// (size, CRC, node count, or a non-zero marker CRC differ) parses against
// its own node count and is returned with `generation_mismatch` set
// (every file is parsed against its own node count: a bound one has the
// store's). With `map_hash_postings`, hash
// postings of format 3+ stay in the mapped file (LoadedPropertyIndex).
//
// Threading: the writer runs under the store write lock inside the flush;
// the reader at open, before the store is shared. The encoder fills the
// entries of large records on the calling thread's task arena (isolated: it
// waits for its own pieces only); what it reads of the set is only read.
#pragma once

#include "index/property/property_index_set.hpp"
#include "storage/files/fs.hpp"

#include <exception>
#include <optional>
#include <string>

namespace zorvanedb {

inline constexpr uint16_t kPidxFormatVersion = 6;
inline constexpr uint16_t kPidxKeyEncodingVersion = 2;
inline constexpr uint64_t kPidxMaxFieldBytes = 1024 * 1024;
inline constexpr uint64_t kPidxMaxKeyBytes = 16 * 1024 * 1024;

inline constexpr const char* kPidxFieldTooLong = "属性索引字段名过长 (Property index field is too long)";
inline constexpr const char* kPidxGenerationMismatch =
    "属性索引与主数据库 generation 不匹配 (Property index does not match the main database generation)";

std::string property_index_sidecar_path(const std::string& main_path);

// The sidecar's bytes for `set` (format 6).
std::string encode_property_index_sidecar(const PropertyIndexSet& set, uint64_t main_size, uint32_t main_crc,
                                          uint64_t node_count, uint32_t marker_crc = 0);

// The same bytes in two steps: every record and the header without its
// binding to the main file (main size, main CRC and marker CRC are zero, no
// trailer), which needs neither the main file nor the marker, and then the
// binding and the trailer CRC. encode_property_index_sidecar is the second
// applied to the first.
std::string encode_property_index_records(const PropertyIndexSet& set, uint64_t node_count);
void seal_property_index_sidecar(std::string& bytes, uint64_t main_size, uint32_t main_crc, uint32_t marker_crc);

// Whether the set holds any index; without one the writer removes the file.
bool property_index_sidecar_holds_indexes(const PropertyIndexSet& set);

// What encode_property_index_records gave (or threw) for a set, made ahead
// of the write, e.g. on another thread while a flush writes other files.
struct PropertyIndexRecords {
  std::string bytes;
  std::exception_ptr error;
};

// `main_crc`: the CRC-32 of the whole main file when the caller already
// holds it (the flush measured it for the marker); otherwise it is read.
// `encoded`: the records of this same set and node count made ahead; they
// are used (their bytes moved out) where the writer would encode them, and
// their error is thrown there, after the checks that come before it.
void write_property_index_sidecar(const PropertyIndexSet& set, const std::string& main_path, uint64_t node_count,
                                  FileOps& ops = default_file_ops(), std::optional<uint32_t> main_crc = std::nullopt,
                                  PropertyIndexRecords* encoded = nullptr);

struct PropertyIndexSidecarRead {
  PropertyIndexSet set;
  bool generation_mismatch = false;
};

std::optional<PropertyIndexSidecarRead> read_property_index_sidecar(const std::string& main_path,
                                                                    uint64_t node_count, bool map_hash_postings);

// The same read in two steps, so the file can be read while the store is
// still being filled: the first needs no store (the file is always parsed
// against its own node count), the second binds its outcome to the store's
// node count. read_property_index_sidecar is the second applied to the
// first; each throws what it would throw there.
struct PropertyIndexSidecarFile {
  PropertyIndexSet set;
  bool files_mismatch = false;  // the main file's size or CRC, or the marker's CRC, differ
  uint64_t node_count = 0;      // as the header records it
};
// AtOnce: format 3+ records whose bounds lie in the file are read several
// at once (up to five threads, each record made into its index on the
// thread that read it), and this file's CRC and the main file's run on
// threads of their own meanwhile. InOrder: every step one after another on
// the calling thread. Both give the same outcome and the same first error.
enum class PidxRecordReading { AtOnce, InOrder };
std::optional<PropertyIndexSidecarFile> read_property_index_sidecar_file(
    const std::string& main_path, bool map_hash_postings, PidxRecordReading reading = PidxRecordReading::AtOnce);
std::optional<PropertyIndexSidecarRead> bind_property_index_sidecar(std::optional<PropertyIndexSidecarFile> file,
                                                                    uint64_t node_count);

}  // namespace zorvanedb
