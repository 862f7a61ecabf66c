#include "graph/traversal_scratch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorvanedb {
namespace {

struct KeptList {
  std::vector<int> items;
};

// The kept value survives between leases on a thread; a lease taken while
// it is held (a nested call) gets a fresh value of its own, which goes with
// it, and the kept one is handed out again once released.
TEST(ThreadKept, NestedLeaseGetsItsOwnValueAndTheKeptOneSurvives) {
  KeptList* kept = nullptr;
  {
    ThreadKept<KeptList> outer;
    kept = &*outer;
    outer->items.push_back(7);
    {
      ThreadKept<KeptList> inner;
      EXPECT_NE(&*inner, kept);
      EXPECT_TRUE(inner->items.empty());
      inner->items.push_back(9);
      ThreadKept<KeptList> innermost;
      EXPECT_NE(&*innermost, &*inner);
      EXPECT_TRUE(innermost->items.empty());
    }
    EXPECT_EQ(outer->items, std::vector<int>{7});
  }
  ThreadKept<KeptList> again;
  EXPECT_EQ(&*again, kept);
  EXPECT_EQ(again->items, std::vector<int>{7});
  again->items.clear();
}

}  // namespace
}  // namespace zorvanedb
