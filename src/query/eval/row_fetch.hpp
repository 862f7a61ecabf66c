// Fetching ahead in a pass over many statement rows.
//
// A pass that reads the payload members of each row's node cells waits
// mostly for memory: a row's cells, its node's payload and the payload's
// members sit in separate blocks. fetch_row_payloads_ahead(rows, r), called
// before row r is read, starts fetching them for the rows a few places
// further on, each block once the one it is found through has had time to
// arrive. It only touches memory the pass reads anyway: it counts nothing,
// changes nothing and never reads the store.
//
// Threading: reads the rows only; the caller's thread.
#pragma once

#include "query/eval/result_value.hpp"

#include <cstddef>
#include <vector>

namespace zorvanedb::zql {

inline constexpr size_t kRowCellsAhead = 12;
inline constexpr size_t kRowPayloadAhead = 8;
inline constexpr size_t kRowMembersAhead = 4;

inline void fetch_row_payloads_ahead(const std::vector<QueryRow>& rows, size_t r) {
  if (r + kRowCellsAhead < rows.size()) __builtin_prefetch(rows[r + kRowCellsAhead].entries().data());
  if (r + kRowPayloadAhead < rows.size()) {
    for (const QueryRow::Entry& e : rows[r + kRowPayloadAhead].entries()) {
      if (e.second.kind() != ResultValue::Kind::NodeBinding) continue;
      const NodeView& view = e.second.as_node();
      if (view.payload) {
        __builtin_prefetch(view.payload.get());
      } else if (view.deferred) {
        // The members read from the text sit inside the deferred payload.
        __builtin_prefetch(view.deferred.get());
        __builtin_prefetch(reinterpret_cast<const char*>(view.deferred.get()) + 64);
      }
    }
  }
  if (r + kRowMembersAhead < rows.size()) {
    for (const QueryRow::Entry& e : rows[r + kRowMembersAhead].entries()) {
      if (e.second.kind() != ResultValue::Kind::NodeBinding || !e.second.as_node().payload) continue;
      const Json& payload = *e.second.as_node().payload;
      if (!payload.is_object()) continue;
      const auto& object = payload.get_ref<const Json::object_t&>();
      if (object.size() == 0) continue;
      // The first member and the middle one, where a binary search starts.
      __builtin_prefetch(&*object.begin());
      __builtin_prefetch(&*(object.begin() + static_cast<std::ptrdiff_t>(object.size() / 2)));
    }
  }
}

}  // namespace zorvanedb::zql
