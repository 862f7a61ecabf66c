#include "database/search/plain_exact.hpp"

#include "cognitive/ranking.hpp"
#include "common/saturating.hpp"
#include "database/search/exact_search.hpp"

#include <algorithm>

namespace zorvanedb {

template <typename T>
std::optional<std::vector<SearchHit>> plain_exact_hits(const MemTable<T>& table, const SearchConfig& options,
                                                       std::span<const T> query, uint64_t recall_size) {
  const uint64_t limit = std::min(effective_recall_size(options), effective_rerank_size(options));
  const uint64_t kept = std::min(recall_size, saturating_add(std::min(options.top_k, limit), kPlainExactSlack));
  std::vector<TopKHeap::Entry> ranked =
      search_exact_scan_at_least(table, query, kept, table.slot_count(), options.min_score);
  const bool full = ranked.size() >= kept;
  sort_by_rank(ranked);
  const float last = ranked.empty() ? 0.0f : ranked.back().score;
  std::vector<SearchHit> hits;
  uint64_t taken = 0;
  for (const TopKHeap::Entry& e : ranked) {
    if (taken >= limit || hits.size() >= options.top_k) return hits;
    // From here on the full list may hold other slots of this score.
    if (full && !(e.score > last)) return std::nullopt;
    ++taken;
    const PayloadRef payload = table.payloads().get(e.id);
    if (payload == nullptr) continue;
    hits.push_back({e.id, e.score, *payload});
  }
  // Every entry taken: the last one, at the k'-th score, returned above
  // when the scan was full; so it kept every admitted slot.
  return hits;
}

template std::optional<std::vector<SearchHit>> plain_exact_hits<float>(const MemTable<float>&, const SearchConfig&,
                                                                       std::span<const float>, uint64_t);
template std::optional<std::vector<SearchHit>> plain_exact_hits<F16>(const MemTable<F16>&, const SearchConfig&,
                                                                     std::span<const F16>, uint64_t);
template std::optional<std::vector<SearchHit>> plain_exact_hits<uint64_t>(const MemTable<uint64_t>&,
                                                                          const SearchConfig&,
                                                                          std::span<const uint64_t>, uint64_t);

}  // namespace zorvanedb
