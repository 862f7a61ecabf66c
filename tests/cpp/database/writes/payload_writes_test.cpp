// The payload writes of the core: replace, operator patch and
// compare-and-set, their refusal order and what reaches the log.
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/hook_depth.hpp"
#include "storage/memtable/payload_store.hpp"
#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using Db = Database<float>;
using test::error_of;
using test::kVec;

// The fixture's payload(id) reads a stored payload, so the argument helper
// goes by another name here.
PayloadArg arg(Json v, bool too_deep = false) { return test::payload(std::move(v), too_deep); }

// Wraps null in the given number of lists, so 2 gives [[null]]. Placed in a field of an object,
// the value sits one level deeper: deep_array(128) then makes 129 levels in all.
Json deep_array(int levels) {
  Json v = nullptr;
  for (int i = 0; i < levels; ++i) v = Json::array({v});
  return v;
}

const std::string kInvalid = "无效输入 (Invalid input): ";

// Node 1 starts with an object, which the field edits can work on, and node 2 with a list, which a
// patch has to refuse.
class PayloadWritesTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    db_->insert_with_id(1, kVec, arg({{"name", "Bob"}, {"age", 3}}));
    db_->insert_with_id(2, kVec, arg(Json::array({1, 2})));
    db_->flush();  // an empty log: each test sees only its own records
  }
  // The result is dereferenced unchecked, so id must be a node with a stored payload.
  Json payload(NodeId id) const { return *db_->store()->table->payloads().get(id); }
  // The payload text of the only record logged since SetUp.
  std::string only_update_text() const {
    const auto entries = logged();
    EXPECT_EQ(entries.size(), 1u);
    // EXPECT_EQ does not leave the function, so this return keeps entries[0] from being read out
    // of an empty log.
    if (entries.size() != 1) return "";
    const auto* u = std::get_if<wal::UpdatePayload>(&entries[0].value());
    EXPECT_NE(u, nullptr);
    return u ? u->payload : "";
  }
};

// ---- update_payload ------------------------------------------------------------------

TEST_F(PayloadWritesTest, ReplaceStoresAnyValueWholeAndLogsItsText) {
  const std::vector<Json> values = {Json({{"a", 5}}), Json::array({1, "x"}), Json("text"), Json(nullptr)};
  // The writes all go to node 1 with no flush between them, so log entry i belongs to values[i].
  for (const Json& v : values) {
    db_->update_payload(1, arg(v));
    EXPECT_EQ(payload(1), v);
  }
  const auto entries = logged();
  // This has to stop the test on a mismatch, since the loop indexes entries by the size of values.
  ASSERT_EQ(entries.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const auto* u = std::get_if<wal::UpdatePayload>(&entries[i].value());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->id, 1u);
    EXPECT_EQ(u->payload, json_dump(values[i]));
  }
}

