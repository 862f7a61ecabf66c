/*
 * Damages an open store's adjacency or one of its derived structures by hand, then checks that
 * validate_graph reports that damage alone and that repair_graph_indexes clears it in memory and
 * on disk. The fixture opens one path again and again, so a test can build a graph, drop the
 * handle and validate what a fresh one loads. Faults are written straight into the live table,
 * past the writes that keep the indexes in step, and under the store's write lock. Repair is also
 * tried where it must refuse: on a closed handle and a read-only one.
 */
#include "database/database.hpp"
#include "common/hash_map.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using Db = Database<float>;

using test::payload;

// Writable views of the store's derived structures, for planting faults
// that no write of the store can produce.
struct Corrupt {
  // A reference to the live table, so what is planted here is what the next validate_graph sees; a
  // Corrupt must not outlive the store it was made from.
  MemTable<float>& t;
  HashMap<NodeId, EdgeList>& out() {
    return const_cast<HashMap<NodeId, EdgeList>&>(t.out_edge_map());
  }
  HashMap<NodeId, uint64_t>& degree() {
    return const_cast<HashMap<NodeId, uint64_t>&>(t.in_degree_map());
  }
  HashMap<NodeId, SourceList>& incoming() {
    return const_cast<HashMap<NodeId, SourceList>&>(t.incoming_index());
  }
  LabelDirectory& labels() { return const_cast<LabelDirectory&>(t.label_directory()); }
};

class GraphHealthTest : public test::TempDirTest {
 protected:
  std::unique_ptr<Db> open(AccessMode mode = AccessMode::ReadWrite) {
    OpenOptions o;
    o.dim = 2;
    o.access_mode = mode;
    return Db::open(path("db"), o);
  }
  // A -> B labelled x and y, B -> C, C -> A, A -> C.
  void build(Db& db) {
    // Node 4 gets no edges, so it can be deleted without touching the graph, and later serves as a
    // source or target that no index should name.
    for (NodeId id : {1, 2, 3, 4}) db.insert_with_id(id, std::vector<float>{1, 0}, payload({}));
    db.upsert_edge(1, 2, "x", 1.0f, nullptr);
    db.upsert_edge(1, 2, "y", 1.0f, nullptr);
    db.upsert_edge(2, 3, "x", 1.0f, nullptr);
    db.upsert_edge(3, 1, "z", 1.0f, nullptr);
    db.upsert_edge(1, 3, "x", 1.0f, nullptr);
  }
};

TEST_F(GraphHealthTest, HealthyDatabasesAreValidInEveryAccessMode) {
  {
    auto db = open();
    EXPECT_TRUE(db->validate_graph().valid());
    build(*db);
    // Unlinks and deletes leave in-degree entries at 0; they count as absent.
    TxBuilder<float> b;
    b.push(tx::UnlinkLabel{1, 3, "x"});
    b.push(tx::Delete{4});
    db->commit_tx(std::move(b));
    const GraphValidationReport r = db->validate_graph();
    EXPECT_TRUE(r.valid()) << json_dump(r.to_json());
    db->publish_generation_manifest("g");
    db->close();
  }
  for (AccessMode mode : {AccessMode::ReadWrite, AccessMode::ReadOnly, AccessMode::Immutable}) {
    // The handle lives for one pass of the loop, so it is gone before the next mode opens the same
    // path.
    auto db = open(mode);
    const GraphValidationReport r = db->validate_graph();
    EXPECT_TRUE(r.valid()) << access_mode_name(mode) << ": " << json_dump(r.to_json());
    EXPECT_TRUE(db->get_edge(1, 2, "y")) << access_mode_name(mode);
    // Readers read their edges from the graph-block sidecar.
    if (mode != AccessMode::ReadWrite) {
      EXPECT_NE(db->store()->table->graph_blocks(), nullptr);
      // The adjacency map is empty here, so the valid report and the edge found above cannot have
      // come from it.
      EXPECT_TRUE(db->store()->table->out_edge_map().empty());
    }
  }
}

TEST_F(GraphHealthTest, ReportShape) {
  GraphValidationReport r;
  r.dangling_edges = 2;
  // A mismatch is a flag in the struct but a number in the JSON: true prints as 1, false as 0.
  r.degree_index_mismatch = true;
  EXPECT_EQ(json_dump(r.to_json()),
            R"({"dangling_edges":2,"degree_index_mismatches":1,"duplicate_edges":0,"incoming_index_mismatches":0,)"
            R"("label_index_mismatches":0,"valid":false})");
  EXPECT_EQ(json_dump(GraphRepairReport{3, 1}.to_json()),
            R"({"rebuilt_indexes":true,"removed_dangling_edges":3,"removed_duplicate_edges":1})");
}

