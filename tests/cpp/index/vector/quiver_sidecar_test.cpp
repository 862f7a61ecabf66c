// The ".quiver" file: the exact bytes of a save, every check of the reader
// with its message, and the pair's life through flush and open.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "index/vector/quiver.hpp"
#include "quiver_test_util.hpp"
#include "storage/files/sidecar_meta.hpp"

namespace zorvanedb {
namespace {

using test::seeded_vector;

void expect_same_index(const QuiverIndex& a, const QuiverIndex& b) {
  EXPECT_EQ(a.dim, b.dim);
  EXPECT_EQ(a.node_count, b.node_count);
  EXPECT_EQ(a.m, b.m);
  EXPECT_EQ(a.m0, b.m0);
  EXPECT_EQ(a.ef_construction, b.ef_construction);
  EXPECT_EQ(std::bit_cast<uint32_t>(a.alpha), std::bit_cast<uint32_t>(b.alpha));
  EXPECT_EQ(a.level_multiplier, b.level_multiplier);
  EXPECT_EQ(a.entry_point, b.entry_point);
  EXPECT_EQ(a.max_level, b.max_level);
  EXPECT_EQ(a.dirty_count, b.dirty_count);
  EXPECT_EQ(a.layer0_stride, b.layer0_stride);
  EXPECT_EQ(a.codes.words_per_code(), b.codes.words_per_code());
  EXPECT_EQ(a.codes.sign_plane(), b.codes.sign_plane());
  EXPECT_EQ(a.codes.strong_plane(), b.codes.strong_plane());
  EXPECT_EQ(a.layer0, b.layer0);
  EXPECT_EQ(a.upper_layers, b.upper_layers);
  EXPECT_EQ(a.node_max_layer, b.node_max_layer);
  EXPECT_EQ(a.external_ids, b.external_ids);
  EXPECT_EQ(a.slot_indices, b.slot_indices);
  EXPECT_EQ(a.tombstones, b.tombstones);
  EXPECT_EQ(a.id_to_index.size(), b.id_to_index.size());
  for (const auto& [id, i] : a.id_to_index) EXPECT_EQ(b.index_of(id), i) << "id " << id;
  EXPECT_EQ(a.heap_bytes(), b.heap_bytes());
}

// Two nodes of dim 3 set by hand: node 0 (id 10, level 1) links to node 1
// (id 20, tombstoned) on both layers.
QuiverIndex small_index() {
  QuiverIndex q(3, QuiverBuildParams{2, 5, 1.5f});
  q.codes = Bq2Store::from_planes({5, 2}, {1, 6}, 1);
  const uint32_t E = kQuiverEmptySlot;
  q.layer0 = {1, 1, E, E, E, E, E, E, E, 1, 0, E, E, E, E, E, E, E};
  q.upper_layers = {{{1}, {}}};
  q.node_max_layer = {1, 0};
  q.external_ids = {10, 20};
  q.slot_indices = {3, 4};
  q.tombstones = {0, 1};
  q.id_to_index = {{10, 0}, {20, 1}};
  q.node_count = 2;
  q.max_level = 1;
  q.dirty_count = 1;
  q.entry_point = 0;
  q.recount_heap_bytes();
  return q;
}

template <typename U>
void put(std::string& out, U v) {
  uint8_t b[sizeof(U)];
  store_le<U>(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof(U));
}

// small_index() as its file, field by field.
std::string small_index_bytes() {
  std::string f = "QUIV";
  for (uint32_t v : {1u, 3u, 2u, 2u, 4u, 5u, 0x3FC00000u, 0u, 1u, 1u, 0u, 1u}) put<uint32_t>(f, v);
  for (uint64_t v : {5ull, 2ull, 1ull, 6ull}) put<uint64_t>(f, v);  // sign, then strong plane
  for (uint32_t row : {1u, 0u}) {
    put<uint32_t>(f, 1);
    put<uint32_t>(f, row);
    for (int k = 0; k < 7; ++k) put<uint32_t>(f, 0xFFFFFFFF);
  }
  f += std::string("\x00\x01", 2);                                  // tombstones
  for (uint64_t v : {10ull, 20ull, 3ull, 4ull}) put<uint64_t>(f, v);  // ids, slots
  f += std::string("\x01\x00", 2);                                  // levels
  put<uint32_t>(f, 1);                                              // one upper layer
  put<uint32_t>(f, 2);                                              // of two lists
  put<uint16_t>(f, 1);
  put<uint32_t>(f, 1);
  put<uint16_t>(f, 0);
  return f;
}

class QuiverFileTest : public test::TempDirTest {
 protected:
  std::string load_error(const std::string& bytes) {
    const std::string p = write_file("x.quiver", bytes);
    try {
      (void)QuiverIndex::load(p);
    } catch (const DatabaseError& e) {
      const auto* io = e.get_if<err::Io>();
      if (io == nullptr) return "not an I/O error: " + e.message();
      EXPECT_EQ(io->os_code, 0);
      return io->description;
    }
    return "";
  }
};

TEST_F(QuiverFileTest, SaveWritesTheLayoutByteForByte) {
  const std::string target = path("db.quiver");
  ASSERT_FALSE(small_index().save(target));
  EXPECT_EQ(read_file(target), small_index_bytes());
  EXPECT_EQ(small_index_bytes().size(), 208u);
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  expect_same_index(QuiverIndex::load(target), small_index());
}

TEST_F(QuiverFileTest, SaveAndLoadKeepEveryFieldOfAGrownIndex) {
  QuiverIndex q(40, QuiverBuildParams{});
  for (uint64_t id = 1; id <= 300; ++id) {
    uint64_t seed = id * 0x9E3779B97F4A7C15ull;
    q.insert(seeded_vector(40, id), id, id + 1000, seed);
  }
  q.mark_deleted(5);
  q.mark_deleted(77);
  uint64_t seed = 5 * 0x9E3779B97F4A7C15ull;
  q.insert(seeded_vector(40, 555), 5, 1005, seed);  // a replaced vector: id 5 twice
  ASSERT_GT(q.max_level, 0u);
  const std::string target = path("grown.quiver");
  write_file("grown.quiver.tmp", "left by an older failed save");
  ASSERT_FALSE(q.save(target));
  EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
  const QuiverIndex back = QuiverIndex::load(target);
  expect_same_index(back, q);
  EXPECT_EQ(back.index_of(5), 300u);
}

// What a load copies out of the file is the file: saving the loaded index
// writes the same bytes again, for an index with replaced and deleted
// vectors, upper layers and sections of every width at odd offsets.
TEST_F(QuiverFileTest, ALoadedIndexSavesTheBytesItWasReadFrom) {
  QuiverIndex q(70, QuiverBuildParams{});
  for (uint64_t id = 1; id <= 500; ++id) {
    uint64_t seed = id * 0x9E3779B97F4A7C15ull;
    q.insert(seeded_vector(70, id), id, id * 3, seed);
  }
  q.mark_deleted(9);
  uint64_t seed = 9 * 0x9E3779B97F4A7C15ull;
  q.insert(seeded_vector(70, 909), 9, 27, seed);
  ASSERT_GT(q.max_level, 0u);
  const std::string first = path("first.quiver");
  const std::string second = path("second.quiver");
  ASSERT_FALSE(q.save(first));
  const QuiverIndex back = QuiverIndex::load(first);
  expect_same_index(back, q);
  ASSERT_FALSE(back.save(second));
  EXPECT_EQ(read_file(second), read_file(first));
}

// Paths that are not a readable regular file fail as reading them fails:
// an empty file is too small, a directory is the operating system's error.
TEST_F(QuiverFileTest, AnEmptyFileOrADirectoryFailsAsItsReadDoes) {
  EXPECT_EQ(load_error(""), "QuIVer 文件太小 (QuIVer file too small)");
  const std::string dir = path("dir.quiver");
  std::filesystem::create_directory(dir);
  try {
    (void)QuiverIndex::load(dir);
    ADD_FAILURE() << "a directory loaded";
  } catch (const DatabaseError& e) {
    const auto* io = e.get_if<err::Io>();
    ASSERT_NE(io, nullptr) << e.message();
    EXPECT_EQ(io->os_code, EISDIR);
  }
}

struct Mutation {
  const char* name;
  std::function<void(std::string&)> change;
  const char* message;  // "" when the file still loads
};

void set_u32(std::string& f, size_t at, uint32_t v) { store_le<uint32_t>(reinterpret_cast<uint8_t*>(&f[at]), v); }
void set_u64(std::string& f, size_t at, uint64_t v) { store_le<uint64_t>(reinterpret_cast<uint8_t*>(&f[at]), v); }
std::function<void(std::string&)> cut(size_t length) {
  return [length](std::string& f) { f.resize(length); };
}
std::function<void(std::string&)> word(size_t at, uint32_t v) {
  return [at, v](std::string& f) { set_u32(f, at, v); };
}
std::function<void(std::string&)> alpha(float a) { return word(28, std::bit_cast<uint32_t>(a)); }

// Offsets in small_index_bytes(): header 0..51, sign plane 52, strong plane
// 68, layer 0 at 84 (row 1 at 120), tombstones 156, ids 158, slots 174,
// levels 190, upper-layer count 192, list count 196, list 0 (degree 200,
// neighbour 202), list 1 (degree 206).
const Mutation kMutations[] = {
    {"51 bytes", cut(51), "QuIVer 文件太小 (QuIVer file too small)"},
    {"magic", word(0, 0), "无效的 QuIVer magic (Invalid QuIVer magic): [0, 0, 0, 0]"},
    {"version", word(4, 2), "不支持的 QuIVer 版本 (Unsupported QuIVer version): 2"},
    {"dim 3073", word(8, 3073), "QuIVer 维度 3073 超出安全范围 1..=3072 "},
    {"dim 0", word(8, 0), "QuIVer 维度 0 超出安全范围 1..=3072 "},
    {"n 0 in a bare header", [](std::string& f) { f.resize(52); set_u32(f, 12, 0); }, "QuIVer 头部参数非法"},
    {"M 1", word(16, 1), "QuIVer 头部参数非法"},
    {"M0 0", word(20, 0), "QuIVer 头部参数非法"},
    {"alpha -1.2", alpha(-1.2f), "QuIVer 头部参数非法"},
    {"alpha 0", alpha(0.0f), "QuIVer 头部参数非法"},
    {"alpha -0", alpha(-0.0f), "QuIVer 头部参数非法"},
    {"alpha NaN", alpha(std::numeric_limits<float>::quiet_NaN()), "QuIVer 头部参数非法"},
    {"alpha inf", alpha(std::numeric_limits<float>::infinity()), "QuIVer 头部参数非法"},
    {"alpha subnormal", alpha(std::numeric_limits<float>::denorm_min()), ""},
    {"ef_construction 0", word(24, 0), ""},
    {"entry n", word(32, 2), "QuIVer 入口或层级超出节点范围"},
    {"max level n + 1", word(36, 3), "QuIVer 入口或层级超出节点范围"},
    {"max level n", word(36, 2), "QuIVer upper layer 数量与 max_level 不一致"},
    {"W for dim 100", word(8, 100), "QuIVer BQ chunks 不匹配: 期望 2，实际 1"},
    {"cut in the sign plane", cut(60), "BQ 签名数据不完整 (BQ signature data incomplete)"},
    {"cut in layer 0", cut(100), "Layer0 数据不完整 (Layer0 data incomplete)"},
    {"cut in tombstones", cut(157), "Tombstone 数据不完整 (Tombstone data incomplete)"},
    {"cut in ids", cut(165), "IDs 数据不完整 (IDs data incomplete)"},
    {"cut in slots", cut(180), "SlotIndices 数据不完整 (SlotIndices data incomplete)"},
    {"cut in levels", cut(191), "NodeMaxLayer 数据不完整 (NodeMaxLayer data incomplete)"},
    {"no upper-layer count", cut(193), "Upper Layers header 不完整 (Upper Layers header incomplete)"},
    {"upper-layer count 2", word(192, 2), "QuIVer upper layer 数量与 max_level 不一致"},
    {"no list count", cut(198), "Upper layer 节点数不完整 (Upper layer node count incomplete)"},
    {"list count 3", word(196, 3), "QuIVer upper layer 节点数与索引节点数不一致"},
    {"no degree", cut(201), "Upper adj 度数不完整 (Upper adj degree incomplete)"},
    {"cut in a list", cut(204), "Upper adj 邻居列表不完整 (Upper adj neighbor list incomplete)"},
    {"upper neighbour n", word(202, 2), "QuIVer upper layer 邻居越界"},
    {"id 0", [](std::string& f) { set_u64(f, 158, 0); }, "QuIVer 节点 ID 为 0 或重复"},
    {"layer-0 degree 2 M0 + 1", word(84, 9), "QuIVer Layer0 degree 越界"},
    {"layer-0 neighbour n", word(88, 2), "QuIVer Layer0 邻居越界"},
    {"layer-0 slot past the degree", word(92, 77), ""},
};

TEST_F(QuiverFileTest, EveryCheckOfTheReaderHasItsMessage) {
  ASSERT_EQ(load_error(small_index_bytes()), "");
  for (const Mutation& m : kMutations) {
    SCOPED_TRACE(m.name);
    std::string f = small_index_bytes();
    m.change(f);
    EXPECT_EQ(load_error(f), m.message);
  }
  // A missing file is the OS error.
  EXPECT_THROW((void)QuiverIndex::load(path("absent.quiver")), DatabaseError);
}

// An id may repeat only when every occurrence before its last is tombstoned
// (what a vector replacement leaves); it then maps to the last.
TEST_F(QuiverFileTest, ARepeatedIdLoadsOnlyWhenItsEarlierEntriesAreTombstoned) {
  std::string f = small_index_bytes();
  set_u64(f, 158, 20);  // ids 20, 20
  f[156] = 1;           // tombstones 1, 0
  f[157] = 0;
  const std::string p = write_file("repeat.quiver", f);
  const QuiverIndex q = QuiverIndex::load(p);
  EXPECT_EQ(q.index_of(20), 1u);
  EXPECT_EQ(q.id_to_index.size(), 1u);

  f[156] = 0;  // the earlier entry live: damage
  f[157] = 1;
  EXPECT_EQ(load_error(f), "QuIVer 节点 ID 为 0 或重复");
}

// A file of `n` nodes of dim 2, M0 2 (rows of five words): node i links to
// i + 1 on layer 0, ids 3 i + 1 with every third node tombstoned, one upper
// layer in which node 0 links to node n - 1.
std::string large_index_bytes(uint32_t n) {
  std::string f = "QUIV";
  for (uint32_t v : {1u, 2u, n, 2u, 2u, 8u, 0x3F99999Au, 0u, 1u, 0u, 0u, 1u}) put<uint32_t>(f, v);
  for (uint32_t i = 0; i < 2 * n; ++i) put<uint64_t>(f, i * 0x9E3779B97F4A7C15ull);
  for (uint32_t i = 0; i < n; ++i) {
    put<uint32_t>(f, 1);
    put<uint32_t>(f, (i + 1) % n);
    for (int k = 0; k < 3; ++k) put<uint32_t>(f, kQuiverEmptySlot);
  }
  for (uint32_t i = 0; i < n; ++i) f.push_back(i % 3 == 0 ? 1 : 0);
  for (uint32_t i = 0; i < n; ++i) put<uint64_t>(f, 3ull * i + 1);
  for (uint32_t i = 0; i < n; ++i) put<uint64_t>(f, i);
  for (uint32_t i = 0; i < n; ++i) f.push_back(i == 0 ? 1 : 0);
  put<uint32_t>(f, 1);
  put<uint32_t>(f, n);
  put<uint16_t>(f, 1);
  put<uint32_t>(f, n - 1);
  for (uint32_t i = 1; i < n; ++i) put<uint16_t>(f, 0);
  return f;
}

// On an index large enough for the id table and layer 0's check to run
// beside the rest, two defects at once still give the one a reading in
// file order meets first: the upper layers, then the ids, then layer 0,
// each at the start, the middle or the end of its section.
TEST_F(QuiverFileTest, TwoDefectsOfALargeIndexGiveTheFirstInReadingOrder) {
  constexpr uint32_t kN = 40000;
  const std::string whole = large_index_bytes(kN);
  const size_t layer0 = 52 + 16 * kN;
  const size_t tombstones = layer0 + 20 * kN;
  const size_t ids = tombstones + kN;
  const size_t upper = ids + 16 * kN + kN + 8;  // the first list's degree
  {
    const QuiverIndex q = QuiverIndex::load(write_file("large.quiver", whole));
    EXPECT_EQ(q.node_count, kN);
    EXPECT_EQ(q.id_to_index.size(), kN);
    EXPECT_EQ(q.index_of(3ull * (kN - 1) + 1), kN - 1);
    EXPECT_EQ(q.layer0[5 * 7 + 1], 8u);
    EXPECT_EQ(q.upper_layers[0][0], std::vector<uint32_t>{kN - 1});
  }
  struct Defect {
    // Where a reading meets it: the section's rank (upper layers, ids,
    // layer 0), the row, the word within the row.
    std::tuple<int, uint32_t, int> order;
    std::string name;
    std::function<void(std::string&)> change;
    const char* message;
  };
  std::vector<Defect> defects;
  for (const uint32_t i : {0u, kN / 2, kN - 1}) {
    const std::string at = " at " + std::to_string(i);
    defects.push_back({{1, i, 0}, "id 0" + at, [=](std::string& f) { set_u64(f, ids + 8 * i, 0); },
                       "QuIVer 节点 ID 为 0 或重复"});
    // The id of the node before, which is live unless i - 1 is a
    // multiple of three.
    if (i > 0 && (i - 1) % 3 != 0) {
      defects.push_back({{1, i, 0},
                         "live repeat" + at,
                         [=](std::string& f) { set_u64(f, ids + 8 * i, 3ull * (i - 1) + 1); },
                         "QuIVer 节点 ID 为 0 或重复"});
    }
    defects.push_back({{2, i, 0}, "layer-0 degree" + at, [=](std::string& f) { set_u32(f, layer0 + 20 * i, 5); },
                       "QuIVer Layer0 degree 越界"});
    defects.push_back({{2, i, 1},
                       "layer-0 neighbour" + at,
                       [=](std::string& f) { set_u32(f, layer0 + 20 * i + 4, kN); },
                       "QuIVer Layer0 邻居越界"});
  }
  defects.push_back({{0, 0, 0}, "upper list count", [=](std::string& f) { set_u32(f, upper - 4, kN + 1); },
                     "QuIVer upper layer 节点数与索引节点数不一致"});
  defects.push_back({{0, 0, 1}, "upper neighbour", [=](std::string& f) { set_u32(f, upper + 2, kN); },
                     "QuIVer upper layer 邻居越界"});
  for (const Defect& a : defects) {
    EXPECT_EQ(load_error([&] {
                std::string f = whole;
                a.change(f);
                return f;
              }()),
              a.message)
        << a.name;
    for (const Defect& b : defects) {
      // Equal places are one word changed twice.
      if (!(a.order < b.order)) continue;
      SCOPED_TRACE(a.name + " with " + b.name);
      std::string f = whole;
      a.change(f);
      b.change(f);
      EXPECT_EQ(load_error(f), a.message);
    }
  }
}

}  // namespace
}  // namespace zorvanedb
