/*
 * Checks the row that query stages hand on: its score columns, its id lists, its graph metric map
 * and the byte size counted for a set of rows. Id lists are compared both by content and by heap
 * address, which tells sharing apart from mere equality. The metric map runs beside a standard
 * container that receives the same operations, so each storage form is judged against a simple
 * model. Rows are also copied, moved and erased inside vectors, where their lists and metrics must
 * stay intact.
 */
#include "query/eval/candidate_row.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>

namespace zorvanedb::zql {
namespace {

TEST(CandidateRowTest, SimilarityConstructorSetsOnlyItsColumns) {
  CandidateRow row = candidate_row_from_similarity(7, 0.5f);
  EXPECT_EQ(row.node_id, 7u);
  EXPECT_EQ(row.origin_ids.to_vector(), std::vector<NodeId>{7});
  ASSERT_TRUE(row.similarity.has_value());
  EXPECT_EQ(row.similarity->value, 0.5f);
  // The caller passes only a number; the constructor grades it High.
  EXPECT_EQ(row.similarity->grade, ScoreGrade::High);
  CandidateRow bare;
  bare.node_id = 7;
  bare.origin_ids = SharedIdList::one(7);
  bare.similarity = Score{0.5f, ScoreGrade::High};
  // Every other column absent or empty: equal to a row built by hand.
  EXPECT_EQ(row, bare);
  // extras() can be read on a row whose extras were never edited; its members are then simply
  // unset.
  EXPECT_FALSE(row.extras().path.has_value());
  EXPECT_FALSE(row.extras().pair.has_value());
  EXPECT_TRUE(row.graph_metrics.empty());
}

TEST(CandidateRowTest, TextScoreConstructorSetsTextScoreInstead) {
  CandidateRow row = candidate_row_from_text_score(9, 2.25f);
  EXPECT_FALSE(row.similarity.has_value());
  ASSERT_TRUE(row.text_score.has_value());
  EXPECT_EQ(*row.text_score, (Score{2.25f, ScoreGrade::High}));
  EXPECT_EQ(row.origin_ids.to_vector(), std::vector<NodeId>{9});
}

TEST(CandidateRowTest, SizeRuleCountsRowsAndMetricEntries) {
  std::vector<CandidateRow> rows(3);
  rows[1].graph_metrics.set(kMetricHubScore, {1.0f, ScoreGrade::High});
  rows[1].graph_metrics.set(kMetricAuthorityScore, {1.0f, ScoreGrade::High});
  // Entries count whatever their score, so these five zeros weigh as much as the two on rows[1].
  // Together they make the 7 in the total: 912 + 287 = 1199.
  for (GraphMetricKind k : {0, 3, 4, 5, 6}) rows[2].graph_metrics.set(k, {0.0f, ScoreGrade::High});
  EXPECT_EQ(node_set_bytes(rows), 1199u);  // 3 x 304 + 7 x 41
  EXPECT_EQ(candidate_row_bytes(rows[2]), 304u + 5 * 41u);
  EXPECT_EQ(node_set_bytes({}), 0u);
}

TEST(CandidateRowTest, MetricMapKeepsOneEntryPerKindInKindOrder) {
  GraphMetrics m;
  m.set(kMetricHubScore, {0.1f, ScoreGrade::High});
  m.set(kMetricPageRank, {0.2f, ScoreGrade::High});
  m.set(kMetricActivation, {0.3f, ScoreGrade::Medium});
  // Replaces 0.1 by 0.4 instead of adding an entry, so four sets leave three entries.
  m.set(kMetricHubScore, {0.4f, ScoreGrade::High});
  ASSERT_EQ(m.size(), 3u);
  std::vector<GraphMetricKind> kinds;
  for (const MetricEntry& e : m.entries()) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<GraphMetricKind>{0, 3, 11}));
  ASSERT_NE(m.find(kMetricHubScore), nullptr);
  EXPECT_EQ(m.find(kMetricHubScore)->value, 0.4f);
  EXPECT_EQ(m.find(kMetricCoreNumber), nullptr);
  EXPECT_TRUE(m.erase(kMetricPageRank));
  // Erasing an absent kind reports false and leaves the size alone.
  EXPECT_FALSE(m.erase(kMetricPageRank));
  EXPECT_EQ(m.size(), 2u);
}