TEST_F(GraphHealthTest, FindsPlantedFaultsThatRepairRemoves) {
  struct Case {
    const char* name;
    std::function<void(Corrupt&)> plant;
    // Initialised in the order dangling, duplicate, incoming, degree, label, so {0, 0, false,
    // true, false} expects an in-degree mismatch alone.
    GraphValidationReport expected;
    GraphRepairReport repaired;
  };
  const std::vector<Case> cases = {
      {"edge to a missing node",
       [](Corrupt& c) { c.out()[1].push_back(EdgeRecord{"x", nullptr, 99, 1.0f}); },
       {1, 0, false, false, false}, {1, 0}},
      {"source that is not a node",
       [](Corrupt& c) {
         // All three edges count as dangling because their source is missing, though targets 1 and
         // 2 exist. The two x edges to 1 are not also counted as duplicates, hence {3, 0}.
         c.out()[77] = {EdgeRecord{"x", nullptr, 1, 1.0f}, EdgeRecord{"x", nullptr, 1, 2.0f},
                        EdgeRecord{"y", nullptr, 2, 1.0f}};
       },
       {3, 0, false, false, false}, {3, 0}},
      {"duplicate edges",
       [](Corrupt& c) {
         // build already linked 1 to 2 under x, so two more copies make two surplus edges.
         // Differing weights do not make them distinct: source, target and label decide.
         c.out()[1].push_back(EdgeRecord{"x", nullptr, 2, 2.0f});
         c.out()[1].push_back(EdgeRecord{"x", nullptr, 2, 3.0f});
       },
       {0, 2, false, false, false}, {0, 2}},
      {"incoming index lost a source",
       [](Corrupt& c) { c.incoming()[2].clear(); },
       {0, 0, true, false, false}, {0, 0}},
      {"incoming index holds a stranger",
       [](Corrupt& c) { c.incoming()[3].push_back(4); },
       {0, 0, true, false, false}, {0, 0}},
      {"in-degree off by one",
       [](Corrupt& c) { ++c.degree()[2]; },
       {0, 0, false, true, false}, {0, 0}},
      {"in-degree of a node without edges",
       [](Corrupt& c) { c.degree()[4] = 1; },
       {0, 0, false, true, false}, {0, 0}},
      {"label directory lost a pair",
       [](Corrupt& c) { c.labels()["x"].remove(NodePair{2, 3}); },
       {0, 0, false, false, true}, {0, 0}},
      {"label directory holds a stranger",
       [](Corrupt& c) { c.labels()["w"].append(NodePair{1, 4}); },
       {0, 0, false, false, true}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so one fault cannot carry over into the next
    // case's counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = open();
    build(*db);
    {
      WriteGuard lock = write_lock_recover(db->store()->lock);
      Corrupt corrupt{*db->store()->table};
      c.plant(corrupt);
    }
    const GraphValidationReport r = db->validate_graph();
    EXPECT_EQ(r.dangling_edges, c.expected.dangling_edges);
    EXPECT_EQ(r.duplicate_edges, c.expected.duplicate_edges);
    EXPECT_EQ(r.incoming_index_mismatch, c.expected.incoming_index_mismatch);
    EXPECT_EQ(r.degree_index_mismatch, c.expected.degree_index_mismatch);
    EXPECT_EQ(r.label_index_mismatch, c.expected.label_index_mismatch);
    EXPECT_FALSE(r.valid());

    const GraphRepairReport repaired = db->repair_graph_indexes();
    EXPECT_EQ(repaired.removed_dangling_edges, c.repaired.removed_dangling_edges);
    EXPECT_EQ(repaired.removed_duplicate_edges, c.repaired.removed_duplicate_edges);
    EXPECT_TRUE(db->validate_graph().valid()) << json_dump(db->validate_graph().to_json());
    // The repair is flushed: the log is empty and the files hold it.
    EXPECT_EQ(fs::file_size(db->path() + ".wal"), kWalHeaderBytes);
    // Dropping the handle first makes the next open load from the files, so the second check
    // covers what was stored, not the repaired memory.
    db.reset();
    EXPECT_TRUE(open()->validate_graph().valid());
  }
}

TEST_F(GraphHealthTest, RepairRefusalsAndAClosedHandle) {
  {
    auto db = open();
    build(*db);
    db->close();
    {
      WriteGuard lock = write_lock_recover(db->store()->lock);
      // The table stays reachable after close, so a fault can still be planted and repaired in
      // memory.
      Corrupt{*db->store()->table}.out()[1].push_back(EdgeRecord{"x", nullptr, 99, 1.0f});
    }
    try {
      db->repair_graph_indexes();
      FAIL();
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.message(), "数据库已关闭 (Database closed)");
    }
    // Repaired in memory all the same, and validation needs no gate.
    EXPECT_TRUE(db->validate_graph().valid());
  }
  auto reader = open(AccessMode::ReadOnly);
  try {
    reader->repair_graph_indexes();
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.message(), "只读数据库不允许执行操作 (Read-only database operation denied): repair_graph_indexes");
  }
}

}  // namespace
}  // namespace zorvanedb
