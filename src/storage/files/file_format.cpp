/*
 * Encodes, decodes and checks the main database file: a fixed header, a payload region, optional
 * inline vectors, edge records, a BQ block and, in newer versions, a unique constraint block that
 * ends the file. Readers take the whole file as one byte span, check each range before using it
 * and throw a corruption error on bad geometry; decoded payload slots and edges go to sinks.
 * Writers append to a string, and the size helpers feed plan_main_file, which fixes all offsets
 * before the header is written. The BQ block must be read before the constraints, because its end
 * is where they start.
 */
#include "storage/files/file_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace zorvanedb {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

[[noreturn]] void corrupted(std::string message) { throw DatabaseError::corrupted(std::move(message)); }

// a + b, or nothing on overflow.
std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Same contract as checked_add. Counts come straight from a file, so a product such as node_count
// * dim can wrap to a small number that would then pass a size check.
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Checks nothing and copies nothing: the caller must have proved that offset + length lies inside
// the span, and the view lives only as long as the file's bytes.
std::string_view view_of(std::span<const uint8_t> file, uint64_t offset, uint64_t length) {
  return {reinterpret_cast<const char*>(file.data()) + offset, static_cast<size_t>(length)};
}

// Both failures raise a corruption error. The end is computed with overflow detection first, since
// an offset of 2^64 - 4 plus 8 would wrap to 4 and look like a valid range.
template <typename T>
T read_field(std::span<const uint8_t> bytes, uint64_t offset, std::string_view field,
             bool overflow_has_own_text) {
  const auto end = checked_add(offset, sizeof(T));
  if (!end) {
    // The flag only selects the message: the u16 and u64 readers name the overflow, while the u32
    // reader reports it like a plain out-of-range read.
    if (overflow_has_own_text) corrupted(fmt::format("{} offset overflow at {}", field, offset));
    corrupted(fmt::format("{} at offset {}", field, offset));
  }
  if (*end > bytes.size()) corrupted(fmt::format("{} at offset {}", field, offset));
  return load_le<T>(bytes.data() + offset);
}

std::string truncated_offset_text(const char* field, uint64_t offset, uint64_t file_len) {
  return fmt::format("{} ({}) 超出文件大小 ({})，文件被截断 (file truncated)", field, offset, file_len);
}

// Hints for reserve(): never more elements than the bytes could hold.
uint64_t bounded_hint(uint64_t count, uint64_t bytes_left, uint64_t min_element_bytes) {
  // The count is unverified input, so it is capped before memory is reserved: a count of 10^12
  // over 1200 bytes of 12-byte elements gives a hint of 100. It is only a hint; the reading loops
  // still use the real count and fail when the bytes run out.
  return std::min(count, bytes_left / min_element_bytes);
}

}  // namespace

// ---- field readers -----------------------------------------------------------

uint16_t read_u16_field(std::span<const uint8_t> bytes, uint64_t offset, std::string_view field) {
  return read_field<uint16_t>(bytes, offset, field, true);
}

uint32_t read_u32_field(std::span<const uint8_t> bytes, uint64_t offset, std::string_view field) {
  return read_field<uint32_t>(bytes, offset, field, false);
}

uint64_t read_u64_field(std::span<const uint8_t> bytes, uint64_t offset, std::string_view field) {
  return read_field<uint64_t>(bytes, offset, field, true);
}

// ---- header ------------------------------------------------------------------

void append_main_header(std::string& out, const MainFileHeader& h) {
  // The order and widths here are the file layout: 4 magic bytes, a u16, a u32 and six u64 make 58
  // bytes. read_main_header finds the same fields by literal offsets (4, 6, 10, 18 and so on), so
  // the two must change together.
  out.append(kMainFileMagic, 4);
  append_le<uint16_t>(out, h.version);
  append_le<uint32_t>(out, h.dim);
  append_le<uint64_t>(out, h.next_id);
  append_le<uint64_t>(out, h.node_count);
  append_le<uint64_t>(out, h.payload_offset);
  append_le<uint64_t>(out, h.vector_offset);
  append_le<uint64_t>(out, h.edge_offset);
  append_le<uint64_t>(out, h.bq_offset);
}

