/*
 * Checks the graph block sidecar from its bytes up to its use by a store. Files come from
 * write_graph_block_sidecar or are laid out by hand with build_file, which can also produce broken
 * ones; reseal repairs the outer checksum so that a deliberate fault reaches the check meant for
 * it. load_graph_block_sidecar then gives a view, a count mismatch or a corruption error, and
 * attach_graph_blocks puts the view in place of a store's adjacency. The field limit and the log
 * capture are global state, so tests restore the one and empty the other.
 */
#include "storage/files/graph_blocks.hpp"

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "storage/memtable/memtable.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <tuple>

namespace zorvanedb {
namespace {

// Turns the outcome into one string so that a table can compare it: the bare message for a
// corrupted file, a marked text for another DatabaseError, and "no error" if nothing is thrown.
// Exceptions of other types pass through.
template <class F>
std::string corruption_of(F&& f) {
  try {
    f();
  } catch (const DatabaseError& e) {
    if (auto* c = e.get_if<err::CorruptedFile>()) return c->message;
    return "other: " + e.message();
  }
  return "no error";
}

// Copies edges into tuples that can be compared, in list order. A null list gives the same result
// as an empty one, so tests that care about the difference check the pointer themselves.
template <class List>
std::vector<std::tuple<NodeId, std::string, float, Json>> flat(const List* edges) {
  std::vector<std::tuple<NodeId, std::string, float, Json>> out;
  if (edges != nullptr) {
    for (const EdgeRecord& e : *edges) out.emplace_back(e.target, e.label, e.weight, e.metadata);
  }
  return out;
}

// Hand-built sidecar files.
struct Block {
  NodeId source;
  std::vector<EdgeRecord> edges;
  std::string body_override = {};  // used instead of the encoded edges when set
  // UINT32_MAX means unset, and the block head then states edges.size(). Another value makes the
  // stated count disagree with the body.
  uint32_t count_override = UINT32_MAX;
};

// Pairs in vectors instead of maps, so entries may repeat or come unsorted; build_file writes them
// as they stand.
struct DirectoryBody {
  std::vector<std::pair<NodeId, std::vector<NodeId>>> incoming;
  std::vector<std::pair<std::string, std::vector<NodePair>>> labels;
};

// Lays out a 24-byte header, the blocks with a 24-byte head each, an optional directory with a
// 16-byte head, and a 4-byte CRC over all that precedes. Version and directory are independent
// arguments: it does not check that they fit together.
std::string build_file(uint16_t version, uint64_t node_count, const std::vector<Block>& blocks,
                       const std::optional<DirectoryBody>& directory) {
  ByteWriter out;
  out.bytes("ZGIX", 4);
  out.u16(version);
  out.u16(0xBEEF);  // reserved, never read
  out.u64(node_count);
  out.u64(blocks.size());
  for (const Block& b : blocks) {
    // An empty override counts as none, and the edges are encoded.
    const std::string body = b.body_override.empty() ? encode_graph_block(b.edges) : b.body_override;
    out.u64(b.source);
    out.u32(b.count_override != UINT32_MAX ? b.count_override : static_cast<uint32_t>(b.edges.size()));
    out.u32(static_cast<uint32_t>(body.size()));
    // Taken over the body as written, so a faulty override passes the block checksum and is caught
    // by the decoder.
    out.u32(crc32(body.data(), body.size()));
    out.u32(7);  // reserved, never compared
    out.string(body);
  }
  if (directory) {
    ByteWriter d;
    d.u64(directory->incoming.size());
    for (const auto& [target, sources] : directory->incoming) {
      d.u64(target);
      d.u32(static_cast<uint32_t>(sources.size()));
      d.u32(0);
      for (NodeId s : sources) d.u64(s);
    }
    d.u32(static_cast<uint32_t>(directory->labels.size()));
    d.u32(0);
    for (const auto& [label, pairs] : directory->labels) {
      d.u32(static_cast<uint32_t>(label.size()));
      d.u32(static_cast<uint32_t>(pairs.size()));
      d.string(label);
      for (const NodePair& p : pairs) {
        d.u64(p.first);
        d.u64(p.second);
      }
    }
    out.u64(d.size());
    out.u32(crc32(d.buffer().data(), d.size()));
    out.u32(0);
    out.string(d.buffer());
  }
  out.u32(crc32(out.buffer().data(), out.size()));
  return out.take();
}

// Recomputes the trailing whole-file CRC after a deliberate edit.
std::string reseal(std::string bytes) {
  // The last 4 bytes are the trailer and stay out of the sum. The copy uses the host's byte order,
  // which fits the file on a little-endian machine.
  const uint32_t crc = crc32(bytes.data(), bytes.size() - 4);
  std::memcpy(bytes.data() + bytes.size() - 4, &crc, 4);
  return bytes;
}

class GraphBlocksTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    main_ = path("db.zdb");
    sidecar_ = main_ + ".gidx";
  }
  std::string main_;
  std::string sidecar_;