TEST(CandidateRowTest, MetricNamesMapToTheirKinds) {
  // Lookup is case-sensitive, and an unknown name gives no kind rather than a default. "pagerank"
  // is among the unknown names although the map has a kind for it.
  const std::vector<std::pair<std::string, std::optional<GraphMetricKind>>> cases = {
      {"harmonic_centrality", 4}, {"weighted_distance", 5}, {"node_similarity", 6},
      {"core_number", 7},         {"triangle_count", 8},    {"clustering_coefficient", 9},
      {"authority_score", 10},    {"hub_score", 11},        {"Hub_Score", std::nullopt},
      {"pagerank", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(graph_metric_kind(name), kind) << name;
}

TEST(CandidateRowTest, RowsShareOneIdListInsteadOfCopyingIt) {
  std::vector<NodeId> ids(10000);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  SharedIdList list = SharedIdList::of(ids);
  std::vector<CandidateRow> rows;
  for (NodeId n = 1; n <= 10000; ++n) {
    CandidateRow row;
    row.node_id = n;
    row.origin_ids = list;
    row.edit_extras().path = list;
    rows.push_back(row);
  }
  std::vector<CandidateRow> copies = rows;  // a stage cloning its input
  // Collects the heap address behind each list: 20000 rows with two lists each give 40000
  // insertions, and full sharing leaves a single distinct address.
  std::set<const NodeId*> lists;
  for (const auto* set : {&rows, &copies}) {
    for (const CandidateRow& r : *set) {
      lists.insert(r.origin_ids.heap_ids());
      lists.insert(r.extras().path->heap_ids());
    }
  }
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(*lists.begin(), list.heap_ids());
  EXPECT_TRUE(rows[0].origin_ids.shares_storage_with(copies[9999].extras().path.value()));
  // A changed list is a new list; the others keep theirs.
  std::vector<NodeId> extended = rows[5].origin_ids.to_vector();
  extended.push_back(20000);
  // Assigning gives this row another list and does not write into the shared one, so rows[6] still
  // sees 10000 ids.
  rows[5].origin_ids = SharedIdList::of(std::move(extended));
  EXPECT_EQ(rows[5].origin_ids.size(), 10001u);
  EXPECT_EQ(rows[6].origin_ids.size(), 10000u);
  EXPECT_FALSE(rows[5].origin_ids.shares_storage_with(rows[6].origin_ids));
}

TEST(CandidateRowTest, IdListsKeepTheirContentWhateverTheirForm) {
  EXPECT_TRUE(SharedIdList().empty());
  EXPECT_TRUE(SharedIdList::of({}).empty());
  // A list of one id must compare equal however it was built, since equality is about content and
  // not about storage.
  EXPECT_EQ(SharedIdList::of({5}), SharedIdList::one(5));
  EXPECT_EQ(SharedIdList::of({4, 9, 2}).to_vector(), (std::vector<NodeId>{4, 9, 2}));
  EXPECT_FALSE(SharedIdList::of({4, 9}) == SharedIdList::of({4, 9, 2}));
  // The largest id must survive in a single-id list, so that form cannot use this value as a
  // marker of its own.
  const NodeId big = std::numeric_limits<NodeId>::max();
  EXPECT_EQ(SharedIdList::one(big)[0], big);
}

// The small-buffer map against a std::map model over random sets, erases,
// copies and moves: the inline form (up to two entries), the move to the
// heap on a third, and assignments between every pair of forms must all
// give the model's entries in kind order.
TEST(CandidateRowTest, MetricMapMatchesAnOrderedMapThroughEveryForm) {
  // The fixed seed makes a failure come back at the same step, which the assertions print.
  std::mt19937_64 rng(41);
  using Model = std::map<GraphMetricKind, Score>;
  // Compares by position as well as by lookup, so both the kind order and find() are covered. The
  // size check must come first: it keeps entries()[i++] within range.
  const auto same = [](const GraphMetrics& m, const Model& model) {
    if (m.size() != model.size() || m.empty() != model.empty()) return false;
    size_t i = 0;
    for (const auto& [kind, score] : model) {
      const MetricEntry& e = m.entries()[i++];
      if (e.kind != kind || !(e.score == score)) return false;
      const Score* found = m.find(kind);
      if (found == nullptr || !(*found == score)) return false;
    }
    return true;
  };
  std::vector<GraphMetrics> maps(4);
  std::vector<Model> models(4);
  for (int step = 0; step < 20000; ++step) {
    // The two indexes coincide in about a quarter of the steps, which brings self-assignment into
    // the copy case below.
    const size_t a = rng() % 4, b = rng() % 4;
    // Few kinds, so sets replace and erases hit; now and then a wide kind.
    const GraphMetricKind kind = static_cast<GraphMetricKind>(rng() % 8 == 0 ? rng() % 256 : rng() % 6);
    const Score score{static_cast<float>(rng() % 100), static_cast<ScoreGrade>(rng() % 3)};
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        maps[a].set(kind, score);
        models[a][kind] = score;
        break;
      case 3:
        // std::map::erase returns how many entries it removed, 0 or 1, which matches the bool
        // wanted here.
        ASSERT_EQ(maps[a].erase(kind), models[a].erase(kind) == 1);
        break;
      case 4:
        maps[a] = maps[b];
        models[a] = models[b];
        break;
      case 5:
        // Moving a map onto itself is left out, as std::map gives no dependable content to compare
        // with afterwards.
        if (a != b) {
          maps[a] = std::move(maps[b]);
          models[a] = std::move(models[b]);
          // A moved-from std::map is valid but its content is unspecified, so the model is cleared
          // by hand. GraphMetrics is held to more: its source must be empty.
          models[b].clear();
          ASSERT_TRUE(maps[b].empty());
        }
        break;
      case 6: {
        GraphMetrics copy(maps[a]);
        GraphMetrics moved(std::move(copy));
        ASSERT_TRUE(copy.empty());
        ASSERT_TRUE(same(moved, models[a])) << step;
        ASSERT_TRUE(moved == maps[a]);
        moved.set(kind, score);
        ASSERT_TRUE(same(maps[a], models[a])) << step;  // the copy is its own
        break;
      }
      default:
        // Resets happen in about one step of 128 (1/8 times 1/16), so maps have time to grow past
        // the inline form between them.
        if (rng() % 16 == 0) {
          maps[a] = GraphMetrics();
          models[a].clear();
        }
        break;
    }
    ASSERT_TRUE(same(maps[a], models[a])) << step;
    // The second map is checked too, since a copy or move must leave its source as the model says.
    // The final find() check covers absent kinds, which same() does not look up.
    ASSERT_TRUE(same(maps[b], models[b])) << step;
    ASSERT_EQ(maps[a] == maps[b], models[a] == models[b]) << step;
    ASSERT_EQ(maps[a].find(kind) != nullptr, models[a].count(kind) == 1) << step;
  }
}

// set() appends a kind above every entry without searching; the former set
// (search, replace or shift and insert, grow when full), kept here on a
// plain vector, is the reference. Every form a map can be in (inline with
// room and full, heap with room and full, heap emptied by erases) meets a
// kind below, equal to, between and above its entries.
TEST(CandidateRowTest, SetAgreesWithTheSearchingInsertInEveryForm) {
  // Keeps the vector sorted by kind. With kinds 2, 5 and 9, setting 6 stops at index 2 and inserts
  // before 9; setting 5 stops at index 1 and replaces the score there.
  const auto former_set = [](std::vector<MetricEntry>& entries, GraphMetricKind kind, Score score) {
    size_t i = 0;
    while (i < entries.size() && entries[i].kind < kind) ++i;
    if (i < entries.size() && entries[i].kind == kind) {
      entries[i].score = score;
    } else {
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i), MetricEntry{kind, score});
    }
  };
  struct Form {
    std::vector<GraphMetricKind> kinds;  // set in this order
    std::vector<GraphMetricKind> erased;  // then erased
  };
  // Up to two kinds stay inline, and a third moves the map to the heap. The form that sets 1, 2, 3
  // and erases them all gives an empty map that has already been on the heap.
  const std::vector<Form> forms = {
      {{}, {}},          {{5}, {}},           {{7, 3}, {}},           {{2, 9, 5}, {}},
      {{1, 3, 5, 7}, {}}, {{1, 3, 5, 7, 9}, {}}, {{1, 2, 3}, {1, 2, 3}}, {{4, 6, 8}, {6}},
  };
  for (const Form& form : forms) {
    // 0 lies below the entries of every form, while 200 and 255 lie above them and so take the
    // append path.
    for (const GraphMetricKind kind : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 200, 255}) {
      for (const int repeat : {1, 2}) {
        GraphMetrics m;
        std::vector<MetricEntry> expected;
        // Grows with each set, so no two sets share a value and a score stored under the wrong
        // kind shows.
        float value = 1.0f;
        for (const GraphMetricKind k : form.kinds) {
          const Score s{value++, ScoreGrade::Medium};
          m.set(k, s);
          former_set(expected, k, s);
        }
        for (const GraphMetricKind k : form.erased) {
          ASSERT_TRUE(m.erase(k));
          std::erase_if(expected, [&](const MetricEntry& e) { return e.kind == k; });
        }
        // Twice: the second set of the kind replaces.
        for (int r = 0; r < repeat; ++r) {
          // The grade changes with r, so the second set must replace the grade as well as the
          // value.
          const Score s{value++, static_cast<ScoreGrade>(r)};
          m.set(kind, s);
          former_set(expected, kind, s);
        }
        const auto got = m.entries();
        EXPECT_EQ(std::vector<MetricEntry>(got.begin(), got.end()), expected)
            << "form of " << form.kinds.size() << " kinds, " << form.erased.size() << " erased; kind "
            << int{kind} << " x" << repeat;
        const GraphMetrics copy(m);
        EXPECT_TRUE(copy == m);
      }
    }
  }
}