MainFileHeader read_main_header(std::span<const uint8_t> file) {
  const uint64_t n = file.size();
  // The size must be tested first, because the magic comparison and its message read the first
  // four bytes without a bounds check.
  if (n < kMainHeaderBytes) corrupted("文件头过小 (File too small for header)");
  if (std::memcmp(file.data(), kMainFileMagic, 4) != 0) {
    corrupted(fmt::format("文件魔数无效 (Invalid file magic): 期望 ZVDB，实际 [{}, {}, {}, {}]", file[0],
                          file[1], file[2], file[3]));
  }
  MainFileHeader h;
  h.version = read_u16_field(file, 4, "header version");
  // The version is judged before any other field is read, so a file from an unsupported version is
  // reported as such and not as damaged.
  if (h.version < kMainFileMinVersion || h.version > kMainFileVersion) {
    throw DatabaseError(err::UnsupportedDatabaseVersion{h.version, kMainFileMinVersion, kMainFileVersion});
  }
  h.dim = read_u32_field(file, 6, "header dim");
  h.next_id = read_u64_field(file, 10, "header next_id");
  h.node_count = read_u64_field(file, 18, "header node_count");
  h.payload_offset = read_u64_field(file, 26, "header payload_offset");
  h.vector_offset = read_u64_field(file, 34, "header vector_offset");
  h.edge_offset = read_u64_field(file, 42, "header edge_offset");
  h.bq_offset = read_u64_field(file, 50, "header bq_offset");
  // An offset equal to the file size is accepted, as a region may be empty. vector_offset is not
  // compared here; inline_vector_block checks it together with the size of the block.
  if (h.payload_offset > n) corrupted(truncated_offset_text("payload_offset", h.payload_offset, n));
  if (h.edge_offset > n) corrupted(truncated_offset_text("edge_offset", h.edge_offset, n));
  if (h.bq_offset > n) corrupted(truncated_offset_text("bq_offset", h.bq_offset, n));
  if (h.dim < 1 || h.dim > kMaxDimension) {
    corrupted(fmt::format("header dim ({}) 超出范围 1..={} (Dimension out of range)", h.dim, kMaxDimension));
  }
  return h;
}

uint64_t edge_region_end(const MainFileHeader& header, uint64_t file_len) {
  // A bq_offset of 0 means the file has no BQ block, so the edges run to the end of the file. It
  // cannot be a real position, as the header occupies byte 0.
  return header.bq_offset != 0 ? header.bq_offset : file_len;
}

// ---- payload region ----------------------------------------------------------

void read_payload_records(std::span<const uint8_t> file, uint64_t count, uint64_t start,
                          uint64_t bound, PayloadSlotSink& sink) {
  // Walks variable-length records, so each position depends on the length before it. Slots are
  // numbered by position, free ones included, which is why a free record still goes to the sink
  // and takes up a slot number.
  const uint64_t region = bound >= start ? bound - start : 0;
  sink.reserve_slots(bounded_hint(count, region, kPayloadRecordHeadBytes));
  uint64_t p = start;
  for (uint64_t slot = 0; slot < count; ++slot) {
    const auto head_end = checked_add(p, kPayloadRecordHeadBytes);
    // The head must fit before bound, not just inside the file, or the walk would read bytes of
    // the next region as a record. It also makes p + 8 below free of overflow.
    if (!head_end || *head_end > bound) corrupted("Payload 块溢出 (Payload block overflow)");
    const uint64_t id = read_u64_field(file, p, "payload node_id");
    const uint32_t len = read_u32_field(file, p + 8, "payload json_len");
    // Only an id of 0 with a length of 0 marks a free slot. An id of 0 with text is rejected
    // further down, and a real id with length 0 is handed on with an empty text.
    if (id == 0 && len == 0) {
      sink.add_free_slot(slot);
      p = *head_end;
      continue;
    }
    const auto text_end = checked_add(*head_end, len);
    // bound comes from the caller and is not compared with the file size earlier, so the text end
    // is tested against both before view_of makes an unchecked view.
    if (!text_end || *text_end > bound || *text_end > file.size()) {
      corrupted("JSON 数据溢出 (JSON data overflow)");
    }
    // The sink decides whether an id is acceptable: a false from add_node, like an id of 0, ends
    // the load as corruption.
    if (id == 0 || !sink.add_node(slot, id, view_of(file, *head_end, len))) {
      corrupted("Payload 块包含非法或重复 NodeId");
    }
    p = *text_end;
  }
}

