// ZorvaneDB property index methods, for the class definition in
// handle_classes.cpp: the twelve create and drop methods, the two listings
// and the two lookups through the indexes.
//
// Each is a MethodSpec (frame.hpp) defined beside its body in db_indexes.cpp.
// Bodies only convert arguments and results; refusals, locks and flushes are
// the database core's. The create and drop methods take exclusive access to
// the handle (a search holding shared access makes them fail at once rather
// than wait); the listings and lookups shared access. Error style: typed,
// except list_unique_indexes (none) and index_info (RuntimeError).
#pragma once

#include "bindings/python/frame.hpp"

namespace zorvanedb::py {

extern const MethodSpec kDbIndexedLookup;              // 28
extern const MethodSpec kDbCreateNgramIndex;           // 29
extern const MethodSpec kDbDropNgramIndex;             // 30
extern const MethodSpec kDbSubstringLookup;            // 31
extern const MethodSpec kDbCreateUniqueIndex;          // 32
extern const MethodSpec kDbCreateUniqueCompositeIndex;  // 33
extern const MethodSpec kDbListUniqueIndexes;          // 34
extern const MethodSpec kDbCreateIndex;                // 35
extern const MethodSpec kDbCreateOrderedIndex;         // 36
extern const MethodSpec kDbCreateCompositeIndex;       // 37
extern const MethodSpec kDbCreateBitmapIndex;          // 38
extern const MethodSpec kDbDropIndex;                  // 39
extern const MethodSpec kDbDropOrderedIndex;           // 40
extern const MethodSpec kDbDropCompositeIndex;         // 41
extern const MethodSpec kDbDropBitmapIndex;            // 42
extern const MethodSpec kDbIndexInfo;                  // 43

}  // namespace zorvanedb::py
