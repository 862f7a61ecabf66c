// Community detection over the whole graph of an open database, as the
// `leiden_cluster` method runs it.
//
// Contract
// - Passes the operation gate (DatabaseClosed on a closed handle), takes
//   the live node ids (ascending) and the undirected pairs of their stored
//   out-edges (leiden_input, from the flat adjacency) under the store read
//   lock, releases it, and runs leiden_communities on them with no store
//   lock held.
// - With `compute_centroids` and at least one clustered node, reads the
//   members' vectors under a second short read lock (f32 as stored, f16
//   widened exactly, each u64 word rounded to the nearest f32) and fills the
//   centroids. The operation guard is released before returning.
// - The detection and the centroids cannot fail; only the gate can.
// Threading: any thread; runs beside other readers.
#pragma once

#include "database/database.hpp"
#include "graph/leiden.hpp"

namespace zorvanedb {

template <typename T>
LeidenResult database_leiden_cluster(const Database<T>& db, uint64_t min_community_size, uint64_t max_iterations,
                                     bool compute_centroids);

}  // namespace zorvanedb
