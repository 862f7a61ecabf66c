// Links of a commit count their graph statistics once per run of links;
// everything else about them happens record by record. Random transactions
// (links with labels, weights, metadata, repeats and self loops, mixed with
// unlinks, deletes, inserts and payload updates, and transactions refused
// midway) go through the commit and, record by record, through the store's
// plain operations on a second store: the adjacency, incoming sources,
// in-degrees, label directory, graph statistics and counters must match
// after every transaction, and after the store is closed and read back
// halfway.
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "database/writes/edge_list_compare.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

using test::kVec;

constexpr NodeId kMaxId = 48;  // ids above the initial 40 start absent

// `reopened`: `got` was read back from its files, so its label directory,
// in-memory edge count and statistics version are its loader's and are not
// compared (every edge, in-degree, incoming source and statistic still is).
::testing::AssertionResult same_graph(const MemTable<float>& got, const MemTable<float>& want,
                                      bool reopened = false) {
  auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
  if (auto r = same_edges_per_node(got, want, kMaxId); !r) return r;
  if (!reopened) {
    if (got.label_directory().size() != want.label_directory().size()) return fail("label count");
    for (const auto& [label, pairs] : want.label_directory()) {
      const LabelPairList* other = got.label_pairs(label);
      if (other == nullptr || other->pairs() != pairs.pairs()) return fail("pairs of label '" + label + "'");
    }
  }
  // Every figure of the statistics (an emptied id set may keep a different
  // inner shape, so the trackers are compared figure by figure).
  std::string stats_diff;
  got.read_graph_stats([&](const GraphStatsTracker& g) {
    want.read_graph_stats([&](const GraphStatsTracker& w) {
      if (g.node_count() != w.node_count()) stats_diff += " nodes";
      if (g.edge_count() != w.edge_count()) stats_diff += " edges";
      if (g.isolated_node_count() != w.isolated_node_count()) stats_diff += " isolated";
      if (g.sum_sq_out_degree() != w.sum_sq_out_degree()) stats_diff += " squared degrees";
      if (!(g.out_degree_histogram() == w.out_degree_histogram())) stats_diff += " out histogram";
      if (!(g.in_degree_histogram() == w.in_degree_histogram())) stats_diff += " in histogram";
      if (g.label_stats() != w.label_stats()) stats_diff += " labels";
      if (g.stored_degree_entries() != w.stored_degree_entries()) stats_diff += " degree entries";
      for (NodeId id = 1; id <= kMaxId; ++id) {
        if (g.out_degree_of(id) != w.out_degree_of(id) || g.in_degree_of(id) != w.in_degree_of(id) ||
            g.is_registered(id) != w.is_registered(id)) {
          stats_diff += " degrees of " + std::to_string(id);
        }
      }
    });
  });
  if (!stats_diff.empty()) return fail("graph statistics:" + stats_diff);
  if (reopened) return ::testing::AssertionSuccess();
  if (got.in_memory_edge_count() != want.in_memory_edge_count()) return fail("edge count");
  if (got.label_pair_count() != want.label_pair_count()) return fail("label pair count");
  if (got.graph_stats_version() != want.graph_stats_version()) return fail("statistics version");
  return ::testing::AssertionSuccess();
}

class CommitLinkRunsTest : public test::TempDirTest {};

