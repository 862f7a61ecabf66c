// Document filters and JSON literals written in ZQL text.
//
// A document filter is a brace-enclosed list of conditions on top-level
// payload fields; it becomes a PayloadFilter. JSON literals (numbers,
// strings, booleans, null and arrays of them; never objects or $-words)
// become Json values: integers unsigned when not negative, signed when
// negative.
//
// Contract
// - parse_doc_filter starts at the "{" and leaves the cursor after the
//   matching "}". Conditions keep their written order; one condition is the
//   result itself, several are one And; an empty filter fails.
// - Each filter and each JSON array raises the parser's nesting counter for
//   its extent (above 128: "Parser recursion depth exceeded (doc filter
//   nesting too deep)" / "(JSON nesting too deep)"). A filter tree is at
//   most kMaxJsonDepth levels high; one that would be higher fails with the
//   filter message.
// - The range and time operators ($gt, $gte, $lt, $lte, $after, $afterEq,
//   $before, $beforeEq) are built by PayloadFilter::parse, whose error text
//   is the failure unchanged.
// Failures are thrown as ParseFailure. Threading: one Parser per thread.
#pragma once

#include "common/json.hpp"
#include "filter/payload_filter.hpp"
#include "query/parse/cursor.hpp"

#include <string>

namespace zorvanedb::zql {

PayloadFilter parse_doc_filter(Parser& parser);
// One entry of an operator object, the cursor after its ":".
PayloadFilter parse_doc_operator(Parser& parser, const std::string& field, const std::string& op);
Json parse_json_value(Parser& parser);
Json parse_json_array(Parser& parser);

}  // namespace zorvanedb::zql
