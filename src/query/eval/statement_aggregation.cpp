/*
 * Turns a statement's rows into the rows its RETURN clause asks for: grouped with aggregates,
 * thinned by DISTINCT, or passed through, where an aggregate item wins over DISTINCT. Grouping and
 * DISTINCT each make one pass that builds a text key per row and looks it up in a hash table.
 * Grouping also feeds the row into its group's accumulators and orders the groups by key at the
 * end. New keys are charged to the budget before they are stored. The working lists hold pointers
 * into the caller's RETURN items, so those must stay in place during the call.
 */
#include "query/eval/statement_aggregation.hpp"

#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "query/eval/aggregate_state.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/render.hpp"
#include "query/eval/row_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zorvanedb::zql {

namespace {

// Together with std::equal_to<> this lets the tables be searched by string_view without building a
// std::string. A stored string converts to the same view, so both forms hash alike.
struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
using KeyIndex = HashMap<std::string, uint32_t, TransparentHash, std::equal_to<>>;
using KeySet = HashSet<std::string, TransparentHash, std::equal_to<>>;

// The result points into the view's payload and is valid only as long as that is. Null means the
// payload is no object or lacks the member; a member that holds JSON null still gives a pointer.
const Json* member_of(const NodeView& view, std::string_view field) {
  const Json& payload = view.payload_json();
  if (!payload.is_object()) return nullptr;
  const auto& object = payload.get_ref<const Json::object_t&>();
  const auto it = object.find(field);
  return it == object.end() ? nullptr : &it->second;
}

// The compact JSON of a property of a bound node: the id for "id", else the
// member, else null.
void append_property_json(std::string& out, const NodeView& view, std::string_view field) {
  if (field == "id") {
    out += std::to_string(view.id);
    return;
  }
  const Json* m = member_of(view, field);
  if (m) {
    json_dump_append(out, *m);
  } else {
    out += "null";
  }
}

void append_scalar_json(std::string& out, const Expression& expr, const QueryRow& row, bool find) {
  json_dump_append(out, eval_value_to_json(eval_expr_on_statement_row(expr, row, find)));
}

bool is_aggregate(const ReturnItem& item) { return std::holds_alternative<ReturnExpr::Aggregate>(item.expr.node); }

// ---- group keys ---------------------------------------------------------------

// One grouping item, with its display text computed once.
struct GroupingItem {
  const ReturnItem* item;
  std::string scalar_text;  // expr_display of a scalar item
};

// Appends the row's group key to `key` (cleared first).
void group_key(std::string& key, const std::vector<GroupingItem>& grouping, const QueryRow& row, bool find) {
  // Clearing instead of making a new string lets one buffer serve the whole pass.
  key.clear();
  bool first = true;
  // Called only once a piece is certain, so an unbound variable leaves no stray bar. With a bound
  // to node 7, b unbound and c.x equal to 3, grouping by a, b and c.x gives "a:7|c.x=3".
  auto separate = [&] {
    if (!first) key += '|';
    first = false;
  };
  for (const GroupingItem& g : grouping) {
    const ReturnExpr& e = g.item->expr;
    if (const auto* v = std::get_if<ReturnExpr::Variable>(&e.node)) {
      if (const NodeView* view = row.node(v->name)) {
        separate();
        key += v->name;
        key += ':';
        key += std::to_string(view->id);
      }
    } else if (const auto* p = std::get_if<ReturnExpr::Property>(&e.node)) {
      if (const NodeView* view = row.node(p->var)) {
        separate();
        key += p->var;
        key += '.';
        key += p->field;
        key += '=';
        append_property_json(key, *view, p->field);
      }
    } else if (const auto* s = std::get_if<ReturnExpr::Scalar>(&e.node)) {
      separate();
      key += g.scalar_text;
      key += '=';
      append_scalar_json(key, s->expr, row, find);
    }
  }
}

// The variable whose binding a grouping item carries into the output.
const std::string* grouping_variable(const ReturnItem& item) {
  if (const auto* v = std::get_if<ReturnExpr::Variable>(&item.expr.node)) return &v->name;
  if (const auto* p = std::get_if<ReturnExpr::Property>(&item.expr.node)) return &p->var;
  // May be null, for which the caller writes no cell; the scalar still takes part in the group
  // key.
  if (const auto* s = std::get_if<ReturnExpr::Scalar>(&item.expr.node)) return expr_first_variable(s->expr);
  return nullptr;
}

// ---- aggregates -----------------------------------------------------------------

struct AggregateItem {
  const ReturnItem* item;
  AggregateFunction func;
  const ReturnExpr* arg;
  // True when the argument is the variable named "*".
  bool star;
  std::string column;
};

// One row's argument, read without copying: what the argument names on the
// row, turned into a JSON value only where DISTINCT or Collect needs one.
struct ArgValue {
  // Unbound and Missing must stay apart: an Unbound row is skipped altogether, while a Missing
  // member is a null that Collect still gathers.
  enum class Kind : uint8_t { Unbound, Star, Node, Member, Missing, Scalar } kind = Kind::Unbound;
  NodeId id = 0;              // Node: the bound node (a variable, or the field "id")
  // Points into the row's payload, so an ArgValue must not outlive its row.
  const Json* member = nullptr;
  EvalValue scalar;

