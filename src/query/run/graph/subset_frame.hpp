// What the subset stages share around their kernels: the analysed and
// reported sets, the row index over the input rows, the position of a node
// in the analysed set, the kernel input, the pool choice, the row
// reordering and the score writers.
//
// InputRowIndex takes the stage's input rows over (they are released with
// it). Per node id it keeps the last input row carrying it. take(id) gives
// that row, moved out (each id is taken at most once), or a bare row for an
// id no input row carries: node_id only, every optional column absent, no
// path, empty origin_ids, empty metric map. Input rows already ascending by
// id (what most stages hand on) are indexed in one pass; calls in ascending
// id order find their row without a search. When the rows are strictly
// ascending and exactly the reported set, in_place() is true and the stage
// may write its columns into rows() and return them as they stand (the same
// rows, in the same order, as taking each one would give).
//
// AnalysedCursor maps node ids of the analysed set (ascending, each id
// once), asked in ascending order, to their positions, walking the set once;
// a missing id is a broken invariant (assertion stop). The kernels give
// their values per position (index order is id order), so the rows are
// written from positions, never by searching ids.
//
// Scores are narrowed from f64 to the nearest f32 (ties to even) and written
// with grade High; PageRank also writes metric kind 0 with the same value.
// Threading: plain values owned by one execute call.
#pragma once

#include "common/check.hpp"
#include "graph/subset.hpp"
#include "query/eval/candidate_row.hpp"
#include "query/parse/pipeline_step.hpp"
#include "query/run/graph/subset_scope.hpp"
#include "query/run/pipeline_context.hpp"
#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

class InputRowIndex {
 public:
  // `ids`: the rows' node ids in row order (row_ids).
  InputRowIndex(NodeSet rows, std::span<const NodeId> ids, std::span<const NodeId> reported);
  CandidateRow take(NodeId id);
  bool in_place() const { return in_place_; }
  NodeSet& rows() { return rows_; }

 private:
  void build(std::span<const NodeId> ids);

  NodeSet rows_;
  // (node id, position of its last row), ascending by id.
  std::vector<std::pair<NodeId, size_t>> last_;
  std::vector<bool> taken_;
  size_t cursor_ = 0;
  bool in_place_ = false;
};

class AnalysedCursor {
 public:
  explicit AnalysedCursor(std::span<const NodeId> analysed) : ids_(analysed) {}
  // `id` must not be below the id of the previous call.
  size_t at(NodeId id) {
    while (next_ < ids_.size() && ids_[next_] < id) ++next_;
    ZV_CHECK(next_ < ids_.size() && ids_[next_] == id, "subset stage: node missing from the analysed set");
    return next_;
  }

 private:
  std::span<const NodeId> ids_;
  size_t next_ = 0;
};

// Brings the cache lines of `row` in ahead of a move or a write.
inline void prefetch_row(const CandidateRow& row) {
  const char* p = reinterpret_cast<const char*>(&row);
  for (size_t at = 0; at < sizeof(CandidateRow); at += 64) __builtin_prefetch(p + at, 1);
  __builtin_prefetch(p + sizeof(CandidateRow) - 1, 1);
}

// Reorders `rows` so that the k-th row is the one at from[k] before the
// call (`from` a permutation of the positions, of any unsigned index type
// wide enough for them): each row is moved along its cycle, with one row
// held aside per cycle; placed(row, k, p) is called once per position k,
// with p the row's position before the call, as soon as it stands there
// (while it is still in the cache). `from` is used up.
template <class Index, class Placed>
void gather_in_place(NodeSet& rows, std::vector<Index> from, Placed&& placed) {
  const size_t n = rows.size();
  ZV_CHECK(from.size() == n, "gather_in_place: one position per row");
  ZV_CHECK(n < std::numeric_limits<Index>::max(), "gather_in_place: positions fit the index type");
  constexpr Index kFilled = std::numeric_limits<Index>::max();
  for (size_t start = 0; start < n; ++start) {
    if (from[start] == kFilled) continue;
    if (from[start] == start) {
      placed(rows[start], start, start);
      from[start] = kFilled;
      continue;
    }
    CandidateRow held = std::move(rows[start]);
    size_t k = start;
    // The sources are scattered: a cursor walks the cycle kPrefetchMoves
    // moves ahead of k (through `from`, which stays in the cache) and
    // fetches each row it passes; it stops at the cycle's end. A row move is
    // short beside a fetch from memory, so the cursor runs well ahead.
    constexpr size_t kPrefetchMoves = 16;
    size_t look = start;
    auto look_further = [&] {
      if (look == SIZE_MAX) return;
      look = from[look];
      if (look >= n || look == start) {
        look = SIZE_MAX;
        return;
      }
      prefetch_row(rows[look]);
    };
    for (size_t i = 0; i < kPrefetchMoves; ++i) look_further();
    while (from[k] != start) {
      const size_t next = from[k];
      ZV_CHECK(next < n && from[next] != kFilled, "gather_in_place: not a permutation");
      look_further();
      rows[k] = std::move(rows[next]);
      placed(rows[k], k, next);
      from[k] = kFilled;
      k = next;
    }
    rows[k] = std::move(held);
    placed(rows[k], k, start);
    from[k] = kFilled;
  }
}

