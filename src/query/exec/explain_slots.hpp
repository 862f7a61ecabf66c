// Writing a JSON value over the one a slot already holds, keeping its
// storage: the EXPLAIN report is rebuilt into the tree of the previous
// report of the same thread, so a report of the same shape as the last one
// allocates nothing for its tree (strings keep their buffers, objects and
// arrays their member arrays, nested values theirs).
//
// Contract
// - Every put_* and writer leaves in the slot exactly the value it writes,
//   whatever the slot held before (any kind, any shape); only the storage
//   is reused. The result is equal, member for member and byte for byte once
//   serialised, to the same value built fresh.
// - ObjectWriter: keys must be given in strictly ascending byte order (the
//   order every Json object keeps), each once; finish() drops the members
//   that were not written over. A member already present under the key is
//   moved into place and its value reused; otherwise the member at the
//   cursor is renamed and its value reused.
// - The reference member() returns stays valid until the next member() or
//   finish() of the same writer (the member array may grow).
// - On an exception (allocation) part way, the slot holds a value that can
//   only be destroyed or written over again; callers drop it.
//
// Threading: as any Json value. Errors: allocation only.
#pragma once

#include "common/json.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvanedb::zql {

// The slot as a string (its buffer kept when it already was one), emptied.
inline std::string& put_empty_text(Json& slot) {
  if (!slot.is_string()) slot = std::string();
  std::string& text = slot.get_ref<std::string&>();
  text.clear();
  return text;
}

inline void put_text(Json& slot, std::string_view text) { put_empty_text(slot).assign(text); }

// Exactly these types: a count is never written as a boolean by accident,
// nor a flag as a number.
inline void put_u64(Json& slot, uint64_t value) { slot = value; }
inline void put_bool(Json& slot, bool value) { slot = value; }
template <class T>
void put_u64(Json& slot, T value) = delete;
template <class T>
void put_bool(Json& slot, T value) = delete;
inline void put_null(Json& slot) { slot = nullptr; }
// A finite double as a float, anything else as null.
inline void put_finite_f64(Json& slot, double value) {
  if (std::isfinite(value)) {
    slot = value;
  } else {
    slot = nullptr;
  }
}

class ObjectWriter {
 public:
  // `expected` members are reserved (a hint; the member array only grows).
  explicit ObjectWriter(Json& slot, size_t expected = 0);
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  Json& member(std::string_view key);
  void finish();

 private:
  Json::object_t& members_;
  size_t written_ = 0;
};

class ArrayWriter {
 public:
  // `expected` items are reserved (a hint, as for ObjectWriter).
  explicit ArrayWriter(Json& slot, size_t expected = 0);
  ArrayWriter(const ArrayWriter&) = delete;
  ArrayWriter& operator=(const ArrayWriter&) = delete;

  Json& next();
  void finish();

 private:
  Json::array_t& items_;
  size_t written_ = 0;
};

}  // namespace zorvanedb::zql
