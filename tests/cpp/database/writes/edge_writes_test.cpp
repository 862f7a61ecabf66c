// Edge writes: link and unlink on the single-write path, update_edge and the
// converted-metadata upsert through the commit, and the label and metadata
// bounds on every path.
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "database/hook_depth.hpp"
#include "storage/memtable/payload_store.hpp"
#include "storage/wal/wal_format.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

using Db = Database<float>;
using test::error_of;
using test::kVec;
using test::payload;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Messages are compared whole, so these two prefixes are joined with the message constants or
// operation names and must match the thrown text byte for byte.
const std::string kInvalid = "无效输入 (Invalid input): ";
const std::string kReadOnly = "只读数据库不允许执行操作 (Read-only database operation denied): ";

// The labels and targets of an out-edge list, in order.
std::vector<std::pair<NodeId, std::string>> order_of(const std::vector<EdgeRecord>& edges) {
  std::vector<std::pair<NodeId, std::string>> out;
  for (const EdgeRecord& e : edges) out.emplace_back(e.target, e.label);
  return out;
}

// Starts each test with nodes 1 to 3, no edges and an empty log, so logged() shows just what the
// test itself wrote.
class EdgeWritesTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    for (NodeId id = 1; id <= 3; ++id) db_->insert_with_id(id, kVec, payload(Json::object()));
    // Without this flush the three inserts would still be in the log, and the entry counts and
    // indexes checked below would shift.
    db_->flush();
  }
};

// An edge is told apart by target and label together: 1 -> 2 exists under both "b" and "". Linking
// an existing pair again changes the edge where it stands, so "b" stays at index 0 and "a" at
// index 1 after their second link.
TEST_F(EdgeWritesTest, LinkAddsReplacesInPlaceAndResetsMetadata) {
  db_->link(1, 2, "b", 0.5f);
  db_->link(1, 3, "a", 1.0f);
  db_->link(1, 2, "", 2.0f);  // the empty label is a label of its own
  db_->link(1, 1, "related", 1.0f);
  // Gives 1 -> 3 "a" some metadata, so that the later link of the same pair has something to
  // reset.
  db_->upsert_edge(1, 3, "a", 1.0f, {{"m", 1}});
  db_->link(1, 2, "b", 0.7f);
  db_->link(1, 3, "a", 3.0f);
  const auto edges = db_->get_edges(1);
  EXPECT_EQ(order_of(edges), (std::vector<std::pair<NodeId, std::string>>{{2, "b"}, {3, "a"}, {2, ""}, {1, "related"}}));
  EXPECT_EQ(edges[0].weight, 0.7f);
  EXPECT_EQ(edges[1].metadata, Json(nullptr));  // link writes null metadata over what upsert gave
  const auto entries = logged();
  // The pointer refers into entries, so the vector has to stay a named local until the checks on
  // it are done.
  const auto* last = std::get_if<wal::Link>(&entries.back().value());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->metadata, "null");
  EXPECT_EQ(last->weight, 3.0f);
}

TEST_F(EdgeWritesTest, LinkRefusalsInOrderLogNothing) {
  struct Case {
    NodeId src;
    NodeId dst;
    std::string label;
    float weight;
    std::string message;
  };
  // Several rows break two rules at once to pin the order of checks: source, then target, then
  // weight, then label. Row two lacks both nodes and names source 9, row three has a NaN weight
  // but still reports the node, and the long label with an infinite weight reports the weight.
  const std::vector<Case> cases = {
      {1, 9, "x", 1.0f, "节点不存在 (Node not found): 9"},
      {9, 8, "x", 1.0f, "节点不存在 (Node not found): 9"},
      {9, 1, "x", kNaN, "节点不存在 (Node not found): 9"},
      {1, 2, "x", kNaN, kInvalid + kEdgeWeightNotFinite},
      {1, 2, "x", kInf, kInvalid + kEdgeWeightNotFinite},
      {1, 2, std::string(kMaxEdgeLabelBytes + 1, 'l'), kInf, kInvalid + kEdgeWeightNotFinite},
      {1, 2, std::string(kMaxEdgeLabelBytes + 1, 'l'), 1.0f, kInvalid + kEdgeLabelTooLong},
      {1, 2, "\xff", 1.0f, kInvalid + kTextNotUtf8},
  };
  for (const Case& c : cases) {
    // Prints the label's length instead of the label, which may be very long or not valid UTF-8.
    EXPECT_EQ(error_of([&] { db_->link(c.src, c.dst, c.label, c.weight); }).message(), c.message) << c.label.size();
  }
  EXPECT_TRUE(logged().empty());
  // The label bound is inclusive: exactly kMaxEdgeLabelBytes passes, one byte more was refused
  // above.
  db_->link(1, 2, std::string(kMaxEdgeLabelBytes, 'l'), 1.0f);
  EXPECT_EQ(db_->get_edges(1).size(), 1u);
}

