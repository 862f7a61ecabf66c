// The main-file writer against byte fixtures built field by field.
#include "storage/files/main_file_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "storage/files/file_format.hpp"
#include "storage/files/graph_blocks.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

class MainFileWriterTest : public test::TempDirTest {
 protected:
  std::string db() const { return path("db.zdb"); }
};

// Writes the 58 header bytes of version 9. The payload offset is fixed at 58 because the payload
// block follows the header directly; the other offsets depend on the content and are worked out by
// hand in each test.
void header(ByteWriter& w, uint32_t dim, uint64_t next_id, uint64_t node_count, uint64_t vector_offset,
            uint64_t edge_offset, uint64_t bq_offset) {
  w.string("ZVDB");
  w.u16(9);
  w.u32(dim);
  w.u64(next_id);
  w.u64(node_count);
  w.u64(58);
  w.u64(vector_offset);
  w.u64(edge_offset);
  w.u64(bq_offset);
}

// These 16 bytes come before the signatures. The 48 is the number of 64-bit words per record,
// which bq_entry must match.
void bq_header(ByteWriter& w, uint64_t count) {
  w.string("ZBQF");
  w.u16(1);
  w.u16(48);
  w.u64(count);
}

// The stores here have dimension 2, so their sign bits fit into the first word and the other 47
// stay zero. One record takes 48 * 8 = 384 bytes.
void bq_entry(ByteWriter& w, uint64_t word0) {
  w.u64(word0);
  for (int i = 1; i < 48; ++i) w.u64(0);
}

// Takes 14 bytes: 10 for magic, version and a zero count, then a CRC over just those 10.
void empty_unique_block(ByteWriter& w) {
  ByteWriter block;
  block.string("ZUQC");
  block.u16(1);
  block.u32(0);
  const std::string bytes = block.take();
  w.string(bytes);
  w.u32(crc32(bytes.data(), bytes.size()));
}

// The size is 58 for the header, 16 for the signature header and 14 for the unique block. All
// blocks before the signatures are empty, so their offsets coincide at 58, and the layouts differ
// only in the vector offset, which is 0 when the vectors are external.
TEST_F(MainFileWriterTest, EmptyStoreIs88BytesInEitherLayout) {
  for (bool external : {true, false}) {
    MemTable<float> store(3);
    // An empty store could not show by its nodes that next_id is stored, so a value unrelated to
    // them is set.
    store.set_next_id(42);
    write_main_file(store, db(), 0, external);
    ByteWriter expected;
    header(expected, 3, 42, 0, external ? 0 : 58, 58, 58);
    bq_header(expected, 0);
    empty_unique_block(expected);
    ASSERT_EQ(expected.size(), 88u);
    EXPECT_EQ(read_file(db()), expected.buffer()) << "external " << external;
  }
}

TEST_F(MainFileWriterTest, SlotDirectoryWithAFreeMiddleSlot) {
  MemTable<float> store(2);
  store.insert_node(7, std::vector<float>{1.0f, -2.0f}, test::json(R"({"a":1})"));
  store.insert_node(8, std::vector<float>{4.0f, 4.0f}, Json());
  store.insert_node(9, std::vector<float>{0.5f, 3.0f}, test::json("[1]"));
  store.delete_node(8);
  write_main_file(store, db(), 3, true);

  ByteWriter expected;
  // Three directory entries of 12 bytes end at 58 + 36 = 94. There are no edges, so the signature
  // block starts at the same offset.
  header(expected, 2, 10, 3, 0, 94, 94);
  // The external layout writes length 0 even for nodes 7 and 9, which do have payloads; no payload
  // text goes into the main file.
  for (NodeId id : {7, 0, 9}) expected.u64(id), expected.u32(0);
  bq_header(expected, 3);
  bq_entry(expected, 0b01);  // 1 > 0, -2 is not
  bq_entry(expected, 0);     // the freed slot holds zeros
  bq_entry(expected, 0b11);
  empty_unique_block(expected);
  EXPECT_EQ(read_file(db()), expected.buffer());
}