// Reads the fixed-size directory that takes the place of inline payload records. It holds only
// ids, so the sink receives a placeholder in place of each payload text.
void read_slot_directory(std::span<const uint8_t> file, uint64_t node_count, uint64_t payload_offset,
                         uint64_t edge_offset, PayloadSlotSink& sink) {
  const auto size = checked_mul(node_count, kSlotDirectoryEntryBytes);
  const auto end = size ? checked_add(payload_offset, *size) : std::nullopt;
  if (!end) corrupted("Payload slot 目录长度溢出");
  // The directory must fill the region exactly: with 12-byte entries, 100 nodes from payload
  // offset 58 must put edge_offset at 1258. This equality is also what keeps the offset arithmetic
  // in the loop from overflowing.
  if (*end != edge_offset) corrupted("Payload slot 目录长度不匹配");
  sink.reserve_slots(bounded_hint(node_count, file.size(), kSlotDirectoryEntryBytes));
  // The entries are fixed-size and all inside the region checked above, so
  // the id a few slots ahead can be read early and announced to the sink: a
  // large store's id table no longer fits the caches, and the announced
  // insert's memory is then fetched while earlier ones run.
  constexpr uint64_t kLookahead = 8;
  for (uint64_t slot = 0; slot < node_count; ++slot) {
    // Slot 0 announces slot 8, slot 1 announces slot 9, and the last eight slots announce nothing.
    // The first eight entries are therefore added unannounced, and the announced id is not yet
    // checked: it may be 0 or a duplicate.
    if (slot + kLookahead < node_count) {
      sink.expect_node(read_u64_field(file, payload_offset + kSlotDirectoryEntryBytes * (slot + kLookahead),
                                      "payload slot node_id"));
    }
    const uint64_t p = payload_offset + kSlotDirectoryEntryBytes * slot;
    const uint64_t id = read_u64_field(file, p, "payload slot node_id");
    const uint32_t length = read_u32_field(file, p + 8, "payload slot length");
    if (length != 0) corrupted("v9 Mmap Payload slot 长度必须为 0");
    if (id == 0) {
      sink.add_free_slot(slot);
    } else if (!sink.add_node(slot, id, kSlotPlaceholderPayload)) {
      corrupted("Payload slot 包含非法或重复 NodeId");
    }
  }
}

void append_payload_record(std::string& out, NodeId id, std::string_view payload_text) {
  // The length is stored as a u32, so a longer text would be cut to a wrong length and shift every
  // later record. The test comes before the first append, which leaves out unchanged on failure.
  if (payload_text.size() > std::numeric_limits<uint32_t>::max()) {
    internal_failure("payload text longer than a record can hold");
  }
  append_le<uint64_t>(out, id);
  append_le<uint32_t>(out, static_cast<uint32_t>(payload_text.size()));
  out.append(payload_text);
}

// Writes the id 0, length 0 pair that read_payload_records takes as a free slot. Skipping the
// record instead would renumber all later slots.
void append_free_payload_record(std::string& out) {
  append_le<uint64_t>(out, 0);
  append_le<uint32_t>(out, 0);
}

// An id of 0 writes a free entry. The length is fixed at 0 because read_slot_directory refuses any
// other value.
void append_slot_directory_entry(std::string& out, NodeId id) {
  append_le<uint64_t>(out, id);
  append_le<uint32_t>(out, 0);
}

// Running total for the directory form of the payload region; add_inline_record_size does the same
// for inline records. Overflow is reported as invalid input here, since the data being written is
// at fault and not a file being read.
uint64_t add_slot_entry_size(uint64_t region_bytes) {
  const auto r = checked_add(region_bytes, kSlotDirectoryEntryBytes);
  if (!r) throw DatabaseError::invalid_input("Payload slot 目录大小溢出");
  return *r;
}

uint64_t add_inline_record_size(uint64_t region_bytes, uint64_t payload_text_bytes) {
  const auto with_head = checked_add(region_bytes, kPayloadRecordHeadBytes);
  const auto r = with_head ? checked_add(*with_head, payload_text_bytes) : std::nullopt;
  if (!r) throw DatabaseError::invalid_input("Payload 块大小溢出");
  return *r;
}

// ---- vectors -----------------------------------------------------------------

VectorBlockRange inline_vector_block(uint64_t file_len, uint64_t node_count, uint64_t dim,
                                     uint64_t element_width, uint64_t vector_offset,
                                     uint64_t edge_offset) {
  // The block is node_count * dim elements, free slots included, and each step is checked
  // separately: 3 slots of 4 dimensions at 4 bytes give 12 elements and 48 bytes.
  const auto count = checked_mul(node_count, dim);
  if (!count) corrupted("向量元素数量溢出 (Vector element count overflow)");
  const auto size = checked_mul(*count, element_width);
  if (!size) corrupted("向量块长度溢出 (Vector block size overflow)");
  const auto end = checked_add(vector_offset, *size);
  if (!end) corrupted("向量块结束偏移溢出 (Vector block end overflow)");
  if (*end > file_len) corrupted("向量块超出文件大小 (Vector block exceeds file size)");
  // A vector offset of 0 is a vector-file-layout file read inline because its
  // vector file is missing; only an empty one gets past its payload records.
  if (vector_offset != 0 && *end != edge_offset) {
    corrupted(fmt::format("向量块结束偏移 ({}) 与 edge_offset ({}) 不一致 (Vector block end does not match "
                          "edge offset)",
                          *end, edge_offset));
  }
  // The range holds the byte offset, then the number of elements, then the size in bytes; the
  // middle value is not a byte count.
  return {vector_offset, *count, *size};
}

