// The ZorvaneDB handle's constructor, type slots and its handle, insert and
// read methods, for the class definition in handle_classes.cpp.
//
// Each method is a MethodSpec (frame.hpp) defined beside its body, grouped
// by area:
//   db_handle.cpp      constructor (__new__), __repr__, __len__,
//                      __contains__, node_count, dim, flush, close,
//                      __enter__, __exit__;
//   db_inserts.cpp     insert, insert_with_id, upsert_with_id,
//                      update_vector, reserve_nodes, batch_insert,
//                      batch_insert_with_ids;
//   db_reads.cpp       get, get_payload, all_node_ids;
//   db_edges_read.cpp  get_edge, get_edges, get_incoming_edges;
//   db_graph.cpp       neighbors, reachable, reachable_detailed,
//                      query_subgraph.
// Bodies only convert arguments and results; the work is Database<T>'s.
// Everything runs with the interpreter lock held and never releases it.
#pragma once

#include "bindings/python/frame.hpp"
#include "bindings/python/value_classes.hpp"
#include "storage/memtable/edge_record.hpp"

namespace zorvanedb::py {

// ---- db_handle.cpp ----------------------------------------------------------------
// The constructor: converts its 14 arguments in signature order, checks the
// options in a fixed order (sync_mode, the three MiB sizes, access_mode,
// missing_index_policy, row_overflow, then dtype), opens the database and
// creates the instance. Open failures are mapped by the typed style.
PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* db_repr(PyObject* self);
Py_ssize_t db_length(PyObject* self);
int db_contains(PyObject* self, PyObject* key);

extern const MethodSpec kDbNodeCount;
extern const MethodSpec kDbFlush;
extern const MethodSpec kDbDim;
extern const MethodSpec kDbEnter;
extern const MethodSpec kDbExit;
extern const MethodSpec kDbClose;

// ---- db_inserts.cpp ---------------------------------------------------------------
extern const MethodSpec kDbInsert;
extern const MethodSpec kDbInsertWithId;
extern const MethodSpec kDbUpsertWithId;
extern const MethodSpec kDbUpdateVector;
extern const MethodSpec kDbReserveNodes;
extern const MethodSpec kDbBatchInsert;
extern const MethodSpec kDbBatchInsertWithIds;

// ---- db_reads.cpp -----------------------------------------------------------------
extern const MethodSpec kDbGetPayload;
extern const MethodSpec kDbGet;
extern const MethodSpec kDbAllNodeIds;

// ---- db_edges_read.cpp ------------------------------------------------------------
extern const MethodSpec kDbGetEdge;
extern const MethodSpec kDbGetEdges;
extern const MethodSpec kDbGetIncomingEdges;

// ---- db_graph.cpp -----------------------------------------------------------------
extern const MethodSpec kDbNeighbors;
extern const MethodSpec kDbReachable;
extern const MethodSpec kDbReachableDetailed;
extern const MethodSpec kDbQuerySubgraph;

// A stored out-edge as the Edge value class holds it: the weight rounded for
// display, the metadata converted to a Python object. Throws PyErrSet.
EdgeRecord edge_for_python(const zorvanedb::EdgeRecord& edge);

}  // namespace zorvanedb::py