  bool is_null() const {
    return kind == Kind::Missing || (kind == Kind::Member && member->is_null()) ||
           (kind == Kind::Scalar && scalar.is_null());
  }
  // `variable` tells apart two arguments that share the kind Node: for node 7, Sum over the
  // variable adds 1.0 and Sum over its "id" adds 7.0. Members and scalars that are not numbers
  // give nothing and so leave the fold untouched.
  std::optional<double> number(bool variable) const {
    switch (kind) {
      case Kind::Node: return variable ? 1.0 : static_cast<double>(id);
      case Kind::Member:
        return member->is_number() ? std::optional<double>(member->get<double>()) : std::nullopt;
      case Kind::Scalar:
        if (scalar.is_number() && std::isfinite(scalar.to_f64())) return scalar.to_f64();
        return std::nullopt;
      default: return std::nullopt;
    }
  }
  Json json() const {
    switch (kind) {
      case Kind::Star: return true;
      case Kind::Node: return id;
      case Kind::Member: return *member;
      case Kind::Scalar: return eval_value_to_json(scalar);
      default: return nullptr;
    }
  }
};

// The star is tested first because it is itself stored as a Variable; looked up by name on the row
// it would be taken for an ordinary binding.
ArgValue argument_of(const ReturnExpr& arg, bool star, const QueryRow& row, bool find) {
  ArgValue out;
  if (star) {
    out.kind = ArgValue::Kind::Star;
  } else if (const auto* v = std::get_if<ReturnExpr::Variable>(&arg.node)) {
    if (const NodeView* view = row.node(v->name)) {
      out.kind = ArgValue::Kind::Node;
      out.id = view->id;
    }
  } else if (const auto* p = std::get_if<ReturnExpr::Property>(&arg.node)) {
    if (const NodeView* view = row.node(p->var)) {
      if (p->field == "id") {
        out.kind = ArgValue::Kind::Node;
        out.id = view->id;
      } else if ((out.member = member_of(*view, p->field))) {
        out.kind = ArgValue::Kind::Member;
      } else {
        out.kind = ArgValue::Kind::Missing;
      }
    }
  } else if (const auto* s = std::get_if<ReturnExpr::Scalar>(&arg.node)) {
    out.kind = ArgValue::Kind::Scalar;
    out.scalar = eval_expr_on_statement_row(s->expr, row, find);
  }
  // A nested aggregate is refused before this road: it stays Unbound.
  return out;
}

// Feeds one row's argument value into an accumulator.
void feed(AggregateAccumulator& acc, const AggregateItem& a, const QueryRow& row, bool find) {
  const ArgValue arg = argument_of(*a.arg, a.star, row, find);
  if (arg.kind == ArgValue::Kind::Unbound) return;
  // The JSON value is built here only for DISTINCT, and the test comes before the switch so that
  // it governs every function alike. "*" gives true on each row, so a distinct count of it over
  // five rows is 1.
  if (acc.distinct() && !acc.admit(arg.json())) return;
  const bool variable = std::holds_alternative<ReturnExpr::Variable>(a.arg->node);
  switch (a.func) {
    case AggregateFunction::Count:
      // "*" and a bound variable count rows; other arguments their non-null values.
      if (arg.kind == ArgValue::Kind::Star || variable || !arg.is_null()) acc.count_one();
      break;
    case AggregateFunction::Collect:
      if (!a.star) acc.collect(arg.json());
      break;
    default:
      // "*" has no number to fold, so Sum, Avg, Min and Max end as they do over no values.
      if (a.star) break;
      if (const std::optional<double> x = arg.number(variable)) acc.add_number(*x);
      break;
  }
}

std::vector<AggregateItem> aggregate_items(const std::vector<ReturnItem>& items) {
  std::vector<AggregateItem> out;
  for (const ReturnItem& item : items) {
    const auto* agg = std::get_if<ReturnExpr::Aggregate>(&item.expr.node);
    if (!agg) continue;
    const auto* v = std::get_if<ReturnExpr::Variable>(&agg->arg->node);
    // The alias, when given, names both the output cell and the member inside its payload.
    out.push_back({&item, agg->func, agg->arg.get(), v && v->name == "*",
                   item.alias ? *item.alias : return_item_display(item.expr)});
  }
  return out;
}

// ---- DISTINCT keys ----------------------------------------------------------------

void distinct_value_json(std::string& out, const ReturnItem& item, const QueryRow& row, bool find) {
  const ReturnExpr& e = item.expr;
  if (const auto* v = std::get_if<ReturnExpr::Variable>(&e.node)) {
    const NodeView* view = row.node(v->name);
    if (!view) {
      // Unlike a group key, which drops an unbound variable, a DISTINCT key has a piece for each
      // item, so unbound is written as null.
      out += "null";
    } else if (const Json* m = find ? member_of(*view, v->name) : nullptr) {
      json_dump_append(out, *m);
    } else {
      out += std::to_string(view->id);
    }
  } else if (const auto* p = std::get_if<ReturnExpr::Property>(&e.node)) {
    const NodeView* view = row.node(p->var);
    if (view) {
      append_property_json(out, *view, p->field);
    } else {
      out += "null";
    }
  } else if (const auto* s = std::get_if<ReturnExpr::Scalar>(&e.node)) {
    append_scalar_json(out, s->expr, row, find);
  } else {
    out += "null";
  }
}

}  // namespace