// The analysed and reported sets of a stage's input rows under its scope.
// Induced scope over rows strictly ascending by id (what most stages hand
// on) makes both sets exactly the rows' ids, and every row the row its node
// keeps, where it stands: then the sets are the ids themselves (nothing is
// copied) and direct() is true. Any other input takes resolve_subset_ids's
// sets (its errors). The sets point into the ids and into the object: it is
// neither copied nor moved, and the ids outlive it.
class SubsetSets {
 public:
  SubsetSets(std::span<const NodeId> ids, const SubsetScope& scope, PipelineContext& context);
  SubsetSets(const SubsetSets&) = delete;
  SubsetSets& operator=(const SubsetSets&) = delete;

  std::span<const NodeId> analysed() const { return analysed_; }
  std::span<const NodeId> reported() const { return reported_; }
  // The k-th input row is the row of the k-th analysed (and reported) node.
  bool direct() const { return direct_; }

 private:
  ResolvedSubset resolved_;
  std::span<const NodeId> analysed_;
  std::span<const NodeId> reported_;
  bool direct_ = false;
};

// Writes every row of a direct input where it stands: write(row, k) for the
// k-th row (the k-th analysed node), which sets the stage's columns and says
// whether the row is kept; the kept rows close up in order.
template <class Write>
NodeSet direct_rows_at(NodeSet rows, Write&& write) {
  // The rows are a few cache lines each and often no longer in the cache
  // once the kernel has run: they are fetched a few rows ahead of the
  // writes.
  constexpr size_t kAhead = 8;
  const size_t n = rows.size();
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) prefetch_row(rows[i + kAhead]);
    if (!write(rows[i], i)) continue;
    if (w != i) rows[w] = std::move(rows[i]);
    ++w;
  }
  rows.resize(w);
  return rows;
}

// The rows of the reported nodes (ascending), each the node's input row or
// a bare row, given to write(row), which sets the stage's columns and says
// whether the node keeps its row. In place when the index allows it.
template <class Write>
NodeSet reported_rows_ascending(NodeSet rows, std::span<const NodeId> ids, std::span<const NodeId> reported,
                                Write&& write) {
  InputRowIndex index(std::move(rows), ids, reported);
  if (index.in_place()) {
    NodeSet& out = index.rows();
    retain_rows(out, [&](CandidateRow& row) { return write(row); });
    return std::move(out);
  }
  NodeSet out;
  out.reserve(reported.size());
  for (const NodeId id : reported) {
    out.push_back(index.take(id));
    if (!write(out.back())) out.pop_back();
  }
  return out;
}

// The same, with write(row, position) given the node's position in
// `analysed` (which holds `reported`): the kernels' per-index values are
// read without mapping ids back. In place, the rows are reached by their
// position alone (their ids are not read again).
template <class Write>
NodeSet reported_rows_at(NodeSet rows, std::span<const NodeId> ids, std::span<const NodeId> analysed,
                         std::span<const NodeId> reported, Write&& write) {
  // Reported is within analysed: equal sizes make them equal.
  const bool every = reported.size() == analysed.size();
  AnalysedCursor cursor(analysed);
  InputRowIndex index(std::move(rows), ids, reported);
  if (index.in_place()) {
    NodeSet& out = index.rows();
    size_t w = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (!write(out[i], every ? i : cursor.at(reported[i]))) continue;
      if (w != i) out[w] = std::move(out[i]);
      ++w;
    }
    out.resize(w);
    return std::move(out);
  }
  NodeSet out;
  out.reserve(reported.size());
  for (size_t i = 0; i < reported.size(); ++i) {
    out.push_back(index.take(reported[i]));
    if (!write(out.back(), every ? i : cursor.at(reported[i]))) out.pop_back();
  }
  return out;
}

// reported_rows_at over a stage's sets, straight in place when they are
// direct.
template <class Write>
NodeSet reported_rows_at(NodeSet rows, std::span<const NodeId> ids, const SubsetSets& sets, Write&& write) {
  if (sets.direct()) return direct_rows_at(std::move(rows), std::forward<Write>(write));
  return reported_rows_at(std::move(rows), ids, sets.analysed(), sets.reported(), std::forward<Write>(write));
}

// The kernel input of an analysed set under the context's edge budget.
inline SubsetInput subset_input(const PipelineContext& context, std::span<const NodeId> analysed,
                                const std::optional<std::string>& label) {
  return {context.store, context.max_edges, analysed,
          label ? std::optional<std::string_view>(*label) : std::nullopt};
}

// The pool of the analysed set's size under the context's thread rule, or
// null for the serial path; throws the pool's creation failure.
std::shared_ptr<GraphPool> subset_stage_pool(const PipelineContext& context, size_t analysed);

inline Score high_score(double value) { return Score{static_cast<float>(value), ScoreGrade::High}; }

void set_pagerank_score(CandidateRow& row, double score);

}  // namespace zorvanedb::zql
