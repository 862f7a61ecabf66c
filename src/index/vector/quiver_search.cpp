// The read-only searches of QuiverIndex (declared in quiver.hpp).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>

#include "common/check.hpp"
#include "index/vector/bq_distance.hpp"
#include "index/vector/quiver.hpp"
#include "index/vector/quiver_heap.hpp"
#include "index/vector/quiver_row_filter.hpp"
#include "index/vector/quiver_thread_search.hpp"

namespace zorvanedb {
namespace {

inline bool test_and_set(uint64_t* words, uint32_t i) {
  uint64_t& w = words[i >> 6];
  const uint64_t bit = uint64_t{1} << (i & 63);
  if (w & bit) return false;
  w |= bit;
  return true;
}

}  // namespace

uint32_t QuiverIndex::greedy_descent(const BqQueryCode& query, uint32_t start, uint64_t top, uint64_t bottom) const {
  ZV_CHECK(start < node_count, "QuIVer search entry out of range");
  uint32_t current = start;
  const uint64_t low = bottom < 1 ? 1 : bottom;
  for (uint64_t level = top; level >= low; --level) {
    if (level - 1 < upper_layers.size()) {
      uint32_t d = bq_distance(codes, current, query, dim);
      for (;;) {
        const auto& list = upper_layers[level - 1][current];
        bool moved = false;
        for (const uint32_t x : list) {
          if (x >= node_count) continue;
          const uint32_t dx = bq_distance(codes, x, query, dim);
          if (dx < d) {
            d = dx;
            current = x;
            moved = true;
          }
        }
        if (!moved) break;
      }
    }
    if (level == low) break;
  }
  return current;
}

std::vector<QuiverCandidate> QuiverIndex::search_upper_layer(const BqQueryCode& query, uint64_t level, uint32_t entry,
                                                             uint64_t ef, std::span<uint64_t> visited) const {
  if (level == 0 || level > upper_layers.size()) return {};
  ZV_CHECK(entry < node_count, "QuIVer search entry out of range");
  ZV_CHECK(visited.size() >= (node_count + 63) / 64, "QuIVer visited set too small");
  std::fill(visited.begin(), visited.end(), 0);
  const auto& layer = upper_layers[level - 1];
  const size_t width = quiver_clamp_ef(ef, node_count);
  CandidateBeam beam(width, node_count);
  auto score = [&](uint32_t i) { return static_cast<float>(bq_distance(codes, i, query, dim)); };
  beam.run(
      entry, score, [&](uint32_t i) { return test_and_set(visited.data(), i); },
      [&](uint32_t c, auto&& visit) {
        for (const uint32_t x : layer[c]) {
          if (x < node_count) visit(x);
        }
      });
  return beam.take_sorted();
}

namespace {

// Heap keys of the walk: distance << 32 | index orders as (distance, index).
inline uint64_t walk_key(uint32_t distance, uint32_t index) { return (uint64_t{distance} << 32) | index; }
inline uint32_t key_distance(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
inline uint32_t key_index(uint64_t key) { return static_cast<uint32_t>(key); }

// Asks for every cache line of `bytes` bytes from p.
inline void prefetch_bytes(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(c + b);
  __builtin_prefetch(c + bytes - 1);
}

// Sorts keys distance << 32 | index ascending, as std::sort would (the keys
// are distinct: one per index). Short lists are sorted directly; longer ones
// by bytes, least significant first, of (distance << b) | index, b the bits
// of the largest index: a comparison sort mispredicts a branch at about every
// other comparison, a byte pass has none. A pass whose byte is the same in
// every key moves nothing and is skipped. `spare` is a buffer of the pass.
void sort_walk_keys(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare) {
  if (keys.size() < 64) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  uint64_t any_index = 0, any_distance = 0;
  for (const uint64_t key : keys) {
    any_index |= key & 0xFFFFFFFFu;
    any_distance |= key >> 32;
  }
  const int index_bits = std::bit_width(any_index);
  const int bits = index_bits + std::bit_width(any_distance);
  if (bits > 64) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  for (uint64_t& key : keys) key = ((key >> 32) << index_bits) | (key & 0xFFFFFFFFu);
  spare.resize(keys.size());
  uint64_t* from = keys.data();
  uint64_t* to = spare.data();
  for (int shift = 0; shift < bits; shift += 8) {
    uint32_t count[256] = {};
    for (size_t j = 0; j < keys.size(); ++j) ++count[(from[j] >> shift) & 0xFF];
    if (count[(from[0] >> shift) & 0xFF] == keys.size()) continue;
    uint32_t start = 0;
    for (uint32_t& c : count) {
      const uint32_t here = c;
      c = start;
      start += here;
    }
    for (size_t j = 0; j < keys.size(); ++j) to[count[(from[j] >> shift) & 0xFF]++] = from[j];
    std::swap(from, to);
  }
  const uint64_t index_mask = index_bits == 0 ? 0 : ~uint64_t{0} >> (64 - index_bits);
  for (size_t j = 0; j < keys.size(); ++j) keys[j] = ((from[j] >> index_bits) << 32) | (from[j] & index_mask);
}

// Marks the entries of one row that name a node (below `limit`) not yet in
// `visited`, in row order (a repeated entry is marked once), lists each word
// that goes from 0 to non-zero in `touched`, asks for each new entry's code
// and writes the new entries to `fresh`; returns how many. Most entries of a
// row were visited already, so the test of one is a handful of
// instructions. kOneLine: every code lies within one cache line.
template <bool kOneLine>
[[gnu::always_inline]] inline size_t mark_entries(const uint32_t* entries, uint64_t count, uint32_t limit,
                                                  uint64_t* visited, std::vector<uint64_t>& touched,
                                                  const uint64_t* codes, uint64_t code_words, size_t code_bytes,
                                                  uint32_t* fresh) {
  size_t added = 0;
  for (const uint32_t* at = entries, *const end = entries + count; at != end; ++at) {
    const uint32_t x = *at;
    if (x >= limit) continue;
    const uint64_t word = visited[x >> 6];
    if ((word >> (x & 63)) & 1) continue;
    if (word == 0) touched.push_back(x >> 6);
    visited[x >> 6] = word | (uint64_t{1} << (x & 63));
    const uint64_t* code = codes + static_cast<size_t>(x) * code_words;
    if constexpr (kOneLine) {
      __builtin_prefetch(code);
    } else {
      prefetch_bytes(code, code_bytes);
    }
    fresh[added++] = x;
  }
  return added;
}

// mark_entries in a function of its own, which keeps the walk's other
// state out of its registers.
template <bool kOneLine>
[[gnu::noinline]] size_t mark_new_entries(const uint32_t* entries, uint64_t count, uint32_t limit, uint64_t* visited,
                                          std::vector<uint64_t>& touched, const uint64_t* codes, uint64_t code_words,
                                          size_t code_bytes, uint32_t* fresh) {
  return mark_entries<kOneLine>(entries, count, limit, visited, touched, codes, code_words, code_bytes, fresh);
}

// mark_new_entries with the row test of eight entries at a time first (see
// quiver_row_filter.hpp): only the entries whose bit was clear before the
// row go through the plain marking, which spares it the test, and the
// mispredicted branch, of every visited entry. A row longer than the test
// takes goes the plain way.
template <bool kOneLine>
[[gnu::noinline, gnu::target("avx512f,avx512vl")]] size_t mark_new_entries_avx512(
    const uint32_t* entries, uint64_t count, uint32_t limit, uint64_t* visited, std::vector<uint64_t>& touched,
    const uint64_t* codes, uint64_t code_words, size_t code_bytes, uint32_t* fresh) {
  if (count > kFilteredRowEntries) {
    return mark_entries<kOneLine>(entries, count, limit, visited, touched, codes, code_words, code_bytes, fresh);
  }
  alignas(64) uint32_t open[kOpenEntriesCapacity];
  const size_t listed = list_open_entries(entries, count, limit, visited, open);
  return mark_entries<kOneLine>(open, listed, limit, visited, touched, codes, code_words, code_bytes, fresh);
}

// Asks for the codes of the entries of a row not visited yet, without
// marking anything: the row of the candidate expected next, whose codes
// then load while the current row is scored. Those entries go to `open`
// (room for kOpenEntriesCapacity) and their count is returned: when that
// candidate does come next, nothing has been marked since, so its marking
// starts from this list instead of testing the row again. A row longer than
// the test takes is left alone (kNoOpenList).
constexpr size_t kNoOpenList = SIZE_MAX;
[[gnu::noinline, gnu::target("avx512f,avx512vl")]] size_t prefetch_open_codes_avx512(
    const uint32_t* entries, uint64_t count, uint32_t limit, const uint64_t* visited, const uint64_t* codes,
    uint64_t code_words, size_t code_bytes, uint32_t* open) {
  if (count > kFilteredRowEntries) return kNoOpenList;
  const size_t listed = list_open_entries(entries, count, limit, visited, open);
  for (size_t j = 0; j < listed; ++j) prefetch_bytes(codes + static_cast<size_t>(open[j]) * code_words, code_bytes);
  return listed;
}

// prefetch_open_codes_avx512 on any processor: the same list, taken one
// entry at a time without a branch on its bit.
[[gnu::noinline]] size_t prefetch_open_codes(const uint32_t* entries, uint64_t count, uint32_t limit,
                                             const uint64_t* visited, const uint64_t* codes, uint64_t code_words,
                                             size_t code_bytes, uint32_t* open) {
  if (count > kFilteredRowEntries) return kNoOpenList;
  const size_t listed = list_open_entries_portable(entries, count, limit, visited, open);
  for (size_t j = 0; j < listed; ++j) prefetch_bytes(codes + static_cast<size_t>(open[j]) * code_words, code_bytes);
  return listed;
}

// The layer-0 walk. The visited bitset `visited` covers n bits; words that
// go from 0 to non-zero are listed in `touched`. Each expanded row is taken
// in three steps with the same outcome as visiting its entries one by one:
// the entries not visited yet are marked in row order (a repeated entry is
// marked once, as before) and their codes asked for, then all of them are
// scored in one call, then they are offered to the queues in row order.
// Candidates come out of a bucket queue in the order of a min-heap of
// (distance, index); the results are counted per distance, and every
// accepted key is listed, the `width` smallest of them being the results a
// bounded max-heap would have kept.
// With `ranked` false the results are left as the walk selected them: each
// with its Hamming distance, in no defined order (see
// quiver_walk_layer0_set).
[[gnu::flatten]] std::vector<QuiverCandidate> layer0_walk(const QuiverIndex& index, const BqQueryCode& query, uint32_t entry,
                                         uint64_t ef, uint64_t* visited, QuiverSearchScratch& s,
                                         bool ranked = true) {
  ZV_CHECK(entry < index.node_count, "QuIVer search entry out of range");
  const uint64_t n = index.node_count;
  const uint64_t words = index.codes.words_per_code();
  const uint64_t code_words = 2 * words;
  const size_t code_bytes = static_cast<size_t>(code_words) * 8;
  const uint64_t* codes = index.codes.code(0);
  alignas(64) uint64_t q[2 * kBqMaxWords];
  std::copy_n(query.sign.data(), words, q);
  std::copy_n(query.strong.data(), words, q + words);
  const BqRowHamming score = bq_row_hamming_kernel(words);

  const size_t width = quiver_clamp_ef(ef, n);
  const uint64_t stride = index.layer0_stride;
  const uint32_t* layer0 = index.layer0.data();
  const uint32_t max_distance = static_cast<uint32_t>(code_words * 64);
  QuiverBucketQueue& candidates = s.queue;
  QuiverResultCount& held = s.held;
  std::vector<uint64_t>& accepted = s.accepted;
  std::vector<uint64_t>& touched = s.touched;
  candidates.reset(max_distance);
  held.reset(max_distance);
  accepted.clear();
  if (s.fresh.size() < stride) {
    s.fresh.resize(static_cast<size_t>(stride));
    s.distances.resize(static_cast<size_t>(stride));
  }
  uint32_t* fresh = s.fresh.data();
  uint32_t* distances = s.distances.data();

  // n fits 32 bits (an index holds at most 2^32 - 2 nodes).
  const uint32_t node_limit = static_cast<uint32_t>(n);
  // Codes of 16, 32 or 64 bytes in the 64-byte aligned array never straddle
  // two cache lines, so one request brings a whole code.
  const bool code_in_one_line = code_bytes <= 64 && 64 % code_bytes == 0 &&
                                reinterpret_cast<std::uintptr_t>(codes) % 64 == 0;

  // Rows are tested eight entries at a time where the processor can
  // (unless the AVX-512 switch is off).
  const bool filter_rows = row_filter_usable();
  // The next candidate's codes are asked for one row early (see the loop),
  // on any processor and at any code size: codes of three cache lines and
  // more (dimension 768: 192 bytes) kept the walk waiting on their loads
  // after every row, and short codes (dimension 128: 32 bytes) still miss
  // the nearer caches, where the codes of a whole row add up to one wait.
  // The open entries the look-ahead listed, of the candidate with key
  // `ahead_key` (kNoAhead: none).
  constexpr uint64_t kNoAhead = ~uint64_t{0};
  alignas(64) uint32_t ahead_open[kOpenEntriesCapacity];
  size_t ahead_listed = 0;
  uint64_t ahead_key = kNoAhead;

  touched.push_back(entry >> 6);
  visited[entry >> 6] |= uint64_t{1} << (entry & 63);
  uint32_t first = 0;
  score(codes, words, q, &entry, 1, &first);
  candidates.push(first, entry);
  held.add(first);
  accepted.push_back(walk_key(first, entry));
  while (!candidates.empty()) {
    const uint64_t c = candidates.top();
    candidates.pop();
    if (held.size() >= width && key_distance(c) > held.worst()) break;
    // The next candidate's row is read right after this expansion: start
    // loading it now.
    if (!candidates.empty()) {
      const uint32_t* next = layer0 + static_cast<size_t>(key_index(candidates.top())) * stride;
      __builtin_prefetch(next);
      __builtin_prefetch(next + 16);
      __builtin_prefetch(next + 32);
    }
    const uint32_t* row = layer0 + static_cast<size_t>(key_index(c)) * stride;
    const uint64_t degree = std::min<uint64_t>(row[0], stride - 1);
    size_t count;
    if (c == ahead_key) {
      // The look-ahead of the expansion before listed this row's open
      // entries, and nothing was marked since.
      count = code_in_one_line ? mark_new_entries<true>(ahead_open, ahead_listed, node_limit, visited, touched, codes,
                                                        code_words, code_bytes, fresh)
                               : mark_new_entries<false>(ahead_open, ahead_listed, node_limit, visited, touched,
                                                         codes, code_words, code_bytes, fresh);
    } else if (filter_rows) {
      count = code_in_one_line ? mark_new_entries_avx512<true>(row + 1, degree, node_limit, visited, touched, codes,
                                                                code_words, code_bytes, fresh)
                               : mark_new_entries_avx512<false>(row + 1, degree, node_limit, visited, touched,
                                                                 codes, code_words, code_bytes, fresh);
    } else {
      count = code_in_one_line ? mark_new_entries<true>(row + 1, degree, node_limit, visited, touched, codes,
                                                        code_words, code_bytes, fresh)
                               : mark_new_entries<false>(row + 1, degree, node_limit, visited, touched, codes,
                                                         code_words, code_bytes, fresh);
    }
    // The codes of the candidate expected next load while this row is
    // scored (its own codes were asked for just above).
    ahead_key = kNoAhead;
    if (!candidates.empty()) {
      const uint64_t next_key = candidates.top();
      const uint32_t* next = layer0 + static_cast<size_t>(key_index(next_key)) * stride;
      const uint64_t next_degree = std::min<uint64_t>(next[0], stride - 1);
      ahead_listed = filter_rows ? prefetch_open_codes_avx512(next + 1, next_degree, node_limit, visited, codes,
                                                              code_words, code_bytes, ahead_open)
                                 : prefetch_open_codes(next + 1, next_degree, node_limit, visited, codes, code_words,
                                                       code_bytes, ahead_open);
      if (ahead_listed != kNoOpenList) ahead_key = next_key;
    }
    if (count == 0) continue;
    score(codes, words, q, fresh, count, distances);
    for (size_t j = 0; j < count; ++j) {
      const uint32_t d = distances[j];
      if (held.size() >= width && !(d < held.worst())) continue;
      candidates.push(d, fresh[j]);
      // An accepted node is a candidate for expansion, most often within a
      // few steps: its row (the lines read first, as for the next
      // candidate above) starts loading now, not when it reaches the top.
      const uint32_t* accepted_row = layer0 + static_cast<size_t>(fresh[j]) * stride;
      __builtin_prefetch(accepted_row);
      __builtin_prefetch(accepted_row + 16);
      __builtin_prefetch(accepted_row + 32);
      accepted.push_back(walk_key(d, fresh[j]));
      held.add(d);
      if (held.size() > width) held.drop_worst();
    }
  }

  // The results: every accepted key below the worst distance, and of those
  // at it the smallest indices, as many as are held.
  std::vector<uint64_t>& results = s.results;
  std::vector<uint64_t>& ties = s.ties;
  held.select(accepted, results, ties);
  candidates.clear();
  held.clear();
  std::vector<QuiverCandidate> out;
  out.reserve(results.size());
  if (!ranked) {
    for (const uint64_t key : results) out.push_back({static_cast<float>(key_distance(key)), key_index(key)});
    return out;
  }

  // The results rescored by the weighted distance, one kernel for all, and
  // ordered by (distance, index) as keys: the integer distances order as
  // their float forms.
  const BqPairWeighted weighted = bq_pair_weighted_kernel(words, index.dim);
  for (uint64_t& key : results) {
    const uint32_t i = key_index(key);
    key = walk_key(weighted(codes + static_cast<size_t>(i) * code_words, q, words, index.dim), i);
  }
  sort_walk_keys(results, ties);
  for (const uint64_t key : results) out.push_back({static_cast<float>(key_distance(key)), key_index(key)});
  return out;
}

// Every index marked in the touched words, ascending.
void collect_seen(const QuiverSearchScratch& s, const uint64_t* visited, std::vector<uint32_t>& seen) {
  std::vector<uint64_t> words(s.touched.begin(), s.touched.end());
  std::sort(words.begin(), words.end());
  seen.clear();
  for (const uint64_t w : words) {
    for (uint64_t bits = visited[w]; bits != 0; bits &= bits - 1) {
      seen.push_back(static_cast<uint32_t>(w * 64 + static_cast<uint64_t>(std::countr_zero(bits))));
    }
  }
}

}  // namespace

std::vector<QuiverCandidate> QuiverIndex::beam_search_layer0(const BqQueryCode& query, uint32_t entry, uint64_t ef,
                                                             std::span<uint64_t> visited) const {
  ZV_CHECK(visited.size() >= (node_count + 63) / 64, "QuIVer visited set too small");
  std::fill(visited.begin(), visited.end(), 0);
  // The walk's queues keep their storage per thread; `visited` is the
  // caller's, so only the touched list is cleared here.
  thread_local QuiverSearchScratch scratch;
  auto out = layer0_walk(*this, query, entry, ef, visited.data(), scratch);
  scratch.touched.clear();
  return out;
}

namespace {

// A layer-0 walk on the scratch's own visited words, cleared before (what
// an earlier walk left) and after it.
std::vector<QuiverCandidate> walk_on_scratch(const QuiverIndex& index, const BqQueryCode& query, uint32_t entry,
                                             uint64_t ef, QuiverSearchScratch& scratch,
                                             std::vector<uint32_t>* seen, bool ranked) {
  for (const uint64_t w : scratch.touched) scratch.visited[w] = 0;
  scratch.touched.clear();
  const size_t words = static_cast<size_t>((index.node_count + 63) / 64);
  if (scratch.visited.size() < words) scratch.visited.resize(words, 0);
  auto out = layer0_walk(index, query, entry, ef, scratch.visited.data(), scratch, ranked);
  if (seen != nullptr) collect_seen(scratch, scratch.visited.data(), *seen);
  // Leave the visited words clean for the next walk of this thread.
  for (const uint64_t w : scratch.touched) scratch.visited[w] = 0;
  scratch.touched.clear();
  return out;
}

}  // namespace

std::vector<QuiverCandidate> QuiverIndex::walk_layer0(const BqQueryCode& query, uint32_t entry, uint64_t ef,
                                                      QuiverSearchScratch& scratch,
                                                      std::vector<uint32_t>* seen) const {
  return walk_on_scratch(*this, query, entry, ef, scratch, seen, true);
}

std::vector<QuiverCandidate> quiver_walk_layer0_set(const QuiverIndex& index, const BqQueryCode& query, uint32_t entry,
                                                    uint64_t ef, QuiverSearchScratch& scratch) {
  return walk_on_scratch(index, query, entry, ef, scratch, nullptr, false);
}

std::vector<QuiverCandidate> QuiverIndex::beam_search_layer0_384(const BqQueryCode& query, uint32_t entry,
                                                                 uint64_t ef, QuiverSearchScratch& scratch) const {
  ZV_CHECK(dim == 384, "QuIVer 384 search on another dimension");
  return walk_layer0(query, entry, ef, scratch);
}

std::vector<uint32_t> QuiverIndex::live_sample(std::span<const uint64_t> ids) const {
  std::vector<uint32_t> live;
  live.reserve(ids.size());
  for (const uint64_t id : ids) {
    const auto it = id_to_index.find(id);
    if (it == id_to_index.end() || it->second >= node_count || tombstones[it->second] != 0) continue;
    live.push_back(it->second);
  }
  std::sort(live.begin(), live.end());
  live.erase(std::unique(live.begin(), live.end()), live.end());
  constexpr size_t kSample = 256;
  if (live.size() <= kSample) return live;
  std::vector<uint32_t> sample(kSample);
  const uint64_t last = live.size() - 1;
  for (size_t j = 0; j < kSample; ++j) sample[j] = live[j * last / (kSample - 1)];
  return sample;
}

std::optional<double> QuiverIndex::mean_consecutive_distance(std::span<const uint32_t> indices) const {
  if (indices.size() < 2) return std::nullopt;
  uint64_t sum = 0;
  for (size_t k = 0; k + 1 < indices.size(); ++k) {
    const uint64_t d = bq_distance(codes, indices[k], indices[k + 1], dim);
    sum = sum > std::numeric_limits<uint64_t>::max() - d ? std::numeric_limits<uint64_t>::max() : sum + d;
  }
  return static_cast<double>(sum) / static_cast<double>(indices.size() - 1);
}

std::optional<std::pair<double, uint64_t>> QuiverIndex::filter_spread_ratio(std::span<const uint64_t> ids) const {
  const std::vector<uint32_t> a = live_sample(ids);
  // Every id the map knows, in internal-index order.
  std::vector<std::pair<uint32_t, uint64_t>> known;
  known.reserve(id_to_index.size());
  for (const auto& [id, index] : id_to_index) known.emplace_back(index, id);
  std::sort(known.begin(), known.end());
  std::vector<uint64_t> all_ids;
  all_ids.reserve(known.size());
  for (const auto& k : known) all_ids.push_back(k.second);
  const std::vector<uint32_t> b = live_sample(all_ids);
  const auto ma = mean_consecutive_distance(a);
  const auto mb = mean_consecutive_distance(b);
  if (!ma || !mb) return std::nullopt;
  double ratio = 1.0;
  if (*mb > 2.220446049250313e-16) ratio = std::clamp(*ma / *mb, 0.25, 4.0);
  return std::make_pair(ratio, static_cast<uint64_t>(a.size()));
}

}  // namespace zorvanedb