// Several cases carry two faults at once, and the message shows which check came first. Node 9
// does not exist, for example, yet an oversized payload for it is refused for its size.
TEST_F(PayloadWritesTest, ReplaceRefusalsInOrderLogNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    NodeId id;
    PayloadArg payload;
    std::string message;
  };
  // The framing {"s":""} takes 8 bytes, so a string of kMaxPayloadBytes - 7 characters dumps to
  // one byte over the limit: 8388609 against 8388608.
  const Json over = {{"s", std::string(kMaxPayloadBytes - 7, 'x')}};
  const std::vector<Case> cases = {
      {"missing node", [] {}, 9, arg({}), "节点不存在 (Node not found): 9"},
      {"id 0", [] {}, 0, arg({}), "节点不存在 (Node not found): 0"},
      {"size before the node", [] {}, 9, arg(over), "Payload 过大 (Payload too large): 8388609 字节，上限 8388608 字节"},
      {"depth before the size", [] {}, 9, arg(nullptr, true), kInvalid + kJsonTooDeepMessage},
      {"deep value", [] {}, 1, arg(deep_array(129)), kInvalid + kJsonTooDeepMessage},
      {"memory before the node", [&] { db_->set_memory_limit(1); }, 9, arg(Json::object()), ""},
  };
  for (const Case& c : cases) {
    // The setups act on one shared database and are not undone. The memory case therefore has to
    // stay last: its limit of 1 byte would make a later missing-node case report memory instead.
    c.setup();
    const DatabaseError e = error_of([&] { db_->update_payload(c.id, c.payload); });
    // An empty message marks the memory case, which is checked by the fields of the typed error
    // rather than by its text.
    if (c.message.empty()) {
      const auto* r = e.get_if<err::CapacityReservationRejected>();
      ASSERT_NE(r, nullptr) << c.name << ": " << e.message();
      EXPECT_EQ(r->requested_nodes, 1u);
      EXPECT_EQ(r->additional_bytes, 2 + kPayloadWriteOverheadBytes);  // "{}" + 128
    } else {
      EXPECT_EQ(e.message(), c.message) << c.name;
    }
  }
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(payload(1), Json({{"age", 3}, {"name", "Bob"}}));
  // A count of 0 shows that no refused write is still counted as running in the gate.
  EXPECT_EQ(db_->gate()->active(), 0u);
}

TEST_F(PayloadWritesTest, ReplaceSizeLimitIsInclusiveAndTheLimitGivesNoWarning) {
  // With the 8 bytes of framing this dumps to exactly kMaxPayloadBytes, the largest size that is
  // accepted.
  const Json exact = {{"s", std::string(kMaxPayloadBytes - 8, 'x')}};
  db_->update_payload(1, arg(exact));
  EXPECT_EQ(only_update_text().size(), kMaxPayloadBytes);
  // With the limit just met by estimate + text + 128 the write passes.
  const Json small = {{"k", 1}};
  // Read after the large replacement, since the limit below must build on the current estimate.
  // {"k":1} is 7 bytes, so the limit lies 7 + 128 = 135 bytes above it.
  const uint64_t estimate = db_->estimated_memory();
  db_->set_memory_limit(estimate + json_dump(small).size() + kPayloadWriteOverheadBytes);
  EXPECT_NO_THROW(db_->update_payload(2, arg(small)));
}

