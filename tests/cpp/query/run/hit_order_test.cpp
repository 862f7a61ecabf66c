// The canonical NodeSet order and the row merge.
#include "query/run/hit_order.hpp"

#include "run_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Checks how candidate rows of one set are merged and ordered. merge_candidate_rows folds a second
// row into the first, in place and column by column; normalize_hit_order sorts a set by identity,
// folds rows of equal identity, and ranks the result by similarity if every incoming row had one.
// Hand-made rows pin down single rules, and a random test compares normalize_hit_order with the
// same procedure spelled out from identity_less, same_identity, merge_candidate_rows and
// row_ranks_before. Which row is the kept one matters, because some columns favour it.
Score high(float v) { return Score{v, ScoreGrade::High}; }
// The list holds the ids as given, unsorted and with repeats. Tests of rows that merge with
// nothing rely on this.
SharedIdList ids(std::vector<NodeId> v) { return SharedIdList::of(std::move(v)); }

TEST(HitOrderTest, SimilarityOrderWithTiesByIdAndTotalOrderForNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<std::pair<NodeId, float>> in;
    std::vector<NodeId> out;
  };
  // Similarity descends and equal values go by ascending id, so 2 precedes 9 at 0.5. The second
  // set needs a total order over floats: positive NaN, infinity, 0.0, -0.0, negative NaN. Were the
  // two zeros treated as equal, the id would decide and put 4 before 5.
  const std::vector<Case> cases = {
      {{{9, 0.5f}, {3, 0.9f}, {2, 0.5f}}, {3, 2, 9}},
      {{{1, -nan}, {2, std::numeric_limits<float>::infinity()}, {3, nan}, {4, -0.0f}, {5, 0.0f}}, {3, 2, 5, 4, 1}},
  };
  for (const Case& c : cases) {
    NodeSet rows;
    for (auto [id, s] : c.in) rows.push_back(sim_row(id, s));
    normalize_hit_order(rows);
    EXPECT_EQ(ids_of(rows), c.out);
  }
}

TEST(HitOrderTest, ARowWithoutSimilarityKeepsIdentityOrderEvenIfItIsFolded) {
  // Node 9's second row lacks a similarity; after the fold every row has one,
  // but the decision was taken on the incoming rows.
  NodeSet rows = {sim_row(9, 0.9f), sim_row(3, 0.1f), row_of(9)};
  normalize_hit_order(rows);
  // Ranking by similarity would put node 9 with 0.9 ahead of node 3 with 0.1. The result 3, 9
  // shows that identity order was kept.
  EXPECT_EQ(ids_of(rows), (std::vector<NodeId>{3, 9}));
  ASSERT_TRUE(rows[1].similarity.has_value());
  EXPECT_EQ(rows[1].similarity->value, 0.9f);
}

TEST(HitOrderTest, IdentityKeepsPathRanksAndPairsApartAndFoldsPaths) {
  // All five rows are of node 5. Only c and d share an identity, having neither rank nor pair, so
  // five rows become four. Their paths differ, yet a path is not part of the identity.
  CandidateRow a = row_of(5), b = row_of(5), c = row_of(5), d = row_of(5);
  a.edit_extras().path_rank = 2;
  a.edit_extras().path = ids({5, 1});
  b.edit_extras().path_rank = 1;
  b.edit_extras().path = ids({5, 9, 1});
  c.edit_extras().path = ids({5, 7, 2});
  d.edit_extras().path = ids({5, 3});
  CandidateRow p = row_of(5);
  p.edit_extras().pair = RowPair{5, 6};
  NodeSet rows = {a, b, c, p, d};
  normalize_hit_order(rows);
  ASSERT_EQ(rows.size(), 4u);
  // Absent pair and rank first; then the ranks; then the pair.
  EXPECT_FALSE(rows[0].extras().path_rank.has_value());
  EXPECT_EQ(rows[0].extras().path->to_vector(), (std::vector<NodeId>{5, 3}));  // the shorter path of the fold
  EXPECT_EQ(rows[1].extras().path_rank, 1u);
  EXPECT_EQ(rows[2].extras().path_rank, 2u);
  // This row has no rank either, but still comes after ranks 1 and 2, so the pair is compared
  // before the rank.
  EXPECT_TRUE(rows[3].extras().pair.has_value());
}

