/*
 * Runs a candidate search on scratch owned by the calling thread, so searches on different threads
 * share no working memory. Both public functions go through one helper and differ only in the
 * layer-0 walk that ends it.
 */
#include "index/vector/quiver_thread_search.hpp"

#include "index/vector/bq_distance.hpp"
#include "index/scratch_borrow.hpp"

namespace zorvanedb {
namespace {

struct ThreadSearchState {
  QuiverSearchScratch scratch;
  // Per thread like the scratch, so a search running on another thread never trips the re-entry
  // check.
  bool busy = false;
};

thread_local ThreadSearchState t_search;

}  // namespace

namespace {

// The search from the top layer's entry down to layer 0, on this thread's
// scratch; `ranked` picks the walk's ranked or unranked form.
std::vector<QuiverCandidate> search_on_thread(const QuiverIndex& index, const BqQueryCode& query, uint64_t ef,
                                              bool ranked) {
  if (index.empty()) return {};
  ScratchBorrow borrow(t_search.busy, "QuIVer per-thread search scratch re-entered");
  // `ef` plays no part in this descent, which only picks the node where the layer-0 walk starts.
  const uint32_t start = index.greedy_descent(query, index.entry_point, index.max_level, 1);
  return ranked ? index.walk_layer0(query, start, ef, t_search.scratch)
                : quiver_walk_layer0_set(index, query, start, ef, t_search.scratch);
}

}  // namespace

std::vector<QuiverCandidate> quiver_search_candidates(const QuiverIndex& index, const BqQueryCode& query,
                                                      uint64_t ef) {
  return search_on_thread(index, query, ef, true);
}

std::vector<QuiverCandidate> quiver_search_candidate_set(const QuiverIndex& index, const BqQueryCode& query,
                                                         uint64_t ef) {
  return search_on_thread(index, query, ef, false);
}

}  // namespace zorvanedb