uint64_t expected_vector_file_bytes(uint64_t node_count, uint64_t dim, uint64_t element_width) {
  // Sizes the separate vector file, which by this formula holds slots * dim * width bytes with no
  // room for a header.
  const auto count = checked_mul(node_count, dim);
  const auto size = count ? checked_mul(*count, element_width) : std::nullopt;
  if (!size) {
    corrupted(fmt::format("向量文件预期大小溢出 (Vec file size overflow): {} 个槽位 × {} 维 × {} 字节",
                          node_count, dim, element_width));
  }
  return *size;
}

void check_vector_file_size(uint64_t actual, uint64_t expected) {
  // Only an exact match passes. The two branches differ in wording alone, so that a short file can
  // be told from one with extra bytes.
  if (actual < expected) {
    corrupted(fmt::format("向量文件大小不匹配 (Vec file size mismatch): 文件 {} 字节, 预期最少 {} 字节", actual,
                          expected));
  }
  if (actual > expected) {
    corrupted(fmt::format("向量文件大小不匹配 (Vec file size mismatch): 文件 {} 字节, 预期 {} 字节", actual,
                          expected));
  }
}

// ---- edges -------------------------------------------------------------------

void read_edge_block(std::span<const uint8_t> file, uint64_t start, uint64_t end, uint16_t version,
                     const EdgeSink& sink) {
  // The checks below compare with end only, and view_of checks nothing, so end has to lie inside
  // the file. Breaking this is a caller's error and is not reported as corruption.
  if (end > file.size()) internal_failure("edge region passes the end of the file");
  const bool has_metadata = version >= kMainFileEdgeMetadataVersion;
  uint64_t p = start;
  for (;;) {
    const auto head_end = checked_add(p, kEdgeRecordHeadBytes);
    if (!head_end || *head_end > end) {
      // Records carry no count, so landing exactly on end is the only normal way out. A few
      // leftover bytes, too short for a record head, are an error.
      if (p == end) return;
      corrupted("边块尾部存在不完整数据 (Incomplete edge block tail)");
    }
    const uint64_t src = read_u64_field(file, p, "edge src_id");
    const uint64_t dst = read_u64_field(file, p + 8, "edge dst_id");
    const uint16_t label_len = read_u16_field(file, p + 16, "edge label_len");
    const uint64_t q = *head_end + label_len;  // cannot overflow: head_end <= end <= size
    const auto weight_end = checked_add(q, 4);
    if (!weight_end || *weight_end > end) corrupted("边记录被截断 (Edge record truncated)");
    const std::string_view label = view_of(file, *head_end, label_len);
    // Labels are validated before they are copied, so the sink never gets one that is not UTF-8.
    if (auto bad = utf8_error(label)) corrupted(fmt::format("标签解码错误 (Label decode error): {}", *bad));
    const float weight = std::bit_cast<float>(read_u32_field(file, q, "edge weight"));
    // NaN and infinities are refused at load, so edges handed to the sink always have a finite
    // weight.
    if (!std::isfinite(weight)) corrupted("边权重不是有限浮点数 (Edge weight is not finite)");

    EdgeRecord edge;
    edge.label.assign(label);
    edge.target = dst;
    edge.weight = weight;
    uint64_t next = *weight_end;
    // With metadata, a record with the label "knows" and the text "null" takes 18 + 5 + 4 + 4 + 4
    // = 35 bytes; in older versions it ends after the weight, at 27.
    if (has_metadata) {
      const uint32_t meta_len = read_u32_field(file, q + 4, "edge metadata_len");
      const auto meta_end = checked_add(q + 8, meta_len);
      // This also catches a length field that lies partly beyond end: the field could still be
      // read from the file, but q + 8 is then already past end.
      if (!meta_end || *meta_end > end) corrupted("边元数据被截断");
      const std::string_view text = view_of(file, q + 8, meta_len);
      // Most edges carry no metadata: their "null" needs no parser.
      if (text != "null") {
        JsonParseResult parsed = json_parse(text);
        if (parsed.status != JsonParseStatus::Ok) corrupted(fmt::format("边元数据解析失败: {}", parsed.message));
        edge.metadata = std::move(parsed.value);
      }
      next = *meta_end;
    }
    // Edges are delivered one at a time in file order, so when a later record is bad the sink has
    // already received the earlier ones.
    sink(src, std::move(edge));
    p = next;
  }
}

