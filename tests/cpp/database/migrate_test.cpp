/*
 * Checks that migrate_database copies an open database to another path at a new vector dimension,
 * carrying ids, payloads and edges over while vectors become zeros. The tests build a source in a
 * temporary directory, run the migration, then open the target and compare it with the source, or
 * catch the DatabaseError and match its exact text. The small helpers supply vectors, handles and
 * edge lists that can be compared. Handles lock their path, so the scopes that end one open before
 * the next are part of the setup.
 */
#include "database/migrate.hpp"
#include "common/hash_map.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;

using test::payload;

template <typename T>
std::vector<T> filled(size_t n) {
  // F16 is built from its raw bits, so T{1} would give it the bit pattern 1, a tiny fraction,
  // instead of the value 1.0.
  if constexpr (std::is_same_v<T, F16>) {
    return std::vector<T>(n, F16{0x3C00});  // 1.0
  } else {
    // A non-zero fill matters to the main test: zeros found in the target then cannot be copied
    // source values.
    return std::vector<T>(n, T{1});
  }
}

template <typename T>
std::unique_ptr<Database<T>> open_db(const std::string& path, uint64_t dim,
                                     AccessMode mode = AccessMode::ReadWrite) {
  // Only the dimension and the access mode are set; the other options keep their defaults, so
  // source and target open alike.
  OpenOptions o;
  o.dim = dim;
  o.access_mode = mode;
  return Database<T>::open(path, o);
}

// Edges as comparable texts: label, target, weight and metadata.
std::vector<std::string> render(const std::vector<EdgeRecord>& edges) {
  // The list order is kept, so comparing two results also compares the order of the edges. An edge
  // labelled "a" to node 3 gives a text that starts with "a>3:".
  std::vector<std::string> out;
  for (const EdgeRecord& e : edges) {
    out.push_back(e.label + ">" + std::to_string(e.target) + ":" + format_f64(e.weight) + ":" + json_dump(e.metadata));
  }
  return out;
}

template <typename T>
class MigrateTypedTest : public test::TempDirTest {};
using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(MigrateTypedTest, ElementTypes);

