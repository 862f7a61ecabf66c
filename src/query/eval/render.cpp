/*
 * Builds the display texts of expressions, RETURN items and path patterns, and works out which
 * variables RETURN reads only through properties. The text builders append to one caller-owned
 * string while they recurse, so nested expressions need no temporary strings; the functions that
 * return a string wrap them. Scalar items pass from the item builder to the expression builder,
 * and aggregates recurse into their argument. Column names and plan texts come from the same
 * builders, so a change to one branch shows in both.
 */
#include "query/eval/render.hpp"

#include "query/eval/eval_expr.hpp"

#include <algorithm>
#include <type_traits>

namespace zorvanedb::zql {

namespace {

using E = Expression;

// The function name of each column function, by its tag.
std::string_view column_function_name(size_t index) {
  // The cases are positions in the variant behind Expression::node, not values of an enum.
  // Inserting or reordering an alternative there shifts these numbers without a compile error. An
  // index with no case gives an empty name, which would render as "(var)".
  switch (index) {
    case 6: return "similarity";
    case 7: return "graph_score";
    case 9: return "text_score";
    case 10: return "diversity_score";
    case 11: return "residual_score";
    case 12: return "topic";
    case 13: return "topic_score";
    case 14: return "depth";
    case 15: return "path_strength";
    case 16: return "path_count";
    case 17: return "community";
    case 18: return "path";
    case 19: return "path_length";
    case 20: return "path_rank";
    case 21: return "pair_left";
    case 22: return "pair_right";
    default: return "";
  }
}

// Matches every instantiation of E::RowValue whatever its tag, so one branch of
// expr_display_append can serve all the column functions.
template <class T>
struct IsRowValue : std::false_type {};
template <int Tag>
struct IsRowValue<E::RowValue<Tag>> : std::true_type {};

void return_item_display_append(std::string& out, const ReturnExpr& expr) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, ReturnExpr::Variable>) {
          out += n.name;
        } else if constexpr (std::is_same_v<N, ReturnExpr::Scalar>) {
          expr_display_append(out, n.expr);
        } else if constexpr (std::is_same_v<N, ReturnExpr::Property>) {
          out += n.var;
          out += '.';
          out += n.field;
        } else {
          out += aggregate_function_name(n.func);
          out += '(';
          // The argument is itself a return item, so a nested aggregate still gets a text here,
          // such as "Count(Count(n.x))"; it is refused at evaluation, not at display.
          return_item_display_append(out, *n.arg);
          out += ')';
        }
      },
      expr.node);
}

}  // namespace

void expr_display_append(std::string& out, const Expression& expr) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, E::Variable>) {
          out += n.name;
        } else if constexpr (std::is_same_v<N, E::Parameter>) {
          out += '$';
          out += n.name;
        } else if constexpr (std::is_same_v<N, E::Binary>) {
          // Parentheses are written around every binary node, so the grouping shows without
          // precedence rules: (a.x + 1) * b.y gives "((a.x Add literal) Multiply b.y)".
          out += '(';
          expr_display_append(out, *n.left);
          out += ' ';
          out += binary_op_name(n.op);
          out += ' ';
          expr_display_append(out, *n.right);
          out += ')';
        } else if constexpr (std::is_same_v<N, E::Coalesce>) {
          out += "coalesce(";
          for (size_t i = 0; i < n.exprs.size(); ++i) {
            if (i > 0) out += ", ";
            expr_display_append(out, n.exprs[i]);
          }
          out += ')';
        } else if constexpr (std::is_same_v<N, E::IsNull>) {
          expr_display_append(out, *n.expr);
          out += n.negated ? " IS NOT NULL" : " IS NULL";
        } else if constexpr (std::is_same_v<N, E::Property>) {
          out += n.var;
          out += '.';
          out += n.field;
        } else if constexpr (std::is_same_v<N, E::GraphMetric>) {
          out += n.metric;
          out += '(';
          out += n.var;
          out += ')';
        } else if constexpr (std::is_same_v<N, E::Literal>) {
          // Expressions that differ only in a literal get the same text: n.qty + 1 and n.qty + 2
          // both give "(n.qty Add literal)", so without aliases they share one column name.
          out += "literal";
        } else {
          // Keeps the fallback branch honest: a new Expression alternative that is not a RowValue
          // stops the build here until it has a branch of its own.
          static_assert(IsRowValue<N>::value);
          out += column_function_name(expr.node.index());
          out += '(';
          out += n.var;
          out += ')';
        }
      },
      expr.node);
}

