/*
 * Estimates what share of nodes a WHERE tree lets through, and answers yes-or-no questions about
 * predicates, expressions and the steps after a given point. Predicates and expressions are
 * variants, so the tree walks visit a node, pick a branch at compile time and recurse into its
 * children. The closing else of such a visit takes whatever the branches above it left over: a
 * Compare in predicate_selectivity, And and Or in predicate_is_property_only. Results depend on
 * the arguments alone, so no call has to come before another.
 */
#include "query/plan/predicate_analysis.hpp"

#include "common/saturating.hpp"
#include "query/eval/alias_resolution.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvanedb::zql {

namespace {

using E = Expression;

// The pointer looks into the expression itself and lasts no longer than it; null means another
// kind of node.
const E::Property* as_property(const Expression& e) { return std::get_if<E::Property>(&e.node); }
bool is_literal(const Expression& e) { return std::holds_alternative<E::Literal>(e.node); }

// Correlation of an And whose two sides are property equalities.
double pair_correlation(const Predicate::And& node, const ColumnPairMap& column_pairs) {
  if (column_pairs.empty()) return 0.0;
  auto left = property_literal_comparison(*node.left);
  auto right = property_literal_comparison(*node.right);
  if (!left || !right) return 0.0;
  // The key ignores order, so p = 1 AND q = 2 finds the same entry as q = 2 AND p = 1. The two
  // distinct counts enter only as a product, so it does not matter which belongs to which side.
  auto it = column_pairs.find(column_pair_key(left->first, right->first));
  if (it == column_pairs.end() || it->second.rows == 0) return 0.0;
  const ColumnPairStats& s = it->second;
  // Saturating keeps two huge counts from wrapping round to a small P. With 10 values in each
  // field P is 100: 10 distinct pairs give (100 - 10) / 99, about 0.91, and all 100 pairs give 0.
  const uint64_t p = saturating_mul(s.distinct_a, s.distinct_b);
  // P = 1 would divide by zero in the return below.
  if (p < 2) return 0.0;
  const double pf = static_cast<double>(p);
  // Subtracting as doubles lets a pair count above P go negative and clamp to 0; unsigned
  // subtraction would wrap to a huge value.
  return clamp_unit((pf - static_cast<double>(s.distinct_pairs)) / (pf - 1.0));
}

// An aggregate answers for its argument, so similarity() is found inside nested aggregates too.
bool return_expr_uses_similarity(const ReturnExpr& e) {
  if (const auto* s = std::get_if<ReturnExpr::Scalar>(&e.node)) return expression_uses_similarity(s->expr);
  if (const auto* a = std::get_if<ReturnExpr::Aggregate>(&e.node)) return return_expr_uses_similarity(*a->arg);
  return false;
}

}  // namespace

// The nesting decides the NaN result: the inner fmin turns NaN into 1, while an inner fmax would
// turn it into 0.
double clamp_unit(double value) { return std::fmax(0.0, std::fmin(1.0, value)); }

ColumnPairKey column_pair_key(std::string_view a, std::string_view b) {
  if (a <= b) return {std::string(a), std::string(b)};
  return {std::string(b), std::string(a)};
}

