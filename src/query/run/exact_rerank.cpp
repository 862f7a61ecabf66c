/*
 * Rescoring runs as a scan whose pieces write scores straight into the caller's rows and mark, by
 * position, which rows had a vector. Unmarked rows are then dropped, the list is cut to k, and
 * only the survivors are sorted. The marks match positions, so nothing may reorder the rows
 * between the scan and the drop.
 */
#include "query/run/exact_rerank.hpp"

#include "index/vector/exact_similarity.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/stage_parallel.hpp"

#include <algorithm>

namespace zorvanedb::zql {
namespace {

// Scores rows [begin, end) in place; `keep` marks the rows with a vector.
template <typename T>
class RescoreScan {
 public:
  RescoreScan(const MemTable<T>& store, std::span<const T> query, NodeSet& rows, std::vector<uint8_t>& keep)
      : store_(store), score_of_(query), rows_(rows), keep_(keep) {}
  RescoreScan(RescoreScan& other, oneapi::tbb::split)
      : store_(other.store_), score_of_(other.score_of_), rows_(other.rows_), keep_(other.keep_) {}

  void operator()(const ScanRange& r) {
    for (uint64_t i = r.begin(); i < r.end(); ++i) {
      CandidateRow& row = rows_[static_cast<size_t>(i)];
      const std::optional<std::span<const T>> v = store_.vector_of(row.node_id);
      if (!v) continue;
      row.similarity = Score{score_of_(*v), ScoreGrade::High};
      keep_[static_cast<size_t>(i)] = 1;
    }
  }
  // Nothing to merge: split pieces share the same rows and marks, and each writes only the indices
  // of its own range.
  void join(RescoreScan&) {}

 private:
  const MemTable<T>& store_;
  ExactScorer<T> score_of_;
  NodeSet& rows_;
  // One byte per row, not packed bits, so pieces on different threads can mark neighbouring rows
  // without a data race.
  std::vector<uint8_t>& keep_;
};

// Rows scored per piece: a piece is cheap, so small ones would cost more in
// scheduling than they save.
constexpr uint64_t kRescoreGrain = 256;

}  // namespace

template <typename T>
NodeSet rerank_rows(NodeSet rows, std::span<const T> query, std::optional<uint64_t> k, PipelineContext& context) {
  const MemTable<T>& store = context.typed_store<T>();
  if (query.size() != store.dim()) throw DatabaseError(err::DimensionMismatch{store.dim(), query.size()});
  const uint64_t n = rows.size();
  charge_vector_reads(context, n, query.size(), ElementTraits<T>::width);

  std::vector<uint8_t> keep(rows.size(), 0);
  RescoreScan<T> scan(store, query, rows, keep);
  stage_reduce(context.stage_threads(n), &context.payload_meter, n, kRescoreGrain, scan);
  size_t i = 0;
  // The counter pairs each call with a mark, which relies on rows being tested once each, front to
  // back.
  retain_rows(rows, [&](const CandidateRow&) { return keep[i++] != 0; });

  if (k && *k == 0) {
    rows.clear();
    return rows;
  }
  if (k && *k < rows.size()) {
    const auto cut = rows.begin() + static_cast<ptrdiff_t>(*k);
    // Partitions without sorting: with k = 3 and 10 rows, the 3 best end up before the cut in no
    // set order, so the sort below is still needed.
    std::nth_element(rows.begin(), cut, rows.end(), row_ranks_before);
    rows.erase(cut, rows.end());
  }
  if (!std::is_sorted(rows.begin(), rows.end(), row_ranks_before)) stable_sort_by(rows, row_ranks_before);
  return rows;
}

template NodeSet rerank_rows<float>(NodeSet, std::span<const float>, std::optional<uint64_t>, PipelineContext&);
template NodeSet rerank_rows<F16>(NodeSet, std::span<const F16>, std::optional<uint64_t>, PipelineContext&);
template NodeSet rerank_rows<uint64_t>(NodeSet, std::span<const uint64_t>, std::optional<uint64_t>,
                                       PipelineContext&);

}  // namespace zorvanedb::zql
