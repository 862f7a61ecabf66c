/*
 * Matches a pipeline against a fixed set of rewrite rules and records each match with a step
 * index, a flag and a reason text. The steps are only read, never rewritten. One backward pass
 * finds each step's next non-WITH neighbour, then one forward pass emits the records in step
 * order, so a single step can yield several.
 */
#include "query/plan/rewrite_rules.hpp"

#include "query/plan/predicate_analysis.hpp"

namespace zorvanedb::zql {

namespace {

using S = PipelineStep;

template <class T>
bool is(const PipelineStep& step) {
  return std::holds_alternative<T>(step.node);
}

// True for a single item that is a bare variable under its own name, as in a AS a. The null test
// must precede the comparison, which dereferences the name.
bool is_identity_with(const S::With& with) {
  if (with.items.size() != 1) return false;
  const std::string* name = with.items[0].expr.variable_name();
  return name != nullptr && *name == with.items[0].alias;
}

}  // namespace

std::vector<RewriteRuleRecord> enumerate_rewrite_rules(const std::vector<PipelineStep>& steps) {
  std::vector<RewriteRuleRecord> out;
  // next_non_with[i]: the first step after i that is not a WITH (or size).
  // Computed backwards once, so the walk stays linear however many WITH
  // steps stand in a row.
  std::vector<size_t> next_non_with(steps.size(), steps.size());
  // For EXPAND, WITH, WITH, WHERE this fills 3, 3, 3 and leaves the last entry at 4, the size.
  // Testing before the decrement makes zero or one step skip the loop.
  for (size_t i = steps.size(); i-- > 1;) {
    next_non_with[i - 1] = is<S::With>(steps[i]) ? next_non_with[i] : i;
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const PipelineStep& step = steps[i];
    if (const auto* with = std::get_if<S::With>(&step.node)) {
      if (is_identity_with(*with)) {
        out.push_back({"eliminate_identity_with", i, true, "恒等 WITH 不改变作用域或可用列"});
      } else {
        out.push_back({"eliminate_identity_with", i, false, "WITH 包含重命名或标量投影"});
      }
    }
    // Looks at the direct neighbour, so a WITH in between prevents a match; three filters in a row
    // give two records.
    if (is<S::Where>(step) && i + 1 < steps.size() && is<S::Where>(steps[i + 1])) {
      out.push_back({"merge_adjacent_filters", i, true, "相邻过滤按 AND 合并且保持求值顺序"});
    }
    const size_t j = next_non_with[i];
    // Comes after the checks above so that a trailing WITH still gets its record.
    if (j >= steps.size()) continue;
    const PipelineStep& next = steps[j];
    if (is<S::Expand>(step) && is<S::Where>(next)) {
      const bool property_only = predicate_is_property_only(std::get<S::Where>(next.node).predicate);
      // Records j, the filter's own position; the other neighbour rules record i.
      out.push_back({"push_filter_below_expand", j, false,
                     property_only ? "过滤目标是 EXPAND 输出变量，跨越扩展会改变语义" : "分数过滤依赖 EXPAND 输出列"});
    } else if (is<S::Expand>(step) && is<S::Rank>(next)) {
      out.push_back({"rank_expand_commute", i, false, "RANK 与 EXPAND 不可交换：候选集合与 Recall 语义不同"});
    } else if (is<S::Where>(step) && is<S::Expand>(next)) {
      const bool property_only = predicate_is_property_only(std::get<S::Where>(step.node).predicate);
      out.push_back({"retain_filter_before_expand", i, property_only,
                     property_only ? "属性过滤已位于扩展前，可减少锚点" : "标量过滤保持原序以保护列依赖"});
    } else if (is<S::Rank>(step) && is<S::Expand>(next)) {
      out.push_back({"retain_rank_before_expand", i, true, "原查询显式要求先精排锚点再扩展"});
    }
  }
  return out;
}

}  // namespace zorvanedb::zql
