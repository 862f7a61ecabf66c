/*
 * Finds the k best slots by a parallel reduction: scan picks the keeper type for k, scan_with runs
 * a TopKBody over the slots, and each body scores its piece, keeps its own best entries and is
 * merged with its neighbour. The bodies share the store by reference and take no lock, so the
 * caller must keep it unchanged until the scan returns. The admission rule is a template argument,
 * which settles the choice at compile time instead of once per slot.
 */
#include "database/search/exact_search.hpp"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

#include "cognitive/small_top_k.hpp"
#include "cognitive/top_k_keeper.hpp"
#include "index/isolated_reduce.hpp"
#include "index/vector/exact_slot_scan.hpp"

namespace zorvanedb {
namespace {

// Which scores a scan keeps: the finite ones (u64 scores all), or those
// at or above a floor.
enum class Admit { Finite, AtLeast };

template <typename T, Admit A, class Keeper>
class TopKBody {
 public:
  TopKBody(const MemTable<T>& store, std::span<const T> query, uint64_t k, float floor)
      : store_(store), k_(k), floor_(floor), score_of_(exact_scorer_of(store, query)), kept_(k) {}
  // A split body starts with an empty keeper of the full k, not a share of it, because the k best
  // may all lie in one piece. bar_ is not copied, since operator() sets it before scoring.
  TopKBody(TopKBody& other, oneapi::tbb::split)
      : store_(other.store_), k_(other.k_), floor_(other.floor_), score_of_(other.score_of_), kept_(other.k_) {}

  void operator()(const oneapi::tbb::blocked_range<uint64_t>& r) {
    // Needed before the scan: bar_ starts at 0, which would turn away negative cosine scores, and
    // a body can be given several ranges in turn, with kept_ carried over from the earlier ones.
    refresh_bar();
    // What a slot must score to be kept: the floor, and once the piece's
    // k are full its worst entry's score (a lower one ranks after it);
    // refreshed whenever an entry is kept, read per block of scores.
    scan_live_slots(store_, score_of_, r.begin(), r.end(), [this] { return bar_; }, [this](NodeId id, float score) {
      if constexpr (A == Admit::AtLeast) {
        // Written as a negation so that NaN, for which the comparison is false, is dropped too.
        if (!(score >= floor_)) return;
      } else if constexpr (!std::is_same_v<T, uint64_t>) {
        if (!finite_score(score)) return;
      }
      // A slot that does not enter leaves the bar as it is.
      if (kept_.push(id, score)) refresh_bar();
    });
  }
  void join(TopKBody& right) { kept_.merge(right.kept_); }
  std::vector<TopKHeap::Entry> take() { return std::move(kept_).take(); }

 private:
  // Until the keeper is full the bar is the floor or minus infinity. With floor 0.2, k 2 and kept
  // scores 0.9 and 0.5 it rises to 0.5; a later 0.7 pushes out the 0.5 and lifts it to 0.7.
  void refresh_bar() {
    bar_ = A == Admit::AtLeast ? floor_ : -std::numeric_limits<float>::infinity();
    if (kept_.full() && kept_.worst().score > bar_) bar_ = kept_.worst().score;
  }

  const MemTable<T>& store_;
  uint64_t k_;
  float floor_;
  ExactScorer<T> score_of_;
  Keeper kept_;
  float bar_ = 0.0f;
};

template <Admit A, class Keeper, typename T>
std::vector<TopKHeap::Entry> scan_with(const MemTable<T>& store, std::span<const T> query, uint64_t k, uint64_t n,
                                       float floor) {
  TopKBody<T, A, Keeper> body(store, query, k, floor);
  // The joins fold the pieces back into this body, so its keeper holds the whole answer once the
  // call returns.
  isolated_parallel_reduce(oneapi::tbb::blocked_range<uint64_t>(0, n, kExactScanGrain), body);
  return body.take();
}

template <Admit A, typename T>
std::vector<TopKHeap::Entry> scan(const MemTable<T>& store, std::span<const T> query, uint64_t k, uint64_t n,
                                  float floor) {
  if (n == 0 || k == 0) return {};
  if (SmallTopK::fits(k)) return scan_with<A, SmallKeeper>(store, query, k, n, floor);
  return scan_with<A, HeapKeeper>(store, query, k, n, floor);
}

}  // namespace

template <typename T>
std::vector<TopKHeap::Entry> search_exact_scan(const MemTable<T>& store, std::span<const T> query, uint64_t k,
                                               uint64_t n) {
  // The floor is not read under Admit::Finite, so this 0 does not cut off negative scores.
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
