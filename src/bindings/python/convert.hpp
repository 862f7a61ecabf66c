// Conversions between Python objects and JSON values.
//
// py_to_json (Python -> JSON), in this order, first match decides:
//   None -> null; bool or NumPy bool -> boolean; int fitting in i64 ->
//   unsigned (>= 0) or signed (< 0); other objects with __index__ likewise;
//   then the float protocol: finite -> float, NaN/inf -> null (so ints from
//   2^63 up become floats); str -> string (null when not encodable as UTF-8);
//   dict -> object (non-str keys skipped, keys sorted); list -> array (read by
//   index while the index is below the current length); anything else -> null.
// It never fails for a value, with three exceptions:
//   - a list or dict that contains itself raises RecursionError;
//   - a dict that changes size while it is converted is an internal failure;
//   - Python code run by the conversion (__index__, __float__) may raise
//     only into its own step: such errors are cleared and the next step tried.
// Values nested deeper than the JSON depth limit are not refused here: the
// result reports `too_deep` so that write methods can refuse them in their
// own order (after the read-only and gate checks, before logging).
//
// json_to_py (JSON -> Python): null None, booleans, unsigned up to 2^63-1 int
// and above float, signed int, float, str, list, dict (keys in sorted order;
// an item the dict refuses is left out). Fails only on allocation failure.
//
// Interpreter lock held. Both throw PyErrSet with a Python error set.
#pragma once

#include "bindings/python/py_ref.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace zorvanedb::py {

struct ConvertedJson {
  Json value;
  bool too_deep = false;  // nesting exceeded kMaxJsonDepth
};

ConvertedJson py_to_json(PyObject* obj);
// The items of a list as a JSON array (used by py_to_json for lists).
ConvertedJson py_list_to_json_array(PyObject* list);

PyRef json_to_py(const Json& value);

// The "JSON nesting deeper than 128 levels" refusal of the write methods.
DatabaseError error_json_too_deep();

}  // namespace zorvanedb::py