  void put(const std::string& bytes) { write_file("db.zdb.gidx", bytes); }
  // Gives no edge count, so that comparison is skipped; a count mismatch is not thrown and reads
  // as "no error" here.
  std::string load_error(uint64_t expected) {
    return corruption_of([&] { load_graph_block_sidecar(main_, expected); });
  }

  // A store of nodes 1..5 with a few edges.
  static void fill(MemTable<float>& s) {
    // Sources 1, 2 and 3 have out-edges: two, one and two; nodes 4 and 5 have none. Node 2 takes 4
    // in-edges from 3 distinct sources, since node 1 links to it under two labels. The counts in
    // the tests rest on these edges.
    for (NodeId id = 1; id <= 5; ++id) s.insert_node(id, std::vector<float>{1.0f, 2.0f}, Json::object());
    s.add_edge(3, 1, "x", 0.5f, Json{{"b", 2}, {"a", 1}});
    s.add_edge(3, 2, "x", 1.0f, nullptr);
    s.add_edge(1, 2, "y", 2.0f, nullptr);
    s.add_edge(1, 2, "x", 3.0f, Json::array({1}));
    s.add_edge(2, 2, "self", 1.0f, nullptr);
  }
};

TEST_F(GraphBlocksTest, BlockCodecRoundTrips) {
  const std::vector<EdgeRecord> edges{EdgeRecord{"l", Json{{"z", 1}, {"a", "s"}}, 7, -1.5f},
                                      EdgeRecord{"", nullptr, 8, 0.0f},
                                      EdgeRecord{"标签", Json::array({1.0, true}), 9, 3.0f}};
  const std::string body = encode_graph_block(edges);
  // The metadata of an edge without one is the four-byte text null, and
  // object keys are written sorted.
  EXPECT_NE(body.find(R"({"a":"s","z":1})"), std::string::npos);
  EXPECT_NE(body.find("null"), std::string::npos);
  const auto decoded = decode_graph_block(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), 3);
  EXPECT_EQ(flat(&decoded), flat(&edges));
}

TEST_F(GraphBlocksTest, BlockDecodingFaults) {
  // Builds one edge from raw parts, a 20-byte head followed by label and metadata. Taking the
  // weight as bits lets a test write values that are not finite.
  auto body_of = [](uint64_t target, std::string label, std::string meta, uint32_t weight_bits) {
    ByteWriter w;
    w.u64(target);
    w.u32(static_cast<uint32_t>(label.size()));
    w.u32(static_cast<uint32_t>(meta.size()));
    w.u32(weight_bits);
    w.string(label);
    w.string(meta);
    return w.take();
  };
  struct Case {
    std::string body;
    std::optional<uint32_t> expected;
    std::string error;
  };
  const uint32_t one = 0x3F800000;
  // With a 20-byte head and the label abc, the label ends at byte 23 and the metadata at 27.
  // Cutting at 22 therefore splits the label, and cutting at 25 splits the metadata.
  std::string short_label = body_of(1, "abc", "null", one);
  short_label.resize(22);
  std::string short_meta = body_of(1, "abc", "null", one);
  short_meta.resize(25);
  // The bit patterns 0x7F800000 and 0x7FC00000 are infinity and NaN, and the bytes C0 AF are an
  // overlong form that UTF-8 forbids. Ten bytes leave the 8-byte target whole and end inside
  // label_len.
  const Case cases[] = {
      {body_of(1, "a", "null", 0x7F800000), std::nullopt, "图块边权重不是有限数"},
      {body_of(1, "a", "null", 0x7FC00000), std::nullopt, "图块边权重不是有限数"},
      {short_label, std::nullopt, "图块标签被截断"},
      {body_of(1, "\xC0\xAF", "null", one), std::nullopt, "图块标签不是 UTF-8"},
      {short_meta, std::nullopt, "图块元数据被截断"},
      {body_of(1, "a", "", one), std::nullopt, "图块元数据无效: "},
      {body_of(1, "a", "null", one), 2, "图块边数量不匹配 (Graph block edge count mismatch)"},
      {body_of(1, "a", "null", one).substr(0, 10), std::nullopt, "图块 label_len 被截断"},
  };
  for (const Case& c : cases) {
    const std::string got = corruption_of([&] {
      decode_graph_block(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size()),
                         c.expected);
    });
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
  }
}

