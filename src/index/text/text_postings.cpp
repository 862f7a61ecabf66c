/*
 * Manages the two heap blocks behind a posting list: the encoded bytes, which start out inside the
 * object, and the skip entries. An append encodes the posting on the stack, makes room in both
 * blocks and only then changes the list, so a failed allocation leaves the postings as they were.
 * A zero capacity_ marks inline storage, and growing, shrinking and releasing branch on it.
 */
#include "index/text/text_postings.hpp"

#include <cstdlib>
#include <new>

#include "index/text/text_memory.hpp"

namespace zorvanedb {

PostingList::PostingList(const PostingList& other) {
  std::memset(inline_, 0, sizeof inline_);
  size_ = other.size_;
  count_ = other.count_;
  last_ = other.last_;
  max_tf_ = other.max_tf_;
  if (const uint32_t n = other.skip_count(); n != 0) {
    skips_ = static_cast<Skip*>(std::malloc(sizeof(Skip) * n));
    if (skips_ == nullptr) throw std::bad_alloc();
    std::memcpy(skips_, other.skips_, sizeof(Skip) * n);
    skip_capacity_ = n;
  }
  // A short list is copied inline even when the source holds it in a heap block, as it may after
  // reserve_more(); capacity_ stays 0.
  if (other.size_ <= kInline) {
    std::memcpy(inline_, other.data(), other.size_);
    return;
  }
  heap_ = static_cast<uint8_t*>(std::malloc(other.size_));
  if (heap_ == nullptr) {
    // The destructor does not run when a constructor throws, so the skip block is freed here.
    std::free(skips_);
    throw std::bad_alloc();
  }
  std::memcpy(heap_, other.heap_, other.size_);
  capacity_ = other.size_;
}

PostingList& PostingList::operator=(const PostingList& other) {
  if (this != &other) {
    // Copying first means a failed allocation leaves this list untouched; the move then releases
    // its old blocks.
    PostingList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void PostingList::release() {
  if (!is_inline()) std::free(heap_);
  std::free(skips_);
  skips_ = nullptr;
  skip_capacity_ = 0;
  capacity_ = 0;
  size_ = 0;
  count_ = 0;
  last_ = 0;
  max_tf_ = 0;
}

void PostingList::grow_skips() {
  const uint32_t want = skip_capacity_ < 4 ? 4 : skip_capacity_ * 2;
  Skip* block = static_cast<Skip*>(std::realloc(skips_, sizeof(Skip) * uint64_t{want}));
  if (block == nullptr) throw std::bad_alloc();
  skips_ = block;
  skip_capacity_ = want;
}

void PostingList::grow(uint64_t need) {
  const uint64_t have = is_inline() ? kInline : capacity_;
  if (need <= have) return;
  // Leaving the 8 inline bytes, half more is 12, which is raised to 16; the next step from 16 is
  // 24.
  uint64_t want = have + have / 2;
  if (want < need) want = need;
  if (want < 16) want = 16;
  if (want > UINT32_MAX) {
    if (need > UINT32_MAX) throw std::bad_alloc();
    want = UINT32_MAX;
  }
  uint8_t* block;
  if (is_inline()) {
    block = static_cast<uint8_t*>(std::malloc(want));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, inline_, size_);
  } else {
    block = static_cast<uint8_t*>(std::realloc(heap_, want));
    if (block == nullptr) throw std::bad_alloc();
  }
  // heap_ shares its storage with inline_, so it is set only after the inline bytes were copied
  // out.
  heap_ = block;
  capacity_ = static_cast<uint32_t>(want);
}

void PostingList::reserve_more(uint64_t bytes) { grow(uint64_t{size_} + bytes); }

void PostingList::append(uint32_t ordinal, uint64_t tf) {
  // The longest posting: a 5-byte gap value and a 10-byte frequency.
  uint8_t posting[15];
  const uint32_t gap = count_ == 0 ? ordinal : ordinal - last_;
  // After ordinal 10, ordinal 13 with frequency 1 is the single byte 7 (3 * 2 + 1); with frequency
  // 5 it is 6, then 5.
  uint8_t* end = posting_bytes::write_varint(posting, (uint64_t{gap} << 1) | (tf == 1 ? 1 : 0));
  if (tf != 1) end = posting_bytes::write_varint(end, tf);
  const uint32_t n = static_cast<uint32_t>(end - posting);
  grow(uint64_t{size_} + n);
  const bool closes_block = (count_ + 1) % kBlock == 0;
  if (closes_block && skip_count() == skip_capacity_) grow_skips();
  // Nothing throws from here on.
  std::memcpy(data() + size_, posting, n);
  size_ += n;
  ++count_;
  last_ = ordinal;
  const uint32_t tf32 = tf > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(tf);
  if (tf32 > max_tf_) max_tf_ = tf32;
  // count_ already includes this posting, so the 128th fills entry 0, and size_ is where the next
  // block starts.
  if (closes_block) skips_[skip_count() - 1] = {ordinal, size_};
}

void PostingList::shrink_to_fit() {
  if (skip_capacity_ != skip_count()) {
    if (skip_count() == 0) {
      std::free(skips_);
      skips_ = nullptr;
      skip_capacity_ = 0;
    } else if (Skip* block = static_cast<Skip*>(std::realloc(skips_, sizeof(Skip) * uint64_t{skip_count()}))) {
      skips_ = block;
      skip_capacity_ = skip_count();
    }
  }
  if (is_inline() || capacity_ == size_) return;
  if (size_ <= kInline) {
    // The pointer is saved first because writing inline_ overwrites heap_.
    uint8_t* block = heap_;
    std::memcpy(inline_, block, size_);
    std::free(block);
    capacity_ = 0;
    return;
  }
  if (uint8_t* block = static_cast<uint8_t*>(std::realloc(heap_, size_))) {
    heap_ = block;
    capacity_ = size_;
  }
}

uint64_t PostingList::heap_bytes() const {
  const uint64_t skips = skips_ == nullptr ? 0 : heap_block_bytes(sizeof(Skip) * uint64_t{skip_capacity_});
  return skips + (is_inline() ? 0 : heap_block_bytes(capacity_, size_));
}

}  // namespace zorvanedb
