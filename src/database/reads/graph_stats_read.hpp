// The graph statistics of an open database, as the `graph_stats` method and
// the reports read them.
//
// Contract
// - database_graph_stats takes the store read lock (the recovering wrapper),
//   then the statistics' own read lock inside it, copies the snapshot
//   (compute_graph_stats) and releases both before returning. It passes no
//   operation gate, so it answers on a closed handle from the store still
//   held in memory, and it never fails.
// - Cost: the number of labels plus the number of distinct degrees; the
//   graph itself is not walked.
// Threading: any thread; runs beside other readers, waits for store writers.
#pragma once

#include "database/database.hpp"
#include "storage/memtable/graph_stats.hpp"

namespace zorvanedb {

template <typename T>
GraphStats database_graph_stats(const Database<T>& db);

}  // namespace zorvanedb
