/*
 * Turns JSON trees into Python objects with shared dict keys, and holds the garbage collector off
 * for a scope. Containers recurse through json, scalars go to json_to_py, and object_key supplies
 * each dict key as a borrowed pointer.
 */
#include "bindings/python/bulk_convert.hpp"

#include "bindings/python/convert.hpp"

namespace zorvanedb::py {

// PyGC_Disable returns the previous state, so a pause inside another records false and leaves the
// switching on to the outer one.
CollectorPause::CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}

CollectorPause::~CollectorPause() {
  if (was_enabled_) PyGC_Enable();
}

PyRef JsonKeyCache::json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::array: {
      PyRef list = check(PyList_New(static_cast<Py_ssize_t>(value.size())));
      Py_ssize_t i = 0;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        PyList_SetItem(list.get(), i++, json(item).release());  // steals
      }
      return list;
    }
    case Json::value_t::object: {
      PyRef dict = check(PyDict_New());
      for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
        // Converted before the key is fetched: a nested object may replace `fresh_`, which would
        // free a key borrowed earlier.
        PyRef converted = json(item);
        PyObject* k = object_key(key);
        if (k == nullptr || PyDict_SetItem(dict.get(), k, converted.get()) < 0) {
          if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PyErrSet{};
          PyErr_Clear();  // the item is left out
        }
      }
      return dict;
    }
    default:
      return json_to_py(value);  // scalars
  }
}

PyObject* JsonKeyCache::object_key(const std::string& text) {
  if (text.size() <= kMaxCachedKeyBytes) {
    auto it = object_keys_.find(std::string_view(text));
    if (it != object_keys_.end()) return it->second;
  }
  PyRef made = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!made) return nullptr;
  PyObject* key = made.get();
  if (text.size() <= kMaxCachedKeyBytes && object_keys_.size() < kMaxCachedKeys) {
    if (!key_texts_) key_texts_.emplace();
    key_texts_->emplace_back(text);
    // The view is taken of the deque's copy, since `text` belongs to the caller's document.
    object_keys_.emplace(std::string_view(key_texts_->back()), key);
    key_refs_.push_back(std::move(made));
  } else {
    fresh_ = std::move(made);  // lives until the next fresh key
  }
  return key;
}

}  // namespace zorvanedb::py