TEST_F(EdgeWritesTest, LinkMemoryPreCheckCountsTheLabel) {
  const uint64_t estimate = db_->estimated_memory();
  // The label takes 5 bytes, so link asks for 5 + kLinkOverheadBytes on top of the estimate. This
  // limit is one byte short of that sum; the later limit equals it and is accepted.
  db_->set_memory_limit(estimate + 5 + kLinkOverheadBytes - 1);
  const DatabaseError e = error_of([&] { db_->link(1, 2, "label", 1.0f); });
  const auto* r = e.get_if<err::CapacityReservationRejected>();
  ASSERT_NE(r, nullptr) << e.message();
  EXPECT_EQ(r->requested_nodes, 1u);
  EXPECT_EQ(r->additional_bytes, 5 + kLinkOverheadBytes);
  EXPECT_EQ(r->estimated_bytes, estimate);
  db_->set_memory_limit(estimate + 5 + kLinkOverheadBytes);
  EXPECT_NO_THROW(db_->link(1, 2, "label", 1.0f));
  // Unlink makes no such check.
  db_->set_memory_limit(1);
  EXPECT_NO_THROW(db_->unlink(1, 2, std::nullopt));
}

TEST_F(EdgeWritesTest, UnlinkByLabelOrAllAndAlwaysLogged) {
  db_->link(1, 2, "knows", 1.0f);
  db_->link(1, 2, "likes", 1.0f);
  db_->link(1, 3, "knows", 1.0f);
  db_->link(1, 2, "other", 1.0f);
  // Clears the four link records, so entries[0] to entries[3] below are the four unlinks in call
  // order.
  db_->flush();
  // No edge carries this label, so the list stays as it was, yet the call is still logged as the
  // first entry.
  db_->unlink(1, 2, "nothing");
  db_->unlink(1, 2, "likes");
  EXPECT_EQ(order_of(db_->get_edges(1)),
            (std::vector<std::pair<NodeId, std::string>>{{2, "knows"}, {3, "knows"}, {2, "other"}}));
  db_->unlink(1, 2, std::nullopt);
  // Node 9 does not exist, but only a missing source is refused. This call changes nothing and
  // still adds the fourth entry.
  db_->unlink(1, 9, std::nullopt);  // the target is not looked at
  EXPECT_EQ(order_of(db_->get_edges(1)), (std::vector<std::pair<NodeId, std::string>>{{3, "knows"}}));
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(std::get<wal::UnlinkLabel>(entries[0].value()).label, "nothing");
  EXPECT_EQ(std::get<wal::UnlinkLabel>(entries[1].value()).label, "likes");
  EXPECT_EQ(std::get<wal::Unlink>(entries[2].value()).dst, 2u);
  EXPECT_EQ(std::get<wal::Unlink>(entries[3].value()).dst, 9u);

  EXPECT_EQ(error_of([&] { db_->unlink(9, 1, std::nullopt); }).message(), "节点不存在 (Node not found): 9");
  EXPECT_EQ(error_of([&] { db_->unlink(9, 1, "x"); }).message(), "节点不存在 (Node not found): 9");
  EXPECT_EQ(logged().size(), 4u);
}

