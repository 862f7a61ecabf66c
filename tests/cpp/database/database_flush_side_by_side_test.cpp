// A flush through a FileOps that may be called from several threads writes
// its independent files side by side. Its generation must be the one the
// flush writes in order, byte for byte and name for name, and a failure of
// any one file must end it as the in-order flush ends: the same error text,
// the same files left, and a store that opens to what was written.
//
// The in-order road is the reference: a PosixFileOps subclass that does not
// say it may be called from several threads (the flush then writes one file
// after another, as it always did).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "database/database.hpp"
#include "database/store_lock.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using test::message_of;
using test::snapshot_of;
using test::StepOps;
using test::StoreSnapshot;
using Db = Database<float>;

constexpr uint64_t kDim = 8;

class InOrderOps : public PosixFileOps {};

PayloadArg payload(Json v) { return PayloadArg{std::move(v), false}; }

std::unique_ptr<Db> open_db(const std::string& path) {
  OpenOptions o;
  o.dim = kDim;
  return Db::open(path, o);
}

// Every file of a directory (the lock file included) by name.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

// The same randomised store, built step by step on any number of handles:
// payloads of several shapes, vectors, edges, deletes and updates, every
// kind of property index (the unique ones flush as they are made) and a
// text index.
class Script {
 public:
  explicit Script(uint32_t seed) : rng_(seed) {}

