// A flush interrupted at any step, by a crash or by a failing file
// operation, leaves exactly the previous generation with the log that leads
// from it to the store, or exactly the new generation with an empty log.
//
// Each case runs the flush once per step: the file layer kills the process
// (a forked child) or fails the call at step k, for k = 1, 2, ... until the
// flush runs to its end. The next read-write open's recovery then runs and
// the files are loaded read-write and read-only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "common/error.hpp"
#include "index/property/property_index_sidecar.hpp"
#include "storage/files/flush.hpp"
#include "storage/files/load.hpp"
#include "storage/files/sidecar_meta.hpp"
#include "storage/wal/wal_recovery.hpp"
#include "storage/wal/wal_writer.hpp"
#include "fork_test_util.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

using test::snapshot_of;
using test::StepOps;
using test::StoreSnapshot;

constexpr uint64_t kDim = 3;

struct Scenario {
  const char* name;
  bool has_base;                                 // a generation exists before the flush
  std::function<void(MemTable<float>&)> base;    // what that generation holds
  std::function<void(MemTable<float>&)> change;  // what the flush must add
  StorageMode base_layout = StorageMode::Mmap;   // how that generation was written
  bool indexed = false;                          // the store keeps a vector index
};

void full_sample(MemTable<float>& s) {
  test::fill_sample(s);
  s.insert_node(8, test::vector_for<float>(kDim, 8), test::json(R"({"fills":"the free slot"})"));
}

// Nodes with values for every kind of property index, and the indexes.
void indexed_sample(MemTable<float>& s) {
  full_sample(s);
  for (NodeId id = 200; id < 206; ++id) {
    s.insert_node(id, test::vector_for<float>(kDim, id),
                  Json{{"k", id % 2}, {"s", "abc" + std::to_string(id)}, {"u", id}});
  }
  PropertyIndexSet& set = s.property_indexes();
  const NodeSource nodes = s.node_source();
  set.build_hash_index("k", nodes);
  set.build_ordered_index("u", nodes);
  set.build_composite_index({"k", "u"}, nodes);
  set.build_bitmap_index("k", nodes);
  set.build_ngram_index("s", nodes);
  set.build_unique_index("u", nodes);
}

// Enough nodes that the changes below stay within the vector index's
// quarter rule, and the index over them.
void vector_indexed_sample(MemTable<float>& s) {
  full_sample(s);
  for (NodeId id = 300; id < 340; ++id) s.insert_node(id, test::vector_for<float>(kDim, id), Json());
  ASSERT_GT(s.rebuild_quiver_index(), 0u);
}

const std::vector<PropertyIndexDefinition> kIndexedDefinitions = {
    {{"k"}, PropertyIndexKind::Hash},      {{"k"}, PropertyIndexKind::Bitmap}, {{"k", "u"}, PropertyIndexKind::Composite},
    {{"s"}, PropertyIndexKind::Ngram},     {{"u"}, PropertyIndexKind::Hash},   {{"u"}, PropertyIndexKind::Ordered}};

const Scenario kScenarios[] = {
    {"append", true, full_sample,
     [](MemTable<float>& s) {
       // Only new slots and non-vector changes: the delta is appended.
       s.insert_node(100, test::vector_for<float>(kDim, 100), test::json(R"({"new":1})"));
       s.insert_node(101, test::vector_for<float>(kDim, 101), Json());
       s.add_edge(100, 1, "in", 2.0f, test::json(R"({"m":true})"));
       s.update_payload(2, test::json(R"(["changed"])"));
       s.remove_edge_label(1, 2, "likes");
     }},
    {"full rewrite", true, full_sample,
     [](MemTable<float>& s) {
       s.update_vector(2, test::vector_for<float>(kDim, 77));
       s.delete_node(5);
       s.insert_node(102, test::vector_for<float>(kDim, 102), Json());
     }},
    {"payload update only", true, full_sample,
     // The main and vector files come out byte for byte as before; only the
     // payload sidecar differs.
     [](MemTable<float>& s) { s.update_payload(6, test::json(R"({"only":"the sidecar changes"})")); }},
    {"first flush", false, [](MemTable<float>&) {}, full_sample},
    {"over an inline-layout file", true, full_sample,
     [](MemTable<float>& s) { s.insert_node(103, test::vector_for<float>(kDim, 103), test::json("[103]")); },
     StorageMode::Rom},
    {"with property indexes", true, indexed_sample,
     [](MemTable<float>& s) {
       s.insert_node(210, test::vector_for<float>(kDim, 210), Json{{"k", 1}, {"s", "zzabc"}, {"u", 210}});
       s.update_payload(201, Json{{"k", 5}, {"s", "changed"}, {"u", 999}});
       s.delete_node(202);
     }},
    {"with a vector index", true, vector_indexed_sample,
     [](MemTable<float>& s) {
       // Loaded with the base's index, which the writes keep up.
       s.insert_node(104, test::vector_for<float>(kDim, 104), Json());
       s.update_vector(2, test::vector_for<float>(kDim, 78));
       s.delete_node(301);
     },
     StorageMode::Mmap, true},
};

