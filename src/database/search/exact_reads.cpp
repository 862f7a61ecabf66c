/*
 * Answers two searches that read vectors directly, one scanning the slots of the store, the other
 * scoring the ids the caller names. Each enters the operation gate, takes the store read lock,
 * checks its arguments, scores, ranks with sort_by_rank and only then turns entries into hits. The
 * hits are filled inside the lock's block, where the table and payload references are used, and
 * returned once that block has closed.
 */
#include "database/search/exact_reads.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "cognitive/ranking.hpp"
#include "common/error.hpp"
#include "database/search/exact_search.hpp"
#include "index/vector/exact_similarity.hpp"

namespace zorvanedb {
namespace {

template <typename T>
const MemTable<T>& table_of(const Database<T>& db) {
  // The cast is unchecked: it relies on the store of a Database<T> holding a MemTable<T>.
  return static_cast<const MemTable<T>&>(*db.store()->table);
}

// Copies the payloads of `ranked` (best first) into hits, skipping nodes
// without one, until `limit` hits are made.
template <typename T>
std::vector<SearchHit> hits_with_payloads(const MemTable<T>& table, const std::vector<TopKHeap::Entry>& ranked,
                                          uint64_t limit) {
  std::vector<SearchHit> hits;
  // Sized by the smaller number, so a huge limit costs no memory: limit 1,000,000 with 3 ranked
  // entries reserves room for 3.
  hits.reserve(static_cast<size_t>(std::min<uint64_t>(limit, ranked.size())));
  for (const TopKHeap::Entry& e : ranked) {
    if (hits.size() >= limit) break;
    const PayloadRef payload = table.payloads().get(e.id);
    if (payload == nullptr) continue;
    hits.push_back({e.id, e.score, *payload});
  }
  return hits;
}

}  // namespace

template <typename T>
std::vector<SearchHit> database_search_exact(Database<T>& db, std::span<const T> query, uint64_t top_k) {
  OperationGuard guard = db.gate()->begin();
  std::vector<SearchHit> hits;
  {
    ReadGuard lock = read_lock_recover(db.store()->lock);
    const MemTable<T>& table = table_of(db);
    if (query.size() != table.dim()) throw DatabaseError(err::DimensionMismatch{table.dim(), query.size()});
    if (top_k == 0) throw DatabaseError::invalid_input(kExactTopKZero);
    const uint64_t n = table.slot_count();
    // n counts free slots too, so k may exceed the live nodes and fewer entries come back. With no
    // slots, k and n are both 0 and the scan returns an empty list.
    std::vector<TopKHeap::Entry> ranked = search_exact_scan(table, query, std::min(top_k, n), n);
    sort_by_rank(ranked);
    // The list is already cut to k, so a node without a payload shortens the result and no
    // lower-ranked node takes its place: 3 ranked, 1 without a payload, gives 2 hits.
    hits = hits_with_payloads(table, ranked, ranked.size());
  }
  return hits;
}

template <typename T>
std::vector<SearchHit> database_search_graph_first(Database<T>& db, std::span<const T> query,
                                                   std::span<const NodeId> anchors, uint64_t top_k,
                                                   uint64_t max_anchors) {
  OperationGuard guard = db.gate()->begin();
  std::vector<SearchHit> hits;
  {
    ReadGuard lock = read_lock_recover(db.store()->lock);
    const MemTable<T>& table = table_of(db);
    if (query.size() != table.dim()) throw DatabaseError(err::DimensionMismatch{table.dim(), query.size()});
    if (top_k == 0 || max_anchors == 0) throw DatabaseError::invalid_input(kGraphFirstZero);
    std::vector<NodeId> distinct(anchors.begin(), anchors.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // Counted after duplicates are gone: anchors 7, 3, 7 are 2 distinct ids and pass a budget of
    // 2. Unknown ids still count, since they are looked up only later.
    if (distinct.size() > max_anchors) {
      throw DatabaseError(err::QueryExecution{fmt::format(kGraphFirstBudget, distinct.size(), max_anchors)});
    }
    ExactScorer<T> score_of(query);
    std::vector<TopKHeap::Entry> scored;
    for (const NodeId id : distinct) {
      const auto vector = table.vector_of(id);
      if (!vector) continue;
      const float score = score_of(*vector);
      if constexpr (!std::is_same_v<T, uint64_t>) {
        if (!finite_score(score)) continue;
      }
      scored.push_back({id, score});
    }
    // Ranking before the payload lookups: only the hits that make the cut
    // are parsed and copied, and the outcome equals ranking every anchor
    // that has a payload and cutting that list.
    sort_by_rank(scored);
    hits = hits_with_payloads(table, scored, top_k);
  }
  return hits;
}

#define ZV_INSTANTIATE_EXACT_READS(T)                                                                            \
  template std::vector<SearchHit> database_search_exact<T>(Database<T>&, std::span<const T>, uint64_t);          \
  template std::vector<SearchHit> database_search_graph_first<T>(Database<T>&, std::span<const T>,               \
                                                                 std::span<const NodeId>, uint64_t, uint64_t);
// The templates are defined in this source file, so an element type not listed here would fail to
// link.
ZV_INSTANTIATE_EXACT_READS(float)
ZV_INSTANTIATE_EXACT_READS(F16)
ZV_INSTANTIATE_EXACT_READS(uint64_t)
#undef ZV_INSTANTIATE_EXACT_READS

}  // namespace zorvanedb