// Four labels, and twelve: past eight labels a link from a long list asks
// its target's incoming sources, which an open batch updates only at its
// end.
// `longest_list` receives the longest out-edge list seen after any round.
void run_random_transactions(const std::string& db_path, const std::vector<std::string>& labels,
                             size_t& longest_list) {
  OpenOptions o;
  o.dim = 2;
  auto db = Database<float>::open(db_path, o);
  bool reopened = false;
  MemTable<float> reference(2);
  {
    TxBuilder<float> setup;
    for (NodeId id = 1; id <= 40; ++id) {
      setup.push(tx::InsertWithId<float>{id, kVec, Json::object()});
      reference.insert_node(id, kVec, Json::object());
    }
    db->commit_tx(std::move(setup));
  }
  std::set<NodeId> live;
  for (NodeId id = 1; id <= 40; ++id) live.insert(id);

  std::mt19937_64 rng(28);
  const std::vector<float> weights = {1.0f, 0.5f, 2.0f};
  auto node = [&] { return rng() % 5 == 0 ? NodeId{1} : 1 + rng() % kMaxId; };  // node 1 is a hub
  int refused = 0;
  longest_list = 0;
  for (int round = 0; round < 300; ++round) {
    // Halfway the store is closed and read back: the endpoint checks of
    // the commits that follow ask a store whose nodes came from its files.
    if (round == 150) {
      db.reset();
      db = Database<float>::open(db_path, o);
      reopened = true;
      ASSERT_TRUE(same_graph(*db->store()->table, reference, reopened)) << "reopened";
    }
    std::vector<TxOp<float>> ops;
    std::set<NodeId> present = live;
    bool refuses = false;
    const size_t n = 1 + rng() % 80;
    for (size_t i = 0; i < n; ++i) {
      const unsigned kind = rng() % 100;
      // Mostly live endpoints, so that most transactions commit.
      auto endpoint = [&] {
        NodeId id = node();
        if (!present.count(id) && rng() % 128 != 0) id = *present.begin();
        return id;
      };
      if (kind < 72) {
        const NodeId s = endpoint();
        const NodeId d = rng() % 12 == 0 ? s : endpoint();
        Json meta = rng() % 6 == 0 ? Json{{"k", static_cast<int>(rng() % 3)}} : Json();
        ops.push_back(tx::Link{s, d, labels[rng() % labels.size()], weights[rng() % weights.size()], meta});
        refuses |= !present.count(s) || !present.count(d);
      } else if (kind < 80) {
        const NodeId s = endpoint();
        ops.push_back(tx::Unlink{s, endpoint()});
        refuses |= !present.count(s);
      } else if (kind < 88) {
        const NodeId s = endpoint();
        ops.push_back(tx::UnlinkLabel{s, endpoint(), labels[rng() % labels.size()]});
        refuses |= !present.count(s);
      } else if (kind < 90) {
        const NodeId id = endpoint();
        ops.push_back(tx::Delete{id});
        refuses |= !present.count(id);
        present.erase(id);
      } else if (kind < 96) {
        NodeId id = 1 + rng() % kMaxId;
        if (present.count(id)) continue;
        ops.push_back(tx::InsertWithId<float>{id, kVec, Json::object()});
        present.insert(id);
      } else {
        const NodeId id = endpoint();
        ops.push_back(tx::UpdatePayload{id, Json{{"v", static_cast<int>(rng() % 5)}}});
        refuses |= !present.count(id);
      }
    }
    // Inserting an id twice in one transaction is refused too.
    std::set<NodeId> inserted;
    for (const auto& op : ops) {
      if (const auto* ins = std::get_if<tx::InsertWithId<float>>(&op)) refuses |= !inserted.insert(ins->id).second;
    }
    if (ops.empty()) continue;

    TxBuilder<float> builder;
    for (const auto& op : ops) builder.push(op);
    bool committed = true;
    try {
      db->commit_tx(std::move(builder));
    } catch (const DatabaseError&) {
      committed = false;
    }
    ASSERT_EQ(committed, !refuses) << "round " << round;
    if (!committed) {
      ++refused;
    } else {
      for (auto& op : ops) {
        if (auto* l = std::get_if<tx::Link>(&op)) {
          reference.add_edge(l->src, l->dst, l->label, l->weight, l->metadata);
        } else if (auto* u = std::get_if<tx::Unlink>(&op)) {
          reference.remove_edges_between(u->src, u->dst);
        } else if (auto* ul = std::get_if<tx::UnlinkLabel>(&op)) {
          reference.remove_edge_label(ul->src, ul->dst, ul->label);
        } else if (auto* del = std::get_if<tx::Delete>(&op)) {
          reference.delete_node(del->id);
        } else if (auto* ins = std::get_if<tx::InsertWithId<float>>(&op)) {
          reference.insert_node(ins->id, kVec, ins->payload);
        } else if (auto* up = std::get_if<tx::UpdatePayload>(&op)) {
          reference.update_payload(up->id, up->payload);
        }
      }
      live = present;
    }
    ASSERT_TRUE(same_graph(*db->store()->table, reference, reopened)) << "round " << round;
    for (NodeId id = 1; id <= kMaxId; ++id) {
      if (const EdgeList* list = db->store()->table->out_edges(id)) longest_list = std::max(longest_list, list->size());
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(refused, 10);
  EXPECT_LT(refused, 250);
}

TEST_F(CommitLinkRunsTest, RandomTransactionsMatchRecordByRecord) {
  {
    SCOPED_TRACE("four labels");
    size_t longest = 0;
    run_random_transactions(path("four"), {"", "rel", "knows", "a-label-longer-than-any-small-string"}, longest);
  }
  {
    SCOPED_TRACE("twelve labels");
    std::vector<std::string> labels = {"", "rel", "knows", "a-label-longer-than-any-small-string"};
    for (int i = 0; i < 8; ++i) labels.push_back("l" + std::to_string(i));
    size_t longest = 0;
    run_random_transactions(path("twelve"), labels, longest);
    // The hub's list grew past the length at which it is no longer scanned.
    EXPECT_GE(longest, 64u);
  }
}

}  // namespace
}  // namespace zorvanedb