// Each case fills two rows of node 4, merges the second into the first and looks only at the
// first. A column that a setup leaves alone is absent or at its default on both sides.
TEST(HitOrderTest, MergeRulesColumnByColumn) {
  struct Case {
    const char* name;
    std::function<void(CandidateRow&, CandidateRow&)> setup;  // kept, other
    std::function<void(const CandidateRow&)> check;
  };
  const std::vector<Case> cases = {
      {"grade High over Low",
       [](CandidateRow& k, CandidateRow& o) {
         // The grade is compared before the value, so 0.2 at High beats 0.9 at Low. The next case
         // swaps the sides to show that the better grade wins from either position.
         k.similarity = high(0.2f);
         o.similarity = Score{0.9f, ScoreGrade::Low};
       },
       [](const CandidateRow& r) { EXPECT_EQ(*r.similarity, high(0.2f)); }},
      {"Low replaced by High",
       [](CandidateRow& k, CandidateRow& o) {
         k.text_score = Score{0.9f, ScoreGrade::Low};
         o.text_score = high(0.2f);
       },
       [](const CandidateRow& r) { EXPECT_EQ(*r.text_score, high(0.2f)); }},
      {"two High keep the larger",
       [](CandidateRow& k, CandidateRow& o) {
         // With equal grades the larger value decides.
         k.similarity = high(0.2f);
         o.similarity = high(0.9f);
       },
       [](const CandidateRow& r) { EXPECT_EQ(*r.similarity, high(0.9f)); }},
      {"Medium does not replace High",
       [](CandidateRow& k, CandidateRow& o) {
         k.graph_score = high(0.2f);
         o.graph_score = Score{0.9f, ScoreGrade::Medium};
       },
       [](const CandidateRow& r) { EXPECT_EQ(*r.graph_score, high(0.2f)); }},
      {"NaN never wins",
       [](CandidateRow& k, CandidateRow& o) {
         // Both grades are High, so only the values can decide, and NaN must lose to 0.2 although
         // it sits in the incoming row.
         k.edit_extras().residual_score = high(0.2f);
         o.edit_extras().residual_score = high(std::nanf(""));
       },
       [](const CandidateRow& r) { EXPECT_EQ(r.extras().residual_score->value, 0.2f); }},
      {"absent takes the other's",
       [](CandidateRow&, CandidateRow& o) { o.edit_extras().path_strength = Score{0.3f, ScoreGrade::Medium}; },
       [](const CandidateRow& r) { EXPECT_EQ(*r.extras().path_strength, (Score{0.3f, ScoreGrade::Medium})); }},
      {"counts, depth and origins",
       [](CandidateRow& k, CandidateRow& o) {
         // Three rules in one merge: path counts add up to 5, the smaller depth 1 wins, and the
         // origins become the sorted union 3, 5, 7 with the shared 3 listed once.
         k.path_count = 2;
         o.path_count = 3;
         k.depth = 4;
         o.depth = 1;
         k.origin_ids = ids({7, 3});
         o.origin_ids = ids({3, 5});
       },
       [](const CandidateRow& r) {
         EXPECT_EQ(r.path_count, 5u);
         EXPECT_EQ(r.depth, 1u);
         EXPECT_EQ(r.origin_ids.to_vector(), (std::vector<NodeId>{3, 5, 7}));
       }},
      {"saturating path count",
       [](CandidateRow& k, CandidateRow& o) {
         // Plain unsigned addition would wrap around to 3 here. The sum has to stop at the maximum
         // instead.
         k.path_count = UINT64_MAX - 1;
         o.path_count = 5;
       },
       [](const CandidateRow& r) { EXPECT_EQ(r.path_count, UINT64_MAX); }},
      {"kept's topic, community, pair and rank",
       [](CandidateRow& k, CandidateRow& o) {
         // Both rows have a topic, so the kept row's 1 stays. Only the other row has a community,
         // so its 8 fills the gap.
         k.edit_extras().topic = 1;
         o.edit_extras().topic = 2;
         o.community = 8;
       },
       [](const CandidateRow& r) {
         EXPECT_EQ(r.extras().topic, 1u);
         EXPECT_EQ(r.community, 8u);
       }},
      {"one-sided matched property is dropped",
       [](CandidateRow& k, CandidateRow&) { k.edit_extras().matched_property = MatchedProperty{"a", 1}; },
       [](const CandidateRow& r) { EXPECT_FALSE(r.extras().matched_property.has_value()); }},
      {"1 and 1.0 differ",
       [](CandidateRow& k, CandidateRow& o) {
         // The integer 1 and the floating-point 1.0 count as different values, so the property is
         // dropped as for any mismatch.
         k.edit_extras().matched_property = MatchedProperty{"a", 1};
         o.edit_extras().matched_property = MatchedProperty{"a", 1.0};
       },
       [](const CandidateRow& r) { EXPECT_FALSE(r.extras().matched_property.has_value()); }},
      {"equal matched property stays",
       [](CandidateRow& k, CandidateRow& o) {
         k.edit_extras().matched_property = MatchedProperty{"a", "x"};
         o.edit_extras().matched_property = MatchedProperty{"a", "x"};
       },
       [](const CandidateRow& r) { EXPECT_EQ(r.extras().matched_property->value, "x"); }},
      {"shorter path, then smaller",
       [](CandidateRow& k, CandidateRow& o) {
         // Length is compared first: 1, 2, 3 is smaller element by element, but the two-node path
         // stays.
         k.edit_extras().path = ids({1, 9});
         o.edit_extras().path = ids({1, 2, 3});
       },
       [](const CandidateRow& r) { EXPECT_EQ(r.extras().path->to_vector(), (std::vector<NodeId>{1, 9})); }},
      {"metric map entries",
       [](CandidateRow& k, CandidateRow& o) {
         // Metrics merge entry by entry: kind 7 is on both sides and takes the larger 3.0, while
         // kind 9 exists only in the other row and is added.
         k.graph_metrics.set(7, high(2.0f));
         o.graph_metrics.set(7, high(3.0f));
         o.graph_metrics.set(9, high(0.5f));
       },
       [](const CandidateRow& r) {
         EXPECT_EQ(r.graph_metrics.find(7)->value, 3.0f);
         EXPECT_EQ(r.graph_metrics.find(9)->value, 0.5f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateRow kept = row_of(4), other = row_of(4);
    c.setup(kept, other);
    merge_candidate_rows(kept, other);
    c.check(kept);
  }
}

// When both rows carry a weighted distance, the smaller one wins and takes the path with it. This
// overrides the usual rules that favour the better grade, the larger graph score and the shorter
// path.
TEST(HitOrderTest, WeightedDistanceDecidesGraphScoreAndPath) {
  CandidateRow far = row_of(6), near = row_of(6);
  far.graph_metrics.set(kMetricWeightedDistance, high(3.0f));
  far.graph_score = high(100.0f);
  far.edit_extras().path = ids({1, 6});
  // The near row is worse by each of the usual rules: lower grade, smaller graph score, longer
  // path. Only its distance of 2 against 3 can make it win.
  near.graph_metrics.set(kMetricWeightedDistance, Score{2.0f, ScoreGrade::Medium});
  near.graph_score = high(0.1f);
  near.edit_extras().path = ids({2, 4, 6});

  CandidateRow kept = far;
  merge_candidate_rows(kept, near);
  EXPECT_EQ(*kept.graph_metrics.find(kMetricWeightedDistance), (Score{2.0f, ScoreGrade::Medium}));
  // The graph score becomes the winning distance itself, value and grade, and neither row's former
  // score of 100 or 0.1.
  EXPECT_EQ(*kept.graph_score, (Score{2.0f, ScoreGrade::Medium}));
  EXPECT_EQ(kept.extras().path->to_vector(), (std::vector<NodeId>{2, 4, 6}));

  // In the other direction the kept row already has the smaller distance, so its graph score stays
  // 0.1 rather than turning into 2.0. The two directions therefore agree on distance and path but
  // not on graph score.
  CandidateRow back = near;
  merge_candidate_rows(back, far);
  EXPECT_EQ(back.graph_metrics.find(kMetricWeightedDistance)->value, 2.0f);
  EXPECT_EQ(*back.graph_score, high(0.1f));
  EXPECT_EQ(back.extras().path->to_vector(), (std::vector<NodeId>{2, 4, 6}));

  // Equal distances: the element-wise smaller path wins, before length.
  CandidateRow tie = far;
  CandidateRow other = far;
  other.edit_extras().path = ids({1, 2, 6});
  merge_candidate_rows(tie, other);
  // At the second element 2 is less than 6, so the three-node path wins. Without a weighted
  // distance the shorter path 1, 6 would have stayed.
  EXPECT_EQ(tie.extras().path->to_vector(), (std::vector<NodeId>{1, 2, 6}));
}

TEST(HitOrderTest, FoldUnitesTheOriginsOfARunOnce) {
  NodeSet rows;
  for (NodeId o = 50000; o >= 1; --o) {
    CandidateRow r = row_of(4);
    // The remainder gives ids 1 to 997, so each id occurs about fifty times among the 50000 rows
    // and must appear once in the union.
    r.origin_ids = SharedIdList::one(o % 997 + 1);
    r.depth = o;
    rows.push_back(r);
  }
  // No row has a similarity, so identity order applies and node 2 comes first. The folded node 4
  // is therefore at index 1.
  rows.push_back(row_of(2));
  normalize_hit_order(rows);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].depth, 1u);
  ASSERT_EQ(rows[1].origin_ids.size(), 997u);
  EXPECT_EQ(rows[1].origin_ids[0], 1u);
  EXPECT_EQ(rows[1].origin_ids[996], 997u);
}

TEST(HitOrderTest, AMergeLeavesTheSortedUnionEvenWhenTheListsAreEqual) {
  // A stage may hand over its input ids in row order, repeats kept; once two
  // rows of a node merge, the list is the sorted union whatever the lists.
  struct Case {
    std::vector<NodeId> kept, other, want;
  };
  // In the third case the other list is empty, and the repeated 2 must still be reduced to one.
  // Being sorted and free of repeats follows from the merge, not from the other row adding ids.
  const Case cases[] = {
      {{3, 1}, {3, 1}, {1, 3}},
      {{5, 1, 5}, {5, 1, 5}, {1, 5}},
      {{2, 2}, {}, {2}},
      {{4, 1}, {2}, {1, 2, 4}},
      {{1, 4}, {1, 4}, {1, 4}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.kept) + " + " + ::testing::PrintToString(c.other));
    CandidateRow kept = row_of(7), other = row_of(7);
    kept.origin_ids = ids(c.kept);
    other.origin_ids = ids(c.other);
    merge_candidate_rows(kept, other);
    EXPECT_EQ(kept.origin_ids.to_vector(), c.want);

    // The first two rows share an identity and fold, which must give the same list as the direct
    // merge above. Node 9 stands alone as the control.
    NodeSet run = {row_of(7), row_of(7), row_of(9)};
    run[0].origin_ids = ids(c.kept);
    run[1].origin_ids = ids(c.other);
    run[2].origin_ids = ids(c.kept);
    normalize_hit_order(run);
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0].origin_ids.to_vector(), c.want);
    // A row that merges with nothing keeps its list as it came.
    EXPECT_EQ(run[1].origin_ids.to_vector(), c.kept);
  }
}