  void fill(Db& db, int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<float> v(kDim);
      for (float& x : v) x = static_cast<float>(pick(2000)) / 1000.0f - 1.0f;
      Json p = {{"uid", next_uid_++}, {"city", "c" + std::to_string(pick(7))}, {"bucket", pick(5)}};
      if (pick(3) != 0) p["n"] = pick(3) == 0 ? Json(pick(100) * 0.25) : Json(pick(1000));
      std::string name;
      for (int k = 0, len = 2 + pick(12); k < len; ++k) name.push_back(static_cast<char>('a' + pick(6)));
      p["name"] = name;
      if (pick(4) == 0) p["tags"] = Json::array({pick(3), "t" + std::to_string(pick(3))});
      ids_.push_back(db.insert(v, payload(p)));
    }
  }
  void link(Db& db, int count) {
    for (int i = 0; i < count; ++i) {
      const NodeId a = ids_[static_cast<size_t>(pick(static_cast<int>(ids_.size())))];
      const NodeId b = ids_[static_cast<size_t>(pick(static_cast<int>(ids_.size())))];
      if (a == b) continue;
      db.link(a, b, pick(2) == 0 ? "knows" : "likes", static_cast<float>(pick(10)) / 4.0f);
    }
  }
  void remove(Db& db, int count) {
    for (int i = 0; i < count && ids_.size() > 1; ++i) {
      const size_t at = static_cast<size_t>(pick(static_cast<int>(ids_.size())));
      db.delete_node(ids_[at]);
      ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  void update(Db& db, int count) {
    for (int i = 0; i < count; ++i) {
      const NodeId id = ids_[static_cast<size_t>(pick(static_cast<int>(ids_.size())))];
      db.update_payload(id, payload({{"uid", next_uid_++}, {"city", "u" + std::to_string(pick(3))}, {"n", pick(9)}}));
    }
  }
  void index(Db& db) {
    db.create_index("city");
    db.create_ordered_index("n");
    db.create_composite_index({"bucket", "city"});
    db.create_bitmap_index("bucket");
    db.create_ngram_index("name");
    db.create_unique_index("uid");
    db.create_unique_composite_index({"uid", "city"});
    for (size_t i = 0; i < ids_.size(); i += 3) db.index_text(ids_[i], "word" + std::to_string(pick(20)) + " common");
    db.build_text_index();
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::mt19937 rng_;
  std::vector<NodeId> ids_;
  int next_uid_ = 1;
};

class DatabaseFlushSideBySideTest : public test::TempDirTest {
 protected:
  fs::path dir(const std::string& name) {
    const fs::path d = path(name);
    fs::create_directories(d);
    return d;
  }
};

TEST_F(DatabaseFlushSideBySideTest, GenerationsMatchTheInOrderFlushByteForByte) {
  ASSERT_FALSE(InOrderOps().allows_concurrent_calls());
  ASSERT_TRUE(default_file_ops().allows_concurrent_calls());
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const fs::path in_order_dir = dir("in_order_" + std::to_string(seed));
    const fs::path side_dir = dir("side_" + std::to_string(seed));
    auto in_order = open_db((in_order_dir / "db").string());
    auto side = open_db((side_dir / "db").string());
    InOrderOps in_order_ops;
    Script in_order_script(seed);
    Script side_script(seed);
    // Each round's changes on both handles, then one flush each: the
    // reference in order, the other side by side.
    auto round = [&](const std::function<void(Script&, Db&)>& change, bool save_vector_index) {
      change(in_order_script, *in_order);
      change(side_script, *side);
      in_order->flush(in_order_ops, save_vector_index);
      side->flush(default_file_ops(), save_vector_index);
      const auto expected = files_of(in_order_dir);
      const auto actual = files_of(side_dir);
      ASSERT_EQ(names_of(expected), names_of(actual));
      for (const auto& [name, bytes] : expected) {
        EXPECT_TRUE(bytes == actual.at(name)) << name << " differs";
      }
    };
    round([](Script& s, Db& db) { s.fill(db, 200); s.link(db, 300); }, false);
    // A vector index too: a build on several threads need not repeat
    // itself, so both handles get a copy of one build.
    auto same_vector_index = [&](Script&, Db& db) {
      WriteGuard lock = write_lock_recover(db.store()->lock);
      if (&db == in_order.get()) {
        (void)db.store()->table->rebuild_quiver_index();
      } else {
        ReadGuard other = read_lock_recover(in_order->store()->lock);
        db.store()->table->install_quiver_index(*in_order->store()->table->quiver_index());
      }
    };
    round([](Script& s, Db& db) { s.index(db); s.fill(db, 20); }, false);
    round([&](Script& s, Db& db) { s.remove(db, 30); s.update(db, 20); s.fill(db, 40); s.link(db, 50);
                                   same_vector_index(s, db); }, true);
    for (const char* f : {"db.pidx", "db.text", "db.quiver", "db.quiver.meta", "db.flush_ok"}) {
      EXPECT_TRUE(fs::exists(side_dir / f)) << f;
    }
    round([](Script& s, Db& db) { db.drop_index("city"); s.remove(db, 1); }, false);
    // Only the index set changes: the data files are written again from an
    // unchanged store.
    round([](Script&, Db& db) { db.create_index("name"); }, false);
    round([](Script&, Db& db) { db.drop_bitmap_index("bucket"); }, false);
  }
}

// What a store holds, as a reopened handle sees it.
struct Seen {
  StoreSnapshot store;
  std::vector<FieldList> unique;
  bool operator==(const Seen&) const = default;
};

Seen seen_in(Db& db) {
  Seen s;
  s.unique = db.list_unique_indexes();
  ReadGuard lock = read_lock_recover(db.store()->lock);
  s.store = snapshot_of(*db.store()->table);
  return s;
}

TEST_F(DatabaseFlushSideBySideTest, AFailedFileEndsTheFlushAsInOrder) {
  // The step named fails; "{g}" is the generation the flush writes. Before
  // the marker, the previous generation stays with its log; after it, the
  // property index sidecar's failure ends a flush whose generation is in
  // place.
  const std::vector<std::string> faults = {
      "open_for_write {db}.tmp",          "open_for_write {db}.pld.{g}.tmp",
      "rename {db}.tmp ->",               "rename {db}.pld.{g}.tmp ->",
      "open_for_write {db}.flush_ok.tmp", "open_for_write {db}.pidx.tmp",
      "rename {db}.pidx.tmp ->",
  };
  int run = 0;
  for (const std::string& pattern : faults) {
    SCOPED_TRACE(pattern);
    struct Outcome {
      std::string message;
      std::vector<std::string> names;
      Seen reopened;
      Seen live;
    };
    auto outcome = [&](bool overlap) {
      const fs::path d = dir("run_" + std::to_string(run++));
      const std::string db_path = (d / "db").string();
      auto db = open_db(db_path);
      Script script(7);
      script.fill(*db, 120);
      script.link(*db, 150);
      script.index(*db);
      db->flush(default_file_ops(), true);
      script.remove(*db, 10);
      script.update(*db, 10);
      script.fill(*db, 15);
      uint64_t generation = 0;
      for (const auto& entry : fs::directory_iterator(d)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("db.pld.", 0) == 0) generation = std::stoull(name.substr(7)) + 1;
      }
      std::string step = pattern;
      step.replace(step.find("{db}"), 4, db_path);
      if (const size_t g = step.find("{g}"); g != std::string::npos) step.replace(g, 3, std::to_string(generation));
      StepOps ops(step);
      if (overlap) ops.allow_overlap();
      Outcome out;
      out.message = message_of([&] { db->flush(ops, true); });
      EXPECT_TRUE(std::any_of(ops.trace().begin(), ops.trace().end(),
                              [&](const std::string& t) { return t.rfind(step, 0) == 0; }))
          << "the fault was never reached";
      // The files as the failure left them, opened elsewhere (this handle
      // would flush again at close).
      const fs::path copy = dir("copy_" + std::to_string(run++));
      for (const auto& entry : fs::directory_iterator(d)) fs::copy_file(entry.path(), copy / entry.path().filename());
      out.names = names_of(files_of(copy));
      out.live = seen_in(*db);
      auto reopened = open_db((copy / "db").string());
      out.reopened = seen_in(*reopened);
      reopened->close();
      db->close();
      return out;
    };
    const Outcome in_order = outcome(false);
    const Outcome side = outcome(true);
    EXPECT_NE(in_order.message, "no error");
    EXPECT_EQ(side.message, in_order.message);
    EXPECT_EQ(side.names, in_order.names);
    EXPECT_TRUE(side.reopened == side.live) << "reopened " << side.reopened.store.describe() << "\nlive "
                                            << side.live.store.describe();
    EXPECT_TRUE(in_order.reopened == in_order.live);
  }
}

}  // namespace
}  // namespace zorvanedb
