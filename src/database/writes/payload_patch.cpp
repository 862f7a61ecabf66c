/*
 * Computes the result of a patch on a payload in memory. apply_patch_operators edits the payload
 * in place, and each operator sees what the earlier ones left: $set n to 5 with $inc n by 2 gives
 * 7, and $unset n then removes it. Nothing is rolled back here, so patch_payload passes a copy.
 */
#include "database/writes/payload_patch.hpp"

#include <cmath>
#include <cstdint>

namespace zorvanedb {

namespace {

// Integers above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double as_number_or_zero(const Json* v) {
  if (!v) return 0.0;
  switch (v->type()) {
    case Json::value_t::number_unsigned: return static_cast<double>(v->get<uint64_t>());
    case Json::value_t::number_integer: return static_cast<double>(v->get<int64_t>());
    case Json::value_t::number_float: return v->get<double>();
    default: return 0.0;
  }
}

const Json* operand(const Json& patch, const char* key) {
  auto it = patch.find(key);
  if (it == patch.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

bool patch_has_operator(const Json& patch) {
  return patch.is_object() && (patch.contains("$set") || patch.contains("$inc") || patch.contains("$unset"));
}

Json increment_value(const Json* current, const Json& increment) {
  const double s = as_number_or_zero(&increment) + as_number_or_zero(current);
  constexpr double kTwo63 = 9223372036854775808.0;
  // NaN and infinities fail the magnitude test, so the casts below see only whole values in range.
  if (std::fabs(s) <= kTwo63 && s == std::trunc(s)) {
    // 2^63 itself does not fit a signed 64-bit integer, while -2^63 does.
    if (s >= kTwo63) return Json(static_cast<uint64_t>(INT64_MAX));  // saturates like a signed cast
    if (s < 0) return Json(static_cast<int64_t>(s));
    return Json(static_cast<uint64_t>(s));  // +0 and -0 alike
  }
  if (std::isfinite(s)) return Json(s);
  return Json(nullptr);
}

void apply_patch_operators(Json& payload, const Json& patch) {
  // Object members iterate in ascending key order.
  if (const Json* set = operand(patch, "$set")) {
    for (const auto& [key, value] : set->items()) payload[key] = value;
  }
  if (const Json* inc = operand(patch, "$inc")) {
    for (const auto& [key, increment] : inc->items()) {
      auto it = payload.find(key);
      // An absent member counts as 0, so $inc creates it.
      Json next = increment_value(it == payload.end() ? nullptr : &*it, increment);
      payload[key] = std::move(next);
    }
  }
  if (const Json* unset = operand(patch, "$unset")) {
    for (const auto& [key, ignored] : unset->items()) payload.erase(key);
  }
}

}  // namespace zorvanedb