// A loaded vector index belongs to the loaded generation: its live entries
// are exactly the live nodes, each with the code of the node's vector.
void expect_index_of_store(const MemTable<float>& store) {
  const std::optional<QuiverIndex>& q = store.quiver_index();
  if (!q) return;
  std::vector<NodeId> live;
  for (uint32_t i = 0; i < q->size(); ++i) {
    if (q->is_deleted(i)) continue;
    const NodeId id = q->external_ids[i];
    live.push_back(id);
    const auto v = store.vector_of(id);
    ASSERT_TRUE(v.has_value()) << "index entry of a node the store lacks: " << id;
    const BqQueryCode code = encode_bq_query(*v);
    EXPECT_EQ(q->codes.sign(i)[0], code.sign[0]) << "id " << id;
    EXPECT_EQ(q->codes.strong(i)[0], code.strong[0]) << "id " << id;
  }
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, store.sorted_node_ids());
}

// Every index the store holds equals one built again from its own nodes:
// whichever generation a crash leaves, its ".pidx" (or the rebuild from a
// stale one) answers every lookup as the store's payloads do. A store with
// indexes has them all, with the unique constraint.
void expect_indexes_current(const MemTable<float>& store, bool mapped) {
  const PropertyIndexSet& set = store.property_indexes();
  const std::vector<PropertyIndexDefinition> defs = set.index_definitions();
  if (defs.empty()) return;
  EXPECT_EQ(defs, kIndexedDefinitions);
  EXPECT_EQ(set.unique_constraints(), std::vector<FieldList>{{"u"}});
  PropertyIndexSet fresh;
  const NodeSource nodes = store.node_source();
  fresh.build_hash_index("k", nodes);
  fresh.build_hash_index("u", nodes);
  fresh.build_ordered_index("u", nodes);
  fresh.build_composite_index({"k", "u"}, nodes);
  fresh.build_bitmap_index("k", nodes);
  fresh.build_ngram_index("s", nodes);
  fresh.build_unique_index("u", nodes);
  if (!mapped) {
    EXPECT_TRUE(encode_property_index_sidecar(set, 0, 0, 0) == encode_property_index_sidecar(fresh, 0, 0, 0));
    return;
  }
  for (const Json& k : {Json(0), Json(1), Json(5)}) EXPECT_EQ(set.hash_lookup("k", k), fresh.hash_lookup("k", k));
  for (NodeId u : {200, 201, 202, 210, 999}) EXPECT_EQ(set.hash_lookup("u", u), fresh.hash_lookup("u", u));
  EXPECT_EQ(set.ordered_scan("u", false), fresh.ordered_scan("u", false));
  EXPECT_EQ(set.ngram_substring_lookup("s", "abc"), fresh.ngram_substring_lookup("s", "abc"));
}

class FlushCrashTest : public test::TempDirTest {
 protected:
  struct Outcome {
    std::optional<StoreSnapshot> state;  // nothing: no main file
    bool log_pending = false;
    bool index_loaded = false;
  };

  // A database holding the scenario's base generation and a log with a
  // record standing for the acknowledged writes of the change.
  std::string prepare(const Scenario& sc, uint64_t run) {
    const std::filesystem::path sub = dir_ / ("run" + std::to_string(run));
    std::filesystem::create_directory(sub);
    const std::string db = (sub / "db.zdb").string();
    if (sc.has_base) {
      MemTable<float> base(kDim);
      sc.base(base);
      StepOps no_faults;
      EXPECT_TRUE(flush_to_disk(base, db, sc.base_layout, {}, no_faults));
      // A saved text index bound to that generation.
      std::ofstream(db + ".text") << "text index";
      write_text_index_meta(db);
    }
    StepOps no_faults;
    WalWriter wal = WalWriter::open(db, SyncMode::Full, no_faults);
    wal.append(WalEntry<float>(wal::UpdatePayload{1, "{}"}));
    wal.close();
    return db;
  }

