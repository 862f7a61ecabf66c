// Boxes whose nodes are placed in a BoxBlock: the links inside the block
// are not counted, so the block must live exactly as long as some Box
// outside it points in: every value placed in it goes when the last such
// Box goes (not before, whichever node it points to), heap nodes the block
// links to are released then, a full block falls back to the heap, edits
// copy placed nodes out, and copies made and dropped on many threads at
// once leave nothing behind. Nodes declared free of teardown are freed with
// the block's room without being taken apart.
#include "query/parse/box.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zorvanedb::zql {
namespace {

// A tree value that counts the instances alive.
struct Tracked {
  static std::atomic<int> live;
  int value = 0;
  std::vector<Box<Tracked>> kids;

  explicit Tracked(int v, std::vector<Box<Tracked>> k = {}) : value(v), kids(std::move(k)) { ++live; }
  Tracked(const Tracked& other) : value(other.value), kids(other.kids) { ++live; }
  Tracked(Tracked&& other) noexcept : value(other.value), kids(std::move(other.kids)) { ++live; }
  ~Tracked() { --live; }
  friend bool operator==(const Tracked& a, const Tracked& b) { return a.value == b.value && a.kids == b.kids; }
};
std::atomic<int> Tracked::live{0};

// Places a node over `kids` in `block`, adopting the links into it as a
// builder must (none when the block is full and the node went on the heap).
Box<Tracked> place(BoxBlock* block, int value, std::vector<Box<Tracked>> kids = {}) {
  Box<Tracked> box = Box<Tracked>::place(block, value, std::move(kids));
  if (!box.placed_in(block)) return box;
  size_t links = 0;
  for (const Box<Tracked>& kid : std::as_const(box)->kids) links += kid.placed_in(block) ? 1 : 0;
  block->adopt(links);
  return box;
}

// The sum of the values of a tree, read through const Boxes.
int sum(const Box<Tracked>& box) {
  int total = box->value;
  for (const Box<Tracked>& kid : box->kids) total += sum(kid);
  return total;
}

// root(1) over a(2) over b(3), and root over a shared heap node h(10):
// four values placed or not, returned with the block closed.
struct Built {
  Box<Tracked> root;
  Box<Tracked> heap;
};
Built build(size_t room_in_nodes) {
  Box<Tracked> heap(Tracked(10));
  BoxBlock* block = BoxBlock::open(room_in_nodes * BoxBlock::placed_bytes<Tracked>());
  Box<Tracked> b = place(block, 3);
  Box<Tracked> a = place(block, 2, {std::move(b)});
  Box<Tracked> root = place(block, 1, {std::move(a), heap});
  block->close();
  return {std::move(root), std::move(heap)};
}

TEST(BoxBlock, PlacedValuesGoWithTheLastBoxPointingIn) {
  // Room for how many nodes, and the values alive once only a Box to the
  // innermost node b is left of the tree: placed together, root and a stay
  // with b; on the heap (nodes beyond the room), they go.
  struct Case {
    size_t room;
    int alive_with_b_alone;
  };
  for (const Case c : {Case{0, 2}, Case{1, 2}, Case{2, 3}, Case{3, 4}, Case{8, 4}}) {
    ASSERT_EQ(Tracked::live.load(), 0);
    {
      Built built = build(c.room);
      EXPECT_EQ(Tracked::live.load(), 4) << c.room;
      EXPECT_EQ(sum(built.root), 16) << c.room;
      Box<Tracked> b = built.root->kids[0]->kids[0];
      Box<Tracked> copy = built.root;
      built.root = Box<Tracked>(Tracked(0));
      EXPECT_EQ(sum(copy), 16) << c.room;
      copy = Box<Tracked>(Tracked(0));
      EXPECT_EQ(Tracked::live.load(), c.alive_with_b_alone + 2) << c.room;  // h and b counted, two new zeros
      EXPECT_EQ(b->value, 3) << c.room;
      built.heap = Box<Tracked>(Tracked(0));
      b = Box<Tracked>(Tracked(0));
      // Everything of the tree went, the heap node with the block's link to it.
      EXPECT_EQ(Tracked::live.load(), 4) << c.room;
    }
    EXPECT_EQ(Tracked::live.load(), 0) << c.room;
  }
}

TEST(BoxBlock, EditCopiesAPlacedNodeOutAndLeavesTheBlockAlone) {
  {
    Built built = build(8);
    Box<Tracked> copy = built.root;
    // Changing b through the copy copies the path root, a, b out of the block.
    copy.edit().kids[0].edit().kids[0].edit().value = 30;
    EXPECT_EQ(sum(copy), 43);
    EXPECT_EQ(sum(built.root), 16);
    EXPECT_EQ(built.root->kids[0]->kids[0]->value, 3);
    built.root = Box<Tracked>(Tracked(0));
    EXPECT_EQ(sum(copy), 43);  // the copy's nodes hold nothing of the block any more
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(BoxBlock, ATeardownKeepsTheSharedSubtreesAndTakesApartItsOwn) {
  {
    Built built = build(8);
    Box<Tracked> root = std::move(built.root);
    // The way a deep tree is taken apart: drop what is shared, descend into what is owned.
    EXPECT_FALSE(root.sole_or_drop());  // placed: never the sole holder
    EXPECT_EQ(root.get(), nullptr);
    EXPECT_EQ(Tracked::live.load(), 1);  // the block went; the heap node stays with `built.heap`
    EXPECT_EQ(built.heap->value, 10);
    EXPECT_TRUE(built.heap.sole_or_drop());
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

TEST(BoxBlock, NodesLeftOutOfTheTeardownAreFreedUnvisitedAndTheOthersTakenApart) {
  // The leaves b(3) and c(4) (which own nothing: no kids) and root(1) over
  // b, c and the heap node h are placed; which leaves are declared free of
  // teardown. Once the block is gone the declared leaves were never taken
  // apart, every other node was, and root's link to h was released (root,
  // holding a counted link and a list, is never declared).
  struct Case {
    bool b;
    bool c;
  };
  for (const Case k : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    ASSERT_EQ(Tracked::live.load(), 0);
    const int declared = (k.b ? 1 : 0) + (k.c ? 1 : 0);
    {
      Box<Tracked> heap(Tracked(10));
      BoxBlock* block = BoxBlock::open(3 * BoxBlock::placed_bytes<Tracked>());
      Box<Tracked> b = place(block, 3);
      Box<Tracked> c = place(block, 4);
      if (k.b) block->skip_teardown(b);
      if (k.c) block->skip_teardown(c);
      Box<Tracked> root = place(block, 1, {std::move(b), std::move(c), heap});
      block->close();
      EXPECT_EQ(Tracked::live.load(), 4);
      Box<Tracked> copy = root;
      root = Box<Tracked>(Tracked(0));
      EXPECT_EQ(sum(copy), 18) << "the block stays while a Box points in";
      copy = Box<Tracked>(Tracked(0));
      // h and the two zeros, and the leaves never taken apart.
      EXPECT_EQ(Tracked::live.load(), 3 + declared) << k.b << k.c;
      EXPECT_TRUE(heap.sole_or_drop()) << "root's link to h was released";
    }
    EXPECT_EQ(Tracked::live.load(), declared);
    Tracked::live = 0;
  }
}

TEST(BoxBlock, CopiesOnManyThreadsLeaveNothingBehind) {
  for (int repeat = 0; repeat < 20; ++repeat) {
    Built built = build(8);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&wrong, root = built.root, t] {
        std::vector<Box<Tracked>> held;
        for (int i = 0; i < 2000; ++i) {
          held.push_back((i + t) % 3 == 0 ? root->kids[0] : root);
          if (held.size() > 16) held.erase(held.begin(), held.begin() + 8);
          if (sum(held.back()) != 16 && sum(held.back()) != 5) ++wrong;
        }
      });
    }
    built.root = Box<Tracked>(Tracked(0));  // the threads' copies alone hold the block now
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    built.root = Box<Tracked>(Tracked(0));
    built.heap = Box<Tracked>(Tracked(0));
    EXPECT_EQ(Tracked::live.load(), 2);
  }
}

}  // namespace
}  // namespace zorvanedb::zql
