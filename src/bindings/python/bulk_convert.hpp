// Helpers for conversions that build one large Python result at once (the
// rows of a query, the hits of a search).
//
// CollectorPause: the cyclic garbage collector is paused for the life of the
// object and switched back on only when it was on before. Meant for the
// building of one result: the objects made are all reachable from the
// result under construction and form no cycle, so a collection could free
// nothing, yet thousands of new containers would set off several.
//
// JsonKeyCache: json_to_py (convert.hpp) with the str keys of objects made
// once per text and shared by every dict that uses them; a result's
// documents mostly share their keys. The same values and the same refusals
// as json_to_py (an object entry whose key or insertion fails is left out,
// unless the failure is a MemoryError). Keys over 64 bytes, and keys past
// the first 4,096 distinct ones, are made afresh each time.
//
// Interpreter lock held whenever either object is used or destroyed; no
// Python code is called by them. Failures throw PyErrSet with a Python error set.
#pragma once

#include "bindings/python/py_ref.hpp"
#include "common/hash_map.hpp"
#include "common/json.hpp"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb::py {

class CollectorPause {
 public:
  CollectorPause();
  ~CollectorPause();
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

class JsonKeyCache {
 public:
  JsonKeyCache() = default;
  JsonKeyCache(const JsonKeyCache&) = delete;
  JsonKeyCache& operator=(const JsonKeyCache&) = delete;

  PyRef json(const Json& value);

 private:
  static constexpr size_t kMaxCachedKeyBytes = 64;
  static constexpr size_t kMaxCachedKeys = 4096;

  // The str of an object key (borrowed from the cache, or from `fresh_`),
  // or null with an error set when the text does not decode.
  PyObject* object_key(const std::string& text);

  // Stable addresses for the map's views; made with the first cached key,
  // as an empty deque already allocates, and most calls (a point read, rows
  // never read) convert no object at all.
  std::optional<std::deque<std::string>> key_texts_;
  std::vector<PyRef> key_refs_;
  HashMap<std::string_view, PyObject*> object_keys_;
  PyRef fresh_;
};

}  // namespace zorvanedb::py
