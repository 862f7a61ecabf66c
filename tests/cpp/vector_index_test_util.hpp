// Helpers of the vector-recall and exact-scan tests: databases of any element
// type in a temporary directory, seeded vectors, a QuIVer index built over
// the live nodes and installed into the store, and the exact ranking the
// scans must reproduce.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/locks.hpp"
#include "database/database.hpp"
#include "index/vector/quiver.hpp"
#include "test_util.hpp"

namespace zorvanedb::test {

template <typename T>
std::unique_ptr<Database<T>> open_database(const std::string& path, uint64_t dim) {
  OpenOptions o;
  o.dim = dim;
  return Database<T>::open(path, o);
}

// n vectors of `dim` floats, uniform in [-1, 1), seeded.
inline std::vector<std::vector<float>> random_vectors(uint64_t n, uint64_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = u(rng);
  }
  return out;
}

// Builds a QuIVer index over every live node of the store (its vectors as
// f32, in slot order) and installs it, under the store write lock.
template <typename T>
void install_quiver_index(Database<T>& db) {
  LockedStore<T>& locked = *db.store();
  auto guard = write_lock_recover(locked.lock);
  MemTable<T>& table = *locked.table;
  std::vector<float> vectors, buffer;
  std::vector<uint64_t> ids, slots;
  for (uint64_t s = 0; s < table.slot_count(); ++s) {
    if (!table.read_slot_f32(s, buffer)) continue;
    ids.push_back(table.slot_to_id()[s]);
    slots.push_back(s);
    vectors.insert(vectors.end(), buffer.begin(), buffer.end());
  }
  QuiverIndex index(table.dim(), QuiverBuildParams{});
  if (!ids.empty()) index.build_from_vectors(vectors, ids, slots);
  table.quiver_index_mut() = std::move(index);
}

// What a database's first search does before it scans: the vector pool
// computes its squared norms and keeps them from then on.
template <typename T>
void keep_vector_norms(Database<T>& db) {
  auto guard = write_lock_recover(db.store()->lock);
  db.store()->table->vec_pool().compute_norms();
}

// Runs `f(const MemTable<T>&)` under the store read lock.
template <typename T, class F>
decltype(auto) with_store(Database<T>& db, F&& f) {
  auto guard = read_lock_recover(db.store()->lock);
  return std::forward<F>(f)(static_cast<const MemTable<T>&>(*db.store()->table));
}

}  // namespace zorvanedb::test