TEST_F(GraphBlocksTest, BoundedReads) {
  const uint8_t bytes[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(graph_read_u32(bytes, 8, 4, "f"), 2u);
  EXPECT_EQ(corruption_of([&] { graph_read_u64(bytes, 8, 1, "f"); }), "图块 f 被截断");
  // Adding 4 to UINT64_MAX - 1 wraps to 2, which a plain comparison with the size would accept;
  // the overflow is therefore reported on its own.
  EXPECT_EQ(corruption_of([&] { graph_read_u32(bytes, 8, UINT64_MAX - 1, "f"); }), "图块 f 偏移溢出");
}

TEST_F(GraphBlocksTest, WriteThenLoadGivesTheSameGraph) {
  MemTable<float> s(2);
  fill(s);
  write_graph_block_sidecar(s, main_);
  auto view = load_graph_block_sidecar(main_, s.node_count()).view;
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->block_count(), 3u);
  EXPECT_EQ(view->total_edges(), 5u);
  for (NodeId id = 1; id <= 5; ++id) {
    const auto* stored = s.out_edges(id);
    // In memory a node without out-edges may have no list or an empty one; the view answers null
    // for both, as such nodes get no block.
    if (stored == nullptr || stored->empty()) {
      EXPECT_EQ(view->edges_of(id), nullptr) << id;
    } else {
      EXPECT_EQ(flat(view->edges_of(id)), flat(stored)) << id;
    }
  }
  EXPECT_EQ(*view->incoming_sources(2), (std::vector<NodeId>{1, 2, 3}));  // distinct sources
  EXPECT_EQ(view->incoming_sources(5), nullptr);
  EXPECT_EQ(*view->label_pairs("x"), (std::vector<NodePair>{{1, 2}, {3, 1}, {3, 2}}));
  EXPECT_EQ(view->edges_of(99), nullptr);
}

TEST_F(GraphBlocksTest, NoEdgesWritesNoFileAndRemovesAnOldOne) {
  // An old sidecar left in place would describe a graph the store does not have, so writing a
  // store without edges has to delete it.
  put("stale");
  MemTable<float> s(2);
  s.insert_node(1, std::vector<float>{1.0f, 1.0f}, nullptr);
  write_graph_block_sidecar(s, main_);
  EXPECT_FALSE(std::filesystem::exists(sidecar_));
  const GraphBlockLoad none = load_graph_block_sidecar(main_, 1);
  EXPECT_EQ(none.view, nullptr);
  EXPECT_FALSE(none.mismatch.has_value());
}

// A sound file flushed with other files is reported, not thrown, so that
// the caller can go on with the main file's edges.
TEST_F(GraphBlocksTest, CountsThatDisagreeWithTheMainFileAreAMismatch) {
  MemTable<float> s(2);
  fill(s);  // 5 live nodes, 5 edges
  write_graph_block_sidecar(s, main_);
  struct Case {
    uint64_t nodes;
    std::optional<uint64_t> edges;
    std::string field;
    uint64_t in_sidecar;
    uint64_t in_main;
  };
  // One count is wrong at a time, so the reported field is certain. An expected edge count of 0 is
  // a real value to compare, unlike nullopt, which skips the comparison.
  const Case cases[] = {
      {4, 5, "node_count", 5, 4},  {6, 5, "node_count", 5, 6},           {5, 4, "edge_count", 5, 4},
      {5, 6, "edge_count", 5, 6},  {4, std::nullopt, "node_count", 5, 4}, {5, 0, "edge_count", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + std::to_string(c.nodes));
    GraphBlockLoad r;
    ASSERT_NO_THROW(r = load_graph_block_sidecar(main_, c.nodes, c.edges));
    EXPECT_EQ(r.view, nullptr);
    ASSERT_TRUE(r.mismatch.has_value());
    EXPECT_EQ(r.mismatch->field, c.field);
    EXPECT_EQ(r.mismatch->in_sidecar, c.in_sidecar);
    EXPECT_EQ(r.mismatch->in_main, c.in_main);
  }
  for (std::optional<uint64_t> edges : {std::optional<uint64_t>(5), std::optional<uint64_t>()}) {
    const GraphBlockLoad r = load_graph_block_sidecar(main_, 5, edges);
    EXPECT_NE(r.view, nullptr);
    EXPECT_FALSE(r.mismatch.has_value());
  }

  // block_count may equal node_count, not exceed it.
  put(build_file(2, 1, {Block{1, {EdgeRecord{"a", nullptr, 1, 1.0f}}}}, DirectoryBody{}));
  EXPECT_NE(load_graph_block_sidecar(main_, 1, 1).view, nullptr);
  // Two blocks in a file of one node, both without edges: node count 1 and edge count 0 agree,
  // which leaves block_count as the one that fails.
  put(build_file(2, 1, {Block{1, {}}, Block{2, {}}}, DirectoryBody{}));
  const GraphBlockLoad too_many = load_graph_block_sidecar(main_, 1, 0);
  EXPECT_EQ(too_many.view, nullptr);
  ASSERT_TRUE(too_many.mismatch.has_value());
  EXPECT_EQ(std::string(too_many.mismatch->field), "block_count");
  EXPECT_EQ(too_many.mismatch->in_sidecar, 2u);

  // Damage is still an error, whatever the counts say.
  std::string flipped = build_file(2, 1, {}, DirectoryBody{});
  // Byte 10 lies in the node count and the trailer is not renewed. The expected count of 7 is
  // wrong too, so the error shows that the checksum is tested before the counts.
  flipped[10] ^= 1;
  put(flipped);
  EXPECT_EQ(load_error(7), "图块 sidecar CRC32 不匹配 (Graph block sidecar CRC32 mismatch)");
}

