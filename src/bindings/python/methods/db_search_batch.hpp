// ZorvaneDB's batch and exact searches, for the class definition in
// handle_classes.cpp:
//   db_search_batch.cpp  search_batch: one hit list per query vector (read
//                        by batch_query_vectors, on the batch pool when
//                        they are many plain lists of floats), the
//                        first query on the calling thread, the rest on the
//                        batch pool; the interpreter lock is released for
//                        the database call, and the calling thread takes it
//                        back between its own queries to convert the lists
//                        already final (the result is the same as converting
//                        them all at the end).
//   db_search_exact.cpp  search_exact (brute force over every live node) and
//                        search_graph_first (exact ranking of given anchor
//                        ids); both keep the interpreter lock for the whole
//                        call (the exact scan's pool threads touch no Python
//                        object).
// All three map every DatabaseError to RuntimeError with its display text
// and borrow the handle shared.
#pragma once

#include "bindings/python/frame.hpp"

namespace zorvanedb::py {

extern const MethodSpec kDbSearchBatch;
extern const MethodSpec kDbSearchExact;
extern const MethodSpec kDbSearchGraphFirst;

}  // namespace zorvanedb::py
