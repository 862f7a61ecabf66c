/*
 * Clusters the graph of an open database and, on request, adds community centroids. The store read
 * lock is taken twice, briefly: first to copy out the graph input, then to copy the members'
 * vectors as f32. Both computations run between or after those locks on the copies, while one
 * operation guard spans the whole call.
 */
#include "database/reads/community_read.hpp"

#include "common/half.hpp"

namespace zorvanedb {

namespace {

float element_to_f32(float x) { return x; }
float element_to_f32(F16 x) { return half_to_float(x.bits); }
// Converts the word's numeric value, not its bit pattern: 3 becomes 3.0f, and 16777217 becomes
// 16777216.0f because f32 has a 24-bit significand.
float element_to_f32(uint64_t word) { return static_cast<float>(word); }

}  // namespace

template <typename T>
LeidenResult database_leiden_cluster(const Database<T>& db, uint64_t min_community_size, uint64_t max_iterations,
                                     bool compute_centroids) {
  OperationGuard guard = db.gate()->begin();
  LeidenInput input;
  uint64_t dim = 0;
  {
    ReadGuard lock = read_lock_recover(db.store()->lock);
    const MemTable<T>& table = *db.store()->table;
    input = leiden_input(table);
    dim = table.dim();
  }
  LeidenResult result = leiden_communities(std::move(input), {min_community_size, max_iterations});
  if (compute_centroids && !result.node_community.empty()) {
    HashMap<NodeId, std::vector<float>> vectors;
    {
      ReadGuard lock = read_lock_recover(db.store()->lock);
      const MemTable<T>& table = *db.store()->table;
      for (const auto& community : result.communities) {
        for (NodeId id : community) {
          auto v = table.vector_of(id);
          // A writer may have run since the first lock was released, so an id in the result can
          // have lost its vector; it then gets no entry in vectors.
          if (!v) continue;
          std::vector<float>& out = vectors[id];
          out.reserve(v->size());
          for (const T& x : *v) out.push_back(element_to_f32(x));
        }
      }
    }
    leiden_community_centroids(result, vectors, dim);
  }
  guard.release();
  return result;
}

template LeidenResult database_leiden_cluster<float>(const Database<float>&, uint64_t, uint64_t, bool);
template LeidenResult database_leiden_cluster<F16>(const Database<F16>&, uint64_t, uint64_t, bool);
template LeidenResult database_leiden_cluster<uint64_t>(const Database<uint64_t>&, uint64_t, uint64_t, bool);

}  // namespace zorvanedb
