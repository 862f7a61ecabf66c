/*
 * Walks a statement's pipeline steps in order, tracking which names are bound, and reports the
 * first use of an unbound one. ScopeWalker holds two sets, NodeSet names and scalar names; steps
 * read and update them, so each step must be visited once and in sequence before the final clauses
 * are checked. The free functions collect the names used in expressions and predicates, and the
 * walker compares these with its sets.
 */
#include "query/parse/scope_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <type_traits>

namespace zorvanedb::zql {

namespace {

using NameSet = std::set<std::string, std::less<>>;

// Matches alternatives with a member called var, letting expression_variables treat them alike
// without listing them.
template <class T>
concept NamesVariable = requires(const T& t) { t.var; };

// The message of a step whose input is not a NodeSet in scope; {0} is the
// input.
constexpr std::string_view input_message(const PipelineStep::Expand&) {
  // One overload per step type that has an input; the generic visit_step picks it by static type,
  // so a new step type with an input does not compile until it has a message here.
  return "EXPAND 引用了未定义变量 {0} (EXPAND references undefined variable {0})";
}
constexpr std::string_view input_message(const PipelineStep::Diversify&) { return "DIVERSIFY 引用了未定义变量 {0}"; }
constexpr std::string_view input_message(const PipelineStep::Residual&) { return "RESIDUAL 引用了未定义变量 {0}"; }
constexpr std::string_view input_message(const PipelineStep::Topics&) { return "TOPICS 引用了未定义变量 {0}"; }
constexpr std::string_view input_message(const PipelineStep::SaPprConfig&) {
  return "SA_PPR_CONFIG 引用了未定义变量 {0}";
}
constexpr std::string_view input_message(const PipelineStep::GraphAlgorithm&) {
  return "图算法引用了未定义变量 {0} (Graph algorithm references undefined variable {0})";
}
constexpr std::string_view input_message(const PipelineStep::AllPaths&) {
  return "ALL_PATHS 引用了未定义变量 {0} (ALL_PATHS references undefined variable {0})";
}
constexpr std::string_view input_message(const PipelineStep::ShortestPaths&) {
  return "SHORTEST_PATHS 引用了未定义变量 {0} (SHORTEST_PATHS references undefined variable {0})";
}
constexpr std::string_view input_message(const PipelineStep::WeightedPaths&) {
  return "WEIGHTED_PATHS 引用了未定义变量 {0}";
}
constexpr std::string_view input_message(const PipelineStep::YenPaths&) { return "YEN_PATHS 引用了未定义变量 {0}"; }
constexpr std::string_view input_message(const PipelineStep::NodeSimilarity&) {
  return "NODE_SIMILARITY 引用了未定义变量 {0}";
}
constexpr std::string_view input_message(const PipelineStep::SetOperation&) {
  return "集合运算引用了未定义变量 {0} (Set operation references undefined variable {0})";
}
constexpr std::string_view input_message(const PipelineStep::Iterate&) {
  return "ITERATE 引用了未定义变量 {0} (ITERATE references undefined variable {0})";
}

std::string with_name(std::string_view format, const std::string& name) {
  // The format is a run-time argument, hence fmt::runtime. {0} is positional, so one name fills
  // both places in the two-language messages.
  return fmt::format(fmt::runtime(format), name);
}

class ScopeWalker {
 public:
  // The failure of one step, or nothing.
  std::optional<std::string> step(const PipelineStep& s) {
    return std::visit([this](const auto& alt) { return visit_step(alt); }, s.node);
  }

  // Names are collected from WHERE, then ORDER BY, then RETURN, and the first unbound one is
  // reported: with p unbound in WHERE and q unbound in RETURN, the error names p. RETURN * adds no
  // names.
  std::optional<std::string> final_clauses(const QueryStatement& statement) const {
    std::vector<std::string> names;
    if (statement.where) predicate_variables(*statement.where, names);
    const auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node);
    for (const OrderKey& key : statement.order_by) {
      // A bare name that is a RETURN item's alias sorts by that item's value;
      // it names no variable of the pipeline.
      if (const std::string* name = key.expr.variable_name(); name != nullptr && items != nullptr && !bound(*name) &&
                                                                std::any_of(items->items.begin(), items->items.end(),
                                                                            [&](const ReturnItem& item) {
                                                                              return item.alias == *name;
                                                                            })) {
        // Only a key that is nothing but the alias is skipped. After "RETURN a.age AS x", "ORDER
        // BY x" passes, while in "ORDER BY x + 1" the x is collected like any variable and must be
        // bound.
        continue;
      }
      expression_variables(key.expr, names);
    }
    if (const auto* vars = std::get_if<ReturnClause::Variables>(&statement.return_clause.node)) {
      names.insert(names.end(), vars->names.begin(), vars->names.end());
    } else if (items != nullptr) {
      for (const ReturnItem& item : items->items) return_expr_variables(item.expr, names);
    }
    for (const std::string& name : names) {
      if (!bound(name)) {
        return with_name(
            "RETURN/WHERE/ORDER BY 引用了作用域外变量 {0} (Final clause references out-of-scope variable {0})",
            name);
      }
    }
    return std::nullopt;
  }

 private:
  bool bound(std::string_view name) const { return node_sets_.contains(name) || scalars_.contains(name); }

