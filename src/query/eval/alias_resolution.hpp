// WITH alias resolution and the extraction of property equalities.
//
// Alias map: alias name -> the Expression it stands for. Its expressions
// hold no alias references (each WITH item is resolved against the map of
// the WITH before it when it is stored), so one substitution resolves a
// chain of WITH steps.
//
// resolve_expr_aliases replaces every bare Variable named by the map with a
// copy of the mapped expression (not resolved again) and copies every other
// node; properties and column functions written on an alias name (s.x,
// similarity(s)) keep it. resolve_predicate_aliases does the same inside
// comparisons and leaves document filters as they are. The inputs are not
// changed.
//
// Bounds: the result keeps the bounds of parsed trees. Its height (root and
// leaves counted, a comparison's expressions included) and its node count
// are counted before anything is built; more than kMaxTreeHeight levels or
// kMaxResolvedNodes nodes throws QueryExecution "WITH 别名展开超过表达式上限
// (WITH alias expansion exceeds expression limit)". (Each step of the form
// WITH s, a + a AS b doubles the tree; without the bound sixty such steps
// would ask for 2^60 nodes.)
//
// predicate_equalities walks the top-level conjunction (And, left before
// right) and appends (field, literal as JSON) for every Eq between a
// property and a literal, in either order; everything under Or, Not or a
// document filter, and every other comparison, contributes nothing.
// equality_pair_less orders pairs by field bytes, then by the compact JSON
// text of the value (so (a, 10) sorts before (a, 9)); a strict order.
//
// Threading: pure functions.
#pragma once

#include "common/json.hpp"
#include "query/parse/expression.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zorvanedb::zql {

using AliasMap = std::map<std::string, Expression, std::less<>>;

inline constexpr size_t kMaxResolvedNodes = 65536;

inline constexpr const char* kAliasExpansionMessage =
    "WITH 别名展开超过表达式上限 (WITH alias expansion exceeds expression limit)";

Expression resolve_expr_aliases(const Expression& expr, const AliasMap& aliases);
Predicate resolve_predicate_aliases(const Predicate& pred, const AliasMap& aliases);

struct EqualityPair {
  std::string field;
  Json value;
};

void predicate_equalities(const Predicate& pred, std::vector<EqualityPair>& out);
bool equality_pair_less(const EqualityPair& a, const EqualityPair& b);

// A literal as JSON: Int an integer (unsigned when not negative), Float a
// number (null when not finite), Str, Bool, Null.
Json literal_to_json(const ParamValue& value);

}  // namespace zorvanedb::zql
