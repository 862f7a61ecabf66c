// The three classes that carry methods: ZorvaneDB, Transaction, PreparedZql.
//
// Their instances start with the frame's access counter (MethodObject).
// Method tables are listed here in table order; each method's spec and body
// live with the code of its area.
#pragma once

#include "bindings/python/frame.hpp"
#include "bindings/python/type_builder.hpp"
#include "database/database.hpp"

#include <memory>
#include <string>
#include <variant>

namespace zorvanedb::py {

// The open database of a handle, one instance per element type. The variant
// index is the element-type tag (0 f32, 1 f16, 2 u64).
using AnyDatabase =
    std::variant<std::unique_ptr<Database<float>>, std::unique_ptr<Database<F16>>, std::unique_ptr<Database<uint64_t>>>;

// The ZorvaneDB instance. `db` and `dtype` are constructed in place by the
// constructor and destroyed by the type's dealloc.
struct DbObject {
  MethodObject base;
  AnyDatabase db;
  std::string dtype;  // "f32", "f16" or "u64", as given to the constructor
  // Records held by the last transaction this handle was asked to commit
  // (at most kTxRecordsHintCap): a new transaction's buffer starts with
  // that much room, so that a loop writing transactions of one size fills
  // each without moving its records as the buffer grows. Room only.
  size_t tx_records_hint;
};
inline constexpr size_t kTxRecordsHintCap = 16384;

inline DbObject* as_db(PyObject* self) { return reinterpret_cast<DbObject*>(self); }

// The element-type tag of a handle.
inline uint8_t db_tag(PyObject* self) { return static_cast<uint8_t>(as_db(self)->db.index()); }

// Runs fn.template operator()<T>(Database<T>&) for the handle's element type.
template <typename Fn>
[[gnu::hot]] decltype(auto) with_database(PyObject* self, Fn&& fn) {
  return std::visit([&] [[gnu::hot]] (auto& db) -> decltype(auto) {
    using T = typename std::remove_reference_t<decltype(*db)>::Element;
    return std::forward<Fn>(fn).template operator()<T>(*db);
  }, as_db(self)->db);
}

ClassSpec& zorvanedb_class();
ClassSpec& transaction_class();
ClassSpec& prepared_zql_class();

PyTypeObject* zorvanedb_type();
PyTypeObject* transaction_type();
PyTypeObject* prepared_zql_type();

// The constructor's text signature, shown as the class's signature.
inline constexpr const char* kZorvaneDbSignature =
    "ZorvaneDB(path, dim=1536, dtype=\"f32\", sync_mode=\"normal\", load_text_index=False, "
    "auto_build_quiver=True, expected_nodes=None, memory_limit_mb=0, payload_cache_mb=64, "
    "payload_cache_entry_mb=8, access_mode=\"read_write\", missing_index_policy=\"fallback\", "
    "max_query_rows=None, row_overflow=\"throw\")";

}  // namespace zorvanedb::py