TEST_F(EdgeWritesTest, RefusalsNameTheirOperation) {
  db_->link(1, 2, "x", 1.0f);
  {
    // The braces end the raised hook depth before the reopen below; if it lasted longer, the later
    // writes would be refused as hook re-entry instead of for the reasons under test.
    HookDepthRaiser in_hook;
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { db_->link(1, 2, "x", 1.0f); }, [&] { db_->unlink(1, 2, "x"); },
             [&] { db_->unlink(1, 2, std::nullopt); }, [&] { db_->update_edge(1, 2, "x", 2.0f, std::nullopt); },
             // metadata too deep is judged only after the hook refusal
             [&] { db_->upsert_edge_arg(1, 2, "x", 1.0f, payload(nullptr, true)); },
             [&] { db_->update_edge(1, 2, "x", std::nullopt, payload(nullptr, true)); }}) {
      EXPECT_EQ(error_of(write).inner_message(), kHookReentryMessage);
    }
  }
  // The reader finds the edge 1 -> 2 "x" linked at the start, which lets one update_edge case get
  // past the lookup and reach the read-only refusal.
  auto reader = reopen(AccessMode::ReadOnly);
  struct Case {
    std::function<void()> write;
    std::string message;
  };
  // Node 9 is missing and one weight is NaN, so the read-only refusal must come before those
  // checks. The operation names differ from the method names: unlink with a label reports
  // unlink_label, and update_edge reports upsert_edge, the write it ends in.
  const std::vector<Case> cases = {
      {[&] { reader->link(9, 9, "x", kNaN); }, kReadOnly + "link"},
      {[&] { reader->unlink(9, 9, "x"); }, kReadOnly + "unlink_label"},
      {[&] { reader->unlink(9, 9, std::nullopt); }, kReadOnly + "unlink"},
      {[&] { reader->upsert_edge_arg(9, 9, "x", 1.0f, payload(nullptr, true)); }, kReadOnly + "upsert_edge"},
      // update_edge looks the edge up first.
      {[&] { reader->update_edge(1, 3, "x", std::nullopt, std::nullopt); }, kInvalid + kEdgeNotFound},
      {[&] { reader->update_edge(1, 2, "x", std::nullopt, std::nullopt); }, kReadOnly + "upsert_edge"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.write).message(), c.message);
  // db_ is closed now.
  EXPECT_EQ(error_of([&] { db_->link(1, 2, "x", 1.0f); }).message(), "数据库已关闭 (Database closed)");
  EXPECT_EQ(error_of([&] { db_->unlink(1, 2, std::nullopt); }).message(), "数据库已关闭 (Database closed)");
  // The edge lookup runs before the closed check, so a missing edge is reported as such even on a
  // closed handle.
  EXPECT_EQ(error_of([&] { db_->update_edge(1, 9, "x", 1.0f, std::nullopt); }).message(), kInvalid + kEdgeNotFound);
  // Too deep metadata on a closed handle: the closed refusal comes first.
  EXPECT_EQ(error_of([&] { db_->upsert_edge_arg(1, 2, "x", 1.0f, payload(nullptr, true)); }).message(),
            "数据库已关闭 (Database closed)");
  EXPECT_EQ(error_of([&] { db_->update_edge(1, 2, "x", std::nullopt, payload(nullptr, true)); }).message(),
            "数据库已关闭 (Database closed)");
}

TEST_F(EdgeWritesTest, UpdateEdgeKeepsWhatIsNotGiven) {
  db_->upsert_edge(1, 2, "x", 0.5f, {{"m", 1}});
  // Only the weight is given, so the metadata must be carried over from the stored edge. The next
  // update does the reverse and must keep weight 2.0.
  db_->update_edge(1, 2, "x", 2.0f, std::nullopt);
  EXPECT_EQ(db_->get_edge(1, 2, "x")->metadata, Json({{"m", 1}}));
  db_->update_edge(1, 2, "x", std::nullopt, payload({{"n", 2}}));
  EXPECT_EQ(db_->get_edge(1, 2, "x")->weight, 2.0f);
  EXPECT_EQ(db_->get_edge(1, 2, "x")->metadata, Json({{"n", 2}}));
  // Drops the records of the first three writes, so the three entries counted below belong to the
  // update that changes nothing.
  db_->flush();
  db_->update_edge(1, 2, "x", std::nullopt, std::nullopt);  // still one logged transaction
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 3u);
  // The link record sits in the middle of the three entries and holds the full edge, weight and
  // metadata, although the call gave neither.
  const auto& link = std::get<wal::Link>(entries[1].value());
  EXPECT_EQ(link.weight, 2.0f);
  EXPECT_EQ(link.metadata, "{\"n\":2}");

  EXPECT_EQ(error_of([&] { db_->update_edge(1, 2, "y", 1.0f, std::nullopt); }).message(), kInvalid + kEdgeNotFound);
  // A missing source node is reported as a missing edge here, unlike link and unlink, which name
  // the node.
  EXPECT_EQ(error_of([&] { db_->update_edge(9, 2, "x", 1.0f, std::nullopt); }).message(), kInvalid + kEdgeNotFound);
  EXPECT_EQ(error_of([&] { db_->update_edge(1, 2, "x", kNaN, std::nullopt); }).message(),
            kInvalid + kEdgeWeightNotFinite);
  EXPECT_EQ(logged().size(), 3u);
}

