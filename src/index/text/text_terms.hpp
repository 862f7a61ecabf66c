// TermDictionary: the distinct terms of the text index and their ordinals.
//
// Term texts live back to back in one arena, each found through an 8-byte
// record (offset, length); an OrdinalTable over the records answers
// text -> ordinal. A removed term's ordinal is handed out again by a later
// add; its bytes stay in the arena until the dead bytes outweigh the live
// ones, when the arena is rewritten (ordinals do not change).
//
// Errors: std::bad_alloc (also past 4 GiB of term text). Threading:
// concurrent finds and reads are safe; changes need exclusive access.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/page_allocator.hpp"
#include "index/text/text_ordinal_table.hpp"

namespace zorvanedb {

class TermDictionary {
 public:
  static constexpr uint32_t kNone = OrdinalTable::kNone;

  uint32_t find(std::string_view text) const;
  // Adds a term that is not present and returns its ordinal.
  uint32_t add(std::string_view text);
  void remove(uint32_t term);

  std::string_view text(uint32_t term) const {
    return {arena_.data() + records_[term].offset, records_[term].length};
  }
  bool contains_ordinal(uint32_t term) const {
    return term < records_.size() && records_[term].length != kFree;
  }
  // Live terms.
  size_t size() const { return table_.size(); }
  // One past the largest ordinal handed out.
  uint32_t ordinal_limit() const { return static_cast<uint32_t>(records_.size()); }
  void reserve(size_t terms, size_t text_bytes);
  uint64_t memory_bytes() const;

 private:
  static constexpr uint32_t kFree = UINT32_MAX;
  struct Record {
    uint32_t offset = 0;
    uint32_t length = kFree;
  };
  static uint64_t hash(std::string_view text);
  void compact_arena();

  PageArray<char> arena_;
  PageArray<Record> records_;
  PageArray<uint32_t> free_;
  OrdinalTable table_;
  uint64_t dead_bytes_ = 0;
};

}  // namespace zorvanedb