TEST_F(GraphBlocksTest, SmallestFilesOfEachVersion) {
  const std::string v1 = build_file(1, 3, {}, std::nullopt);
  // The 24-byte header and the 4-byte trailer, the least a file can have.
  ASSERT_EQ(v1.size(), 28u);
  put(v1);
  auto view = load_graph_block_sidecar(main_, 3).view;
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->block_count(), 0u);
  EXPECT_TRUE(view->incoming_directory_empty());

  std::string as_v2 = v1;
  // Byte 4 is the low byte of the version. Version 2 requires a directory, and there is nothing
  // between header and trailer to read its length from.
  as_v2[4] = 2;
  put(reseal(as_v2));
  EXPECT_EQ(load_error(3), "图块 directory_len 被截断");
  const std::string v2 = build_file(2, 3, {}, DirectoryBody{});
  // Adds the 16-byte directory head and 16 bytes for two zero counts with their padding to the 28.
  EXPECT_EQ(v2.size(), 60u);
  put(v2);
  EXPECT_EQ(load_error(3), "no error");
}

TEST_F(GraphBlocksTest, HeaderChecksInOrder) {
  const std::string good = build_file(2, 2, {Block{1, {EdgeRecord{"a", nullptr, 2, 1.0f}}}},
                                      DirectoryBody{{{2, {1}}}, {{"a", {{1, 2}}}}});
  // One byte short of the smallest file.
  put(good.substr(0, 27));
  EXPECT_EQ(load_error(2), "图块 sidecar 文件头无效 (Invalid graph block sidecar header)");
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  put(reseal(wrong_magic));
  EXPECT_EQ(load_error(2), "图块 sidecar 文件头无效 (Invalid graph block sidecar header)");
  // Any flipped byte before the trailer trips the whole-file CRC first.
  for (size_t at : {size_t{4}, size_t{9}, size_t{30}, good.size() - 10}) {
    // These copies are not resealed. Offset 4 is the version, yet the error is the checksum's, not
    // the one for an unsupported version.
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x40);
    put(flipped);
    EXPECT_EQ(load_error(2), "图块 sidecar CRC32 不匹配 (Graph block sidecar CRC32 mismatch)") << at;
  }
  // The neighbours of the supported versions 1 and 2, resealed so that the checksum does not hide
  // them.
  for (uint16_t version : {0, 3}) {
    std::string other = good;
    other[4] = static_cast<char>(version);
    put(reseal(other));
    EXPECT_EQ(load_error(2), "图块 sidecar 版本不受支持 (Unsupported graph block sidecar version)");
  }
}

TEST_F(GraphBlocksTest, BlockAndDirectoryFaults) {
  const EdgeRecord e{"a", nullptr, 2, 1.0f};
  struct Case {
    std::string file;
    std::string error;
  };
  std::string bad_block_crc = build_file(1, 2, {Block{1, {e}}}, std::nullopt);
  // Within a block head the source is at 0, the count at 8, the length at 12 and the checksum at
  // 16; the head starts at 24, after the file header.
  bad_block_crc[24 + 16] ^= 1;  // the block head's CRC
  std::string truncated_block = build_file(1, 2, {Block{1, {e}}}, std::nullopt);
  truncated_block[24 + 12] = 100;  // block_len past the end
  // The directory is bounded by the edges in the blocks. One edge allows one incoming entry and
  // one label, so two are refused; two edges with three listed sources exceed the edge count. The
  // duplicate directory cases carry two edges, so that two entries pass the bound and the repeat
  // itself is found.
  const Case cases[] = {
      {reseal(bad_block_crc), "图块 CRC32 不匹配 (Graph block CRC32 mismatch)"},
      {reseal(truncated_block), "图块被截断 (Graph block truncated)"},
      {build_file(2, 2, {Block{1, {e}}, Block{1, {e}}}, DirectoryBody{}),
       "图块包含重复源节点 (Duplicate graph source block)"},
      {build_file(2, 2, {Block{1, {e}}}, DirectoryBody{{{2, {1}}, {2, {1}}}, {}}), "反向目录条目数量不合理"},
      {build_file(2, 5, {Block{1, {e, e}}}, DirectoryBody{{{2, {1, 3, 4}}}, {}}), "反向目录边数量超过图块边数量"},
      {build_file(2, 5, {Block{1, {e, e}}}, DirectoryBody{{{2, {1}}, {2, {3}}}, {}}), "反向目录包含重复目标节点"},
      {build_file(2, 5, {Block{1, {e}}}, DirectoryBody{{}, {{"a", {}}, {"b", {}}}}), "标签目录条目数量不合理"},
      {build_file(2, 5, {Block{1, {e}}}, DirectoryBody{{}, {{"a", {{1, 2}, {1, 3}}}}}), "标签目录边数量超过图块边数量"},
      {build_file(2, 5, {Block{1, {e, e}}}, DirectoryBody{{}, {{"\xFF", {}}}}), "标签目录不是 UTF-8"},
      {build_file(2, 5, {Block{1, {e, e}}}, DirectoryBody{{}, {{"a", {}}, {"a", {}}}}), "标签目录包含重复标签"},
      {build_file(1, 2, {Block{1, {}, "", 1}}, std::nullopt), "图块边数量不匹配 (Graph block edge count mismatch)"},
  };
  for (const Case& c : cases) {
    put(c.file);
    // Byte 8 is the low byte of the node count, enough for these small files; passing it back
    // keeps a count mismatch from coming before the fault.
    EXPECT_EQ(load_error(static_cast<uint8_t>(c.file[8])), c.error);  // expect its own node count
  }
}

