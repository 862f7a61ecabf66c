// LabelPairList against a plain ordered list: random appends (new and
// repeated pairs) and removals (listed and unlisted pairs), enough of them
// to grow the index many times, wrap probe runs around its end and squeeze
// out holes; the listed pairs, their order, the count and every membership
// answer must match after each step.
#include "storage/memtable/memtable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace zorvanedb {
namespace {

struct Reference {
  std::vector<NodePair> order;
  std::set<NodePair> listed;

  void append(const NodePair& p) {
    if (listed.insert(p).second) order.push_back(p);
  }
  bool remove(const NodePair& p) {
    if (listed.erase(p) == 0) return false;
    order.erase(std::find(order.begin(), order.end(), p));
    return true;
  }
};

::testing::AssertionResult same(const LabelPairList& got, const Reference& want, const std::vector<NodePair>& probes) {
  if (got.size() != want.order.size()) return ::testing::AssertionFailure() << "size " << got.size();
  if (got.empty() != want.order.empty()) return ::testing::AssertionFailure() << "empty";
  if (got.pairs() != want.order) return ::testing::AssertionFailure() << "pairs or their order";
  for (const NodePair& p : probes) {
    if (got.contains(p) != (want.listed.count(p) != 0)) {
      return ::testing::AssertionFailure() << "contains (" << p.first << ", " << p.second << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(LabelPairListTest, RandomAppendsAndRemovalsMatchAPlainList) {
  // Phases of mostly appends, then mostly removals (down to empty and past
  // the compaction point), then appends again, over a small id range (many
  // repeats) and a wide one (mostly new pairs).
  struct Phase {
    int steps;
    int append_percent;
    NodeId ids;
  };
  const std::vector<Phase> phases = {{3000, 90, 60},    {3000, 15, 60},  {20000, 85, 1u << 20},
                                     {25000, 5, 1u << 20}, {5000, 60, 40}, {5000, 50, 3}};
  std::mt19937_64 rng(7);
  LabelPairList list;
  Reference ref;
  int checked = 0;
  for (const Phase& phase : phases) {
    for (int step = 0; step < phase.steps; ++step) {
      NodePair p{1 + rng() % phase.ids, 1 + rng() % phase.ids};
      // Removals mostly name a listed pair.
      if (static_cast<int>(rng() % 100) >= phase.append_percent && !ref.order.empty() && rng() % 4 != 0) {
        p = ref.order[rng() % ref.order.size()];
      }
      if (static_cast<int>(rng() % 100) < phase.append_percent) {
        list.append(p);
        ref.append(p);
      } else {
        ASSERT_EQ(list.remove(p), ref.remove(p));
      }
      if (step % 997 == 0 || ref.order.size() < 4) {
        std::vector<NodePair> probes = {p, {p.second, p.first}, {1, 1}};
        for (int k = 0; k < 64 && !ref.order.empty(); ++k) probes.push_back(ref.order[rng() % ref.order.size()]);
        ASSERT_TRUE(same(list, ref, probes)) << "step " << step;
        ++checked;
      }
    }
    ASSERT_TRUE(same(list, ref, ref.order));
  }
  EXPECT_GT(checked, 50);
}

TEST(LabelPairListTest, RemovingEveryPairLeavesAnEmptyReusableList) {
  LabelPairList list;
  std::vector<NodePair> pairs;
  for (NodeId i = 1; i <= 5000; ++i) pairs.push_back({i, i * 7 % 101 + 1});
  for (const NodePair& p : pairs) list.append(p);
  list.append(pairs[17]);  // listed already: keeps its place
  EXPECT_EQ(list.size(), pairs.size());
  EXPECT_EQ(list.pairs(), pairs);
  // Every other pair first (holes, then compaction), then the rest in reverse.
  for (size_t i = 0; i < pairs.size(); i += 2) ASSERT_TRUE(list.remove(pairs[i]));
  for (size_t i = pairs.size(); i-- > 0;) {
    ASSERT_EQ(list.remove(pairs[i]), i % 2 == 1) << i;
  }
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(list.pairs().empty());
  EXPECT_FALSE(list.contains(pairs[1]));
  list.append(pairs[3]);
  list.append(pairs[2]);
  EXPECT_EQ(list.pairs(), (std::vector<NodePair>{pairs[3], pairs[2]}));
  EXPECT_TRUE(list.contains(pairs[2]));
}

}  // namespace
}  // namespace zorvanedb
