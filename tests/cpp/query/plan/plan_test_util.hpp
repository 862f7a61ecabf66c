// Small stores and statement builders shared by the planner tests.
#pragma once

#include "query/eval/zql_tree_util.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/memtable.hpp"

#include <string>
#include <vector>

namespace zorvanedb::zql::test {

// The counts are not checked here: a path of n nodes needs n - 1 edges, so the empty default fits
// a single node only.
inline PathPattern path_of(std::vector<NodePattern> nodes, std::vector<EdgePattern> edges = {}) {
  return PathPattern{std::move(nodes), std::move(edges)};
}
inline NodePattern node(std::string var, std::optional<PayloadFilter> filter = std::nullopt) {
  return NodePattern{std::move(var), std::move(filter)};
}
// The edge variable stays unset, and leaving out hops passes no range at all, which is not the
// same as passing a range of 1 to 1.
inline EdgePattern edge(std::vector<std::string> labels, TraversalDirection d = TraversalDirection::Outgoing,
                        std::optional<HopRange> hops = std::nullopt) {
  return EdgePattern{std::nullopt, std::move(labels), d, hops};
}

inline PipelineStep with_step(std::vector<std::pair<std::string, Expression>> items) {
  PipelineStep::With w;
  // The items came in by value, so each expression can be moved out, while the alias is copied.
  // Item order is kept.
  for (auto& [alias, e] : items) w.items.push_back(WithItem{alias, std::move(e)});
  return w;
}
// The minimum is fixed at 1 hop, so max_hops must be at least 1 for the range to hold anything.
inline PipelineStep expand_step(std::vector<std::string> labels = {}, uint64_t max_hops = 1,
                                TraversalDirection d = TraversalDirection::Outgoing) {
  return PipelineStep::Expand{"_", ExpandSpec{std::move(labels), 1, max_hops, d}, "_"};
}
inline PipelineStep where_step(Predicate p) { return PipelineStep::Where{std::move(p)}; }
inline PipelineStep rank_step(std::vector<double> v, uint64_t top_k) {
  return PipelineStep::Rank{RankClause{"n", std::move(v), top_k}};
}

inline QueryStatement statement_of(QueryEntry entry, std::vector<PipelineStep> steps = {}) {
  QueryStatement s;
  s.entry = std::move(entry);
  s.steps = std::move(steps);
  return s;
}
inline QueryEntry match_entry(PathPattern p = path_of({node("n")})) { return QueryEntry::Match{std::move(p)}; }
inline QueryEntry find_entry(PayloadFilter f) { return QueryEntry::Find{std::move(f)}; }
inline QueryEntry search_entry(std::vector<double> v, uint64_t top_k) {
  QueryEntry::Search s;
  s.vector = std::move(v);
  s.top_k = top_k;
  return s;
}

// Both ends are inclusive: 1 and 3 insert three nodes, and first above last inserts none. All of
// them share one vector and payload, so only the id tells them apart.
inline void put_plain(MemTable<float>& store, NodeId first, NodeId last, const Json& payload = Json::object()) {
  for (NodeId id = first; id <= last; ++id) store.insert_node(id, std::vector<float>(store.dim(), 0.5f), payload);
}

}  // namespace zorvanedb::zql::test
