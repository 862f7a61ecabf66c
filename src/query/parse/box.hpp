// Box<T>: a never-empty pointer with value semantics for the recursive
// fields of the ZQL syntax tree (the operands of Binary, IsNull, And, Or,
// Not and of an aggregate item) and for the document filter of a predicate,
// whose copies share the value; and
// BoxBlock, one allocation holding the nodes of many Boxes built together.
//
// Why sharing: a prepared statement is copied per execution and only the
// few nodes on the way to its parameters differ from the prepared tree.
// Copying a Box is a reference-count increment; the subtree below it is
// shared by every copy, so a binding allocates only the nodes it rebuilds.
// Why blocks: a binding rebuilds a whole spine of nodes (nearly every
// AND/OR sits above a parameter); one heap node each, with its own count,
// cost a malloc, a free and two atomic operations per node. Placed in one
// block, the spine's nodes are one allocation, and the links between them
// are not counted at all: the block keeps one count, of the Boxes outside
// it that point into it, and goes, with every node in it, when that count
// drops to zero.
//
// Contract (Box): a Box always holds a value; comparing two Boxes compares
// the values. The value is immutable while shared: the const accessors
// read it, and edit() (so also * and -> on a Box that is not const) first
// gives this Box a value of its own when another Box may share it (copy on
// write; a node placed in a block always counts as shared), so no copy ever
// sees another's change; the reference edit() returns may be written
// through only until the Box is next copied. Readers therefore read through
// const Boxes, which never copy. A moved-from Box may only be destroyed or
// assigned to. T may be incomplete where Box<T> is declared.
//
// Contract (BoxBlock): open(bytes) makes a block with room for nodes of
// placed_bytes<T>() each (any mix of T) and holds it for its opener;
// Box<T>::place builds a node in it (on the heap when it is full) and
// returns a Box counted by the block like any Box outside it. When the
// opener moves Boxes into a node it places (or into the value of one), it
// calls adopt(n) with the number of them that point into the block
// (Box::placed_in): those links are now inside the block and no longer
// counted. close() gives up the opener's hold. Until close() only the
// opening thread may touch the block or its Boxes. The nodes of a block are
// never changed after they are built (edit() copies them out), so a link
// inside a block goes only when the block goes.
// When the block goes it runs the destructor of each node placed in it,
// except the nodes the opener declared free of teardown (skip_teardown):
// those hold no Box but links into the block and nothing on the heap, so
// their room is given back with the block's, untouched. A block whose nodes
// all need none is freed at once, without visiting them.
//
// Threading: copies of one Box may be used, copied and destroyed on any
// threads at once (the counts are atomic and shared values are never
// written); one Box object itself is a plain value.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

template <class T>
class Box;

class BoxBlock {
 public:
  BoxBlock(const BoxBlock&) = delete;
  BoxBlock& operator=(const BoxBlock&) = delete;

  // A block with room for `bytes` of placed nodes (sums of placed_bytes),
  // held by the caller until close().
  static BoxBlock* open(size_t bytes) {
    void* memory = ::operator new(header() + bytes);
    return new (memory) BoxBlock(static_cast<char*>(memory) + header(), bytes);
  }
  // Gives up the opener's hold: the block goes now if no Box points into it.
  void close() { release(); }
  // `n` Boxes counted so far now lie inside a node of this block.
  void adopt(size_t n) { count_.store(count_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed); }
  // The node of `box`, placed in this block, needs no destructor run: every
  // Box in it is a link into this block (adopted) and it owns nothing on
  // the heap. The caller vouches for both.
  template <class T>
  void skip_teardown(const Box<T>& box);

  // The room one placed node of T takes.
  template <class T>
  static constexpr size_t placed_bytes() {
    return round_up(sizeof(Prefix) + sizeof(typename Box<T>::Node));
  }

 private:
  template <class>
  friend class Box;

  // Stands before each placed node: what takes it apart (returning the
  // room it took, to reach the next node). The node's block is in its count
  // word (see Box::kPlaced).
  struct Prefix {
    size_t (*destroy)(void* node);
  };
  static constexpr size_t kAlign = 8;
  static constexpr size_t round_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
  static constexpr size_t kDying = size_t{1} << 62;

  BoxBlock(char* begin, size_t bytes) : next_(begin), end_(begin + bytes) {}

  // The block of a placed node, from its count word.
  static BoxBlock* of(size_t placed_refs) { return reinterpret_cast<BoxBlock*>(placed_refs & ~kPlacedBit); }
  static constexpr size_t kPlacedBit = size_t{1} << 63;
  static constexpr size_t header() { return round_up(sizeof(BoxBlock)); }
  char* begin() { return reinterpret_cast<char*>(this) + header(); }
  // Counted while the opener builds (one thread, no other holder yet).
  void count_one() { count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void retain() { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) tear_down();
  }
  // A Box pointing into a block lets go. While the block is being taken
  // apart only the links inside it remain, which were never counted.
  static void drop(size_t placed_refs) {
    BoxBlock* block = of(placed_refs);
    if (block->count_.load(std::memory_order_relaxed) >= kDying) return;
    block->release();
  }
  void tear_down() {
    count_.store(kDying, std::memory_order_relaxed);
    if (to_destroy_ != 0) {
      char* at = begin();
      while (at != next_) {
        const Prefix* prefix = reinterpret_cast<const Prefix*>(at);
        at += prefix->destroy(at + sizeof(Prefix));
      }
    }
    this->~BoxBlock();
    ::operator delete(static_cast<void*>(this));
  }

