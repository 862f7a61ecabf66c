// Per-thread working memory of the graph kernels: arrays indexed by the
// flat adjacency's node indices, kept between calls and cleared by
// generation stamps, so a call that touches a few nodes of a large graph
// pays for those nodes only.
//
// Contract
// - StampedSlots<V>: a value per index that counts as absent unless it was
//   set since the last begin(n). begin grows the arrays to n (new room is
//   absent) and starts a new generation; when the 32-bit generation wraps,
//   every stamp is cleared once. mark makes an index present without
//   writing its value; erase makes one index absent again. prefetch asks
//   for an index's stamp ahead of a has/insert on it and changes nothing.
// - ScratchLease: takes a TraversalScratch from the calling thread's free
//   list (a new one when the list is empty) and gives it back when it goes.
//   A kernel that runs while another one on the same thread holds a lease
//   (a task stolen while waiting, a kernel calling a kernel) gets a scratch
//   of its own, so leases never share memory.
// - ThreadKept<T>: the calling thread's kept T for as long as it lives, or
//   a T of its own when that one is already held on this thread (a nested
//   call; std::bad_alloc when it cannot be had), like ScratchLease but for
//   one value of a kernel's own type. One kept T per thread and type: give
//   each use a type of its own.
// - Scratch memory is held by the thread until it ends: at most a few
//   arrays of the largest graph the thread has walked.
//
// Threading: a lease belongs to one thread; other threads may read its
// arrays while the owner does not write them (the level-parallel expansion
// reads the caller's visited marks from its workers).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace zorvanedb {

template <class T>
class ThreadKept {
 public:
  // The T of its own is made only for a nested call: the common call
  // constructs and destroys nothing but two pointers.
  ThreadKept() {
    thread_local Kept kept;
    if (kept.in_use) {
      own_ = std::make_unique<T>();
      value_ = own_.get();
    } else {
      value_ = &kept.value;
      in_use_ = &kept.in_use;
      kept.in_use = true;
    }
  }
  ~ThreadKept() {
    if (in_use_ != nullptr) *in_use_ = false;
  }
  ThreadKept(const ThreadKept&) = delete;
  ThreadKept& operator=(const ThreadKept&) = delete;
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  struct Kept {
    T value;
    bool in_use = false;
  };
  std::unique_ptr<T> own_;
  T* value_ = nullptr;
  bool* in_use_ = nullptr;
};

template <class V>
class StampedSlots {
 public:
  void begin(size_t n) {
    if (stamp_.size() < n) {
      stamp_.resize(n, 0);
      value_.resize(n);
    }
    if (++generation_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      generation_ = 1;
    }
  }
  bool has(uint32_t i) const { return stamp_[i] == generation_; }
  void prefetch(uint32_t i) const { __builtin_prefetch(stamp_.data() + i); }
  const V& get(uint32_t i) const { return value_[i]; }
  V& at(uint32_t i) { return value_[i]; }
  void set(uint32_t i, V v) {
    stamp_[i] = generation_;
    value_[i] = v;
  }
  // Sets i to v when absent; false (nothing changed) when present.
  bool insert(uint32_t i, V v) {
    if (stamp_[i] == generation_) return false;
    stamp_[i] = generation_;
    value_[i] = v;
    return true;
  }
  // Makes i present without writing its value (for callers that only test
  // presence: get(i) is then unspecified); false when i was present.
  bool mark(uint32_t i) {
    if (stamp_[i] == generation_) return false;
    stamp_[i] = generation_;
    return true;
  }
  void erase(uint32_t i) { stamp_[i] = 0; }
  uint64_t bytes() const { return stamp_.capacity() * sizeof(uint32_t) + value_.capacity() * sizeof(V); }

 private:
  std::vector<uint32_t> stamp_;
  std::vector<V> value_;
  uint32_t generation_ = 0;
};

// The arrays one kernel call may use; each kernel documents its use.
struct TraversalScratch {
  StampedSlots<uint32_t> narrow[2];
  std::vector<uint32_t> list[4];
};

class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  TraversalScratch& operator*() const { return *scratch_; }
  TraversalScratch* operator->() const { return scratch_.get(); }

 private:
  std::unique_ptr<TraversalScratch> scratch_;
};

}  // namespace zorvanedb
