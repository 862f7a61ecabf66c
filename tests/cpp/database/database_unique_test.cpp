// Writes refused by the unique constraints and the n-gram indexes: every
// single write and the commit, with the exact texts, nothing logged and
// nothing changed; and the index methods' own refusals and persistence.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "database_test_util.hpp"
#include "index/property/index_key.hpp"
#include "index/property/property_index_sidecar.hpp"

namespace zorvanedb {
namespace {

using test::kVec;
using test::message_of;
using test::payload;

constexpr const char* kEmailTaken =
    "唯一约束冲突 (Unique constraint violation): 字段 [\"email\"] 的键已被节点 1 占用，冲突节点 {}";

// Fills the one "{}" with the id of the refused node: taken_by_1(3) ends in "冲突节点 3". Node 1 is
// fixed in the text because the fixture gives it the email "a".
std::string taken_by_1(NodeId conflicting) {
  std::string s = kEmailTaken;
  return s.replace(s.find("{}"), 2, std::to_string(conflicting));
}

class UniqueWriteTest : public test::DatabaseTest {
 protected:
  // The nodes come before the indexes, so both indexes are built from stored payloads and not kept
  // up write by write. Ids 1 and 2 are in use afterwards, which makes 3 the id of the next plain
  // insert; the expected messages depend on that.
  void SetUp() override {
    DatabaseTest::SetUp();
    db_->insert(kVec, payload({{"email", "a"}, {"n", 1}}));  // 1
    db_->insert(kVec, payload({{"email", "b"}}));            // 2
    db_->create_unique_index("email");
    db_->create_ngram_index("title");
  }
  TxBuilder<float> tx() { return TxBuilder<float>{}; }
};

TEST_F(UniqueWriteTest, RefusedWritesLeaveLogAndStoreUnchanged) {
  // A gram is three characters, so 4099 of them give 4097 grams, one over the budget of 4096. They
  // are all the same gram, so the budget counts positions and not distinct grams.
  const std::string title_4099(4099, 't');
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string message;
  };
  const std::string ngram_type =
      "无效输入 (Invalid input): N-gram 索引字段 title 只支持字符串 (N-gram indexed field title only supports strings)";
  // The cases share one database and rely on each refusal leaving it as it was. The batch expects
  // ids 3 and 4 although inserts for ids 3 and 9 were refused before it, so a refused insert must
  // not use up an id.
  const std::vector<Case> cases = {
      {"insert", [&] { db_->insert(kVec, payload({{"email", "a"}})); }, taken_by_1(3)},
      {"insert_with_id", [&] { db_->insert_with_id(9, kVec, payload({{"email", "a"}})); }, taken_by_1(9)},
      {"update_payload", [&] { db_->update_payload(2, payload({{"email", "a"}})); }, taken_by_1(2)},
      {"patch_payload", [&] { db_->patch_payload(2, payload({{"$set", {{"email", "a"}}}})); }, taken_by_1(2)},
      {"compare_and_set", [&] { db_->compare_and_set_payload_field(2, "email", payload("b"), payload("a")); },
       taken_by_1(2)},
      {"upsert", [&] { db_->upsert_with_id(2, kVec, payload({{"email", "a"}})); }, taken_by_1(2)},
      {"batch", [&] { db_->insert_batch({kVec, kVec}, {payload({{"email", "z"}}), payload({{"email", "z"}})}); },
       "唯一约束冲突 (Unique constraint violation): 字段 [\"email\"] 的键已被节点 3 占用，冲突节点 4"},
      {"commit insert with id",
       [&] {
         // Id 9 is pushed first, yet the message names 7 as the holder and 9 as the conflict: the
         // pair is reported by id, not by order in the transaction.
         auto t = tx();
         t.push_insert_with_id(9, kVec, {{"email", "q"}});
         t.push_insert_with_id(7, kVec, {{"email", "q"}});
         db_->commit_tx(std::move(t));
       },
       "唯一约束冲突 (Unique constraint violation): 字段 [\"email\"] 的键已被节点 7 占用，冲突节点 9"},
      {"unique array", [&] { db_->insert(kVec, payload({{"email", Json::array({1, 2})}})); },
       "无效输入 (Invalid input): 唯一索引字段 email 只支持 JSON 标量 (Unique index field email only supports JSON "
       "scalars)"},
      {"ngram number", [&] { db_->insert(kVec, payload({{"title", 5}})); }, ngram_type},
      {"ngram null update", [&] { db_->update_payload(1, payload({{"email", "a"}, {"title", nullptr}})); }, ngram_type},
      {"ngram budget", [&] { db_->insert(kVec, payload({{"title", title_4099}})); },
       "无效输入 (Invalid input): N-gram 索引字符串超过每值 4096 个 gram 的预算 (N-gram value exceeds gram budget)"},
  };
  for (const Case& c : cases) {
    // Log size and node count are taken anew for each case, so a failure points at the write that
    // left a trace and not at a later one.
    const uint64_t log_before = wal_size();
    const uint64_t nodes_before = db_->node_count();
    EXPECT_EQ(message_of(c.write), c.message) << c.name;
    EXPECT_EQ(wal_size(), log_before) << c.name;
    EXPECT_EQ(db_->node_count(), nodes_before) << c.name;
    // Node 1 must still be the only holder of "a"; an index changed before the check ran would
    // show a second id or none.
    EXPECT_EQ(db_->indexed_lookup({{"email", "a"}}, 10), std::vector<NodeId>{1}) << c.name;
  }
}

TEST_F(UniqueWriteTest, AcceptedWritesKeepTheIndexesCurrent) {
  // The node already holds "a" itself, so the check must leave out the entry that the update
  // replaces.
  db_->update_payload(1, payload({{"email", "a"}, {"n", 2}}));  // its own value
  auto t = tx();
  // Deleting node 1 frees "a" for node 5 within the same commit. Checked against the stored state
  // alone, node 5 would be refused.
  t.push(tx::Delete{1});
  t.push_insert_with_id(5, kVec, {{"email", "a"}});
  t.push_insert_with_id(6, kVec, {{"email", "c"}});
  t.push(tx::UpdatePayload{6, {{"email", "d"}}});  // only the final payload counts
  db_->commit_tx(std::move(t));
  EXPECT_EQ(db_->indexed_lookup({{"email", "a"}}, 10), std::vector<NodeId>{5});
  EXPECT_EQ(db_->indexed_lookup({{"email", "d"}}, 10), std::vector<NodeId>{6});
  EXPECT_TRUE(db_->indexed_lookup({{"email", "c"}}, 10).empty());
  db_->insert(kVec, payload({{"other", 1}}));  // no unique field: no check
  db_->insert(kVec, payload({{"title", "ab"}}));  // two characters: no gram, no error
}

// Replayed inserts reach the indexes without any check.
TEST_F(UniqueWriteTest, ReplayedInsertsAreIndexed) {
  // Saves the indexes first, so that the insert below is missing from the saved files and can
  // reach the index only through the log.
  db_->flush();
  const NodeId id = db_->insert(kVec, payload({{"email", "r"}}));
  // Drop the handle without its closing flush: the log alone holds the insert.
  const std::string path = db_->path();
  db_.reset();
  OpenOptions o;
  o.dim = 2;
  db_ = Db::open(path, o);
  // The lookup shows that replay added the entry, and the refusal below that the constraint sees
  // it too. The refused insert is named id + 1, so replay also moved the next id forward.
  EXPECT_EQ(db_->indexed_lookup({{"email", "r"}}, 10), std::vector<NodeId>{id});
  EXPECT_EQ(message_of([&] { db_->insert(kVec, payload({{"email", "r"}})); }),
            "唯一约束冲突 (Unique constraint violation): 字段 [\"email\"] 的键已被节点 " + std::to_string(id) +
                " 占用，冲突节点 " + std::to_string(id + 1));
}

TEST_F(UniqueWriteTest, IndexMethodRefusalsInOrder) {
  auto reader = reopen(AccessMode::ReadOnly);
  // The empty name would be refused as well, so the message shows that the access mode is checked
  // before the arguments.
  EXPECT_EQ(message_of([&] { reader->create_unique_index(""); }),
            "只读数据库不允许执行操作 (Read-only database operation denied): create_unique_index");
  EXPECT_EQ(reader->list_unique_indexes(), std::vector<FieldList>{{"email"}});
  reader->close();
  OpenOptions o;
  o.dim = 2;
  db_ = Db::open(db_->path(), o);
  // One byte over the limit. The composite case below drops that byte, which leaves a first name
  // of exactly the limit, and is still refused because of the added "b": the limit covers the
  // names together.
  const std::string long_name(kPidxMaxFieldBytes + 1, 'f');
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { db_->create_composite_index({"a"}); },
       "无效输入 (Invalid input): 复合索引至少需要两个字段 (Composite index requires at least two fields)"},
      {[&] { db_->create_unique_composite_index({"a", "a"}); },
       "无效输入 (Invalid input): 复合唯一索引至少需要两个非空且不重复的字段 (Composite unique index requires at "
       "least two distinct non-empty fields)"},
      {[&] { db_->create_unique_composite_index({"a", ""}); },
       "无效输入 (Invalid input): 复合唯一索引至少需要两个非空且不重复的字段 (Composite unique index requires at "
       "least two distinct non-empty fields)"},
      {[&] { db_->create_unique_index(""); },
       "无效输入 (Invalid input): 唯一索引字段不能为空 (Unique index field cannot be empty)"},
      {[&] { db_->create_ngram_index(""); },
       "无效输入 (Invalid input): N-gram 索引字段不能为空 (N-gram index field cannot be empty)"},
      {[&] { db_->create_index(long_name); },
       "无效输入 (Invalid input): 属性索引字段名过长 (Property index field is too long)"},
      {[&] { db_->create_composite_index({long_name.substr(1), "b"}); },
       "无效输入 (Invalid input): 属性索引字段名过长 (Property index field is too long)"},
      {[&] { db_->create_composite_index({std::string("a\0b", 3), "c"}); },
       "无效输入 (Invalid input): 复合索引字段名不能包含 NUL 字符 (Composite index field names cannot contain NUL)"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.call), c.message);
  // Just the two indexes of the fixture remain, so no refused call left a partly created one
  // behind.
  EXPECT_TRUE(db_->index_info().size() == 2u);
  db_->close();
  EXPECT_EQ(message_of([&] { db_->create_index("x"); }), "数据库已关闭 (Database closed)");
}

