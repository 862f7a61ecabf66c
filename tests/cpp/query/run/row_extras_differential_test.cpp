// Rows whose rare columns live behind one pointer, against a reference row
// that holds every column inline with the merge and identity rules written
// out on it. Random rows with and without rare columns (and with an empty
// block, which must be invisible): copies, copy assignments, moves,
// equality, identity order, merges and normalize_hit_order must agree with
// the reference, and the byte estimate must not see the block.
#include "query/run/hit_order.hpp"

#include "cognitive/ranking.hpp"
#include "common/saturating.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb::zql {
namespace {

// Every column of a row inline.
struct FlatRow {
  NodeId node_id = 0;
  // May be unsorted and hold duplicates in a fresh row. ref_merge is what turns it into a sorted
  // list without repeats.
  std::vector<NodeId> origin_ids;
  std::optional<std::vector<NodeId>> path;
  std::optional<RowPair> pair;
  std::optional<uint64_t> depth, topic, community, path_count, path_rank;
  std::optional<Score> similarity, property_score, graph_score, text_score, diversity_score, residual_score,
      topic_score, path_strength;
  std::optional<MatchedProperty> matched_property;
  std::vector<MetricEntry> metrics;  // ascending kind, one per kind
  friend bool operator==(const FlatRow&, const FlatRow&) = default;
};

// Rows are compared as text because a NaN score is unequal to itself under operator== but prints
// the same each time. An absent column prints nothing, so it differs from a zero or an empty path,
// and the JSON values 1 and 1.0 also print differently.
std::string describe(const FlatRow& r) {
  auto score = [](const char* name, const std::optional<Score>& s) {
    return s ? fmt::format(" {}={}/{}", name, s->value, static_cast<int>(s->grade)) : std::string();
  };
  auto count = [](const char* name, const std::optional<uint64_t>& v) {
    return v ? fmt::format(" {}={}", name, *v) : std::string();
  };
  std::string out = fmt::format("[{} o={}", r.node_id, fmt::join(r.origin_ids, ","));
  if (r.path) out += fmt::format(" path={}", fmt::join(*r.path, ","));
  if (r.pair) out += fmt::format(" pair={}-{}", r.pair->left, r.pair->right);
  out += count("depth", r.depth) + count("topic", r.topic) + count("community", r.community) +
         count("count", r.path_count) + count("rank", r.path_rank);
  out += score("sim", r.similarity) + score("prop", r.property_score) + score("graph", r.graph_score) +
         score("text", r.text_score) + score("div", r.diversity_score) + score("res", r.residual_score) +
         score("tscore", r.topic_score) + score("strength", r.path_strength);
  if (r.matched_property) out += fmt::format(" mp={}={}", r.matched_property->field, r.matched_property->value.dump());
  for (const MetricEntry& e : r.metrics) {
    out += fmt::format(" m{}={}/{}", e.kind, e.score.value, static_cast<int>(e.score.grade));
  }
  return out + "]";
}

std::string describe(const std::vector<FlatRow>& rows) {
  std::string out;
  for (const FlatRow& r : rows) out += describe(r);
  return out;
}

// Reads through extras() even when the row has no block, so that call must then present all rare
// columns as absent.
FlatRow flat_of(const CandidateRow& r) {
  FlatRow f;
  f.node_id = r.node_id;
  f.origin_ids = r.origin_ids.to_vector();
  const RowExtras& x = r.extras();
  if (x.path) f.path = x.path->to_vector();
  f.pair = x.pair;
  f.depth = r.depth;
  f.topic = x.topic;
  f.community = r.community;
  f.path_count = r.path_count;
  f.path_rank = x.path_rank;
  f.similarity = r.similarity;
  f.property_score = x.property_score;
  f.graph_score = r.graph_score;
  f.text_score = r.text_score;
  f.diversity_score = x.diversity_score;
  f.residual_score = x.residual_score;
  f.topic_score = x.topic_score;
  f.path_strength = x.path_strength;
  f.matched_property = x.matched_property;
  // Copied in the order the row yields them, so comparing descriptions also checks that its
  // metrics come out in ascending kind.
  const auto entries = r.graph_metrics.entries();
  f.metrics.assign(entries.begin(), entries.end());
  return f;
}

// The row of `f`; `empty_block` makes an extras block even when every rare
// column is absent.
CandidateRow row_of_flat(const FlatRow& f, bool empty_block) {
  CandidateRow r;
  r.node_id = f.node_id;
  r.origin_ids = SharedIdList::of(f.origin_ids);
  r.depth = f.depth;
  r.community = f.community;
  r.path_count = f.path_count;
  r.similarity = f.similarity;
  r.graph_score = f.graph_score;
  r.text_score = f.text_score;
  for (const MetricEntry& e : f.metrics) r.graph_metrics.set(e.kind, e.score);
  // Tests presence and not content: a path that is present but empty still counts as a rare column
  // and needs the block.
  const bool rare = f.path || f.pair || f.topic || f.path_rank || f.property_score || f.diversity_score ||
                    f.residual_score || f.topic_score || f.path_strength || f.matched_property;
  if (rare || empty_block) {
    RowExtras& x = r.edit_extras();
    if (f.path) x.path = SharedIdList::of(*f.path);
    x.pair = f.pair;
    x.topic = f.topic;
    x.path_rank = f.path_rank;
    x.property_score = f.property_score;
    x.diversity_score = f.diversity_score;
    x.residual_score = f.residual_score;
    x.topic_score = f.topic_score;
    x.path_strength = f.path_strength;
    x.matched_property = f.matched_property;
  }
  return r;
}

// ---- The reference rules, on flat rows --------------------------------------

int ref_compare_ids(const std::vector<NodeId>& a, const std::vector<NodeId>& b) {
  // The usual lexicographic order, in which a prefix comes first: {1, 2} is before {1, 2, 3}.
  if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) return -1;
  return a == b ? 0 : 1;
}

