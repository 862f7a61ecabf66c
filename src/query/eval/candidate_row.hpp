// CandidateRow: the one row type of the query stage pipeline, and NodeSet,
// the ordered list of rows that flows from stage to stage.
//
// A row stands for one node and carries the columns the stages before it
// computed for that node: graded scores, a path, a node pair, community and
// topic numbers, a hop depth, path counters and a map of graph-algorithm
// metrics. Every optional column has an absent state distinct from every
// value (an absent score is not 0.0, an absent depth is not 0).
//
// Hot and rare columns: the columns most stages write or read on every row
// (node id, origin ids, depth, path count, community, similarity, graph and
// text scores, the metric map) are held in the row itself; the rest (path,
// pair, path rank, topic, the property, diversity, residual, topic and path
// strength scores, the matched property) live in one RowExtras behind a
// pointer, made on the first write through edit_extras() and copied deep
// with the row. A row without extras reads as one whose rare columns are all
// absent, so whether the block exists is never visible: equality, merges
// and order see the columns only. Rows are moved between stages many times
// and sorted by position; a small row keeps those moves to a few words.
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
// Ownership and threading: a row owns its scalar columns, its metric map
// and its extras block and shares its id lists read-only; rows are plain
// values, copied or moved between stages. Nothing here locks; rows shared
// between threads are only read.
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
// inline, or a run of ids on the heap that copies share by reference count.
// Nothing ever changes a list in place.
//
// Heap forms: `of` adopts a vector (no copy of the ids); `copy_of` copies
// ids into one allocation; `slice` points into a block many lists share, so
// a stage that makes many lists allocates once (a list keeps its whole block
// alive until every list made from it is gone).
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
  static SharedIdList copy_of(std::span<const NodeId> ids);
  // A block of `count` ids for slice(), filled by the caller before any
  // list is made from it.
  static std::shared_ptr<NodeId[]> block(size_t count);
  // The ids block[offset, offset + count) (inside the block); one id is
  // held inline, like `one`.
  static SharedIdList slice(const std::shared_ptr<NodeId[]>& block, size_t offset, size_t count);

  std::span<const NodeId> ids() const {
    if (shared_) return {shared_.get(), size_};
    return size_ == 1 ? std::span<const NodeId>(&single_, 1) : std::span<const NodeId>();
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  NodeId operator[](size_t i) const { return ids()[i]; }
  std::vector<NodeId> to_vector() const {
    auto s = ids();
    return {s.begin(), s.end()};
  }
  // Whether both hold the very same heap ids (tests, accounting).
  bool shares_storage_with(const SharedIdList& other) const {
    return shared_ && shared_.get() == other.shared_.get() && size_ == other.size_;
  }
  // The first heap id, or null for the empty and one-id forms.
  const NodeId* heap_ids() const { return shared_.get(); }

  friend bool operator==(const SharedIdList& a, const SharedIdList& b) {
    auto x = a.ids(), y = b.ids();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  // Points at the first id; owns (shares) whatever holds them.
  std::shared_ptr<const NodeId> shared_;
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
// order. Up to kInlineMetrics entries are held in the map itself, so a row
// with one or two metrics allocates nothing; a third moves the entries to
// one heap array, which the map keeps until it is destroyed or assigned.
class GraphMetrics {
 public:
  static constexpr uint32_t kInlineMetrics = 2;

  GraphMetrics() noexcept : inline_{} {}
  GraphMetrics(const GraphMetrics& other);
  GraphMetrics(GraphMetrics&& other) noexcept : inline_{} { take(other); }
  GraphMetrics& operator=(const GraphMetrics& other);
  GraphMetrics& operator=(GraphMetrics&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~GraphMetrics() {
    if (on_heap()) delete[] heap_;
  }

  const Score* find(GraphMetricKind kind) const;
  // Inserts or replaces the entry of `kind`.
  void set(GraphMetricKind kind, Score score);
  bool erase(GraphMetricKind kind);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const MetricEntry> entries() const { return {data(), size_}; }
  friend bool operator==(const GraphMetrics& a, const GraphMetrics& b) {
    auto x = a.entries(), y = b.entries();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  bool on_heap() const { return capacity_ > kInlineMetrics; }
  const MetricEntry* data() const { return on_heap() ? heap_ : inline_; }
  MetricEntry* data() { return on_heap() ? heap_ : inline_; }
  // Frees a heap array; leaves the map empty with its inline room.
  void release() noexcept;
  // Takes other's entries (its heap array, or a copy of its inline ones),
  // leaving `other` empty; `*this` must be empty and inline.
  void take(GraphMetrics& other) noexcept;

  union {
    MetricEntry inline_[kInlineMetrics];
    MetricEntry* heap_;
  };
  uint32_t size_ = 0;
  uint32_t capacity_ = kInlineMetrics;  // above kInlineMetrics: heap_ is live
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

// The rare columns of a row (see the file comment).
struct RowExtras {
  std::optional<SharedIdList> path;
  std::optional<RowPair> pair;
  std::optional<uint64_t> topic;
  std::optional<uint64_t> path_rank;
  std::optional<Score> property_score;
  std::optional<Score> diversity_score;
  std::optional<Score> residual_score;
  std::optional<Score> topic_score;
  std::optional<Score> path_strength;
  std::optional<MatchedProperty> matched_property;

  friend bool operator==(const RowExtras&, const RowExtras&) = default;
};

// Every rare column absent: what a row without its own extras reads.
extern const RowExtras kNoRowExtras;

// The pointer to a row's RowExtras: absent until the first edit(), copied
// deep, moved as one pointer. Equal when the columns are equal, an absent
// block counting as one with every column absent.
class RowExtrasSlot {
 public:
  RowExtrasSlot() noexcept = default;
  RowExtrasSlot(const RowExtrasSlot& other)
      : extras_(other.extras_ ? std::make_unique<RowExtras>(*other.extras_) : nullptr) {}
  RowExtrasSlot(RowExtrasSlot&&) noexcept = default;
  RowExtrasSlot& operator=(const RowExtrasSlot& other) {
    if (this == &other) return *this;
    if (!other.extras_) {
      extras_.reset();
    } else if (extras_) {
      *extras_ = *other.extras_;
    } else {
      extras_ = std::make_unique<RowExtras>(*other.extras_);
    }
    return *this;
  }
  RowExtrasSlot& operator=(RowExtrasSlot&&) noexcept = default;
  ~RowExtrasSlot() = default;

  const RowExtras& get() const { return extras_ ? *extras_ : kNoRowExtras; }
  RowExtras& edit() {
    if (!extras_) extras_ = std::make_unique<RowExtras>();
    return *extras_;
  }
  bool held() const { return extras_ != nullptr; }

  friend bool operator==(const RowExtrasSlot& a, const RowExtrasSlot& b) {
    if (!a.extras_ && !b.extras_) return true;
    return a.get() == b.get();
  }

 private:
  std::unique_ptr<RowExtras> extras_;
};

struct CandidateRow {
  // Provided, so that a value-initialised row (emplace_back(), resize) runs
  // the member initialisers only instead of first zeroing all its bytes:
  // stages that make many rows pay for the fields they set.
  CandidateRow() noexcept {}

  NodeId node_id = 0;
  // The nodes the row was produced from: [node_id] for a row made from the
  // node itself, the distinct expansion sources ascending, or empty.
  SharedIdList origin_ids;
  std::optional<uint64_t> depth;
  std::optional<uint64_t> community;
  std::optional<uint64_t> path_count;
  std::optional<Score> similarity;
  std::optional<Score> graph_score;
  std::optional<Score> text_score;
  GraphMetrics graph_metrics;

  // The rare columns, to read (all absent when the row has none).
  const RowExtras& extras() const { return extras_.get(); }
  // The rare columns, to write: makes the block on first use.
  RowExtras& edit_extras() { return extras_.edit(); }
  // Whether the row holds its own block (a row without one reads every
  // rare column as absent).
  bool has_extras() const { return extras_.held(); }

  friend bool operator==(const CandidateRow&, const CandidateRow&) = default;

 private:
  RowExtrasSlot extras_;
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
