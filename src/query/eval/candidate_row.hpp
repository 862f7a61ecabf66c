// CandidateRow: the one row type of the query stage pipeline, and NodeSet,
// the ordered list of rows that flows from stage to stage.
//
// A row stands for one node and carries the columns the stages before it
// computed for that node: graded scores, a path, a node pair, community and
// topic numbers, a hop depth, path counters and a map of graph-algorithm
// metrics. Every optional column has an absent state distinct from every
// value (an absent score is not 0.0, an absent depth is not 0).
//
// Shared id lists: `origin_ids` and `path` are `SharedIdList`s, immutable
// lists that rows copy by reference. A stage that gives many rows one list
// (the sources of a large expansion, the path of spreading activation) holds
// it once; a change (the union of a merge) builds a new list and leaves every
// other row's list as it was. A one-id list is held inline, so the
// constructors below allocate nothing.
//
// Size rule: every budget counts a row as kCandidateRowBytes plus
// kMetricEntryBytes per graph-metric entry, whatever it really occupies; a
// NodeSet's estimate saturates at the largest u64.
//
// Ownership and threading: a row owns its scalar columns and its metric map
// and shares its id lists read-only; rows are plain values, copied or moved
// between stages. Nothing here locks; rows shared between threads are only
// read.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb::zql {

// How a score was obtained; decides which of two scores of one column
// survives a merge (High over Medium over Low).
enum class ScoreGrade : uint8_t { Low = 0, High = 1, Medium = 2 };

// Merge priority of a grade: higher wins.
constexpr int score_grade_priority(ScoreGrade g) {
  return g == ScoreGrade::High ? 2 : g == ScoreGrade::Medium ? 1 : 0;
}

struct Score {
  float value = 0.0f;
  ScoreGrade grade = ScoreGrade::High;
  friend bool operator==(const Score&, const Score&) = default;
};

// Graph metric kinds: the keys of a row's metric map.
using GraphMetricKind = uint8_t;
inline constexpr GraphMetricKind kMetricPageRank = 0;
inline constexpr GraphMetricKind kMetricActivation = 3;
inline constexpr GraphMetricKind kMetricHarmonicCentrality = 4;
inline constexpr GraphMetricKind kMetricWeightedDistance = 5;
inline constexpr GraphMetricKind kMetricNodeSimilarity = 6;
inline constexpr GraphMetricKind kMetricCoreNumber = 7;
inline constexpr GraphMetricKind kMetricTriangleCount = 8;
inline constexpr GraphMetricKind kMetricClusteringCoefficient = 9;
inline constexpr GraphMetricKind kMetricAuthorityScore = 10;
inline constexpr GraphMetricKind kMetricHubScore = 11;

// The kind a ZQL metric function name reads ("harmonic_centrality" 4 ...
// "hub_score" 11; exact, case-sensitive); nothing for any other name.
std::optional<GraphMetricKind> graph_metric_kind(std::string_view name);

// An immutable list of node ids shared between rows. Empty, one id held
// inline, or a shared heap list. Copies share; nothing ever changes a list
// in place.
class SharedIdList {
 public:
  SharedIdList() = default;
  static SharedIdList one(NodeId id) {
    SharedIdList l;
    l.single_ = id;
    l.size_ = 1;
    return l;
  }
  static SharedIdList of(std::vector<NodeId> ids);

  std::span<const NodeId> ids() const {
    if (size_ == 1 && !shared_) return {&single_, 1};
    return shared_ ? std::span<const NodeId>(*shared_) : std::span<const NodeId>();
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  NodeId operator[](size_t i) const { return ids()[i]; }
  std::vector<NodeId> to_vector() const {
    auto s = ids();
    return {s.begin(), s.end()};
  }
  // Whether both hold the very same heap list (tests, accounting).
  bool shares_storage_with(const SharedIdList& other) const { return shared_ && shared_ == other.shared_; }
  const std::vector<NodeId>* heap_list() const { return shared_.get(); }

  friend bool operator==(const SharedIdList& a, const SharedIdList& b) {
    auto x = a.ids(), y = b.ids();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<const std::vector<NodeId>> shared_;
  NodeId single_ = 0;
  size_t size_ = 0;
};

// One entry of the metric map.
struct MetricEntry {
  GraphMetricKind kind = 0;
  Score score;
  friend bool operator==(const MetricEntry&, const MetricEntry&) = default;
};

// The metric map: at most one entry per kind, iterated in ascending kind
// order.
class GraphMetrics {
 public:
  const Score* find(GraphMetricKind kind) const;
  // Inserts or replaces the entry of `kind`.
  void set(GraphMetricKind kind, Score score);
  bool erase(GraphMetricKind kind);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::span<const MetricEntry> entries() const { return entries_; }
  friend bool operator==(const GraphMetrics&, const GraphMetrics&) = default;

 private:
  std::vector<MetricEntry> entries_;  // ascending kind
};

struct RowPair {
  NodeId left = 0;
  NodeId right = 0;
  friend bool operator==(const RowPair&, const RowPair&) = default;
};

struct MatchedProperty {
  std::string field;
  Json value;
  friend bool operator==(const MatchedProperty& a, const MatchedProperty& b) {
    return a.field == b.field && a.value == b.value;
  }
};

struct CandidateRow {
  NodeId node_id = 0;
  // The nodes the row was produced from: [node_id] for a row made from the
  // node itself, the distinct expansion sources ascending, or empty.
  SharedIdList origin_ids;
  std::optional<SharedIdList> path;
  std::optional<RowPair> pair;
  std::optional<uint64_t> depth;
  std::optional<uint64_t> topic;
  std::optional<uint64_t> community;
  std::optional<uint64_t> path_count;
  std::optional<uint64_t> path_rank;
  std::optional<Score> similarity;
  std::optional<Score> property_score;
  std::optional<Score> graph_score;
  std::optional<Score> text_score;
  std::optional<Score> diversity_score;
  std::optional<Score> residual_score;
  std::optional<Score> topic_score;
  std::optional<Score> path_strength;
  std::optional<MatchedProperty> matched_property;
  GraphMetrics graph_metrics;

  friend bool operator==(const CandidateRow&, const CandidateRow&) = default;
};

using NodeSet = std::vector<CandidateRow>;

// A row for a vector hit: similarity (score, High), origin_ids [id].
CandidateRow candidate_row_from_similarity(NodeId node_id, float score);
// A row for a text hit: text_score (score, High), origin_ids [id].
CandidateRow candidate_row_from_text_score(NodeId node_id, float score);

inline constexpr uint64_t kCandidateRowBytes = 304;
inline constexpr uint64_t kMetricEntryBytes = 41;

// kCandidateRowBytes + kMetricEntryBytes x metric entries.
uint64_t candidate_row_bytes(const CandidateRow& row);
// Sum over the rows, every product and sum saturating.
uint64_t node_set_bytes(std::span<const CandidateRow> rows);

}  // namespace zorvanedb::zql
