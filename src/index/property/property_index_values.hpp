// The values and keys a payload gives the property indexes; shared by the
// builds, the upkeep and the checks so they can never disagree.
//
// A payload has a value for a field when it is a non-empty JSON object with
// a top-level member of that exact name. Pure functions; no errors.
#pragma once

#include "common/json.hpp"
#include "index/property/property_index_set.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zorvanedb {

// The member `field` of a non-empty object payload, or nullptr.
const Json* payload_member(const Json& payload, std::string_view field);

// The composite key of `payload` over `fields`: every field present and
// encodable, else nothing.
std::optional<std::string> composite_key_of(const Json& payload, const FieldList& fields);

// Calls f(id, payload) for every live node with a readable payload, in
// ascending id order, holding one payload at a time.
template <class F>
void scan_nodes(const NodeSource& nodes, F&& f);

namespace detail {
void observe_build_payload(const PayloadRef& payload);
}

template <class F>
void scan_nodes(const NodeSource& nodes, F&& f) {
  for (auto it = nodes.ids.begin(); it != nodes.ids.end(); ++it) {
    const NodeId id = *it;
    PayloadRef payload = nodes.payloads.get(id);
    if (!payload) continue;
    detail::observe_build_payload(payload);
    f(id, *payload);
  }
}

}  // namespace zorvanedb
