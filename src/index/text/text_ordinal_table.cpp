/*
 * Probes linearly from the slot named by the low bits of a 32-bit hash tag. Growing and reserving
 * both go through rehash, which places entries again from their stored tags, so the caller's keys
 * are not needed. Insert and erase keep each entry reachable from its home slot without crossing
 * an empty one, which is where a lookup stops.
 */
#include "index/text/text_ordinal_table.hpp"

#include "index/text/text_memory.hpp"

namespace zorvanedb {

// Returns the smallest power of two, from 16 up, whose three quarters hold `count`: 12 entries fit
// in 16 slots, 13 need 32.
size_t OrdinalTable::slots_for(size_t count) {
  size_t slots = 16;
  while (slots / 4 * 3 < count) slots *= 2;
  return slots;
}

void OrdinalTable::rehash(size_t slot_count) {
  PageArray<Slot> old;
  old.swap(slots_);
  slots_.assign(slot_count, Slot{});
  const size_t mask = slot_count - 1;
  for (const Slot& s : old) {
    if (s.ordinal == kNone) continue;
    size_t i = s.tag & mask;
    while (slots_[i].ordinal != kNone) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void OrdinalTable::reserve(size_t count) {
  const size_t want = slots_for(count);
  if (want > slots_.size()) rehash(want);
}

void OrdinalTable::insert(uint64_t hash, uint32_t ordinal) {
  // Doubling keeps the load between 3/8 and 3/4.
  if (slots_.empty() || size_ + 1 > slots_.size() / 4 * 3) rehash(slots_.empty() ? slots_for(1) : 2 * slots_.size());
  const uint32_t tag = static_cast<uint32_t>(hash);
  const size_t mask = slots_.size() - 1;
  size_t i = tag & mask;
  while (slots_[i].ordinal != kNone) i = (i + 1) & mask;
  slots_[i] = Slot{ordinal, tag};
  ++size_;
}

void OrdinalTable::erase(uint64_t hash, uint32_t ordinal) {
  if (slots_.empty()) return;
  const uint32_t tag = static_cast<uint32_t>(hash);
  const size_t mask = slots_.size() - 1;
  size_t i = tag & mask;
  for (;; i = (i + 1) & mask) {
    if (slots_[i].ordinal == kNone) return;
    if (slots_[i].ordinal == ordinal) break;
  }
  // Backward shift: move each later entry of the run into the hole when its
  // home does not lie (cyclically) between the hole and its own slot.
  size_t hole = i;
  for (size_t j = (i + 1) & mask; slots_[j].ordinal != kNone; j = (j + 1) & mask) {
    const size_t home = slots_[j].tag & mask;
    // The second form covers a run that wraps past the last slot: with the hole at 14 and j = 1 of
    // 16 slots, home 15 stays and home 14 moves.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  --size_;
}

void OrdinalTable::clear() {
  slots_ = {};
  size_ = 0;
}

uint64_t OrdinalTable::memory_bytes() const { return vector_heap_bytes(slots_); }

}  // namespace zorvanedb