// The main road: nodes inserted out of order, a null payload, parallel edges
// with weights and metadata, a dangling edge that must stay behind.
TYPED_TEST(MigrateTypedTest, CopiesNodesPayloadsAndEdgesWithZeroVectors) {
  using T = TypeParam;
  auto src = open_db<T>(this->path("src"), 3);
  src->insert_with_id(7, filled<T>(3), payload({{"name", "seven"}}));
  src->insert_with_id(1, filled<T>(3), payload({{"name", "one"}, {"n", {1, 2}}}));
  src->insert_with_id(3, filled<T>(3), payload(nullptr));
  src->upsert_edge(1, 3, "a", 0.25f, Json{{"m", 1}});
  src->upsert_edge(1, 3, "b", 2.0f, nullptr);
  src->upsert_edge(3, 7, "a", 1.0f, nullptr);
  src->upsert_edge(7, 1, "back", -1.5f, Json{{"deep", {{"x", true}}}});
  {
    // A dangling edge cannot be written; plant it in the adjacency.
    auto& out = const_cast<HashMap<NodeId, EdgeList>&>(src->store()->table->out_edge_map());
    // Node 1 already has two edges, so begin() + 1 is valid and the planted edge lands between
    // them. The copy must therefore skip an entry in the middle and still carry over the one after
    // it. No node 99 is ever inserted.
    out[1].insert(out[1].begin() + 1, EdgeRecord{"gone", nullptr, 99, 1.0f});
  }
  // Taken after the planting, so this snapshot holds three edges and the later comparison also
  // proves that the dangling one is still in the source.
  const std::vector<std::string> edges_of_1_before = render(src->get_edges(1));

  // The capture has to be in place before the migration runs, or its completion message would not
  // be among the events taken below.
  log::install_capture_for_tests("info");
  const std::vector<NodeId> ids = migrate_database(*src, this->path("dst"), 5);
  const std::vector<log::CapturedEvent> events = log::take_captured_for_tests();
  // Insertion went 7, 1, 3, but the returned ids are in ascending order.
  EXPECT_EQ(ids, (std::vector<NodeId>{1, 3, 7}));

  bool logged = false;
  for (const auto& e : events) {
    if (e.message == "维度迁移完成: 3 → 5，共迁移 3 个节点 (Dimension migration done: 3 → 5, 3 nodes migrated)") {
      EXPECT_EQ(e.level, log::Level::Info);
      EXPECT_EQ(e.target, "zorvanedb::database");
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // The target was flushed and released: its log holds only its header and
  // it opens read-write again.
  EXPECT_EQ(fs::file_size(wal_log_path(this->path("dst"))), kWalHeaderBytes);
  auto dst = open_db<T>(this->path("dst"), 5);
  EXPECT_EQ(dst->all_node_ids(), ids);
  for (NodeId id : ids) {
    auto node = dst->get_node(id);
    ASSERT_TRUE(node) << id;
    // T{} is the zero of each element type, so the check holds for float, F16 and uint64_t alike.
    EXPECT_EQ(node->vector, std::vector<T>(5, T{})) << id;
    EXPECT_EQ(*node->payload, *src->get_payload(id)) << id;
  }
  EXPECT_TRUE(dst->get_payload(3)->is_null());
  for (NodeId id : ids) {
    std::vector<EdgeRecord> expected;
    for (const EdgeRecord& e : src->get_edges(id)) {
      // Leaving out target 99 turns the source's three edges of node 1 into the two expected in
      // the target. The other nodes lose nothing.
      if (e.target != 99) expected.push_back(e);
    }
    EXPECT_EQ(render(dst->get_edges(id)), render(expected)) << id;
  }
  EXPECT_EQ(dst->get_edges(1).size(), 2u);
  // A migrated node takes a real vector of five elements, which shows that the target works at the
  // new dimension.
  dst->update_vector(3, filled<T>(5));

  // The source is untouched.
  EXPECT_EQ(render(src->get_edges(1)), edges_of_1_before);
  EXPECT_EQ(src->dim(), 3u);
  EXPECT_EQ(src->node_count(), 3u);
}

class MigrateTest : public test::TempDirTest {};

// With no nodes to copy, the migration still creates the target, flushes it and records the
// dimension, so it opens at 8 with a count of zero.
TEST_F(MigrateTest, EmptySourceGivesAnEmptyFlushedDatabase) {
  auto src = open_db<float>(path("src"), 4);
  EXPECT_TRUE(migrate_database(*src, path("dst"), 8).empty());
  EXPECT_TRUE(fs::exists(path("dst")));
  EXPECT_EQ(fs::file_size(wal_log_path(path("dst"))), kWalHeaderBytes);
  EXPECT_EQ(open_db<float>(path("dst"), 8)->node_count(), 0u);
}

// Readers hold their edges in the graph-block sidecar, not in memory.
TEST_F(MigrateTest, ReadOnlyAndImmutableSourcesMigrateWithTheirEdges) {
  {
    auto src = open_db<float>(path("src"), 2);
    for (NodeId id : {1, 2, 3}) src->insert_with_id(id, std::vector<float>{1, 0}, payload({{"id", id}}));
    src->upsert_edge(1, 2, "x", 0.5f, Json{{"k", "v"}});
    src->upsert_edge(2, 3, "y", 1.0f, nullptr);
    src->publish_generation_manifest("g1");
    // The read-write handle is closed before the loop opens the same path in the reader modes.
    src->close();
  }
  int n = 0;
  for (AccessMode mode : {AccessMode::ReadOnly, AccessMode::Immutable}) {
    auto src = open_db<float>(path("src"), 2, mode);
    // Targets are not cleared, so each mode gets its own path, dst0 and then dst1; sharing one
    // would make the second pass fail on node 1.
    const std::string dst_path = path("dst" + std::to_string(n++));
    EXPECT_EQ(migrate_database(*src, dst_path, 3), (std::vector<NodeId>{1, 2, 3})) << access_mode_name(mode);
    auto dst = open_db<float>(dst_path, 3);
    EXPECT_EQ(render(dst->get_edges(1)), render(src->get_edges(1))) << access_mode_name(mode);
    EXPECT_EQ(render(dst->get_edges(2)), render(src->get_edges(2))) << access_mode_name(mode);
    // Pins the count, since the comparisons above would also pass if both sides returned no edges.
    EXPECT_EQ(dst->get_edges(1).size(), 1u);
  }
}

TEST_F(MigrateTest, RefusesTargetsThatShareTheSourceFiles) {
  const std::string src_path = path("src.zdb");
  {
    auto src = open_db<float>(src_path, 2);
    src->insert_with_id(1, std::vector<float>{1, 0}, payload({}));
    src->close();
  }
  const std::string canonical = src_path;  // the temp dir is already canonical
  struct Case {
    AccessMode mode;
    std::string target;
    std::string message;
  };
  const std::string overlap = "无效输入 (Invalid input): 迁移目标路径与源数据库的文件重叠 (Migration target "
                              "overlaps the source database's files): ";
  // Two refusals are told apart here. A read-write source holds the lock, so naming its own path
  // fails with the lock error, which shows the canonical path even for the "/./" spelling. Reader
  // modes get the overlap error for that path, and side-file names get it in the read-write and
  // read-only cases listed.
  const std::vector<Case> cases = {
      {AccessMode::ReadWrite, src_path,
       "数据库已锁定 (Database locked): Database '" + canonical +
           "' is already opened with an incompatible access mode"},
      {AccessMode::ReadWrite, dir_.string() + "/./src.zdb",
       "数据库已锁定 (Database locked): Database '" + canonical +
           "' is already opened with an incompatible access mode"},
      {AccessMode::ReadOnly, src_path, overlap + src_path},
      {AccessMode::Immutable, src_path, overlap + src_path},
      {AccessMode::ReadWrite, src_path + ".wal", overlap + src_path + ".wal"},
      {AccessMode::ReadOnly, src_path + ".vec.tmp", overlap + src_path + ".vec.tmp"},
      {AccessMode::ReadWrite, src_path + ".pld.3", overlap + src_path + ".pld.3"},
      {AccessMode::ReadWrite, src_path + ".lock", overlap + src_path + ".lock"},
  };
  {
    auto src = open_db<float>(src_path, 2);
    src->publish_generation_manifest("g");
  }
  for (const Case& c : cases) {
    // The source is opened afresh in the mode of the case and released at the end of the pass, so
    // no handle from one case blocks the next.
    auto src = open_db<float>(src_path, 2, c.mode);
    const auto before = fs::file_size(src_path);
    try {
      migrate_database(*src, c.target, 2);
      ADD_FAILURE() << c.target << " was accepted";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.message(), c.message) << c.target;
    }
    // A refusal must leave the source file at its former size and its single node in place.
    EXPECT_EQ(fs::file_size(src_path), before);
    EXPECT_EQ(src->node_count(), 1u);
  }
  // A source whose name is a side file of the target's name.
  auto wal_named = open_db<float>(path("x.wal"), 2);
  // The overlap check also works in the other direction: a database at "x" would keep its log in
  // "x.wal", which is this source's main file.
  try {
    migrate_database(*wal_named, path("x"), 2);
    ADD_FAILURE() << "x accepted";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.message(), overlap + path("x"));
  }
  // The refusal comes before the target is created, so nothing appears at "x".
  EXPECT_FALSE(fs::exists(path("x")));
}

