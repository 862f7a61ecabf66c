#include "index/vector/quiver_row_filter.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "index/vector/quiver.hpp"

namespace zorvanedb {
namespace {

bool has_avx512() { return cpu_features().avx512f && cpu_features().avx512vl; }

[[gnu::target("avx512f,avx512vl")]] size_t list_open(const uint32_t* entries, uint64_t count, uint32_t limit,
                                                     const uint64_t* visited, uint32_t* open) {
  return list_open_entries(entries, count, limit, visited, open);
}

[[gnu::target("avx512f,avx512vl")]] void copy_row(const uint32_t* entries, uint64_t count, uint32_t* out) {
  copy_row_entries(entries, count, out);
}

// The entries a one-by-one test lists: below the limit, bit clear.
std::vector<uint32_t> open_by_hand(const std::vector<uint32_t>& row, uint32_t limit,
                                   const std::vector<uint64_t>& visited) {
  std::vector<uint32_t> out;
  for (const uint32_t x : row) {
    if (x < limit && ((visited[x >> 6] >> (x & 63)) & 1) == 0) out.push_back(x);
  }
  return out;
}

// Two pages, the second unreadable: `count` entries placed to end exactly
// at the boundary show that nothing past them is read.
class GuardedRow {
 public:
  GuardedRow() : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
    void* p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<char*>(p);
    if (::mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  }
  ~GuardedRow() { ::munmap(base_, 2 * page_); }
  GuardedRow(const GuardedRow&) = delete;
  GuardedRow& operator=(const GuardedRow&) = delete;

  const uint32_t* place(const std::vector<uint32_t>& row) {
    auto* at = reinterpret_cast<uint32_t*>(base_ + page_) - row.size();
    if (!row.empty()) std::memcpy(at, row.data(), row.size() * sizeof(uint32_t));
    return at;
  }

 private:
  size_t page_;
  char* base_ = nullptr;
};

// Random rows of every length the test takes, over visited sets from empty
// to full: entries past the limit, the empty slot and repeats among them,
// the rows ending at an unreadable page. The portable listing is checked on
// every processor, the eight-at-a-time one where it runs.
TEST(QuiverRowFilter, ListsTheOpenEntriesOfARowInRowOrder) {
  std::mt19937_64 rng(11);
  GuardedRow guarded;
  const uint32_t limit = 1000;
  std::vector<uint64_t> visited((limit + 63) / 64 + 2);
  for (const int fill_percent : {0, 30, 90, 100}) {
    for (uint64_t count = 0; count <= kFilteredRowEntries; ++count) {
      for (int trial = 0; trial < 4; ++trial) {
        for (uint32_t x = 0; x < limit; ++x) {
          const uint64_t bit = uint64_t{1} << (x & 63);
          if (static_cast<int>(rng() % 100) < fill_percent) {
            visited[x >> 6] |= bit;
          } else {
            visited[x >> 6] &= ~bit;
          }
        }
        std::vector<uint32_t> row(count);
        for (uint32_t& x : row) {
          const uint64_t kind = rng() % 10;
          x = kind == 0   ? kQuiverEmptySlot
              : kind == 1 ? limit + static_cast<uint32_t>(rng() % 100)
              : kind == 2 && &x != row.data() ? *(&x - 1)
                          : static_cast<uint32_t>(rng() % limit);
        }
        const uint32_t* placed = guarded.place(row);
        const std::vector<uint32_t> expected = open_by_hand(row, limit, visited);
        uint32_t open[kOpenEntriesCapacity];
        const size_t portable = list_open_entries_portable(placed, count, limit, visited.data(), open);
        ASSERT_EQ(std::vector<uint32_t>(open, open + portable), expected)
            << "portable, count " << count << ", " << fill_percent << "% visited";
        if (!has_avx512()) continue;
        const size_t listed = list_open(placed, count, limit, visited.data(), open);
        ASSERT_EQ(std::vector<uint32_t>(open, open + listed), expected)
            << "count " << count << ", " << fill_percent << "% visited";
      }
    }
  }
}

// An index of no nodes: no entry is below the limit, and no bitset word
// (there is none) is read.
TEST(QuiverRowFilter, PortableListingOfAnEmptyIndexReadsNoBitset) {
  const std::vector<uint32_t> row = {0, 5, kQuiverEmptySlot};
  uint32_t open[kOpenEntriesCapacity];
  EXPECT_EQ(list_open_entries_portable(row.data(), row.size(), 0, nullptr, open), 0u);
}

// Every length: the entries, zeros to the end of the last group of eight,
// nothing after it written, nothing past the entries read.
TEST(QuiverRowFilter, CopiesARowInWholeGroups) {
  if (!has_avx512()) GTEST_SKIP() << "no AVX-512 F and VL";
  std::mt19937_64 rng(12);
  GuardedRow guarded;
  for (uint64_t count = 0; count <= kFilteredRowEntries; ++count) {
    std::vector<uint32_t> row(count);
    for (uint32_t& x : row) x = static_cast<uint32_t>(rng());
    std::vector<uint32_t> out(kOpenEntriesCapacity + 8, 0xABABABABu);
    copy_row(guarded.place(row), count, out.data());
    const uint64_t rounded = (count + 7) / 8 * 8;
    for (uint64_t k = 0; k < out.size(); ++k) {
      const uint32_t expected = k < count ? row[k] : k < rounded ? 0u : 0xABABABABu;
      ASSERT_EQ(out[k], expected) << "count " << count << ", word " << k;
    }
  }
}

}  // namespace
}  // namespace zorvanedb
