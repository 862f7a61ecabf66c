// ZorvaneDB query-language methods, for the class definition in
// handle_classes.cpp (places 76 to 79 of the table):
//   zql                   shared; parse, then execute_zql_query under the
//                         store read lock with the query defaults the handle
//                         fixed at open; rows converted after every lock and
//                         the operation guard are released; every
//                         DatabaseError a RuntimeError with its full text;
//   prepare_zql           shared; the gate only for the parse; a new
//                         PreparedZql holding no reference to the handle;
//                         typed errors;
//   execute_prepared_zql  shared, and shared access to the PreparedZql;
//                         parameters converted before the database is
//                         touched (also on a closed handle), then gate,
//                         bind, execute as zql; rows through JSON objects;
//                         typed errors (InvalidInput as ValueError);
//   zql_mut               exclusive; database_zql_mut with the statement
//                         executor as the MATCH runner; returns {"affected",
//                         "created_ids"} in that order; RuntimeError with the
//                         full text for every DatabaseError (a read-only
//                         handle included, never ReadOnlyError).
// Everything runs with the interpreter lock held.
#pragma once

#include "bindings/python/frame.hpp"

namespace zorvanedb::py {

extern const MethodSpec kDbZql;                 // 76
extern const MethodSpec kDbPrepareZql;          // 77
extern const MethodSpec kDbExecutePreparedZql;  // 78
extern const MethodSpec kDbZqlMut;              // 79

}  // namespace zorvanedb::py