TEST_F(MigrateTest, SideFileNames) {
  const std::string base = "/d/db.zdb";
  // A side file is the whole base path followed by a known suffix. Numbered payload names such as
  // ".pld.12" count, and so do ".tmp" and ".prev", alone or after another suffix as in
  // ".vec.prev".
  for (const char* suffix : {".vec", ".wal", ".wal.next", ".flush_ok", ".flush_ok.tmp", ".quiver", ".quiver.meta",
                             ".text", ".text.meta", ".pidx", ".gidx", ".manifest.json", ".lock", ".pld.12",
                             ".prev", ".tmp", ".vec.prev"}) {
    EXPECT_TRUE(is_database_side_file(base + suffix, base)) << suffix;
  }
  // Near misses: the base path itself, an empty suffix after the dot, another base ("db.zdb2.wal")
  // and a suffix that merely begins like a known one (".walrus").
  for (const char* name : {"/d/db.zdb", "/d/db.zdb.v2", "/d/db.zdb2.wal", "/d/db.zdbx", "/d/db.zdb.", "/d/db",
                           "/d/db.zdb.walrus"}) {
    EXPECT_FALSE(is_database_side_file(name, base)) << name;
  }
}

TEST_F(MigrateTest, DimensionRefusalsComeFromTheOpenAndLeaveNoFile) {
  auto src = open_db<float>(path("src"), 2);
  src->insert_with_id(1, std::vector<float>{1, 0}, payload({}));
  // The values sit just outside the accepted range of 1 to 65536, one on each side.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "无效输入 (Invalid input): Vector dimension must be at least 1"},
      {65537, "无效输入 (Invalid input): Vector dimension 65537 exceeds maximum allowed 65536 (would require 0MB per "
              "vector pool page)"},
  };
  for (const auto& [dim, message] : cases) {
    try {
      migrate_database(*src, path("sub/dst"), dim);
      ADD_FAILURE() << dim;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.message(), message);
    }
    // Checking the parent directory covers more than the file: a refused dimension must not leave
    // even "sub" behind.
    EXPECT_FALSE(fs::exists(path("sub"))) << dim;
  }
  EXPECT_EQ(src->node_count(), 1u);
}

