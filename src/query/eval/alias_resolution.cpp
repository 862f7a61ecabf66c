/*
 * Substitutes WITH aliases into expression and predicate trees in two passes: the first computes
 * the size the result would have, and only when that is within the limits does the second copy the
 * tree with the aliases replaced. Both passes must treat each node kind alike, or the check would
 * measure a different tree from the one that is built. Separate helpers collect property
 * equalities from a conjunction and put them in a fixed order.
 */
#include "query/eval/alias_resolution.hpp"

#include "common/error.hpp"
#include "common/saturating.hpp"
#include "query/eval/eval_value.hpp"

#include <algorithm>
#include <type_traits>

namespace zorvanedb::zql {

namespace {

using E = Expression;

// Size of a tree that need not exist yet. The zero default is neutral under join, so a Coalesce
// without arguments comes out as {1, 1}, a plain leaf.
struct Extent {
  uint64_t nodes = 0;
  uint64_t height = 0;
};

Extent join(Extent a, Extent b) {
  return {saturating_add(a.nodes, b.nodes), std::max(a.height, b.height)};
}

// Adds the node above its children: two leaves join to {2, 1}, and the Binary over them is {3, 2}.
// Height needs no saturation, as it cannot exceed the nesting of the input plus that of one mapped
// expression.
Extent parent_of(Extent children) { return {saturating_add(children.nodes, 1), children.height + 1}; }

// Counts the resolved tree without building it; the extents of mapped
// expressions are counted once per alias.
class ExtentCounter {
 public:
  explicit ExtentCounter(const AliasMap& aliases) : aliases_(aliases) {}

  Extent of(const Expression& expr) { return count(expr, true); }

  Extent of(const Predicate& pred) {
    return std::visit(
        [&](const auto& n) -> Extent {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, Predicate::Compare>) {
            return parent_of(join(of(n.left), of(n.right)));
          } else if constexpr (std::is_same_v<N, Predicate::DocFilter>) {
            // A document filter is copied whole and nothing in it is substituted, so it counts as
            // one leaf whatever it holds.
            return {1, 1};
          } else if constexpr (std::is_same_v<N, Predicate::Not>) {
            return parent_of(of(*n.inner));
          } else {
            return parent_of(join(of(*n.left), of(*n.right)));
          }
        },
        pred.node);
  }

 private:
  Extent count(const Expression& expr, bool substitute) {
    return std::visit(
        [&](const auto& n) -> Extent {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, E::Variable>) {
            // Inside a mapped expression a variable is a leaf even if an alias has its name,
            // because resolve copies that expression without resolving it again.
            if (!substitute) return {1, 1};
            auto it = aliases_.find(n.name);
            if (it == aliases_.end()) return {1, 1};
            // Entries are found by the address of the map's key, which stays put while the map is
            // unchanged, so no strings are compared. An alias for 1000 nodes used 50 times is
            // walked once, yet each use still adds its 1000 nodes to the total.
            for (const auto& [name, extent] : mapped_) {
              if (name == &it->first) return extent;
            }
            const Extent extent = count(it->second, false);
            mapped_.emplace_back(&it->first, extent);
            return extent;
          } else if constexpr (std::is_same_v<N, E::Binary>) {
            return parent_of(join(count(*n.left, substitute), count(*n.right, substitute)));
          } else if constexpr (std::is_same_v<N, E::Coalesce>) {
            Extent children;
            for (const Expression& e : n.exprs) children = join(children, count(e, substitute));
            return parent_of(children);
          } else if constexpr (std::is_same_v<N, E::IsNull>) {
            return parent_of(count(*n.expr, substitute));
          } else {
            return {1, 1};
          }
        },
        expr.node);
  }

  const AliasMap& aliases_;
  std::vector<std::pair<const std::string*, Extent>> mapped_;
};

// Both limits are inclusive: exactly kMaxResolvedNodes nodes pass. A node count that saturated is
// still far above the limit, so overflow cannot slip through as a small number.
void check_extent(Extent extent) {
  if (extent.height > kMaxTreeHeight || extent.nodes > kMaxResolvedNodes) {
    throw DatabaseError(err::QueryExecution{kAliasExpansionMessage});
  }
}

