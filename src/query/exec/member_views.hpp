// Node views that hold only the payload members a statement reads.
//
// Most statements read a few top-level members of each bound node (an ORDER
// BY key, a grouping property, an aggregate argument). Parsing every stored
// payload whole for that, and offering each parsed value to the cache, costs
// far more than finding those members in the stored text, and a scan over
// more payloads than the cache holds pushes out of it what it held. When a
// statement reads nothing of its views but named members, an entry gives a
// node the cache does not hold a view whose payload is an object of just
// those members, read from the stored text: every later step reads the same
// values from it as from the whole payload.
//
// statement_view_fields(statement, where_allowed): the top-level members the
// statement reads of its rows' node views, each once, in order of first
// mention (ORDER BY keys, then RETURN items; "id" is the view's id and is
// not listed), when they are all it reads of them:
// - RETURN is an item list (not *, not bare names): each item a property, or
//   an aggregate without DISTINCT whose argument is "*" or a property; no
//   DISTINCT item, no bare variable, no expression (expressions read the
//   store, not the view);
// - every ORDER BY key a property;
// - no RANK, and no WHERE unless `where_allowed` (an entry that tests WHERE
//   before it reads the view's payload, so that the WHERE's reads count the
//   same whichever view follows).
// Nothing otherwise. Borrowed from the statement.
//
// member_payload(text, fields): an object of the members of the stored text
// `text` that `fields` names, each valued as json_parse reads it (the last
// of a repeated key; escaped keys compared decoded), and no other member;
// the empty object when the text is no object. Every read a view serves
// (payload_member, the group keys' compact JSON, the aggregate arguments,
// the ORDER BY values) gives for a named member what the whole payload
// gives: the member's value, or nothing when the payload lacks it or is no
// object. `text` must be a stored payload (valid JSON).
//
// member_payload_of_texts(fields, texts): member_payload of a text whose
// members `fields` names json_member_texts found already (for a reader that
// finds other members of the text in the same pass).
//
// statement_deferred_fields(statement): for a statement that sorts whole
// views, the members its deferred views (deferred_payload.hpp) read from
// the stored text: the ORDER BY keys' fields, then those of the RETURN
// properties, each once, "id" not listed. Given when
// - there is an ORDER BY and every key is a property;
// - RETURN is *, a list of names, or items each a bare variable or a
//   property (no DISTINCT, no aggregate, no expression: expressions read the
//   store, and a deferred view leaves the cache unfilled);
// - no RANK (a WHERE is allowed: the entry tests it before the view).
// Null otherwise, and whenever statement_view_fields gives fields (member
// views serve those statements). The ORDER BY is required so that the
// entry-only statements a pipeline runs before reading its nodes through
// the store (RETURN *, no ORDER BY) keep whole views, whose reads fill the
// cache as those later reads expect.
//
// Threading: pure functions.
#pragma once

#include "query/eval/deferred_payload.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/payload_store.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

std::optional<std::vector<std::string_view>> statement_view_fields(const QueryStatement& statement,
                                                                   bool where_allowed);

std::shared_ptr<const DeferredPayload::Fields> statement_deferred_fields(const QueryStatement& statement);

PayloadRef member_payload(std::string_view text, std::span<const std::string_view> fields);

// member_payload from the member texts already found: texts[i] is the text
// of fields[i] as json_member_texts gives it (empty when absent).
PayloadRef member_payload_of_texts(std::span<const std::string_view> fields, std::span<const std::string_view> texts);

}  // namespace zorvanedb::zql
