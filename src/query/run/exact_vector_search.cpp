#include "query/run/exact_vector_search.hpp"

#include "cognitive/ranking.hpp"
#include "common/statement_vector.hpp"
#include "index/vector/exact_slot_scan.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/stage_parallel.hpp"

#include <limits>

namespace zorvanedb::zql {
namespace {

// The k best (id, score) of a slot range, by the exact scan's slot walk
// (scan_live_slots). Unlike the database's exact search, a non-finite score
// is kept (it takes its place in the total order).
template <typename T>
class TopKScan {
 public:
  TopKScan(const MemTable<T>& store, std::span<const T> query, uint64_t k)
      : store_(store), k_(k), score_of_(exact_scorer_of(store, query)) {}
  TopKScan(TopKScan& other, oneapi::tbb::split) : store_(other.store_), k_(other.k_), score_of_(other.score_of_) {}

  void operator()(const ScanRange& r) {
    // Once the heap is full a slot must rank before its worst entry; under
    // the total order that needs a score not below the worst's (a NaN
    // passes, and keeps its place through offer's exact test).
    const auto bar = [this] {
      return heap_.size() >= k_ ? heap_.entries().front().score : -std::numeric_limits<float>::infinity();
    };
    scan_live_slots(store_, score_of_, r.begin(), r.end(), NaNPassingBar<decltype(bar)>{bar},
                    [this](NodeId id, float score) { offer(id, score); });
  }
  void join(TopKScan& right) { heap_.merge(right.heap_, k_); }
  TopKHeap& heap() { return heap_; }

 private:
  // TopKHeap::push, with the test that turns most slots away made here
  // (the same test push makes against its worst kept entry), so a slot
  // that cannot enter costs no call.
  void offer(NodeId id, float score) {
    if (heap_.size() >= k_) {
      const TopKHeap::Entry& worst = heap_.entries().front();
      if (!ranks_before(id, score, worst.id, worst.score)) return;
    }
    heap_.push(id, score, k_);
  }

  const MemTable<T>& store_;
  uint64_t k_;
  ExactScorer<T> score_of_;
  TopKHeap heap_;
};

}  // namespace

template <typename T>
NodeSet ExactVectorSearchStage<T>::execute(NodeSet rows, PipelineContext& context) const {
  rows.clear();
  const MemTable<T>& store = context.typed_store<T>();
  if (query_.size() != store.dim()) throw DatabaseError(err::DimensionMismatch{store.dim(), query_.size()});
  const uint64_t n = store.node_count();
  charge_vector_reads(context, n, store.dim(), ElementTraits<T>::width);
  if (k_ == 0 || n == 0) return rows;
  TopKScan<T> scan(store, query_, k_);
  stage_reduce(context.stage_threads(n), &context.payload_meter, store.slot_count(), kExactScanGrain, scan);
  const std::vector<TopKHeap::Entry> best = std::move(scan.heap()).into_sorted();
  rows.reserve(best.size());  // a row is some 300 bytes: no regrowth copies
  for (const TopKHeap::Entry& e : best) rows.push_back(candidate_row_from_similarity(e.id, e.score));
  return rows;
}

template <typename T>
StageList build_vector_search_stages(std::span<const double> query, uint64_t k,
                                     const std::optional<ExpandSpec>& expansion) {
  StageList stages;
  stages.push_back(std::make_unique<ExactVectorSearchStage<T>>(statement_vector_as<T>(query), k));
  if (expansion) {
    ExpandConfig config;
    if (!expansion->labels.empty()) config.labels = expansion->labels;
    config.min_depth = expansion->min_hops;
    config.max_depth = expansion->max_hops;
    config.include_input = true;
    config.direction = expansion->direction;
    stages.push_back(std::make_unique<ExpandStage>(std::move(config)));
  }
  return stages;
}

template class ExactVectorSearchStage<float>;
template class ExactVectorSearchStage<F16>;
template class ExactVectorSearchStage<uint64_t>;
template StageList build_vector_search_stages<float>(std::span<const double>, uint64_t, const std::optional<ExpandSpec>&);
template StageList build_vector_search_stages<F16>(std::span<const double>, uint64_t, const std::optional<ExpandSpec>&);
template StageList build_vector_search_stages<uint64_t>(std::span<const double>, uint64_t,
                                                        const std::optional<ExpandSpec>&);

}  // namespace zorvanedb::zql
