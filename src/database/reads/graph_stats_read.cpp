/*
 * Copies the store's graph statistics under its read lock and returns them by value, so the caller
 * reads them with no lock held.
 */
#include "database/reads/graph_stats_read.hpp"

namespace zorvanedb {

template <typename T>
GraphStats database_graph_stats(const Database<T>& db) {
  ReadGuard lock = read_lock_recover(db.store()->lock);
  return db.store()->table->graph_stats_snapshot();
}

template GraphStats database_graph_stats<float>(const Database<float>&);
template GraphStats database_graph_stats<F16>(const Database<F16>&);
template GraphStats database_graph_stats<uint64_t>(const Database<uint64_t>&);

}  // namespace zorvanedb
