// Shared by the vector-index tests: seeded vectors, a float database filled
// with nodes 1..n and an index built over them through the store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "database/database.hpp"
#include "test_util.hpp"

namespace zorvanedb::test {

// Vectors from a fixed seed, one per id (mixed signs, never all zero).
inline std::vector<float> seeded_vector(uint64_t dim, uint64_t id) {
  std::mt19937_64 rng(id * 7919 + 13);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(dim));
  for (float& x : v) x = normal(rng);
  return v;
}

// Messages of the store's discard events.
inline constexpr const char* kDirtyDiscardText =
    "QuIVer 索引增量变更超过 25%，已丢弃，下次搜索前将自动重建 (QuIVer index exceeded 25% dirty changes and was "
    "discarded; it will rebuild before the next search)";
inline constexpr const char* kDegradedDiscardText =
    "QuIVer 索引退化超过 25%，已丢弃，下次搜索前将自动重建 (QuIVer index exceeded 25% degradation and was discarded; "
    "it will rebuild before the next search)";

// The messages of captured events at `level` on `target`.
inline std::vector<std::string> messages_at(const std::vector<log::CapturedEvent>& events, log::Level level,
                                            const std::string& target) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.level == level && e.target == target) out.push_back(e.message);
  }
  return out;
}

template <typename T = float>
class QuiverDatabaseTest : public TempDirTest {
 protected:
  static constexpr uint64_t kDim = 8;

  std::unique_ptr<Database<T>> open_db(const OpenOptions& extra = {}) {
    OpenOptions o = extra;
    o.dim = kDim;
    return Database<T>::open(path("db"), o);
  }

  static std::vector<T> vec(uint64_t id) {
    const std::vector<float> f = seeded_vector(kDim, id);
    if constexpr (std::is_same_v<T, float>) {
      return f;
    } else {
      std::vector<T> out;
      for (float x : f) out.push_back(static_cast<T>(x > 0 ? 1000 * x : 0));
      return out;
    }
  }

  static void insert_range(Database<T>& db, uint64_t first, uint64_t last) {
    for (uint64_t id = first; id <= last; ++id) db.insert_with_id(id, vec(id), PayloadArg{Json{{"i", id}}});
  }

  // Builds the store's index over its live nodes; returns its node count.
  static uint64_t build_index(Database<T>& db) {
    WriteGuard lock = write_lock_recover(db.store()->lock);
    return db.store()->table->rebuild_quiver_index();
  }

  // Runs f(const std::optional<QuiverIndex>&) under the store read lock.
  template <class F>
  static auto with_index(Database<T>& db, F&& f) {
    ReadGuard lock = read_lock_recover(db.store()->lock);
    return f(db.store()->table->quiver_index());
  }

  static bool has_index(Database<T>& db) {
    return with_index(db, [](const auto& q) { return q.has_value(); });
  }
};

}  // namespace zorvanedb::test
