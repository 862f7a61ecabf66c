/*
 * Pins the main file format from both sides: writer helpers must produce exact bytes, and readers
 * must decode versions 5 to 9 and refuse damaged input with a fixed message. Test files are built
 * by hand with standard_parts and assemble, independently of the writer helpers, then damaged
 * either before assembly or in the finished bytes. decode_main_file runs the readers in the order
 * header, BQ block, payload and vectors, edges, signatures, unique constraints, so the first
 * failing check decides the message. Further tests call single readers on small synthetic regions
 * to reach geometry, overflow and reservation limits.
 */
#include "storage/files/file_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "file_bytes_test_util.hpp"

namespace zorvanedb {
namespace {

// Serves both for offsets and sizes that wrap around 64 bits and as a "not called" mark in
// CollectingSink.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

using test::error_message_of;
using test::from_hex;
using test::get_at;
using test::kCorrupt;
using test::put_at;
using test::span_of;

// ---- hand-built files of every version -----------------------------------------
//
// The standard content: dim 2, f32, three slots (node 7 with {"a":1}, a free
// slot, node 9 with [1]); edges 7->9 "knows" 0.5 {"since":2020} and the
// self-loop 9->9 "" 2.0 null; signatures of a width that differs by version;
// from version 8 the constraints [email] and [first, last].

struct Parts {
  // The defaults describe the newest version with vectors stored inline; standard_parts overrides
  // the version and the layout.
  uint16_t version = 9;
  bool vector_file = false;  // vector_offset 0, vectors in "<path>.vec"
  uint32_t dim = 2;
  // One past the highest id in use, which is 9.
  uint64_t next_id = 10;
  // Counts slots, not live nodes: the free slot in the middle is included.
  uint64_t node_count = 3;
  // Raw bytes of the blocks, which assemble() joins in this order. It derives the offsets from
  // their lengths, so a test may lengthen or clear one and still get a consistent header.
  std::string payload, vectors, edges, bq, unique;
};

// Picks the signature width per version so that narrow and full widths are both read. Version 5
// stores no width, and its reader accepts only 32 or 48 words, so its value must be one of these.
uint64_t bq_words_for(uint16_t version) {
  switch (version) {
    case 5: return 32;
    case 6: return 3;
    case 8: return 1;
    default: return 48;
  }
}

// Gives a distinct, nonzero value per slot and word, so a swapped index or a word wrongly left at
// zero is noticed: slot 2, word 47 gives 3047.
uint64_t signature_word(uint64_t slot, uint64_t word) { return (slot + 1) * 1000 + word; }

// Builds the blocks for one version and layout. The comma expressions run left to right, so the
// fields land in the file in the order they are written here.
Parts standard_parts(uint16_t version, bool vector_file) {
  Parts p;
  p.version = version;
  p.vector_file = vector_file;
  ByteWriter pay;
  // From version 9 on, a file with separate vectors holds only a slot directory: 12 bytes per
  // slot, an id and a length of 0, with no payload text.
  if (vector_file && version >= 9) {
    pay.u64(7), pay.u32(0);
    pay.u64(0), pay.u32(0);
    pay.u64(9), pay.u32(0);
  } else {
    // Records are id, text length, text. They take 19, 12 and 15 bytes, 46 together, so the
    // payload region of this layout runs from 58 to 104.
    pay.u64(7), pay.u32(7), pay.string(R"({"a":1})");
    pay.u64(0), pay.u32(0);
    pay.u64(9), pay.u32(3), pay.string("[1]");
  }
  p.payload = pay.take();
  if (!vector_file) {
    ByteWriter v;
    // Two floats per slot, with zeros for the free one: vectors are placed by slot number, so a
    // free slot still takes up its 8 bytes.
    for (float f : {1.0f, -2.0f, 0.0f, 0.0f, 0.5f, 3.0f}) v.f32(f);
    p.vectors = v.take();
  }
  ByteWriter e;
  // Edge metadata exists from version 7; in older versions the record ends after the weight.
  const bool meta = version >= 7;
  // With metadata this record takes 45 bytes: 8 + 8 + 2 for the ids and label length, 5 for the
  // label, 4 for the weight, 4 + 14 for the metadata.
  e.u64(7), e.u64(9), e.u16(5), e.string("knows"), e.f32(0.5f);
  if (meta) e.u32(14), e.string(R"({"since":2020})");
  // The smallest shape of a record: an empty label, and "null" for absent metadata. It takes 30
  // bytes, which makes the whole block 75.
  e.u64(9), e.u64(9), e.u16(0), e.f32(2.0f);
  if (meta) e.u32(4), e.string("null");
  p.edges = e.take();
  ByteWriter b;
  const uint64_t words = bq_words_for(version);
  // From version 6 a 16-byte header names the width. Version 5 starts straight with the 8-byte
  // count, so its reader must work the width out from the block length.
  if (version >= 6) b.string("ZBQF"), b.u16(1), b.u16(static_cast<uint16_t>(words));
  b.u64(3);
  for (uint64_t i = 0; i < 3; ++i) {
    for (uint64_t j = 0; j < words; ++j) b.u64(signature_word(i, j));
  }
  p.bq = b.take();
  // Layout: magic, block version, constraint count, then per constraint a 16-bit field count and
  // length-prefixed names.
  if (version >= 8) {
    ByteWriter u;
    u.string("ZUQC"), u.u16(1), u.u32(2);
    u.u16(1), u.u32(5), u.string("email");
    u.u16(2), u.u32(5), u.string("first"), u.u32(4), u.string("last");
    // The CRC covers the block from its magic up to here and is itself the last 4 bytes.
    u.u32(crc32(u.buffer().data(), u.size()));
    p.unique = u.take();
  }
  return p;
}

// Writes header and blocks back to back. For inline version 9 this gives vectors at 104, edges at
// 128 and the BQ block at 203.
std::string assemble(const Parts& p) {
  ByteWriter w;
  // Size of the header: 4 for the magic, 2 for the version, 4 for dim and six 64-bit fields.
  const uint64_t payload_offset = 58;
  const uint64_t after_payload = payload_offset + p.payload.size();
  const uint64_t edge_offset = after_payload + p.vectors.size();
  w.string("ZVDB"), w.u16(p.version), w.u32(p.dim), w.u64(p.next_id), w.u64(p.node_count);
  // A vector offset of 0 marks vectors kept in their own file; the edge block then follows the
  // payload directly, because p.vectors is empty.
  w.u64(payload_offset), w.u64(p.vector_file ? 0 : after_payload), w.u64(edge_offset);
  w.u64(edge_offset + p.edges.size());
  w.string(p.payload), w.string(p.vectors), w.string(p.edges), w.string(p.bq), w.string(p.unique);
  return w.take();
}

// Recomputes the CRC of a unique-constraint block that ends the file.
void reseal_unique(std::string& file, uint64_t block_start) {
  // Must be the last edit to the file, since a later change inside the block would make the CRC
  // stale again.
  put_at<uint32_t>(file, file.size() - 4, crc32(file.data() + block_start, file.size() - 4 - block_start));
}

// ---- a reader chain in the loader's order ---------------------------------------

struct Slot {
  // A free slot is told apart by id 0 and keeps an empty text.
  NodeId id = 0;  // 0: free
  std::string text;
  bool operator==(const Slot&) const = default;
};

// Records what the payload readers deliver and plays the part of the store: it refuses a repeated
// id by returning false, which the reader must turn into an error. It does not check for id 0.
class CollectingSink : public PayloadSlotSink {
 public:
  explicit CollectingSink(std::vector<Slot>& slots) : slots_(slots) {}
  void reserve_slots(uint64_t n) override { reserved = n; }
  bool add_node(uint64_t slot, NodeId id, std::string_view text) override {
    // Slots must arrive in order and without gaps, so the slot number equals the count collected
    // so far, free slots included.
    EXPECT_EQ(slot, slots_.size());
    if (!ids_.insert(id).second) return false;
    slots_.push_back({id, std::string(text)});
    return true;
  }
  void add_free_slot(uint64_t slot) override {
    EXPECT_EQ(slot, slots_.size());
    slots_.push_back({});
  }
  // Starts at the largest value so that a reader which never calls reserve_slots fails an
  // upper-bound check instead of passing it.
  uint64_t reserved = kMax;

