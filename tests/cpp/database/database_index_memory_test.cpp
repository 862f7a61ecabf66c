// The property indexes' memory estimate and index counts are kept up to date
// by every change rather than walked on each call: after each kind of change
// the kept values equal a full walk of the indexes, including the changes
// that fail and leave the indexes as they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database_test_util.hpp"
#include "index/property/index_infos_walk.hpp"
#include "index/property/index_memory_walk.hpp"

namespace zorvanedb {
namespace {

using test::kVec;
using test::message_of;
using test::payload;

// Payloads reaching every index kind: hash "h", ordered "o", composite
// ("x", "y"), bitmap "b", n-gram "t", unique "u" and unique composite
// ("u", "x"); `i` varies keys and list lengths.
Json doc(int i) {
  return {{"h", "h" + std::to_string(i % 5)},
          {"o", i % 7 == 0 ? Json(i * 0.5) : Json("o" + std::to_string(i % 3))},
          {"x", i % 4},
          {"y", std::string(static_cast<size_t>(i % 20), 'y')},
          {"b", i % 3 == 0 ? Json(nullptr) : Json(i % 2 == 0)},
          {"t", "title number " + std::to_string(i)},
          {"u", "unique-key-long-enough-to-leave-the-inline-buffer-" + std::to_string(i)}};
}

class IndexMemoryTest : public test::DatabaseTest {
 protected:
  const PropertyIndexSet& set() const { return db_->store()->table->property_indexes(); }
  // The kept estimate against the walk, and the whole store's estimate.
  void expect_kept_equals_walk(const std::string& step) const {
    EXPECT_EQ(set().estimated_memory(), test::walked_index_memory(set())) << step;
    EXPECT_EQ(test::index_infos_walk_difference(set()), "") << step;
  }
};

TEST_F(IndexMemoryTest, KeptEstimateEqualsWalkAfterEveryChange) {
  for (int i = 1; i <= 40; ++i) db_->insert(kVec, payload(doc(i)));
  NodeId next_with_id = 1000;
  struct Step {
    const char* name;
    std::function<void()> run;
    // A refused change: the estimate must not move either.
    bool refused = false;
  };
  auto tx = [] { return TxBuilder<float>{}; };
  const std::vector<Step> steps = {
      {"create hash", [&] { db_->create_index("h"); }},
      {"create ordered", [&] { db_->create_ordered_index("o"); }},
      {"create composite", [&] { db_->create_composite_index({"x", "y"}); }},
      {"create bitmap", [&] { db_->create_bitmap_index("b"); }},
      {"create ngram", [&] { db_->create_ngram_index("t"); }},
      {"create unique", [&] { db_->create_unique_index("u"); }},
      {"create unique composite", [&] { db_->create_unique_composite_index({"u", "x"}); }},
      {"unique over an indexed field", [&] { db_->create_unique_index("h"); }, true},
      {"ngram over numbers", [&] { db_->create_ngram_index("x"); }, true},
      {"insert", [&] { db_->insert(kVec, payload(doc(41))); }},
      {"insert with id", [&] { db_->insert_with_id(next_with_id++, kVec, payload(doc(42))); }},
      {"insert batch",
       [&] {
         std::vector<PayloadArg> p;
         for (int i = 43; i < 60; ++i) p.push_back(payload(doc(i)));
         std::vector<std::vector<float>> v(p.size(), kVec);
         db_->insert_batch(std::move(v), std::move(p));
       }},
      {"update payload", [&] { db_->update_payload(3, payload(doc(300))); }},
      {"update to a payload without indexed members", [&] { db_->update_payload(4, payload({{"z", 1}})); }},
      {"patch payload", [&] { db_->patch_payload(5, payload({{"$set", {{"h", "patched"}, {"b", 7}}}})); }},
      {"upsert", [&] { db_->upsert_with_id(6, kVec, payload(doc(600))); }},
      {"delete", [&] { db_->delete_node(7); }},
      {"delete many", [&] { (void)db_->delete_many_atomic(std::vector<NodeId>{8, 9, 10}); }},
      {"commit",
       [&] {
         auto t = tx();
         t.push_insert(kVec, doc(700));
         t.push(tx::UpdatePayload{11, doc(701)});
         t.push(tx::Delete{12});
         db_->commit_tx(std::move(t));
       }},
      {"commit refused by a unique key",
       [&] {
         auto t = tx();
         t.push_insert(kVec, doc(800));
         t.push_insert(kVec, doc(800));
         db_->commit_tx(std::move(t));
       },
       true},
      {"insert refused by the n-gram index", [&] { db_->insert(kVec, payload({{"t", 5}})); }, true},
      {"flush", [&] { db_->flush(); }},
      {"drop ngram", [&] { db_->drop_ngram_index("t"); }},
      {"drop bitmap", [&] { db_->drop_bitmap_index("b"); }},
      {"drop composite", [&] { db_->drop_composite_index({"x", "y"}); }},
      {"drop ordered", [&] { db_->drop_ordered_index("o"); }},
      {"drop unique composite", [&] { db_->drop_composite_index({"u", "x"}); }},
      {"drop hash", [&] { db_->drop_index("h"); }},
      {"recreate every kind",
       [&] {
         db_->create_index("h");
         db_->create_ordered_index("o");
         db_->create_composite_index({"x", "y"});
         db_->create_bitmap_index("b");
         db_->create_ngram_index("t");
         db_->create_unique_composite_index({"u", "x"});
       }},
      {"reopen read-write", [&] { db_ = reopen(AccessMode::ReadWrite); }},
      {"write after reopen",
       [&] {
         db_->insert(kVec, payload(doc(900)));
         db_->update_payload(13, payload(doc(901)));
         db_->delete_node(14);
       }},
      // Unlogged changes: the reopen replays them from the log.
      {"reopen replaying the log", [&] { db_ = reopen(AccessMode::ReadWrite); }},
      {"reopen read-only", [&] {
         db_->flush();
         db_ = reopen(AccessMode::ReadOnly);
       }},
  };
  expect_kept_equals_walk("start");
  for (const Step& s : steps) {
    const uint64_t before = set().estimated_memory();
    if (s.refused) {
      EXPECT_NE(message_of(s.run), "no error") << s.name;
      EXPECT_EQ(set().estimated_memory(), before) << s.name;
    } else {
      s.run();
    }
    expect_kept_equals_walk(s.name);
  }
  // The read-only handle serves some hash postings from the mapped file: the
  // walk then covers its directory too.
  EXPECT_TRUE(set().loaded != nullptr);
  EXPECT_GT(set().estimated_memory(), 0u);
}

}  // namespace
}  // namespace zorvanedb
