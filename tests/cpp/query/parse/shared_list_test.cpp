// SharedList: copies share their elements until one side changes them.
// Every changing access of a copy must leave the other holders' elements
// alone, equality must be that of the vectors (also for shared elements
// that are not equal to themselves), and copies made, changed and dropped
// on many threads at once must destroy every element exactly once.
#include "query/parse/shared_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace zorvanedb::zql {
namespace {

using Strings = std::vector<std::string>;

TEST(SharedList, EveryChangeOfACopyLeavesTheOtherHoldersAlone) {
  struct Case {
    const char* name;
    std::function<void(SharedList<std::string>&)> change;
    Strings after;
  };
  const std::vector<Case> cases = {
      {"index", [](auto& l) { l[1] = "x"; }, {"a", "x", "c"}},
      {"front", [](auto& l) { l.front() = "x"; }, {"x", "b", "c"}},
      {"back", [](auto& l) { l.back() += "x"; }, {"a", "b", "cx"}},
      {"iterator", [](auto& l) { *l.begin() = "x"; }, {"x", "b", "c"}},
      {"range for", [](auto& l) { for (std::string& s : l) s += "!"; }, {"a!", "b!", "c!"}},
      {"push_back", [](auto& l) { l.push_back("d"); }, {"a", "b", "c", "d"}},
      {"emplace_back", [](auto& l) { l.emplace_back(2, 'e'); }, {"a", "b", "c", "ee"}},
      {"edit pop_back", [](auto& l) { l.edit().pop_back(); }, {"a", "b"}},
      {"clear", [](auto& l) { l.clear(); }, {}},
      {"assign", [](auto& l) { const Strings s{"q"}; l.assign(s.begin(), s.end()); }, {"q"}},
      {"vector", [](auto& l) { l = Strings{"v", "w"}; }, {"v", "w"}},
      {"edit", [](auto& l) { l.edit().erase(l.edit().begin()); }, {"b", "c"}},
  };
  for (const Case& c : cases) {
    SharedList<std::string> original{"a", "b", "c"};
    const SharedList<std::string> kept = original;
    SharedList<std::string> changed = original;
    c.change(changed);
    EXPECT_EQ(changed.list(), c.after) << c.name;
    EXPECT_EQ(changed.size(), c.after.size()) << c.name;
    EXPECT_EQ(original.list(), (Strings{"a", "b", "c"})) << c.name;
    EXPECT_EQ(kept.list(), (Strings{"a", "b", "c"})) << c.name;
    EXPECT_TRUE(original.shares_with(kept)) << c.name;
    // The change of a list no longer shared is made in place.
    SharedList<std::string> alone{"a", "b", "c"};
    c.change(alone);
    EXPECT_EQ(alone.list(), c.after) << c.name;
  }
}

TEST(SharedList, EqualityIsThatOfTheVectors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const SharedList<double> with_nan{1.0, nan};
  const SharedList<double> copy = with_nan;
  // Shared elements compare as values: a NaN is unequal to itself.
  EXPECT_FALSE(with_nan == copy);
  EXPECT_EQ(with_nan == copy, with_nan.list() == copy.list());
  EXPECT_TRUE(SharedList<double>({1.0, 2.0}) == SharedList<double>({1.0, 2.0}));
  EXPECT_FALSE(SharedList<double>({1.0, 2.0}) == SharedList<double>({1.0}));
  EXPECT_TRUE(SharedList<double>() == SharedList<double>(std::vector<double>{}));
  EXPECT_TRUE(SharedList<double>().empty());
  EXPECT_EQ(SharedList<double>().begin(), SharedList<double>().end());
}

// An element that counts the instances alive.
struct Counted {
  static std::atomic<int> live;
  int value = 0;
  explicit Counted(int v) : value(v) { ++live; }
  Counted(const Counted& other) : value(other.value) { ++live; }
  Counted(Counted&& other) noexcept : value(other.value) { ++live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --live; }
  friend bool operator==(const Counted&, const Counted&) = default;
};
std::atomic<int> Counted::live{0};

TEST(SharedList, CopiesChangedAndDroppedOnManyThreadsDestroyEveryElementOnce) {
  {
    SharedList<Counted> list;
    for (int i = 0; i < 64; ++i) list.emplace_back(i);
    // Read through a const view: a changing access is a write (see the contract).
    const SharedList<Counted>& original = list;
    constexpr int kThreads = 8;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&original, &wrong, t] {
        for (int round = 0; round < 2000; ++round) {
          SharedList<Counted> copy = original;
          SharedList<Counted> second = copy;
          if (round % 3 == 0) copy[static_cast<size_t>(round % 64)].value = -t - 1;
          if (round % 5 == 0) second.edit().pop_back();
          const Counted& expected = original[static_cast<size_t>(round % 64)];
          if (expected.value != round % 64 || second.size() != (round % 5 == 0 ? 63u : 64u)) ++wrong[t];
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(original[static_cast<size_t>(i)].value, i);
    EXPECT_EQ(Counted::live.load(), 64);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

}  // namespace
}  // namespace zorvanedb::zql