// normalize_hit_order against the rule written out with the public pieces:
// a stable sort by identity, each run folded pairwise with
// merge_candidate_rows, then the similarity order when every incoming row
// had one.
void check_normalize_against_rule(NodeSet rows, int round) {
  NodeSet expected = rows;
  // The sort must be stable: rows of equal identity keep their incoming order, which settles which
  // one is kept, and columns such as the topic depend on that.
  std::stable_sort(expected.begin(), expected.end(), identity_less);
  NodeSet folded;
  for (CandidateRow& r : expected) {
    if (!folded.empty() && same_identity(folded.back(), r)) {
      merge_candidate_rows(folded.back(), r);
    } else {
      folded.push_back(std::move(r));
    }
  }
  // Read from the incoming rows, before normalize_hit_order rewrites them below. The folded rows
  // would give a different answer where a row without similarity merged with one that has it.
  const bool every_row_similar =
      std::all_of(rows.begin(), rows.end(), [](const CandidateRow& r) { return r.similarity.has_value(); });
  if (every_row_similar) {
    // Rows of one node are in identity order already, so the top-k order
    // (similarity, id, identity) is the stable similarity-then-id order.
    std::stable_sort(folded.begin(), folded.end(), row_ranks_before);
  }
  normalize_hit_order(rows);
  // The dumps compare whole rows, not just ids, and the round number identifies the failing set.
  EXPECT_EQ(dump_rows(rows), dump_rows(folded)) << round;
}