  // The store that is flushed: loaded from the base generation (so its pool
  // maps the vector file), then changed.
  static std::unique_ptr<MemTable<float>> changed_store(const Scenario& sc, const std::string& db) {
    auto store = sc.has_base ? load_main_file<float>(db, LoadOptions{}) : std::make_unique<MemTable<float>>(kDim);
    sc.change(*store);
    return store;
  }

  // Flushes with the log reset bound to a writer on the same file layer;
  // the layer triggers `action` at step k (0: never). True when the flush
  // returned normally.
  static bool flush_with_fault(MemTable<float>& store, const std::string& db, uint64_t k, StepOps::Action action) {
    StepOps ops;
    WalWriter wal = WalWriter::open(db, SyncMode::Full, ops);
    if (k != 0) ops.arm(k, action);
    FlushLogReset reset;
    reset.prepare = [&wal] { wal.prepare_reset(); };
    reset.commit = [&wal] { wal.commit_reset(); };
    reset.holds_records = [&wal] { return wal.committed_length() > kWalHeaderBytes; };
    bool returned = true;
    try {
      flush_to_disk(store, db, StorageMode::Mmap, reset, ops);
    } catch (const DatabaseError&) {
      returned = false;
    }
    ops.disarm();  // the writer's own closing is not part of the flush
    return returned;
  }

  // The steps an undisturbed flush of the scenario takes.
  uint64_t count_steps(const Scenario& sc, uint64_t run) {
    const std::string db = prepare(sc, run);
    auto store = changed_store(sc, db);
    StepOps ops;
    WalWriter wal = WalWriter::open(db, SyncMode::Full, ops);
    const uint64_t before = ops.steps();
    FlushLogReset reset;
    reset.prepare = [&wal] { wal.prepare_reset(); };
    reset.commit = [&wal] { wal.commit_reset(); };
    EXPECT_TRUE(flush_to_disk(*store, db, StorageMode::Mmap, reset, ops));
    return ops.steps() - before;
  }

  // What the next read-write open finds, after its recovery; the read-only
  // load of the same files must agree.
  static Outcome recover_and_load(const std::string& db) {
    recover_interrupted_flush(db);
    Outcome out;
    out.log_pending = wal_has_pending_records(db);
    EXPECT_FALSE(std::filesystem::exists(db + ".prev"));
    EXPECT_FALSE(std::filesystem::exists(db + ".vec.prev"));
    EXPECT_FALSE(std::filesystem::exists(db + ".wal.next"));
    if (!std::filesystem::exists(db)) {
      EXPECT_FALSE(std::filesystem::exists(db + ".vec"));
      return out;
    }
    // The text index stays bound to whichever generation is in place.
    if (std::filesystem::exists(db + ".text")) {
      EXPECT_TRUE(check_text_index_meta(db));
    }
    auto loaded = load_main_file<float>(db, LoadOptions{});
    out.state = snapshot_of(*loaded);
    out.index_loaded = loaded->quiver_index().has_value();
    expect_index_of_store(*loaded);
    expect_indexes_current(*loaded, false);
    LoadOptions ro;
    ro.read_write = false;
    ro.reader = true;
    auto reader = load_main_file<float>(db, ro);
    EXPECT_SAME_STORE(*out.state, snapshot_of(*reader));
    expect_indexes_current(*reader, true);
    return out;
  }

  struct Expected {
    std::optional<StoreSnapshot> old_state;
    StoreSnapshot new_state;
  };
  static Expected expected(const Scenario& sc) {
    MemTable<float> store(kDim);
    Expected e;
    sc.base(store);
    if (sc.has_base) e.old_state = snapshot_of(store);
    sc.change(store);
    e.new_state = snapshot_of(store);
    return e;
  }

  // Old generation with the log still pending, or new generation with an
  // empty log; returns which.
  static bool is_new(const Outcome& got, const Expected& want) {
    const bool matches_new = got.state && *got.state == want.new_state;
    const bool matches_old = got.state == want.old_state;
    EXPECT_TRUE(matches_new || matches_old)
        << (got.state ? got.state->describe() : std::string("no database")) << "\nnew "
        << want.new_state.describe();
    EXPECT_EQ(got.log_pending, !matches_new) << "the log must be reset exactly when the new generation is in place";
    return matches_new;
  }
};