// Two live f32 slots of dimension 2 with "{}" payloads and one edge with a
// 1-byte label and no metadata: a 931-byte inline file.
TEST_F(MainFileWriterTest, InlineFileOf931Bytes) {
  MemTable<float> store(2);
  store.insert_node(1, std::vector<float>{1.0f, 2.0f}, test::json("{}"));
  store.insert_node(2, std::vector<float>{-1.0f, 0.5f}, test::json("{}"));
  store.add_edge(1, 2, "a", 1.5f, Json());
  // The capture has to be in place before the write, or the completion event checked at the end
  // would be missed.
  log::install_capture_for_tests("info");
  write_main_file(store, db(), 2, false);

  ByteWriter expected;
  // Two payload entries of 14 bytes end at 86, four floats at 102, and the 31-byte edge at 133.
  // The signatures add 16 + 2 * 384 bytes and the unique block 14, which gives 931.
  header(expected, 2, 3, 2, 86, 102, 133);
  expected.u64(1), expected.u32(2), expected.string("{}");
  expected.u64(2), expected.u32(2), expected.string("{}");
  for (float f : {1.0f, 2.0f, -1.0f, 0.5f}) expected.f32(f);
  expected.u64(1), expected.u64(2), expected.u16(1), expected.string("a"), expected.f32(1.5f);
  // Missing metadata is written as the four-byte text "null", not as length 0.
  expected.u32(4), expected.string("null");
  bq_header(expected, 2);
  bq_entry(expected, 0b11);
  // Bit i stands for component i: -1 leaves bit 0 clear and 0.5 sets bit 1.
  bq_entry(expected, 0b10);
  empty_unique_block(expected);
  ASSERT_EQ(expected.size(), 931u);
  EXPECT_EQ(read_file(db()), expected.buffer());

  const auto events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "zorvanedb::storage::file_format");
  EXPECT_EQ(events[0].message, "持久化完成 (Flush completed): 2 个槽位(含删除), 2 个向量, 2 个 BQ 签名, 模式 (Mode): Rom");
}

// Reads the edges back in file order. The edge block has no count here; it is bounded by the edge
// offset and the signature offset from the header. The span borrows the bytes, so they must stay
// alive during the call.
std::vector<std::pair<NodeId, EdgeRecord>> edges_in_file(const std::string& bytes) {
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const MainFileHeader h = read_main_header(file);
  std::vector<std::pair<NodeId, EdgeRecord>> out;
  read_edge_block(file, h.edge_offset, h.bq_offset, h.version,
                  [&](NodeId source, EdgeRecord&& e) { out.emplace_back(source, std::move(e)); });
  return out;
}

