/*
 * Runs the stage chain of a pipeline statement and turns its final rows into result rows. Both
 * entry points order the rows first, then cut them by OFFSET and LIMIT, and look nodes up only for
 * the rows left. RETURN items with an aggregate leave that path: the rows are grouped, the groups
 * are sorted with the help of their first pipeline rows, and the cut counts groups. The entry
 * points part ways on a node that cannot be viewed: the projection throws, the node-only answer
 * skips the row.
 */
#include "query/exec/pipeline_projection.hpp"

#include "common/error.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/memory_budget.hpp"
#include "query/eval/paging.hpp"
#include "query/eval/pipeline_aggregation.hpp"
#include "query/eval/projection.hpp"
#include "query/eval/render.hpp"
#include "query/exec/result_ordering.hpp"
#include "query/run/composable_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <variant>

namespace zorvanedb::zql {

namespace {

bool is_aggregate(const ReturnItem& item) { return std::holds_alternative<ReturnExpr::Aggregate>(item.expr.node); }

// Gives nullopt as soon as the payload is absent; the caller decides whether that is an error or a
// row to skip.
template <typename T>
std::optional<NodeView> node_view_of(NodeId id, const MemTable<T>& store) {
  PayloadRef payload = store.payloads().get(id);
  if (!payload) return std::nullopt;
  return materialize_node_view(id, std::move(payload), store);
}

[[noreturn]] void missing_node(NodeId id) {
  throw DatabaseError(err::QueryExecution{fmt::format("管线节点 {} 不存在 (Pipeline node {} does not exist)", id, id)});
}

// The first pipeline row of every group, in the order aggregate_rows gives
// the groups (ascending key); null for the one group of no rows.
template <typename T>
std::vector<const CandidateRow*> group_first_rows(const NodeSet& rows, const std::vector<ReturnItem>& items,
                                                  const ItemContext<T>& ctx) {
  // The non-aggregate items form the group key, so RETURN n.city with one aggregate groups by
  // n.city alone.
  std::vector<const ReturnItem*> grouping;
  for (const ReturnItem& item : items) {
    if (!is_aggregate(item)) grouping.push_back(&item);
  }
  // The map walks its keys in ascending byte order, the order aggregate_rows gives the groups. The
  // sort pairs out[i] with group row i by position only, so a container with another order would
  // match groups to the wrong first rows.
  std::map<std::string, const CandidateRow*> first;
  for (const CandidateRow& row : rows) {
    std::string key;
    const std::vector<std::string> parts = aggregate_group_values(grouping, row, ctx);
    for (size_t i = 0; i < parts.size(); ++i) {
      // The separator keeps neighbouring values apart: ("ab", "c") and ("a", "bc") would both join
      // to "abc" without it and fall into one group.
      if (i > 0) key += '\x1f';
      key += parts[i];
    }
    // try_emplace leaves an existing key alone, so the earliest row of a group stays. The pointer
    // refers into `rows`, which must neither change nor go away while the result is used.
    first.try_emplace(std::move(key), &row);
  }
  std::vector<const CandidateRow*> out;
  // With aggregates only, no rows still make one group, and its null entry keeps this vector as
  // long as the group rows. With a grouping item, no rows make no group and the result stays
  // empty.
  if (rows.empty() && grouping.empty()) out.push_back(nullptr);
  for (const auto& [key, row] : first) out.push_back(row);
  return out;
}

// Aggregation and sorting draw on one budget. The cut comes last, because LIMIT applied to the
// pipeline rows would change the aggregates themselves instead of the number of groups.
template <typename T>
std::vector<QueryRow> group_pipeline_rows(const QueryStatement& statement, const PipelineOutput& output,
                                          const std::vector<ReturnItem>& items, const MemTable<T>& store) {
  const ItemContext<T> ctx{output.nodeset_name, output.aliases, store};
  QueryMemoryBudget budget;
  std::vector<QueryRow> groups = aggregate_rows(output.rows, items, ctx, budget);
  // Finding the first rows computes the group key of every pipeline row again, so it is done only
  // when there are at least two groups to put in order.
  if (!statement.order_by.empty() && groups.size() > 1) {
    order_grouped_rows(groups, group_first_rows(output.rows, items, ctx), statement, output.aliases, store, budget);
  }
  apply_offset_limit_rows(groups, statement.offset, statement.limit);
  return groups;
}

}  // namespace

template <typename T>
std::vector<QueryRow> project_pipeline_rows(const QueryStatement& statement, const MemTable<T>& store,
                                            const EntryRunner& run_entry) {
  PipelineOutput output = run_composable_pipeline<T>(statement, store, false, run_entry);
  const auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node);
  // `items` is null for RETURN * and for a variable list. One aggregate among the items is enough
  // to take the grouped path.
  if (items != nullptr && std::any_of(items->items.begin(), items->items.end(), is_aggregate)) {
    return group_pipeline_rows(statement, output, items->items, store);
  }
  QueryMemoryBudget budget;
  // Sorting must see all rows before the cut. A missing node beyond the cut raises no error: with
  // LIMIT 10 over 1000 rows, at most ten nodes are looked up.
  order_candidate_rows(output.rows, statement, output.aliases, store, budget);
  apply_offset_limit_candidates(output.rows, statement.offset, statement.limit);

