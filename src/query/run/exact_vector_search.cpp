#include "query/run/exact_vector_search.hpp"

#include "cognitive/ranking.hpp"
#include "common/statement_vector.hpp"
#include "index/vector/exact_similarity.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/stage_parallel.hpp"

#include <algorithm>

namespace zorvanedb::zql {
namespace {

// The k best (id, score) of a slot range, by the exact scan's kernel: a slot
// that holds an id is live (the store frees a deleted node's slot), and a
// full-length f32 or f16 slot is scored from the pool's kept squared norm
// while those are valid (the same value as the plain cosine, without summing
// the stored vector's norm again). Unlike the database's exact search, a
// non-finite score is kept (it takes its place in the total order).
template <typename T>
class TopKScan {
 public:
  TopKScan(const MemTable<T>& store, std::span<const T> query, uint64_t k)
      : store_(store), k_(k),
        score_of_(query, store.vec_pool().norms_valid() ? store.vec_pool().norms() : std::span<const float>()) {}
  TopKScan(TopKScan& other, oneapi::tbb::split) : store_(other.store_), k_(other.k_), score_of_(other.score_of_) {}

  void operator()(const ScanRange& r) {
    const std::span<const NodeId> slot_ids = store_.slot_to_id();
    const VecPool<T>& pool = store_.vec_pool();
    const uint64_t end = std::min<uint64_t>(r.end(), slot_ids.size());
    for (uint64_t slot = r.begin(); slot < end; ++slot) {
      const NodeId id = slot_ids[static_cast<size_t>(slot)];
      if (id == 0) continue;
      const std::optional<std::span<const T>> v = pool.slot(slot);
      if (!v) continue;
      offer(id, score_of_.at_slot(*v, slot));
    }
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
  for (const TopKHeap::Entry& e : std::move(scan.heap()).into_sorted()) {
    rows.push_back(candidate_row_from_similarity(e.id, e.score));
  }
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