// Random sets, half of them strictly ascending by id (no sort, no
// fold: unsorted origin lists must stay as they came), the rest with
// repeats, paths, ranks, pairs and metrics; those with a similarity on every
// row also go in ranked (distinct ids when they were ascending).
TEST(HitOrderTest, NormalizeMatchesSortThenPairwiseMergeOnRandomRows) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 400; ++round) {
    // The two flags give four kinds of set in turn: round 0 is ascending with all similarities, 1
    // repeats ids with all similarities, 2 is ascending with some missing, 3 repeats ids with some
    // missing.
    const bool ascending = round % 2 == 0;
    const bool all_similarity = round % 4 < 2;
    const size_t count = rng() % 40;
    NodeSet rows;
    NodeId id = rng() % 3;
    for (size_t i = 0; i < count; ++i) {
      // Ascending ids grow by 1 to 3, so they never repeat. The others are drawn from 0 to 11, so
      // that up to 39 rows collide often.
      id = ascending ? id + 1 + rng() % 3 : rng() % 12;
      CandidateRow r = row_of(id);
      // Only four similarity values exist, so ties that fall through to id and identity are
      // frequent.
      if (all_similarity || rng() % 2 == 0) r.similarity = Score{static_cast<float>(rng() % 4), ScoreGrade::High};
      std::vector<NodeId> origins;
      // Up to three origins from 0 to 5, unsorted and possibly repeated, so a list that was sorted
      // without a merge would show.
      for (uint64_t k = 0, n = rng() % 4; k < n; ++k) origins.push_back(rng() % 6);
      r.origin_ids = ids(origins);
      if (rng() % 3 == 0) r.edit_extras().path = ids({id, rng() % 5});
      if (rng() % 4 == 0) r.edit_extras().path_rank = rng() % 2;
      if (rng() % 5 == 0) r.edit_extras().pair = RowPair{id, rng() % 2};
      if (rng() % 2 == 0) r.depth = rng() % 4;
      for (uint64_t k = 0, n = rng() % 4; k < n; ++k) {
        r.graph_metrics.set(static_cast<GraphMetricKind>(rng() % 7), high(static_cast<float>(rng() % 9)));
      }
      if (rng() % 3 == 0) r.graph_score = high(static_cast<float>(rng() % 9));
      rows.push_back(std::move(r));
    }
    // Each set goes in as made and, when every row has a similarity, also
    // ranked already (similarity, then id): the form a top-k hands on.
    check_normalize_against_rule(rows, round);
    // The check above took its set by value, so rows is still in the order it was made and can be
    // ranked here. Without a similarity on every row the result is in identity order, and ranked
    // input is not tried.
    if (all_similarity) {
      std::stable_sort(rows.begin(), rows.end(), row_ranks_before);
      check_normalize_against_rule(rows, round);
    }
  }
}

TEST(HitOrderTest, TopKOrderBreaksTiesByIdThenIdentity) {
  // a, b and c tie at 0.5, b and c also share id 3 and differ only in the path rank, and d has the
  // lowest id but no similarity.
  CandidateRow a = sim_row(5, 0.5f), b = sim_row(3, 0.5f), c = sim_row(3, 0.5f), d = row_of(1);
  c.edit_extras().path_rank = 1;
  EXPECT_TRUE(row_ranks_before(b, a));
  EXPECT_TRUE(row_ranks_before(b, c));
  // Asking both ways round shows that the order is strict, with the row lacking a path rank ahead
  // of rank 1.
  EXPECT_FALSE(row_ranks_before(c, b));
  EXPECT_TRUE(row_ranks_before(a, d));  // an absent similarity comes last
}

}  // namespace
}  // namespace zorvanedb::zql
