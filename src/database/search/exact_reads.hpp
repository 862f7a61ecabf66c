// The exact searches of an open database: the brute-force top-k over every
// live node, and the ranking of a caller-given anchor set. Neither uses the
// vector index, the search pipeline, hooks, filters or graph expansion.
//
// Contract
// - database_search_exact(db, query, top_k): the operation gate
//   (DatabaseClosed), the store read lock, then DimensionMismatch {dim,
//   query length}, then InvalidInput kExactTopKZero for top_k 0. The scan
//   (search_exact_scan) keeps the min(top_k, slot count) best live nodes;
//   they are ranked (score descending under the total order, id ascending)
//   and given a copy of their payload in that order; a node whose payload
//   the store cannot produce is left out. The query's values are not
//   checked: a non-finite score is skipped by the scan.
// - database_search_graph_first(db, query, anchors, top_k, max_anchors):
//   the gate, the store read lock, DimensionMismatch, InvalidInput
//   kGraphFirstZero when top_k or max_anchors is 0, then the anchors sorted
//   and de-duplicated; more distinct anchors than max_anchors is
//   QueryExecution kGraphFirstBudget (count, budget). Unknown, deleted and
//   0 ids, f32/f16 non-finite scores and anchors without a payload are
//   skipped silently. The scored anchors are ranked and payloads are
//   fetched in that order until top_k hits are made, so the result is the
//   top_k of every scoreable anchor with a payload.
// - Memory is bounded by the store and the input: neither top_k nor
//   max_anchors sizes an allocation.
// - On every path the read lock is released before the operation guard.
//
// Threading: any thread. The exact scan runs on the data-parallel pool of
// the calling thread (see exact_search.hpp), whose workers touch nothing but
// the store; the calling thread takes part in the scan, so it finishes
// even when every pool worker is busy or blocked elsewhere.
#pragma once

#include "cognitive/search_hit.hpp"
#include "database/database.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace zorvanedb {

inline constexpr const char* kExactTopKZero = "search_exact 的 top_k 必须大于 0";
inline constexpr const char* kGraphFirstZero = "GraphFirst top_k 和 max_anchor_nodes 必须大于 0";
inline constexpr const char* kGraphFirstBudget = "GraphFirst anchor 数量 {} 超过预算 {}";

template <typename T>
std::vector<SearchHit> database_search_exact(Database<T>& db, std::span<const T> query, uint64_t top_k);

template <typename T>
std::vector<SearchHit> database_search_graph_first(Database<T>& db, std::span<const T> query,
                                                   std::span<const NodeId> anchors, uint64_t top_k,
                                                   uint64_t max_anchors);

}  // namespace zorvanedb