// The arguments are also wrong in ways checked later (missing node 9, a too-deep value, a patch
// that is no object, an empty field), so the expected errors prove that these three checks run
// ahead of the others.
TEST_F(PayloadWritesTest, HookReadOnlyAndClosedComeFirst) {
  {
    // The raiser lives only in this block. It must be gone before the reopen, or the calls further
    // down would be refused as hook re-entry instead of by access mode or closing.
    HookDepthRaiser in_hook;
    EXPECT_EQ(error_of([&] { db_->update_payload(9, arg(nullptr, true)); }).inner_message(), kHookReentryMessage);
    EXPECT_EQ(error_of([&] { db_->patch_payload(9, arg(5)); }).inner_message(), kHookReentryMessage);
    EXPECT_EQ(error_of([&] { db_->compare_and_set_payload_field(9, "f", arg(1), arg(2)); }).inner_message(),
              kHookReentryMessage);
  }
  EXPECT_TRUE(logged().empty());
  auto reader = reopen(AccessMode::ReadOnly);  // the log is flushed first
  const std::string ro = "只读数据库不允许执行操作 (Read-only database operation denied): ";
  EXPECT_EQ(error_of([&] { reader->update_payload(9, arg(nullptr, true)); }).message(), ro + "update_payload");
  EXPECT_EQ(error_of([&] { reader->patch_payload(9, arg(5)); }).message(), ro + "patch_payload");
  EXPECT_EQ(error_of([&] { reader->compare_and_set_payload_field(9, "", arg(1), arg(2)); }).message(),
            ro + "compare_and_set_payload_field");
  // db_ was closed by the reopen.
  EXPECT_EQ(error_of([&] { db_->update_payload(1, arg({})); }).kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(error_of([&] { db_->patch_payload(9, arg(5)); }).kind(), ErrorKind::DatabaseClosed);
}

// ---- patch_payload ---------------------------------------------------------------

struct PatchCase {
  Json stored;
  Json patch;
  Json result;
};

TEST_F(PayloadWritesTest, PatchOperatorsTable) {
  // Adding big to itself overflows a double to infinity, which JSON cannot express, so the stored
  // field is expected to be null.
  const double big = 1e308;
  const std::vector<PatchCase> cases = {
      {{{"name", "Bob"}, {"age", 3}}, {{"$set", {{"name", "Alice"}}}}, {{"age", 3}, {"name", "Alice"}}},
      {Json::object(), {{"$inc", {{"visits", 1}}}}, {{"visits", 1}}},
      {{{"visits", 1.5}}, {{"$inc", {{"visits", 1}}}}, {{"visits", 2.5}}},
      {{{"visits", 1.5}}, {{"$inc", {{"visits", 0.5}}}}, {{"visits", 2u}}},
      {{{"visits", "x"}}, {{"$inc", {{"visits", 1}}}}, {{"visits", 1}}},
      {{{"visits", 3}}, {{"$inc", {{"visits", "x"}}}}, {{"visits", 3}}},
      {{{"n", -5}}, {{"$inc", {{"n", 1}}}}, {{"n", -4}}},
      {{{"n", INT64_MAX}}, {{"$inc", {{"n", 1}}}}, {{"n", uint64_t{INT64_MAX}}}},
      {{{"n", 9007199254740993u}}, {{"$inc", {{"n", 0}}}}, {{"n", 9007199254740992u}}},
      {{{"n", big}}, {{"$inc", {{"n", big}}}}, {{"n", nullptr}}},
      {Json::object(), {{"$set", {{"a", 1}}}, {"$inc", {{"a", 1}}}}, {{"a", 2}}},
      {Json::object(), {{"$set", {{"a", 1}}}, {"$unset", {{"a", true}}}}, Json::object()},
      {{{"a", 1}}, {{"$unset", Json::array({"a"})}}, {{"a", 1}}},
      {{{"a", 1}}, {{"$unset", {{"a", 0}}}}, Json::object()},
      {Json::object(), {{"$set", {{"x", 1}}}, {"name", "Bob"}}, {{"x", 1}}},
      {Json::object(), {{"$set", {{"a.b", 1}}}}, {{"a.b", 1}}},
      {{{"a", 1}}, {{"$set", Json::object()}}, {{"a", 1}}},
  };
  for (const PatchCase& c : cases) {
    db_->update_payload(1, arg(c.stored));
    // Drops the record of the replacement above, because only_update_text expects the patch's
    // record to be alone in the log.
    db_->flush();
    db_->patch_payload(1, arg(c.patch));
    EXPECT_EQ(payload(1), c.result) << json_dump(c.patch) << " gave " << json_dump(payload(1));
    // The log holds the whole edited payload, never the patch; its text
    // tells an integer from a float ("2" against "2.0").
    EXPECT_EQ(only_update_text(), json_dump(c.result)) << json_dump(c.patch);
    db_->flush();
  }
}

TEST_F(PayloadWritesTest, PatchRefusalsInOrder) {
  const std::string removed =
      "API 已移除 (API removed): patch_payload(普通对象简写)；请改用 patch_payload({\"$set\": {...}}) 或 "
      "update_payload() (use patch_payload({\"$set\": {...}}) 或 update_payload() instead)";
  struct Case {
    NodeId id;
    PayloadArg patch;
    std::string message;
  };
  // The size limit applies to the merged payload, not to the patch. {"age":3,"name":"Bob","s":""}
  // is 29 bytes, and with kMaxPayloadBytes characters in s that makes 8388608 + 29 = 8388637, the
  // number in the expected message.
  const Json over_set = {{"$set", {{"s", std::string(kMaxPayloadBytes, 'x')}}}};
  const std::vector<Case> cases = {
      {9, arg(Json::array({1})), "节点不存在 (Node not found): 9"},  // missing node even for a non-object patch
      {2, arg(Json::array({1})), kInvalid + kPayloadNotObject},     // stored list before the patch's kind
      {1, arg(Json::array({1})), kInvalid + kPatchNotObject},
      {1, arg(nullptr), kInvalid + kPatchNotObject},
      {1, arg({{"name", "Bob"}}), removed},
      {1, arg(Json::object()), removed},
      {1, arg({{"$push", {{"a", 1}}}}), removed},
      {1, arg({{"$set", {{"d", deep_array(128)}}}}), kInvalid + kJsonTooDeepMessage},
      {1, arg({{"$set", {{"d", 1}}}}, true), kInvalid + kJsonTooDeepMessage},
      {1, arg(over_set), "Payload 过大 (Payload too large): 8388637 字节，上限 8388608 字节"},
  };
  // The cases share the stored payloads, so a refusal that changed node 1 would show in the check
  // after the loop.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { db_->patch_payload(c.id, c.patch); }).message(), c.message) << json_dump(c.patch.value);
  }
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(payload(1), Json({{"age", 3}, {"name", "Bob"}}));
  // A patch has no memory pre-check.
  db_->set_memory_limit(1);
  EXPECT_NO_THROW(db_->patch_payload(1, arg({{"$set", {{"ok", true}}}})));
}

