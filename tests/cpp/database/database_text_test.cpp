// The text index of a database across flushes, opens and crashes: which
// handle saves it, how a handle that did not load it merges into the saved
// one, and what a failed or interrupted save leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "database/database.hpp"
#include "index/text/text.hpp"
#include "storage/files/sidecar_meta.hpp"
#include "store_files_test_util.hpp"
#include "test_util.hpp"
#include "fork_test_util.hpp"

namespace zorvanedb {
namespace {

using Db = Database<float>;
using Ids = std::vector<NodeId>;
const std::vector<float> kVec = {1, 2};

class DatabaseTextTest : public test::TempDirTest {
 protected:
  std::string db_path(const std::string& dir = "") const { return path(dir.empty() ? "db" : dir + "/db"); }

  std::unique_ptr<Db> open(bool load_text, const std::string& dir = "") {
    OpenOptions o;
    o.dim = 2;
    o.load_text_index = load_text;
    return Db::open(db_path(dir), o);
  }

  static TextIndex::Contents contents(Db& db) {
    ReadGuard lock = read_lock_recover(db.store()->lock);
    return db.store()->table->text_index().contents();
  }

  // Nodes 1 to 4; node 1 "apple pie", node 2 keyword "fruit", node 3
  // "pear"; closed (and so saved).
  void make_base(const std::string& dir = "") {
    if (!dir.empty()) std::filesystem::create_directories(path(dir));
    auto db = open(true, dir);
    for (NodeId id = 1; id <= 4; ++id) db->insert_with_id(id, kVec, PayloadArg{Json(), false});
    db->index_text(1, "apple pie");
    db->index_keyword(2, "Fruit");
    db->index_text(3, "pear");
    db->close();
  }

  // Copies "base" to a fresh "work", runs `child` in a forked process on it
  // (exit 0 when it returns, 4 when it throws) and returns the wait status.
  int run_child_on_copy(const std::function<void()>& child) {
    std::filesystem::remove_all(path("work"));
    std::filesystem::copy(path("base"), path("work"));
    const pid_t pid = test::fork_with_workers_joined();
    if (pid == 0) {
      try {
        child();
        ::_exit(0);
      } catch (...) {
        ::_exit(4);
      }
    }
    int status = -1;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }

