/*
 * Computes the RETURN columns of statement rows from the nodes bound in them. project_result_rows
 * walks rows and items, and statement_item_cell produces each cell according to the kind of item;
 * ORDER BY calls the same function for keys that name an item, so sorted and returned values
 * agree. A missing binding or payload member gives Null, not an error. Two further functions trim
 * rows in place, one by removing columns that a variable list does not name, the other by zeroing
 * edge counts.
 */
#include "query/exec/result_projection.hpp"

#include "query/eval/eval_expr.hpp"
#include "query/eval/render.hpp"
#include "query/eval/row_fetch.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

namespace {

// Through NodeView::member: a deferred view serves the members it read
// from its text without parsing the whole payload.
const Json* payload_member(const NodeView& view, std::string_view name) { return view.member(name); }

// Rebuilds a match binding from the row's node cells so that scalar expressions can be evaluated
// on it. Each variable points to its slot by index: b=7, a=9 becomes variables (a, 0), (b, 1) and
// slots 9, 7. Cells of other kinds are left out.
MatchBinding binding_of(const QueryRow& row) {
  std::vector<std::pair<std::string_view, NodeId>> cells;
  for (const auto& [name, cell] : row.entries()) {
    if (cell.kind() == ResultValue::Kind::NodeBinding) cells.emplace_back(name, cell.as_node().id);
  }
  std::sort(cells.begin(), cells.end());
  MatchBinding binding;
  binding.variables.reserve(cells.size());
  binding.slots.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    binding.variables.emplace_back(std::string(cells[i].first), i);
    binding.slots.emplace_back(cells[i].second);
  }
  return binding;
}

}  // namespace

bool is_find_entry(const QueryStatement& statement) {
  return std::holds_alternative<QueryEntry::Find>(statement.entry.node);
}

ResultValue statement_item_cell(const ReturnItem& item, const QueryRow& row, bool find, const MemTableBase& store) {
  return std::visit(
      [&](const auto& e) -> ResultValue {
        using N = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<N, ReturnExpr::Variable>) {
          const NodeView* view = row.node(e.name);
          if (view == nullptr) return ResultValue::null();
          // In a FIND statement a payload member named like the variable takes precedence; without
          // one the node itself is the cell.
          if (find) {
            if (const Json* member = payload_member(*view, e.name)) return json_to_result_value(*member);
          }
          return ResultValue::node(clone_node_view(*view));
        } else if constexpr (std::is_same_v<N, ReturnExpr::Property>) {
          const NodeView* view = row.node(e.var);
          if (view == nullptr) return ResultValue::null();
          // The id comes from the node, so a payload member called "id" is not reached through
          // this item.
          if (e.field == "id") return eval_value_to_result(EvalValue::unsigned_integer(view->id));
          const Json* member = payload_member(*view, e.field);
          return member ? json_to_result_value(*member) : ResultValue::null();
        } else if constexpr (std::is_same_v<N, ReturnExpr::Scalar>) {
          // FIND rows carry the node for scalars under "_", and its id is all the evaluation
          // needs. Other statements may refer to several variables, so the whole row is turned
          // into a binding.
          if (find) {
            const NodeView* view = row.node("_");
            return view ? eval_value_to_result(eval_expr_on_node(e.expr, view->id, store)) : ResultValue::null();
          }
          return eval_value_to_result(eval_expr_on_binding(e.expr, binding_of(row), store));
        } else {
          // Nothing is aggregated here. The finished value is read as a payload member with the
          // item's column name, from a node cell of that same name.
          const std::string column = item_column_name(item);
          const NodeView* view = row.node(column);
          if (view == nullptr) return ResultValue::null();
          const Json* member = payload_member(*view, column);
          return member ? json_to_result_value(*member) : ResultValue::null();
        }
      },
      item.expr.node);
}

std::vector<QueryRow> project_result_rows(const QueryStatement& statement, std::vector<QueryRow> rows,
                                          const MemTableBase& store) {
  const auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node);
  // RETURN * and variable lists need no computed cells, so their rows go back as they came.
  if (items == nullptr) return rows;
  const bool find = is_find_entry(statement);
  std::vector<std::string> names;
  names.reserve(items->items.size());
  // Column names depend on the items alone, so they are worked out once for all rows.
  for (const ReturnItem& item : items->items) names.push_back(item_column_name(item));
  std::vector<QueryRow> out;
  out.reserve(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    fetch_row_payloads_ahead(rows, r);
    const QueryRow& row = rows[r];
    QueryRow projected;
    for (size_t i = 0; i < items->items.size(); ++i) {
      // The source row is only read, since several items may draw on the same node. Items that
      // share a column name end up as one cell, the later one.
      projected.insert(names[i], statement_item_cell(items->items[i], row, find, store));
    }
    out.push_back(std::move(projected));
  }
  return out;
}

// Only removes columns: a listed name the row lacks is not added, and the kept cells follow the
// row's order, not the clause's. A row with a, b, c under RETURN c, a keeps a, c.
void drop_unlisted_columns(const ReturnClause& clause, std::vector<QueryRow>& rows) {
  const auto* vars = std::get_if<ReturnClause::Variables>(&clause.node);
  if (vars == nullptr) return;
  const auto listed = [&](const std::string& name) {
    return std::find(vars->names.begin(), vars->names.end(), name) != vars->names.end();
  };
  for (QueryRow& row : rows) {
    const bool extra = std::any_of(row.entries().begin(), row.entries().end(),
                                   [&](const QueryRow::Entry& e) { return !listed(e.first); });
    // Rows without an extra column are left as they are, which saves rebuilding them.
    if (!extra) continue;
    QueryRow kept;
    for (auto& [name, cell] : row.entries()) {
      // The name is tested before it is moved. The old row is left with moved-from cells, which
      // the assignment below replaces.
      if (listed(name)) kept.insert(std::move(name), std::move(cell));
    }
    row = std::move(kept);
  }
}

// Sets edge_count to 0 on the nodes of the variables that return_items_variables reports for the
// items. The cells stay in the row, so code that needs the real counts has to read them before
// this runs.
void prune_row_columns(const ReturnClause& clause, std::vector<QueryRow>& rows) {
  const auto* items = std::get_if<ReturnClause::Items>(&clause.node);
  if (items == nullptr) return;
  const std::vector<std::string> pruned = return_items_variables(items->items);
  if (pruned.empty()) return;
  for (QueryRow& row : rows) {
    for (const std::string& var : pruned) {
      ResultValue* cell = row.find(var);
      // The kind is tested first because a cell of that name can hold something other than a node.
      if (cell != nullptr && cell->kind() == ResultValue::Kind::NodeBinding) cell->as_node().edge_count = 0;
    }
  }
}

}  // namespace zorvanedb::zql