  std::atomic<size_t> count_{1};  // the opener's hold and the Boxes outside pointing in
  char* next_;                    // room not yet used
  char* end_;
  size_t to_destroy_ = 0;  // placed nodes whose destructor must run
};

template <class T>
class Box {
 public:
  Box(T value) : node_(new Node(std::move(value))) {}  // NOLINT: implicit by design
  // From anything a T is made of (a tree node's alternative, for instance).
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Box> && !std::same_as<std::remove_cvref_t<U>, T> &&
             std::constructible_from<T, U &&>)
  Box(U&& value) : node_(new Node(std::forward<U>(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) noexcept : node_(other.node_) { retain(); }
  Box(Box&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  Box& operator=(const Box& other) noexcept {
    Box copy(other);
    std::swap(node_, copy.node_);
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    Box taken(std::move(other));
    std::swap(node_, taken.node_);
    return *this;
  }
  ~Box() {
    if (node_ != nullptr) release(node_);
  }

  // A Box whose node is built in `block` (on the heap when `block` is null
  // or full), counted by the block; see BoxBlock for the opener's duties.
  template <class... A>
  static Box place(BoxBlock* block, A&&... args) {
    static_assert(alignof(Node) <= BoxBlock::kAlign, "placed nodes are aligned to the block's step");
    constexpr size_t bytes = BoxBlock::placed_bytes<T>();
    if (block == nullptr || static_cast<size_t>(block->end_ - block->next_) < bytes) {
      return Box(T(std::forward<A>(args)...));
    }
    char* at = block->next_;
    Node* node = new (at + sizeof(BoxBlock::Prefix)) Node(std::forward<A>(args)...);
    new (at) BoxBlock::Prefix{&destroy_placed};
    node->refs.store(kPlaced | reinterpret_cast<uintptr_t>(block), std::memory_order_relaxed);
    block->next_ = at + bytes;
    block->to_destroy_ += 1;
    block->count_one();
    return Box(node);
  }
  // Whether this Box points into `block`.
  bool placed_in(const BoxBlock* block) const {
    return node_ != nullptr && placed(node_) && BoxBlock::of(refs_of(node_)) == block;
  }

  const T& operator*() const { return node_->value; }
  const T* operator->() const { return &node_->value; }
  // Access through a Box that is not const is for changing: see edit().
  T& operator*() { return edit(); }
  T* operator->() { return &edit(); }
  // Null only for a moved-from Box; never copies.
  const T* get() const { return node_ != nullptr ? &node_->value : nullptr; }

  // The value for changing: copied into a node of this Box's own first
  // when another Box may share it.
  T& edit() {
    if (!sole()) *this = Box(T(node_->value));
    return node_->value;
  }

  // Whether this Box holds the only reference to its value, which then
  // stays so while this Box is not copied (nobody else can take one). A
  // Box that is not the only holder drops its reference and is left empty,
  // so that a teardown walking a deep tree takes apart only the nodes it
  // owns and leaves each shared subtree to its other holders (a placed
  // node to its block).
  bool sole_or_drop() {
    if (sole()) return true;
    if (placed(node_)) {
      BoxBlock::drop(refs_of(node_));
    } else if (node_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The other holders went meanwhile: the value is this Box's alone.
      node_->refs.store(1, std::memory_order_relaxed);
      return true;
    }
    node_ = nullptr;
    return false;
  }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  friend class BoxBlock;

  // A heap node's count; a placed node holds kPlaced and its block's
  // address (the block counts; addresses leave the top bit clear).
  static constexpr size_t kPlaced = BoxBlock::kPlacedBit;
  struct Node {
    template <class... A>
    explicit Node(A&&... args) : value(std::forward<A>(args)...) {}
    std::atomic<size_t> refs{1};
    T value;
  };

  explicit Box(Node* node) : node_(node) {}

  static size_t refs_of(const Node* node) { return node->refs.load(std::memory_order_relaxed); }
  static bool placed(const Node* node) { return (refs_of(node) & kPlaced) != 0; }
  // Takes the value apart but keeps the count word, which the links from
  // nodes taken apart later read for the block.
  static size_t destroy_placed(void* node) {
    static_cast<Node*>(node)->value.~T();
    return BoxBlock::placed_bytes<T>();
  }
  static size_t skip_placed(void*) { return BoxBlock::placed_bytes<T>(); }
  static void release(Node* node) {
    if (placed(node)) {
      BoxBlock::drop(refs_of(node));
    } else if (node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete node;
    }
  }

  bool sole() const { return node_->refs.load(std::memory_order_acquire) == 1; }
  void retain() const {
    if (node_ == nullptr) return;
    if (placed(node_)) {
      BoxBlock::of(refs_of(node_))->retain();
    } else {
      node_->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }

  Node* node_;
};

template <class T>
void BoxBlock::skip_teardown(const Box<T>& box) {
  auto* prefix = reinterpret_cast<Prefix*>(reinterpret_cast<char*>(box.node_) - sizeof(Prefix));
  prefix->destroy = &Box<T>::skip_placed;
  to_destroy_ -= 1;
}

// Whether A is one of the alternatives of the variant V; the tree nodes'
// converting constructors accept exactly their alternatives.
template <class A, class V>
struct IsAlternative : std::false_type {};
template <class A, class... Ts>
struct IsAlternative<A, std::variant<Ts...>> : std::bool_constant<(std::same_as<A, Ts> || ...)> {};
template <class A, class V>
concept AlternativeOf = IsAlternative<std::remove_cvref_t<A>, V>::value;

}  // namespace zorvanedb::zql