TEST_F(GraphBlocksTest, TrailingBytes) {
  const EdgeRecord e{"a", nullptr, 2, 1.0f};
  std::string v1 = build_file(1, 2, {Block{1, {e}}}, std::nullopt);
  // Put in front of the trailer, so the renewed checksum covers the extra bytes and the failure
  // comes from data left over after the last block.
  v1.insert(v1.size() - 4, "zz");
  put(reseal(v1));
  EXPECT_EQ(load_error(2), "图块 sidecar 存在尾部垃圾数据 (Graph block sidecar has trailing bytes)");

  // Extra bytes inside the directory body (its length and CRC cover them).
  std::string v2 = build_file(2, 2, {Block{1, {e}}}, DirectoryBody{});
  // Counts back from the end over the 4-byte trailer, the empty directory's 16-byte body and its
  // 16-byte head.
  const size_t dir_head = v2.size() - 4 - 16 - 16;
  std::string body = v2.substr(dir_head + 16, 16) + "junk";
  ByteWriter head;
  head.u64(body.size());
  head.u32(crc32(body.data(), body.size()));
  head.u32(0);
  std::string rebuilt = v2.substr(0, dir_head) + head.buffer() + body + "0000";
  put(reseal(rebuilt));
  EXPECT_EQ(load_error(2), "图目录块存在尾部垃圾数据");
}

TEST_F(GraphBlocksTest, ReaderKeysAndSortsWhateverOrderItFinds) {
  const EdgeRecord to2{"a", nullptr, 2, 1.0f};
  const EdgeRecord to1{"b", nullptr, 1, 1.0f};
  // Blocks come as 3, 1, the sources of node 2 as 3, 1, 3, and the label pairs in descending
  // order. The reader sorts the directories and drops the repeated source, while the edges of a
  // node keep the order of the file.
  put(build_file(2, 3, {Block{3, {to2, to1}}, Block{1, {to2}}},
                 DirectoryBody{{{2, {3, 1, 3}}}, {{"a", {{3, 2}, {1, 2}}}, {"z", {}}}}));
  auto view = load_graph_block_sidecar(main_, 3).view;
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(*view->incoming_sources(2), (std::vector<NodeId>{1, 3}));
  EXPECT_EQ(*view->label_pairs("a"), (std::vector<NodePair>{{1, 2}, {3, 2}}));
  EXPECT_TRUE(view->label_pairs("z")->empty());
  const std::vector<EdgeRecord> expected{to2, to1};
  EXPECT_EQ(flat(view->edges_of(3)), flat(&expected));
}

TEST_F(GraphBlocksTest, DamagedBlockIsLazyInVersion2AndFatalInVersion1) {
  ByteWriter bad;
  bad.u64(2);
  bad.u32(1);
  bad.u32(4);
  bad.u32(0x7F800000);  // infinite weight, consistent with the block CRC
  bad.string("anull");
  const Block damaged{1, {EdgeRecord{"a", nullptr, 2, 1.0f}}, bad.take()};
  ByteWriter bad_json;
  bad_json.u64(1);
  bad_json.u32(0);
  bad_json.u32(1);
  bad_json.u32(0x3F800000);
  bad_json.string("{");
  const Block unparsable{3, {EdgeRecord{"", nullptr, 1, 1.0f}}, bad_json.take()};
  const Block good{2, {EdgeRecord{"b", nullptr, 3, 1.0f}}};

  log::install_capture_for_tests("warn");
  // The directory is given, so loading version 2 needs no decoded block; the checksums match and
  // the faults stay unnoticed until edges_of asks for the node.
  put(build_file(2, 3, {damaged, good, unparsable}, DirectoryBody{{{2, {1}}, {1, {3}}, {3, {2}}}, {}}));
  auto view = load_graph_block_sidecar(main_, 3).view;
  ASSERT_NE(view, nullptr);
  (void)log::take_captured_for_tests();
  // Asked for from several threads and again later: one report per block.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (NodeId id : {1, 2, 3, 1, 3}) (void)view->edges_of(id);
    });
  }
  for (auto& t : threads) t.join();
  // Not null, which would mean that the node has no block: a damaged block reads as an empty list.
  ASSERT_NE(view->edges_of(1), nullptr);
  EXPECT_TRUE(view->edges_of(1)->empty());
  EXPECT_TRUE(view->edges_of(3)->empty());
  EXPECT_EQ(view->edges_of(2)->size(), 1u);

  std::map<std::string, std::string> error_by_source;
  for (const log::CapturedEvent& e : log::take_captured_for_tests()) {
    ASSERT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, log::kGraphBlocks);
    EXPECT_EQ(e.message,
              "图块解码失败，该节点按无出边处理 (Graph block failed to decode; the node reads as having no out-edges)");
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0].first, "source");
    EXPECT_EQ(e.fields[1].first, "error");
    // emplace fails for a source seen before, so a second report of one block is caught even
    // though four threads asked for it repeatedly.
    EXPECT_TRUE(error_by_source.emplace(e.fields[0].second, e.fields[1].second).second) << "twice: " << e.fields[0].second;
  }
  ASSERT_EQ(error_by_source.size(), 2u);
  EXPECT_EQ(error_by_source["1"], "文件损坏 (Corrupted file): 图块边权重不是有限数");
  EXPECT_EQ(error_by_source["3"].rfind("文件损坏 (Corrupted file): 图块元数据无效: ", 0), 0u) << error_by_source["3"];

  // Version 1 has no directory, so the loader has to decode the blocks to derive one and meets the
  // fault at once.
  put(build_file(1, 2, {damaged}, std::nullopt));
  EXPECT_EQ(load_error(2), "图块边权重不是有限数");
}