 private:
  // Refers to the caller's vector, which must outlive the sink.
  std::vector<Slot>& slots_;
  std::set<NodeId> ids_;
};

// Gathers all that was read from one file, so that a test can compare it with the standard
// content.
struct DecodedFile {
  MainFileHeader header;
  std::vector<Slot> slots;
  // Raw bytes of the inline vector block; empty when the vectors are in their own file.
  std::string vectors;
  std::vector<std::pair<NodeId, EdgeRecord>> edges;
  std::optional<BqBlockInfo> bq;
  // Stored at the full width of kBqWords whatever the file's own width.
  std::vector<std::array<uint64_t, kBqWords>> signatures;
  UniqueConstraintList unique;
};

// Decodes a whole file, or throws at the first block that is refused. `width` is the size of one
// vector element, 4 for f32, and `vector_file_present` tells whether a separate vector file is to
// be assumed.
DecodedFile decode_main_file(const std::string& bytes, bool vector_file_present, uint64_t width = 4) {
  const auto file = span_of(bytes);
  DecodedFile d;
  d.header = read_main_header(file);
  const MainFileHeader& h = d.header;
  // The BQ block comes before the payload although it lies behind it in the file, so damage to
  // both is reported as a BQ error.
  d.bq = read_bq_block(file, h.version, h.bq_offset, file.size());
  CollectingSink sink(d.slots);
  // Both conditions are needed: with offset 0 but no vector file, decoding takes the inline path,
  // as the empty-store fixture relies on.
  if (h.vector_offset == 0 && vector_file_present) {
    // Older versions keep full payload records even with separate vectors, and there the region is
    // bounded by the edge block.
    if (h.version >= kMainFileSlotDirectoryVersion) {
      read_slot_directory(file, h.node_count, h.payload_offset, h.edge_offset, sink);
    } else {
      read_payload_records(file, h.node_count, h.payload_offset, h.edge_offset, sink);
    }
  } else {
    // Checked before the payload is read, because the vector offset is the end bound for the
    // payload records. A forged node count is therefore reported by the vector check first.
    const VectorBlockRange r =
        inline_vector_block(file.size(), h.node_count, h.dim, width, h.vector_offset, h.edge_offset);
    read_payload_records(file, h.node_count, h.payload_offset, h.vector_offset, sink);
    d.vectors = bytes.substr(r.offset, r.byte_length);
  }
  // The region end comes from the header and the file size; the callback takes over the record by
  // moving it.
  read_edge_block(file, h.edge_offset, edge_region_end(h, file.size()), h.version,
                  [&](NodeId source, EdgeRecord&& e) { d.edges.emplace_back(source, std::move(e)); });
  // Without a BQ block, as in an empty version-7 file, there are no signatures to fetch.
  if (d.bq) {
    for (uint64_t i = 0; i < d.bq->count; ++i) d.signatures.push_back(read_bq_entry(file, *d.bq, i));
  }
  // Needs the BQ result because the constraint block starts where the BQ block ends and has no
  // offset of its own in the header.
  d.unique = read_unique_constraint_block(file, h.version, d.bq);
  return d;
}

// ---- field readers --------------------------------------------------------------

TEST(FileFormatFieldReaders, ReadLittleEndianValuesInsideTheBytes) {
  const std::string b = from_hex("0102030405060708090a");
  // Offset 8 is the last place where two bytes fit into ten; bytes 09 0a read as 0x0a09.
  EXPECT_EQ(read_u16_field(span_of(b), 8, "x"), 0x0a09);
  EXPECT_EQ(read_u32_field(span_of(b), 1, "x"), 0x05040302u);
  // Again the last position that fits, since 2 + 8 = 10.
  EXPECT_EQ(read_u64_field(span_of(b), 2, "x"), 0x0a09080706050403ull);
}

TEST(FileFormatFieldReaders, RefusalsNameTheFieldAndOffset) {
  const std::string b(10, '\0');
  struct Case {
    std::function<void()> read;
    std::string message;
  };
  // The cases come in pairs. The first reads one byte too far, such as 9 + 2 = 11 of 10 bytes. In
  // the second, offset plus size is exactly 2^64 and wraps to 0, which a plain comparison with the
  // size would let through.
  const std::vector<Case> cases = {
      {[&] { read_u16_field(span_of(b), 9, "BQ chunks"); }, "BQ chunks at offset 9"},
      {[&] { read_u16_field(span_of(b), kMax - 1, "BQ chunks"); }, "BQ chunks offset overflow at 18446744073709551614"},
      {[&] { read_u32_field(span_of(b), 7, "unique count"); }, "unique count at offset 7"},
      {[&] { read_u32_field(span_of(b), kMax - 3, "unique count"); }, "unique count at offset 18446744073709551612"},
      {[&] { read_u64_field(span_of(b), 3, "header node_count"); }, "header node_count at offset 3"},
      {[&] { read_u64_field(span_of(b), kMax - 7, "BQ count"); }, "BQ count offset overflow at 18446744073709551608"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_message_of(c.read), kCorrupt + c.message);
}

// ---- byte-exact writer fixtures ------------------------------------------------

TEST(FileFormatFixtures, EmptyStoreIs88BytesInEitherLayout) {
  // 16 bytes of BQ header and 14 of constraint block, which with the 58-byte header make 88.
  const std::string tail =
      "5a425146" "0100" "3000" "0000000000000000"                // ZBQF, 1, 48, count 0
      "5a555143" "0100" "00000000" "d7354a52";                    // ZUQC, 1, 0 constraints, CRC
  // The two layouts differ only in the vector offset: 0 here, 0x3a = 58 below, where the empty
  // vector block begins and ends.
  const std::string vector_file_layout = from_hex(
      "5a564442" "0900" "04000000" "0100000000000000" "0000000000000000"
      "3a00000000000000" "0000000000000000" "3a00000000000000" "3a00000000000000" + tail);
  const std::string inline_layout = from_hex(
      "5a564442" "0900" "04000000" "0100000000000000" "0000000000000000"
      "3a00000000000000" "3a00000000000000" "3a00000000000000" "3a00000000000000" + tail);
  ASSERT_EQ(vector_file_layout.size(), 88u);

  for (bool external : {true, false}) {
    std::string built;
    // Arguments are dim, next id, slot count, element width, payload bytes, edge bytes and whether
    // the vectors are in their own file.
    append_main_header(built, plan_main_file(4, 1, 0, 4, 0, 0, external));
    append_bq_block_header(built, 0);
    built += encode_unique_constraint_block({});
    EXPECT_EQ(built, external ? vector_file_layout : inline_layout);
  }

  // Both read back as an empty store with an empty (present) BQ block; the
  // vector-file layout without its vector file is read inline.
  for (const std::string& f : {vector_file_layout, inline_layout}) {
    const DecodedFile d = decode_main_file(f, false);
    EXPECT_EQ(d.header.next_id, 1u);
    EXPECT_TRUE(d.slots.empty());
    EXPECT_TRUE(d.edges.empty());
    // Version 9 keeps an empty BQ block as present, because the constraint block is found through
    // its end.
    ASSERT_TRUE(d.bq.has_value());
    EXPECT_EQ(d.bq->count, 0u);
    EXPECT_TRUE(d.unique.empty());
  }
}

TEST(FileFormatFixtures, SlotDirectoryWithAFreeSlot) {
  std::string dir;
  append_slot_directory_entry(dir, 11);
  append_slot_directory_entry(dir, 0);
  append_slot_directory_entry(dir, 12);
  // Twelve bytes per entry: the id in little-endian order, then a zero length. The free slot is
  // all zeros.
  EXPECT_EQ(dir, from_hex("0b0000000000000000000000" "000000000000000000000000" "0c0000000000000000000000"));
  uint64_t p = 0;
  // The size helper returns the running total, here 12, 24, 36, so the edge block is planned at 58
  // + 36 = 94.
  for (int i = 0; i < 3; ++i) p = add_slot_entry_size(p);
  const MainFileHeader h = plan_main_file(8, 13, 3, 4, p, 0, true);
  EXPECT_EQ(h.edge_offset, 94u);
  EXPECT_EQ(h.vector_offset, 0u);
  EXPECT_EQ(h.node_count, 3u);
}

TEST(FileFormatFixtures, InlineExampleOf931Bytes) {
  // Two slots (ids 1 and 2, payload {}), dim 2 f32, one edge with a 1-byte
  // label and no metadata, two 48-word signatures, no constraints.
  const std::vector<std::pair<NodeId, std::vector<float>>> slots = {{1, {1.0f, -2.0f}}, {2, {0.5f, 3.0f}}};
  EdgeRecord edge;
  edge.label = "k";
  edge.target = 2;
  edge.weight = 1.5f;
  // An edge without metadata is written as the 4-byte text "null", not as an empty text; the
  // reader refuses an empty one.
  const std::string meta = edge_metadata_text(edge);
  EXPECT_EQ(meta, "null");

  uint64_t p = 0, e = 0;
  // A record is 12 bytes plus a 2-byte text, so p becomes 28 and the vectors start at 58 + 28 =
  // 86. Two vectors of 8 bytes put the edges at 102.
  for (size_t i = 0; i < slots.size(); ++i) p = add_inline_record_size(p, 2);
  // 26 fixed bytes, 1 for the label and 4 for the metadata give 31, so the BQ block starts at 133.
  e = add_edge_record_size(e, edge.label.size(), meta.size());
  const MainFileHeader h = plan_main_file(2, 3, 2, 4, p, e, false);
  EXPECT_EQ(h.vector_offset, 86u);
  EXPECT_EQ(h.edge_offset, 102u);
  EXPECT_EQ(h.bq_offset, 133u);

  std::string f;
  append_main_header(f, h);
  for (const auto& [id, v] : slots) append_payload_record(f, id, "{}");
  // Appends the floats as they lie in memory, which equals the file's little-endian form on a
  // little-endian machine.
  for (const auto& [id, v] : slots) f.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  std::string record;
  append_edge_record(record, 1, edge, meta);
  // In order: source, target, label length, label, weight 1.5, metadata length, metadata.
  EXPECT_EQ(record, from_hex("0100000000000000" "0200000000000000" "0100" "6b" "0000c03f" "04000000" "6e756c6c"));
  f += record;
  append_bq_block_header(f, 2);
  std::array<uint64_t, kBqWords> sig{};
  sig[0] = 1;
  append_bq_entry(f, sig);
  sig[0] = 3;
  append_bq_entry(f, sig);
  // 133 + 16 bytes of header + 2 signatures of 384 bytes; the empty constraint block then adds 14.
  EXPECT_EQ(f.size(), 917u);
  f += encode_unique_constraint_block({});
  ASSERT_EQ(f.size(), 931u);
  // One checksum over the whole file pins all 931 bytes without spelling them out.
  EXPECT_EQ(crc32(f.data(), f.size()), 0x3e2159efu);  // the file computed independently

  const DecodedFile d = decode_main_file(f, false);
  // The parsed header must equal the planned one, so planning, writing and reading agree field by
  // field.
  EXPECT_EQ(d.header, h);
  EXPECT_EQ(d.slots, (std::vector<Slot>{{1, "{}"}, {2, "{}"}}));
  ASSERT_EQ(d.edges.size(), 1u);
  EXPECT_EQ(d.edges[0].first, 1u);
  EXPECT_EQ(d.edges[0].second.label, "k");
  EXPECT_TRUE(d.edges[0].second.metadata.is_null());
  EXPECT_EQ(d.signatures.size(), 2u);
  EXPECT_EQ(d.signatures[1][0], 3u);
}

TEST(FileFormatFixtures, UniqueConstraintBlockBytes) {
  // Both constraints and the names inside them keep their given order; a name is preceded by a
  // 32-bit length, a constraint by a 16-bit field count.
  EXPECT_EQ(encode_unique_constraint_block({{"email"}, {"first", "last"}}),
            from_hex("5a555143010002000000" "0100" "05000000" "656d61696c" "0200" "05000000" "6669727374"
                     "04000000" "6c617374" "6e2ebc06"));
}

TEST(FileFormatFixtures, WriterLimitsAreInvalidInput) {
  const std::string label_max(65535, 'x');
  // 65535 is the largest label length a 16-bit field can hold. The 26 is two ids, the label
  // length, the weight and the metadata length: 8 + 8 + 2 + 4 + 4.
  EXPECT_EQ(add_edge_record_size(0, label_max.size(), 4), 26u + 65535u + 4u);
  EXPECT_EQ(error_message_of([] { add_edge_record_size(0, 65536, 4); }),
            "无效输入 (Invalid input): 边标签 UTF-8 长度不能超过 65535 字节");
  // 2^32 is one more than the 32-bit length field can express; only the size is passed, so no such
  // text has to be allocated.
  EXPECT_EQ(error_message_of([] { add_edge_record_size(0, 1, 1ull << 32); }),
            "无效输入 (Invalid input): 单条边元数据不能超过 4 GiB");
  // This record needs 26 + 1 + 4 = 31 bytes, and kMax - 30 + 31 is exactly 2^64.
  EXPECT_EQ(error_message_of([] { add_edge_record_size(kMax - 30, 1, 4); }), "无效输入 (Invalid input): 边块大小溢出");
  // The same edge for a 12-byte directory entry: kMax - 11 + 12 is 2^64.
  EXPECT_EQ(error_message_of([] { add_slot_entry_size(kMax - 11); }), "无效输入 (Invalid input): Payload slot 目录大小溢出");
  // A record of 12 + 10 bytes on top of kMax - 20 also passes 2^64.
  EXPECT_EQ(error_message_of([] { add_inline_record_size(kMax - 20, 10); }), "无效输入 (Invalid input): Payload 块大小溢出");
  const UniqueConstraintList too_wide = {std::vector<std::string>(65536, "f")};
  EXPECT_EQ(error_message_of([&] { encode_unique_constraint_block(too_wide); }),
            "无效输入 (Invalid input): 唯一约束字段数量过多");
  // The largest field count that still fits 16 bits is accepted.
  EXPECT_NO_THROW(encode_unique_constraint_block({std::vector<std::string>(65535, "f")}));
}

// ---- every version reads -------------------------------------------------------

TEST(FileFormatVersions, EveryReadableVersionDecodesInBothLayouts) {
  for (uint16_t version = 5; version <= 9; ++version) {
    for (bool vector_file : {false, true}) {
      SCOPED_TRACE(testing::Message() << "version " << version << (vector_file ? " vector file" : " inline"));
      // The layout flag is also passed as the presence of the vector file, so the file and the
      // reader's view agree.
      const DecodedFile d = decode_main_file(assemble(standard_parts(version, vector_file)), vector_file);
      EXPECT_EQ(d.header.version, version);
      EXPECT_EQ(d.header.next_id, 10u);
      // The version-9 directory holds no text, and its reader hands "null" to the sink for an
      // occupied slot; the free slot stays empty.
      const std::string text7 = vector_file && version >= 9 ? "null" : R"({"a":1})";
      const std::string text9 = vector_file && version >= 9 ? "null" : "[1]";
      EXPECT_EQ(d.slots, (std::vector<Slot>{{7, text7}, {0, ""}, {9, text9}}));
      if (!vector_file) {
        ASSERT_EQ(d.vectors.size(), 24u);
        float last;
        // Copied rather than cast, as the bytes in a string need not be aligned for a float. Byte
        // 20 starts the sixth value.
        std::memcpy(&last, d.vectors.data() + 20, 4);
        EXPECT_EQ(last, 3.0f);
      }

      ASSERT_EQ(d.edges.size(), 2u);
      EXPECT_EQ(d.edges[0].first, 7u);
      EXPECT_EQ(d.edges[0].second.target, 9u);
      EXPECT_EQ(d.edges[0].second.label, "knows");
      EXPECT_EQ(d.edges[0].second.weight, 0.5f);
      // Versions 5 and 6 have no metadata field, so the record must come out with JSON null.
      EXPECT_EQ(d.edges[0].second.metadata, version >= 7 ? Json::parse(R"({"since":2020})") : Json());
      EXPECT_EQ(d.edges[1].first, 9u);
      EXPECT_EQ(d.edges[1].second.target, 9u);
      EXPECT_EQ(d.edges[1].second.label, "");
      EXPECT_TRUE(d.edges[1].second.metadata.is_null());

      const uint64_t words = bq_words_for(version);
      ASSERT_TRUE(d.bq.has_value());
      EXPECT_EQ(d.bq->words, words);
      ASSERT_EQ(d.signatures.size(), 3u);
      for (uint64_t i = 0; i < 3; ++i) {
        for (uint64_t j = 0; j < kBqWords; ++j) {
          // Words beyond the stored width must read as zero: version 8 stores one word, so words 1
          // to 47 are filled in.
          ASSERT_EQ(d.signatures[i][j], j < words ? signature_word(i, j) : 0u) << i << "," << j;
        }
      }
      const UniqueConstraintList expected_unique =
          version >= 8 ? UniqueConstraintList{{"email"}, {"first", "last"}} : UniqueConstraintList{};
      EXPECT_EQ(d.unique, expected_unique);
    }
  }
}

TEST(FileFormatVersions, VersionsOutsideFiveToNineAreUnsupported) {
  for (uint16_t version : {4, 10}) {
    std::string f = assemble(standard_parts(9, false));
    // Only the version field changes; the rest stays a valid version-9 file, so nothing but the
    // version can cause the refusal.
    put_at<uint16_t>(f, 4, version);
    try {
      read_main_header(span_of(f));
      ADD_FAILURE() << "version " << version << " accepted";
    } catch (const DatabaseError& e) {
      // The refusal has its own error type carrying the range, so it can be told apart from a
      // corrupted file.
      const auto* v = e.get_if<err::UnsupportedDatabaseVersion>();
      ASSERT_NE(v, nullptr) << e.message();
      EXPECT_EQ(v->found, version);
      EXPECT_EQ(v->min_readable, 5);
      EXPECT_EQ(v->max_readable, 9);
    }
  }
}

// ---- refusals of damaged files -------------------------------------------------

struct Refusal {
  // One kind of damage to a standard file and the message it must give.
  const char* name;
  uint16_t version;
  bool vector_file;
  // Changes block contents while the header offsets are still to be computed, so the header stays
  // consistent with the longer block.
  std::function<void(Parts&)> edit_parts;    // before assembly (may be empty)
  // Changes finished bytes and leaves the other fields as they were, which is how an offset or
  // count comes to disagree with the data.
  std::function<void(std::string&)> edit;    // on the assembled bytes (may be empty)
  std::string message;                        // inner text of the corrupted-file error
};

// Offsets in the standard files.
uint64_t edge_offset_of(const std::string& f) { return get_at<uint64_t>(f, 42); }
// First edge record: label_len +16, label +18 ("knows"), weight +23,
// metadata_len +27, metadata +31.

TEST(FileFormatRefusals, EachDamageGivesItsMessage) {
  // Used in the messages that quote the file size: 203 + 1168 for the BQ block + 44 for the
  // constraints = 1415.
  const uint64_t n = assemble(standard_parts(9, false)).size();
  // Inline version 9: payload region 58..104, vectors 104..128, edges from 128.
  const uint64_t vector_offset = 104, edge_offset = 128;
  // Header edits use fixed places: dim 6, node count 18, payload offset 26, vector offset 34, edge
  // offset 42, BQ offset 50. The sum 58 + 12 + 7 + 12 is the third inline record, and 58 + 24 the
  // third directory entry. The overflow cases hit successive products: with dim 2, a count of 2^63
  // overflows the number of elements, while 2^62 gives 2^63 elements and overflows only when
  // multiplied by 4 bytes.
  const std::vector<Refusal> cases = {
      // header
      {"57 bytes", 9, false, {}, [](std::string& f) { f.resize(57); }, "文件头过小 (File too small for header)"},
      {"magic ABCD", 9, false, {}, [](std::string& f) { f.replace(0, 4, "ABCD"); },
       "文件魔数无效 (Invalid file magic): 期望 ZVDB，实际 [65, 66, 67, 68]"},
      {"payload_offset past the end", 9, false, {},
       [](std::string& f) { put_at<uint64_t>(f, 26, f.size() + 1); },
       fmt::format("payload_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)", n + 1, n)},
      {"edge_offset past the end", 9, false, {}, [](std::string& f) { put_at<uint64_t>(f, 42, f.size() + 1); },
       fmt::format("edge_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)", n + 1, n)},
      {"bq_offset past the end", 9, false, {}, [](std::string& f) { put_at<uint64_t>(f, 50, f.size() + 1); },
       fmt::format("bq_offset ({}) 超出文件大小 ({})，文件被截断 (file truncated)", n + 1, n)},
      {"dim 0", 9, false, {}, [](std::string& f) { put_at<uint32_t>(f, 6, 0); },
       "header dim (0) 超出范围 1..=65536 (Dimension out of range)"},
      {"dim 65537", 9, false, {}, [](std::string& f) { put_at<uint32_t>(f, 6, 65537); },
       "header dim (65537) 超出范围 1..=65536 (Dimension out of range)"},
      // inline payload records (version 8, vector-file layout: bounded by edge_offset)
      {"one record more than the region holds", 8, true, {}, [](std::string& f) { put_at<uint64_t>(f, 18, 4); },
       "Payload 块溢出 (Payload block overflow)"},
      {"JSON past the region", 8, true, {}, [](std::string& f) { put_at<uint32_t>(f, 58 + 12 + 7 + 12 + 8, 4); },
       "JSON 数据溢出 (JSON data overflow)"},
      {"repeated id", 9, false, {}, [](std::string& f) { put_at<uint64_t>(f, 58 + 12 + 7 + 12, 7); },
       "Payload 块包含非法或重复 NodeId"},
      {"id 0 with a text", 9, false, {}, [](std::string& f) { put_at<uint64_t>(f, 58, 0); },
       "Payload 块包含非法或重复 NodeId"},
      // slot directory
      {"directory size overflows", 9, true, {}, [](std::string& f) { put_at<uint64_t>(f, 18, 1ull << 62); },
       "Payload slot 目录长度溢出"},
      {"directory ends before edge_offset", 9, true, {},
       [](std::string& f) { put_at<uint64_t>(f, 42, edge_offset_of(f) + 1); }, "Payload slot 目录长度不匹配"},
      {"directory ends after edge_offset", 9, true, {},
       [](std::string& f) { put_at<uint64_t>(f, 42, edge_offset_of(f) - 1); }, "Payload slot 目录长度不匹配"},
      {"slot length 1", 9, true, {}, [](std::string& f) { put_at<uint32_t>(f, 58 + 24 + 8, 1); },
       "v9 Mmap Payload slot 长度必须为 0"},
      {"repeated slot id", 9, true, {}, [](std::string& f) { put_at<uint64_t>(f, 58 + 24, 7); },
       "Payload slot 包含非法或重复 NodeId"},
      // inline vector block
      {"element count overflows", 9, false, {}, [](std::string& f) { put_at<uint64_t>(f, 18, 1ull << 63); },
       "向量元素数量溢出 (Vector element count overflow)"},
      {"byte length overflows", 9, false, {}, [](std::string& f) { put_at<uint64_t>(f, 18, 1ull << 62); },
       "向量块长度溢出 (Vector block size overflow)"},
      {"end overflows", 9, false, {}, [](std::string& f) { put_at<uint64_t>(f, 34, kMax - 8); },
       "向量块结束偏移溢出 (Vector block end overflow)"},
      {"block past the file", 9, false, {}, [](std::string& f) { put_at<uint64_t>(f, 34, f.size() - 4); },
       "向量块超出文件大小 (Vector block exceeds file size)"},
      {"block misses the edge block (wrong element width)", 9, false, {},
       [](std::string& f) { put_at<uint64_t>(f, 18, 4); },
       fmt::format("向量块结束偏移 ({}) 与 edge_offset ({}) 不一致 (Vector block end does not match edge offset)",
                   vector_offset + 4 * 2 * 4, edge_offset)},
      // edge block
      {"10 stray bytes", 9, false, [](Parts& p) { p.edges.append(10, '\0'); }, {},
       "边块尾部存在不完整数据 (Incomplete edge block tail)"},
      {"17 stray bytes", 5, false, [](Parts& p) { p.edges.append(17, '\0'); }, {},
       "边块尾部存在不完整数据 (Incomplete edge block tail)"},
      {"label past the block", 9, false, {},
       [](std::string& f) { put_at<uint16_t>(f, edge_offset_of(f) + 16, 0xffff); }, "边记录被截断 (Edge record truncated)"},
      {"label not UTF-8", 9, false, {}, [](std::string& f) { f[edge_offset_of(f) + 19] = '\xff'; },
       "标签解码错误 (Label decode error): invalid UTF-8 lead byte 0xff at byte 1"},
      {"weight NaN", 9, false, {},
       [](std::string& f) { put_at<uint32_t>(f, edge_offset_of(f) + 23, 0x7fc00000u); },
       "边权重不是有限浮点数 (Edge weight is not finite)"},
      {"weight infinite", 6, false, {},
       [](std::string& f) { put_at<uint32_t>(f, edge_offset_of(f) + 23, 0xff800000u); },
       "边权重不是有限浮点数 (Edge weight is not finite)"},
      {"metadata past the block", 9, false, {},
       [](std::string& f) { put_at<uint32_t>(f, edge_offset_of(f) + 27, 1000); }, "边元数据被截断"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts = standard_parts(c.version, c.vector_file);
    // An empty std::function tests false, and calling it would throw, so both edits are optional.
    if (c.edit_parts) c.edit_parts(parts);
    // Assembly lies between the two edits: the first still affects the offsets, the second no
    // longer does.
    std::string f = assemble(parts);
    if (c.edit) c.edit(f);
    EXPECT_EQ(error_message_of([&] { decode_main_file(f, c.vector_file); }), kCorrupt + c.message);
  }
}

// Covers an empty text, a wrong word and an object cut short. The length fields are correct, so
// the record passes the bounds checks and fails only in the JSON parser.
TEST(FileFormatRefusals, EdgeMetadataThatIsNotJson) {
  for (const char* text : {"", "nul!", "{\"a\":"}) {
    SCOPED_TRACE(text);
    Parts p = standard_parts(7, false);
    ByteWriter e;
    e.u64(7), e.u64(9), e.u16(1), e.string("x"), e.f32(1.0f), e.u32(static_cast<uint32_t>(strlen(text)));
    e.string(text);
    p.edges = e.take();
    const std::string m = error_message_of([&] { decode_main_file(assemble(p), false); });
    // Only the start is compared, because the rest is the JSON parser's own description; the next
    // check makes sure that it is there.
    EXPECT_EQ(m.rfind(kCorrupt + "边元数据解析失败: ", 0), 0u) << m;
    EXPECT_GT(m.size(), (kCorrupt + "边元数据解析失败: ").size()) << "the parser's description is missing";
  }
  // The same record with "null" reads as the version-6 edge.
  Parts p = standard_parts(7, false);
  ByteWriter e;
  e.u64(7), e.u64(9), e.u16(1), e.string("x"), e.f32(1.0f), e.u32(4), e.string("null");
  p.edges = e.take();
  const DecodedFile d = decode_main_file(assemble(p), false);
  ASSERT_EQ(d.edges.size(), 1u);
  EXPECT_TRUE(d.edges[0].second.metadata.is_null());
}

TEST(FileFormatRefusals, EdgeBlockBoundaries) {
  // An empty edge block is accepted; an edge region that ends inside a record
  // 10 bytes in is an incomplete tail.
  Parts p = standard_parts(9, false);
  // The BQ offset then equals the edge offset, a region of zero length.
  p.edges.clear();
  EXPECT_TRUE(decode_main_file(assemble(p), false).edges.empty());

  const std::string f = assemble(standard_parts(9, false));
  const auto file = span_of(f);
  const uint64_t start = edge_offset_of(f);
  // The file is intact here; only the end argument cuts the record, so the reader must respect the
  // region and not just the file size.
  EXPECT_EQ(error_message_of([&] { read_edge_block(file, start, start + 10, 9, [](NodeId, EdgeRecord&&) {}); }),
            kCorrupt + "边块尾部存在不完整数据 (Incomplete edge block tail)");
  // metadata_len read past the end of the file itself.
  const uint64_t first_record_meta_len = start + 27;
  // The region ends right after the weight, at 128 + 27 = 155, and the file two bytes later. The
  // 4-byte length does not fit, so the field reader reports it by name and offset.
  EXPECT_EQ(error_message_of([&] {
              read_edge_block(file.first(first_record_meta_len + 2), start, first_record_meta_len, 9,
                              [](NodeId, EdgeRecord&&) {});
            }),
            kCorrupt + "edge metadata_len at offset " + std::to_string(first_record_meta_len));
}

// ---- BQ block ------------------------------------------------------------------

std::string bq_file(uint64_t bq_offset, const std::string& region) { return std::string(bq_offset, '\0') + region; }

// A version-5 block has a count and then signature bytes, with no width; `rest_bytes` may be any
// length, including impossible ones.
std::string v5_region(uint64_t count, uint64_t rest_bytes) {
  ByteWriter w;
  w.u64(count);
  w.string(std::string(rest_bytes, '\x01'));
  return w.take();
}

// The headered form used from version 6. `version` is that of the block, not of the file, and
// `entry_bytes` need not match the count.
std::string v6_region(uint16_t version, uint16_t chunks, uint64_t count, uint64_t entry_bytes) {
  ByteWriter w;
  w.string("ZBQF"), w.u16(version), w.u16(chunks), w.u64(count);
  w.string(std::string(entry_bytes, '\x02'));
  return w.take();
}

TEST(FileFormatBq, VersionFiveGeometry) {
  struct Case {
    std::string region;
    std::optional<uint64_t> words;  // accepted with this width
    std::string message;            // else refused with this text
  };
  // The width follows from bytes / count / 8: 3840 / 10 / 8 = 48 and 2560 gives 32, the two
  // accepted widths. 3200 gives 40, a whole number but not a known width. 3844 does not divide by
  // 10, and 20 / 2 = 10 is no multiple of 8.
  const std::vector<Case> cases = {
      {v5_region(10, 3840), 48, ""},
      {v5_region(10, 2560), 32, ""},
      {v5_region(10, 3200), std::nullopt, "v5 BQ 签名布局未知 (Unknown v5 BQ signature layout): 40 chunks"},
      {v5_region(10, 3844), std::nullopt, "v5 BQ 块长度与签名数量不匹配 (Invalid v5 BQ block geometry): 3844 / 10"},
      {v5_region(10, 5), std::nullopt, "v5 BQ 块长度与签名数量不匹配 (Invalid v5 BQ block geometry): 5 / 10"},
      {v5_region(2, 20), std::nullopt, "v5 BQ 块长度与签名数量不匹配 (Invalid v5 BQ block geometry): 20 / 2"},
      {v5_region(0, 1), std::nullopt, "v5 BQ 空块后存在多余数据 (Trailing data after empty v5 BQ block)"},
      {std::string(7, '\0'), std::nullopt, "BQ 块缺少计数字段 (BQ count field truncated)"},
  };
  for (const Case& c : cases) {
    const std::string f = bq_file(58, c.region);
    if (c.words) {
      const auto info = read_bq_block(span_of(f), 5, 58, f.size());
      ASSERT_TRUE(info.has_value());
      // The fields are count, width, start of the entries and end of the block; entries start at
      // 58 + 8 = 66. The accepted cases both use a count of 10.
      EXPECT_EQ(*info, (BqBlockInfo{10, *c.words, 66, f.size()}));
    } else {
      EXPECT_EQ(error_message_of([&] { read_bq_block(span_of(f), 5, 58, f.size()); }), kCorrupt + c.message);
    }
  }
  const std::string empty = bq_file(58, v5_region(0, 0));
  // An empty version-5 block counts as no block at all.
  EXPECT_FALSE(read_bq_block(span_of(empty), 5, 58, empty.size()).has_value());
}

TEST(FileFormatBq, HeaderedBlockChecksInOrder) {
  struct Case {
    uint16_t file_version;
    std::string region;
    std::string message;
  };
  // Each region passes the checks of the cases before it and fails at its own. A width of 1 with
  // 2^61 - 1 entries gives 2^64 - 8 bytes, which still fits, so only adding the start offset
  // overflows. The mismatch messages quote end positions in the file, not lengths: 58 + 16 + 2 *
  // 384 = 842.
  const std::vector<Case> cases = {
      {9, v6_region(1, 48, 1, 384).substr(0, 15), "BQ 格式头被截断 (BQ format header truncated)"},
      {9, "ZBQX" + v6_region(1, 48, 0, 0).substr(4), "BQ 格式魔数无效 (Invalid BQ format magic)"},
      {9, v6_region(2, 48, 0, 0), "不支持的 BQ 块版本 (Unsupported BQ block version): 2"},
      {9, v6_region(1, 0, 0, 0), "BQ chunks 超出范围 (BQ chunks out of range): 0"},
      {9, v6_region(1, 49, 0, 0), "BQ chunks 超出范围 (BQ chunks out of range): 49"},
      {9, v6_region(1, 48, 1ull << 62, 0), "BQ 块长度溢出"},
      {9, v6_region(1, 1, (1ull << 61) - 1, 0), "BQ 块结束偏移溢出"},
      {9, v6_region(1, 48, 2, 384), "BQ 块长度不匹配 (BQ block length mismatch): 期望 842，实际 458"},
      {7, v6_region(1, 48, 1, 385), "BQ 块长度不匹配 (BQ block length mismatch): 期望 458，实际 459"},
      {6, v6_region(1, 48, 0, 1), "BQ 块长度不匹配 (BQ block length mismatch): 期望 74，实际 75"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string f = bq_file(58, c.region);
    EXPECT_EQ(error_message_of([&] { read_bq_block(span_of(f), c.file_version, 58, f.size()); }), kCorrupt + c.message);
  }
  // An offset behind the end must be refused before any byte of the block is read: the file has 74
  // bytes, the offset is 75.
  const std::string f = bq_file(58, v6_region(1, 1, 0, 0));
  EXPECT_EQ(error_message_of([&] { read_bq_block(span_of(f), 9, f.size() + 1, f.size()); }),
            kCorrupt + "bq_offset (75) 超出文件大小 (74)，文件被截断 (file truncated)");
}

TEST(FileFormatBq, EmptyAndTrailingBytesByVersion) {
  const std::string empty = bq_file(58, v6_region(1, 48, 0, 0));
  EXPECT_FALSE(read_bq_block(span_of(empty), 7, 58, empty.size()).has_value());
  // The same bytes that mean "no block" in version 7 give a present, empty block in version 8,
  // with start and end both at 74.
  EXPECT_EQ(read_bq_block(span_of(empty), 8, 58, empty.size()), (BqBlockInfo{0, 48, 74, 74}));
  // Bytes after the block belong to the unique-constraint block from version 8.
  const std::string followed = bq_file(58, v6_region(1, 48, 1, 384) + "tail");
  EXPECT_EQ(read_bq_block(span_of(followed), 8, 58, followed.size()), (BqBlockInfo{1, 48, 74, 458}));
  EXPECT_EQ(error_message_of([&] { read_bq_block(span_of(followed), 7, 58, followed.size()); }),
            kCorrupt + "BQ 块长度不匹配 (BQ block length mismatch): 期望 458，实际 462");
  // A whole version-6 file with one byte after its BQ block is refused; the
  // same byte in a version-8 file is read as part of its constraint block.
  Parts p6 = standard_parts(6, false);
  p6.bq += "x";
  EXPECT_EQ(error_message_of([&] { decode_main_file(assemble(p6), false); }).rfind(kCorrupt + "BQ 块长度不匹配", 0), 0u);
}

TEST(FileFormatBq, EntriesNarrowerThan48WordsAreWidened) {
  // Two entries of three words take 48 bytes, appended as zeros and filled with 100 to 105 below.
  const std::string f = bq_file(58, v6_region(1, 3, 2, 0) + std::string(48, '\0'));
  std::string bytes = f;
  for (uint64_t k = 0; k < 6; ++k) put_at<uint64_t>(bytes, 74 + 8 * k, 100 + k);
  const auto info = read_bq_block(span_of(bytes), 9, 58, bytes.size());
  ASSERT_TRUE(info);
  // Entry 1 must start at 74 + 3 * 8 = 98, by the stored width; stepping by 48 words would leave
  // the file.
  const auto second = read_bq_entry(span_of(bytes), *info, 1);
  EXPECT_EQ(second[0], 103u);
  EXPECT_EQ(second[2], 105u);
  for (size_t j = 3; j < kBqWords; ++j) EXPECT_EQ(second[j], 0u);
}

// ---- unique-constraint block ---------------------------------------------------

TEST(FileFormatUnique, RefusalsInOrder) {
  const std::string prefix(20, '\0');
  // The block under test starts at the end given here, 20, right behind the filler bytes.
  const BqBlockInfo bq{0, 48, 4, prefix.size()};
  // Adds a correct CRC to any body, so a malformed one gets past the checksum and reaches the
  // check the case is about.
  auto block_of = [](const std::function<void(ByteWriter&)>& body) {
    ByteWriter w;
    body(w);
    w.u32(crc32(w.buffer().data(), w.size()));
    return w.take();
  };
  auto head = [](ByteWriter& w, uint32_t count) { w.string("ZUQC"), w.u16(1), w.u32(count); };
  struct Case {
    const char* name;
    std::string block;
    std::string message;
  };
  std::string flipped_last = block_of([&](ByteWriter& w) { head(w, 0); });
  // Flips one bit of the stored CRC and leaves the content valid.
  flipped_last.back() ^= 1;
  // 13 bytes is one less than the smallest block: magic 4, version 2, count 4, CRC 4. In "name
  // past the block" the length 9 exceeds even the 3 name bytes plus the CRC, and 0xc3 starts a
  // two-byte sequence that never ends.
  const std::vector<Case> cases = {
      {"13 bytes", block_of([&](ByteWriter& w) { head(w, 0); }).substr(0, 13),
       "唯一约束块被截断 (Unique constraint block is truncated)"},
      {"last byte changed", flipped_last, "唯一约束块 CRC32 不匹配 (Unique constraint block CRC32 mismatch)"},
      {"magic", block_of([](ByteWriter& w) { w.string("ZUQX"), w.u16(1), w.u32(0); }),
       "唯一约束块魔数无效 (Invalid unique constraint block magic)"},
      {"version", block_of([](ByteWriter& w) { w.string("ZUQC"), w.u16(2), w.u32(0); }),
       "不支持的唯一约束块版本 (Unsupported unique constraint block version): 2"},
      {"no fields", block_of([&](ByteWriter& w) { head(w, 1), w.u16(0); }), "唯一约束字段列表为空"},
      {"name past the block", block_of([&](ByteWriter& w) { head(w, 1), w.u16(1), w.u32(9), w.string("abc"); }),
       "唯一约束字段被截断"},
      {"name not UTF-8", block_of([&](ByteWriter& w) { head(w, 1), w.u16(1), w.u32(1), w.string("\xc3"); }),
       "唯一约束字段不是 UTF-8: incomplete UTF-8 sequence at byte 0"},
      {"empty name", block_of([&](ByteWriter& w) { head(w, 1), w.u16(1), w.u32(0); }), "唯一约束字段不能为空"},
      {"trailing byte", block_of([&](ByteWriter& w) { head(w, 1), w.u16(1), w.u32(1), w.string("a"), w.u8(0); }),
       "唯一约束块存在尾随数据 (Trailing unique constraint data)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = prefix + c.block;
    EXPECT_EQ(error_message_of([&] { read_unique_constraint_block(span_of(f), 9, bq); }), kCorrupt + c.message);
  }
  const std::string f = prefix + block_of([&](ByteWriter& w) { head(w, 0); });
  // The end of the BQ block lies one byte behind the file, so there is no place where the
  // constraint block could start.
  const BqBlockInfo beyond{0, 48, 4, f.size() + 1};
  EXPECT_EQ(error_message_of([&] { read_unique_constraint_block(span_of(f), 8, beyond); }),
            kCorrupt + "唯一约束块偏移无效 (Invalid unique constraint block offset)");
  EXPECT_TRUE(read_unique_constraint_block(span_of(f), 7, bq).empty()) << "read before version 8";
}

TEST(FileFormatUnique, ChangedLastByteOfAWholeFileFailsTheCrcFirst) {
  for (uint16_t version : {8, 9}) {
    std::string f = assemble(standard_parts(version, false));
    // The last byte belongs to the stored CRC, so the content is unchanged and only the checksum
    // comparison can fail.
    f.back() ^= 0x40;
    EXPECT_EQ(error_message_of([&] { decode_main_file(f, false); }),
              kCorrupt + "唯一约束块 CRC32 不匹配 (Unique constraint block CRC32 mismatch)");
  }
  // A mutated constraint with a correct CRC gets past the CRC check.
  Parts p = standard_parts(9, false);
  std::string f = assemble(p);
  const uint64_t start = f.size() - p.unique.size();
  // Offset 10 skips magic, version and count and hits the field count of the first constraint.
  put_at<uint16_t>(f, start + 10, 0);
  // Without a fresh CRC the edit would be reported as a checksum mismatch again.
  reseal_unique(f, start);
  EXPECT_EQ(error_message_of([&] { decode_main_file(f, false); }), kCorrupt + "唯一约束字段列表为空");
}

// ---- bounded reservations -------------------------------------------------------

TEST(FileFormatBounds, CountsAreBoundedByTheBytesBeforeReserving) {
  // A forged node count of 2^40 in the vector-file layout of version 8: the
  // sink is asked to reserve no more slots than the region can hold.
  std::string f = assemble(standard_parts(8, true));
  put_at<uint64_t>(f, 18, 1ull << 40);
  std::vector<Slot> slots;
  CollectingSink sink(slots);
  // The region holds 46 bytes.
  const uint64_t region = edge_offset_of(f) - 58;
  EXPECT_EQ(error_message_of([&] { read_payload_records(span_of(f), 1ull << 40, 58, edge_offset_of(f), sink); }),
            kCorrupt + "Payload 块溢出 (Payload block overflow)");
  // A record takes at least 12 bytes, so at most 46 / 12 = 3 slots may be reserved, however large
  // the claimed count.
  EXPECT_LE(sink.reserved, region / 12);

  // A unique block claiming 2^32-1 constraints is refused without reserving
  // room for them (a crash or an allocation failure would be the fault).
  ByteWriter w;
  // The CRC is correct and one real constraint follows, so the false count is not caught by the
  // checksum and must be met while parsing.
  w.string("ZUQC"), w.u16(1), w.u32(0xffffffffu), w.u16(1), w.u32(1), w.string("a");
  w.u32(crc32(w.buffer().data(), w.size()));
  const std::string block = std::string(8, '\0') + w.take();
  const std::string m =
      error_message_of([&] { read_unique_constraint_block(span_of(block), 9, BqBlockInfo{0, 48, 8, 8}); });
  // Only the error kind is checked, not which detail of the block is named.
  EXPECT_EQ(m.rfind(kCorrupt, 0), 0u) << m;
}

// ---- helpers --------------------------------------------------------------------

TEST(FileFormatHelpers, Utf8Validation) {
  // utf8_error yields a value for invalid text and nothing for valid text; the empty string is
  // valid.
  EXPECT_FALSE(utf8_error(""));
  EXPECT_FALSE(utf8_error("knows"));
  EXPECT_FALSE(utf8_error("\xe5\x85\xb3\xe7\xb3\xbb"));  // 关系
  EXPECT_FALSE(utf8_error("\xf0\x9f\x98\x80"));          // U+1F600
  EXPECT_FALSE(utf8_error("\xf4\x8f\xbf\xbf"));          // U+10FFFF
  // In order: a byte that never occurs in UTF-8, two overlong forms, a surrogate, a code point
  // above U+10FFFF, a sequence cut short, a stray continuation byte, and a lead byte followed by
  // an ASCII character.
  for (const char* bad : {"\xff", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe5\x85",
                          "a\x80", "\xc3\x28"}) {
    EXPECT_TRUE(utf8_error(bad)) << bad;
  }
}

TEST(FileFormatHelpers, VectorFileSize) {
  // Slots * dim * element width, 3 * 128 * 4.
  EXPECT_EQ(expected_vector_file_bytes(3, 128, 4), 1536u);
  // 2^62 * 65536 already exceeds 64 bits; the product must be refused rather than wrapped to a
  // small size that a short file could match.
  EXPECT_EQ(error_message_of([] { expected_vector_file_bytes(1ull << 62, 65536, 8); }).rfind(kCorrupt, 0), 0u);
  EXPECT_NO_THROW(check_vector_file_size(1536, 1536));
  // The size must match exactly. A file too short is told the minimum ("at least 1536"), a file
  // too long the exact size, so the two texts differ.
  EXPECT_EQ(error_message_of([] { check_vector_file_size(1535, 1536); }),
            kCorrupt + "向量文件大小不匹配 (Vec file size mismatch): 文件 1535 字节, 预期最少 1536 字节");
  EXPECT_EQ(error_message_of([] { check_vector_file_size(1537, 1536); }),
            kCorrupt + "向量文件大小不匹配 (Vec file size mismatch): 文件 1537 字节, 预期 1536 字节");
}

}  // namespace
}  // namespace zorvanedb
