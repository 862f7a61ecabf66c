#include "index/property/key_pairs.hpp"

#include "common/radix_sort.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace zorvanedb {

namespace {

using Pair = KeyPairs::Pair;

// Ranges shorter than this are sorted by comparing keys: a counting pass
// costs more than the few comparisons.
constexpr size_t kComparisonBelow = 256;

// How many of a key's bytes from the current depth a sort pass tells apart:
// up to eight, and kCapLonger for a key that goes on past the head. Pairs
// of equal head order by it (a shorter key is a prefix of a longer one with
// the same head, its padding being the other's zero bytes).
constexpr unsigned kCapLonger = 9;

uint64_t load8(const char* at) {
  uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}

unsigned cap_of(const Pair& p, size_t depth) {
  return static_cast<unsigned>(std::min<uint64_t>(p.length - depth, kCapLonger));
}

// Stable sort of p[0, n) by head, least significant 11-bit digit first,
// passing only over the digits in which the heads differ. `scratch` holds n
// pairs.
void sort_by_head(Pair* p, size_t n, Pair* scratch) {
  radix_sort_range_by_key(p, n, [](const Pair& x) { return x.head; }, [scratch] { return scratch; });
}

// Stable sort of p[0, n) by cap_of at `depth`, unless every pair has the
// same; returns where the pairs of kCapLonger start.
size_t sort_by_cap(Pair* p, size_t n, size_t depth, Pair* scratch) {
  std::array<size_t, kCapLonger + 1> counts{};
  for (size_t i = 0; i < n; ++i) ++counts[cap_of(p[i], depth)];
  if (counts[kCapLonger] == n) return 0;
  if (counts[cap_of(p[0], depth)] == n) return n;
  std::array<size_t, kCapLonger + 1> start{};
  size_t sum = 0;
  for (unsigned c = 0; c <= kCapLonger; ++c) {
    start[c] = sum;
    sum += counts[c];
  }
  const size_t longer = start[kCapLonger];
  for (size_t i = 0; i < n; ++i) scratch[start[cap_of(p[i], depth)]++] = p[i];
  std::copy(scratch, scratch + n, p);
  return longer;
}

// Scratch room for the pairs' sort, mapped on its own when large and never
// filled beforehand.
class Scratch {
 public:
  explicit Scratch(size_t n) : n_(n), data_(LargeBlockAllocator<Pair>().allocate(n)) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { LargeBlockAllocator<Pair>().deallocate(data_, n_); }
  Pair* data() { return data_; }

 private:
  size_t n_;
  Pair* data_;
};

}  // namespace

bool KeyPairs::ids_ascending() const {
  for (size_t i = 1; i < pairs_.size(); ++i) {
    if (pairs_[i - 1].id > pairs_[i].id) return false;
  }
  return true;
}

void KeyPairs::sort() {
  const auto by_head = [this](const Pair& a, const Pair& b) { return a.head != b.head ? a.head < b.head : less(a, b); };
  if (std::is_sorted(pairs_.begin(), pairs_.end(), by_head)) {
    mark_repeats_by_head();
    return;
  }
  // The radix sort keeps equal keys in their input order, so it gives the
  // id order only for ids that ascend as added.
  if (pairs_.size() < kComparisonBelow || !ids_ascending()) {
    std::sort(pairs_.begin(), pairs_.end(), by_head);
    mark_repeats_by_head();
    return;
  }
  Scratch scratch(pairs_.size());
  radix_sort(0, pairs_.size(), 0, scratch.data());
}

void KeyPairs::mark_repeats_by_head() {
  // From the back, so each pair still finds the head of the one before.
  for (size_t i = pairs_.size(); i-- > 1;) {
    Pair& b = pairs_[i];
    const Pair& a = pairs_[i - 1];
    b.head = a.head == b.head && key(a) == key(b) ? 1 : 0;
  }
  if (!pairs_.empty()) pairs_[0].head = 0;
}

// Most significant bytes first: the pairs are put in order of their heads
// (eight key bytes from the depth that the range's keys first differ at),
// each run of equal heads split by how far its keys go on, and a run of
// keys longer than their head sorted again from the next eight bytes, so
// no comparison ever walks a long shared prefix. The passes are stable and
// the ids ascend as given, so equal keys keep their ids ascending.
void KeyPairs::radix_sort(size_t begin, size_t end, size_t depth, Pair* scratch) {
  struct Range {
    size_t begin;
    size_t end;
    size_t depth;
  };
  std::vector<Range> todo{{begin, end, depth}};
  while (!todo.empty()) {
    const Range r = todo.back();
    todo.pop_back();
    Pair* p = pairs_.data() + r.begin;
    const size_t n = r.end - r.begin;
    if (n < kComparisonBelow) {
      std::sort(p, p + n, [this](const Pair& a, const Pair& b) { return less(a, b); });
      p[0].head = 0;
      for (size_t i = 1; i < n; ++i) p[i].head = key(p[i - 1]) == key(p[i]) ? 1 : 0;
      continue;
    }
    // Skip the bytes every key of the range shares.
    const std::string_view first = key(p[0]);
    size_t shared = first.size() - r.depth;
    for (size_t i = 1; i < n && shared != 0; ++i) {
      const std::string_view k = key(p[i]);
      const size_t most = std::min<size_t>(shared, k.size() - r.depth);
      const char* a = first.data() + r.depth;
      const char* b = k.data() + r.depth;
      size_t j = 0;
      while (j + 8 <= most && load8(a + j) == load8(b + j)) j += 8;
      while (j < most && a[j] == b[j]) ++j;
      shared = j;
    }
    const size_t d = r.depth + shared;
    // The heads add() made are those of depth 0.
    if (d != 0) {
      for (size_t i = 0; i < n; ++i) p[i].head = head_of(key(p[i]), d);
    }
    sort_by_head(p, n, scratch);
    // Each run of equal heads is found before its heads become marks.
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && p[j].head == p[i].head) ++j;
      size_t longer = j;
      if (j - i > 1) {
        longer = i + sort_by_cap(p + i, j - i, d, scratch);
        if (j - longer > 1) todo.push_back({r.begin + longer, r.begin + j, d + 8});
      }
      // Below `longer` the keys end within the head: equal caps, equal keys.
      for (size_t k = i; k < longer; ++k) p[k].head = k > i && cap_of(p[k - 1], d) == cap_of(p[k], d) ? 1 : 0;
      if (longer < j) p[longer].head = 0;
      i = j;
    }
  }
}

}  // namespace zorvanedb