// A node whose out-edges live only in the attached graph-block view has them
// written; a node with an in-memory list (here emptied again) has exactly
// that list written.
TEST_F(MainFileWriterTest, EdgesComeFromTheInMemoryListElseFromTheGraphBlockView) {
  auto make = [] {
    auto s = std::make_unique<MemTable<float>>(2);
    for (NodeId id : {1, 2, 3}) s->insert_node(id, std::vector<float>{1.0f, 1.0f}, Json());
    return s;
  };
  auto with_edges = [&make] {
    auto s = make();
    s->add_edge(1, 2, "x", 1.0f, test::json(R"({"m":1})"));
    s->add_edge(1, 3, "y", 2.0f, Json());
    s->add_edge(2, 3, "z", 3.0f, Json());
    return s;
  };
  // The sidecar comes from a separate store with the same three edges, so the view attached below
  // matches the viewed store's edge count.
  write_graph_block_sidecar(*with_edges(), db());

  // As a reader's load does: the main file's edges first, then the view
  // (which is only taken when it holds as many edges).
  auto viewed = with_edges();
  viewed->attach_graph_blocks(db());
  // If the view were refused, node 1's edges could not be shown to come from it, so the test stops
  // here.
  ASSERT_NE(viewed->graph_blocks(), nullptr);
  viewed->add_edge(2, 1, "new", 1.0f, Json());
  // Adding and removing an edge leaves node 2 with an empty in-memory list, which must win over
  // the view.
  viewed->remove_edge_label(2, 1, "new");
  viewed->add_edge(3, 3, "loop", 0.25f, Json());
  write_main_file(*viewed, db(), 3, true);

  const auto edges = edges_in_file(read_file(db()));
  std::vector<std::tuple<NodeId, NodeId, std::string, std::string>> got;
  for (const auto& [source, e] : edges) got.emplace_back(source, e.target, e.label, json_dump(e.metadata));
  // Node 1 is untouched after the attach, so its two edges come from the view. The edge "z" of
  // node 2 is absent because of the emptied list, and node 3 contributes its new loop.
  const std::vector<std::tuple<NodeId, NodeId, std::string, std::string>> want = {
      {1, 2, "x", R"({"m":1})"}, {1, 3, "y", "null"}, {3, 3, "loop", "null"}};
  EXPECT_EQ(got, want);
}

TEST_F(MainFileWriterTest, StaleOrShortSignatureTableIsRebuiltFirst) {
  MemTable<float> store(2);
  store.insert_node(1, std::vector<float>{1.0f, 1.0f}, Json());
  store.insert_node(2, std::vector<float>{-1.0f, 1.0f}, Json());
  // Builds a table for two nodes, so that the insert and the update below leave it both short and
  // out of date.
  store.refresh_sign_signatures();
  store.insert_node(3, std::vector<float>{1.0f, -1.0f}, Json());  // table now one record short
  store.update_vector(1, std::vector<float>{-1.0f, -1.0f});       // and stale
  write_main_file(store, db(), 3, true);

  const std::string bytes = read_file(db());
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const MainFileHeader h = read_main_header(file);
  const auto bq = read_bq_block(file, h.version, h.bq_offset, file.size());
  ASSERT_TRUE(bq);
  ASSERT_EQ(bq->count, 3u);
  // Node 1 was 0b11 when the table was built and is 0 after its update to (-1, -1), so an old
  // record written as it stood would fail here.
  EXPECT_EQ(read_bq_entry(file, *bq, 0)[0], 0u);
  EXPECT_EQ(read_bq_entry(file, *bq, 1)[0], 0b10u);
  EXPECT_EQ(read_bq_entry(file, *bq, 2)[0], 0b01u);
  // The rebuild updates the store's own table, not just the bytes in the file.
  EXPECT_FALSE(store.sign_signatures_stale());
}

// A failed rename leaves the previous main file in place and the complete
// new file under "<path>.tmp".
TEST_F(MainFileWriterTest, FailedRenameKeepsThePreviousFile) {
  MemTable<float> store(2);
  store.insert_node(1, std::vector<float>{1.0f, 1.0f}, Json());
  write_main_file(store, db(), 1, true);
  const std::string before = read_file(db());

  store.insert_node(2, std::vector<float>{2.0f, 2.0f}, Json());
  // The same store state written to another path gives the bytes that the temporary file must
  // hold. Node 2 makes them differ from the previous file, so the two comparisons at the end
  // cannot pass by mixing them up.
  write_main_file(store, path("reference.zdb"), 2, true);
  // Lets the write run up to the rename of the temporary file and fails that step.
  test::StepOps failing("rename " + db() + ".tmp");
  try {
    write_main_file(store, db(), 2, true, failing);
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
  EXPECT_EQ(read_file(db()), before);
  EXPECT_EQ(read_file(db() + ".tmp"), read_file(path("reference.zdb")));
}

}  // namespace
}  // namespace zorvanedb
