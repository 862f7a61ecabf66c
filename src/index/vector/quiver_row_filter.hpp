// The test of a graph row's entries against a visited bitset, eight entries
// at a time, shared by the layer-0 walks of the search and of the build.
//
// Contract
// - row_filter_usable(): whether list_open_entries may run: the processor
//   has AVX-512 F and VL and ZORVANE_NO_AVX512 is not on (both read once per
//   process).
// - list_open_entries(entries, count, limit, visited, open): writes to
//   `open`, in row order, every entry of entries[0 .. count) that is below
//   `limit` and whose bit in `visited` is clear, and returns how many. The
//   bitset is only read, so an entry repeated in the row is listed each time
//   its bit was clear. Needs count <= kFilteredRowEntries and room for
//   kOpenEntriesCapacity entries in `open` (groups of eight are stored
//   whole); reads only entries[0 .. count) and the bitset words of the listed
//   and skipped entries below `limit`. Inlined only into a function compiled
//   for AVX-512 F and VL, and called only where row_filter_usable().
// - list_open_entries_portable(entries, count, limit, visited, open): the
//   same list on any processor, one entry at a time without a branch on its
//   bit (each entry is written at the list's end and counted only when
//   open). Needs room for `count` entries in `open`; reads only
//   entries[0 .. count) and the bitset words of the entries below `limit`
//   (word 0 for the others, and none when `limit` is 0).
// - copy_row_entries(entries, count, out): copies entries[0 .. count)
//   (count <= kFilteredRowEntries) to out eight at a time, for a row that
//   other threads may be writing. Each group is one masked 32-byte load,
//   written as asm so that the compiler takes it as one read that it may
//   neither repeat nor split, as it takes a relaxed atomic load; the
//   processor reads each aligned word of it whole, so every entry copied is
//   a word some writer stored. Words past `count` are not read; the group
//   holding them is stored whole, with zeros there, so `out` holds count
//   rounded up to eight. Same conditions of use as list_open_entries.
//
// Why: most entries of a row a walk expands were visited already, and which
// ones are new follows no pattern, so a test of one entry at a time
// mispredicts its branch about once per new entry. A bit set before the row
// stays set through it, so a caller that runs its one-by-one marking over
// the open list alone (still testing each bit, for the repeats) marks the
// same entries, in the same order, as over the whole row.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "common/platform.hpp"
#include "index/vector/vector_switches.hpp"

namespace zorvanedb {

// The longest row list_open_entries takes (a row holds at most 4M entries:
// 64 at the default M of 16); a walk takes a longer one one entry at a time.
inline constexpr uint64_t kFilteredRowEntries = 128;
// The room an open list needs: the longest row and a spare group of eight.
inline constexpr size_t kOpenEntriesCapacity = kFilteredRowEntries + 8;

inline bool row_filter_usable() {
  return !no_avx512_switch() && cpu_features().avx512f && cpu_features().avx512vl;
}

[[gnu::always_inline, gnu::target("avx512f,avx512vl")]] inline size_t list_open_entries(const uint32_t* entries,
                                                                                        uint64_t count, uint32_t limit,
                                                                                        const uint64_t* visited,
                                                                                        uint32_t* open) {
  size_t listed = 0;
  const __m512i bound = _mm512_set1_epi64(static_cast<long long>(limit));
  const __m512i low_bits = _mm512_set1_epi64(63);
  const __m512i one = _mm512_set1_epi64(1);
  const auto* words = reinterpret_cast<const long long*>(visited);
  for (uint64_t k = 0; k < count; k += 8) {
    const __mmask8 lanes = count - k >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << (count - k)) - 1);
    const __m256i narrow = _mm256_maskz_loadu_epi32(lanes, entries + k);
    const __m512i x = _mm512_maskz_cvtepu32_epi64(lanes, narrow);
    const __mmask8 named = _mm512_mask_cmplt_epu64_mask(lanes, x, bound);
    const __m512i word = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), named,
                                                     _mm512_maskz_srli_epi64(named, x, 6), words, 8);
    const __m512i bit = _mm512_maskz_and_epi64(named, x, low_bits);
    const __mmask8 set = _mm512_mask_test_epi64_mask(named, _mm512_maskz_srlv_epi64(named, word, bit), one);
    const __mmask8 clear = static_cast<__mmask8>(named & ~set);
    // A compress in the register and a whole store: a compress straight to
    // memory is far slower, and the lanes past the new ones are overwritten
    // or ignored.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(open + listed), _mm256_maskz_compress_epi32(clear, narrow));
    listed += static_cast<size_t>(std::popcount(static_cast<unsigned>(clear)));
  }
  return listed;
}

inline size_t list_open_entries_portable(const uint32_t* entries, uint64_t count, uint32_t limit,
                                         const uint64_t* visited, uint32_t* open) {
  if (limit == 0) return 0;
  size_t listed = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const uint32_t x = entries[k];
    const uint64_t named = x < limit ? 1 : 0;
    // An entry past the limit reads word 0 and is not counted.
    const uint32_t at = named != 0 ? x : 0;
    const uint64_t clear = ~(visited[at >> 6] >> (at & 63)) & named;
    open[listed] = x;
    listed += static_cast<size_t>(clear & 1);
  }
  return listed;
}

[[gnu::always_inline, gnu::target("avx512f,avx512vl")]] inline void copy_row_entries(const uint32_t* entries,
                                                                                       uint64_t count, uint32_t* out) {
  for (uint64_t k = 0; k < count; k += 8) {
    const __mmask8 lanes = count - k >= 8 ? __mmask8{0xFF} : static_cast<__mmask8>((1u << (count - k)) - 1);
    __m256i group;
    asm volatile("vmovdqu32 %1, %0%{%2%}%{z%}"
                 : "=x"(group)
                 : "m"(*reinterpret_cast<const uint32_t(*)[8]>(entries + k)), "Yk"(lanes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), group);
  }
}

}  // namespace zorvanedb
