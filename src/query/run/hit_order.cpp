#include "query/run/hit_order.hpp"

#include "cognitive/ranking.hpp"
#include "common/saturating.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <vector>

namespace zorvanedb::zql {
namespace {

// -1, 0, 1 by element-by-element order, a proper prefix first.
int compare_ids(std::span<const NodeId> a, std::span<const NodeId> b) {
  const size_t m = std::min(a.size(), b.size());
  for (size_t i = 0; i < m; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

template <class V>
int compare_optional(const std::optional<V>& a, const std::optional<V>& b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  if (!a) return 0;
  return *a < *b ? -1 : (*b < *a ? 1 : 0);
}

int compare_pair(const std::optional<RowPair>& a, const std::optional<RowPair>& b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  if (!a) return 0;
  if (a->left != b->left) return a->left < b->left ? -1 : 1;
  if (a->right != b->right) return a->right < b->right ? -1 : 1;
  return 0;
}

int compare_path(const std::optional<SharedIdList>& a, const std::optional<SharedIdList>& b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  if (!a) return 0;
  return compare_ids(a->ids(), b->ids());
}

// The identity key after node_id (rows without extras: all absent).
int compare_identity_rest(const CandidateRow& a, const CandidateRow& b) {
  if (!a.has_extras() && !b.has_extras()) return 0;
  const RowExtras& x = a.extras();
  const RowExtras& y = b.extras();
  if (int c = compare_pair(x.pair, y.pair)) return c;
  if (int c = compare_optional(x.path_rank, y.path_rank)) return c;
  if (x.path_rank) return compare_path(x.path, y.path);
  return 0;
}

void take_better(std::optional<Score>& kept, const std::optional<Score>& other) {
  if (!kept) {
    kept = other;
    return;
  }
  if (!other) return;
  const int pk = score_grade_priority(kept->grade);
  const int po = score_grade_priority(other->grade);
  if (po > pk || (po == pk && other->value > kept->value)) kept = other;
}

Score better_of(Score kept, Score other) {
  std::optional<Score> k = kept;
  take_better(k, other);
  return *k;
}

// The rules of merge_candidate_rows for the rare columns other holds, but
// the matched property's.
void merge_extras(RowExtras& kept, const RowExtras& other, bool distance_rows) {
  take_better(kept.property_score, other.property_score);
  take_better(kept.diversity_score, other.diversity_score);
  take_better(kept.residual_score, other.residual_score);
  if (!kept.topic) kept.topic = other.topic;
  take_better(kept.topic_score, other.topic_score);
  if (!kept.pair) kept.pair = other.pair;
  if (!kept.path_rank) kept.path_rank = other.path_rank;
  take_better(kept.path_strength, other.path_strength);
  if (!distance_rows && other.path) {
    if (!kept.path) {
      kept.path = other.path;
    } else {
      const auto mine = kept.path->ids();
      const auto theirs = other.path->ids();
      if (theirs.size() < mine.size() || (theirs.size() == mine.size() && compare_ids(theirs, mine) < 0)) {
        kept.path = other.path;
      }
    }
  }
}

// Every rule of merge_candidate_rows but the origin union. A row without
// extras reads as one whose rare columns are all absent, so kept gets a
// block only when other brings one (or a distance replaces kept's path).
void merge_columns(CandidateRow& kept, const CandidateRow& other) {
  const Score* dk = kept.graph_metrics.find(kMetricWeightedDistance);
  const Score* d_other = other.graph_metrics.find(kMetricWeightedDistance);
  const bool distance_rows = dk != nullptr || d_other != nullptr;
  const RowExtras& theirs = other.extras();
  if (d_other != nullptr) {
    bool take = dk == nullptr || d_other->value < dk->value;
    if (!take && dk != nullptr && d_other->value == dk->value) {
      if (theirs.path) take = !kept.extras().path || compare_ids(theirs.path->ids(), kept.extras().path->ids()) < 0;
    }
    if (take) {
      const Score d = *d_other;
      kept.graph_metrics.set(kMetricWeightedDistance, d);
      kept.graph_score = d;
      if (theirs.path || kept.extras().path) kept.edit_extras().path = theirs.path;
    }
  }

  take_better(kept.similarity, other.similarity);
  if (!distance_rows) take_better(kept.graph_score, other.graph_score);
  for (const MetricEntry& e : other.graph_metrics.entries()) {
    if (distance_rows && e.kind == kMetricWeightedDistance) continue;
    if (const Score* mine = kept.graph_metrics.find(e.kind)) {
      kept.graph_metrics.set(e.kind, better_of(*mine, e.score));
    } else {
      kept.graph_metrics.set(e.kind, e.score);
    }
  }
  take_better(kept.text_score, other.text_score);
  if (!kept.community) kept.community = other.community;
  if (kept.path_count && other.path_count) {
    kept.path_count = saturating_add(*kept.path_count, *other.path_count);
  } else if (!kept.path_count) {
    kept.path_count = other.path_count;
  }
  if (kept.depth && other.depth) {
    kept.depth = std::min(*kept.depth, *other.depth);
  } else if (!kept.depth) {
    kept.depth = other.depth;
  }
  if (other.has_extras()) merge_extras(kept.edit_extras(), theirs, distance_rows);
  if (kept.extras().matched_property) {
    const MatchedProperty& mine = *kept.extras().matched_property;
    const bool same = theirs.matched_property && theirs.matched_property->field == mine.field &&
                      json_strict_equal(theirs.matched_property->value, mine.value);
    if (!same) kept.edit_extras().matched_property.reset();
  }
}

// The sorted union of `ids` (sorted in place), copied out in one
// allocation, so a caller's buffer is kept for the next run.
SharedIdList sorted_union(std::vector<NodeId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return SharedIdList::copy_of(ids);
}

// Whether `ids` is already its own sorted union (ascending, no repeats).
bool strictly_ascending(std::span<const NodeId> ids) {
  return std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<NodeId>()) == ids.end();
}

bool similarity_before(const CandidateRow& a, const CandidateRow& b) {
  const int32_t ka = score_order_key(a.similarity->value);
  const int32_t kb = score_order_key(b.similarity->value);
  return ka != kb ? ka > kb : a.node_id < b.node_id;
}

// Whether no node id occurs twice among the rows.
bool node_ids_distinct(const NodeSet& rows) {
  std::vector<NodeId> ids;
  ids.reserve(rows.size());
  for (const CandidateRow& r : rows) ids.push_back(r.node_id);
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// Steps 2 and 3 of normalize_hit_order: the stable sort by identity and
// the fold of each run of one identity into its first row.
void fold_identity_runs(NodeSet& rows) {
  if (!std::is_sorted(rows.begin(), rows.end(), identity_less)) stable_sort_by(rows, identity_less);

  // The fold: rows[w - 1] is the kept row of the current run; `gathered`
  // holds the run's origin ids once some row brought ids the kept row lacks.
  // A run of several rows whose lists add nothing still ends with the sorted
  // union: the kept list itself sorted without repeats.
  std::vector<NodeId> gathered;
  bool gathering = false;
  bool merged = false;
  auto finish_run = [&](CandidateRow& kept) {
    if (gathering) {
      kept.origin_ids = sorted_union(gathered);
      gathered.clear();
    } else if (merged && !strictly_ascending(kept.origin_ids.ids())) {
      std::vector<NodeId> ids = kept.origin_ids.to_vector();
      kept.origin_ids = sorted_union(ids);
    }
    gathering = false;
    merged = false;
  };
  size_t w = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (w > 0 && same_identity(rows[i], rows[w - 1])) {
      CandidateRow& kept = rows[w - 1];
      merge_columns(kept, rows[i]);
      merged = true;
      const SharedIdList& theirs = rows[i].origin_ids;
      if (!theirs.empty() && !(theirs == kept.origin_ids)) {
        if (!gathering) {
          const auto mine = kept.origin_ids.ids();
          gathered.assign(mine.begin(), mine.end());
          gathering = true;
        }
        const auto ids = theirs.ids();
        gathered.insert(gathered.end(), ids.begin(), ids.end());
      }
      continue;
    }
    if (w > 0) finish_run(rows[w - 1]);
    if (w != i) rows[w] = std::move(rows[i]);
    ++w;
  }
  finish_run(rows[w - 1]);
  rows.resize(w);
}

}  // namespace

bool identity_less(const CandidateRow& a, const CandidateRow& b) {
  if (a.node_id != b.node_id) return a.node_id < b.node_id;
  return compare_identity_rest(a, b) < 0;
}

bool same_identity(const CandidateRow& a, const CandidateRow& b) {
  if (a.node_id != b.node_id) return false;
  if (!a.has_extras() && !b.has_extras()) return true;
  const RowExtras& x = a.extras();
  const RowExtras& y = b.extras();
  if (compare_pair(x.pair, y.pair) != 0) return false;
  if (!x.path_rank && !y.path_rank) return true;
  if (compare_optional(x.path_rank, y.path_rank) != 0) return false;
  return compare_path(x.path, y.path) == 0;
}

void merge_candidate_rows(CandidateRow& kept, const CandidateRow& other) {
  merge_columns(kept, other);
  // Equal or empty lists add no id, but kept's own list may still be
  // unsorted or hold repeats (a stage's input ids in row order).
  const bool adds_nothing = other.origin_ids.empty() || other.origin_ids == kept.origin_ids;
  if (adds_nothing && strictly_ascending(kept.origin_ids.ids())) return;
  std::vector<NodeId> ids = kept.origin_ids.to_vector();
  if (!adds_nothing) {
    const auto theirs = other.origin_ids.ids();
    ids.insert(ids.end(), theirs.begin(), theirs.end());
  }
  kept.origin_ids = sorted_union(ids);
}

void normalize_hit_order(NodeSet& rows) {
  if (rows.empty()) return;
  bool all_similarity = true;
  bool ids_strictly_ascending = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    all_similarity = all_similarity && rows[i].similarity.has_value();
    ids_strictly_ascending = ids_strictly_ascending && (i == 0 || rows[i - 1].node_id < rows[i].node_id);
  }
  // Rows strictly ascending by node id (what most stages hand on) are in
  // identity order already and no two share an identity: nothing to sort
  // or fold.
  if (ids_strictly_ascending) {
    // on to the similarity order
  } else if (all_similarity && std::is_sorted(rows.begin(), rows.end(), similarity_before) &&
             node_ids_distinct(rows)) {
    // A ranked hand-on (a top-k's hits) with no node twice: the identity
    // sort and fold would only permute the rows, and the similarity order,
    // strict over distinct ids, would put them back as they are.
    return;
  } else {
    fold_identity_runs(rows);
  }
  if (all_similarity && rows.size() >= 2 && !std::is_sorted(rows.begin(), rows.end(), similarity_before)) {
    stable_sort_by(rows, similarity_before);
  }
}


NodeSet with_normalized_hit_order(NodeSet rows) {
  normalize_hit_order(rows);
  return rows;
}

bool row_ranks_before(const CandidateRow& a, const CandidateRow& b) {
  if (a.similarity.has_value() != b.similarity.has_value()) return a.similarity.has_value();
  if (a.similarity) {
    const int32_t ka = score_order_key(a.similarity->value);
    const int32_t kb = score_order_key(b.similarity->value);
    if (ka != kb) return ka > kb;
  }
  return identity_less(a, b);
}

void stable_sort_by_node_id(NodeSet& rows) {
  const auto by_node = [](const CandidateRow& a, const CandidateRow& b) { return a.node_id < b.node_id; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_node)) stable_sort_by(rows, by_node);
}

}  // namespace zorvanedb::zql
