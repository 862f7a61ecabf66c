// EdgeList: the store's out-edge list, a std::vector<EdgeRecord> whose
// storage may come from the store's EdgeArena.
//
// A store loaded from a file has one out-edge list per source, most of them
// short. Allocating each on the heap costs one malloc at open and one free at
// close; the arena instead hands every loaded list its exact capacity out of
// one block sized before the edge records are read, and gives that block
// back in one deallocation when the store goes.
//
// EdgeArena contract
// - One block of room for `records` EdgeRecords (open_for_loading), owned by
//   the arena and released in one deallocation by its destructor or by
//   release(). Not copyable or movable: allocators point at it.
// - Room is handed out front to back while the arena is open for loading;
//   close_loading() ends that for good. Nothing handed out is ever reused:
//   space of a list that later moves to the heap (it grows past its
//   capacity, is replaced, or is erased) stays unused until the block goes.
// - The owner must keep the arena alive and in place for as long as any
//   EdgeList that allocated from it exists (the store declares it before its
//   out-edge map), and call release() only when no such list is left.
// - Threading: none of its own; used by whoever owns the lists, under the
//   store's write lock or during a load no one else sees.
//
// EdgeListAllocator contract
// - Holds a pointer to an EdgeArena; nullptr (the default) is the plain heap.
// - allocate(n) takes from the arena while it is open for loading and has
//   room, else from ::operator new (std::bad_alloc as usual).
// - deallocate(p, n) does nothing for memory inside the arena's block, else
//   ::operator delete.
// - Moves and swaps carry the allocator along, so a list moved from the
//   store keeps pointing at the arena: such a list must not outlive the
//   store (keep it inside the operation). A copy always gets a heap
//   allocator, so copies handed to callers never point into the arena.
//   Two allocators are equal when they point at the same arena.
#pragma once

#include "storage/memtable/edge_record.hpp"

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace zorvanedb {

class EdgeArena {
 public:
  EdgeArena() = default;
  ~EdgeArena() { release(); }
  EdgeArena(const EdgeArena&) = delete;
  EdgeArena& operator=(const EdgeArena&) = delete;

  // Allocates the block for `records` records and opens it for loading.
  // Returns false, leaving the arena empty (every list then uses the heap),
  // when the block cannot be allocated or the arena already holds one.
  bool open_for_loading(size_t records) noexcept;
  // No more room is handed out after this; the block stays until release().
  void close_loading() noexcept { open_ = false; }
  // Frees the block. Only once no list holds memory from it.
  void release() noexcept;

  // `n` records from the block when open and there is room, else nullptr.
  EdgeRecord* take(size_t n) noexcept {
    if (!open_ || n > capacity_ - used_) return nullptr;
    EdgeRecord* p = block_ + used_;
    used_ += n;
    return p;
  }
  bool contains(const void* p) const noexcept {
    const auto* q = static_cast<const EdgeRecord*>(p);
    return q >= block_ && q < block_ + capacity_;
  }
  bool open() const noexcept { return open_; }
  size_t capacity() const noexcept { return capacity_; }
  size_t used() const noexcept { return used_; }

 private:
  EdgeRecord* block_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  bool open_ = false;
};

class EdgeListAllocator {
 public:
  using value_type = EdgeRecord;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;
  // Only ever used for EdgeRecord (std::vector rebinds to its own type).
  template <class U>
  struct rebind {
    static_assert(std::is_same_v<U, EdgeRecord>, "EdgeListAllocator allocates EdgeRecords only");
    using other = EdgeListAllocator;
  };

  EdgeListAllocator() noexcept = default;
  explicit EdgeListAllocator(EdgeArena* arena) noexcept : arena_(arena) {}

  EdgeRecord* allocate(size_t n) {
    if (arena_ != nullptr) {
      if (EdgeRecord* p = arena_->take(n)) return p;
    }
    if (n > static_cast<size_t>(-1) / sizeof(EdgeRecord)) throw std::bad_array_new_length();
    return static_cast<EdgeRecord*>(::operator new(n * sizeof(EdgeRecord)));
  }
  void deallocate(EdgeRecord* p, size_t) noexcept {
    if (arena_ != nullptr && arena_->contains(p)) return;
    ::operator delete(p);
  }

  EdgeListAllocator select_on_container_copy_construction() const noexcept { return EdgeListAllocator(); }

  EdgeArena* arena() const noexcept { return arena_; }
  friend bool operator==(const EdgeListAllocator& a, const EdgeListAllocator& b) noexcept {
    return a.arena_ == b.arena_;
  }

 private:
  EdgeArena* arena_ = nullptr;
};

using EdgeList = std::vector<EdgeRecord, EdgeListAllocator>;

}  // namespace zorvanedb
