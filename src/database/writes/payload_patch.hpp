// The operator document of `patch_payload`: "$set", "$inc" and "$unset" over
// the top-level members of a JSON object payload.
//
// Operators run in the fixed order $set, $inc, $unset, each only when its
// key is present and its operand is an object; members are taken in
// ascending key order. Keys are literal member names (a dot is no path).
// "$inc" adds through 64-bit floats: a non-number counts as 0; an integral
// sum with |s| <= 2^63 becomes an integer (saturating at i64 max, unsigned
// when >= 0), another finite sum a float, an infinite or NaN sum null.
// Pure functions; no locks.
#pragma once

#include "common/json.hpp"

namespace zorvanedb {

// Does the patch name at least one of the three operators (whatever their
// operands)? A patch without any is the removed plain-object form.
bool patch_has_operator(const Json& patch);

// Applies the operators of `patch` (an object) to `payload` (an object), in
// place. Other members of the patch are ignored.
void apply_patch_operators(Json& payload, const Json& patch);

// The "$inc" rule for one member: `current` may be absent (nullptr).
Json increment_value(const Json* current, const Json& increment);

}  // namespace zorvanedb
