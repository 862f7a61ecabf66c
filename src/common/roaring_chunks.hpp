// RoaringChunkReader: the ids of a 64-bit roaring set in ascending order,
// read a block at a time.
//
// Why: the set's own iterator calls into the library once per id (and
// compares iterators through a dereference per step), which costs more than
// a scan spends on many of the ids it walks. The reader fills a caller's
// buffer with one library call per block of up to kBlock ids of one 32-bit
// bitmap; a bitmap whose ids have no gap (the live ids of a store that has
// deleted none) is counted out without the library.
//
// Contract: read() gives the next ids, ascending, exactly those the set's
// iterator would give next; fewer than asked only once the set is
// exhausted, and done() is true exactly when no id is left. The set must
// not change while a reader over it is in use. Threading as for any const
// read of the set.
#pragma once

#include <roaring/roaring64map.hh>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvanedb {

// The library's forward iterator keeps its position in protected members;
// the reader derives from it to continue from there in blocks.
class RoaringChunkReader : private Roaring64MapSetBitForwardIterator {
 public:
  static constexpr size_t kBlock = 256;

  explicit RoaringChunkReader(const Roaring64Map& set) : Roaring64MapSetBitForwardIterator(set) { enter_bitmap(); }

  bool done() const { return map_iter == map_end; }

  // Writes the next min(out.size(), ids left) ids to out; returns how many.
  size_t read(std::span<uint64_t> out) {
    size_t n = 0;
    std::array<uint32_t, kBlock> low;
    while (n < out.size() && map_iter != map_end) {
      const uint64_t high = static_cast<uint64_t>(map_iter->first) << 32;
      if (run_left_ != 0) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(out.size() - n, run_left_));
        for (size_t k = 0; k < count; ++k) out[n + k] = high | (run_next_ + k);
        n += count;
        run_next_ += count;
        run_left_ -= count;
        if (run_left_ == 0) next_bitmap();
        continue;
      }
      const uint32_t want = static_cast<uint32_t>(std::min(out.size() - n, kBlock));
      const uint32_t got = roaring_read_uint32_iterator(&i, low.data(), want);
      for (uint32_t k = 0; k < got; ++k) out[n + k] = high | low[k];
      n += got;
      if (!i.has_value) next_bitmap();
    }
    return n;
  }

 private:
  // A drained bitmap hands over to the next one that holds an id.
  void next_bitmap() {
    do {
      ++map_iter;
      if (map_iter == map_end) return;
      roaring_init_iterator(&map_iter->second.roaring, &i);
    } while (!i.has_value);
    enter_bitmap();
  }
  // At the first id of a bitmap: one whose ids have no gap (a store that
  // has deleted none) is counted out rather than read through the library.
  void enter_bitmap() {
    if (map_iter == map_end) return;
    const roaring_bitmap_t* bitmap = &map_iter->second.roaring;
    const uint64_t count = roaring_bitmap_get_cardinality(bitmap);
    if (roaring_bitmap_maximum(bitmap) - uint64_t{i.current_value} + 1 == count) {
      run_next_ = i.current_value;
      run_left_ = count;
    }
  }

  // The ids of a gapless bitmap not read yet: run_next_ and on (no run
  // when run_left_ is 0).
  uint64_t run_next_ = 0;
  uint64_t run_left_ = 0;
};

}  // namespace zorvanedb
