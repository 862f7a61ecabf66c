/*
 * Keeps term texts in a shared arena and maps text to ordinal through a hash table that compares
 * candidates by reading their text back from the arena. Adding reuses a freed ordinal when there
 * is one; removing only counts the bytes as dead until compaction copies the live ones into a new
 * arena. Views returned by text() point into the arena, so a later add or remove can invalidate
 * them.
 */
#include "index/text/text_terms.hpp"

#include <absl/hash/hash.h>

#include <algorithm>
#include <new>

#include "index/text/text_memory.hpp"

namespace zorvanedb {

uint64_t TermDictionary::hash(std::string_view text) { return absl::HashOf(text); }

uint32_t TermDictionary::find(std::string_view text) const {
  return table_.find(hash(text), [&](uint32_t term) { return this->text(term) == text; });
}

uint32_t TermDictionary::add(std::string_view text) {
  if (arena_.size() + text.size() > UINT32_MAX || text.size() >= kFree) throw std::bad_alloc();
  uint32_t term;
  if (!free_.empty()) {
    // The ordinal stays on the free list until the term is stored, so a throw below does not lose
    // it.
    term = free_.back();
  } else {
    term = static_cast<uint32_t>(records_.size());
    if (term == kNone) throw std::bad_alloc();
    records_.emplace_back();
  }
  if (arena_.capacity() < arena_.size() + text.size()) {
    arena_.reserve(std::max(arena_.capacity() * 2, arena_.size() + text.size()));
  }
  table_.insert(hash(text), term);  // the last step that may throw
  const uint32_t offset = static_cast<uint32_t>(arena_.size());
  arena_.insert(arena_.end(), text.begin(), text.end());
  records_[term] = Record{offset, static_cast<uint32_t>(text.size())};
  if (!free_.empty() && free_.back() == term) free_.pop_back();
  return term;
}

void TermDictionary::remove(uint32_t term) {
  // The erase comes before the record is reset, because the hash is computed from the term's text.
  table_.erase(hash(text(term)), term);
  dead_bytes_ += records_[term].length;
  records_[term] = Record{};
  free_.push_back(term);
  // An arena of 10,000 bytes is rewritten once more than 5,000 are dead; the 4096 floor spares
  // small arenas frequent rewrites.
  if (dead_bytes_ > 4096 && dead_bytes_ * 2 > arena_.size()) compact_arena();
}

void TermDictionary::compact_arena() {
  PageArray<char> fresh;
  fresh.reserve(arena_.size() - dead_bytes_);
  for (Record& r : records_) {
    if (r.length == kFree) continue;
    const uint32_t offset = static_cast<uint32_t>(fresh.size());
    fresh.insert(fresh.end(), arena_.begin() + r.offset, arena_.begin() + r.offset + r.length);
    r.offset = offset;
  }
  arena_.swap(fresh);
  dead_bytes_ = 0;
}

void TermDictionary::reserve(size_t terms, size_t text_bytes) {
  records_.reserve(terms);
  arena_.reserve(text_bytes);
  table_.reserve(terms);
}

uint64_t TermDictionary::memory_bytes() const {
  return vector_heap_bytes(arena_) + vector_heap_bytes(records_) + vector_heap_bytes(free_) + table_.memory_bytes();
}

}  // namespace zorvanedb
