#include "common/block_lookup.hpp"

#include "common/hash_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

// Against a plain loop of map[key] updates: tables that start empty (every
// block inserts and the table grows inside blocks), full of the keys (no
// insertion), mixed, with tombstones from erased keys, and item counts on
// and off the block size. The update depends on the value found, so a
// value reached in the wrong entry or created twice shows.
TEST(BlockLookupTest, UpdatesAsAPlainLoopWould) {
  struct Case {
    std::string name;
    size_t present;  // keys already in the table before the updates
    size_t items;
    size_t erased;   // of the present keys, erased again first
  };
  const std::vector<Case> cases = {
      {"empty table", 0, 1000, 0}, {"all present", 1000, 1000, 0}, {"half present", 500, 1000, 0},
      {"one block", 0, 16, 0},     {"partial block", 3, 37, 0},    {"tombstones", 800, 1000, 400},
      {"no items", 10, 0, 0},
  };
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    std::vector<uint64_t> keys(c.items);
    for (size_t i = 0; i < c.items; ++i) keys[i] = 1 + i * 7919;
    HashMap<uint64_t, uint64_t> blocked;
    HashMap<uint64_t, uint64_t> plain;
    for (size_t i = 0; i < c.present && i < keys.size(); ++i) {
      blocked[keys[i]] = plain[keys[i]] = rng() % 100;
    }
    for (size_t i = 0; i < c.erased; ++i) {
      blocked.erase(keys[i]);
      plain.erase(keys[i]);
    }
    std::shuffle(keys.begin(), keys.end(), rng);
    uint64_t step = 0;
    const auto update = [&](uint64_t& v) { v = v * 3 + ++step; };
    update_in_blocks(blocked, std::span<const uint64_t>(keys), [](uint64_t k) { return k; },
                     [&](uint64_t, uint64_t& v) { update(v); });
    step = 0;
    for (uint64_t k : keys) update(plain[k]);
    EXPECT_EQ(blocked, plain) << c.name;
  }
}

}  // namespace
}  // namespace zorvanedb
