// Adaptive radix tree: a seeded differential test against std::map, layout
// changes, the documented edge cases and a deep chain on a small stack.
#include "index/property/art.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

using Map = std::map<std::string, std::vector<uint64_t>>;

std::vector<std::string> keys_of(const std::vector<const ArtValue*>& values) {
  std::vector<std::string> out;
  for (const ArtValue* v : values) out.push_back(v->key);
  return out;
}

// Structural invariants of a whole tree; returns the first broken one ("" when
// all hold) and records the layouts it met.
std::string check_invariants(const ArtTree& tree, std::set<size_t>* kinds_seen = nullptr) {
  if (!tree.root) return tree.len == 0 ? "" : "no root but len " + std::to_string(tree.len);
  struct Item {
    const ArtNode* node;
    std::string path;  // key bytes above the node, its key byte included
  };
  std::vector<Item> stack{{tree.root.get(), ""}};
  uint64_t values = 0;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const ArtNode& n = *item.node;
    const std::string key = item.path + n.prefix;
    const uint64_t count = n.child_count();
    if (kinds_seen) kinds_seen->insert(n.kind());
    const size_t expected_kind = count <= 4 ? 0 : count <= 16 ? 1 : count <= 48 ? 2 : 3;
    if (n.kind() != expected_kind) {
      return "node " + key + " has layout " + std::to_string(n.kind()) + " for " + std::to_string(count);
    }
    if (!n.value && count < 2) return "value-less node with " + std::to_string(count) + " children at " + key;
    if (n.value) {
      ++values;
      if (n.value->key != key) return "value key " + n.value->key + " stored at " + key;
    }
    uint64_t seen = 0;
    int last = -1;
    ArtChildIter it(n, false);
    while (auto child = it.next()) {
      if (static_cast<int>(child->first) <= last) return "children out of order at " + key;
      last = child->first;
      if (art_find_child(n, child->first) != child->second) return "find_child disagrees at " + key;
      ++seen;
      stack.push_back({child->second, key + static_cast<char>(child->first)});
    }
    if (seen != count) return "count " + std::to_string(count) + " but " + std::to_string(seen) + " children";
  }
  if (values != tree.len) return "len " + std::to_string(tree.len) + " but " + std::to_string(values) + " values";
  return "";
}

bool holds(const std::string& k, const std::string& bound, RangeSide side, bool inclusive) {
  switch (side) {
    case RangeSide::Equal: return k == bound;
    case RangeSide::Greater: return k > bound || (inclusive && k == bound);
    case RangeSide::Less: return k < bound || (inclusive && k == bound);
  }
  return false;
}