// ---- compare_and_set_payload_field -----------------------------------------------

TEST_F(PayloadWritesTest, CompareAndSetTable) {
  struct Case {
    Json stored;
    const char* field;
    Json expected;
    bool matches;
  };
  // The comparison is strict about kind: 1 does not match 1.0 or true, and the unsigned 2^63 does
  // not match the same value as a double. A missing field is not null, list order counts, "0" does
  // not index into a stored list, and "a.b" is one plain key, not a path.
  const std::vector<Case> cases = {
      {{{"status", "new"}}, "status", "new", true},
      {{{"n", 1.0}}, "n", 1, false},
      {{{"n", 1.0}}, "n", 1.0, true},
      {{{"n", 1}}, "n", true, false},
      {{{"a", nullptr}}, "a", nullptr, true},
      {Json::object(), "a", nullptr, false},
      {{{"list", {1, 2}}}, "list", Json::array({1, 2}), true},
      {{{"list", {1, 2}}}, "list", Json::array({2, 1}), false},
      {Json::array({1}), "0", 1, false},
      {{{"n", uint64_t{1} << 63}}, "n", 9223372036854775808.0, false},
      {{{"a.b", 1}}, "a.b", 1, true},
  };
  for (const Case& c : cases) {
    db_->update_payload(1, arg(c.stored));
    // Empties the log, so that a match must leave exactly one record and a mismatch none.
    db_->flush();
    const DatabaseError e = error_of([&] { db_->compare_and_set_payload_field(1, c.field, arg(c.expected), arg("done")); });
    if (c.matches) {
      // Matching cases go through error_of as well, and Other is the kind expected when the write
      // succeeded.
      EXPECT_EQ(e.kind(), ErrorKind::Other) << json_dump(c.stored) << ": " << e.message();
      // Only the compared field may change, so the expected payload is the stored one with that
      // field replaced.
      Json want = c.stored;
      want[c.field] = "done";
      EXPECT_EQ(payload(1), want);
      EXPECT_EQ(only_update_text(), json_dump(want));
    } else {
      EXPECT_EQ(e.message(), "条件更新未匹配 (Conditional update did not match): 节点 1") << json_dump(c.stored);
      EXPECT_EQ(payload(1), c.stored);
      EXPECT_TRUE(logged().empty());
    }
  }
}

