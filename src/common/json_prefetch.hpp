// Hints that start fetching the memory a reader of a parsed value touches
// next, for loops that read many values one after another and can name a
// later one while they work on the current one.
//
// Contract: these functions read at most what their comment names, change
// nothing and have no effect but on timing; any value (of any type) may be
// passed. A value's object block and its members live in separate heap
// blocks, so fetching them takes two steps, each after the previous one's
// memory has arrived: json_prefetch_object(v) early, json_prefetch_members(v)
// some work later.
//
// Threading: a concurrent read of the value.
#pragma once

#include "common/json.hpp"

#include <cstddef>

namespace zorvanedb {

// Reads the value itself; fetches the object block of an object value.
inline void json_prefetch_object(const Json& value) {
  if (value.is_object()) __builtin_prefetch(&value.get_ref<const Json::object_t&>());
}

// Reads the value and its object block; fetches the members of an object
// value, up to kJsonPrefetchMemberBytes of them (a search by name reads
// members anywhere in the array).
inline constexpr size_t kJsonPrefetchMemberBytes = 512;
inline void json_prefetch_members(const Json& value) {
  if (!value.is_object()) return;
  const Json::object_t& object = value.get_ref<const Json::object_t&>();
  if (object.empty()) return;
  const char* first = reinterpret_cast<const char*>(&*object.begin());
  const size_t bytes = object.size() * sizeof(Json::object_t::value_type);
  const char* last = first + (bytes < kJsonPrefetchMemberBytes ? bytes : kJsonPrefetchMemberBytes) - 1;
  for (const char* p = first; p < last; p += 64) __builtin_prefetch(p);
  __builtin_prefetch(last);
}

}  // namespace zorvanedb
