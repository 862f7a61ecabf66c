/*
 * Compares radix_sort_by_key with std::stable_sort over a table of key distributions. Each case is
 * sorted twice: first as records that carry their input position, which shows whether equal keys
 * keep their order, then as bare shuffled keys. The sorted records from the first pass supply the
 * expected keys for the second.
 */
#include "common/radix_sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb {
namespace {

using Record = std::pair<uint64_t, uint32_t>;  // (key, input position)

// Against std::stable_sort by key, over inputs that exercise each branch:
// short inputs, keys varying only in low bytes, only in high bytes, in
// every byte, all equal, many repeats (stability), already sorted (with
// repeats, and sorted but for its last key) and reversed input.
TEST(RadixSortTest, SameOrderAsAStableSortByKey) {
  struct Case {
    std::string name;
    size_t n;
    // The unary + in the table turns each captureless lambda into this plain function pointer.
    // Draws that ignore the generator build their key from i alone.
    uint64_t (*draw)(std::mt19937_64&, size_t i);
  };
  const std::vector<Case> cases = {
      {"short", 100, +[](std::mt19937_64& r, size_t) { return r() % 50; }},
      {"at the threshold", 256, +[](std::mt19937_64& r, size_t) { return r() % 1000; }},
      {"low bytes", 5000, +[](std::mt19937_64& r, size_t) { return 1 + r() % 100'000; }},
      {"high bytes only", 5000, +[](std::mt19937_64& r, size_t) { return (r() % 7) << 56 | 0x00ff00ff; }},
      {"every byte", 5000, +[](std::mt19937_64& r, size_t) { return r(); }},
      {"all equal", 3000, +[](std::mt19937_64&, size_t) { return uint64_t{42}; }},
      {"few distinct", 4000, +[](std::mt19937_64& r, size_t) { return static_cast<uint64_t>((r() % 3) * 0x0101010101010101ull); }},
      {"ascending", 3000, +[](std::mt19937_64&, size_t i) { return uint64_t{i} * 3; }},
      {"descending", 3000, +[](std::mt19937_64&, size_t i) { return ~uint64_t{0} - i; }},
      {"ascending runs of equal keys", 3000, +[](std::mt19937_64&, size_t i) { return uint64_t{i / 7}; }},
      {"ascending but the last", 3000, +[](std::mt19937_64&, size_t i) { return i == 2999 ? 0 : 5 + uint64_t{i}; }},
  };
  std::mt19937_64 rng(7);
  // Shared by all cases, so the sort also meets a scratch buffer left over from inputs of other
  // sizes.
  std::vector<Record> scratch;
  for (const Case& c : cases) {
    std::vector<Record> records;
    for (size_t i = 0; i < c.n; ++i) records.emplace_back(c.draw(rng, i), static_cast<uint32_t>(i));
    std::vector<Record> want = records;
    // Compares keys only, so ties stay in input order; whole pairs compared below then expose any
    // reordering of equal keys.
    std::stable_sort(want.begin(), want.end(), [](const Record& a, const Record& b) { return a.first < b.first; });
    radix_sort_by_key(records, scratch, [](const Record& r) { return r.first; });
    EXPECT_EQ(records, want) << c.name;

    std::vector<uint64_t> keys;
    for (const Record& r : want) keys.push_back(r.first);
    // The keys were copied from sorted records, so without the shuffle this pass would see only
    // ordered input.
    std::shuffle(keys.begin(), keys.end(), rng);
    std::vector<uint64_t> key_scratch;
    radix_sort_by_key(keys, key_scratch, [](uint64_t k) { return k; });
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << c.name;
    // Being sorted is not enough, since a lost or duplicated key could still leave an ordered
    // list. Only the first mismatch is reported.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != want[i].first) {
        ADD_FAILURE() << c.name << " key " << i;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb
