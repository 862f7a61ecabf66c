/*
 * Builds graph sidecar files byte by byte and checks what the loader makes of them: the exact
 * fault text for damaged files, the lookups for readable ones. build_file computes the checksums
 * itself; a test that edits bytes later must call reseal to get past the whole-file CRC to the
 * planted fault. Version 1 files carry no directory and decode their blocks at load, while version
 * 2 files add one and decode a block on first use. Other tests write the sidecar from a MemTable
 * and compare the graph read back with the one in memory.
 */
#include "storage/graph_blocks.hpp"

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "storage/memtable.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace zorvanedb {
namespace {

// Turns the outcome of f into a string, so that a test can compare it with one expected text. A
// DatabaseError of another kind gets the prefix "other: " and cannot pass for a corruption
// message; exceptions of other types go through and fail the test.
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

// Maps a null pointer to an empty list, so null and empty compare as equal here. Tests for which
// the difference matters check the pointer itself.
std::vector<std::tuple<NodeId, std::string, float, Json>> flat(const std::vector<EdgeRecord>* edges) {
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
  // The block CRC and length are computed over this text, so a malformed body still passes the
  // block checks and its fault shows up in decoding. An empty string counts as not set.
  std::string body_override = {};  // used instead of the encoded edges when set
  // UINT32_MAX means that the real number of edges is written. Another value makes the block head
  // disagree with its body.
  uint32_t count_override = UINT32_MAX;
};

// Vectors of pairs rather than maps, so that a test can write duplicate keys and any order.
struct DirectoryBody {
  std::vector<std::pair<NodeId, std::vector<NodeId>>> incoming;
  std::vector<std::pair<std::string, std::vector<NodePair>>> labels;
};

// Lays out a 24-byte header, then for each block a 24-byte head and its body, then the optional
// directory, then a 4-byte CRC. The version and the directory are independent arguments: the
// caller must pass a directory with version 2 and none with version 1 to get a well-formed file.
std::string build_file(uint16_t version, uint64_t node_count, const std::vector<Block>& blocks,
                       const std::optional<DirectoryBody>& directory) {
  ByteWriter out;
  out.bytes("ZGIX", 4);
  out.u16(version);
  out.u16(0xBEEF);  // reserved, never read
  out.u64(node_count);
  out.u64(blocks.size());
  for (const Block& b : blocks) {
    const std::string body = b.body_override.empty() ? encode_graph_block(b.edges) : b.body_override;
    out.u64(b.source);
    out.u32(b.count_override != UINT32_MAX ? b.count_override : static_cast<uint32_t>(b.edges.size()));
    out.u32(static_cast<uint32_t>(body.size()));
    out.u32(crc32(body.data(), body.size()));
    out.u32(7);  // reserved, never compared
    out.string(body);
  }
  if (directory) {
    // The directory goes into its own buffer first, because its length and CRC stand before it in
    // the file.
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
  // Must come last, since it covers all the bytes written so far, the inner checksums included.
  out.u32(crc32(out.buffer().data(), out.size()));
  return out.take();
}

// Recomputes the trailing whole-file CRC after a deliberate edit.
std::string reseal(std::string bytes) {
  // The trailer itself is left out of the sum. The input must hold at least those four bytes,
  // whose old content does not matter.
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
  // expected is the node count that the loader compares with the one in the header. The result is
  // the fault text, or "no error" when the load succeeds.
  std::string load_error(uint64_t expected) {
    return corruption_of([&] { load_graph_block_sidecar(main_, expected); });
  }

  // A store of nodes 1..5 with a few edges.
  static void fill(MemTable<float>& s) {
    for (NodeId id = 1; id <= 5; ++id) s.insert_node(id, std::vector<float>{1.0f, 2.0f}, Json::object());
    // Five edges from three sources. Nodes 4 and 5 have none, node 2 has a self loop, and 1->2
    // exists under two labels, so counts of edges and of distinct sources differ.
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
  // Writes one edge record: 20 fixed bytes (8 for the target, 4 each for label length, metadata
  // length and weight), then the label and the metadata. The weight is given as raw bits, which
  // allows infinity and NaN.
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
  std::string short_label = body_of(1, "abc", "null", one);
  // 20 fixed bytes plus 2 of the 3 label bytes.
  short_label.resize(22);
  std::string short_meta = body_of(1, "abc", "null", one);
  // 20 fixed bytes, the whole 3-byte label and 2 of the 4 bytes of "null".
  short_meta.resize(25);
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
    // Compares the beginning only, because the message for invalid metadata goes on after the
    // colon with details that are not fixed here.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
  }
}

TEST_F(GraphBlocksTest, BoundedReads) {
  const uint8_t bytes[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(graph_read_u32(bytes, 8, 4, "f"), 2u);
  // Eight bytes from offset 1 would end at 9, one past the buffer.
  EXPECT_EQ(corruption_of([&] { graph_read_u64(bytes, 8, 1, "f"); }), "图块 f 被截断");
  // Offset plus 4 wraps around to 2 in 64 bits, so a plain comparison of the end with the size
  // would accept it. The reader has to report the overflow instead.
  EXPECT_EQ(corruption_of([&] { graph_read_u32(bytes, 8, UINT64_MAX - 1, "f"); }), "图块 f 偏移溢出");
}

TEST_F(GraphBlocksTest, WriteThenLoadGivesTheSameGraph) {
  MemTable<float> s(2);
  fill(s);
  write_graph_block_sidecar(s, main_);
  auto view = load_graph_block_sidecar(main_, s.node_count());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->block_count(), 3u);
  EXPECT_EQ(view->total_edges(), 5u);
  for (NodeId id = 1; id <= 5; ++id) {
    // A source without edges gets no block, so the view answers null even where the store might
    // hold an empty list.
    const auto* stored = s.out_edges(id);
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
  // A store without edges must not leave the old file behind, or a later load would attach a graph
  // that no longer exists. A missing file then loads as null, not as an error.
  put("stale");
  MemTable<float> s(2);
  s.insert_node(1, std::vector<float>{1.0f, 1.0f}, nullptr);
  write_graph_block_sidecar(s, main_);
  EXPECT_FALSE(std::filesystem::exists(sidecar_));
  EXPECT_EQ(load_graph_block_sidecar(main_, 1), nullptr);
}

TEST_F(GraphBlocksTest, NodeCountMustMatchTheStore) {
  MemTable<float> s(2);
  fill(s);
  write_graph_block_sidecar(s, main_);
  const std::string text = "图块 sidecar generation 不匹配 (Graph block generation mismatch)";
  // The store has 5 nodes, so one fewer and one more are both refused.
  EXPECT_EQ(load_error(4), text);
  EXPECT_EQ(load_error(6), text);
  // block_count may equal node_count.
  put(build_file(2, 1, {Block{1, {EdgeRecord{"a", nullptr, 1, 1.0f}}}}, DirectoryBody{}));
  EXPECT_EQ(load_error(1), "no error");
  // Two blocks for one node cannot be right, even though the header's node count matches the
  // expected one. The loader reports this with the same text.
  put(build_file(2, 1, {Block{1, {}}, Block{2, {}}}, DirectoryBody{}));
  EXPECT_EQ(load_error(1), text);
}

TEST_F(GraphBlocksTest, SmallestFilesOfEachVersion) {
  const std::string v1 = build_file(1, 3, {}, std::nullopt);
  // 24 header bytes and the 4-byte trailer.
  ASSERT_EQ(v1.size(), 28u);
  put(v1);
  auto view = load_graph_block_sidecar(main_, 3);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->block_count(), 0u);
  EXPECT_TRUE(view->incoming_directory_empty());

  std::string as_v2 = v1;
  // Byte 4 is the low byte of the version. After resealing the CRC is right, so the loader goes on
  // to the 8-byte directory length, for which there is no room.
  as_v2[4] = 2;
  put(reseal(as_v2));
  EXPECT_EQ(load_error(3), "图块 directory_len 被截断");
  const std::string v2 = build_file(2, 3, {}, DirectoryBody{});
  // 24 header bytes, 16 for the directory head, 16 for a directory body with zero counts, and the
  // 4-byte trailer.
  EXPECT_EQ(v2.size(), 60u);
  put(v2);
  EXPECT_EQ(load_error(3), "no error");
}

TEST_F(GraphBlocksTest, HeaderChecksInOrder) {
  const std::string good = build_file(2, 2, {Block{1, {EdgeRecord{"a", nullptr, 2, 1.0f}}}},
                                      DirectoryBody{{{2, {1}}}, {{"a", {{1, 2}}}}});
  // One byte less than the smallest possible file.
  put(good.substr(0, 27));
  EXPECT_EQ(load_error(2), "图块 sidecar 文件头无效 (Invalid graph block sidecar header)");
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  put(reseal(wrong_magic));
  EXPECT_EQ(load_error(2), "图块 sidecar 文件头无效 (Invalid graph block sidecar header)");
  // Any flipped byte before the trailer trips the whole-file CRC first.
  for (size_t at : {size_t{4}, size_t{9}, size_t{30}, good.size() - 10}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x40);
    put(flipped);
    EXPECT_EQ(load_error(2), "图块 sidecar CRC32 不匹配 (Graph block sidecar CRC32 mismatch)") << at;
  }
  // Resealed, so the version check is what fails. Flipping the same byte without resealing gave
  // the CRC error above, which shows that the CRC is checked before the version.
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
  // The block starts at 24, and its CRC follows 8 bytes of source, 4 of count and 4 of length. The
  // case list reseals the file, so only the block's own CRC is wrong.
  bad_block_crc[24 + 16] ^= 1;  // the block head's CRC
  std::string truncated_block = build_file(1, 2, {Block{1, {e}}}, std::nullopt);
  truncated_block[24 + 12] = 100;  // block_len past the end
  // Directory counts are bounded by the number of edges in the blocks. Two entries for one edge
  // are already too many, so the cases for duplicates use two edges to get past that limit and
  // reach the duplicate check.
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
    // Offset 8 holds the low byte of the header's node count, enough for these small values.
    // Passing it back rules out the generation error, so the planted fault is the one reported.
    EXPECT_EQ(load_error(static_cast<uint8_t>(c.file[8])), c.error);  // expect its own node count
  }
}

