/*
 * Reduces statement rows to one row per anchor node and returns the top_k rows whose anchors score
 * best against the query vector. The map from anchor id to row index ties the steps together:
 * grouping fills it, scoring walks it in ascending id, and the ids kept by the heap find their
 * rows through it. Rows stay in place until the last loop, so the stored indexes remain valid.
 */
#include "query/exec/rank_clause.hpp"

#include "cognitive/ranking.hpp"
#include "common/error.hpp"
#include "common/statement_vector.hpp"
#include "index/vector/exact_similarity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

namespace zorvanedb::zql {

namespace {

// The node ids of the row's node cells, by ascending byte order of names.
std::vector<NodeId> binding_signature(const QueryRow& row) {
  std::vector<std::pair<std::string_view, NodeId>> cells;
  for (const auto& [name, cell] : row.entries()) {
    if (cell.kind() == ResultValue::Kind::NodeBinding) cells.emplace_back(name, cell.as_node().id);
  }
  // Sorting by name makes the signature independent of cell order: b=7, a=9 and a=9, b=7 both give
  // [9, 7].
  std::sort(cells.begin(), cells.end());
  std::vector<NodeId> out;
  out.reserve(cells.size());
  for (const auto& c : cells) out.push_back(c.second);
  return out;
}

// The row an anchor keeps so far, held as an index so that replacing it moves no row.
struct AnchorEntry {
  std::vector<NodeId> signature;
  size_t row = 0;
};

}  // namespace

template <typename T>
std::vector<QueryRow> rank_rows(std::vector<QueryRow> rows, const RankClause& clause, const MemTable<T>& store) {
  const std::vector<T> query = statement_vector_as<T>(clause.vector);
  if (query.size() != store.dim()) {
    throw DatabaseError(err::DimensionMismatch{store.dim(), static_cast<uint64_t>(clause.vector.size())});
  }
  std::map<NodeId, AnchorEntry> anchors;
  for (size_t i = 0; i < rows.size(); ++i) {
    const NodeView* anchor = rows[i].node(clause.variable);
    if (anchor == nullptr) {
      throw DatabaseError(err::QueryExecution{fmt::format("RANK 变量 {} 未在 MATCH 中绑定", clause.variable)});
    }
    std::vector<NodeId> signature = binding_signature(rows[i]);
    auto [it, inserted] = anchors.try_emplace(anchor->id);
    // `inserted` has to be tested, because a new entry starts with an empty signature and nothing
    // compares below that. The strict comparison keeps the earlier row on a tie: after [3, 8], a
    // row with [3, 5] takes over, and a second [3, 5] changes nothing.
    if (inserted || signature < it->second.signature) it->second = AnchorEntry{std::move(signature), i};
  }
  if (anchors.size() > kRankAnchorBudget) {
    throw DatabaseError(err::QueryExecution{fmt::format("GraphFirst anchor 数量超过预算 {}", kRankAnchorBudget)});
  }
  ExactScorer<T> scorer{std::span<const T>(query)};
  TopKHeap best;
  for (const auto& [id, entry] : anchors) {
    const std::optional<std::span<const T>> stored = store.vector_of(id);
    if (!stored) throw DatabaseError(err::QueryExecution{fmt::format("RANK anchor {} 缺少向量", id)});
    const float score = scorer(*stored);
    // Skipped before the push, so such an anchor takes up none of the top_k places.
    if (!finite_score(score)) continue;
    best.push(id, score, clause.top_k);
  }
  std::vector<QueryRow> out;
  const std::vector<TopKHeap::Entry> kept = std::move(best).into_sorted();
  out.reserve(kept.size());
  // Each anchor id was pushed at most once and each row belongs to one anchor, so no row is moved
  // from twice.
  for (const TopKHeap::Entry& e : kept) out.push_back(std::move(rows[anchors.at(e.id).row]));
  return out;
}

template std::vector<QueryRow> rank_rows<float>(std::vector<QueryRow>, const RankClause&, const MemTable<float>&);
template std::vector<QueryRow> rank_rows<F16>(std::vector<QueryRow>, const RankClause&, const MemTable<F16>&);
template std::vector<QueryRow> rank_rows<uint64_t>(std::vector<QueryRow>, const RankClause&,
                                                   const MemTable<uint64_t>&);

}  // namespace zorvanedb::zql