  const std::string& set = output.nodeset_name;
  const ItemContext<T> ctx{set, output.aliases, store};
  std::vector<QueryRow> out;
  out.reserve(output.rows.size());
  for (const CandidateRow& row : output.rows) {
    std::optional<NodeView> view = node_view_of(row.node_id, store);
    if (!view) missing_node(row.node_id);
    QueryRow result;
    // An empty result means that no WITH alias has this name. An alias whose expression gives Null
    // still yields a value, and so still gets its column.
    const auto alias_value = [&](const std::string& name) -> std::optional<ResultValue> {
      auto it = output.aliases.find(name);
      if (it == output.aliases.end()) return std::nullopt;
      return eval_value_to_result(eval_expr_on_row(it->second, row, store));
    };
    if (std::holds_alternative<ReturnClause::Star>(statement.return_clause.node)) {
      result.insert(set, ResultValue::node(clone_node_view(*view)));
    } else if (const auto* vars = std::get_if<ReturnClause::Variables>(&statement.return_clause.node)) {
      for (const std::string& name : vars->names) {
        // The NodeSet's name is tested before the aliases, so it wins over a WITH alias spelled
        // the same.
        if (name == set) {
          result.insert(name, ResultValue::node(clone_node_view(*view)));
        } else if (std::optional<ResultValue> v = alias_value(name)) {
          result.insert(name, std::move(*v));
        }
      }
    } else {
      // `items` is used without a test: Star and Variables are handled above, so the clause must
      // hold Items here. No aggregate can turn up either, since a single one would have taken the
      // grouped path.
      for (const ReturnItem& item : items->items) {
        if (const auto* v = std::get_if<ReturnExpr::Variable>(&item.expr.node)) {
          const std::string column = item.alias ? *item.alias : v->name;
          if (v->name == set) {
            // Cloned, not moved, because a later item can name the same node again, as in RETURN
            // n, n AS m.
            result.insert(column, ResultValue::node(clone_node_view(*view)));
          } else if (std::optional<ResultValue> value = alias_value(v->name)) {
            result.insert(column, std::move(*value));
          } else {
            throw DatabaseError(err::QueryExecution{fmt::format(
                "RETURN 节点变量 {} 不是当前 NodeSet {} (RETURN node variable {} is not current NodeSet {})", v->name,
                set, v->name, set)});
          }
        } else if (const auto* p = std::get_if<ReturnExpr::Property>(&item.expr.node)) {
          result.insert(item.alias ? *item.alias : p->field, eval_projection_item(item.expr, row, ctx));
        } else if (const auto* s = std::get_if<ReturnExpr::Scalar>(&item.expr.node)) {
          result.insert(item.alias ? *item.alias : expr_display(s->expr), eval_projection_item(item.expr, row, ctx));
        }
      }
    }
    out.push_back(std::move(result));
  }
  return out;
}

template <typename T>
std::vector<QueryRow> execute_node_result_query(const QueryStatement& statement, const MemTable<T>& store,
                                                const EntryRunner& run_entry) {
  if (const auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node)) {
    for (const ReturnItem& item : items->items) {
      if (std::holds_alternative<ReturnExpr::Scalar>(item.expr.node)) {
        throw DatabaseError(err::QueryExecution{kNodeResultScalarMessage});
      }
    }
  }
  PipelineOutput output = run_composable_pipeline<T>(statement, store, false, run_entry);
  QueryMemoryBudget budget;
  // The output is the node alone, yet the RETURN items still count here: an ORDER BY key may name
  // the alias of one.
  order_candidate_rows(output.rows, statement, output.aliases, store, budget);
  apply_offset_limit_candidates(output.rows, statement.offset, statement.limit);
  std::vector<QueryRow> out;
  out.reserve(output.rows.size());
  for (const CandidateRow& row : output.rows) {
    std::optional<NodeView> view = node_view_of(row.node_id, store);
    // The cut is already done, so a skipped row is not replaced: with LIMIT 5 and one such node,
    // four rows come back.
    if (!view) continue;
    QueryRow result;
    // This cell is the only use of the view, so it can be moved.
    result.insert(output.nodeset_name, ResultValue::node(std::move(*view)));
    out.push_back(std::move(result));
  }
  return out;
}

// The template bodies live in this source file, so an element type can be linked from elsewhere
// only if it is listed below.
#define ZV_PIPELINE_PROJECTION_INSTANCES(T)                                                                    \
  template std::vector<QueryRow> project_pipeline_rows<T>(const QueryStatement&, const MemTable<T>&,           \
                                                          const EntryRunner&);                                 \
  template std::vector<QueryRow> execute_node_result_query<T>(const QueryStatement&, const MemTable<T>&,       \
                                                              const EntryRunner&);
ZV_PIPELINE_PROJECTION_INSTANCES(float)
ZV_PIPELINE_PROJECTION_INSTANCES(F16)
ZV_PIPELINE_PROJECTION_INSTANCES(uint64_t)
#undef ZV_PIPELINE_PROJECTION_INSTANCES

}  // namespace zorvanedb::zql