// Unique creates and drops flush at once; a plain create waits for the next
// flush.
TEST_F(UniqueWriteTest, UniqueChangesAreFlushedAtOnce) {
  db_->create_unique_composite_index({"email", "n"});
  db_->drop_index("email");  // removes the constraint too, and flushes
  // Nothing flushes after this call, so the index on "n" is lost when the handle goes and must not
  // show up after the reopen.
  db_->create_index("n");
  const std::string path = db_->path();
  db_.reset();  // no closing flush
  OpenOptions o;
  o.dim = 2;
  db_ = Db::open(path, o);
  EXPECT_EQ(db_->list_unique_indexes(), (std::vector<FieldList>{{"email", "n"}}));
  std::vector<std::string> kinds;
  for (const auto& i : db_->index_info()) kinds.push_back(i.field + ":" + std::string(property_index_kind_name(i.kind)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"email,n:composite", "title:ngram"}));
  // Node 1 holds "a" with n 1. This payload has no "n", so it does not clash under the remaining
  // pair constraint either.
  db_->insert(kVec, payload({{"email", "a"}}));  // the single-field constraint is gone
}

// The open restores the constraints from the indexes the files hold, in
// both access modes (read-only handles keep hash postings mapped), without
// reading a payload; the restored constraints still refuse.
TEST_F(UniqueWriteTest, ReopenRestoresConstraintsWithoutReadingPayloads) {
  db_->create_unique_composite_index({"email", "n"});
  size_t reads = 0;
  // Set after the last index is created, so the count covers the reopens and not the builds above.
  set_index_build_payload_observer([&](const PayloadRef&) { ++reads; });
  for (AccessMode mode : {AccessMode::ReadWrite, AccessMode::ReadOnly}) {
    db_ = reopen(mode);
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(db_->list_unique_indexes(), (std::vector<FieldList>{{"email"}, {"email", "n"}}));
    if (mode == AccessMode::ReadWrite) {
      EXPECT_EQ(message_of([&] { db_->insert(kVec, payload({{"email", "a"}})); }), taken_by_1(3));
      // This payload breaks both constraints, the single field and the pair ("a", 1). The message
      // names the single field, so that one is reported first.
      EXPECT_EQ(message_of([&] { db_->update_payload(2, payload({{"email", "a"}, {"n", 1}})); }), taken_by_1(2));
    }
  }
  // The observer refers to the local counter and is not tied to a handle, so it has to be cleared
  // before the counter goes out of scope.
  set_index_build_payload_observer(nullptr);
}

