// ZQL values across the Python boundary: result rows to Python objects,
// prepared-statement parameters from Python, and the PreparedZql instance.
//
// Rows of `zql` (zql_rows_to_py): one dict per row, its columns in the
// row's own order (RETURN item order, pattern order for bindings), each
// cell converted directly:
//   node  -> {"id": int, "payload": json_to_py(payload), "num_edges": int}
//   edge  -> {"type": "edge", "source": int, "target": int, "label": str,
//             "weight": the f32 weight widened exactly, "metadata": ...}
//   Int, Float (NaN and infinities kept), Str, Bool -> the Python scalar;
//   IdList -> list of int; JsonArray -> json_to_py; Null -> None.
// Node ids stay exact ints up to 2^64 - 1. A dict that refuses an entry
// leaves that entry out.
//
// Both lists hold one QueryRow per row, built at once in one block with the
// call's rows (wrap_query_rows); each keeps its row's cells (node payloads
// are shared, immutable values, so no store lock is needed later) and
// converts them on the first read of `row` or of its repr, then holds that
// dict and releases the cells. An interpreter failure (memory) while
// converting fails that read and leaves the cells for the next one.
//
// Rows of `execute_prepared_zql` (prepared_rows_to_py) go through a JSON
// object per row, so keys come out sorted, non-finite floats and weights
// as None, and unsigned values of 2^63 and above as floats.
//
// Parameters (prepared_parameters): the items of the dict as stored (a
// snapshot with strong references, so no conversion reads a freed object),
// keys str (else TypeError "'{type}' object cannot be converted to
// 'PyString'"), values by the first matching row: None -> Null; bool ->
// Bool; int or __index__ -> Int when it fits in i64, else the nearest
// Float (beyond the double range: the finite-number refusal); float or
// __float__ -> Float when finite, else refused; str -> Str; anything else
// refused. Refusals are DatabaseError InvalidInput with the texts below. A
// dict that changes size while its values convert fails with RuntimeError
// "dictionary changed size during iteration".
//
// Interpreter lock held for everything here.
#pragma once

#include "bindings/python/frame.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/prepared_zql.hpp"

#include <memory>
#include <vector>

namespace zorvanedb::py {

inline constexpr const char* kPreparedParameterNotFinite =
    "Prepared ZQL 参数必须是有限数值 (Prepared ZQL parameter must be finite)";
inline constexpr const char* kPreparedParameterType =
    "Prepared ZQL 参数仅支持 null/bool/string/number (Prepared ZQL parameters only support null/bool/string/number)";

// A list of QueryRow objects, one per row, in order; the rows are consumed.
PyRef zql_rows_to_py(std::vector<zql::QueryRow>&& rows);
PyRef prepared_rows_to_py(std::vector<zql::QueryRow>&& rows);

// `dict` must be a dict (or subclass). Throws PyErrSet or DatabaseError.
zql::ParameterMap prepared_parameters(PyObject* dict);
zql::ParamValue prepared_parameter_value(PyObject* value);

// The PreparedZql instance: the frame's access header and the statement,
// which is never changed after creation, with a number no other instance of
// the process gets (a thread's kept binding names the statement it came from
// by it; an address could be reused).
struct PreparedZqlObject {
  MethodObject base;
  std::unique_ptr<const zql::PreparedZql> prepared;
  uint64_t serial;
};

inline PreparedZqlObject* as_prepared(PyObject* self) { return reinterpret_cast<PreparedZqlObject*>(self); }

// A new instance owning `prepared`.
PyRef new_prepared_zql(zql::PreparedZql prepared);
void prepared_zql_dealloc(PyObject* self);

extern const MethodSpec kPreparedZqlParameterNames;

}  // namespace zorvanedb::py
