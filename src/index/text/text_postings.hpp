// PostingList: one term's postings in the text index, compact.
//
// The postings are (document ordinal, term frequency) pairs in strictly
// ascending ordinal order, stored as one byte string: per posting the
// variable-length (7 bits a byte, low groups first) value
// (ordinal - previous ordinal) * 2 + (frequency == 1), the first posting's
// gap counted from 0, followed by the frequency as its own variable-length
// value unless it is 1. A list of up to 8 bytes lives inside the object;
// longer ones take one heap block that grows by half.
//
// Appends must keep the order (append() takes an ordinal above last());
// lists are read front to back (for_each, BatchReader, Cursor), and a
// SkipCursor may jump ahead: every kBlock postings the list notes the
// block's last ordinal and the byte offset past it (a second heap block,
// 8 bytes per kBlock postings, only for lists that long). Frequencies are
// kept as the full u64 they were given; the list also keeps the largest
// one (saturated to u32), the bound a pruning query reads.
//
// Errors: std::bad_alloc (also for a list past 4 GiB). Threading: reads of
// a list are safe from several threads; changes need exclusive access.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

namespace zorvanedb {

namespace posting_bytes {

inline uint64_t read_varint(const uint8_t*& p) {
  uint64_t b = *p++;
  if (b < 0x80) return b;
  uint64_t v = b & 0x7F;
  for (int shift = 7;; shift += 7) {
    b = *p++;
    v |= (b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

inline uint8_t* write_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

}  // namespace posting_bytes

class PostingList {
 public:
  // Postings per skip entry.
  static constexpr uint32_t kBlock = 128;
  struct Skip {
    uint32_t last;  // the block's last ordinal
    uint32_t end;   // the byte offset just past that posting
  };

  PostingList() { std::memset(inline_, 0, sizeof inline_); }
  PostingList(PostingList&& other) noexcept { take(other); }
  PostingList& operator=(PostingList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  PostingList(const PostingList& other);
  PostingList& operator=(const PostingList& other);
  ~PostingList() { release(); }

  // Adds a posting; `ordinal` must exceed last() unless the list is empty.
  void append(uint32_t ordinal, uint64_t tf);
  // Room for `bytes` more bytes without growing.
  void reserve_more(uint64_t bytes);
  // Gives back the unused tail of the block.
  void shrink_to_fit();
  void clear() {
    release();
    std::memset(inline_, 0, sizeof inline_);
  }

  uint32_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint32_t last() const { return last_; }
  uint32_t byte_size() const { return size_; }
  // The largest frequency appended (UINT32_MAX for any larger), 0 when empty.
  uint32_t max_tf() const { return max_tf_; }
  // The heap bytes behind the list (0 while it is inline).
  uint64_t heap_bytes() const;

  // Calls f(ordinal, tf) for every posting in order.
  template <class F>
  void for_each(F&& f) const {
    const uint8_t* p = data();
    const uint8_t* end = p + size_;
    uint32_t ordinal = 0;
    while (p < end) {
      const uint64_t v = posting_bytes::read_varint(p);
      ordinal += static_cast<uint32_t>(v >> 1);
      const uint64_t tf = (v & 1) ? 1 : posting_bytes::read_varint(p);
      f(ordinal, tf);
    }
  }

  // Reads a list front to back in batches: each next_batch() decodes up
  // to kBatch postings into ordinals and frequencies (as floats, the form
  // scoring reads) and returns how many.
  class BatchReader {
   public:
    static constexpr size_t kBatch = 128;
    explicit BatchReader(const PostingList& list) : p_(list.data()), end_(list.data() + list.size_) {}
    size_t next_batch(uint32_t* ordinals, float* tfs) {
      size_t n = 0;
      const uint8_t* p = p_;
      uint32_t ordinal = ordinal_;
      while (n < kBatch && p < end_) {
        const uint64_t v = posting_bytes::read_varint(p);
        ordinal += static_cast<uint32_t>(v >> 1);
        ordinals[n] = ordinal;
        tfs[n] = (v & 1) ? 1.0f : static_cast<float>(posting_bytes::read_varint(p));
        ++n;
      }
      p_ = p;
      ordinal_ = ordinal;
      return n;
    }

   private:
    const uint8_t* p_;
    const uint8_t* end_;
    uint32_t ordinal_ = 0;
  };

  // Reads a list front to back one posting at a time.
  class Cursor {
   public:
    explicit Cursor(const PostingList& list) : p_(list.data()), end_(list.data() + list.size_) { next(); }
    bool done() const { return done_; }
    uint32_t ordinal() const { return ordinal_; }
    uint64_t tf() const { return tf_; }
    void next() {
      if (p_ == end_) {
        done_ = true;
        return;
      }
      const uint64_t v = posting_bytes::read_varint(p_);
      ordinal_ += static_cast<uint32_t>(v >> 1);
      tf_ = (v & 1) ? 1 : posting_bytes::read_varint(p_);
    }

   protected:
    const uint8_t* p_;
    const uint8_t* end_;
    uint32_t ordinal_ = 0;
    uint64_t tf_ = 0;
    bool done_ = false;
  };

  // A Cursor that can also move ahead to an ordinal, skipping whole blocks
  // without decoding them.
  class SkipCursor : public Cursor {
   public:
    explicit SkipCursor(const PostingList& list)
        : Cursor(list), base_(list.data()), skips_(list.skips_), skip_count_(list.count_ / kBlock) {}
    // Moves to the first posting at or past `target` (done when none).
    void advance_to(uint32_t target) {
      if (done_ || ordinal_ >= target) return;
      uint32_t b = block_;
      while (b < skip_count_ && skips_[b].last < target) ++b;
      block_ = b;
      // Block b holds the target; jump to its start unless already inside.
      if (b > 0 && ordinal_ <= skips_[b - 1].last) {
        p_ = base_ + skips_[b - 1].end;
        ordinal_ = skips_[b - 1].last;
        next();
      }
      while (!done_ && ordinal_ < target) next();
    }

   private:
    const uint8_t* base_;
    const Skip* skips_;
    uint32_t skip_count_;
    uint32_t block_ = 0;  // no skip entry below it ends at or past a target seen
  };

 private:
  static constexpr uint32_t kInline = 8;
  bool is_inline() const { return capacity_ == 0; }
  const uint8_t* data() const { return is_inline() ? inline_ : heap_; }
  uint8_t* data() { return is_inline() ? inline_ : heap_; }
  void grow(uint64_t need);
  void release();
  void take(PostingList& other) {
    std::memcpy(inline_, other.inline_, sizeof inline_);  // the pointer or the inline bytes
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    count_ = std::exchange(other.count_, 0);
    last_ = std::exchange(other.last_, 0);
    max_tf_ = std::exchange(other.max_tf_, 0);
    skip_capacity_ = std::exchange(other.skip_capacity_, 0);
    skips_ = std::exchange(other.skips_, nullptr);
    std::memset(other.inline_, 0, sizeof other.inline_);
  }
  uint32_t skip_count() const { return count_ / kBlock; }
  void grow_skips();

  union {
    uint8_t* heap_;
    uint8_t inline_[kInline];
  };
  uint32_t size_ = 0;      // bytes used
  uint32_t capacity_ = 0;  // heap bytes; 0 while the bytes are inline
  uint32_t count_ = 0;
  uint32_t last_ = 0;
  uint32_t max_tf_ = 0;
  uint32_t skip_capacity_ = 0;  // entries the skip block holds
  Skip* skips_ = nullptr;       // skip_count() entries
};

}  // namespace zorvanedb