// ---- seeded model ------------------------------------------------------------------

// Random single writes and transactions, many of them refused, over every
// kind of index, a unique field and a unique pair. A write must be refused
// exactly when the stored payloads it would leave break a constraint or an
// n-gram value (judged here by brute force over the whole model); a refused
// write changes nothing; after every step each index equals one built from
// scratch over the stored payloads, and so do the counts.
class IndexModelTest : public test::DatabaseTest {
 protected:
  using Model = std::map<NodeId, Json>;

  // The indexes are created while the database is empty, so what they hold later comes from the
  // writes themselves, which is what the comparison with a fresh build tests.
  void SetUp() override {
    DatabaseTest::SetUp();
    db_->create_index("h");
    db_->create_ordered_index("o");
    db_->create_composite_index({"x", "y"});
    db_->create_bitmap_index("c");
    db_->create_ngram_index("t");
    db_->create_unique_index("u");
    db_->create_unique_composite_index({"a", "b"});
  }

  // Must name the same fields and kinds as SetUp; an index present in only one of the two makes
  // the comparison fail at the first step.
  static void build_all(PropertyIndexSet& s, const NodeSource& nodes) {
    s.build_hash_index("h", nodes);
    s.build_ordered_index("o", nodes);
    s.build_composite_index({"x", "y"}, nodes);
    s.build_bitmap_index("c", nodes);
    s.build_ngram_index("t", nodes);
    s.build_unique_index("u", nodes);
    s.build_unique_composite_index({"a", "b"}, nodes);
  }