// Rows in a vector keep their metrics through the vector's own moves and
// copies, whichever form each row's map is in.
TEST(CandidateRowTest, RowsKeepTheirMetricsThroughVectorGrowth) {
  NodeSet rows;
  for (NodeId n = 0; n < 300; ++n) {
    CandidateRow row;
    row.node_id = n;
    for (NodeId k = 0; k < n % 5; ++k) {
      // Kinds go in from high to low, so each one lands in front of those before it. A row with
      // four metrics receives 10, 9, 8, 7 and must list them as 7 to 10.
      row.graph_metrics.set(static_cast<GraphMetricKind>(10 - k), {static_cast<float>(n), ScoreGrade::High});
    }
    rows.push_back(std::move(row));
  }
  const NodeSet copies = rows;
  // Closing the gap move-assigns each remaining row seven places down, onto a row whose map may
  // have another form: node 7 with two metrics replaces node 0 with none.
  rows.erase(rows.begin(), rows.begin() + 7);
  for (const NodeSet* set : {static_cast<const NodeSet*>(&rows), &copies}) {
    for (const CandidateRow& r : *set) {
      ASSERT_EQ(r.graph_metrics.size(), r.node_id % 5) << r.node_id;
      // Zero is a valid starting bound because the lowest kind set above is 7.
      GraphMetricKind previous = 0;
      for (const MetricEntry& e : r.graph_metrics.entries()) {
        EXPECT_EQ(e.score.value, static_cast<float>(r.node_id));
        EXPECT_GT(e.kind, previous);
        previous = e.kind;
      }
    }
  }
  // Each five consecutive rows hold 0 + 1 + 2 + 3 + 4 = 10 entries, so 300 rows hold 600. The copy
  // was taken before the erase and still has all 300 rows.
  EXPECT_EQ(node_set_bytes(copies), 300 * 304u + 600 * 41u);
}