// Counts records and groups neighbours with the same source: sources 7, 7, 9, 7 give runs 2, 1, 1
// and 4 records, so a source may own several runs. It never throws for bad data but returns what
// it counted so far; read_edge_block is the one that reports the damage.
EdgeRegionRuns scan_edge_runs(std::span<const uint8_t> file, uint64_t start, uint64_t end, uint16_t version) {
  EdgeRegionRuns shape;
  if (end > file.size()) return shape;
  const bool has_metadata = version >= kMainFileEdgeMetadataVersion;
  const uint8_t* b = file.data();
  uint64_t p = start;
  NodeId run_source = 0;
  // The same walk as read_edge_block, lengths only; every bound is checked
  // before the field is read.
  for (;;) {
    const auto head_end = checked_add(p, kEdgeRecordHeadBytes);
    if (!head_end || *head_end > end) return shape;
    const uint64_t src = load_le<uint64_t>(b + p);
    const uint64_t q = *head_end + load_le<uint16_t>(b + p + 16);
    const auto weight_end = checked_add(q, 4);
    if (!weight_end || *weight_end > end) return shape;
    uint64_t next = *weight_end;
    if (has_metadata) {
      // load_le has no bounds check, so the four length bytes must be proved present first. The
      // sum cannot wrap, as weight_end is at most end, which is at most the file size.
      if (*weight_end + 4 > end) return shape;
      const auto meta_end = checked_add(q + 8, load_le<uint32_t>(b + q + 4));
      if (!meta_end || *meta_end > end) return shape;
      next = *meta_end;
    }
    // The empty test makes the first record open a run even when its source is 0, the starting
    // value of run_source.
    if (shape.runs.empty() || src != run_source) {
      shape.runs.push_back(0);
      run_source = src;
    }
    ++shape.runs.back();
    ++shape.records;
    p = next;
  }
}

// The text is made separately so that one string can serve both add_edge_record_size and
// append_edge_record; the planned size and the written bytes must agree.
std::string edge_metadata_text(const EdgeRecord& edge) {
  std::string text = json_dump(edge.metadata);
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    throw DatabaseError::invalid_input("单条边元数据不能超过 4 GiB");
  }
  return text;
}

uint64_t add_edge_record_size(uint64_t block_bytes, size_t label_bytes, size_t metadata_bytes) {
  // These limits match the u16 label length and the u32 metadata length of a record, so unsuitable
  // user data is refused while sizing. The append functions treat the same excess as an internal
  // failure.
  if (label_bytes > kMaxEdgeLabelBytes) {
    throw DatabaseError::invalid_input("边标签 UTF-8 长度不能超过 65535 字节");
  }
  if (metadata_bytes > std::numeric_limits<uint32_t>::max()) {
    throw DatabaseError::invalid_input("单条边元数据不能超过 4 GiB");
  }
  const uint64_t record = kEdgeRecordFixedBytes + label_bytes + metadata_bytes;  // < 2^33
  const auto total = checked_add(block_bytes, record);
  if (!total) throw DatabaseError::invalid_input("边块大小溢出");
  return *total;
}

namespace {
// Writes the part shared by both record forms: source, target, label length, label and weight. The
// weight is stored as its bit pattern, so it comes back exactly.
void append_edge_head(std::string& out, NodeId source, const EdgeRecord& edge) {
  if (edge.label.size() > kMaxEdgeLabelBytes) internal_failure("edge label longer than a record can hold");
  append_le<uint64_t>(out, source);
  append_le<uint64_t>(out, edge.target);
  append_le<uint16_t>(out, static_cast<uint16_t>(edge.label.size()));
  out.append(edge.label);
  append_le<uint32_t>(out, std::bit_cast<uint32_t>(edge.weight));
}
}  // namespace

void append_edge_record(std::string& out, NodeId source, const EdgeRecord& edge,
                        std::string_view metadata_text) {
  if (metadata_text.size() > std::numeric_limits<uint32_t>::max()) {
    internal_failure("edge metadata longer than a record can hold");
  }
  append_edge_head(out, source, edge);
  append_le<uint32_t>(out, static_cast<uint32_t>(metadata_text.size()));
  out.append(metadata_text);
}

// Leaves out the metadata length and text, which is the form read_edge_block expects for versions
// below kMainFileEdgeMetadataVersion. Metadata on the edge is not written.
void append_edge_record_v5(std::string& out, NodeId source, const EdgeRecord& edge) {
  append_edge_head(out, source, edge);
}