double predicate_selectivity(const Predicate& predicate, uint64_t node_count, const IndexStatisticsMap& index_stats,
                             const ColumnPairMap& column_pairs) {
  auto s = [&](const Predicate& p) { return predicate_selectivity(p, node_count, index_stats, column_pairs); };
  return std::visit(
      [&](const auto& n) -> double {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Predicate::DocFilter>) {
          return 0.1;
        } else if constexpr (std::is_same_v<N, Predicate::Not>) {
          return clamp_unit(1.0 - s(*n.inner));
        } else if constexpr (std::is_same_v<N, Predicate::Or>) {
          const double a = s(*n.left), b = s(*n.right);
          // Treats the two sides as independent: 0.25 and 0.1 give 0.35 - 0.025 = 0.325.
          return clamp_unit(a + b - a * b);
        } else if constexpr (std::is_same_v<N, Predicate::And>) {
          const double x = s(*n.left), y = s(*n.right);
          const double c = pair_correlation(n, column_pairs);
          // Slides from the product (independent sides, c = 0) towards the smaller side as c
          // grows: x = 0.1, y = 0.2, c = 0.5 gives 0.05 + 0.01 = 0.06. The correlation looks at
          // direct children only, so in (p = 1 AND q = 2) AND r = 3 the outer And uses the plain
          // product.
          return clamp_unit(std::fmin(x, y) * c + x * y * (1.0 - c));
        } else {
          const E::Property* prop = as_property(n.left);
          // Only the left side is looked up, so 5 = age stays at 0.25 even when age has index
          // statistics.
          if (prop == nullptr || index_stats.empty()) return 0.25;
          auto it = index_stats.find(prop->field);
          if (it == index_stats.end()) return 0.25;
          const double by_nodes = 1.0 / static_cast<double>(std::max<uint64_t>(node_count, 1));
          const double by_values = 1.0 / static_cast<double>(std::max<uint64_t>(it->second.distinct_count, 1));
          // The estimate never drops below one node's share: 1000 nodes with 50 distinct values
          // give 0.02, with 5000 distinct values 0.001 and not 0.0002. Raising both counts to at
          // least 1 avoids dividing by zero; a distinct count of 0 therefore gives 1.
          return clamp_unit(std::fmax(by_nodes, by_values));
        }
      },
      predicate.node);
}

std::optional<std::pair<std::string, Json>> property_literal_comparison(const Predicate& predicate) {
  // An And, Or or Not gives nullopt whatever equalities it holds, so found can only come from a
  // single comparison.
  if (!std::holds_alternative<Predicate::Compare>(predicate.node)) return std::nullopt;
  std::vector<EqualityPair> found;
  predicate_equalities(predicate, found);
  if (found.empty()) return std::nullopt;
  return std::pair(std::move(found[0].field), std::move(found[0].value));
}

bool predicate_is_property_only(const Predicate& predicate) {
  return std::visit(
      [](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Predicate::Compare>) {
          // Neither side has to be a property, so 1 = 1 passes. One failing Compare anywhere in
          // the tree, even under an Or, makes the whole predicate fail.
          auto simple = [](const Expression& e) { return as_property(e) != nullptr || is_literal(e); };
          return simple(n.left) && simple(n.right);
        } else if constexpr (std::is_same_v<N, Predicate::DocFilter>) {
          return true;
        } else if constexpr (std::is_same_v<N, Predicate::Not>) {
          return predicate_is_property_only(*n.inner);
        } else {
          return predicate_is_property_only(*n.left) && predicate_is_property_only(*n.right);
        }
      },
      predicate.node);
}

void predicate_property_names(const Predicate& predicate, std::vector<std::string>& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Predicate::Compare>) {
          if (const E::Property* p = as_property(n.left)) out.push_back(p->field);
          if (const E::Property* p = as_property(n.right)) out.push_back(p->field);
        } else if constexpr (std::is_same_v<N, Predicate::DocFilter>) {
        } else if constexpr (std::is_same_v<N, Predicate::Not>) {
          predicate_property_names(*n.inner, out);
        } else {
          predicate_property_names(*n.left, out);
          predicate_property_names(*n.right, out);
        }
      },
      predicate.node);
}