  // Whether a store holding exactly `m` is allowed: no two payloads share a
  // unique key, every unique value has a key and every n-gram value is a
  // string within the gram budget.
  static bool allowed(const Model& m) {
    for (const FieldList& fields : {FieldList{"u"}, FieldList{"a", "b"}}) {
      // One set for each constraint, so equal keys of "u" and of the pair do not count as a clash.
      std::set<std::string> seen;
      for (const auto& [id, p] : m) {
        std::optional<std::string> key;
        try {
          key = unique_constraint_key(p, fields);
        } catch (const DatabaseError&) {
          return false;
        }
        // A payload without a key takes no part in the constraint, so many nodes may lack the
        // field.
        if (key && !seen.insert(*key).second) return false;
      }
    }
    for (const auto& [id, p] : m) {
      // A payload that is no object, or has no "t", has nothing to index and is allowed; a "t"
      // that is null is present and fails the string check.
      if (!p.is_object() || !p.contains("t")) continue;
      if (!p["t"].is_string()) return false;
      try {
        (void)extract_ngrams(p["t"].get<std::string>());
      } catch (const DatabaseError&) {
        return false;
      }
    }
    return true;
  }

  Json random_payload() {
    auto pick = [&](uint64_t n) { return rng_() % n; };
    // One payload in twelve is not an object. The array holds the string "t", an indexed field
    // name, which must not be taken for a field.
    if (pick(12) == 0) return pick(2) ? Json(7) : Json::array({"t", 1});
    Json p = Json::object();
    // The value lists mix types and put equal numbers side by side, such as 1 with 1.0 and -0.0
    // with 0, where an index updated in steps could differ from one built at once.
    const Json h[] = {"p", "q", 1, 1.0, nullptr, Json::array({1})};
    const Json o[] = {1, 2.5, -0.0, 0, "s", "sa", nullptr, true};
    const Json c[] = {"r", "g", true, nullptr, 3};
    const Json xy[] = {0, 0.0, "k", false, Json::object()};
    if (pick(3)) p["h"] = h[pick(6)];
    if (pick(3)) p["o"] = o[pick(8)];
    if (pick(2)) p["x"] = xy[pick(5)];
    if (pick(2)) p["y"] = xy[pick(5)];
    if (pick(3)) p["c"] = c[pick(5)];
    if (pick(2)) {
      const uint64_t roll = pick(40);
      if (roll == 0) {
        p["t"] = 5;
      } else if (roll == 1) {
        p["t"] = std::string(4099, 'w');
      } else {
        // Starts at 0 to 2 and takes up to 4 characters, so some values are too short for a gram
        // while "abca" gives two, "abc" and "bca".
        p["t"] = std::string("abcab").substr(pick(3), pick(5));
      }
    }
    // Of 20 rolls, 12 give an integer from 0 to 39, one each gives 1.0, null and an array, and the
    // last five leave "u" out. The small range makes clashes common as the model grows.
    const uint64_t u = pick(20);
    if (u < 12) p["u"] = static_cast<int64_t>(pick(40));
    if (u == 12) p["u"] = 1.0;
    if (u == 13) p["u"] = nullptr;
    if (u == 14) p["u"] = Json::array({1});
    if (pick(3) == 0) p["a"] = static_cast<int64_t>(pick(2));
    if (pick(3) == 0) p["b"] = pick(3) == 0 ? Json(0.0) : Json(static_cast<int64_t>(pick(2)));
    return p;
  }

  // Needs a model that is not empty, since the remainder by a size of zero is undefined; the
  // callers fall back to an insert in that case.
  NodeId live_id(const Model& m) { return std::next(m.begin(), static_cast<long>(rng_() % m.size()))->first; }

  std::mt19937_64 rng_{20240615};
};

