/*
 * Describes the three handle classes to the type builder: each gets one ClassSpec naming its size,
 * doc, method table and slots. The path runs from a type accessor at the end, to the class's spec,
 * to its method table, to method_def, which parses each method's signature. All of these are
 * function-local statics, so they are built on the first call, stay at one address and are
 * returned by reference or pointer afterwards. The tables and the doc text hold or supply raw
 * pointers, so they must live as long as the classes built from them.
 */
#include "bindings/python/handle_classes.hpp"

#include "bindings/python/methods/db_admin.hpp"
#include "bindings/python/methods/db_community.hpp"
#include "bindings/python/methods/db_hooks.hpp"
#include "bindings/python/methods/db_indexes.hpp"
#include "bindings/python/methods/db_methods.hpp"
#include "bindings/python/methods/db_search_batch.hpp"
#include "bindings/python/methods/db_search.hpp"
#include "bindings/python/methods/db_writes.hpp"
#include "bindings/python/methods/db_zql.hpp"
#include "bindings/python/transaction_class.hpp"
#include "bindings/python/zql_rows.hpp"

#include <new>
#include <string>

namespace zorvanedb::py {

namespace {

// Getter behind the read-only dtype attribute. It is not a table method, so it does not pass
// through call_fast and takes no access: it answers even while another call holds the object
// exclusively. Each read makes a new str; if that fails, the result is null with the Python
// exception set.
PyObject* db_dtype(PyObject* self, void*) {
  // The cast holds because DbObject begins with MethodObject, which itself begins with the
  // PyObject header.
  const std::string& s = reinterpret_cast<DbObject*>(self)->dtype;
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Runs when the last reference goes. The members were constructed in place inside memory that
// Python manages, so no C++ destructor runs on its own and each must be called by hand. A new
// field with a destructor needs its call here too; tx_records_hint is a plain integer and needs
// none.
void db_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<DbObject*>(self);
  obj->db.~AnyDatabase();  // stops background work, syncs the log, releases the lock file
  // std::string is an alias, so the destructor is called by the class's real name, basic_string.
  obj->dtype.~basic_string();
  // Must come last: both members live inside the block given back here.
  free_instance(self);
}

// Method tables, in table order; each entry is added with its body. The
// number after an entry is its place in the full table.
PyMethodDef* zorvanedb_methods() {
  // CPython keeps pointers into this array instead of copying it, hence static storage. The array
  // is filled on the first call, and a spec whose signature and kinds disagree throws
  // std::logic_error at that point. The all-null entry marks the end, so new methods go before it.
  static PyMethodDef methods[] = {
      method_def<kDbSetSyncMode>(),         // 1
      method_def<kDbLoadFfiHook>(),         // 2
      method_def<kDbClearHook>(),           // 3
      method_def<kDbSetHook>(),             // 4
      method_def<kDbSearchWithContext>(),   // 5
      method_def<kDbInsert>(),              // 6
      method_def<kDbInsertWithId>(),        // 7
      method_def<kDbUpsertWithId>(),        // 8
      method_def<kDbLink>(),                // 9
      method_def<kDbGetEdge>(),             // 10
      method_def<kDbUpsertEdge>(),          // 11
      method_def<kDbUpdateEdge>(),          // 12
      method_def<kDbSearch>(),              // 13
      method_def<kDbSearchGrouped>(),       // 14
      method_def<kDbSearchBatch>(),         // 15
      method_def<kDbSearchAdvanced>(),      // 16
      method_def<kDbSearchHybrid>(),        // 17
      method_def<kDbDeleteManyAtomic>(),    // 18
      method_def<kDbCompareAndSetPayloadField>(),  // 19
      method_def<kDbDelete>(),              // 20
      method_def<kDbUnlink>(),              // 21
      method_def<kDbUpdatePayload>(),       // 22
      method_def<kDbPatchPayload>(),        // 23
      method_def<kDbUpdateVector>(),        // 24
      method_def<kDbIndexText>(),           // 25
      method_def<kDbIndexKeyword>(),        // 26
      method_def<kDbBuildTextIndex>(),      // 27
      method_def<kDbIndexedLookup>(),       // 28
      method_def<kDbCreateNgramIndex>(),    // 29
      method_def<kDbDropNgramIndex>(),      // 30
      method_def<kDbSubstringLookup>(),     // 31
      method_def<kDbCreateUniqueIndex>(),   // 32
      method_def<kDbCreateUniqueCompositeIndex>(),  // 33
      method_def<kDbListUniqueIndexes>(),   // 34
      method_def<kDbCreateIndex>(),         // 35
      method_def<kDbCreateOrderedIndex>(),  // 36
      method_def<kDbCreateCompositeIndex>(),  // 37
      method_def<kDbCreateBitmapIndex>(),   // 38
      method_def<kDbDropIndex>(),           // 39
      method_def<kDbDropOrderedIndex>(),    // 40
      method_def<kDbDropCompositeIndex>(),  // 41
      method_def<kDbDropBitmapIndex>(),     // 42
      method_def<kDbIndexInfo>(),           // 43
      method_def<kDbStorageInfo>(),         // 44
      method_def<kDbGetPayload>(),          // 45
      method_def<kDbGetEdges>(),            // 46
      method_def<kDbGetIncomingEdges>(),    // 47
      method_def<kDbGet>(),                 // 48
      method_def<kDbNeighbors>(),           // 49
      method_def<kDbReachable>(),           // 50
      method_def<kDbReachableDetailed>(),   // 51
      method_def<kDbQuerySubgraph>(),       // 52
      method_def<kDbSearchGraphFirst>(),    // 53
      method_def<kDbSearchExact>(),         // 54
      method_def<kDbGraphStats>(),          // 55
      method_def<kDbValidateGraph>(),       // 56
      method_def<kDbRepairGraphIndexes>(),  // 57
      method_def<kDbNodeCount>(),           // 58
      method_def<kDbFlush>(),               // 59
      method_def<kDbPublishGenerationManifest>(),  // 60
      method_def<kDbDim>(),                 // 61
      method_def<kDbAllNodeIds>(),          // 62
      method_def<kDbMigrate>(),             // 63
      method_def<kDbEnableAutoCompaction>(),  // 64
      method_def<kDbSetAutoBuildQuiver>(),  // 65
      method_def<kDbClearSearchState>(),    // 66
      method_def<kDbDisableAutoCompaction>(),  // 67
      method_def<kDbCompact>(),             // 68
      method_def<kDbReserveNodes>(),        // 69
      method_def<kDbSetMemoryLimit>(),      // 70
      method_def<kDbEstimatedMemory>(),     // 71
      method_def<kDbEnter>(),               // 72
      method_def<kDbExit>(),                // 73
      method_def<kDbBatchInsert>(),         // 74
      method_def<kDbBatchInsertWithIds>(),  // 75
      method_def<kDbZql>(),                 // 76
      method_def<kDbPrepareZql>(),          // 77
      method_def<kDbExecutePreparedZql>(),  // 78
      method_def<kDbZqlMut>(),              // 79
      method_def<kDbLeidenCluster>(),       // 80
      method_def<kDbTransaction>(),         // 81
      method_def<kDbClose>(),               // 82
      {nullptr, nullptr, 0, nullptr},
  };
  return methods;
}

}  // namespace

// Hot (here and below): on the path of a short call from Python (see frame.hpp).
[[gnu::hot]] ClassSpec& zorvanedb_class() {
  // The null setter makes dtype read-only: assigning to it raises AttributeError. The all-null row
  // ends the list.
  static PyGetSetDef getset[] = {
      {"dtype", db_dtype, nullptr, const_cast<char*>(""), nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // CPython splits a class doc at "\n--\n\n": the part before becomes the text signature, the part
  // after the visible doc. It does so only if the text starts with the class name and an opening
  // parenthesis, so the signature constant and .name below must change together. The string is
  // static because the spec keeps only its c_str().
  static const std::string doc = std::string(kZorvaneDbSignature) + "\n--\n\nPython 侧的 ZorvaneDB 包装器";
  // Designated initializers must follow the order in which ClassSpec declares its fields; those
  // left out keep their defaults. mp_length serves len(), and sq_contains serves the "in"
  // operator.
  static ClassSpec spec{.name = "ZorvaneDB",
                        .basicsize = static_cast<int>(sizeof(DbObject)),
                        .doc = doc.c_str(),
                        .getset = getset,
                        .methods = zorvanedb_methods(),
                        .tp_new = db_new,
                        .dealloc = db_dealloc,
                        .repr = db_repr,
                        .mp_length = db_length,
                        .sq_contains = db_contains};
  return spec;
}

namespace {

// Transaction methods, in table order.
PyMethodDef* transaction_methods() {
  // The link entry, third in the table, comes ready-made from tx_link_method_def(), while the
  // other entries are built here from their specs. The null entry ends the table.
  static PyMethodDef methods[] = {
      method_def<kTxInsert>(),        method_def<kTxInsertWithId>(), tx_link_method_def(),
      method_def<kTxDelete>(),        method_def<kTxUnlink>(),       method_def<kTxUpdatePayload>(),
      method_def<kTxUpdateVector>(),  method_def<kTxPendingCount>(), method_def<kTxCommit>(),
      method_def<kTxRollback>(),      method_def<kTxEnter>(),        method_def<kTxExit>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return methods;
}

}  // namespace

ClassSpec& transaction_class() {
  // Unlike ZorvaneDB, this spec sets no tp_new, and its doc carries no signature block. The
  // adjacent literals join into one string with static storage, so the pointer stays valid.
  static ClassSpec spec{.name = "Transaction", .basicsize = static_cast<int>(sizeof(TxObject)),
                        .doc = "Python 侧的轻量级事务对象\n\n"
                        "在 Python 侧把操作收集到 TxBuilder 中，commit 时调用 Database::commit_tx。\n"
                        "支持上下文管理器 (with 语句)。",
                        .methods = transaction_methods(),
                        .dealloc = tx_dealloc,
                        .repr = tx_repr};
  return spec;
}

namespace {

PyMethodDef* prepared_zql_methods() {
  // One method and the terminator; the array is static for the same reason as the larger tables.
  static PyMethodDef methods[] = {
      method_def<kPreparedZqlParameterNames>(),
      {nullptr, nullptr, 0, nullptr},
  };
  return methods;
}

}  // namespace

ClassSpec& prepared_zql_class() {
  // Doc is null, and neither tp_new nor repr is set, so those fields stay at ClassSpec's defaults.
  static ClassSpec spec{.name = "PreparedZql",
                        .basicsize = static_cast<int>(sizeof(PreparedZqlObject)),
                        .doc = nullptr,
                        .methods = prepared_zql_methods(),
                        .dealloc = prepared_zql_dealloc};
  return spec;
}

// These accessors have the shape of MethodSpec::self_type, a function without arguments that
// returns the class. Each passes the same static spec on every call.
[[gnu::hot]] PyTypeObject* zorvanedb_type() { return type_or_fatal(zorvanedb_class()); }
PyTypeObject* transaction_type() { return type_or_fatal(transaction_class()); }
PyTypeObject* prepared_zql_type() { return type_or_fatal(prepared_zql_class()); }

}  // namespace zorvanedb::py