std::string expr_display(const Expression& expr) {
  std::string out;
  expr_display_append(out, expr);
  return out;
}

std::string return_item_display(const ReturnExpr& expr) {
  std::string out;
  return_item_display_append(out, expr);
  return out;
}

std::string projection_item_display(const ReturnItem& item) {
  // The flag goes before the whole item and not inside the aggregate's parentheses, as in
  // "DISTINCT Count(n.x) AS c".
  std::string out = item.distinct ? "DISTINCT " : "";
  return_item_display_append(out, item.expr);
  if (item.alias) {
    out += " AS ";
    out += *item.alias;
  }
  return out;
}

std::string item_column_name(const ReturnItem& item) {
  // The DISTINCT flag is not part of the name: Count(n.x) with or without it is the column
  // "Count(n.x)".
  return item.alias ? *item.alias : return_item_display(item.expr);
}

std::string pattern_display(const PathPattern& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.nodes.size(); ++i) {
    const NodePattern& node = pattern.nodes[i];
    out += '(';
    out += node.variable ? *node.variable : "_";
    if (node.filter) out += " {filter}";
    out += ')';
    // Edge i joins node i to node i + 1, so the last node normally has no edge after it. Two nodes
    // and one edge give, for example, "(a)-[:KNOWS|LIKES*1..3]->(_ {filter})".
    if (i < pattern.edges.size()) {
      const EdgePattern& edge = pattern.edges[i];
      out += "-[";
      if (!edge.labels.empty()) {
        out += ':';
        for (size_t l = 0; l < edge.labels.size(); ++l) {
          if (l > 0) out += '|';
          out += edge.labels[l];
        }
      }
      if (edge.hop_range) {
        out += '*';
        out += std::to_string(edge.hop_range->min);
        out += "..";
        out += std::to_string(edge.hop_range->max);
      }
      out += "]->";
    }
  }
  return out;
}

std::vector<std::string> return_items_variables(const std::vector<ReturnItem>& items) {
  std::vector<std::string> whole;
  std::vector<std::string> by_property;
  for (const ReturnItem& item : items) {
    const ReturnExpr* e = &item.expr;
    while (const auto* agg = std::get_if<ReturnExpr::Aggregate>(&e->node)) e = agg->arg.get();
    if (const auto* v = std::get_if<ReturnExpr::Variable>(&e->node)) {
      whole.push_back(v->name);
    } else if (const auto* s = std::get_if<ReturnExpr::Scalar>(&e->node)) {
      // A scalar without variables, such as a plain literal, yields null here and adds nothing to
      // either list.
      if (const std::string* first = expr_first_variable(s->expr)) whole.push_back(*first);
    } else if (const auto* p = std::get_if<ReturnExpr::Property>(&e->node)) {
      if (std::find(by_property.begin(), by_property.end(), p->var) == by_property.end()) {
        by_property.push_back(p->var);
      }
    }
  }
  // The filter has to wait until all items are read, because a whole use may follow the property
  // use. For RETURN n.name, m.age, Count(m) the lists are by_property = n, m and whole = m, so the
  // result is n.
  std::vector<std::string> out;
  for (const std::string& v : by_property) {
    if (std::find(whole.begin(), whole.end(), v) == whole.end()) out.push_back(v);
  }
  return out;
}

}  // namespace zorvanedb::zql
