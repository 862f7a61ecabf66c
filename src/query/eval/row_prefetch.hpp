// RowPayloadPrefetch: fetches ahead the payloads a loop over statement rows
// is about to read.
//
// A loop over many statement rows (ORDER BY keys, group keys, aggregate
// arguments) reads a member or two of each row's node payload. Each read
// follows the row's cell array, the view's value, the object and its member
// array; with a million rows spread over the heap every one of those steps
// is a cache miss, and together they are most of the loop's time. The
// prefetcher walks that chain ahead of the loop in stages, each stage
// following only pointers an earlier stage (several rows before) has
// already brought in, so the loop finds its members in cache.
//
// It reads only what the loop reads (the first node cell of each row) and
// changes nothing: results are the same with or without it.
//
// Threading: reads the rows only; the caller owns them for the call.
#pragma once

#include "common/json.hpp"
#include "query/eval/result_value.hpp"

#include <algorithm>
#include <cstddef>
#include <span>

namespace zorvanedb::zql {

class RowPayloadPrefetch {
 public:
  explicit RowPayloadPrefetch(std::span<const QueryRow> rows) : rows_(rows) {}

  // Call once for each row index r, in ascending order, before row r is
  // read.
  void ahead_of(size_t r) const {
    cells(r + 4 * kStride);
    value(r + 3 * kStride);
    object(r + 2 * kStride);
    members(r + kStride);
  }

 private:
  // Rows between stages: enough for a memory round trip per stage.
  static constexpr size_t kStride = 8;
  // Member bytes fetched: a bisection over up to 8 members stays inside.
  static constexpr size_t kMemberBytes = 384;

  static void fetch(const void* p) { __builtin_prefetch(p, 0, 3); }

  const Json* payload_of(size_t r) const {
    if (r >= rows_.size()) return nullptr;
    for (const QueryRow::Entry& e : rows_[r].entries()) {
      if (e.second.kind() == ResultValue::Kind::NodeBinding) return e.second.as_node().payload.get();
    }
    return nullptr;
  }
  const Json::object_t* object_of(size_t r) const {
    const Json* v = payload_of(r);
    return v && v->is_object() ? v->get_ptr<const Json::object_t*>() : nullptr;
  }

  void cells(size_t r) const {
    if (r < rows_.size() && !rows_[r].empty()) fetch(rows_[r].entries().data());
  }
  void value(size_t r) const {
    if (const Json* v = payload_of(r)) fetch(v);
  }
  void object(size_t r) const {
    if (const Json::object_t* o = object_of(r)) fetch(o);
  }
  void members(size_t r) const {
    const Json::object_t* o = object_of(r);
    if (!o || o->empty()) return;
    const char* first = reinterpret_cast<const char*>(&*o->begin());
    const size_t bytes = std::min(kMemberBytes, o->size() * sizeof(Json::object_t::value_type));
    for (size_t b = 0; b < bytes; b += 64) fetch(first + b);
  }

  std::span<const QueryRow> rows_;
};

}  // namespace zorvanedb::zql
