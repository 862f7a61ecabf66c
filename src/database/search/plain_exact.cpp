#include "database/search/plain_exact.hpp"

#include "cognitive/ranking.hpp"
#include "common/saturating.hpp"
#include "database/search/exact_search.hpp"

#include <algorithm>

namespace zorvanedb {

template <typename T, class Hit>
std::optional<std::vector<Hit>> plain_exact_hits(const MemTable<T>& table, const SearchConfig& options,
                                                       std::span<const T> query, uint64_t recall_size) {
  const uint64_t limit = std::min(effective_recall_size(options), effective_rerank_size(options));
  // One slot beyond the recall size at most: a scan that keeps exactly K
  // would always end on the K-th score, so a search whose recall size is
  // its top_k would always run the full route after it.
  const uint64_t kept = std::min(saturating_add(recall_size, 1),
                                 saturating_add(std::min(options.top_k, limit), kPlainExactSlack));
  std::vector<TopKHeap::Entry> ranked =
      search_exact_scan_at_least(table, query, kept, table.slot_count(), options.min_score);
  const bool full = ranked.size() >= kept;
  sort_by_rank(ranked);
  const float last = ranked.empty() ? 0.0f : ranked.back().score;
  std::vector<Hit> hits;
  hits.reserve(static_cast<size_t>(std::min<uint64_t>({options.top_k, limit, ranked.size()})));
  uint64_t taken = 0;
  for (const TopKHeap::Entry& e : ranked) {
    if (taken >= limit || hits.size() >= options.top_k) return hits;
    // From here on the full list may hold other slots of this score.
    if (full && !(e.score > last)) return std::nullopt;
    ++taken;
    PayloadRef payload = table.payloads().get(e.id);
    if (payload == nullptr) continue;
    append_hit(hits, e.id, e.score, std::move(payload));
  }
  // Every entry taken: the last one, at the k'-th score, returned above
  // when the scan was full; so it kept every admitted slot.
  return hits;
}

#define ZORVANEDB_INSTANTIATE_PLAIN_EXACT(T, Hit)                                                          \
  template std::optional<std::vector<Hit>> plain_exact_hits<T, Hit>(const MemTable<T>&, const SearchConfig&, \
                                                                     std::span<const T>, uint64_t);

ZORVANEDB_INSTANTIATE_PLAIN_EXACT(float, SearchHit)
ZORVANEDB_INSTANTIATE_PLAIN_EXACT(F16, SearchHit)
ZORVANEDB_INSTANTIATE_PLAIN_EXACT(uint64_t, SearchHit)
ZORVANEDB_INSTANTIATE_PLAIN_EXACT(float, SharedHit)
ZORVANEDB_INSTANTIATE_PLAIN_EXACT(F16, SharedHit)
ZORVANEDB_INSTANTIATE_PLAIN_EXACT(uint64_t, SharedHit)

#undef ZORVANEDB_INSTANTIATE_PLAIN_EXACT

}  // namespace zorvanedb