TEST_F(IndexModelTest, WritesAndTransactionsKeepEveryIndexExact) {
  Model model;
  NodeId next = 1;
  int accepted = 0, refused = 0, commits = 0;
  for (int step = 0; step < 600; ++step) {
    Model after = model;
    std::function<void()> write;
    // Values 3 to 5 all lead to a transaction, so about half of the steps commit one.
    const uint64_t op = model.empty() ? 0 : rng_() % 6;
    if (op == 0) {
      // The id is spent even if the write is refused, so no id is ever inserted twice and
      // uniqueness of ids plays no part in the outcome.
      const NodeId id = next++;
      Json p = random_payload();
      after[id] = p;
      write = [this, id, p] { db_->insert_with_id(id, kVec, payload(p)); };
    } else if (op == 1) {
      const NodeId id = live_id(model);
      Json p = random_payload();
      after[id] = p;
      write = [this, id, p] { db_->update_payload(id, payload(p)); };
    } else if (op == 2) {
      const NodeId id = live_id(model);
      after.erase(id);
      write = [this, id] { db_->delete_node(id); };
    } else {
      // A transaction of 1 to 5 operations, later ones on the same ids.
      TxBuilder<float> t;
      for (uint64_t n = 1 + rng_() % 5; n-- > 0;) {
        // Picks from the state after the operations so far, not from the model, so a transaction
        // can insert a node, update it and delete it again, and never touches one it has already
        // deleted.
        const uint64_t kind = after.empty() ? 0 : rng_() % 3;
        if (kind == 0) {
          const NodeId id = next++;
          Json p = random_payload();
          after[id] = p;
          t.push_insert_with_id(id, kVec, std::move(p));
        } else if (kind == 1) {
          const NodeId id = live_id(after);
          Json p = random_payload();
          after[id] = p;
          t.push(tx::UpdatePayload{id, std::move(p)});
        } else {
          const NodeId id = live_id(after);
          after.erase(id);
          t.push(tx::Delete{id});
        }
      }
      // Counts attempts, including transactions that are refused later.
      ++commits;
      write = [this, tx = std::move(t)]() mutable { db_->commit_tx(std::move(tx)); };
    }
    // Judges only the state after the whole write; a clash that a later operation of the same
    // transaction resolves must pass.
    const bool should_pass = allowed(after);
    const uint64_t log_before = wal_size();
    std::optional<DatabaseError> error;
    try {
      write();
    } catch (const DatabaseError& e) {
      error = e;
    }
    ASSERT_EQ(!error, should_pass) << "step " << step << " op " << op << ": " << (error ? error->message() : "passed");
    if (error) {
      // Any other kind, such as an I/O error, would otherwise pass for an expected refusal.
      ASSERT_TRUE(error->kind() == ErrorKind::UniqueConstraintViolation || error->kind() == ErrorKind::InvalidInput)
          << error->message();
      ASSERT_EQ(wal_size(), log_before) << "step " << step;
      ++refused;
    } else {
      // The model moves on only after an accepted write, so the checks below hold a refused one to
      // the previous state.
      model = std::move(after);
      ++accepted;
    }

    const MemTable<float>& table = *db_->store()->table;
    // With equal counts, finding every model node in the table also rules out extra nodes there.
    ASSERT_EQ(table.node_count(), model.size()) << "step " << step;
    for (const auto& [id, p] : model) {
      const PayloadRef stored = table.payloads().get(id);
      ASSERT_TRUE(stored && *stored == p) << "step " << step << " node " << id;
    }
    PropertyIndexSet fresh;
    build_all(fresh, table.node_source());
    const PropertyIndexSet& set = table.property_indexes();
    // Both sides are encoded with the same zero arguments, so a difference can only come from the
    // indexes.
    ASSERT_TRUE(encode_property_index_sidecar(set, 0, 0, 0) == encode_property_index_sidecar(fresh, 0, 0, 0))
        << "step " << step;
    const auto a = set.index_infos(), b = fresh.index_infos();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(std::tie(a[i].field, a[i].kind, a[i].unique, a[i].entry_count, a[i].distinct_count, a[i].null_count),
                std::tie(b[i].field, b[i].kind, b[i].unique, b[i].entry_count, b[i].distinct_count, b[i].null_count))
          << "step " << step;
    }
  }
  // The mix reached both outcomes, through transactions too.
  EXPECT_GT(accepted, 150);
  // Guards against a change to the generator that makes nearly all writes pass or fail, which
  // would leave one side of the check untested.
  EXPECT_GT(refused, 50);
  EXPECT_GT(commits, 150);
}

}  // namespace
}  // namespace zorvanedb