template <class V, class Cmp>
int ref_compare_optional(const std::optional<V>& a, const std::optional<V>& b, Cmp cmp) {
  // An absent value sorts before a present one, and two absent values are equal.
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  return a ? cmp(*a, *b) : 0;
}

int ref_compare_u64(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
int ref_compare_pair(const RowPair& a, const RowPair& b) {
  return a.left != b.left ? ref_compare_u64(a.left, b.left) : ref_compare_u64(a.right, b.right);
}

// Compares node, then pair, then path rank, and looks at the path only for ranked rows. Rows
// without a rank that differ only in their path therefore have the same identity and get merged.
bool ref_identity_less(const FlatRow& a, const FlatRow& b) {
  if (a.node_id != b.node_id) return a.node_id < b.node_id;
  if (int c = ref_compare_optional(a.pair, b.pair, ref_compare_pair)) return c < 0;
  if (int c = ref_compare_optional(a.path_rank, b.path_rank, ref_compare_u64)) return c < 0;
  // Both ranks are equal at this point, so testing one row's rank is enough.
  return a.path_rank && ref_compare_optional(a.path, b.path, ref_compare_ids) < 0;
}

// Must agree with ref_identity_less: two rows are the same exactly when neither sorts before the
// other. Otherwise the sort would not bring all rows of one identity together.
bool ref_same_identity(const FlatRow& a, const FlatRow& b) {
  if (a.node_id != b.node_id || a.pair != b.pair || a.path_rank != b.path_rank) return false;
  return !a.path_rank || a.path == b.path;
}

void ref_take_better(std::optional<Score>& kept, const std::optional<Score>& other) {
  if (!other) return;
  if (!kept) {
    kept = other;
    return;
  }
  const int pk = score_grade_priority(kept->grade), po = score_grade_priority(other->grade);
  // A higher grade priority wins whatever the values are, and the value decides only within one
  // priority. Ties keep the current score, so -0.0 does not replace 0.0. Comparisons with NaN are
  // false, so within a priority a NaN neither replaces a score nor gets replaced.
  if (po > pk || (po == pk && other->value > kept->value)) kept = other;
}

// The pointer leads into the row's own vector and is valid only until ref_set_metric adds an
// entry.
const Score* ref_metric(const FlatRow& r, GraphMetricKind kind) {
  for (const MetricEntry& e : r.metrics) {
    if (e.kind == kind) return &e.score;
  }
  return nullptr;
}

void ref_set_metric(FlatRow& r, GraphMetricKind kind, Score s) {
  for (MetricEntry& e : r.metrics) {
    if (e.kind == kind) {
      e.score = s;
      return;
    }
  }
  r.metrics.push_back(MetricEntry{kind, s});
  // Sorting again after an insertion keeps the ascending order that the row comparison relies on.
  std::sort(r.metrics.begin(), r.metrics.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
}

// Folds other into kept and is not symmetric: several columns keep the value that came first. If
// either row has a weighted distance, the smaller distance wins and brings its graph score and
// path along. For example, kept with distance 1.0 and other with 0.5 ends with 0.5 in both the
// metric and graph_score, and with other's path even if that is absent.
void ref_merge(FlatRow& kept, const FlatRow& other) {
  const Score* dk = ref_metric(kept, kMetricWeightedDistance);
  const Score* dother = ref_metric(other, kMetricWeightedDistance);
  const bool distance_rows = dk != nullptr || dother != nullptr;
  if (dother != nullptr) {
    bool take = dk == nullptr || dother->value < dk->value;
    // On equal distances the lexicographically smaller path decides, and a row with a path beats
    // one without.
    if (!take && dk != nullptr && dother->value == dk->value && other.path) {
      take = !kept.path || ref_compare_ids(*other.path, *kept.path) < 0;
    }
    if (take) {
      // Copied out first, and dk is not read after this point, because setting the metric may
      // reallocate the vector it points into.
      const Score d = *dother;
      ref_set_metric(kept, kMetricWeightedDistance, d);
      kept.graph_score = d;
      kept.path = other.path;
    }
  }
  // graph_score is left out of this list because it follows the distance whenever one of the rows
  // has one.
  for (auto column : {&FlatRow::similarity, &FlatRow::property_score, &FlatRow::text_score,
                      &FlatRow::diversity_score, &FlatRow::residual_score, &FlatRow::topic_score,
                      &FlatRow::path_strength}) {
    ref_take_better(kept.*column, other.*column);
  }
  if (!distance_rows) ref_take_better(kept.graph_score, other.graph_score);
  for (const MetricEntry& e : other.metrics) {
    // The distance was settled above by taking the minimum. The general rule prefers larger values
    // and could put the longer distance back.
    if (distance_rows && e.kind == kMetricWeightedDistance) continue;
    std::optional<Score> mine;
    if (const Score* m = ref_metric(kept, e.kind)) mine = *m;
    ref_take_better(mine, e.score);
    // The optional is filled by now even if kept lacked this kind, because ref_take_better copies
    // the incoming score into an empty one.
    ref_set_metric(kept, e.kind, *mine);
  }
  // The first value seen stays, and other only fills gaps. The result therefore depends on the
  // order in which rows are folded.
  for (auto column : {&FlatRow::topic, &FlatRow::community, &FlatRow::path_rank}) {
    if (!(kept.*column)) kept.*column = other.*column;
  }
  if (!kept.pair) kept.pair = other.pair;
  if (kept.path_count && other.path_count) {
    // Counts stop at the maximum instead of wrapping: UINT64_MAX - 1 plus 3 gives UINT64_MAX. The
    // row generator produces such counts on purpose.
    kept.path_count = saturating_add(*kept.path_count, *other.path_count);
  } else if (!kept.path_count) {
    kept.path_count = other.path_count;
  }
  if (kept.depth && other.depth) {
    kept.depth = std::min(*kept.depth, *other.depth);
  } else if (!kept.depth) {
    kept.depth = other.depth;
  }
  if (!distance_rows && other.path) {
    // Without distances the path with fewer ids wins, then the lexicographically smaller one: {5,
    // 6} beats {1, 2, 3}, and {1, 2} beats {1, 3}.
    const bool shorter = kept.path && (other.path->size() < kept.path->size() ||
                                       (other.path->size() == kept.path->size() && *other.path < *kept.path));
    if (!kept.path || shorter) kept.path = other.path;
  }
  // The match survives only if both rows hold the same field and strictly the same value, so 1
  // against 1.0 clears it. A kept row without a match never takes one from other.
  if (kept.matched_property) {
    const bool same = other.matched_property && other.matched_property->field == kept.matched_property->field &&
                      json_strict_equal(other.matched_property->value, kept.matched_property->value);
    if (!same) kept.matched_property.reset();
  }
  // Origins: the sorted union (of kept's list alone when other adds
  // nothing, which leaves an ascending list as it was).
  const bool adds_nothing = other.origin_ids.empty() || other.origin_ids == kept.origin_ids;
  std::vector<NodeId> ids = kept.origin_ids;
  if (!adds_nothing) ids.insert(ids.end(), other.origin_ids.begin(), other.origin_ids.end());
  // Kept's own list is sorted and stripped of repeats even when other adds nothing: {3, 1, 3} with
  // an empty list becomes {1, 3}.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  kept.origin_ids = ids;
}

bool ref_ranks_before(const FlatRow& a, const FlatRow& b) {
  if (a.similarity.has_value() != b.similarity.has_value()) return a.similarity.has_value();
  if (a.similarity) {
    // Integer keys give every float a place in one order, NaN included. Comparing the floats
    // directly would be inconsistent with NaN present, and std::stable_sort requires a consistent
    // order.
    const int32_t ka = score_order_key(a.similarity->value), kb = score_order_key(b.similarity->value);
    if (ka != kb) return ka > kb;
  }
  return ref_identity_less(a, b);
}

// Stable sort by identity, each run folded pairwise in row order, then the
// similarity order when every incoming row had one.
std::vector<FlatRow> ref_normalize(std::vector<FlatRow> rows) {
  // Decided on the incoming rows, before any folding. A merge can fill in a missing similarity, so
  // the same test made later could wrongly switch to the similarity order.
  const bool all_similarity =
      std::all_of(rows.begin(), rows.end(), [](const FlatRow& r) { return r.similarity.has_value(); });
  // The sort has to be stable because merging depends on order: among rows of one identity the
  // earliest must be the one the others are folded into.
  std::stable_sort(rows.begin(), rows.end(), ref_identity_less);
  std::vector<FlatRow> folded;
  for (FlatRow& r : rows) {
    // Looking at the last folded row is enough, since equal identities are adjacent after the
    // sort. A merge leaves the identity unchanged: node, pair and rank are already equal, and so
    // is the path of a ranked row.
    if (!folded.empty() && ref_same_identity(folded.back(), r)) {
      ref_merge(folded.back(), r);
    } else {
      folded.push_back(std::move(r));
    }
  }
  if (all_similarity) std::stable_sort(folded.begin(), folded.end(), ref_ranks_before);
  return folded;
}

// ---- Random rows --------------------------------------------------------------

struct RowMaker {
  std::mt19937_64 rng;
  bool rare = true;  // whether rare columns may be set
  // A small range makes rows share node ids often, and tests change it to get more or fewer
  // collisions.
  NodeId max_id = 6;

  uint64_t pick(uint64_t n) { return rng() % n; }
  std::optional<Score> score(uint64_t absent_one_in) {
    // The score is present when the draw is 0, that is one time in the given number: score(4)
    // gives a value in about a quarter of the calls. score(1) always has one, which is why row()
    // may dereference it.
    if (pick(absent_one_in) != 0) return std::nullopt;
    // Few distinct values make ties frequent, and the negative zero and NaN reach the branches
    // where float comparison is unusual.
    static const float kValues[] = {0.0f, 0.5f, 1.0f, -0.0f, std::nanf("")};
    return Score{kValues[pick(5)], static_cast<ScoreGrade>(pick(3))};
  }
  std::optional<uint64_t> count(uint64_t absent_one_in) {
    return pick(absent_one_in) == 0 ? std::optional<uint64_t>(pick(4)) : std::nullopt;
  }
  std::vector<NodeId> ids(size_t max) {
    std::vector<NodeId> out;
    // Draws zero to max ids from 1 to 5, in no order and with possible repeats, so the sorting and
    // deduplication in the merge have work to do.
    for (uint64_t k = 0, n = pick(max + 1); k < n; ++k) out.push_back(1 + pick(5));
    return out;
  }
  FlatRow row() {
    FlatRow f;
    f.node_id = 1 + pick(max_id);
    f.origin_ids = ids(3);
    f.depth = count(2);
    f.community = count(3);
    // Half of the counts that are present lie at or just below the maximum, so that adding two of
    // them saturates.
    f.path_count = pick(3) == 0 ? std::optional<uint64_t>(pick(2) == 0 ? UINT64_MAX - pick(2) : pick(4))
                                : std::nullopt;
    f.similarity = score(2);
    f.graph_score = score(2);
    f.text_score = score(4);
    for (uint64_t k = 0, n = pick(4); k < n; ++k) {
      static const GraphMetricKind kKinds[] = {kMetricPageRank, kMetricActivation, kMetricWeightedDistance,
                                               kMetricCoreNumber, kMetricHubScore};
      // A kind drawn twice overwrites its earlier score, so a row has at most three metrics and
      // never two of one kind.
      ref_set_metric(f, kKinds[pick(5)], *score(1));
    }
    if (rare) {
      if (pick(3) == 0) f.path = std::vector<NodeId>{f.node_id, 1 + pick(3), 1 + pick(2)};
      // Cuts some paths to zero, one or two ids, which gives the length rule of the merge
      // something to decide and also produces present but empty paths.
      if (f.path && pick(3) == 0) f.path->resize(pick(4));
      if (pick(4) == 0) f.pair = RowPair{f.node_id, 1 + pick(2)};
      f.topic = count(4);
      f.path_rank = count(4);
      f.property_score = score(4);
      f.diversity_score = score(4);
      f.residual_score = score(4);
      f.topic_score = score(4);
      f.path_strength = score(4);
      if (pick(3) == 0) {
        // The integer 1 and the float 1.0 are both offered because strict equality must tell them
        // apart.
        static const std::function<Json()> kValues[] = {[] { return Json(1); }, [] { return Json(1.0); },
                                                         [] { return Json("x"); }};
        f.matched_property = MatchedProperty{pick(2) == 0 ? "a" : "b", kValues[pick(3)]()};
      }
    }
    return f;
  }
};

TEST(RowExtrasDifferentialTest, CopyMoveAndEqualityMatchTheFlatRow) {
  RowMaker make{std::mt19937_64(5)};
  for (int round = 0; round < 3000; ++round) {
    make.rare = round % 3 != 0;
    const FlatRow fa = make.row();
    // Every fourth round uses the same content for both rows, since independent random rows would
    // rarely be equal.
    const FlatRow fb = round % 4 == 0 ? fa : make.row();
    // Blocks are forced at different rates on the two sides. In round 60 the rows are equal and
    // have no rare columns, yet only the first has an empty block, and they must still compare
    // equal.
    const CandidateRow a = row_of_flat(fa, round % 5 == 0);
    const CandidateRow b = row_of_flat(fb, round % 7 == 0);
    ASSERT_EQ(describe(flat_of(a)), describe(fa));
    EXPECT_EQ(a == b, fa == fb) << describe(fa) << " vs " << describe(fb);
    // A row with two metrics must cost the base plus two entries, whether or not it has a block.
    EXPECT_EQ(candidate_row_bytes(a), kCandidateRowBytes + kMetricEntryBytes * fa.metrics.size());

    // A copy is deep: changing its rare columns leaves the original alone.
    CandidateRow copy = a;
    EXPECT_EQ(describe(flat_of(copy)), describe(fa));
    EXPECT_EQ(copy == a, fa == fa);  // a NaN score is unequal to itself
    // The generator only makes topics from 0 to 3, so 99 is sure to differ from the original.
    copy.edit_extras().topic = 99;
    copy.edit_extras().matched_property = MatchedProperty{"z", Json(2)};
    EXPECT_EQ(describe(flat_of(a)), describe(fa));
    EXPECT_FALSE(copy == a);

    // Copy assignment over rows with and without a block, and onto itself.
    CandidateRow target = b;
    target = a;
    EXPECT_EQ(describe(flat_of(target)), describe(fa));
    target = b;
    EXPECT_EQ(describe(flat_of(target)), describe(fb));
    const CandidateRow& alias = target;
    // Self-assignment must leave the row whole. An operator that dropped its own block before
    // copying would lose the rare columns here.
    target = alias;
    EXPECT_EQ(describe(flat_of(target)), describe(fb));

    // Moves carry every column.
    CandidateRow moved = std::move(copy);
    EXPECT_EQ(moved.extras().topic, 99u);
    CandidateRow assigned;
    assigned = std::move(target);
    EXPECT_EQ(describe(flat_of(assigned)), describe(fb));
  }
}

TEST(RowExtrasDifferentialTest, IdentityAndMergeMatchTheFlatRules) {
  RowMaker make{std::mt19937_64(11)};
  // With just two node ids, many pairs agree on the node, and the comparison goes on to pair, rank
  // and path.
  make.max_id = 2;
  for (int round = 0; round < 20000; ++round) {
    make.rare = round % 4 != 0;
    const FlatRow fk = make.row();
    FlatRow fo = make.row();
    // Forces a shared node id in a third of the rounds, on top of the chance matches.
    if (round % 3 == 0) fo.node_id = fk.node_id;
    const CandidateRow k = row_of_flat(fk, round % 5 == 1);
    const CandidateRow o = row_of_flat(fo, round % 6 == 2);
    EXPECT_EQ(identity_less(k, o), ref_identity_less(fk, fo)) << describe(fk) << " vs " << describe(fo);
    // Checking both directions together with same_identity shows that the order and the equality
    // agree on each pair.
    EXPECT_EQ(identity_less(o, k), ref_identity_less(fo, fk)) << describe(fk) << " vs " << describe(fo);
    EXPECT_EQ(same_identity(k, o), ref_same_identity(fk, fo)) << describe(fk) << " vs " << describe(fo);

    // The merge runs even when the identities differ. That reaches cases normalization never
    // produces, such as filling in a missing pair or path rank from the other row.
    CandidateRow merged = k;
    merge_candidate_rows(merged, o);
    FlatRow expected = fk;
    ref_merge(expected, fo);
    EXPECT_EQ(describe(flat_of(merged)), describe(expected)) << describe(fk) << " + " << describe(fo);
    EXPECT_EQ(describe(flat_of(o)), describe(fo));  // the merged-in row is only read
  }
}

TEST(RowExtrasDifferentialTest, NormalizeMatchesTheFlatFold) {
  RowMaker make{std::mt19937_64(23)};
  for (int round = 0; round < 3000; ++round) {
    make.rare = round % 3 != 0;
    // Ids up to 3 give long runs of rows to fold, while ids up to 20 leave many rows on their own.
    make.max_id = round % 2 == 0 ? 3 : 20;
    std::vector<FlatRow> flat;
    for (size_t i = 0, n = make.pick(12); i < n; ++i) {
      flat.push_back(make.row());
      // In these rounds each row has a similarity that is a plain number, so the final similarity
      // order applies. In the others one row without a similarity is enough to keep the identity
      // order.
      if (round % 4 == 0) flat.back().similarity = Score{static_cast<float>(make.pick(3)), ScoreGrade::High};
    }
    // Gives input that is already in ascending id order without repeats, where no row may be
    // merged.
    if (round % 5 == 0) {
      std::sort(flat.begin(), flat.end(), [](const FlatRow& a, const FlatRow& b) { return a.node_id < b.node_id; });
      flat.erase(std::unique(flat.begin(), flat.end(),
                             [](const FlatRow& a, const FlatRow& b) { return a.node_id == b.node_id; }),
                 flat.end());
    }
    NodeSet rows;
    // Every third row gets a block even when it has no rare columns, so rows with and without one
    // meet in the same sort and fold.
    for (size_t i = 0; i < flat.size(); ++i) rows.push_back(row_of_flat(flat[i], i % 3 == 0));
    normalize_hit_order(rows);
    std::vector<FlatRow> got;
    for (const CandidateRow& r : rows) got.push_back(flat_of(r));
    const std::vector<FlatRow> want = ref_normalize(flat);
    // The descriptions are joined in row order, so a wrong order fails the comparison just as a
    // wrong column does.
    EXPECT_EQ(describe(got), describe(want)) << round << " from " << describe(flat);
  }
}

}  // namespace
}  // namespace zorvanedb::zql
