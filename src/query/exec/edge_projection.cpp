/*
 * Turns node-pair rows into edge rows: a rewritten copy of the statement goes to the caller's
 * runner, and each distinct pair that comes back is joined to the store's out-edge lists. Sorting
 * is left to the runner, and the edge rows inherit the order of the pair rows. Paging waits until
 * the edges are expanded, because one pair can give no row, one row or several.
 */
#include "query/exec/edge_projection.hpp"

#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "query/eval/paging.hpp"
#include "query/exec/result_ordering.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

namespace {

// The entry must hold a Match: std::get throws std::bad_variant_access for any other alternative.
const PathPattern& match_pattern(const QueryStatement& statement) {
  return std::get<QueryEntry::Match>(statement.entry.node).pattern;
}

// Multiplying only the first hash makes the order of the ids count. A plain XOR would give (3, 5)
// and (5, 3) the same hash, and zero to every pair of equal ids.
struct PairHash {
  size_t operator()(const std::pair<NodeId, NodeId>& p) const {
    return std::hash<NodeId>{}(p.first) * 0x9E3779B97F4A7C15ull ^ std::hash<NodeId>{}(p.second);
  }
};

}  // namespace

template <typename T>
std::vector<QueryRow> project_edge_rows(const QueryStatement& statement, const MemTable<T>& store,
                                        QueryContext context, const NodeStatementRunner<T>& run_statement) {
  const PathPattern& pattern = match_pattern(statement);
  if (pattern.nodes.size() < 2 || !pattern.nodes[0].variable || !pattern.nodes[1].variable) {
    throw DatabaseError(err::QueryExecution{kEdgeProjectionVariablesMessage});
  }
  const std::string& left = *pattern.nodes[0].variable;
  const std::string& right = *pattern.nodes[1].variable;
  const EdgePattern& hop = pattern.edges[0];
  // The hop must exist and carry a variable when this is called; the check above covers the two
  // nodes only.
  const std::string& edge_var = *hop.variable;

  QueryStatement pairs_statement = statement;
  // Paging the pairs would count the wrong rows. With one pair joined by three edges and OFFSET 1,
  // paging here would drop the pair and all its edges, while paging at the end leaves two rows.
  pairs_statement.limit.reset();
  pairs_statement.offset.reset();
  // The copy returns only the two node variables, so an ORDER BY key naming
  // a RETURN item by its alias would find nothing to read there and sort
  // every row as Null: such a key sorts by the item's expression instead.
  for (size_t k = 0; k < statement.order_by.size(); ++k) {
    if (const ReturnItem* item = ordered_item(statement.order_by[k], statement.return_clause, AliasMap{}, false)) {
      pairs_statement.order_by[k].expr = item_key_expression(*item);
    }
  }
  pairs_statement.return_clause = ReturnClause::Variables{{left, right}};
  const std::vector<QueryRow> pair_rows = run_statement(pairs_statement, store, std::move(context));

  // Read from the original statement, since the copy's list always names both nodes. It is null
  // when RETURN is not a variable list, and then every node cell is kept.
  const auto* kept_names = std::get_if<ReturnClause::Variables>(&statement.return_clause.node);
  const auto label_ok = [&](const std::string& label) {
    return hop.labels.empty() || std::find(hop.labels.begin(), hop.labels.end(), label) != hop.labels.end();
  };
  HashSet<std::pair<NodeId, NodeId>, PairHash> seen;
  std::vector<QueryRow> out;
  for (const QueryRow& row : pair_rows) {
    const NodeView* a = row.node(left);
    const NodeView* b = row.node(right);
    if (a == nullptr || b == nullptr) continue;
    // The first sight of a pair already collects all its matching edges, so a repeat would output
    // them twice. The key is ordered: (1, 2) and (2, 1) are different pairs.
    if (!seen.insert({a->id, b->id}).second) continue;
    std::pair<NodeId, NodeId> directed[2];
    size_t count = 0;
    if (hop.direction != TraversalDirection::Incoming) directed[count++] = {a->id, b->id};
    if (hop.direction != TraversalDirection::Outgoing) directed[count++] = {b->id, a->id};
    for (size_t d = 0; d < count; ++d) {
      const auto [src, dst] = directed[d];
      const EdgeList* edges = store.out_edges(src);
      if (edges == nullptr) continue;
      for (const EdgeRecord& edge : *edges) {
        // There is no break after a match: parallel edges between the same two nodes each give a
        // row.
        if (edge.target != dst || !label_ok(edge.label)) continue;
        QueryRow result;
        for (const auto& [name, cell] : row.entries()) {
          if (cell.kind() != ResultValue::Kind::NodeBinding) continue;
          if (kept_names != nullptr &&
              std::find(kept_names->names.begin(), kept_names->names.end(), name) == kept_names->names.end()) {
            continue;
          }
          // Cloned rather than moved, because the next matching edge of this pair reads the same
          // cells again.
          result.insert(name, ResultValue::node(clone_node_view(cell.as_node())));
        }
        // Source and target follow the stored edge, not the pattern's left and right. For an
        // incoming hop with left 1 and right 2 the cell holds source 2 and target 1.
        result.insert(edge_var, ResultValue::edge(EdgeBinding{src, dst, edge.label, edge.weight, edge.metadata}));
        out.push_back(std::move(result));
      }
    }
  }
  apply_offset_limit_rows(out, statement.offset, statement.limit);
  return out;
}

// The template body is visible only in this file, so a further element type needs its own
// instantiation here to link.
template std::vector<QueryRow> project_edge_rows<float>(const QueryStatement&, const MemTable<float>&, QueryContext,
                                                        const NodeStatementRunner<float>&);
template std::vector<QueryRow> project_edge_rows<F16>(const QueryStatement&, const MemTable<F16>&, QueryContext,
                                                      const NodeStatementRunner<F16>&);
template std::vector<QueryRow> project_edge_rows<uint64_t>(const QueryStatement&, const MemTable<uint64_t>&,
                                                           QueryContext, const NodeStatementRunner<uint64_t>&);

}  // namespace zorvanedb::zql