TEST_F(GraphBlocksTest, ConcurrentFirstUseDecodesOnce) {
  std::vector<EdgeRecord> many;
  for (NodeId t = 1; t <= 200; ++t) many.push_back(EdgeRecord{"l", Json{{"t", t}}, t, 1.0f});
  put(build_file(2, 200, {Block{7, many}}, DirectoryBody{}));
  auto view = load_graph_block_sidecar(main_, 200).view;
  std::vector<const EdgeList*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = view->edges_of(7); });
  }
  for (auto& t : threads) t.join();
  // Equal addresses, not just equal contents: the threads share one decoded list, which must stay
  // in place while pointers to it are in use.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->size(), 200u);
}

TEST_F(GraphBlocksTest, AttachReplacesTheAdjacencyByTheView) {
  MemTable<float> original(2);
  fill(original);
  write_graph_block_sidecar(original, main_);

  MemTable<float> s(2);
  fill(s);
  s.attach_graph_blocks(main_);
  ASSERT_NE(s.graph_blocks(), nullptr);
  EXPECT_TRUE(s.out_edge_map().empty());
  EXPECT_TRUE(s.incoming_index().empty());
  EXPECT_TRUE(s.label_directory().empty());
  EXPECT_EQ(s.in_memory_edge_count(), 0u);
  // In-degrees still count edges (two from node 1 under two labels).
  EXPECT_EQ(s.in_degree(2), 4u);
  EXPECT_EQ(s.in_degree(1), 1u);
  EXPECT_EQ(s.in_degree_map(), original.in_degree_map());
  EXPECT_FALSE(s.in_degree(4).has_value());
  for (NodeId id = 1; id <= 5; ++id) {
    const auto* before = original.out_edges(id);
    EXPECT_EQ(flat(s.out_edges(id)), flat(before == nullptr || before->empty() ? nullptr : before)) << id;
  }
  EXPECT_EQ((std::vector<NodeId>(s.incoming_sources(2).begin(), s.incoming_sources(2).end())),
            (std::vector<NodeId>{1, 2, 3}));
  EXPECT_EQ(s.incoming_edges(2).size(), 4u);
  const bool same_stats = s.read_graph_stats([&](const GraphStatsTracker& t) {
    return original.read_graph_stats([&](const GraphStatsTracker& o) { return t == o; });
  });
  EXPECT_TRUE(same_stats);

  // A store without a sidecar file stays as it was.
  MemTable<float> untouched(2);
  fill(untouched);
  untouched.attach_graph_blocks(path("other.zdb"));
  EXPECT_EQ(untouched.graph_blocks(), nullptr);
  EXPECT_EQ(untouched.in_memory_edge_count(), 5u);
}

