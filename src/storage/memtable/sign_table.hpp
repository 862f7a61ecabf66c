// The per-slot sign-signature table of a store.
//
// A record holds kSignWords little-endian 64-bit words: bit k of word j is
// set when element 64*j + k of the slot's vector exists and is positive.
// The main file stores the table as records back to back, so a table read
// at open can stay where the file is mapped instead of being copied: most of
// a main file of wide vectors is this table, and nothing reads it but the
// next flush.
//
// Contract
// - The table is either owned (assign) or a view of `count` records at a
//   byte offset of a read-only file map (view). A view shares the map, so the
//   map lives as long as the table reads it, also after the file has been
//   renamed over or unlinked (a flush replaces the main file by a rename).
//   Assigning an owned table releases the view and its share of the map.
// - Records are handed out by value: in a view they need not be aligned for
//   64-bit words. bytes() is the table as the main file stores it.
// - Two tables are equal when they hold the same records, however held.
//
// Threading: const members may run from any number of threads; the rest
// under the owner's (MemTable's) write lock.
#pragma once

#include "common/mmap.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zorvanedb {

inline constexpr size_t kSignWords = 48;
inline constexpr uint64_t kSignMaxElements = kSignWords * 64;  // 3072
using SignRecord = std::array<uint64_t, kSignWords>;

class SignTable {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Record `slot` (< size()).
  SignRecord operator[](size_t slot) const;
  std::span<const uint8_t> bytes() const { return {data(), count_ * sizeof(SignRecord)}; }
  // Whether the records are read in place from a file map.
  bool mapped() const { return map_ != nullptr; }

  void assign(std::vector<SignRecord> records);
  // The records [offset, offset + count x record size) of `map`, which must
  // lie inside it (checked: an out-of-range view is an internal failure).
  void view(std::shared_ptr<const MappedFile> map, uint64_t offset, uint64_t count);

  friend bool operator==(const SignTable& a, const SignTable& b);

 private:
  const uint8_t* data() const {
    return map_ ? view_ : reinterpret_cast<const uint8_t*>(owned_.data());
  }

  std::vector<SignRecord> owned_;
  std::shared_ptr<const MappedFile> map_;
  const uint8_t* view_ = nullptr;  // the first record of a view
  size_t count_ = 0;
};

}  // namespace zorvanedb
