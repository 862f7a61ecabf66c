// The three classes that carry methods: ZorvaneDB, Transaction, PreparedZql.
//
// Their instances start with the frame's access counter (MethodObject).
// Method tables are listed here in table order; each method's spec and body
// live with the code of its area.
#pragma once

#include "bindings/python/frame.hpp"
#include "bindings/python/type_builder.hpp"

#include <string>

namespace zorvanedb::py {

// The ZorvaneDB instance.
struct DbObject {
  MethodObject base;
  uint8_t tag;        // element type: 0 f32, 1 f16, 2 u64
  std::string dtype;  // "f32", "f16" or "u64", as given to the constructor
};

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
