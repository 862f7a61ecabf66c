// Byte layout of the main database file, its block codecs and its readers.
//
// The main file is the durable image of one store at its last flush. It lives
// at the database path itself and is always written whole under "<path>.tmp"
// and renamed into place; it is never updated in place. Version 9 is written;
// versions 5 to 9 are read.
//
// Layout (little-endian, no padding or alignment, every offset absolute):
//
//   header               0 .. 58
//     0  magic "ZVDB"        4 bytes
//     4  version             u16   5..9 (9 written)
//     6  dim                 u32   elements per vector (1..65536)
//    10  next_id             u64
//    18  node_count          u64   slots, free slots included
//    26  payload_offset      u64   58
//    34  vector_offset       u64   0 in the vector-file layout
//    42  edge_offset         u64
//    50  bq_offset           u64
//   payload region       payload_offset .. vector_offset (inline layout)
//                        payload_offset .. edge_offset   (vector-file layout)
//     inline records (inline layout of every version; vector-file layout of
//     versions 5..8): node_count records {node_id u64, json_len u32, JSON},
//     one per slot; a free slot is {0, 0} with no bytes.
//     slot directory (vector-file layout of version 9): node_count entries
//     {node_id u64 (0 = free), length u32 = 0}; the texts are in the payload
//     sidecar named by the flush marker; edge_offset = payload_offset + 12 n.
//   vector block         vector_offset .. + node_count * dim * width
//     inline layout only; raw elements of slot 0, 1, ...; the vector-file
//     layout keeps the same bytes in "<path>.vec".
//   edge block           edge_offset .. bq_offset, records back to back:
//     src u64, dst u64, label_len u16, label, weight f32 (finite),
//     [v7+] metadata_len u32, metadata (compact JSON, "null" when none).
//     22 + label bytes before v7, 26 + label + metadata from v7.
//   BQ block             bq_offset .. its own end
//     v6+: "ZBQF", u16 version 1, u16 words per entry (1..48; 48 written),
//          u64 count, then count entries of that many u64 words.
//     v5:  u64 count, then entries of 32 or 48 words up to the end of file.
//     Before v8 the BQ block ends the file exactly.
//   unique constraints   v8+: end of BQ block .. end of file
//     "ZUQC", u16 version 1, u32 count, per constraint u16 field count (>= 1)
//     and per field u32 name length (>= 1) + UTF-8 name, then u32 CRC-32 of
//     every preceding byte of the block. 14 bytes without constraints.
//
// Version history: 5 oldest readable; 6 adds the BQ block header; 7 adds edge
// metadata; 8 adds the unique-constraint block; 9 moves the payload texts of
// the vector-file layout into the payload sidecar (slot directory).
//
// Only the unique-constraint block carries a checksum; the file as a whole is
// covered by the flush marker's size and CRC-32.
//
// Contract
// - Readers work on the bytes of the whole file (usually a read-only map) and
//   never read outside them. Every defect is thrown as
//   DatabaseError::corrupted with a fixed inner text (a field read past the
//   end: "<field> at offset <offset>"); an unsupported version is
//   err::UnsupportedDatabaseVersion. Every count is bounded by the bytes
//   present before anything is reserved for it.
// - Readers that fill a store hand each decoded item to a sink supplied by the
//   caller; the sink's own errors pass through unchanged.
// - Encoders append to a std::string; size limits are
//   DatabaseError::invalid_input with the writer's fixed texts.
// - Everything here is stateless and reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/element.hpp"
#include "storage/memtable/edge_record.hpp"