// A file of either version gives a reader the in-edges the store had: the
// first version carries no directory, so its reader derives the incoming and
// label directories from the blocks themselves.
TEST_F(GraphBlocksTest, EitherVersionGivesTheReaderTheInEdges) {
  MemTable<float> original(2);
  fill(original);
  std::vector<Block> blocks;
  for (NodeId id = 1; id <= 5; ++id) {
    if (const auto* edges = original.out_edges(id); edges != nullptr && !edges->empty()) {
      blocks.push_back(Block{id, std::vector<EdgeRecord>(edges->begin(), edges->end())});
    }
  }
  using In = std::tuple<NodeId, std::string, float, Json>;
  auto incoming = [](const MemTable<float>& s, NodeId id) {
    std::vector<In> out;
    for (const IncomingEdge& e : s.incoming_edges(id)) out.emplace_back(e.source_id, e.label, e.weight, e.metadata);
    return out;
  };
  // The flat view's in side, as (source id, label text, weight) per node.
  auto flat_in = [](const MemTable<float>& s, NodeId id) {
    const FlatAdjacency& view = s.flat_adjacency();
    std::vector<std::tuple<NodeId, std::string, float>> out;
    const auto i = view.find(id);
    if (i == FlatAdjacency::kNone) return out;
    for (size_t k = 0; k < view.in_nodes(i).size(); ++k) {
      // The label number shares its word with a metadata flag, which has to be masked off before
      // the text is looked up.
      out.emplace_back(view.id(view.in_nodes(i)[k]),
                       std::string(view.label_text(view.in_labels(i)[k] & ~FlatAdjacency::kMetadataBit)),
                       view.in_weights(i)[k]);
    }
    return out;
  };
  for (const uint16_t version : {1, 2}) {
    SCOPED_TRACE(version);
    // The first version is laid out by hand without a directory, from the edges in the order the
    // store holds them.
    if (version == 1) {
      put(build_file(1, 5, blocks, std::nullopt));
    } else {
      write_graph_block_sidecar(original, main_);
    }
    MemTable<float> s(2);
    fill(s);
    s.attach_graph_blocks(main_);
    ASSERT_NE(s.graph_blocks(), nullptr);
    EXPECT_TRUE(s.incoming_index().empty());
    EXPECT_EQ(s.in_degree_map(), original.in_degree_map());
    for (NodeId id = 1; id <= 5; ++id) {
      SCOPED_TRACE(id);
      // The file lists sources ascending; memory keeps them as first linked.
      const auto want = original.incoming_sources(id);
      std::vector<NodeId> sorted_want(want.begin(), want.end());
      std::sort(sorted_want.begin(), sorted_want.end());
      const auto got = s.incoming_sources(id);
      EXPECT_EQ(std::vector<NodeId>(got.begin(), got.end()), sorted_want);
      // Compared without sorting: in-edges have to come in the same order whether read from memory
      // or through the view.
      EXPECT_EQ(incoming(s, id), incoming(original, id));
      EXPECT_EQ(s.in_degree(id), original.in_degree(id));
      EXPECT_EQ(flat_in(s, id), flat_in(original, id));
    }
    for (const char* label : {"x", "y", "self"}) {
      ASSERT_NE(s.graph_blocks()->label_pairs(label), nullptr) << label;
      const std::vector<NodePair> want = original.label_pairs(label)->pairs();
      std::vector<NodePair> sorted_want = want;
      std::sort(sorted_want.begin(), sorted_want.end());
      EXPECT_EQ(*s.graph_blocks()->label_pairs(label), sorted_want) << label;
    }
    // Guards against two empty results passing as equal; node 2 has four in-edges.
    EXPECT_FALSE(incoming(s, 2).empty());
    const bool same_stats = s.read_graph_stats([&](const GraphStatsTracker& t) {
      return original.read_graph_stats([&](const GraphStatsTracker& o) { return t == o; });
    });
    EXPECT_TRUE(same_stats);
  }
}

