// ZorvaneDB graph-algorithm methods, for the class definition in
// handle_classes.cpp: community detection (`leiden_cluster`).
//
// The body converts its arguments, runs the database operation for the
// handle's element type (which passes the operation gate and takes the store
// read lock itself) and builds the result only after the operation is over.
// It keeps the interpreter lock. Every DatabaseError becomes a RuntimeError
// with the full message.
#pragma once

#include "bindings/python/frame.hpp"

namespace zorvanedb::py {

extern const MethodSpec kDbLeidenCluster;  // 80

}  // namespace zorvanedb::py
