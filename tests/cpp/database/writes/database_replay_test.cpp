/*
 * Feeds log entries one at a time to replay_wal_entry and checks the in-memory table that results,
 * without opening a database or a log file. Replay is more forgiving than a live write: an entry
 * that cannot be applied is skipped without an exception, so these tests look for unchanged state
 * instead of errors. Order matters throughout, because ids, edges and slots depend on the entries
 * that came before.
 */
#include "database/writes/transaction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/log.hpp"

namespace zorvanedb {
namespace {

using Entry = WalEntry<float>;

class ReplayTest : public ::testing::Test {
 protected:
  // May be called several times in one test; the entries build on the same table.
  void replay(std::vector<Entry> entries) {
    for (Entry& e : entries) replay_wal_entry(store_, std::move(e));
  }
  // The payload is JSON text, as the log holds it, so a test can pass text that does not parse.
  static wal::Insert<float> insert(NodeId id, std::string payload = "{}", std::vector<float> v = {1, 2}) {
    return wal::Insert<float>{id, std::move(v), std::move(payload)};
  }
  // Lists edges in table order. A node without an edge list and one with an empty list both give
  // an empty result.
  std::vector<std::pair<NodeId, std::string>> edges_of(NodeId src) const {
    std::vector<std::pair<NodeId, std::string>> out;
    if (const auto* list = store_.out_edges(src)) {
      for (const EdgeRecord& e : *list) out.emplace_back(e.target, e.label);
    }
    return out;
  }

  MemTable<float> store_{2};
};

// The transaction marks are passed in like other entries and change nothing in the table. Edge "x"
// is added and later removed, so only "y" remains, and the later insert of id 3 does not lower the
// next id from 8.
TEST_F(ReplayTest, RebuildsNodesAndEdgesInLogOrder) {
  replay({wal::TxBegin{9}, insert(7, R"({"a":1})"), insert(3), wal::Link{7, 3, "x", 0.5f, R"({"m":true})"},
          wal::Link{7, 3, "y", 1.0f, "null"}, wal::TxCommit{9}, wal::UnlinkLabel{7, 3, "x"},
          wal::UpdatePayload{3, R"({"b":2})"}, wal::UpdateVector<float>{7, {5, 6}}});
  ASSERT_TRUE(store_.contains_node(7) && store_.contains_node(3));
  EXPECT_EQ(*store_.payloads().get(7), Json::parse(R"({"a":1})"));
  EXPECT_EQ(*store_.payloads().get(3), Json::parse(R"({"b":2})"));
  EXPECT_EQ(edges_of(7), (std::vector<std::pair<NodeId, std::string>>{{3, "y"}}));
  EXPECT_EQ(std::vector<float>(store_.vector_of(7)->begin(), store_.vector_of(7)->end()), (std::vector<float>{5, 6}));
  EXPECT_EQ(store_.next_id(), 8u);
}

TEST_F(ReplayTest, LenientSkipsLeaveNoTrace) {
  replay({insert(1)});
  // Read after node 1 exists, so an equal count later shows that none of the skipped entries
  // changed the table.
  const uint64_t before = store_.mutation_count();
  replay({wal::Link{1, 99, "x", 1.0f, "null"},                              // missing target
          wal::Link{1, 1, "x", std::numeric_limits<float>::infinity(), "null"},  // refused weight
          wal::Delete{42}, wal::UpdatePayload{42, "{}"}, wal::UpdateVector<float>{42, {1, 1}},
          wal::UpdateVector<float>{1, {std::nanf(""), 0}},  // refused for an existing node
          wal::UpdateVector<float>{1, {1}},                 // wrong length
          wal::Unlink{1, 99}, wal::UnlinkLabel{1, 99, "x"}, wal::Unlink{42, 1}});
  EXPECT_EQ(store_.mutation_count(), before);
  EXPECT_EQ(store_.node_count(), 1u);
  EXPECT_TRUE(edges_of(1).empty());
}

TEST_F(ReplayTest, InsertRulesOfReplay) {
  // Payload that does not parse becomes null; a non-finite vector is kept.
  replay({insert(5, "{not json"), insert(6, "{}", {std::nanf(""), 1})});
  EXPECT_TRUE(store_.payloads().get(5)->is_null());
  // Tested with isnan because NaN never compares equal to itself. An insert keeps the value,
  // whereas a vector update with NaN is skipped.
  EXPECT_TRUE(std::isnan((*store_.vector_of(6))[0]));
  // Wrong length: no node, next id still raised. Id 0: nothing at all.
  replay({insert(40, "{}", {1, 2, 3}), insert(0)});
  EXPECT_FALSE(store_.contains_node(40));
  EXPECT_FALSE(store_.contains_node(0));
  // Id 6 had left the next id at 7; the refused insert of 40 still moves it to 41, so that id is
  // not handed out later.
  EXPECT_EQ(store_.next_id(), 41u);
  // The last id leaves next_id as it is (id + 1 wraps).
  replay({insert(UINT64_MAX, "{}", {1, 2, 3})});
  EXPECT_EQ(store_.next_id(), 41u);
}

TEST_F(ReplayTest, InsertOfExistingNodeKeepsItAndEmitsOneDebugEvent) {
  // Runs before the capture is installed, so only the second insert can produce an event.
  replay({insert(3, R"({"first":1})")});
  log::install_capture_for_tests("zorvanedb::database::transaction=debug");
  (void)log::take_captured_for_tests();
  replay({insert(3, R"({"second":2})")});
  const auto events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].target, "zorvanedb::database::transaction");
  EXPECT_EQ(events[0].message, "WAL 回放跳过已存在的节点 (WAL replay skipped existing node) 3");
  EXPECT_EQ(*store_.payloads().get(3), Json::parse(R"({"first":1})"));
  // Switches the capture off again so that it does not carry over into later tests.
  log::install_capture_for_tests("off");
}

TEST_F(ReplayTest, ReusesTheMostRecentlyFreedSlot) {
  // Nodes 1, 2 and 3 take slots 0, 1 and 2. The deletes free slot 0 and then slot 2, so node 10
  // gets slot 2, the last one freed.
  replay({insert(1), insert(2), insert(3), wal::Delete{1}, wal::Delete{3}, insert(10)});
  EXPECT_EQ(store_.slot_of(10), std::optional<uint64_t>(2));
  // Node 11 takes the remaining free slot 0. With none left, node 12 gets the new slot 3 at the
  // end.
  replay({insert(11), insert(12)});
  EXPECT_EQ(store_.slot_of(11), std::optional<uint64_t>(0));
  EXPECT_EQ(store_.slot_of(12), std::optional<uint64_t>(3));
}

}  // namespace
}  // namespace zorvanedb
