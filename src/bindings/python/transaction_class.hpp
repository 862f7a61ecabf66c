// The Transaction class: a buffer of write operations filled one call at a
// time and committed atomically through Database<T>::commit_tx.
//
// An instance holds a strong reference to the ZorvaneDB object that made it
// (keeping it alive), one TxBuilder of the database's element type (the
// variant index is the element tag, 0 f32, 1 f16, 2 u64) and a finished
// flag. The buffering methods only convert and append; every check against
// the database happens at commit. A transaction ends once, by commit
// (whatever its outcome), rollback or __exit__; it then refuses new ops and
// reports 0 pending. commit takes exclusive access to the ZorvaneDB object
// before it marks itself finished, so a refused access ("Already borrowed",
// a RuntimeError) leaves the transaction open with its ops.
//
// Interpreter lock held for everything here; the members are constructed in
// place by ZorvaneDB.transaction and destroyed by tx_dealloc.
#pragma once

#include "bindings/python/frame.hpp"
#include "database/writes/transaction.hpp"

#include <variant>

namespace zorvanedb::py {

using AnyTxBuilder = std::variant<TxBuilder<float>, TxBuilder<F16>, TxBuilder<uint64_t>>;

struct TxObject {
  MethodObject base;
  PyRef db;  // the ZorvaneDB object
  AnyTxBuilder builder;
  bool finished;
};

// Methods, in table order.
extern const MethodSpec kTxInsert;
extern const MethodSpec kTxInsertWithId;
extern const MethodSpec kTxLink;
extern const MethodSpec kTxDelete;
extern const MethodSpec kTxUnlink;
extern const MethodSpec kTxUpdatePayload;
extern const MethodSpec kTxUpdateVector;
extern const MethodSpec kTxPendingCount;
extern const MethodSpec kTxCommit;
extern const MethodSpec kTxRollback;
extern const MethodSpec kTxEnter;
extern const MethodSpec kTxExit;

// The table record of `link`: kTxLink's, with an entry that takes the
// plain two-int call without the general argument matching (same results
// and errors).
PyMethodDef tx_link_method_def();

// Type slots: "Transaction(pending={n}, finished={true|false})" under
// shared access, and the destructor.
PyObject* tx_repr(PyObject* self);
void tx_dealloc(PyObject* self);

}  // namespace zorvanedb::py