// The target is not cleared: an existing database there keeps its dimension
// and its nodes, and the copy stops at the first conflict.
TEST_F(MigrateTest, ExistingTargetsRefuseAtTheFirstConflictingInsert) {
  auto src = open_db<float>(path("src"), 2);
  // Nodes are copied in ascending order, so a target that already holds 5 receives 1 and 2, stops
  // at 5 and never reaches 9.
  for (NodeId id : {1, 2, 5, 9}) src->insert_with_id(id, std::vector<float>{1, 0}, payload({{"id", id}}));
  {
    auto other = open_db<float>(path("other_dim"), 6);
    other->close();
  }
  try {
    migrate_database(*src, path("other_dim"), 4);
    ADD_FAILURE();
  } catch (const DatabaseError& e) {
    // The expected 6 is the dimension stored in the existing database and the actual 4 is the one
    // requested; the source's own 2 plays no part.
    EXPECT_EQ(e.message(), "向量维度不匹配 (Vector dimension mismatch): 期望 6，实际 4");
  }
  {
    auto holder = open_db<float>(path("holder"), 4);
    holder->insert_with_id(5, std::vector<float>{0, 0, 0, 1}, payload({{"mine", true}}));
    holder->close();
  }
  try {
    migrate_database(*src, path("holder"), 4);
    ADD_FAILURE();
  } catch (const DatabaseError& e) {
    // The error must also release the target, because the same path is opened read-write again
    // just below.
    EXPECT_EQ(e.message(), "节点已存在 (Node already exists): 5");
  }
  // The smaller ids arrived (from the log, replayed at this open); the
  // holder's own node 5 is unchanged and 9 never came.
  auto holder = open_db<float>(path("holder"), 4);
  EXPECT_EQ(holder->all_node_ids(), (std::vector<NodeId>{1, 2, 5}));
  EXPECT_EQ(*holder->get_payload(5), (Json{{"mine", true}}));
  EXPECT_EQ(*holder->get_payload(2), (Json{{"id", 2}}));
}

}  // namespace
}  // namespace zorvanedb
