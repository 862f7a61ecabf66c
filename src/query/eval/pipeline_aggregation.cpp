#include "query/eval/pipeline_aggregation.hpp"

#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "query/eval/aggregate_state.hpp"
#include "query/eval/render.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zorvanedb::zql {

namespace {

const ReturnExpr::Aggregate* aggregate_of(const ReturnItem& item) {
  return std::get_if<ReturnExpr::Aggregate>(&item.expr.node);
}

bool is_star(const ReturnExpr& arg) {
  const auto* v = std::get_if<ReturnExpr::Variable>(&arg.node);
  return v && v->name == "*";
}

struct TransparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};

template <typename T>
ResultValue aggregate_cell(const ReturnItem& item, const ReturnExpr::Aggregate& agg, const std::vector<uint32_t>& rows,
                           const std::vector<CandidateRow>& input, const ItemContext<T>& ctx, BudgetScope& scope) {
  AggregateAccumulator acc(agg.func, item.distinct, scope);
  const bool star = is_star(*agg.arg);
  const PreparedItem<T> arg(*agg.arg, ctx);
  const bool numeric = agg.func == AggregateFunction::Sum || agg.func == AggregateFunction::Avg ||
                       agg.func == AggregateFunction::Min || agg.func == AggregateFunction::Max;
  for (uint32_t r : rows) {
    Json value = star ? Json(true) : arg.json(input[r]);
    if (value.is_null() || !acc.admit(value)) continue;
    acc.count_one();
    if (numeric && value.is_number()) {
      const double x = value.get<double>();
      if (std::isfinite(x)) acc.add_number(x);
    }
    if (agg.func == AggregateFunction::Collect) acc.collect(std::move(value));
  }
  return acc.finish_pipeline();
}

}  // namespace

template <typename T>
std::vector<std::string> aggregate_group_values(const std::vector<const ReturnItem*>& grouping,
                                                const CandidateRow& row, const ItemContext<T>& ctx) {
  std::vector<std::string> out;
  out.reserve(grouping.size());
  for (const ReturnItem* item : grouping) out.push_back(json_dump(projection_item_json(item->expr, row, ctx)));
  return out;
}

template <typename T>
std::vector<QueryRow> aggregate_rows(const std::vector<CandidateRow>& rows, const std::vector<ReturnItem>& items,
                                     const ItemContext<T>& ctx, QueryMemoryBudget& budget) {
  BudgetScope scope(budget);
  std::vector<const ReturnItem*> grouping;
  for (const ReturnItem& item : items) {
    if (!aggregate_of(item)) grouping.push_back(&item);
  }
  std::vector<PreparedItem<T>> prepared;
  prepared.reserve(grouping.size());
  for (const ReturnItem* item : grouping) prepared.emplace_back(item->expr, ctx);

  // Group keys first, for every row; the table is only probed.
  HashMap<std::string, uint32_t, TransparentHash, std::equal_to<>> index;
  std::vector<std::string> keys;
  std::vector<std::vector<uint32_t>> members;
  std::string key;
  for (uint32_t r = 0; r < rows.size(); ++r) {
    key.clear();
    for (size_t g = 0; g < prepared.size(); ++g) {
      if (g > 0) key += '\x1f';
      json_dump_append(key, prepared[g].json(rows[r]));
    }
    auto it = index.find(std::string_view(key));
    if (it == index.end()) {
      scope.charge(key.size());
      it = index.emplace(key, static_cast<uint32_t>(keys.size())).first;
      keys.push_back(key);
      members.emplace_back();
    }
    members[it->second].push_back(r);
  }
  if (rows.empty() && grouping.empty()) {
    keys.emplace_back();
    members.emplace_back();
  }
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });

  std::vector<std::string> names;
  names.reserve(items.size());
  for (const ReturnItem& item : items) names.push_back(item.alias ? *item.alias : projection_item_display(item));

  std::vector<QueryRow> out;
  out.reserve(order.size());
  for (size_t g : order) {
    QueryRow row;
    size_t next_grouping = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      const ReturnItem& item = items[i];
      if (const ReturnExpr::Aggregate* agg = aggregate_of(item)) {
        row.insert(names[i], aggregate_cell(item, *agg, members[g], rows, ctx, scope));
        continue;
      }
      const PreparedItem<T>& p = prepared[next_grouping++];
      if (members[g].empty()) {
        throw DatabaseError(err::QueryExecution{"空输入不能产生分组列 (Empty input cannot produce grouping columns)"});
      }
      row.insert(names[i], p.eval(rows[members[g].front()]));
    }
    out.push_back(std::move(row));
  }
  return out;
}

#define ZQL_AGGREGATION_INSTANCES(T)                                                                           \
  template std::vector<QueryRow> aggregate_rows(const std::vector<CandidateRow>&, const std::vector<ReturnItem>&, \
                                                const ItemContext<T>&, QueryMemoryBudget&);                    \
  template std::vector<std::string> aggregate_group_values(const std::vector<const ReturnItem*>&,              \
                                                           const CandidateRow&, const ItemContext<T>&);
ZQL_AGGREGATION_INSTANCES(float)
ZQL_AGGREGATION_INSTANCES(F16)
ZQL_AGGREGATION_INSTANCES(uint64_t)
#undef ZQL_AGGREGATION_INSTANCES

}  // namespace zorvanedb::zql
