#include "index/vector/quiver_thread_search.hpp"

#include "index/vector/bq_distance.hpp"
#include "index/scratch_borrow.hpp"

namespace zorvanedb {
namespace {

struct ThreadSearchState {
  std::vector<uint64_t> visited;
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
  if (use_bq_distance_384(index.dim)) return index.beam_search_layer0_384(query, start, ef, t_search.scratch);
  const size_t words = static_cast<size_t>((index.size() + 63) / 64);
  if (t_search.visited.size() < words) t_search.visited.resize(words, 0);
  return index.beam_search_layer0(query, start, ef, std::span<uint64_t>(t_search.visited.data(), words));
}

}  // namespace zorvanedb