TEST_F(PayloadWritesTest, CompareAndSetOnlyOnceAndRefusalOrder) {
  db_->update_payload(1, arg({{"status", "new"}}));
  db_->compare_and_set_payload_field(1, "status", arg("new"), arg("done"));
  // The first call has already turned "new" into "done", so repeating it compares against a value
  // that is no longer there.
  EXPECT_EQ(error_of([&] { db_->compare_and_set_payload_field(1, "status", arg("new"), arg("done")); }).kind(),
            ErrorKind::ConditionalUpdateMismatch);
  // Clears the records of the successful writes, so that the empty-log check further down covers
  // the refusals alone.
  db_->flush();

  EXPECT_EQ(error_of([&] { db_->compare_and_set_payload_field(9, "s", arg(1), arg(2)); }).message(),
            "节点不存在 (Node not found): 9");
  // The expected value matches the stored "done", so this refusal and the next cannot come from a
  // mismatch. The payload object adds a level to the 128 lists, which makes it too deep.
  EXPECT_EQ(error_of([&] { db_->compare_and_set_payload_field(1, "status", arg("done"), arg(deep_array(128))); })
                .message(),
            kInvalid + kJsonTooDeepMessage);
  EXPECT_EQ(error_of([&] {
              // With its two quotes the string alone dumps to kMaxPayloadBytes + 2 bytes, too
              // large whatever else the payload holds.
              db_->compare_and_set_payload_field(1, "status", arg("done"),
                                                 arg(std::string(kMaxPayloadBytes, 'x')));
            }).kind(),
            ErrorKind::PayloadTooLarge);
  EXPECT_TRUE(logged().empty());

  // The memory check is measured on the replacement and comes before the
  // gate and the comparison; the empty field comes before both.
  const uint64_t estimate = db_->estimated_memory();
  // A limit equal to the estimate leaves no room at all: the replacement 7 needs 1 + 128 = 129
  // more bytes. The expected "x" would not match either, so a capacity error shows that memory is
  // checked first.
  db_->set_memory_limit(estimate);
  const DatabaseError mem = error_of([&] { db_->compare_and_set_payload_field(1, "status", arg("x"), arg(7)); });
  const auto* r = mem.get_if<err::CapacityReservationRejected>();
  ASSERT_NE(r, nullptr) << mem.message();
  EXPECT_EQ(r->requested_nodes, 1u);
  EXPECT_EQ(r->additional_bytes, 1 + kPayloadWriteOverheadBytes);
  EXPECT_EQ(r->estimated_bytes, estimate);
  // From here on the gate refuses too, yet the memory and empty-field errors must still win.
  db_->close();
  EXPECT_EQ(error_of([&] { db_->compare_and_set_payload_field(1, "status", arg("x"), arg(7)); }).kind(),
            ErrorKind::CapacityReservationRejected);
  EXPECT_EQ(error_of([&] { db_->compare_and_set_payload_field(1, "", arg("x"), arg(7)); }).message(),
            kInvalid + kEmptyConditionalField);
  // Zero lifts the limit rather than allowing no bytes, so the same call now gets past the memory
  // check and is refused because the database is closed.
  db_->set_memory_limit(0);
  EXPECT_EQ(error_of([&] { db_->compare_and_set_payload_field(1, "status", arg("x"), arg(7)); }).kind(),
            ErrorKind::DatabaseClosed);
}

// Each write builds on the one before: {"a":1,"b":2} becomes {"a":2}, then a matches 2 and becomes
// {"deep":[1]}. Replaying the records in any other order could not give the same payload.
TEST_F(PayloadWritesTest, EditsSurviveReopen) {
  db_->update_payload(2, arg({{"a", 1}, {"b", 2}}));
  db_->patch_payload(2, arg({{"$inc", {{"a", 1}}}, {"$unset", {{"b", true}}}}));
  db_->compare_and_set_payload_field(2, "a", arg(2), arg({{"deep", {1}}}));
  // The path is copied out first because db_ is null after the reset.
  const std::string where = db_->path();
  db_.reset();  // no flush: the log is replayed at the next open
  OpenOptions o;
  o.dim = 2;
  auto again = Db::open(where, o);
  EXPECT_EQ(*again->store()->table->payloads().get(2), Json({{"a", {{"deep", {1}}}}}));
}

}  // namespace
}  // namespace zorvanedb
