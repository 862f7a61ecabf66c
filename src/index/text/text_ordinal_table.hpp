// OrdinalTable: an open-addressing set of u32 ordinals whose keys live
// elsewhere (the text index's terms in their arena, its documents' node ids
// in their array), so a table entry costs 8 bytes and no key copy.
//
// Each slot holds the ordinal and the low 32 bits of its key's hash; the
// caller hashes keys (with a per-process seeded hash, as callers choose the
// keys) and supplies key equality by ordinal. Linear probing with at most
// 3/4 of the slots used; erase shifts later entries back, so there are no
// tombstones and lookups stay short after any mix of changes.
//
// Errors: std::bad_alloc on growth. Threading: concurrent finds are safe,
// any change needs exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/page_allocator.hpp"

namespace zorvanedb {

class OrdinalTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // The ordinal whose key the caller's `eq(ordinal)` accepts among those
  // stored with `hash`, or kNone.
  template <class Eq>
  uint32_t find(uint64_t hash, Eq&& eq) const {
    if (slots_.empty()) return kNone;
    const uint32_t tag = static_cast<uint32_t>(hash);
    const size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.ordinal == kNone) return kNone;
      if (s.tag == tag && eq(s.ordinal)) return s.ordinal;
    }
  }
  // Adds an ordinal whose key is not in the table yet.
  void insert(uint64_t hash, uint32_t ordinal);
  // Removes `ordinal` (stored with `hash`); nothing when it is absent.
  void erase(uint64_t hash, uint32_t ordinal);
  // Room for `count` entries without growing.
  void reserve(size_t count);
  void clear();

  size_t size() const { return size_; }
  // The bytes of its one allocation.
  uint64_t memory_bytes() const;

 private:
  struct Slot {
    uint32_t ordinal = kNone;
    uint32_t tag = 0;
  };
  void rehash(size_t slot_count);
  static size_t slots_for(size_t count);

  PageArray<Slot> slots_;  // a power of two, or empty
  size_t size_ = 0;
};

}  // namespace zorvanedb
