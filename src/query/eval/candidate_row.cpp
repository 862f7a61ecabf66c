/*
 * Implements the storage behind candidate rows: id lists shared by reference count, a small sorted
 * metric map, and the byte estimates for budgets. The metric map keeps its entries in ascending
 * kind order, which look-up, insertion and removal all rely on. Its inline and heap storage share
 * one union, and the capacity alone tells which is live, so the two must change together.
 */
#include "query/eval/candidate_row.hpp"

#include "common/saturating.hpp"

#include <algorithm>
#include <array>
#include <new>

namespace zorvanedb::zql {

// Constant-initialised, so it is ready even for rows read while other globals are still being
// constructed.
constinit const RowExtras kNoRowExtras{};

std::optional<GraphMetricKind> graph_metric_kind(std::string_view name) {
  // The page-rank and activation kinds have no entry, so no name yields them here.
  static constexpr std::array<std::pair<std::string_view, GraphMetricKind>, 8> kNames{{
      {"harmonic_centrality", kMetricHarmonicCentrality},
      {"weighted_distance", kMetricWeightedDistance},
      {"node_similarity", kMetricNodeSimilarity},
      {"core_number", kMetricCoreNumber},
      {"triangle_count", kMetricTriangleCount},
      {"clustering_coefficient", kMetricClusteringCoefficient},
      {"authority_score", kMetricAuthorityScore},
      {"hub_score", kMetricHubScore},
  }};
  for (const auto& [n, kind] : kNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

SharedIdList SharedIdList::of(std::vector<NodeId> ids) {
  if (ids.size() == 1) return one(ids[0]);
  SharedIdList l;
  // The size is taken before the vector is moved from below.
  l.size_ = ids.size();
  if (!ids.empty()) {
    auto held = std::make_shared<const std::vector<NodeId>>(std::move(ids));
    // The aliasing constructor points at the first id while the reference count keeps the whole
    // vector alive.
    l.shared_ = std::shared_ptr<const NodeId>(held, held->data());
  }
  return l;
}

SharedIdList SharedIdList::copy_of(std::span<const NodeId> ids) {
  if (ids.size() <= 1) return ids.empty() ? SharedIdList() : one(ids[0]);
  std::shared_ptr<NodeId[]> held = block(ids.size());
  std::copy(ids.begin(), ids.end(), held.get());
  return slice(held, 0, ids.size());
}

std::shared_ptr<NodeId[]> SharedIdList::block(size_t count) {
  return std::make_shared_for_overwrite<NodeId[]>(count);
}

SharedIdList SharedIdList::slice(const std::shared_ptr<NodeId[]>& block, size_t offset, size_t count) {
  // A single id is copied out, so such a list does not keep the block alive.
  if (count <= 1) return count == 0 ? SharedIdList() : one(block[offset]);
  SharedIdList l;
  l.size_ = count;
  l.shared_ = std::shared_ptr<const NodeId>(block, block.get() + offset);
  return l;
}

GraphMetrics::GraphMetrics(const GraphMetrics& other) : inline_{} {
  // Sized by the entries, not by other's capacity: a map that grew to four slots and was erased
  // down to two entries is copied into inline storage.
  if (other.size_ > kInlineMetrics) {
    heap_ = new MetricEntry[other.size_];
    // Must be set before data() is called, which picks the union member by capacity.
    capacity_ = other.size_;
  }
  std::copy(other.data(), other.data() + other.size_, data());
  size_ = other.size_;
}

GraphMetrics& GraphMetrics::operator=(const GraphMetrics& other) {
  if (this == &other) return *this;
  if (other.size_ > capacity_) {
    // Releasing first leaves a valid empty map if the allocation throws; the old entries are gone
    // by then.
    release();
    heap_ = new MetricEntry[other.size_];
    capacity_ = other.size_;
  }
  std::copy(other.data(), other.data() + other.size_, data());
  size_ = other.size_;
  return *this;
}

void GraphMetrics::release() noexcept {
  if (on_heap()) {
    delete[] heap_;
    // The heap pointer occupied these bytes, so the inline entries are constructed anew before the
    // capacity declares them live.
    for (MetricEntry& e : inline_) new (&e) MetricEntry();
    capacity_ = kInlineMetrics;
  }
  size_ = 0;
}

void GraphMetrics::take(GraphMetrics& other) noexcept {
  if (other.on_heap()) {
    heap_ = other.heap_;
    capacity_ = other.capacity_;
    for (MetricEntry& e : other.inline_) new (&e) MetricEntry();
    other.capacity_ = kInlineMetrics;
  } else {
    std::copy(other.inline_, other.inline_ + other.size_, inline_);
  }
  size_ = std::exchange(other.size_, 0);
}

namespace {

// The position of the first entry whose kind is not below `kind`: the
// entries are few, so a forward walk.
size_t position_of(std::span<const MetricEntry> entries, GraphMetricKind kind) {
  size_t i = 0;
  while (i < entries.size() && entries[i].kind < kind) ++i;
  return i;
}

}  // namespace

// The result points into the map's own storage, so a later set, erase or assignment may change or
// free what it refers to.
const Score* GraphMetrics::find(GraphMetricKind kind) const {
  const size_t i = position_of(entries(), kind);
  return i < size_ && data()[i].kind == kind ? &data()[i].score : nullptr;
}

void GraphMetrics::set(GraphMetricKind kind, Score score) {
  // A kind above every entry, with room left (the first entry of a map,
  // or the next of a stage that writes its kinds in ascending order): no
  // search, no shift. The other cases live in a function of their own, so
  // that this path needs no stack frame.
  struct Insert {
    [[gnu::noinline]] static void into(GraphMetrics& m, GraphMetricKind kind, Score score) {
      const size_t i = position_of(m.entries(), kind);
      if (i < m.size_ && m.data()[i].kind == kind) {
        m.data()[i].score = score;
        return;
      }
      if (m.size_ == m.capacity_) {
        // Doubles from the current capacity: 2 becomes 4, while a copy made with exactly 3 slots
        // grows to 6.
        const uint32_t grown = m.capacity_ * 2;
        MetricEntry* moved = new MetricEntry[grown];
        std::copy(m.data(), m.data() + m.size_, moved);
        // release() resets the size and gives up the old storage, so the entries are copied out
        // and the count saved beforehand.
        const uint32_t n = m.size_;
        m.release();
        m.heap_ = moved;
        m.capacity_ = grown;
        m.size_ = n;
      }
      MetricEntry* d = m.data();
      // Copied from the back because the ranges overlap. Setting kind 5 in a map of kinds 4 and 7
      // moves 7 from slot 1 to slot 2, then writes 5 into slot 1.
      std::copy_backward(d + i, d + m.size_, d + m.size_ + 1);
      d[i] = MetricEntry{kind, score};
      ++m.size_;
    }
  };
  if (size_ < capacity_ && (size_ == 0 || data()[size_ - 1].kind < kind)) {
    data()[size_] = MetricEntry{kind, score};
    ++size_;
    return;
  }
  Insert::into(*this, kind, score);
}

bool GraphMetrics::erase(GraphMetricKind kind) {
  const size_t i = position_of(entries(), kind);
  if (i == size_ || data()[i].kind != kind) return false;
  MetricEntry* d = data();
  // Closes the gap and keeps the order. A heap array stays in use even when two or fewer entries
  // remain.
  std::copy(d + i + 1, d + size_, d + i);
  --size_;
  return true;
}

namespace {

// A row made from the node itself, with `column` set to (score, High).
CandidateRow hit_row(NodeId node_id, std::optional<Score> CandidateRow::*column, float score) {
  CandidateRow row;
  row.node_id = node_id;
  row.origin_ids = SharedIdList::one(node_id);
  // The member pointer selects the score column, the only difference between the two callers.
  row.*column = Score{score, ScoreGrade::High};
  return row;
}

}  // namespace

CandidateRow candidate_row_from_similarity(NodeId node_id, float score) {
  return hit_row(node_id, &CandidateRow::similarity, score);
}

CandidateRow candidate_row_from_text_score(NodeId node_id, float score) {
  return hit_row(node_id, &CandidateRow::text_score, score);
}

// A row with three metrics counts as 304 + 3 x 41 = 427 bytes.
uint64_t candidate_row_bytes(const CandidateRow& row) {
  return saturating_add(kCandidateRowBytes, saturating_mul(kMetricEntryBytes, row.graph_metrics.size()));
}

// Totals the metric entries first and multiplies once. Two rows with one and two metrics give 2 x
// 304 + 3 x 41 = 731, the same as adding up candidate_row_bytes.
uint64_t node_set_bytes(std::span<const CandidateRow> rows) {
  uint64_t metrics = 0;
  for (const CandidateRow& r : rows) metrics = saturating_add(metrics, r.graph_metrics.size());
  return saturating_add(saturating_mul(kCandidateRowBytes, rows.size()), saturating_mul(kMetricEntryBytes, metrics));
}

}  // namespace zorvanedb::zql
