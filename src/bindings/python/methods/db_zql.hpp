// ZorvaneDB query-language methods, for the class definition in
// handle_classes.cpp: prepare_zql (76 to 79 in the table hold the
// query-language methods).
//
// prepare_zql borrows the handle shared, passes the operation gate only for
// the parse (DatabaseClosed after close) and returns a new PreparedZql that
// holds no reference to the handle, so it runs on any handle of any element
// type. Errors by the typed style: a parse failure is a RuntimeError
// "查询解析错误 (Query parse error): ..." with the parser's message.
// Everything runs with the interpreter lock held.
#pragma once

#include "bindings/python/frame.hpp"

namespace zorvanedb::py {

extern const MethodSpec kDbPrepareZql;  // 77

}  // namespace zorvanedb::py