  std::string text_bytes(const std::string& dir = "") const { return read_file(db_path(dir) + ".text"); }
  std::string meta_bytes(const std::string& dir = "") const { return read_file(db_path(dir) + ".text.meta"); }
};

TEST_F(DatabaseTextTest, DefaultOpenAndCloseLeaveBothFilesByteIdentical) {
  make_base();
  const std::string text = text_bytes();
  const std::string meta = meta_bytes();
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(meta.size(), 32u);
  open(false)->close();
  EXPECT_EQ(text_bytes(), text);
  EXPECT_EQ(meta_bytes(), meta);

  // A handle that changes only other things keeps ".text" and rebinds it.
  auto db = open(false);
  db->insert_with_id(10, kVec, PayloadArg{Json(), false});
  db->close();
  EXPECT_EQ(text_bytes(), text);
  EXPECT_TRUE(check_text_index_meta(db_path()));
  EXPECT_EQ(contents(*open(true)), TextIndex::Contents({{{"fruit", {2}}},
                                                         {{"apple", {{1, 1}}}, {"pear", {{3, 1}}}, {"pie", {{1, 1}}}},
                                                         {{1, 2}, {3, 1}}}));
}

// The pair of the base generation, put back after the keyword "fruit"
// moved from node 2 to node 4 (node 2 deleted and created again, without
// text): the main file keeps its size and the old pair agrees with itself,
// so only the generation binding tells it from the current one.
TEST_F(DatabaseTextTest, APairOfAnEarlierGenerationIsRejected) {
  make_base();
  const std::string old_text = text_bytes();
  const std::string old_meta = meta_bytes();
  const uint64_t old_main = std::filesystem::file_size(db_path());
  {
    auto db = open(true);
    db->delete_node(2);
    db->insert_with_id(2, kVec, PayloadArg{Json(), false});
    db->index_keyword(4, "Fruit");
    // A vector index of this generation too, so that an open under the
    // Error policy gets as far as the text index.
    {
      WriteGuard lock = write_lock_recover(db->store()->lock);
      db->store()->table->rebuild_quiver_index();
    }
    db->close();
  }
  ASSERT_EQ(std::filesystem::file_size(db_path()), old_main);
  auto open_with = [&](MissingIndexPolicy policy) {
    OpenOptions o;
    o.dim = 2;
    o.load_text_index = true;
    o.missing_index_policy = policy;
    return Db::open(db_path(), o);
  };
  auto put_back = [&](const std::string& meta) {
    write_file("db.text", old_text);
    write_file("db.text.meta", meta);
  };
  const TextIndex::Contents stale{{{"fruit", {2}}},
                                  {{"apple", {{1, 1}}}, {"pear", {{3, 1}}}, {"pie", {{1, 1}}}},
                                  {{1, 2}, {3, 1}}};
  for (const MissingIndexPolicy policy : {MissingIndexPolicy::Fallback, MissingIndexPolicy::BuildInMemory}) {
    put_back(old_meta);
    auto db = open_with(policy);
    EXPECT_EQ(contents(*db), TextIndex::Contents{});
    db.reset();
    EXPECT_EQ(text_bytes(), old_text);  // a rejected text index is never deleted
  }
  put_back(old_meta);
  try {
    (void)open_with(MissingIndexPolicy::Error);
    ADD_FAILURE() << "opened";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.message(), DatabaseError(err::ImmutableGenerationInvalid{"TextIndex sidecar 元数据不匹配"}).message());
  }
  // Bound by a version-1 record, the stale pair loads as it always did.
  TextIndexMeta v1 = *decode_text_index_meta({reinterpret_cast<const uint8_t*>(old_meta.data()), old_meta.size()});
  ASSERT_TRUE(v1.marker_crc32.has_value());
  v1.marker_crc32.reset();
  const auto bytes = encode_text_index_meta(v1);
  put_back(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(contents(*open_with(MissingIndexPolicy::Error)), stale);
}

TEST_F(DatabaseTextTest, NonLoadingHandleMergesIntoTheSavedIndex) {
  make_base();
  {
    auto db = open(false);
    db->index_keyword(2, "snack");
    db->delete_node(3);
    db->insert_with_id(3, kVec, PayloadArg{Json(), false});  // re-created: no text
    db->index_text(99, "unknown ids change nothing");
    db->close();
  }
  auto db = open(true);
  const TextIndex::Contents c = contents(*db);
  EXPECT_EQ(c.keywords, (decltype(c.keywords){{"fruit", {2}}, {"snack", {2}}}));
  EXPECT_EQ(c.terms, (decltype(c.terms){{"apple", {{1, 1}}}, {"pie", {{1, 1}}}}));
  EXPECT_EQ(c.doc_lengths, (decltype(c.doc_lengths){{1, 2}}));
  // Loaded and ready: the matcher was built by the load.
  ReadGuard lock = read_lock_recover(db->store()->lock);
  EXPECT_EQ(db->store()->table->text_index().match_keywords("a snack").at(2), 1.0f);
}

// The ".text" reader refuses keys that are not UTF-8, so such a key must
// never get into the index: both changes refuse it up front (as the Python
// binding does before any other check), change nothing, and what the handle
// saves loads again.
TEST_F(DatabaseTextTest, TextThatIsNotUtf8IsRefusedAndTheSavedIndexStillLoads) {
  make_base();
  const std::string refused = std::string("无效输入 (Invalid input): ") + kTextNotUtf8;
  const std::vector<std::string> bad = {"\xff", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80", "ok \xf4\x90\x80\x80 ok"};
  auto expect_refused = [&](const std::function<void()>& call, const std::string& what) {
    try {
      call();
      ADD_FAILURE() << what << " accepted";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.message(), refused) << what;
    }
  };
  {
    auto db = open(true);
    const TextIndex::Contents before = contents(*db);
    for (const std::string& text : bad) {
      expect_refused([&] { db->index_keyword(2, text); }, "keyword");
      expect_refused([&] { db->index_keyword(99, text); }, "keyword of an unknown id");
      expect_refused([&] { db->index_text(1, text); }, "text");
    }
    EXPECT_EQ(contents(*db), before);
    db->index_keyword(2, "Caf\xc3\xa9");  // valid UTF-8 goes in as before
    db->close();
  }
  auto db = open(true);
  const TextIndex::Contents c = contents(*db);
  EXPECT_EQ(c.keywords, (decltype(c.keywords){{"caf\xc3\xa9", {2}}, {"fruit", {2}}}));
  EXPECT_EQ(c.doc_lengths, (decltype(c.doc_lengths){{1, 2}, {3, 1}}));
}

TEST_F(DatabaseTextTest, CreatingAnIdBelowNextIdDropsItsSavedEntries) {
  make_base();
  {
    auto db = open(true);
    db->delete_node(4);
    db->close();
  }
  // Saved entries of an id that is not live (as an interrupted save can
  // leave them), bound to the current main file.
  {
    TextIndex saved = TextIndex::load(db_path() + ".text");
    saved.index_keyword(4, "stale");
    saved.index_text(4, "stale words");
    ASSERT_FALSE(saved.save(db_path() + ".text"));
    write_text_index_meta(db_path());
  }
  {
    auto db = open(false);
    db->insert_with_id(4, kVec, PayloadArg{Json(), false});  // below next_id: loads first
    db->close();
  }
  const TextIndex::Contents c = contents(*open(true));
  EXPECT_EQ(c.keywords, (decltype(c.keywords){{"fruit", {2}}}));
  EXPECT_EQ(c.doc_lengths, (decltype(c.doc_lengths){{1, 2}, {3, 1}}));
}

TEST_F(DatabaseTextTest, FailedSaveKeepsTheOldPairAndIsRetried) {
  make_base();
  const std::string text = text_bytes();
  auto db = open(true);
  db->index_text(4, "kiwi");
  {
    test::StepOps fail("open_for_write " + db_path() + ".text.tmp");
    db->flush(fail);
  }
  EXPECT_EQ(text_bytes(), text);
  EXPECT_TRUE(check_text_index_meta(db_path()));
  {
    test::StepOps fail("rename " + db_path() + ".text.tmp");
    db->flush(fail);
  }
  EXPECT_EQ(text_bytes(), text);
  EXPECT_TRUE(check_text_index_meta(db_path()));
  EXPECT_FALSE(std::filesystem::exists(db_path() + ".text.tmp"));
  EXPECT_FALSE(std::filesystem::exists(db_path() + ".text.meta.tmp"));
  db->flush();  // the pending save goes through
  EXPECT_NE(text_bytes(), text);
  db->close();
  EXPECT_EQ(contents(*open(true)).doc_lengths, (decltype(TextIndex::Contents::doc_lengths){{1, 2}, {3, 1}, {4, 1}}));
}

// A handle that did not load the index meets a saved file it cannot use:
// it starts from an empty index, and its save replaces the file.
TEST_F(DatabaseTextTest, LazyLoadOfAnUnusableSidecarStartsEmpty) {
  struct Case {
    const char* name;
    bool rebind;  // a record bound to the altered file: damaged, not rejected
  };
  for (const Case& c : {Case{"rejected", false}, Case{"damaged", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path(c.name));
    make_base(c.name);
    write_file(std::string(c.name) + "/db.text", "ZIDX not a text index");
    if (c.rebind) write_text_index_meta(db_path(c.name));
    {
      auto db = open(false, c.name);
      db->index_keyword(2, "Fresh");
      db->close();
    }
    EXPECT_TRUE(check_text_index_meta(db_path(c.name)));
    EXPECT_EQ(contents(*open(true, c.name)), TextIndex::Contents({{{"fresh", {2}}}, {}, {}}));
  }
}

// An operating-system error while reading the saved index fails the change
// before anything is logged or applied, and leaves the handle not loaded:
// once the file reads again, the next change loads it.
TEST_F(DatabaseTextTest, LazyLoadIoErrorFailsTheChange) {
  make_base();
  const std::string text = db_path() + ".text";
  const std::string saved = text_bytes();
  std::filesystem::remove(text);
  std::filesystem::create_symlink(text, text);  // opening it loops
  {
    auto db = open(false);
    const auto io_error = [](const std::function<void()>& change) {
      EXPECT_EQ(test::error_of(change).kind(), ErrorKind::Io);
    };
    io_error([&] { db->index_keyword(2, "x"); });
    io_error([&] { db->index_text(1, "x"); });
    io_error([&] { db->delete_node(3); });
    EXPECT_TRUE(db->contains_node(3));
    std::filesystem::remove(text);
    write_file("db.text", saved);
    db->index_keyword(2, "after");
    db->close();
  }
  auto db = open(true);
  EXPECT_TRUE(db->contains_node(3));
  const TextIndex::Contents c = contents(*db);
  EXPECT_EQ(c.keywords, (decltype(c.keywords){{"after", {2}}, {"fruit", {2}}}));
  EXPECT_EQ(c.doc_lengths, (decltype(c.doc_lengths){{1, 2}, {3, 1}}));
}

TEST_F(DatabaseTextTest, EmptiedIndexRemovesBothFiles) {
  make_base();
  auto db = open(false);
  db->delete_node(1);
  db->delete_node(2);
  db->delete_node(3);
  db->close();
  EXPECT_FALSE(std::filesystem::exists(db_path() + ".text"));
  EXPECT_FALSE(std::filesystem::exists(db_path() + ".text.meta"));
}

// Kills a child at every step of a flush that saves text changes; every
// reopen loads exactly the old or the new index.
TEST_F(DatabaseTextTest, CrashAtEveryStepOfAFlushLoadsOldOrNew) {
  make_base("base");
  TextIndex::Contents old_state = contents(*open(true, "base"));
  std::optional<TextIndex::Contents> new_state;
  bool saw_old = false;
  bool saw_new = false;
  for (uint64_t k = 1; k < 200; ++k) {
    const int status = run_child_on_copy([&] {
      auto db = open(true, "work");
      db->index_text(4, "kiwi kiwi");
      db->index_keyword(1, "Dessert");
      test::StepOps ops(k, test::StepOps::Action::Kill);
      db->flush(ops);
    });
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ASSERT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << "status " << status;
    const TextIndex::Contents got = contents(*open(true, "work"));
    if (finished) new_state = got;
    if (got == old_state) {
      saw_old = true;
    } else {
      saw_new = true;
      EXPECT_EQ(got.doc_lengths, (decltype(got.doc_lengths){{1, 2}, {3, 1}, {4, 2}})) << "step " << k;
      EXPECT_EQ(got.keywords.size(), 2u) << "step " << k;
    }
    if (finished) break;
  }
  ASSERT_TRUE(new_state.has_value());
  EXPECT_NE(*new_state, old_state);
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

TEST_F(DatabaseTextTest, DeletedNodeEntriesGoAfterACrash) {
  make_base("base");
  // replay false: the flush committed the deletion and its text save failed
  // (the process then ends without closing); true: the deletion is only in
  // the log when the process is killed.
  for (const bool replay : {false, true}) {
    for (const bool load : {true, false}) {
      const int status = run_child_on_copy([&] {
        auto db = open(false, "work");
        db->delete_node(3);
        if (replay) {
          db->wal()->writer.sync();
          ::kill(::getpid(), SIGKILL);
        }
        test::StepOps fail("open_for_write " + db_path("work") + ".text.tmp");
        db->flush(fail);
        ::_exit(0);  // ends without closing
      });
      ASSERT_TRUE(replay ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      auto db = open(load, "work");
      if (!load) {  // a handle that does not load replays, saves at close
        db->close();
        db = open(true, "work");
      }
      const TextIndex::Contents c = contents(*db);
      EXPECT_EQ(c.doc_lengths, (decltype(c.doc_lengths){{1, 2}})) << "replay " << replay << " load " << load;
      EXPECT_EQ(c.terms.size(), 2u) << "replay " << replay << " load " << load;
      db->close();
    }
  }
}

}  // namespace
}  // namespace zorvanedb
