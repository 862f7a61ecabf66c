// The one-line structural text of predicates and expressions, as EXPLAIN
// shows the WHERE predicate and the case files print conditions.
//
// Notation: a variant without fields is its name (Eq, Add); tuple variants
// Name(a, b); struct variants Name { field: value, ... }; lists [a, b];
// optionals None / Some(v); texts quoted by append_quoted_text; integers in
// decimal; floats in the debug float form; booleans true/false. Examples:
//   And(Compare { left: Property { var: "n", field: "age" }, op: Gte, right: Literal(Int(30)) }, Not(...))
//   DocFilter { var: Some("n"), filter: Eq("status", String("active")) }
// Document filters embed render_payload_filter. Nothing is flattened,
// reordered or simplified. Never fails; pure; safe from any thread.
// Recurses over the tree, whose height the parser bounds.
#pragma once

#include "query/parse/expression.hpp"

#include <string>

namespace zorvanedb::zql {

std::string render_predicate(const Predicate& predicate);
std::string render_expression(const Expression& expression);

void append_predicate(std::string& out, const Predicate& predicate);
void append_expression(std::string& out, const Expression& expression);
// Int(30), Float(0.75), Str("x"), Bool(true), Null.
void append_param_value(std::string& out, const ParamValue& value);

}  // namespace zorvanedb::zql