std::vector<QueryRow> project_statement_rows(const ReturnClause& clause, std::vector<QueryRow> rows, bool find,
                                             QueryMemoryBudget& budget, std::vector<QueryRow>* group_first_rows,
                                             uint64_t counted_rows) {
  const auto* list = std::get_if<ReturnClause::Items>(&clause.node);
  const bool grouped = list != nullptr && std::any_of(list->items.begin(), list->items.end(), is_aggregate);
  // Without grouping the uncreated rows must exist as rows, since they are either returned or
  // compared by DISTINCT. The grouped road gets the number instead and may avoid making them.
  if (!grouped) rows.resize(rows.size() + counted_rows);
  if (!list) return rows;
  const std::vector<ReturnItem>& items = list->items;
  if (grouped) {
    // Checked before any row is grouped, so the statement fails the same way when it has no rows.
    if (find) {
      for (const ReturnItem& item : items) {
        const auto* v = std::get_if<ReturnExpr::Variable>(&item.expr.node);
        if (v && v->name != "*" && v->name != "_") {
          const std::string& n = v->name;
          throw DatabaseError(err::QueryExecution{fmt::format(
              "FIND 聚合中的裸标识符 `{}` 不是属性；请写 `_.{}` (Bare identifier `{}` is not a FIND property; use `_.{}`)",
              n, n, n, n)});
        }
      }
    }
    return group_statement_rows(std::move(rows), items, find, budget, group_first_rows, counted_rows);
  }
  if (std::any_of(items.begin(), items.end(), [](const ReturnItem& i) { return i.distinct; })) {
    return distinct_statement_rows(std::move(rows), items, find, budget);
  }
  return rows;
}

