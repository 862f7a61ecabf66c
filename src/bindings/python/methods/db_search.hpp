// ZorvaneDB search methods that run the search pipeline (db_search.cpp):
// search, search_hybrid, search_advanced, search_grouped,
// search_with_context, and clear_search_state.
//
// Each method takes its arguments in signature order through the frame
// (type tests only), then parses the payload filter and the edge direction,
// builds its SearchConfig, converts the query vector (search_args.hpp) and
// only then releases the interpreter lock for the database call; results
// become Python objects after the lock is retaken. The receiver is held
// shared for the whole call, the released span included.
//
// Error styles: search, search_advanced and search_with_context typed
// (InvalidInput as ValueError); search_hybrid and search_grouped every
// database error as RuntimeError with its full text. clear_search_state
// raises only its refusal inside a search hook, as RuntimeError.
#pragma once

#include "bindings/python/frame.hpp"

namespace zorvanedb::py {

extern const MethodSpec kDbSearchWithContext;
extern const MethodSpec kDbSearch;
extern const MethodSpec kDbSearchGrouped;
extern const MethodSpec kDbSearchAdvanced;
extern const MethodSpec kDbSearchHybrid;
extern const MethodSpec kDbClearSearchState;

// search_hybrid's text weight from its hybrid_alpha, computed in float:
// 3 x max(1 - alpha, 0.1), a NaN difference counting as below 0.1.
float hybrid_text_boost(double hybrid_alpha);

}  // namespace zorvanedb::py