// The keys of `map` accepted by `pred`, in the walk's direction, cut at `limit`.
std::vector<std::string> expected_keys(const Map& map, bool descending, size_t limit,
                                       const std::function<bool(const std::string&)>& pred) {
  std::vector<std::string> out;
  for (const auto& [k, ids] : map) {
    if (pred(k)) out.push_back(k);
  }
  if (descending) std::reverse(out.begin(), out.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Keys with many shared prefixes: up to two bytes of {a, b}, often one byte
// out of 100 (so one node can reach every layout), then up to two of {a, b}.
std::string random_key(std::mt19937_64& rng) {
  std::string key;
  const auto small = [&](int max_len) {
    const int n = static_cast<int>(rng() % (max_len + 1));
    for (int i = 0; i < n; ++i) key.push_back(rng() % 2 ? 'a' : 'b');
  };
  small(2);
  if (rng() % 4 != 0) key.push_back(static_cast<char>(rng() % 100 + 20));
  if (rng() % 2) small(2);
  return key;
}

TEST(ArtTree, DifferentialAgainstStdMap) {
  std::mt19937_64 rng(20240613);
  ArtTree tree;
  Map map;
  std::set<size_t> kinds_seen;
  int emptied = 0;
  bool growing = true;
  const int kSteps = 30000;
  for (int step = 0; step < kSteps; ++step) {
    // Alternate growing and shrinking phases so layouts grow and shrink
    // back, and nodes split and merge, many times.
    if (growing && map.size() > 450) growing = false;
    if (!growing && map.empty()) growing = true;
    std::string key = random_key(rng);
    if (!growing && !map.empty() && rng() % 2) {
      // Shrinking: often pick a stored key, so the tree does empty out.
      key = std::next(map.begin(), static_cast<long>(rng() % map.size()))->first;
    }
    const int op = static_cast<int>(rng() % 100);
    const int insert_share = growing ? 45 : 15;
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    if (op < insert_share) {
      std::vector<uint64_t> ids(1 + rng() % 3);
      std::iota(ids.begin(), ids.end(), static_cast<uint64_t>(step) * 4);
      const auto old = ordered_index_insert(tree, key, ids);
      const auto it = map.find(key);
      ASSERT_EQ(old.has_value(), it != map.end());
      if (old) {
        ASSERT_EQ(*old, it->second);
      }
      map[key] = ids;
    } else if (op < 60) {
      const auto removed = ordered_index_remove(tree, key);
      const auto it = map.find(key);
      ASSERT_EQ(removed.has_value(), it != map.end());
      if (removed) {
        ASSERT_EQ(*removed, it->second);
        map.erase(it);
        if (map.empty()) ++emptied;
      }
    } else if (op < 70) {
      const ArtValue* v = art_lookup(tree, key);
      const auto it = map.find(key);
      ASSERT_EQ(v != nullptr, it != map.end());
      if (v) {
        ASSERT_EQ(v->key, key);
        ASSERT_EQ(v->ids, it->second);
      }
    } else if (op < 75) {
      const std::string prefix = key.substr(0, rng() % (key.size() + 1));
      const ArtNode* node = art_prefix_subtree(tree, prefix);
      std::vector<const ArtValue*> got;
      if (node) art_collect_all(*node, got);
      const auto want = expected_keys(map, false, SIZE_MAX,
                                      [&](const std::string& k) { return k.compare(0, prefix.size(), prefix) == 0; });
      ASSERT_EQ(keys_of(got), want) << "prefix " << prefix;
      if (!want.empty()) {
        ASSERT_NE(node, nullptr);
      }
    } else if (op < 82) {
      const bool descending = rng() % 2;
      const size_t limit = rng() % 4 == 0 ? SIZE_MAX : rng() % (map.size() + 3);
      std::vector<const ArtValue*> got;
      if (tree.root) art_walk(*tree.root, descending, got, limit);
      ASSERT_EQ(keys_of(got), expected_keys(map, descending, limit, [](const std::string&) { return true; }));
      for (const ArtValue* v : got) ASSERT_EQ(v->ids, map.at(v->key));
    } else if (op < 96) {
      // Every side x inclusive flag x direction, limit cut or not.
      const auto side = static_cast<RangeSide>(static_cast<int>(rng() % 3) - 1);
      const bool inclusive = rng() % 2;
      const bool descending = rng() % 2;
      const size_t limit = rng() % 3 == 0 ? SIZE_MAX : rng() % (map.size() / 2 + 3);
      std::vector<const ArtValue*> got;
      if (tree.root) art_range_walk(*tree.root, key, side, inclusive, descending, got, limit);
      ASSERT_EQ(keys_of(got), expected_keys(map, descending, limit, [&](const std::string& k) {
                  return holds(k, key, side, inclusive);
                })) << "bound " << key << " side " << static_cast<int>(side) << " incl " << inclusive
                    << " desc " << descending << " limit " << limit;
    } else {
      const std::string* lo = tree.root ? art_min_key(*tree.root) : nullptr;
      const std::string* hi = tree.root ? art_max_key(*tree.root) : nullptr;
      ASSERT_EQ(lo != nullptr, !map.empty());
      ASSERT_EQ(hi != nullptr, !map.empty());
      if (lo) {
        ASSERT_EQ(*lo, map.begin()->first);
        ASSERT_EQ(*hi, map.rbegin()->first);
      }
      const auto all = art_collect_entries(tree.root.get(), tree.len);
      ASSERT_EQ(keys_of(all), expected_keys(map, false, SIZE_MAX, [](const std::string&) { return true; }));
    }
    ASSERT_EQ(tree.len, map.size());
    ASSERT_EQ(check_invariants(tree, &kinds_seen), "");
  }
  EXPECT_EQ(kinds_seen, (std::set<size_t>{0, 1, 2, 3}));
  EXPECT_GE(emptied, 1);
}

TEST(ArtTree, LayoutsFollowChildCountBothWays) {
  ArtTree tree;
  ordered_index_insert(tree, "", {0});  // the root keeps a value, so it never merges
  std::vector<int> bytes(70);
  std::iota(bytes.begin(), bytes.end(), 0);
  std::mt19937 rng(7);
  std::shuffle(bytes.begin(), bytes.end(), rng);
  auto expected_kind = [](size_t count) -> size_t { return count <= 4 ? 0 : count <= 16 ? 1 : count <= 48 ? 2 : 3; };
  auto sorted_keys = [](const std::vector<int>& present) {
    std::vector<std::string> keys{""};
    std::vector<int> sorted = present;
    std::sort(sorted.begin(), sorted.end());
    for (int b : sorted) keys.push_back(std::string(1, static_cast<char>(b)) + "tail");
    return keys;
  };
  std::vector<int> present;
  for (int b : bytes) {
    ordered_index_insert(tree, std::string(1, static_cast<char>(b)) + "tail", {static_cast<uint64_t>(b)});
    present.push_back(b);
    ASSERT_EQ(tree.root->kind(), expected_kind(present.size())) << present.size() << " children";
    std::vector<const ArtValue*> asc, desc;
    art_walk(*tree.root, false, asc, SIZE_MAX);
    art_walk(*tree.root, true, desc, SIZE_MAX);
    auto want = sorted_keys(present);
    ASSERT_EQ(keys_of(asc), want);
    std::reverse(want.begin(), want.end());
    ASSERT_EQ(keys_of(desc), want);
  }
  // The transitions themselves: grown exactly at 5, 17, 49; shrunk at 4, 16, 48.
  std::shuffle(present.begin(), present.end(), rng);
  while (!present.empty()) {
    const int b = present.back();
    present.pop_back();
    ASSERT_TRUE(ordered_index_remove(tree, std::string(1, static_cast<char>(b)) + "tail"));
    ASSERT_EQ(tree.root->kind(), expected_kind(present.size())) << present.size() << " children";
    std::vector<const ArtValue*> asc;
    art_walk(*tree.root, false, asc, SIZE_MAX);
    ASSERT_EQ(keys_of(asc), sorted_keys(present));
    ASSERT_EQ(check_invariants(tree), "");
  }
  for (const auto& [count, kind] : std::vector<std::pair<uint64_t, size_t>>{
           {4, 0}, {5, 1}, {16, 1}, {17, 2}, {48, 2}, {49, 3}}) {
    ArtNode node;
    for (uint64_t i = 0; i < count; ++i) art_add_child(node, static_cast<uint8_t>(255 - i), std::make_unique<ArtNode>());
    EXPECT_EQ(node.kind(), kind) << count;
    art_remove_child(node, 255);
    EXPECT_EQ(node.kind(), expected_kind(count - 1)) << count - 1;
    art_remove_child(node, 255);  // absent: nothing changes
    EXPECT_EQ(node.child_count(), count - 1);
  }
}

TEST(ArtTree, EdgeCases) {
  // Nested keys in every insertion order: values on inner nodes, walks in order.
  std::vector<std::string> keys = {"a", "ab", "abc"};
  do {
    ArtTree tree;
    for (const auto& k : keys) EXPECT_FALSE(ordered_index_insert(tree, k, {k.size()}));
    std::vector<const ArtValue*> asc, desc;
    art_walk(*tree.root, false, asc, SIZE_MAX);
    art_walk(*tree.root, true, desc, SIZE_MAX);
    EXPECT_EQ(keys_of(asc), (std::vector<std::string>{"a", "ab", "abc"}));
    EXPECT_EQ(keys_of(desc), (std::vector<std::string>{"abc", "ab", "a"}));
    EXPECT_EQ(check_invariants(tree), "");
  } while (std::next_permutation(keys.begin(), keys.end()));

  ArtTree tree;
  ordered_index_insert(tree, "abcdef", {1, 2, 3});
  // A key ending inside the prefix splits it and takes the upper node.
  EXPECT_FALSE(ordered_index_insert(tree, "abc", {4}));
  EXPECT_EQ(tree.root->prefix, "abc");
  ASSERT_TRUE(tree.root->value);
  EXPECT_EQ(tree.root->value->key, "abc");
  // Replacing returns the old list and keeps len.
  const auto old = ordered_index_insert(tree, "abcdef", {9});
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(tree.len, 2u);
  // A walk limit counts keys, not ids.
  ordered_index_insert(tree, "abcdef", {5, 6, 7});
  std::vector<const ArtValue*> one;
  art_walk(*tree.root, true, one, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->ids, (std::vector<uint64_t>{5, 6, 7}));
  // Removing the value of a node with one child merges the child in.
  EXPECT_TRUE(ordered_index_remove(tree, "abc"));
  EXPECT_EQ(tree.root->prefix, "abcdef");
  EXPECT_EQ(tree.root->child_count(), 0u);
  EXPECT_FALSE(ordered_index_remove(tree, "abc"));
  EXPECT_FALSE(ordered_index_remove(tree, "abcdefg"));
  EXPECT_TRUE(ordered_index_remove(tree, "abcdef"));
  EXPECT_EQ(tree.root, nullptr);
  EXPECT_EQ(tree.len, 0u);

  // The empty key is held by the root's value; bounds and prefixes.
  for (const char* k : {"", "b", "ba", "bb", "c"}) ordered_index_insert(tree, k, {1});
  ASSERT_TRUE(tree.root->value);
  EXPECT_EQ(tree.root->value->key, "");
  struct RangeCase {
    const char* bound;
    RangeSide side;
    bool inclusive;
    std::vector<std::string> want;
  };
  const RangeCase ranges[] = {
      {"b", RangeSide::Greater, false, {"ba", "bb", "c"}},
      {"b", RangeSide::Greater, true, {"b", "ba", "bb", "c"}},
      {"b", RangeSide::Less, false, {""}},
      {"b", RangeSide::Less, true, {"", "b"}},
      {"b", RangeSide::Equal, false, {"b"}},
      {"bz", RangeSide::Equal, true, {}},
      {"", RangeSide::Greater, false, {"b", "ba", "bb", "c"}},
  };
  for (const auto& r : ranges) {
    std::vector<const ArtValue*> got;
    art_range_walk(*tree.root, r.bound, r.side, r.inclusive, false, got, SIZE_MAX);
    EXPECT_EQ(keys_of(got), r.want) << r.bound << " " << static_cast<int>(r.side) << r.inclusive;
  }
  std::vector<const ArtValue*> none;
  art_walk(*tree.root, false, none, 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(art_prefix_subtree(tree, "b"), art_find_child(*tree.root, 'b'));
  EXPECT_EQ(art_prefix_subtree(tree, "x"), nullptr);
  EXPECT_EQ(art_prefix_subtree(tree, ""), tree.root.get());
}

// Runs `body` on a thread with a 128 KiB stack.
void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Every operation over a chain of nested keys ("x", "xx", ...) as deep as it
// is long must loop, not recurse: a 128 KiB stack would not survive
// recursion 10,000 levels deep.
TEST(ArtTree, DeepChainOnSmallStack) {
  const size_t kDepth = 10000;
  const auto chain_key = [](size_t n) { return std::string(n, 'x'); };
  size_t built = 0, walked_asc = 0, walked_desc = 0, ranged = 0, ranged_less = 0, collected = 0, removed = 0;
  bool ordered = true, emptied = false, deep_found = false;
  std::string first_range, max_key;
  run_on_small_stack([&] {
    {
      ArtTree tree;
      // Longest first: each insert splits the root's long prefix.
      for (size_t n = kDepth - 1; n >= 1; --n) ordered_index_insert(tree, chain_key(n), {n});
      // The deepest key goes in last, down the whole chain.
      ordered_index_insert(tree, chain_key(kDepth), {kDepth});
      built = tree.len;
      deep_found = art_lookup(tree, chain_key(kDepth)) != nullptr;
      max_key = *art_max_key(*tree.root);
      std::vector<const ArtValue*> asc, desc, range, less;
      art_walk(*tree.root, false, asc, SIZE_MAX);
      art_walk(*tree.root, true, desc, SIZE_MAX);
      walked_asc = asc.size();
      walked_desc = desc.size();
      for (size_t i = 0; i < asc.size(); ++i) ordered = ordered && asc[i]->key.size() == i + 1;
      art_range_walk(*tree.root, chain_key(kDepth / 2), RangeSide::Greater, false, false, range, SIZE_MAX);
      ranged = range.size();
      if (!range.empty()) first_range = range.front()->key;
      art_range_walk(*tree.root, chain_key(kDepth / 2), RangeSide::Less, true, true, less, SIZE_MAX);
      ranged_less = less.size();
      collected = art_collect_entries(tree.root.get(), tree.len).size();
      // The deepest key first (a path through the whole chain), then from
      // the top, each removal merging the root with its only child.
      removed += ordered_index_remove(tree, chain_key(kDepth)).has_value();
      for (size_t n = 1; n < kDepth; ++n) removed += ordered_index_remove(tree, chain_key(n)).has_value();
      emptied = tree.root == nullptr && tree.len == 0;
    }
    ArtTree doomed;  // destroyed whole at the end of this scope
    for (size_t n = kDepth; n >= 1; --n) ordered_index_insert(doomed, chain_key(n), {n});
  });
  EXPECT_EQ(built, kDepth);
  EXPECT_TRUE(deep_found);
  EXPECT_EQ(max_key, chain_key(kDepth));
  EXPECT_EQ(walked_asc, kDepth);
  EXPECT_EQ(walked_desc, kDepth);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(ranged, kDepth / 2);
  EXPECT_EQ(first_range, chain_key(kDepth / 2 + 1));
  EXPECT_EQ(ranged_less, kDepth / 2);
  EXPECT_EQ(collected, kDepth);
  EXPECT_EQ(removed, kDepth);
  EXPECT_TRUE(emptied);
}

}  // namespace
}  // namespace zorvanedb