TEST_F(GraphBlocksTest, TrailingBytes) {
  const EdgeRecord e{"a", nullptr, 2, 1.0f};
  std::string v1 = build_file(1, 2, {Block{1, {e}}}, std::nullopt);
  // Inserted before the trailer, which has to remain the last four bytes for reseal.
  v1.insert(v1.size() - 4, "zz");
  put(reseal(v1));
  EXPECT_EQ(load_error(2), "图块 sidecar 存在尾部垃圾数据 (Graph block sidecar has trailing bytes)");

  // Extra bytes inside the directory body (its length and CRC cover them).
  std::string v2 = build_file(2, 2, {Block{1, {e}}}, DirectoryBody{});
  // Counts back from the end: 4 bytes of trailer, 16 of empty directory body and 16 of directory
  // head.
  const size_t dir_head = v2.size() - 4 - 16 - 16;
  std::string body = v2.substr(dir_head + 16, 16) + "junk";
  ByteWriter head;
  head.u64(body.size());
  head.u32(crc32(body.data(), body.size()));
  head.u32(0);
  // The four zeros only make room for the trailer; reseal overwrites them. The directory's own
  // length and CRC include the extra bytes, so the parser itself must notice what is left over.
  std::string rebuilt = v2.substr(0, dir_head) + head.buffer() + body + "0000";
  put(reseal(rebuilt));
  EXPECT_EQ(load_error(2), "图目录块存在尾部垃圾数据");
}