std::vector<QueryRow> group_statement_rows(std::vector<QueryRow> rows, const std::vector<ReturnItem>& items,
                                           bool find, QueryMemoryBudget& budget,
                                           std::vector<QueryRow>* group_first_rows, uint64_t counted_rows) {
  // Declared before the groups so that it outlives the accumulators that are given it.
  BudgetScope scope(budget);
  std::vector<GroupingItem> grouping;
  for (const ReturnItem& item : items) {
    if (is_aggregate(item)) continue;
    const auto* s = std::get_if<ReturnExpr::Scalar>(&item.expr.node);
    grouping.push_back({&item, s ? expr_display(s->expr) : std::string()});
  }
  const std::vector<AggregateItem> aggregates = aggregate_items(items);
  // Items that each count rows by "*" alone put every row in the one group
  // of the empty key and read nothing of it: after the first row, the rest
  // only add to the counts.
  const bool stars_only = grouping.empty() && std::all_of(aggregates.begin(), aggregates.end(), [](const AggregateItem& a) {
    // A distinct count is left out because its later rows must not add to the count.
    return a.star && a.func == AggregateFunction::Count && !a.item->distinct;
  });
  // Rows not made are made unless they are only counted; the first row
  // starts the group and is fed as every first row is, so it is made.
  if (!stars_only || rows.empty()) {
    // With no rows, five counted ones and only stars, one row is made and four stay a number. With
    // two real rows the block is skipped and all five are added after the loop.
    const uint64_t made = stars_only ? std::min<uint64_t>(counted_rows, 1) : counted_rows;
    rows.resize(rows.size() + made);
    counted_rows -= made;
  }
  // Grouping items without rows give no groups. With aggregates alone the code goes on, to return
  // one row over nothing.
  if (rows.empty() && !grouping.empty()) return {};

  // One pass: each row finds its group and feeds the group's accumulators.
  struct Group {
    std::string key;
    uint32_t first_row;
    std::vector<AggregateAccumulator> accumulators;
  };
  std::vector<Group> groups;
  KeyIndex index;
  // Appends at the end of `groups`, so a caller that records the position in `index` must read
  // groups.size() before this call.
  auto new_group = [&](std::string key, uint32_t first_row) {
    Group g{std::move(key), first_row, {}};
    g.accumulators.reserve(aggregates.size());
    for (const AggregateItem& a : aggregates) g.accumulators.emplace_back(a.func, a.item->distinct, scope);
    groups.push_back(std::move(g));
  };
  std::string key;
  for (uint32_t r = 0; r < rows.size(); ++r) {
    // Row 0 has created the single group by now, so front() exists, and the key and arguments of
    // this row need not be read.
    if (stars_only && r > 0) {
      for (AggregateAccumulator& acc : groups.front().accumulators) acc.count_one();
      continue;
    }
    fetch_row_payloads_ahead(rows, r);
    group_key(key, grouping, rows[r], find);
    auto it = index.find(std::string_view(key));
    if (it == index.end()) {
      scope.charge(key.size());
      it = index.emplace(key, static_cast<uint32_t>(groups.size())).first;
      new_group(key, r);
    }
    Group& g = groups[it->second];
    for (size_t a = 0; a < aggregates.size(); ++a) feed(g.accumulators[a], aggregates[a], rows[r], find);
  }
  // No row reached the loop, so the group with the empty key is made here for the aggregates to
  // finish from.
  if (rows.empty()) new_group(std::string(), 0);
  // Rows remain to be counted only when every item is a plain count of "*", and then at least one
  // row was made or given, so the first group exists.
  for (uint64_t r = 0; r < counted_rows; ++r) {
    for (AggregateAccumulator& acc : groups.front().accumulators) acc.count_one();
  }

  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorting positions leaves the groups and their accumulators where they are. Keys are unique, so
  // ties cannot arise. The order is that of the text, not of numbers: "a:10" comes before "a:9".
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return groups[a].key < groups[b].key; });

  std::vector<QueryRow> out;
  out.reserve(groups.size());
  for (size_t gi : order) {
    Group& g = groups[gi];
    // Pushed inside the sorted loop so that entry i belongs to output row i; it is a copy because
    // the row is read again just below.
    if (group_first_rows) group_first_rows->push_back(rows.empty() ? QueryRow() : rows[g.first_row]);
    QueryRow row;
    if (!rows.empty()) {
      const QueryRow& first = rows[g.first_row];
      for (const GroupingItem& item : grouping) {
        const std::string* var = grouping_variable(*item.item);
        if (!var) continue;
        // The whole node is carried even for a property or scalar item, and a variable unbound in
        // the first row leaves no cell.
        if (const NodeView* view = first.node(*var)) row.insert(*var, ResultValue::node(clone_node_view(*view)));
      }
    }
    for (size_t a = 0; a < aggregates.size(); ++a) {
      Json payload = Json::object();
      payload[aggregates[a].column] = g.accumulators[a].finish_statement();
      row.insert(aggregates[a].column, ResultValue::node(synthetic_node_view(std::move(payload))));
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<double> statement_numeric_argument(const ReturnExpr& arg, const QueryRow& row, bool find) {
  // Goes through the same reading as the accumulators, so a caller that folds numbers itself sees
  // the values that grouping would.
  return argument_of(arg, false, row, find).number(std::holds_alternative<ReturnExpr::Variable>(arg.node));
}

std::vector<QueryRow> distinct_statement_rows(std::vector<QueryRow> rows, const std::vector<ReturnItem>& items,
                                              bool find, QueryMemoryBudget& budget) {
  BudgetScope scope(budget);
  std::vector<std::pair<const ReturnItem*, std::string>> keyed;
  for (const ReturnItem& item : items) {
    // Items without the flag stay out of the key. With x distinct and y not, the rows (1, 5) and
    // (1, 6) share a key and only the first is kept, with its 5.
    if (item.distinct) keyed.emplace_back(&item, projection_item_display(item));
  }
  KeySet seen;
  std::vector<QueryRow> out;
  std::string key;
  for (size_t r = 0; r < rows.size(); ++r) {
    // Looks only at rows after r, which have not been moved out yet.
    fetch_row_payloads_ahead(rows, r);
    QueryRow& row = rows[r];
    key.clear();
    for (size_t k = 0; k < keyed.size(); ++k) {
      if (k > 0) key += '|';
      key += keyed[k].second;
      key += '=';
      distinct_value_json(key, *keyed[k].first, row, find);
    }
    // Tested before the charge, so duplicates cost no budget.
    if (seen.contains(std::string_view(key))) continue;
    scope.charge(key.size());
    seen.insert(key);
    // The row is moved, not copied, so nothing may read rows[r] after this point.
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zorvanedb::zql
