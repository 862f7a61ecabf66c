// Large link transactions around high-degree nodes, through the commit and,
// record by record, through the store's plain operations on a second store.
// Hubs reach out- and in-degrees in the thousands (the statistics keep such
// degrees apart from the small ones), every transaction holds hundreds to
// thousands of links (repeats, self loops, parallel edges under other
// labels, unlinks and links again, inside one transaction and across
// several), and some transactions are refused midway. After each one: the
// adjacency, incoming sources, in-degrees, label directory, every figure of
// the statistics and the counters match, and the bytes the commit appended
// to the log are exactly the generic encoding of its records (or nothing,
// when it was refused).
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "database/writes/edge_list_compare.hpp"
#include "database_test_util.hpp"
#include "storage/wal/wal_format.hpp"

namespace zorvanedb {
namespace {

using test::kVec;

constexpr NodeId kNodes = 700;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

::testing::AssertionResult same_graph(const MemTable<float>& got, const MemTable<float>& want) {
  auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
  if (auto r = same_edges_per_node(got, want, kNodes + 1); !r) return r;
  if (got.label_directory().size() != want.label_directory().size()) return fail("label count");
  for (const auto& [label, pairs] : want.label_directory()) {
    const LabelPairList* other = got.label_pairs(label);
    if (other == nullptr || other->pairs() != pairs.pairs()) return fail("pairs of label '" + label + "'");
    for (const NodePair& p : pairs.pairs()) {
      if (!other->contains(p)) return fail("membership in label '" + label + "'");
    }
  }
  std::string diff;
  got.read_graph_stats([&](const GraphStatsTracker& g) {
    want.read_graph_stats([&](const GraphStatsTracker& w) {
      if (g.node_count() != w.node_count()) diff += " nodes";
      if (g.edge_count() != w.edge_count()) diff += " edges";
      if (g.isolated_node_count() != w.isolated_node_count()) diff += " isolated";
      if (g.sum_sq_out_degree() != w.sum_sq_out_degree()) diff += " squared degrees";
      if (!(g.out_degree_histogram() == w.out_degree_histogram())) diff += " out histogram";
      if (!(g.in_degree_histogram() == w.in_degree_histogram())) diff += " in histogram";
      if (g.out_degree_histogram().max_degree() != w.out_degree_histogram().max_degree()) diff += " max out";
      if (g.in_degree_histogram().max_degree() != w.in_degree_histogram().max_degree()) diff += " max in";
      if (g.label_stats() != w.label_stats()) diff += " labels";
      if (g.stored_degree_entries() != w.stored_degree_entries()) diff += " degree entries";
      for (NodeId id = 1; id <= kNodes; ++id) {
        if (g.out_degree_of(id) != w.out_degree_of(id) || g.in_degree_of(id) != w.in_degree_of(id)) {
          diff += " degrees of " + std::to_string(id);
        }
      }
    });
  });
  if (!diff.empty()) return fail("graph statistics:" + diff);
  if (got.in_memory_edge_count() != want.in_memory_edge_count()) return fail("edge count");
  if (got.label_pair_count() != want.label_pair_count()) return fail("label pair count");
  if (got.graph_stats_version() != want.graph_stats_version()) return fail("statistics version");
  return ::testing::AssertionSuccess();
}

// The generic log record of one buffered record of these tests.
void append_generic_frame(std::string& out, const TxOp<float>& op) {
  if (const auto* l = std::get_if<tx::Link>(&op)) {
    const std::string metadata = l->metadata.is_null() ? "null" : json_dump(l->metadata);
    wal_append_frame(out, WalEntry<float>(wal::Link{l->src, l->dst, l->label, l->weight, metadata}));
  } else if (const auto* u = std::get_if<tx::Unlink>(&op)) {
    wal_append_frame(out, WalEntry<float>(wal::Unlink{u->src, u->dst}));
  } else if (const auto* ul = std::get_if<tx::UnlinkLabel>(&op)) {
    wal_append_frame(out, WalEntry<float>(wal::UnlinkLabel{ul->src, ul->dst, ul->label}));
  } else {
    FAIL() << "unexpected record kind";
  }
}

void apply_to_reference(MemTable<float>& reference, const TxOp<float>& op) {
  if (const auto* l = std::get_if<tx::Link>(&op)) {
    reference.add_edge(l->src, l->dst, l->label, l->weight, l->metadata);
  } else if (const auto* u = std::get_if<tx::Unlink>(&op)) {
    reference.remove_edges_between(u->src, u->dst);
  } else if (const auto* ul = std::get_if<tx::UnlinkLabel>(&op)) {
    reference.remove_edge_label(ul->src, ul->dst, ul->label);
  }
}

class CommitLinkHubsTest : public test::TempDirTest {
 protected:
  // A database and its reference, both holding nodes 1..kNodes.
  std::unique_ptr<Database<float>> open_with_nodes(MemTable<float>& reference) {
    OpenOptions options;
    options.dim = 2;
    auto db = Database<float>::open(path("db"), options);
    TxBuilder<float> setup;
    for (NodeId id = 1; id <= kNodes; ++id) {
      setup.push(tx::InsertWithId<float>{id, kVec, Json::object()});
      reference.insert_node(id, kVec, Json::object());
    }
    db->commit_tx(std::move(setup));
    return db;
  }
};

TEST_F(CommitLinkHubsTest, LargeTransactionsAroundHubsMatchRecordByRecord) {
  MemTable<float> reference(2);
  auto db = open_with_nodes(reference);
  const std::string wal = db->path() + ".wal";
  const std::vector<std::string> labels = {"rel", "knows", "", "a-label-longer-than-any-small-string"};
  const std::vector<float> weights = {1.0f, 0.5f, 2.0f};
  std::mt19937_64 rng(41);
  // Nodes 1 and 2 are hubs at both ends; the rest mostly come from a
  // narrow band, so pairs repeat.
  auto node = [&]() -> NodeId {
    const unsigned r = rng() % 100;
    if (r < 18) return 1;
    if (r < 30) return 2;
    if (r < 80) return 3 + rng() % 60;
    return 3 + rng() % (kNodes - 2);
  };
  int refused = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<TxOp<float>> ops;
    const size_t n = 200 + rng() % 3000;
    std::vector<tx::Link> recent;
    for (size_t i = 0; i < n; ++i) {
      const unsigned kind = rng() % 100;
      if (kind < 8 && !recent.empty()) {
        // The same edge again, with the same or another weight.
        tx::Link again = recent[rng() % recent.size()];
        if (rng() % 2 == 0) again.weight = weights[rng() % weights.size()];
        ops.push_back(again);
      } else if (kind < 86) {
        const NodeId s = node();
        const NodeId d = rng() % 20 == 0 ? s : node();
        Json meta = rng() % 10 == 0 ? Json{{"k", static_cast<int>(rng() % 3)}} : Json();
        tx::Link l{s, d, labels[rng() % labels.size()], weights[rng() % weights.size()], meta};
        recent.push_back(l);
        ops.push_back(std::move(l));
      } else if (kind < 93 && !recent.empty()) {
        const tx::Link& l = recent[rng() % recent.size()];
        ops.push_back(tx::Unlink{l.src, l.dst});
      } else if (!recent.empty()) {
        const tx::Link& l = recent[rng() % recent.size()];
        ops.push_back(tx::UnlinkLabel{l.src, l.dst, l.label});
      }
    }
    // Every fifth transaction names a node that does not exist, somewhere
    // in its middle: refused whole.
    const bool refuses = round % 5 == 3;
    if (refuses) {
      const size_t at = ops.size() / 2 + rng() % (ops.size() / 2);
      ops.insert(ops.begin() + static_cast<std::ptrdiff_t>(at),
                 tx::Link{1 + rng() % kNodes, kNodes + 1, "rel", 1.0f, Json()});
    }

    const std::string before = file_bytes(wal);
    const uint64_t mutations_before = db->store()->table->mutation_count();
    const uint64_t reference_mutations_before = reference.mutation_count();
    TxBuilder<float> builder;
    for (const auto& op : ops) builder.push(op);
    bool committed = true;
    try {
      db->commit_tx(std::move(builder));
    } catch (const DatabaseError& e) {
      committed = false;
      EXPECT_EQ(e.message(), DatabaseError(err::NodeNotFound{kNodes + 1}).message());
    }
    ASSERT_EQ(committed, !refuses) << "round " << round;
    const std::string after = file_bytes(wal);
    if (!committed) {
      ++refused;
      EXPECT_EQ(after, before) << "round " << round;
    } else {
      for (const auto& op : ops) apply_to_reference(reference, op);
      // Appended: the transaction's begin record, then its records, then
      // its commit record.
      ASSERT_GT(after.size(), before.size());
      ASSERT_EQ(after.compare(0, before.size(), before), 0);
      std::string records;
      for (const auto& op : ops) append_generic_frame(records, op);
      const size_t begin = before.size();
      uint32_t begin_length = 0;
      std::memcpy(&begin_length, after.data() + begin, 4);
      const size_t records_at = begin + kWalFrameOverheadBytes + begin_length;
      ASSERT_LE(records_at + records.size(), after.size());
      EXPECT_EQ(after.compare(records_at, records.size(), records), 0) << "round " << round;
      EXPECT_EQ(after.size() - records_at - records.size(), kWalFrameOverheadBytes + begin_length);
      EXPECT_EQ(db->store()->table->mutation_count() - mutations_before,
                reference.mutation_count() - reference_mutations_before)
          << "round " << round;
    }
    ASSERT_TRUE(same_graph(*db->store()->table, reference)) << "round " << round;
  }
  EXPECT_EQ(refused, 8);
  // The hubs went well past the degrees the statistics count one by one.
  EXPECT_GT(reference.out_edges(1)->size(), 600u);
  EXPECT_GT(*reference.in_degree(2), 600u);
}

// Commits `ops` (refused when `refuses`) and, when it went through, applies
// them to `reference` record by record; then the log and the graph must
// agree as in the test above.
void commit_and_compare(Database<float>& db, MemTable<float>& reference, const std::vector<TxOp<float>>& ops,
                        bool refuses, NodeId missing, int round) {
  const std::string wal = db.path() + ".wal";
  const std::string before = file_bytes(wal);
  const uint64_t mutations_before = db.store()->table->mutation_count();
  const uint64_t reference_mutations_before = reference.mutation_count();
  TxBuilder<float> builder;
  for (const auto& op : ops) builder.push(op);
  bool committed = true;
  try {
    db.commit_tx(std::move(builder));
  } catch (const DatabaseError& e) {
    committed = false;
    EXPECT_EQ(e.message(), DatabaseError(err::NodeNotFound{missing}).message()) << "round " << round;
  }
  ASSERT_EQ(committed, !refuses) << "round " << round;
  const std::string after = file_bytes(wal);
  if (!committed) {
    EXPECT_EQ(after, before) << "round " << round;
  } else {
    for (const auto& op : ops) apply_to_reference(reference, op);
    std::string records;
    for (const auto& op : ops) append_generic_frame(records, op);
    ASSERT_GT(after.size(), before.size());
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    uint32_t begin_length = 0;
    std::memcpy(&begin_length, after.data() + before.size(), 4);
    const size_t records_at = before.size() + kWalFrameOverheadBytes + begin_length;
    ASSERT_LE(records_at + records.size(), after.size());
    EXPECT_EQ(after.compare(records_at, records.size(), records), 0) << "round " << round;
    EXPECT_EQ(after.size() - records_at - records.size(), kWalFrameOverheadBytes + begin_length);
    EXPECT_EQ(db.store()->table->mutation_count() - mutations_before,
              reference.mutation_count() - reference_mutations_before)
        << "round " << round;
  }
  ASSERT_TRUE(same_graph(*db.store()->table, reference)) << "round " << round;
}

// Transactions written the way a loader writes a graph: runs of links from
// one source, one after another. Inside a run the label mostly stays but
// sometimes changes, to an earlier label or to one never seen (the label
// table grows mid-run and, past a few labels, the many-label path is
// taken); edges repeat within a run and across runs and transactions (same
// or new weight and metadata); runs restart on a source just left; sources
// that had no list yet get one mid-run of others; unlinks split runs of one
// source; hub runs pass the length up to which lists are scanned. Some
// transactions are refused in the middle of a run.
TEST_F(CommitLinkHubsTest, RunsFromOneSourceMatchRecordByRecord) {
  MemTable<float> reference(2);
  auto db = open_with_nodes(reference);
  std::vector<std::string> labels = {"rel", "a-label-longer-than-any-small-string"};
  size_t next_label = 0;
  const std::vector<float> weights = {1.0f, 0.5f, 2.0f};
  std::mt19937_64 rng(97);
  int refused = 0;
  for (int round = 0; round < 30; ++round) {
    std::vector<TxOp<float>> ops;
    std::vector<tx::Link> recent;
    const size_t runs = 5 + rng() % 40;
    NodeId last_source = 1;
    for (size_t r = 0; r < runs; ++r) {
      const unsigned pick = rng() % 10;
      const NodeId src = pick < 2 ? 1 : pick < 4 ? last_source : 1 + rng() % kNodes;
      last_source = src;
      const size_t length = src == 1 ? 20 + rng() % 150 : 1 + rng() % 25;
      std::string label = labels[rng() % labels.size()];
      for (size_t k = 0; k < length; ++k) {
        const unsigned what = rng() % 100;
        if (what < 4) {
          labels.push_back((rng() % 2 == 0 ? "label-" : "a-much-longer-label-name-") + std::to_string(next_label++));
          label = labels.back();
        } else if (what < 12) {
          label = labels[rng() % labels.size()];
        }
        if (what >= 12 && what < 20 && !recent.empty()) {
          tx::Link again = recent[rng() % recent.size()];
          again.src = src;
          if (rng() % 2 == 0) again.weight = weights[rng() % weights.size()];
          if (rng() % 3 == 0) again.metadata = Json{{"v", static_cast<int>(rng() % 4)}};
          recent.push_back(again);
          ops.push_back(std::move(again));
          continue;
        }
        const NodeId dst = rng() % 25 == 0 ? src : 1 + rng() % (rng() % 2 == 0 ? 40 : kNodes);
        Json meta = rng() % 12 == 0 ? Json{{"k", static_cast<int>(rng() % 3)}} : Json();
        tx::Link l{src, dst, label, weights[rng() % weights.size()], meta};
        recent.push_back(l);
        ops.push_back(std::move(l));
      }
      const unsigned gap = rng() % 10;
      if (gap == 0 && !recent.empty()) {
        const tx::Link& l = recent[rng() % recent.size()];
        ops.push_back(tx::Unlink{l.src, l.dst});
      } else if (gap == 1 && !recent.empty()) {
        const tx::Link& l = recent[rng() % recent.size()];
        ops.push_back(tx::UnlinkLabel{l.src, l.dst, l.label});
      }
    }
    const bool refuses = round % 6 == 4;
    if (refuses) {
      // Inside a run: the same source, a target that does not exist.
      const size_t at = 1 + rng() % (ops.size() - 1);
      NodeId src = 1;
      if (const auto* l = std::get_if<tx::Link>(&ops[at - 1])) src = l->src;
      ops.insert(ops.begin() + static_cast<std::ptrdiff_t>(at), tx::Link{src, kNodes + 7, "rel", 1.0f, Json()});
      ++refused;
    }
    commit_and_compare(*db, reference, ops, refuses, kNodes + 7, round);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(refused, 5);
  // The label table grew well past the few labels asked one by one.
  EXPECT_GT(reference.label_directory().size(), 20u);
  EXPECT_GT(reference.out_edges(1)->size(), 200u);
}

// Runs of links from one source whose targets mostly ascend, as a graph
// written source by source in target order arrives: each run starts on an
// empty list, a short list or a hub's long one (run long or short beside
// it), and within a run a target may come again under another label or
// with a new weight and metadata, or fall below the targets already linked.
// Sources come back after others in the same transaction, unlinks split
// runs, the label table grows past the labels probed one by one, and some
// transactions are refused inside a run.
TEST_F(CommitLinkHubsTest, AscendingRunsMatchRecordByRecord) {
  MemTable<float> reference(2);
  auto db = open_with_nodes(reference);
  std::vector<std::string> labels = {"rel", "a-label-longer-than-any-small-string"};
  const std::vector<float> weights = {1.0f, 0.5f, 2.0f};
  std::mt19937_64 rng(2024);
  for (int round = 0; round < 36; ++round) {
    // Past the first rounds, new labels until there are more than the
    // directory probes one by one.
    if (round >= 12 && labels.size() < 14) labels.push_back("kind-" + std::to_string(round));
    std::vector<TxOp<float>> ops;
    const size_t runs = 4 + rng() % 30;
    std::vector<NodeId> sources;
    for (size_t r = 0; r < runs; ++r) {
      const unsigned pick = rng() % 10;
      // Hubs 1..3 grow long lists; 4..40 get short ones; the rest are often
      // new sources. Sometimes the source of the run before the last comes
      // back.
      const NodeId src = pick < 3   ? 1 + rng() % 3
                         : pick < 5 ? 4 + rng() % 37
                         : pick < 6 && sources.size() >= 2 ? sources[sources.size() - 2]
                                                           : 41 + rng() % (kNodes - 40);
      sources.push_back(src);
      const bool hub = src <= 3;
      // A hub's run is either long beside its list or a handful of links.
      const size_t length = hub ? (rng() % 2 == 0 ? 60 + rng() % 200 : 1 + rng() % 4) : 1 + rng() % 20;
      NodeId dst = 1 + rng() % (hub ? 200 : kNodes / 2);
      std::string label = labels[rng() % labels.size()];
      float weight = weights[rng() % weights.size()];
      for (size_t k = 0; k < length; ++k) {
        const unsigned what = rng() % 100;
        if (what < 6) {
          label = labels[rng() % labels.size()];  // the same target under another label next
        } else if (what < 10) {
          weight = weights[rng() % weights.size()];  // the same edge again, maybe changed
        } else if (what < 14) {
          dst = 1 + rng() % std::max<NodeId>(dst, 1);  // below the targets so far
        } else {
          dst += 1 + rng() % 3;
        }
        if (dst > kNodes) dst = 1 + rng() % kNodes;
        Json meta = rng() % 15 == 0 ? Json{{"m", static_cast<int>(rng() % 3)}} : Json();
        ops.push_back(tx::Link{src, dst, label, weight, std::move(meta)});
      }
      const unsigned gap = rng() % 8;
      if (gap == 0) {
        ops.push_back(tx::Unlink{src, dst});
      } else if (gap == 1) {
        ops.push_back(tx::UnlinkLabel{src, dst, label});
      }
    }
    const bool refuses = round % 7 == 5;
    if (refuses) {
      const size_t at = 1 + rng() % (ops.size() - 1);
      NodeId src = 1;
      if (const auto* l = std::get_if<tx::Link>(&ops[at - 1])) src = l->src;
      ops.insert(ops.begin() + static_cast<std::ptrdiff_t>(at), tx::Link{src, kNodes + 3, "rel", 1.0f, Json()});
    }
    commit_and_compare(*db, reference, ops, refuses, kNodes + 3, round);
    if (HasFatalFailure()) return;
  }
  // The hubs' lists went far past the length up to which lists are scanned,
  // and the many-label path was reached.
  for (NodeId hub = 1; hub <= 3; ++hub) EXPECT_GT(reference.out_edges(hub)->size(), 150u) << hub;
  EXPECT_GT(reference.label_directory().size(), 8u);
}

}  // namespace
}  // namespace zorvanedb