// ---- BQ block ----------------------------------------------------------------

std::optional<BqBlockInfo> read_bq_block(std::span<const uint8_t> file, uint16_t version,
                                         uint64_t bq_offset, uint64_t end) {
  // Returns where the signatures lie without reading them. Older files have a bare count and the
  // signature width must be derived; later ones have a 16-byte header that states it.
  if (end > file.size()) internal_failure("BQ region passes the end of the file");
  if (bq_offset > end) corrupted(truncated_offset_text("bq_offset", bq_offset, end));

  if (version < kMainFileBqHeaderVersion) {
    const auto count_end = checked_add(bq_offset, 8);
    if (!count_end) corrupted("BQ 块计数偏移溢出 (BQ count offset overflow)");
    if (*count_end > end) corrupted("BQ 块缺少计数字段 (BQ count field truncated)");
    const uint64_t count = read_u64_field(file, bq_offset, "BQ count");
    if (count == 0) {
      if (end == *count_end) return std::nullopt;
      corrupted("v5 BQ 空块后存在多余数据 (Trailing data after empty v5 BQ block)");
    }
    const uint64_t rest = end - *count_end;
    // A zero count was handled above, so the division is defined. The remaining bytes must split
    // evenly into whole 64-bit words for each signature: 512 bytes for 2 signatures give 256
    // bytes, or 32 words, each.
    if (count > rest || rest % count != 0 || (rest / count) % 8 != 0) {
      corrupted(fmt::format("v5 BQ 块长度与签名数量不匹配 (Invalid v5 BQ block geometry): {} / {}", rest, count));
    }
    const uint64_t words = rest / count / 8;
    if (words != 32 && words != 48) {
      corrupted(fmt::format("v5 BQ 签名布局未知 (Unknown v5 BQ signature layout): {} chunks", words));
    }
    return BqBlockInfo{count, words, *count_end, end};
  }

  const auto header_end = checked_add(bq_offset, kBqBlockHeaderBytes);
  if (!header_end) corrupted("BQ 块头偏移溢出");
  if (*header_end > end) corrupted("BQ 格式头被截断 (BQ format header truncated)");
  if (std::memcmp(file.data() + bq_offset, kBqBlockMagic, 4) != 0) {
    corrupted("BQ 格式魔数无效 (Invalid BQ format magic)");
  }
  const uint16_t block_version = read_u16_field(file, bq_offset + 4, "BQ block version");
  if (block_version != kBqBlockFormatVersion) {
    corrupted(fmt::format("不支持的 BQ 块版本 (Unsupported BQ block version): {}", block_version));
  }
  const uint16_t chunks = read_u16_field(file, bq_offset + 6, "BQ chunks");
  // Readers copy an entry into an array of kBqWords words, so a wider signature would not fit.
  if (chunks < 1 || chunks > kBqWords) {
    corrupted(fmt::format("BQ chunks 超出范围 (BQ chunks out of range): {}", chunks));
  }
  const uint64_t count = read_u64_field(file, bq_offset + 8, "BQ count");
  const auto words_total = checked_mul(count, chunks);
  const auto bytes = words_total ? checked_mul(*words_total, 8) : std::nullopt;
  if (!bytes) corrupted("BQ 块长度溢出");
  const auto block_end = checked_add(*header_end, *bytes);
  if (!block_end) corrupted("BQ 块结束偏移溢出");
  // Before the unique constraint block existed, nothing could follow the BQ block, so it must end
  // exactly at end. From that version on, it may stop earlier and the rest belongs to the
  // constraints.
  const bool must_end_file = version < kMainFileUniqueBlockVersion;
  if (must_end_file ? *block_end != end : *block_end > end) {
    corrupted(fmt::format("BQ 块长度不匹配 (BQ block length mismatch): 期望 {}，实际 {}", *block_end, end));
  }
  // In the newer versions an empty block is still returned with a count of 0, because
  // read_unique_constraint_block needs its end to find its own start.
  if (must_end_file && count == 0) return std::nullopt;
  return BqBlockInfo{count, chunks, *header_end, *block_end};
}

std::array<uint64_t, kBqWords> read_bq_entry(std::span<const uint8_t> file, const BqBlockInfo& info,
                                             uint64_t index) {
  // The bound on index keeps the offset product within the block that read_bq_block measured: with
  // 32 words, entry 3 starts 768 bytes after entries_offset. Words past info.words stay 0.
  if (index >= info.count || info.words > kBqWords) internal_failure("BQ entry outside its block");
  std::array<uint64_t, kBqWords> entry{};
  const uint64_t first = info.entries_offset + 8 * index * info.words;
  for (uint64_t j = 0; j < info.words; ++j) entry[j] = read_u64_field(file, first + 8 * j, "BQ chunk");
  return entry;
}