Expression resolve(const Expression& expr, const AliasMap& aliases) {
  return std::visit(
      [&](const auto& n) -> Expression {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, E::Variable>) {
          auto it = aliases.find(n.name);
          return it == aliases.end() ? Expression(n) : it->second;
        } else if constexpr (std::is_same_v<N, E::Binary>) {
          return E::Binary{resolve(*n.left, aliases), n.op, resolve(*n.right, aliases)};
        } else if constexpr (std::is_same_v<N, E::Coalesce>) {
          E::Coalesce out;
          out.exprs.reserve(n.exprs.size());
          for (const Expression& e : n.exprs) out.exprs.push_back(resolve(e, aliases));
          return out;
        } else if constexpr (std::is_same_v<N, E::IsNull>) {
          return E::IsNull{resolve(*n.expr, aliases), n.negated};
        } else {
          return n;
        }
      },
      expr.node);
}

Predicate resolve(const Predicate& pred, const AliasMap& aliases) {
  return std::visit(
      [&](const auto& n) -> Predicate {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Predicate::Compare>) {
          return Predicate::Compare{resolve(n.left, aliases), n.op, resolve(n.right, aliases)};
        } else if constexpr (std::is_same_v<N, Predicate::DocFilter>) {
          return n;
        } else if constexpr (std::is_same_v<N, Predicate::Not>) {
          return Predicate::Not{resolve(*n.inner, aliases)};
        } else {
          // N is the connective being visited, so the copy keeps its kind while both sides are
          // resolved.
          return N{resolve(*n.left, aliases), resolve(*n.right, aliases)};
        }
      },
      pred.node);
}

}  // namespace

Expression resolve_expr_aliases(const Expression& expr, const AliasMap& aliases) {
  // Without aliases nothing can grow, so the tree is copied as it is and the limits are not
  // checked.
  if (aliases.empty()) return expr;
  check_extent(ExtentCounter(aliases).of(expr));
  return resolve(expr, aliases);
}

Predicate resolve_predicate_aliases(const Predicate& pred, const AliasMap& aliases) {
  if (aliases.empty()) return pred;
  check_extent(ExtentCounter(aliases).of(pred));
  return resolve(pred, aliases);
}

Json literal_to_json(const ParamValue& value) { return eval_value_to_json(literal_value(value)); }

// Only And is descended into, since both of its sides must hold for the whole to hold. For a = 1
// AND (b = 2 OR c = 3) the output gains just (a, 1). Pairs are appended to what out already holds,
// and duplicates are kept.
void predicate_equalities(const Predicate& pred, std::vector<EqualityPair>& out) {
  if (const auto* a = std::get_if<Predicate::And>(&pred.node)) {
    predicate_equalities(*a->left, out);
    predicate_equalities(*a->right, out);
    return;
  }
  const auto* c = std::get_if<Predicate::Compare>(&pred.node);
  if (!c || c->op != CompareOp::Eq) return;
  const auto* lp = std::get_if<E::Property>(&c->left.node);
  const auto* rl = std::get_if<E::Literal>(&c->right.node);
  // A property compared with a property, or a literal with a literal, matches neither order and
  // adds nothing.
  if (lp && rl) {
    out.push_back({lp->field, literal_to_json(rl->value)});
    return;
  }
  const auto* ll = std::get_if<E::Literal>(&c->left.node);
  const auto* rp = std::get_if<E::Property>(&c->right.node);
  if (ll && rp) out.push_back({rp->field, literal_to_json(ll->value)});
}

bool equality_pair_less(const EqualityPair& a, const EqualityPair& b) {
  if (a.field != b.field) return a.field < b.field;
  // Both values are serialised anew on each comparison of equal fields; the text gives values of
  // different JSON types an order too.
  return json_dump(a.value) < json_dump(b.value);
}

}  // namespace zorvanedb::zql
