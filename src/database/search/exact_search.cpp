#include "database/search/exact_search.hpp"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <bit>
#include <type_traits>

#include "index/vector/exact_similarity.hpp"
#include "index/isolated_reduce.hpp"

namespace zorvanedb {
namespace {

template <typename T>
class TopKBody {
 public:
  TopKBody(const MemTable<T>& store, std::span<const T> query, uint64_t k)
      : store_(store), k_(k),
        score_of_(query, store.vec_pool().norms_valid() ? store.vec_pool().norms() : std::span<const float>()) {}
  TopKBody(TopKBody& other, oneapi::tbb::split) : store_(other.store_), k_(other.k_), score_of_(other.score_of_) {}

  // A slot that holds a node is live: the store frees a deleted node's slot.
  void operator()(const oneapi::tbb::blocked_range<uint64_t>& r) {
    const std::span<const NodeId> slot_ids = store_.slot_to_id();
    const VecPool<T>& pool = store_.vec_pool();
    const uint64_t end = std::min<uint64_t>(r.end(), slot_ids.size());
    score_slots(
        score_of_, r.begin(), end, [&](uint64_t slot) { return slot_ids[static_cast<size_t>(slot)]; },
        [&](uint64_t slot) { return pool.slot(slot); },
        [&](uint64_t, NodeId id, float score) {
          if constexpr (!std::is_same_v<T, uint64_t>) {
            if (!finite_score(score)) return;
          }
          heap_.push(id, score, k_);
        });
  }
  void join(TopKBody& right) { heap_.merge(right.heap_, k_); }
  std::vector<TopKHeap::Entry> take() { return std::move(heap_).take_entries(); }

 private:
  const MemTable<T>& store_;
  uint64_t k_;
  ExactScorer<T> score_of_;
  TopKHeap heap_;
};

}  // namespace

template <typename T>
std::vector<TopKHeap::Entry> search_exact_scan(const MemTable<T>& store, std::span<const T> query, uint64_t k,
                                               uint64_t n) {
  if (n == 0 || k == 0) return {};
  TopKBody<T> body(store, query, k);
  isolated_parallel_reduce(oneapi::tbb::blocked_range<uint64_t>(0, n, kExactScanGrain), body);
  return body.take();
}

template std::vector<TopKHeap::Entry> search_exact_scan<float>(const MemTable<float>&, std::span<const float>,
                                                               uint64_t, uint64_t);
template std::vector<TopKHeap::Entry> search_exact_scan<F16>(const MemTable<F16>&, std::span<const F16>, uint64_t,
                                                             uint64_t);
template std::vector<TopKHeap::Entry> search_exact_scan<uint64_t>(const MemTable<uint64_t>&,
                                                                  std::span<const uint64_t>, uint64_t, uint64_t);

}  // namespace zorvanedb