TEST_F(FlushCrashTest, KilledAtEveryStepLeavesTheOldOrTheNewGeneration) {
  uint64_t run = 0;
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    const Expected want = expected(sc);
    const uint64_t steps = count_steps(sc, ++run);
    bool saw_old = false;
    bool saw_new = false;
    for (uint64_t k = 1; k <= steps + 1; ++k) {
      SCOPED_TRACE("killed at step " + std::to_string(k) + " of " + std::to_string(steps));
      const std::string db = prepare(sc, ++run);
      const pid_t pid = test::fork_with_workers_joined();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        try {
          auto store = changed_store(sc, db);
          ::_exit(flush_with_fault(*store, db, k, StepOps::Action::Kill) ? 0 : 3);
        } catch (...) {
          ::_exit(4);
        }
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (k <= steps) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
      } else {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
      }
      const Outcome got = recover_and_load(db);
      (is_new(got, want) ? saw_new : saw_old) = true;
      // A flush that ran to its end leaves the index it saved.
      if (sc.indexed && k > steps) {
        EXPECT_TRUE(got.index_loaded);
      }
    }
    EXPECT_TRUE(saw_old);
    EXPECT_TRUE(saw_new);
  }
}

// The same with failing calls inside one process: after the failure either
// the next open recovers the old or the new generation, or the process goes
// on and its next flush writes the new generation with an empty log.
TEST_F(FlushCrashTest, FailedAtEveryStepThenRecoveredOrFlushedAgain) {
  uint64_t run = 0;
  for (const Scenario& sc : kScenarios) {
    SCOPED_TRACE(sc.name);
    const Expected want = expected(sc);
    const uint64_t steps = count_steps(sc, ++run);
    for (uint64_t k = 1; k <= steps; ++k) {
      SCOPED_TRACE("failed at step " + std::to_string(k) + " of " + std::to_string(steps));

      const std::string crashed = prepare(sc, ++run);
      {
        auto store = changed_store(sc, crashed);
        (void)flush_with_fault(*store, crashed, k, StepOps::Action::Fail);
      }
      (void)is_new(recover_and_load(crashed), want);

      const std::string retried = prepare(sc, ++run);
      {
        auto store = changed_store(sc, retried);
        (void)flush_with_fault(*store, retried, k, StepOps::Action::Fail);
        EXPECT_TRUE(flush_with_fault(*store, retried, 0, StepOps::Action::Fail));
        EXPECT_SAME_STORE(want.new_state, snapshot_of(*store));
      }
      EXPECT_TRUE(is_new(recover_and_load(retried), want));
    }
  }
}

// Without a kept main file there is no interrupted flush: a prepared log
// that never committed and a stray kept vector file go, nothing else moves.
// Kept files that are not the marker's generation are left for the load to
// judge.
TEST_F(FlushCrashTest, RecoveryTouchesOnlyWhatItCanJudge) {
  const std::string db = prepare(kScenarios[0], 1);
  std::ofstream(db + ".wal.next") << "ZVWL";
  std::ofstream(db + ".vec.prev") << "stray";
  const std::string log_before = read_file(db + ".wal");
  recover_interrupted_flush(db);
  EXPECT_FALSE(std::filesystem::exists(db + ".wal.next"));
  EXPECT_FALSE(std::filesystem::exists(db + ".vec.prev"));
  EXPECT_EQ(read_file(db + ".wal"), log_before);

  std::ofstream(db + ".prev") << "not the marker's main file";
  std::ofstream(db + ".wal.next") << "ZVWL";
  const std::string main_before = read_file(db);
  recover_interrupted_flush(db);  // the marker matches the current files: committed
  EXPECT_FALSE(std::filesystem::exists(db + ".prev"));
  EXPECT_EQ(read_file(db + ".wal"), "ZVWL");

  std::string main = main_before;
  main[60] ^= 1;
  std::ofstream(db, std::ios::binary | std::ios::trunc) << main;
  std::ofstream(db + ".prev") << "not the marker's main file either";
  recover_interrupted_flush(db);
  EXPECT_EQ(read_file(db), main);
  EXPECT_TRUE(std::filesystem::exists(db + ".prev"));
}

}  // namespace
}  // namespace zorvanedb