TEST(CandidateRowTest, SlicesOfOneBlockAreListsOfTheirOwn) {
  std::shared_ptr<NodeId[]> block = SharedIdList::block(6);
  for (NodeId i = 0; i < 6; ++i) block[i] = 10 + i;
  // The arguments are the start and the length, so the slices cover ids 10 to 12, 13 to 14 and 15.
  const SharedIdList a = SharedIdList::slice(block, 0, 3);
  const SharedIdList b = SharedIdList::slice(block, 3, 2);
  const SharedIdList c = SharedIdList::slice(block, 5, 1);
  // A start at the very end of the block is allowed when the length is zero.
  const SharedIdList none = SharedIdList::slice(block, 6, 0);
  block.reset();  // the lists keep the block alive
  EXPECT_EQ(a.to_vector(), (std::vector<NodeId>{10, 11, 12}));
  EXPECT_EQ(b.to_vector(), (std::vector<NodeId>{13, 14}));
  EXPECT_EQ(c, SharedIdList::one(15));
  // A slice of one id holds it without heap storage, so it does not point into the block.
  EXPECT_EQ(c.heap_ids(), nullptr);
  EXPECT_TRUE(none.empty());
  // Sharing means the same list, not merely the same block: a and b start at different places.
  EXPECT_FALSE(a.shares_storage_with(b));
  EXPECT_TRUE(SharedIdList(a).shares_storage_with(a));
  // A copied list is equal but held apart.
  const SharedIdList copied = SharedIdList::copy_of(a.ids());
  EXPECT_EQ(copied, a);
  EXPECT_FALSE(copied.shares_storage_with(a));
  EXPECT_EQ(SharedIdList::copy_of(std::vector<NodeId>{7}), SharedIdList::one(7));
  EXPECT_TRUE(SharedIdList::copy_of({}).empty());
}

}  // namespace
}  // namespace zorvanedb::zql