namespace zorvanedb {

inline constexpr char kMainFileMagic[4] = {'Z', 'V', 'D', 'B'};
inline constexpr uint16_t kMainFileVersion = 9;
inline constexpr uint16_t kMainFileMinVersion = 5;
// First version with the BQ block header, edge metadata, unique constraints
// and the version-9 slot directory respectively.
inline constexpr uint16_t kMainFileBqHeaderVersion = 6;
inline constexpr uint16_t kMainFileEdgeMetadataVersion = 7;
inline constexpr uint16_t kMainFileUniqueBlockVersion = 8;
inline constexpr uint16_t kMainFileSlotDirectoryVersion = 9;

inline constexpr uint64_t kMainHeaderBytes = 58;
inline constexpr uint32_t kMaxDimension = 65536;

// An inline payload record's fixed part and a slot-directory entry.
inline constexpr uint64_t kPayloadRecordHeadBytes = 12;
inline constexpr uint64_t kSlotDirectoryEntryBytes = 12;

// Edge record sizes without label and metadata; the shortest prefix that
// holds src, dst and label_len.
inline constexpr uint64_t kEdgeRecordFixedBytes = 26;
inline constexpr uint64_t kEdgeRecordFixedBytesV5 = 22;
inline constexpr uint64_t kEdgeRecordHeadBytes = 18;

inline constexpr char kBqBlockMagic[4] = {'Z', 'B', 'Q', 'F'};
inline constexpr uint16_t kBqBlockFormatVersion = 1;
inline constexpr uint64_t kBqBlockHeaderBytes = 16;
inline constexpr size_t kBqWords = 48;  // words per sign signature in memory and as written

inline constexpr char kUniqueBlockMagic[4] = {'Z', 'U', 'Q', 'C'};
inline constexpr uint16_t kUniqueBlockFormatVersion = 1;
inline constexpr uint64_t kUniqueBlockMinBytes = 14;

// ---- field readers -----------------------------------------------------------

// Little-endian fields at an absolute offset. A field that does not lie wholly
// inside `bytes` is DatabaseError::corrupted "<field> at offset <offset>"; an
// offset whose end overflows u64 is "<field> offset overflow at <offset>" for
// u16 and u64 and the plain "at offset" text for u32.
uint16_t read_u16_field(std::span<const uint8_t> bytes, uint64_t offset, std::string_view field);
uint32_t read_u32_field(std::span<const uint8_t> bytes, uint64_t offset, std::string_view field);
uint64_t read_u64_field(std::span<const uint8_t> bytes, uint64_t offset, std::string_view field);

// ---- header ------------------------------------------------------------------

struct MainFileHeader {
  uint16_t version = kMainFileVersion;
  uint32_t dim = 0;
  uint64_t next_id = 1;
  uint64_t node_count = 0;
  uint64_t payload_offset = kMainHeaderBytes;
  uint64_t vector_offset = 0;
  uint64_t edge_offset = kMainHeaderBytes;
  uint64_t bq_offset = kMainHeaderBytes;

  bool operator==(const MainFileHeader&) const = default;
};

// Appends the 58 header bytes ("ZVDB", then the fields as given).
void append_main_header(std::string& out, const MainFileHeader& header);

// Reads and checks the header of a whole main file, in this order: length,
// magic, version (UnsupportedDatabaseVersion outside 5..9), payload_offset,
// edge_offset and bq_offset against the file length, then dim in 1..65536.
MainFileHeader read_main_header(std::span<const uint8_t> file);

// Where the edge block ends: bq_offset, or the file length when it is 0.
uint64_t edge_region_end(const MainFileHeader& header, uint64_t file_len);

// ---- payload region ----------------------------------------------------------

// Receives the slots of the payload region in slot order. A node gets its
// payload text (the inline record's JSON, or "null" as the placeholder of a
// slot-directory entry) and returns false when its id is already present,
// which the reader refuses as a corrupted file.
class PayloadSlotSink {
 public:
  virtual ~PayloadSlotSink() = default;
  // Called once before the first slot with an upper bound of the slots that
  // follow, already checked against the bytes of the region.
  virtual void reserve_slots(uint64_t /*slots*/) {}
  virtual bool add_node(uint64_t slot, NodeId id, std::string_view payload_text) = 0;
  virtual void add_free_slot(uint64_t slot) = 0;
  // A hint, given a few slots ahead, that `id` is about to be added: the
  // sink may start fetching what that insert will touch.
  virtual void expect_node(NodeId /*id*/) {}
};

// Placeholder payload of a slot-directory node until the sidecar is attached.
inline constexpr std::string_view kSlotPlaceholderPayload = "null";

// Inline payload records: `count` records from `start`, none past `bound`.
// Refuses id 0 with a text and a repeated id ("Payload 块包含非法或重复
// NodeId"); the texts themselves are the sink's to check.
void read_payload_records(std::span<const uint8_t> file, uint64_t count, uint64_t start,
                          uint64_t bound, PayloadSlotSink& sink);

// Version-9 slot directory: exactly `node_count` 12-byte entries from
// payload_offset, ending at edge_offset.
void read_slot_directory(std::span<const uint8_t> file, uint64_t node_count,
                         uint64_t payload_offset, uint64_t edge_offset, PayloadSlotSink& sink);

void append_payload_record(std::string& out, NodeId id, std::string_view payload_text);
void append_free_payload_record(std::string& out);
// A slot-directory entry (id 0 for a free slot).
void append_slot_directory_entry(std::string& out, NodeId id);

// Payload region sizing while the writer walks the slots: a free slot or a
// directory entry, and an inline node record. Overflow is invalid input
// ("Payload slot 目录大小溢出" / "Payload 块大小溢出").
uint64_t add_slot_entry_size(uint64_t region_bytes);
uint64_t add_inline_record_size(uint64_t region_bytes, uint64_t payload_text_bytes);

// ---- vectors -----------------------------------------------------------------

struct VectorBlockRange {
  uint64_t offset = 0;
  uint64_t element_count = 0;  // node_count * dim
  uint64_t byte_length = 0;    // element_count * element width
};

// The inline vector block, checked to end inside the file and, unless
// vector_offset is 0, exactly where the edge block begins (a different end
// means a wrong element type or a damaged file).
VectorBlockRange inline_vector_block(uint64_t file_len, uint64_t node_count, uint64_t dim,
                                     uint64_t element_width, uint64_t vector_offset,
                                     uint64_t edge_offset);

// node_count * dim * width for the vector file; overflow is a corrupted file.
uint64_t expected_vector_file_bytes(uint64_t node_count, uint64_t dim, uint64_t element_width);
// The vector file must hold exactly `expected` bytes.
void check_vector_file_size(uint64_t actual, uint64_t expected);

// ---- edges -------------------------------------------------------------------

using EdgeSink = std::function<void(NodeId source, EdgeRecord&& edge)>;

// Edge records from `start` up to `end` (the edge region end), in file order.
// Metadata is null before version 7.
void read_edge_block(std::span<const uint8_t> file, uint64_t start, uint64_t end, uint16_t version,
                     const EdgeSink& sink);

// The shape of an edge region, from a quick pass over the record lengths
// (nothing is decoded or checked): the number of records and the lengths of
// the runs of consecutive records with one source, in file order. The pass
// stops quietly before the first record that does not fit in the region;
// read_edge_block reports that record (and any other damage) itself.
struct EdgeRegionRuns {
  uint64_t records = 0;
  std::vector<uint64_t> runs;
};
EdgeRegionRuns scan_edge_runs(std::span<const uint8_t> file, uint64_t start, uint64_t end, uint16_t version);

// The compact metadata text written for an edge; refuses 4 GiB or more.
std::string edge_metadata_text(const EdgeRecord& edge);
// Adds one record (current version) to the edge block size; refuses labels
// over 65535 bytes and metadata of 4 GiB or more, and an overflowing total.
uint64_t add_edge_record_size(uint64_t block_bytes, size_t label_bytes, size_t metadata_bytes);
// Appends one record of the current version; `metadata_text` is
// edge_metadata_text(edge). The label and metadata limits are the caller's
// (add_edge_record_size checks them first).
void append_edge_record(std::string& out, NodeId source, const EdgeRecord& edge,
                        std::string_view metadata_text);
// A version 5/6 record (no metadata), for building old files.
void append_edge_record_v5(std::string& out, NodeId source, const EdgeRecord& edge);

// ---- BQ block ----------------------------------------------------------------

struct BqBlockInfo {
  uint64_t count = 0;           // entries
  uint64_t words = 0;           // u64 words per entry, 1..48
  uint64_t entries_offset = 0;  // file offset of the first entry
  uint64_t end = 0;             // end offset of the entries

