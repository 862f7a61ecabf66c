#include "index/vector/quiver_thread_search.hpp"

#include "index/vector/bq_distance.hpp"
#include "index/scratch_borrow.hpp"

namespace zorvanedb {
namespace {

struct ThreadSearchState {
  QuiverSearchScratch scratch;
  bool busy = false;
};

thread_local ThreadSearchState t_search;

}  // namespace

std::vector<QuiverCandidate> quiver_search_candidates(const QuiverIndex& index, const BqQueryCode& query,
                                                      uint64_t ef) {
  if (index.empty()) return {};
  ScratchBorrow borrow(t_search.busy, "QuIVer per-thread search scratch re-entered");
  const uint32_t start = index.greedy_descent(query, index.entry_point, index.max_level, 1);
  return index.walk_layer0(query, start, ef, t_search.scratch);
}

std::vector<QuiverCandidate> quiver_search_candidate_set(const QuiverIndex& index, const BqQueryCode& query,
                                                         uint64_t ef) {
  if (index.empty()) return {};
  ScratchBorrow borrow(t_search.busy, "QuIVer per-thread search scratch re-entered");
  const uint32_t start = index.greedy_descent(query, index.entry_point, index.max_level, 1);
  return quiver_walk_layer0_set(index, query, start, ef, t_search.scratch);
}

}  // namespace zorvanedb
