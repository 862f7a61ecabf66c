// RoaringChunkReader against the set's own iterator: the same ids in the
// same order, whatever the block sizes asked, over sets whose 32-bit
// bitmaps hold arrays, bitmaps and runs, empty bitmaps left by removals,
// and ids on both sides of every 2^32 boundary.
#include "common/roaring_chunks.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zorvanedb {
namespace {

std::vector<uint64_t> iterated(const Roaring64Map& set) {
  std::vector<uint64_t> ids;
  for (auto it = set.begin(); it != set.end(); ++it) ids.push_back(*it);
  return ids;
}

std::vector<uint64_t> read_in_blocks(const Roaring64Map& set, const std::vector<size_t>& sizes) {
  RoaringChunkReader reader(set);
  std::vector<uint64_t> ids;
  std::vector<uint64_t> buf;
  for (size_t step = 0; !reader.done(); ++step) {
    const size_t want = sizes[step % sizes.size()];
    buf.assign(want, 0);
    const size_t got = reader.read(buf);
    EXPECT_LE(got, want);
    // Short only at the end.
    if (got < want) {
      EXPECT_TRUE(reader.done());
    }
    ids.insert(ids.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  }
  buf.assign(8, 0);
  EXPECT_EQ(reader.read(buf), 0u);
  return ids;
}

Roaring64Map random_set(std::mt19937_64& rng) {
  Roaring64Map set;
  const uint64_t highs[] = {0, 1, 7, 0xFFFFFFFEull};
  for (uint64_t high : highs) {
    switch (rng() % 5) {
      case 0: break;  // none under this high word
      case 1:          // sparse: an array container
        for (int k = 0; k < 50; ++k) set.add((high << 32) | (rng() % 200000));
        break;
      case 2:  // dense: a bitmap container
        for (int k = 0; k < 9000; ++k) set.add((high << 32) | (rng() % 70000));
        break;
      case 3: {  // a run, then the bitmap compressed to runs
        const uint64_t from = rng() % 100000;
        const uint64_t to = from + 5000 + rng() % 70000;
        for (uint64_t v = from; v < to; ++v) set.add((high << 32) | v);
        set.runOptimize();
        break;
      }
      default:  // every id of a bitmap removed again: an empty bitmap stays
        set.add((high << 32) | 5);
        set.remove((high << 32) | 5);
        break;
    }
  }
  if (rng() % 2) {  // both sides of a boundary
    set.add(uint64_t{0xFFFFFFFF});
    set.add(uint64_t{0x100000000});
  }
  return set;
}

TEST(RoaringChunkReaderTest, ReadsTheIteratorsIdsInAnyBlockSizes) {
  std::mt19937_64 rng(41);
  const std::vector<std::vector<size_t>> block_sizes = {{1}, {3, 64, 1}, {64}, {255, 256, 257}, {100000}};
  for (int round = 0; round < 60; ++round) {
    const Roaring64Map set = random_set(rng);
    const std::vector<uint64_t> want = iterated(set);
    for (const std::vector<size_t>& sizes : block_sizes) {
      ASSERT_EQ(read_in_blocks(set, sizes), want) << "round " << round << " first size " << sizes.front();
    }
  }
}

// Bitmaps whose ids have no gap are counted out rather than read through
// the library: the same ids, also where a gapless bitmap meets a gapped
// one, ends at a 2^32 boundary, or holds a single id, and where one
// removed id leaves a gap.
TEST(RoaringChunkReaderTest, GaplessBitmapsGiveTheIteratorsIds) {
  auto range = [](Roaring64Map& set, uint64_t from, uint64_t to) {
    for (uint64_t v = from; v < to; ++v) set.add(v);
  };
  std::vector<Roaring64Map> sets(6);
  range(sets[0], 1, 100001);                                   // a store's live ids, none deleted
  range(sets[1], 0xFFFFFFFFull - 700, 0x100000000ull + 900);   // across a boundary
  range(sets[2], 1, 5000);
  sets[2].add((uint64_t{3} << 32) | 17);                       // then a lone id
  sets[2].add((uint64_t{4} << 32) | 17);                       // then two with a gap
  sets[2].add((uint64_t{4} << 32) | 40);
  range(sets[3], 1, 70000);
  sets[3].remove(uint64_t{40000});                             // one gap
  range(sets[4], uint64_t{5} << 32, (uint64_t{5} << 32) + 66000);
  sets[4].runOptimize();
  sets[5].add(uint64_t{0xFFFFFFFF});                           // the last id of a bitmap alone
  sets[5].add(~uint64_t{0});                                   // and the last id of all
  const std::vector<std::vector<size_t>> block_sizes = {{1}, {3, 64, 1}, {255, 256, 257}, {65536}, {100000}};
  for (size_t k = 0; k < sets.size(); ++k) {
    const std::vector<uint64_t> want = iterated(sets[k]);
    for (const std::vector<size_t>& sizes : block_sizes) {
      ASSERT_EQ(read_in_blocks(sets[k], sizes), want) << "set " << k << " first size " << sizes.front();
    }
  }
}

TEST(RoaringChunkReaderTest, EmptySetsAreDoneAtOnce) {
  Roaring64Map empty;
  EXPECT_TRUE(RoaringChunkReader(empty).done());
  Roaring64Map emptied;
  emptied.add(uint64_t{3} << 32);
  emptied.remove(uint64_t{3} << 32);
  RoaringChunkReader reader(emptied);
  EXPECT_TRUE(reader.done());
  std::vector<uint64_t> buf(4);
  EXPECT_EQ(reader.read(buf), 0u);
}

}  // namespace
}  // namespace zorvanedb
