// Builders of ZQL syntax trees for the evaluation tests, and a small store.
#pragma once

#include "query/parse/expression.hpp"
#include "query/parse/projection.hpp"
#include "storage/memtable/memtable.hpp"

#include <string>
#include <utility>
#include <vector>

namespace zorvanedb::zql::test {

using E = Expression;

inline Expression var(std::string name) { return E::Variable{std::move(name)}; }
inline Expression param(std::string name) { return E::Parameter{std::move(name)}; }
inline Expression prop(std::string v, std::string f) { return E::Property{std::move(v), std::move(f)}; }
inline Expression lit(int64_t v) { return E::Literal{ParamValue::of_int(v)}; }
// Without this overload lit(1) would not compile: an int converts equally well to int64_t, double
// and bool, so the call would be ambiguous.
inline Expression lit(int v) { return lit(static_cast<int64_t>(v)); }
inline Expression lit(double v) { return E::Literal{ParamValue::of_float(v)}; }
// Needed for string literals, which would otherwise turn into bool through the pointer conversion
// and silently build a true literal.
inline Expression lit(const char* v) { return E::Literal{ParamValue::of_str(v)}; }
inline Expression lit(bool v) { return E::Literal{ParamValue::of_bool(v)}; }
inline Expression null_lit() { return E::Literal{ParamValue::null()}; }
inline Expression bin(Expression a, BinaryOp op, Expression b) { return E::Binary{std::move(a), op, std::move(b)}; }
inline Expression add(Expression a, Expression b) { return bin(std::move(a), BinaryOp::Add, std::move(b)); }
inline Expression coalesce(std::vector<Expression> es) { return E::Coalesce{std::move(es)}; }
inline Expression is_null(Expression e, bool negated = false) { return E::IsNull{std::move(e), negated}; }
inline Expression metric(std::string v, std::string m) { return E::GraphMetric{std::move(v), std::move(m)}; }
// Fn appears only in the body, so it cannot be deduced and callers must name it, as in
// fn<SomeNode>("n"). It has to be brace-constructible from a string and convertible to Expression.
template <class Fn>
Expression fn(std::string v) {
  return Fn{std::move(v)};
}

inline Predicate cmp(Expression a, CompareOp op, Expression b) {
  return Predicate::Compare{std::move(a), op, std::move(b)};
}
// The trailing underscores are required: and, or and not are operator tokens in C++ and cannot
// name functions.
inline Predicate and_(Predicate a, Predicate b) { return Predicate::And{std::move(a), std::move(b)}; }
inline Predicate or_(Predicate a, Predicate b) { return Predicate::Or{std::move(a), std::move(b)}; }
inline Predicate not_(Predicate a) { return Predicate::Not{std::move(a)}; }
// The filter comes first so that the variable can be left out, the reverse of the order in which
// DocFilter takes them.
inline Predicate doc(PayloadFilter f, std::optional<std::string> v = std::nullopt) {
  return Predicate::DocFilter{std::move(v), std::move(f)};
}
// The text must be valid JSON and a valid filter, since the parsed value is dereferenced at once.
inline PayloadFilter filter_of(const char* json) { return std::move(*PayloadFilter::parse(Json::parse(json)).value); }

inline ReturnExpr r_var(std::string name) { return ReturnExpr::Variable{std::move(name)}; }
inline ReturnExpr r_prop(std::string v, std::string f) { return ReturnExpr::Property{std::move(v), std::move(f)}; }
inline ReturnExpr r_scalar(Expression e) { return ReturnExpr::Scalar{std::move(e)}; }
inline ReturnExpr r_agg(AggregateFunction f, ReturnExpr arg) { return ReturnExpr::Aggregate{f, std::move(arg)}; }
// Pass {} as the alias to reach the distinct flag without naming the column; an aggregate's cell
// is then named after its expression, such as "Count(n.age)".
inline ReturnItem item(ReturnExpr e, std::optional<std::string> alias = std::nullopt, bool distinct = false) {
  return ReturnItem{std::move(alias), std::move(e), distinct};
}

// A store of dimension 1 whose nodes carry the given payloads.
inline void put_nodes(MemTable<float>& store, const std::vector<std::pair<NodeId, Json>>& nodes) {
  // All nodes get the same vector and no edges, so they differ only by id and payload.
  for (const auto& [id, payload] : nodes) store.insert_node(id, std::vector<float>{0.5f}, payload);
}

inline uint64_t lookups(const MemTableBase& store) { return store.payloads().stats().lookups; }

}  // namespace zorvanedb::zql::test
