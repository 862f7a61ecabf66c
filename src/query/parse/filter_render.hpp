// The one-line structural text of a payload filter, as ZQL shows it (case
// files, predicate renderings, EXPLAIN "detail"): Kind(fields...).
//
//   Eq("status", String("active"))   Ne("n", Number(-4))   Gt("score", 0.5)
//   Range("age", Gte, Number(Number(30)))   TimeRange("date", Lt, 1000)
//   In("items", [String("a")])   Exists("note", false)   Size("items", 2)
//   And([Eq("a", Number(1)), Or([])])   Eq("m", Object {"k": Array [Number(1), Null]})
//
// Texts use append_quoted_text; JSON numbers the system's JSON number text
// (an integer and a float of equal value stay distinct: Number(3),
// Number(3.0)); Gt/Gte/Lt/Lte operands the debug float form; object keys in
// ascending byte order. Never fails; pure; safe from any thread. Recurses
// over the tree, whose height the builders bound.
#pragma once

#include "common/json.hpp"
#include "filter/payload_filter.hpp"

#include <string>
#include <vector>

namespace zorvanedb::zql {

void render_payload_filter(std::string& out, const PayloadFilter& filter);
// "[", the filters separated by ", ", "]".
void render_payload_filter_list(std::string& out, const std::vector<PayloadFilter>& filters);
// A JSON value: Null, Bool(b), Number(text), String("..."), Array [...], Object {...}.
void render_json_value(std::string& out, const Json& value);

}  // namespace zorvanedb::zql
