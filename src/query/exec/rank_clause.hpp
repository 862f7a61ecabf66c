// The statement's RANK clause over statement rows: one row per anchor (the
// node bound to the clause's variable), scored against the query vector,
// the best k returned, best first.
//
// rank_rows(rows, clause, store):
// 1. The query vector is the clause's numbers in the store's element type
//    (statement_vector_as: u64 words exact below 2^53, 3.7 -> 3, -1 -> 0,
//    1e30 -> 2^64 - 1). A length other than the store's dimension is
//    DimensionMismatch (expected dim, actual length), before any row.
// 2. Every row must bind the variable, else QueryExecution "RANK 变量 {var}
//    未在 MATCH 中绑定". Rows sharing an anchor keep the one with the
//    smallest binding signature (the node ids of the row's node cells in
//    ascending byte order of their names, compared as u64 sequences, a
//    proper prefix first); among equal signatures the earliest.
// 3. More than kRankAnchorBudget anchors: QueryExecution "GraphFirst anchor
//    数量超过预算 100000", tested once after grouping.
// 4. Anchors in ascending id: no stored vector is QueryExecution "RANK
//    anchor {id} 缺少向量" (so the smallest such id is named); the score is
//    exact_similarity (cosine for f32 and f16, equal bits for u64); a NaN
//    or infinite score drops the anchor's row.
// 5. The best top_k by the ranking order (score descending under the f32
//    total order, equal scores by ascending anchor id), kept in a TopKHeap
//    that grows with what is found. The rows come back unchanged.
//
// One instance per element type. Threading: the caller's thread, under the
// store read lock; reads vectors only.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/parse/shared_clauses.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <vector>

namespace zorvanedb::zql {

inline constexpr uint64_t kRankAnchorBudget = 100000;

template <typename T>
std::vector<QueryRow> rank_rows(std::vector<QueryRow> rows, const RankClause& clause, const MemTable<T>& store);

}  // namespace zorvanedb::zql