std::vector<std::string> sorted_property_names(const Predicate& predicate) {
  std::vector<std::string> names;
  predicate_property_names(predicate, names);
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool predicate_uses_indexed_field(const Predicate& predicate, const IndexStatisticsMap& index_stats) {
  if (index_stats.empty()) return false;
  return std::visit(
      [&](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Predicate::Compare>) {
          // Either side counts here, unlike in predicate_selectivity, which reads the left one.
          for (const Expression* side : {&n.left, &n.right}) {
            const E::Property* p = as_property(*side);
            if (p != nullptr && index_stats.find(p->field) != index_stats.end()) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<N, Predicate::DocFilter>) {
          return false;
        } else if constexpr (std::is_same_v<N, Predicate::Not>) {
          return predicate_uses_indexed_field(*n.inner, index_stats);
        } else {
          return predicate_uses_indexed_field(*n.left, index_stats) ||
                 predicate_uses_indexed_field(*n.right, index_stats);
        }
      },
      predicate.node);
}

bool predicate_uses_cached_column_pair(const Predicate& predicate, const ColumnPairMap& column_pairs) {
  return std::visit(
      [&](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Predicate::Not>) {
          return predicate_uses_cached_column_pair(*n.inner, column_pairs);
        } else if constexpr (std::is_same_v<N, Predicate::Or>) {
          return predicate_uses_cached_column_pair(*n.left, column_pairs) ||
                 predicate_uses_cached_column_pair(*n.right, column_pairs);
        } else if constexpr (std::is_same_v<N, Predicate::And>) {
          auto left = property_literal_comparison(*n.left);
          auto right = property_literal_comparison(*n.right);
          // Must accept the same shape as pair_correlation: two equalities directly under one And.
          // Presence in the map is enough here, even for a pair with zero rows. When this And does
          // not match, the recursion below still finds a pair in a nested one.
          if (left && right && column_pairs.count(column_pair_key(left->first, right->first)) != 0) return true;
          return predicate_uses_cached_column_pair(*n.left, column_pairs) ||
                 predicate_uses_cached_column_pair(*n.right, column_pairs);
        } else {
          return false;
        }
      },
      predicate.node);
}

bool expression_uses_similarity(const Expression& expression) {
  return std::visit(
      [](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, E::Similarity>) {
          return true;
        } else if constexpr (std::is_same_v<N, E::Binary>) {
          return expression_uses_similarity(*n.left) || expression_uses_similarity(*n.right);
        } else if constexpr (std::is_same_v<N, E::Coalesce>) {
          return std::any_of(n.exprs.begin(), n.exprs.end(), expression_uses_similarity);
        } else if constexpr (std::is_same_v<N, E::IsNull>) {
          return expression_uses_similarity(*n.expr);
        } else {
          // Every kind not named above is taken as a leaf. A new kind that holds expressions needs
          // its own branch, or a similarity() inside it goes unnoticed without a compile error.
          return false;
        }
      },
      expression.node);
}

bool predicate_uses_similarity(const Predicate& predicate) {
  return std::visit(
      [](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Predicate::Compare>) {
          return expression_uses_similarity(n.left) || expression_uses_similarity(n.right);
        } else if constexpr (std::is_same_v<N, Predicate::DocFilter>) {
          return false;
        } else if constexpr (std::is_same_v<N, Predicate::Not>) {
          return predicate_uses_similarity(*n.inner);
        } else {
          return predicate_uses_similarity(*n.left) || predicate_uses_similarity(*n.right);
        }
      },
      predicate.node);
}

bool later_steps_use_similarity(const QueryStatement& statement, size_t from) {
  // A start at or past the last step skips the loop and leaves the answer to the statement's
  // closing clauses.
  for (size_t i = from; i < statement.steps.size(); ++i) {
    const PipelineStep::Node& step = statement.steps[i].node;
    if (const auto* with = std::get_if<PipelineStep::With>(&step)) {
      for (const WithItem& item : with->items) {
        if (expression_uses_similarity(item.expr)) return true;
      }
    } else if (const auto* where = std::get_if<PipelineStep::Where>(&step)) {
      if (predicate_uses_similarity(where->predicate)) return true;
    } else if (std::holds_alternative<PipelineStep::Rank>(step)) {
      // Position decides: RANK followed by a WITH that uses similarity() gives false, the same two
      // steps swapped give true.
      return false;
    }
  }
  // Has to stay ahead of the rank test, which would otherwise hide a similarity filter in a
  // statement that has both.
  if (statement.where && predicate_uses_similarity(*statement.where)) return true;
  if (statement.rank) return false;
  for (const OrderKey& key : statement.order_by) {
    if (expression_uses_similarity(key.expr)) return true;
  }
  // A return clause of any other form adds no reason for exact scores.
  if (const auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node)) {
    for (const ReturnItem& item : items->items) {
      if (return_expr_uses_similarity(item.expr)) return true;
    }
  }
  return false;
}

}  // namespace zorvanedb::zql