  std::optional<std::string> visit_step(const PipelineStep::With& with) {
    // The new scope is built aside so that every item is checked against the scope before the
    // WITH; an alias given by one item is not visible to another.
    NameSet renames;
    NameSet scalars;
    for (const WithItem& item : with.items) {
      const std::string* variable = item.expr.variable_name();
      // "_" always names the current NodeSet, whatever the earlier steps
      // renamed it to.
      if (variable == nullptr || *variable != "_") {
        if (std::optional<std::string> first = first_expression_variable(item.expr); first && !bound(*first)) {
          return with_name("WITH 引用了未定义变量 {0} (WITH references undefined variable {0})", *first);
        }
      }
      NameSet& own = variable != nullptr ? renames : scalars;
      const NameSet& other = variable != nullptr ? scalars : renames;
      // insert catches a repeat within one kind and contains a repeat across kinds. For "WITH a AS
      // x, a.age AS x", x enters renames first, then goes into scalars without conflict, but is
      // found in renames and rejected.
      if (!own.insert(item.alias).second || other.contains(item.alias)) {
        return with_name("WITH 重复定义别名 {0} (Duplicate WITH alias {0})", item.alias);
      }
    }
    // The sets are replaced, not extended: after "WITH a AS b" only b is bound, and a later use of
    // a fails.
    node_sets_ = std::move(renames);
    scalars_ = std::move(scalars);
    return std::nullopt;
  }

  std::optional<std::string> visit_step(const PipelineStep::Where& where) const {
    std::vector<std::string> names;
    predicate_variables(where.predicate, names);
    for (const std::string& name : names) {
      if (!bound(name)) {
        return with_name("WHERE 引用了作用域外变量 {0} (WHERE references out-of-scope variable {0})", name);
      }
    }
    return std::nullopt;
  }

  // The variable must be a NodeSet, so a scalar alias is refused here although WHERE would accept
  // it. RANK binds no new name.
  std::optional<std::string> visit_step(const PipelineStep::Rank& rank) const {
    if (node_sets_.contains(rank.clause.variable)) return std::nullopt;
    return with_name("RANK 引用了未定义变量 {0} (RANK references undefined variable {0})", rank.clause.variable);
  }

  // Every step with an input and an output.
  template <class Step>
    requires requires(const Step& s) { s.input; }
  std::optional<std::string> visit_step(const Step& s) {
    // The input is checked before the output is added, so a step cannot take its own output as
    // input unless that name was already a NodeSet. Earlier names stay bound.
    if (!node_sets_.contains(s.input)) return with_name(input_message(s), s.input);
    node_sets_.insert(s.output);
    return std::nullopt;
  }

  static void return_expr_variables(const ReturnExpr& expr, std::vector<std::string>& names) {
    // e moves down through aggregates to the innermost argument. Comparing it with &expr later
    // tells a star inside an aggregate, which is skipped, from a variable at the top level, which
    // is kept.
    const ReturnExpr* e = &expr;
    while (const auto* aggregate = std::get_if<ReturnExpr::Aggregate>(&e->node)) e = &*aggregate->arg;
    if (const auto* v = std::get_if<ReturnExpr::Variable>(&e->node)) {
      // count(*) names no variable.
      if (v->name != "*" || e == &expr) names.push_back(v->name);
    } else if (const auto* p = std::get_if<ReturnExpr::Property>(&e->node)) {
      names.push_back(p->var);
    } else if (const auto* s = std::get_if<ReturnExpr::Scalar>(&e->node)) {
      expression_variables(s->expr, names);
    }
  }

  // Before the first step only "_" is bound. A step with input "_" and output "n" then leaves both
  // usable, so RETURN n passes and RETURN m fails.
  NameSet node_sets_{"_"};
  NameSet scalars_;
};

}  // namespace

// Appends names in written order, left operand before right, keeping duplicates and whatever the
// vector already held; first_expression_variable relies on that order. An alternative matching no
// branch adds nothing and still compiles, so a new kind with nested expressions needs its own
// branch.
void expression_variables(const Expression& expression, std::vector<std::string>& names) {
  std::visit(
      [&names](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Expression::Variable>) {
          names.push_back(e.name);
        } else if constexpr (std::is_same_v<T, Expression::Binary>) {
          expression_variables(*e.left, names);
          expression_variables(*e.right, names);
        } else if constexpr (std::is_same_v<T, Expression::Coalesce>) {
          for (const Expression& inner : e.exprs) expression_variables(inner, names);
        } else if constexpr (std::is_same_v<T, Expression::IsNull>) {
          expression_variables(*e.expr, names);
        } else if constexpr (NamesVariable<T>) {
          names.push_back(e.var);
        }
      },
      expression.node);
}

void predicate_variables(const Predicate& predicate, std::vector<std::string>& names) {
  std::visit(
      [&names](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Predicate::Compare>) {
          expression_variables(p.left, names);
          expression_variables(p.right, names);
        } else if constexpr (std::is_same_v<T, Predicate::DocFilter>) {
          // A filter without a variable contributes no name to check.
          if (p.var) names.push_back(*p.var);
        } else if constexpr (std::is_same_v<T, Predicate::Not>) {
          predicate_variables(*p.inner, names);
        } else {
          // Every remaining alternative is taken to be a pair with left and right; one lacking
          // them would not compile.
          predicate_variables(*p.left, names);
          predicate_variables(*p.right, names);
        }
      },
      predicate.node);
}

std::optional<std::string> first_expression_variable(const Expression& expression) {
  std::vector<std::string> names;
  expression_variables(expression, names);
  if (names.empty()) return std::nullopt;
  return std::move(names.front());
}

std::optional<std::string> validate_query_scopes(const QueryStatement& statement) {
  // The walker learns no names from the entry clause, so without this exit a plain "MATCH (a)
  // RETURN a" would fail on a.
  if (statement.steps.empty()) return std::nullopt;
  ScopeWalker walker;
  for (const PipelineStep& step : statement.steps) {
    if (std::optional<std::string> error = walker.step(step)) return error;
  }
  return walker.final_clauses(statement);
}

}  // namespace zorvanedb::zql
