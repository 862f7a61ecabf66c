// Shared by the payload cache's concurrency tests.
#pragma once

#include "storage/memtable/payload_store.hpp"

#include <cstdint>
#include <random>

namespace zorvanedb::test {

// The writer's side of a concurrency test: 20,000 random operations on ids
// 1..ids (80 % an insert of value_of(id) at cost 1 to 3 under `budget`,
// 19 % an erase, 1 % a reset), while readers look the same ids up.
template <class ValueOf>
void churn_payload_cache(PayloadCache& cache, uint64_t seed, NodeId ids, uint64_t budget, ValueOf value_of) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    const NodeId id = 1 + rng() % ids;
    const unsigned op = rng() % 100;
    if (op < 80) {
      cache.insert(id, value_of(id), 1 + rng() % 3, budget);
    } else if (op < 99) {
      cache.erase(id);
    } else {
      cache.reset();
    }
  }
}

}  // namespace zorvanedb::test