  bool operator==(const BqBlockInfo&) const = default;
};

// Reads the BQ block at bq_offset, `end` being the end of the region (the file
// length). Returns nothing when the file has no signatures (an empty block of
// versions 5 to 7); versions 8 and 9 always return a result, count 0 included.
std::optional<BqBlockInfo> read_bq_block(std::span<const uint8_t> file, uint16_t version,
                                         uint64_t bq_offset, uint64_t end);

// Entry `index` of a block, widened to 48 words with zeros.
std::array<uint64_t, kBqWords> read_bq_entry(std::span<const uint8_t> file, const BqBlockInfo& info,
                                             uint64_t index);

// Block header of the current layout (16 bytes: "ZBQF", 1, 48, count), then
// each entry as 48 words.
void append_bq_block_header(std::string& out, uint64_t count, uint16_t words = kBqWords);
void append_bq_entry(std::string& out, std::span<const uint64_t> words);

// ---- unique constraints ------------------------------------------------------

using UniqueConstraintList = std::vector<std::vector<std::string>>;

// The whole block ("ZUQC" ... CRC) for constraints in the order given (the
// writer passes them sorted). Limits are invalid input.
std::string encode_unique_constraint_block(const UniqueConstraintList& constraints);

// Reads the block of a version-8+ file: from the end of the BQ block (the file
// length when `bq` is absent) to the end of the file. Returns no constraints
// for versions below 8.
UniqueConstraintList read_unique_constraint_block(std::span<const uint8_t> file, uint16_t version,
                                                  const std::optional<BqBlockInfo>& bq);

// ---- layout of a file being written ------------------------------------------

// Header of a version-9 file from the sizes the writer accumulated: payload
// region P, edge block E and, for the inline layout, the vector block.
MainFileHeader plan_main_file(uint32_t dim, uint64_t next_id, uint64_t slot_count,
                              uint64_t element_width, uint64_t payload_region_bytes,
                              uint64_t edge_block_bytes, bool vectors_external);

// ---- small helpers shared by the file readers --------------------------------

// The first UTF-8 defect of `text` as a description, or nothing when valid.
std::optional<std::string> utf8_error(std::string_view text);

// The whole content of a file (opened with O_CLOEXEC); DatabaseError::io.
std::string read_whole_file(const std::string& path);
// A file's size, or nothing when its information cannot be read.
std::optional<uint64_t> file_size_if_readable(const std::string& path);

}  // namespace zorvanedb