TEST_F(EdgeWritesTest, MetadataAndLabelBoundsOnEveryCommitPath) {
  db_->link(1, 2, "x", 1.0f);
  db_->flush();
  // {"s":"..."} is 8 bytes around the string.
  const Json exact = {{"s", std::string(kMaxEdgeMetadataBytes - 8, 'x')}};
  // One byte more of text than in exact, so the serialized object is kMaxEdgeMetadataBytes + 1
  // bytes long.
  const Json over = {{"s", std::string(kMaxEdgeMetadataBytes - 7, 'x')}};
  Json deep = nullptr;
  // Each round wraps the value in one more array, giving 129 levels around the null. Unlike
  // payload(nullptr, true), which only carries the too-deep flag, this value really is that deep.
  for (int i = 0; i < 129; ++i) deep = Json::array({deep});
  const std::string too_long(kMaxEdgeLabelBytes + 1, 'l');
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string message;
  };
  // The last row breaks three rules at once and must name the missing node, so endpoints are
  // checked before label and metadata sizes.
  const std::vector<Case> cases = {
      {"upsert metadata", [&] { db_->upsert_edge_arg(1, 3, "y", 1.0f, payload(over)); }, kInvalid + kEdgeMetadataTooLarge},
      {"update metadata", [&] { db_->update_edge(1, 2, "x", std::nullopt, payload(over)); }, kInvalid + kEdgeMetadataTooLarge},
      {"upsert label", [&] { db_->upsert_edge_arg(1, 3, too_long, 1.0f, payload(nullptr)); }, kInvalid + kEdgeLabelTooLong},
      {"converted too deep", [&] { db_->upsert_edge_arg(1, 3, "y", 1.0f, payload(nullptr, true)); },
       kInvalid + kJsonTooDeepMessage},
      {"deep metadata", [&] { db_->update_edge(1, 2, "x", std::nullopt, payload(deep)); }, kInvalid + kJsonTooDeepMessage},
      {"missing endpoint first", [&] { db_->upsert_edge_arg(1, 9, too_long, 1.0f, payload(over)); },
       "节点不存在 (Node not found): 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.write).message(), c.message) << c.name;
  EXPECT_TRUE(logged().empty());
  // The refused updates targeted this edge, so its metadata must still be the null that link
  // wrote.
  EXPECT_EQ(db_->get_edge(1, 2, "x")->metadata, Json(nullptr));
  EXPECT_NO_THROW(db_->update_edge(1, 2, "x", std::nullopt, payload(exact)));
  EXPECT_EQ(db_->get_edge(1, 2, "x")->metadata, exact);
}

TEST_F(EdgeWritesTest, EdgesSurviveReopenThroughTheLog) {
  db_->link(1, 2, "x", 0.25f);
  db_->upsert_edge_arg(2, 3, "y", 1.5f, payload({{"k", "v"}}));
  db_->link(3, 1, "z", 1.0f);
  db_->unlink(3, 1, "z");
  // The path is copied first because db_ is gone after the reset, and the reset has to come before
  // the same path is opened again.
  const std::string where = db_->path();
  db_.reset();
  OpenOptions o;
  o.dim = 2;
  auto again = Db::open(where, o);
  EXPECT_EQ(again->get_edge(1, 2, "x")->weight, 0.25f);
  EXPECT_EQ(again->get_edge(2, 3, "y")->metadata, Json({{"k", "v"}}));
  // The log holds both the link and the unlink of this edge, so replay has to apply them in order
  // to end without it.
  EXPECT_FALSE(again->get_edge(3, 1, "z"));
}

}  // namespace
}  // namespace zorvanedb
