#include "query/run/exact_vector_search.hpp"

#include "cognitive/ranking.hpp"
#include "cognitive/small_top_k.hpp"
#include "cognitive/top_k_keeper.hpp"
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
template <typename T, class Keeper>
class TopKScan {
 public:
  TopKScan(const MemTable<T>& store, std::span<const T> query, uint64_t k)
      : store_(store), k_(k), score_of_(exact_scorer_of(store, query)), kept_(k) {}
  TopKScan(TopKScan& other, oneapi::tbb::split)
      : store_(other.store_), k_(other.k_), score_of_(other.score_of_), kept_(other.k_) {}

  void operator()(const ScanRange& r) {
    // Once the piece's k are full a slot must rank before its worst entry;
    // under the total order that needs a score not below the worst's (a
    // NaN passes, and keeps its place through push's exact test). The bar
    // changes only when an entry is kept.
    refresh_bar();
    scan_live_slots(store_, score_of_, r.begin(), r.end(), NaNPassingBar{[this] { return bar_; }},
                    [this](NodeId id, float score) {
                      if (kept_.push(id, score)) refresh_bar();
                    });
  }
  void join(TopKScan& right) { kept_.merge(right.kept_); }
  // The kept entries, best first.
  std::vector<TopKHeap::Entry> into_ranked() && { return std::move(kept_).into_ranked(); }

 private:
  void refresh_bar() { bar_ = kept_.full() ? kept_.worst().score : -std::numeric_limits<float>::infinity(); }

  const MemTable<T>& store_;
  uint64_t k_;
  ExactScorer<T> score_of_;
  Keeper kept_;
  float bar_ = -std::numeric_limits<float>::infinity();
};

template <class Keeper, typename T>
std::vector<TopKHeap::Entry> best_of(const MemTable<T>& store, std::span<const T> query, uint64_t k,
                                     PipelineContext& context) {
  TopKScan<T, Keeper> scan(store, query, k);
  stage_reduce(context.stage_threads(store.node_count()), &context.payload_meter, store.slot_count(),
               kExactScanGrain, scan);
  return std::move(scan).into_ranked();
}

}  // namespace

template <typename T>
NodeSet ExactVectorSearchStage<T>::execute(NodeSet rows, PipelineContext& context) const {
  rows.clear();
  const MemTable<T>& store = context.typed_store<T>();
  if (query_.size() != store.dim()) throw DatabaseError(err::DimensionMismatch{store.dim(), query_.size()});
  const uint64_t n = store.node_count();
  charge_vector_reads(context, n, store.dim(), ElementTraits<T>::width);
  if (k_ == 0 || n == 0) return rows;
  const std::span<const T> query(query_);
  const std::vector<TopKHeap::Entry> best = SmallTopK::fits(k_) ? best_of<SmallKeeper>(store, query, k_, context)
                                                                : best_of<HeapKeeper>(store, query, k_, context);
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