TEST_F(GraphBlocksTest, ReaderKeysAndSortsWhateverOrderItFinds) {
  const EdgeRecord to2{"a", nullptr, 2, 1.0f};
  const EdgeRecord to1{"b", nullptr, 1, 1.0f};
  // Blocks, sources and pairs are out of order, and source 3 is listed twice. The loader sorts the
  // directory and drops the duplicate, giving {1, 3}, but keeps the edges within a block as
  // written. A label without pairs stays present with an empty list.
  put(build_file(2, 3, {Block{3, {to2, to1}}, Block{1, {to2}}},
                 DirectoryBody{{{2, {3, 1, 3}}}, {{"a", {{3, 2}, {1, 2}}}, {"z", {}}}}));
  auto view = load_graph_block_sidecar(main_, 3);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(*view->incoming_sources(2), (std::vector<NodeId>{1, 3}));
  EXPECT_EQ(*view->label_pairs("a"), (std::vector<NodePair>{{1, 2}, {3, 2}}));
  EXPECT_TRUE(view->label_pairs("z")->empty());
  const std::vector<EdgeRecord> expected{to2, to1};
  EXPECT_EQ(flat(view->edges_of(3)), flat(&expected));
}

TEST_F(GraphBlocksTest, DamagedBlockIsLazyInVersion2AndFatalInVersion1) {
  // One complete edge record whose only fault is its weight.
  ByteWriter bad;
  bad.u64(2);
  bad.u32(1);
  bad.u32(4);
  bad.u32(0x7F800000);  // infinite weight, consistent with the block CRC
  bad.string("anull");
  const Block damaged{1, {EdgeRecord{"a", nullptr, 2, 1.0f}}, bad.take()};
  put(build_file(2, 2, {damaged}, DirectoryBody{{{2, {1}}}, {}}));
  auto view = load_graph_block_sidecar(main_, 2);
  ASSERT_NE(view, nullptr);
  ASSERT_NE(view->edges_of(1), nullptr);
  // The load succeeded because the block was not decoded yet. When decoding fails on first use,
  // the source still has an entry, but with no edges: an empty list, not null.
  EXPECT_TRUE(view->edges_of(1)->empty());
  put(build_file(1, 2, {damaged}, std::nullopt));
  EXPECT_EQ(load_error(2), "图块边权重不是有限数");
}