TEST_F(GraphBlocksTest, AttachIgnoresASidecarOfOtherFiles) {
  log::install_capture_for_tests("warn");
  struct Case {
    std::string name;
    std::function<void(MemTable<float>&)> change;  // turns the store into the one the sidecar was written from
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // The sidecar is written from the changed store and attached to the unchanged one, so "sidecar"
  // holds the altered count and "main" stays at 5. Removing the y edge from 1 to 2 leaves 4, as
  // the x edge between them remains.
  const Case cases[] = {
      {"one edge fewer, same nodes", [](MemTable<float>& o) { o.remove_edge_label(1, 2, "y"); },
       {{"field", "edge_count"}, {"sidecar", "4"}, {"main", "5"}}},
      {"one edge more, same nodes", [](MemTable<float>& o) { o.add_edge(5, 4, "z", 1.0f, nullptr); },
       {{"field", "edge_count"}, {"sidecar", "6"}, {"main", "5"}}},
      {"one node more", [](MemTable<float>& o) { o.insert_node(6, std::vector<float>{0.0f, 0.0f}, nullptr); },
       {{"field", "node_count"}, {"sidecar", "6"}, {"main", "5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemTable<float> other(2);
    fill(other);
    c.change(other);
    write_graph_block_sidecar(other, main_);

    MemTable<float> s(2);
    fill(s);
    MemTable<float> expected(2);
    fill(expected);
    (void)log::take_captured_for_tests();
    ASSERT_NO_THROW(s.attach_graph_blocks(main_));
    EXPECT_EQ(s.graph_blocks(), nullptr);
    EXPECT_EQ(s.in_memory_edge_count(), 5u);
    for (NodeId id = 1; id <= 5; ++id) EXPECT_EQ(flat(s.out_edges(id)), flat(expected.out_edges(id))) << id;
    EXPECT_EQ(s.in_degree_map(), expected.in_degree_map());
    const auto events = log::take_captured_for_tests();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, log::kFileFormat);
    EXPECT_EQ(events[0].message,
              "图块 sidecar 与主文件不匹配，已忽略 (Graph block sidecar does not match its main file; ignored)");
    EXPECT_EQ(events[0].fields, c.fields);
  }
}

// The format's 32-bit fields, with the limit lowered so that small stores
// reach it. Each case overflows one field first.
class GraphBlocksOversizeTest : public GraphBlocksTest {
 protected:
  // The limit is global. A failed assertion can leave a test before it sets the limit back, so
  // this restores it for the tests that follow.
  void TearDown() override {
    set_graph_block_field_limit_for_tests(UINT32_MAX);
    GraphBlocksTest::TearDown();
  }
};

TEST_F(GraphBlocksOversizeTest, AFieldOverItsWidthSkipsTheFile) {
  log::install_capture_for_tests("warn");
  struct Case {
    std::string field;
    uint64_t limit;
    std::function<void(MemTable<float>&)> build;
    std::string value;
  };
  auto nodes = [](MemTable<float>& s, NodeId n) {
    for (NodeId id = 1; id <= n; ++id) s.insert_node(id, std::vector<float>{1.0f, 1.0f}, nullptr);
  };
  // Each value is the size the field would have in that store: the metadata text with its 20
  // letters and 8 other characters is 28 bytes. A size equal to the limit passes: in the last case
  // each block is 20 + 0 + 4 = 24 bytes at a limit of 24, so the 25 sources are what fails.
  const Case cases[] = {
      {"label_len", 9,
       [&](MemTable<float>& s) {
         nodes(s, 2);
         s.add_edge(1, 2, "0123456789", 1.0f, nullptr);
       },
       "10"},
      {"metadata_len", 20,
       [&](MemTable<float>& s) {
         nodes(s, 2);
         s.add_edge(1, 2, "", 1.0f, Json{{"k", "aaaaaaaaaaaaaaaaaaaa"}});
       },
       "28"},
      {"edge_count", 4,
       [&](MemTable<float>& s) {
         nodes(s, 5);
         for (NodeId t = 1; t <= 5; ++t) s.add_edge(1, t, "", 1.0f, nullptr);
       },
       "5"},
      {"block_len", 40,  // two edges of 25 bytes each
       [&](MemTable<float>& s) {
         nodes(s, 2);
         s.add_edge(1, 2, "a", 1.0f, nullptr);
         s.add_edge(1, 1, "a", 1.0f, nullptr);
       },
       "50"},
      {"incoming_sources", 24,
       [&](MemTable<float>& s) {
         nodes(s, 25);
         for (NodeId src = 1; src <= 25; ++src) s.add_edge(src, 1, "", 1.0f, nullptr);
       },
       "25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    MemTable<float> s(2);
    c.build(s);
    put("previous sidecar");
    set_graph_block_field_limit_for_tests(c.limit);
    (void)log::take_captured_for_tests();
    ASSERT_NO_THROW(write_graph_block_sidecar(s, main_));
    // Set back before the checks, so that the second write of the same store runs under the real
    // limit.
    set_graph_block_field_limit_for_tests(UINT32_MAX);
    EXPECT_FALSE(std::filesystem::exists(sidecar_));
    EXPECT_FALSE(std::filesystem::exists(sidecar_ + ".tmp"));
    const auto events = log::take_captured_for_tests();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message,
              "图块 sidecar 字段超出 32 位范围，未写入并已删除旧文件 (Graph block sidecar field exceeds 32 bits; not "
              "written, stale file removed)");
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"field", c.field}, {"value", c.value}}));

    // Within the limit the same store is written as usual.
    write_graph_block_sidecar(s, main_);
    EXPECT_NE(load_graph_block_sidecar(main_, s.node_count(), s.in_memory_edge_count()).view, nullptr);
  }

  // The block codec on its own refuses such a list.
  set_graph_block_field_limit_for_tests(3);
  // Called directly, encoding reports the field by an exception; the sidecar writer turns the same
  // condition into a warning and no file.
  try {
    (void)encode_graph_block({EdgeRecord{"abcd", nullptr, 1, 1.0f}});
    FAIL() << "the encoding should be refused";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_NE(e.message().find("label_len=4"), std::string::npos) << e.message();
  }
}

class FailingWrites : public PosixFileOps {
 public:
  std::error_code write_all(int, std::string_view) override { return std::error_code(ENOSPC, std::system_category()); }
};

TEST_F(GraphBlocksTest, FailedWriteKeepsThePreviousFile) {
  put("previous");
  MemTable<float> s(2);
  fill(s);
  FailingWrites ops;
  try {
    write_graph_block_sidecar(s, main_, ops);
    FAIL() << "the write should fail";
  } catch (const DatabaseError& e) {
    // Unlike a field that is too wide, an I/O failure is thrown and the earlier file stays as it
    // was.
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
  EXPECT_EQ(read_file(sidecar_), "previous");
}

}  // namespace
}  // namespace zorvanedb