void append_bq_block_header(std::string& out, uint64_t count, uint16_t words) {
  out.append(kBqBlockMagic, 4);
  append_le<uint16_t>(out, kBqBlockFormatVersion);
  append_le<uint16_t>(out, words);
  append_le<uint64_t>(out, count);
}

void append_bq_entry(std::string& out, std::span<const uint64_t> words) {
  // Appends the words bare, with no length. The caller must pass as many as the block header
  // declares, since entries are found by multiplying the index by that width.
  for (uint64_t w : words) append_le<uint64_t>(out, w);
}

// ---- unique constraints ------------------------------------------------------

std::string encode_unique_constraint_block(const UniqueConstraintList& constraints) {
  // Each count and length is tested before it is narrowed to its field width. A single constraint
  // on "id" makes 10 + 2 + 4 + 2 bytes plus a 4-byte checksum, 22 in all.
  if (constraints.size() > std::numeric_limits<uint32_t>::max()) {
    throw DatabaseError::invalid_input("唯一约束数量过多");
  }
  std::string out;
  out.append(kUniqueBlockMagic, 4);
  append_le<uint16_t>(out, kUniqueBlockFormatVersion);
  append_le<uint32_t>(out, static_cast<uint32_t>(constraints.size()));
  for (const auto& fields : constraints) {
    if (fields.size() > std::numeric_limits<uint16_t>::max()) {
      throw DatabaseError::invalid_input("唯一约束字段数量过多");
    }
    append_le<uint16_t>(out, static_cast<uint16_t>(fields.size()));
    for (const std::string& name : fields) {
      if (name.size() > std::numeric_limits<uint32_t>::max()) {
        throw DatabaseError::invalid_input("唯一约束字段名过长");
      }
      append_le<uint32_t>(out, static_cast<uint32_t>(name.size()));
      out.append(name);
    }
  }
  // The checksum covers everything before it, magic included, so it has to be appended last.
  append_le<uint32_t>(out, crc32(out.data(), out.size()));
  return out;
}

UniqueConstraintList read_unique_constraint_block(std::span<const uint8_t> file, uint16_t version,
                                                  const std::optional<BqBlockInfo>& bq) {
  UniqueConstraintList constraints;
  // Versions without this block yield an empty list, which is not an error.
  if (version < kMainFileUniqueBlockVersion) return constraints;
  const uint64_t n = file.size();
  // The block runs from the end of the BQ block to the end of the file. Without BQ information
  // start equals the file size, leaving no bytes, and the read fails as truncated.
  const uint64_t start = bq ? bq->end : n;
  if (n < start) corrupted("唯一约束块偏移无效 (Invalid unique constraint block offset)");
  const uint64_t size = n - start;
  if (size < kUniqueBlockMinBytes) corrupted("唯一约束块被截断 (Unique constraint block is truncated)");
  const std::span<const uint8_t> block = file.subspan(static_cast<size_t>(start));

  // The checksum is compared before any content is interpreted, so a damaged magic or version
  // shows up as a checksum mismatch. The minimum size tested above keeps size - 4 from wrapping.
  if (read_u32_field(block, size - 4, "unique crc") != crc32(block.data(), size - 4)) {
    corrupted("唯一约束块 CRC32 不匹配 (Unique constraint block CRC32 mismatch)");
  }
  if (std::memcmp(block.data(), kUniqueBlockMagic, 4) != 0) {
    corrupted("唯一约束块魔数无效 (Invalid unique constraint block magic)");
  }
  const uint16_t block_version = read_u16_field(block, 4, "unique version");
  if (block_version != kUniqueBlockFormatVersion) {
    corrupted(fmt::format("不支持的唯一约束块版本 (Unsupported unique constraint block version): {}",
                          block_version));
  }
  const uint32_t count = read_u32_field(block, 6, "unique count");
  // Skips the magic (4 bytes), the block version (2) and the count (4). Offsets are relative to
  // the block, not to the file.
  uint64_t off = 10;
  try {
    // A constraint takes at least the 2 bytes of its field count, and a field at least the 4 bytes
    // of its length; those minimums cap the two reservations.
    constraints.reserve(bounded_hint(count, size - off, 2));
  } catch (const std::bad_alloc& e) {
    throw DatabaseError(err::CapacityAllocationFailed{fmt::format("恢复唯一约束时分配失败: {}", e.what())});
  }
  for (uint32_t c = 0; c < count; ++c) {
    const uint16_t field_count = read_u16_field(block, off, "unique field count");
    off += 2;
    if (field_count == 0) corrupted("唯一约束字段列表为空");
    std::vector<std::string> fields;
    try {
      fields.reserve(bounded_hint(field_count, off <= size ? size - off : 0, 4));
    } catch (const std::bad_alloc& e) {
      throw DatabaseError(
          err::CapacityAllocationFailed{fmt::format("恢复唯一约束字段时分配失败: {}", e.what())});
    }
    for (uint16_t f = 0; f < field_count; ++f) {
      const uint32_t name_len = read_u32_field(block, off, "unique field length");
      const uint64_t name_end = off + 4 + uint64_t{name_len};  // off <= size, no overflow
      if (name_end > size) corrupted("唯一约束字段被截断");
      const std::string_view name = view_of(block, off + 4, name_len);
      if (auto bad = utf8_error(name)) corrupted(fmt::format("唯一约束字段不是 UTF-8: {}", *bad));
      if (name.empty()) corrupted("唯一约束字段不能为空");
      fields.emplace_back(name);
      off = name_end;
    }
    constraints.push_back(std::move(fields));
  }
  // The loops check against size, which includes the checksum, so this equality is what rejects
  // both leftover bytes and fields that ran into the checksum.
  if (off != size - 4) corrupted("唯一约束块存在尾随数据 (Trailing unique constraint data)");
  return constraints;
}