TEST_F(GraphBlocksTest, ConcurrentFirstUseDecodesOnce) {
  std::vector<EdgeRecord> many;
  for (NodeId t = 1; t <= 200; ++t) many.push_back(EdgeRecord{"l", Json{{"t", t}}, t, 1.0f});
  put(build_file(2, 200, {Block{7, many}}, DirectoryBody{}));
  auto view = load_graph_block_sidecar(main_, 200);
  std::vector<const std::vector<EdgeRecord>*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // i is captured by value because the loop goes on changing it. Each thread writes its own
    // slot, and the slots are read only after the joins.
    threads.emplace_back([&, i] { seen[i] = view->edges_of(7); });
  }
  for (auto& t : threads) t.join();
  // Equal addresses show that all callers share one decoded list, rather than each getting its own
  // copy.
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->size(), 200u);
}

TEST_F(GraphBlocksTest, AttachReplacesTheAdjacencyByTheView) {
  MemTable<float> original(2);
  fill(original);
  write_graph_block_sidecar(original, main_);

  MemTable<float> s(2);
  fill(s);
  // The table already holds these edges in memory. Attaching empties the in-memory maps, and the
  // same queries are then answered from the view.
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
    // The store may hold an empty list where the view has none, so both are reduced to null before
    // the comparison.
    EXPECT_EQ(flat(s.out_edges(id)), flat(before == nullptr || before->empty() ? nullptr : before)) << id;
  }
  EXPECT_EQ((std::vector<NodeId>(s.incoming_sources(2).begin(), s.incoming_sources(2).end())),
            (std::vector<NodeId>{1, 2, 3}));
  EXPECT_EQ(s.incoming_edges(2).size(), 4u);
  // The calls are nested so that both trackers are at hand for one comparison.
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

class FailingWrites : public PosixFileOps {
 public:
  // Makes each write fail as on a full disk, while the other file operations keep their normal
  // behaviour.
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
    EXPECT_EQ(e.kind(), ErrorKind::Io);
  }
  // The old content survives, so the writer must not touch the existing sidecar before the new
  // bytes are written in full.
  EXPECT_EQ(read_file(sidecar_), "previous");
}

}  // namespace
}  // namespace zorvanedb
