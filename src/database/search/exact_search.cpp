#include "database/search/exact_search.hpp"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

#include "index/vector/exact_slot_scan.hpp"
#include "index/isolated_reduce.hpp"

namespace zorvanedb {
namespace {

// Which scores a scan keeps: the finite ones (u64 scores all), or those
// at or above a floor.
enum class Admit { Finite, AtLeast };

template <typename T, Admit A>
class TopKBody {
 public:
  TopKBody(const MemTable<T>& store, std::span<const T> query, uint64_t k, float floor)
      : store_(store), k_(k), floor_(floor), score_of_(exact_scorer_of(store, query)) {}
  TopKBody(TopKBody& other, oneapi::tbb::split)
      : store_(other.store_), k_(other.k_), floor_(other.floor_), score_of_(other.score_of_) {}

  void operator()(const oneapi::tbb::blocked_range<uint64_t>& r) {
    // What a slot must score to be kept: the floor, and once the heap is
    // full its worst entry's score (a lower one ranks after it).
    const auto bar = [this] {
      float b = A == Admit::AtLeast ? floor_ : -std::numeric_limits<float>::infinity();
      if (heap_.size() >= k_ && heap_.entries().front().score > b) b = heap_.entries().front().score;
      return b;
    };
    scan_live_slots(store_, score_of_, r.begin(), r.end(), bar, [this](NodeId id, float score) {
      if constexpr (A == Admit::AtLeast) {
        if (!(score >= floor_)) return;
      } else if constexpr (!std::is_same_v<T, uint64_t>) {
        if (!finite_score(score)) return;
      }
      // TopKHeap::push's own test against its worst kept entry, made here
      // so that a slot that cannot enter costs no call.
      if (heap_.size() >= k_) {
        const TopKHeap::Entry& worst = heap_.entries().front();
        if (!ranks_before(id, score, worst.id, worst.score)) return;
      }
      heap_.push(id, score, k_);
    });
  }
  void join(TopKBody& right) { heap_.merge(right.heap_, k_); }
  std::vector<TopKHeap::Entry> take() { return std::move(heap_).take_entries(); }

 private:
  const MemTable<T>& store_;
  uint64_t k_;
  float floor_;
  ExactScorer<T> score_of_;
  TopKHeap heap_;
};

template <Admit A, typename T>
std::vector<TopKHeap::Entry> scan(const MemTable<T>& store, std::span<const T> query, uint64_t k, uint64_t n,
                                  float floor) {
  if (n == 0 || k == 0) return {};
  TopKBody<T, A> body(store, query, k, floor);
  isolated_parallel_reduce(oneapi::tbb::blocked_range<uint64_t>(0, n, kExactScanGrain), body);
  return body.take();
}

}  // namespace

template <typename T>
std::vector<TopKHeap::Entry> search_exact_scan(const MemTable<T>& store, std::span<const T> query, uint64_t k,
                                               uint64_t n) {
  return scan<Admit::Finite>(store, query, k, n, 0.0f);
}

template <typename T>
std::vector<TopKHeap::Entry> search_exact_scan_at_least(const MemTable<T>& store, std::span<const T> query,
                                                        uint64_t k, uint64_t n, float min_score) {
  return scan<Admit::AtLeast>(store, query, k, n, min_score);
}

template std::vector<TopKHeap::Entry> search_exact_scan<float>(const MemTable<float>&, std::span<const float>,
                                                               uint64_t, uint64_t);
template std::vector<TopKHeap::Entry> search_exact_scan<F16>(const MemTable<F16>&, std::span<const F16>, uint64_t,
                                                             uint64_t);
template std::vector<TopKHeap::Entry> search_exact_scan<uint64_t>(const MemTable<uint64_t>&,
                                                                  std::span<const uint64_t>, uint64_t, uint64_t);
template std::vector<TopKHeap::Entry> search_exact_scan_at_least<float>(const MemTable<float>&,
                                                                        std::span<const float>, uint64_t, uint64_t,
                                                                        float);
template std::vector<TopKHeap::Entry> search_exact_scan_at_least<F16>(const MemTable<F16>&, std::span<const F16>,
                                                                      uint64_t, uint64_t, float);
template std::vector<TopKHeap::Entry> search_exact_scan_at_least<uint64_t>(const MemTable<uint64_t>&,
                                                                           std::span<const uint64_t>, uint64_t,
                                                                           uint64_t, float);

}  // namespace zorvanedb