// ---- layout of a file being written ------------------------------------------

MainFileHeader plan_main_file(uint32_t dim, uint64_t next_id, uint64_t slot_count,
                              uint64_t element_width, uint64_t payload_region_bytes,
                              uint64_t edge_block_bytes, bool vectors_external) {
  // Lays the regions end to end. With a 58-byte header, 36 payload bytes, 3 slots of 4 dimensions
  // at 4 bytes and 35 edge bytes, inline vectors start at 94, edges at 142 and the BQ block at
  // 177.
  auto overflow = [] { return DatabaseError::invalid_input("主文件大小溢出 (Main file size overflow)"); };
  MainFileHeader h;
  h.version = kMainFileVersion;
  h.dim = dim;
  h.next_id = next_id;
  h.node_count = slot_count;
  h.payload_offset = kMainHeaderBytes;
  const auto payload_end = checked_add(kMainHeaderBytes, payload_region_bytes);
  if (!payload_end) throw overflow();
  if (vectors_external) {
    // An offset of 0 records that the vectors are in their own file, and the edges then follow the
    // payload region directly.
    h.vector_offset = 0;
    h.edge_offset = *payload_end;
  } else {
    h.vector_offset = *payload_end;
    const auto elements = checked_mul(slot_count, dim);
    const auto bytes = elements ? checked_mul(*elements, element_width) : std::nullopt;
    const auto edge = bytes ? checked_add(*payload_end, *bytes) : std::nullopt;
    if (!edge) throw overflow();
    h.edge_offset = *edge;
  }
  const auto bq = checked_add(h.edge_offset, edge_block_bytes);
  if (!bq) throw overflow();
  h.bq_offset = *bq;
  return h;
}

// ---- helpers -----------------------------------------------------------------

std::optional<std::string> utf8_error(std::string_view text) {
  // Returns nothing for valid text, the empty string included, or a description of the first
  // error. The offset reported is that of the sequence's first byte, not of the byte that broke
  // it.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong two-byte forms; stray
    // continuation bytes and anything above F4 also fall through to the error.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return fmt::format("invalid UTF-8 lead byte 0x{:02x} at byte {}", c, i);
    }
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= n) return fmt::format("incomplete UTF-8 sequence at byte {}", i);
      const unsigned char cc = s[i + k];
      // Only the second byte has a narrowed range, which is enough to settle the special cases: ED
      // A0 80 would be the surrogate U+D800 and is refused, as A0 is above 9F.
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (cc < min || cc > max) return fmt::format("invalid UTF-8 sequence at byte {}", i);
    }
    i += len;
  }
  return std::nullopt;
}

std::string read_whole_file(const std::string& path) {
  int fd;
  do {
    // A signal can interrupt the open, in which case it is simply repeated. O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw DatabaseError::io(errno);
  std::string out;
  struct stat st;
  // The size only saves reallocations. The loop reads until read returns 0, so a failed fstat or a
  // file that changes size does not decide how much is returned.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, because close may overwrite it before the exception is built.
      const int e = errno;
      ::close(fd);
      throw DatabaseError::io(e);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

// Asks for the size without opening the file, so a value does not promise that a later open
// succeeds. Every stat failure, not just a missing file, gives nothing.
std::optional<uint64_t> file_size_if_readable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace zorvanedb
