// IndexTree: a seeded differential test against a std::map of std::vector
// lists changed the same way (keys, lists, walks, ranges, prefixes, the
// memory and id totals), block splits by count and by key bytes, and the
// documented edge cases.
#include "index/property/id_list_sort.hpp"
#include "index/property/property_index_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zorvanedb {
namespace {

using Map = std::map<std::string, IdList>;

bool holds(const std::string& k, const std::string& bound, RangeSide side, bool inclusive) {
  switch (side) {
    case RangeSide::Equal: return k == bound;
    case RangeSide::Greater: return k > bound || (inclusive && k == bound);
    case RangeSide::Less: return k < bound || (inclusive && k == bound);
  }
  return false;
}

// The lists of `map` whose keys `pred` accepts, in the walk's direction, cut
// at `limit` keys.
std::vector<IdList> expected_lists(const Map& map, bool descending, size_t limit,
                                   const std::function<bool(const std::string&)>& pred) {
  std::vector<IdList> out;
  for (const auto& [k, ids] : map) {
    if (pred(k)) out.push_back(ids);
  }
  if (descending) std::reverse(out.begin(), out.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<IdList> lists_of(const std::vector<IdSpan>& spans) {
  std::vector<IdList> out;
  for (IdSpan s : spans) out.emplace_back(s.begin(), s.end());
  return out;
}

// Adds `id` under `key` to the tree and to the reference map, a new key's
// list made as the tree counts it (capacity one).
void add_to_both(IndexTree& tree, Map& map, const std::string& key, NodeId id) {
  tree.add_id(key, id);
  auto [pos, fresh] = map.try_emplace(key);
  if (fresh) {
    pos->second = IdList{id};
  } else {
    id_list_insert(pos->second, id);
  }
}

// What the tree must report for `map`: key bytes plus 8 per id of capacity,
// and the id total.
uint64_t reference_bytes(const Map& map) {
  uint64_t bytes = 0;
  for (const auto& [k, ids] : map) bytes += k.size() + 8 * ids.capacity();
  return bytes;
}
uint64_t reference_ids(const Map& map) {
  uint64_t n = 0;
  for (const auto& [k, ids] : map) n += ids.size();
  return n;
}

// Keys with many shared prefixes and nested keys, across a few tag bytes
// (the first byte), now and then long enough to fill a block's bytes.
std::string random_key(std::mt19937_64& rng) {
  std::string key;
  const int tag = static_cast<int>(rng() % 4);
  if (tag < 3) key.push_back(static_cast<char>(tag == 2 ? 0xFF : tag));
  const int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) key.push_back(rng() % 2 ? 'a' : 'b');
  if (rng() % 3 != 0) key.push_back(static_cast<char>(rng() % 200 + 20));
  if (rng() % 2) key.push_back(rng() % 2 ? 'a' : 'b');
  if (rng() % 500 == 0) key.append(300 * 1024, 'z');
  return key;
}

void check_whole(const IndexTree& tree, const Map& map) {
  ASSERT_EQ(tree.len(), map.size());
  ASSERT_EQ(tree.memory_bytes(), reference_bytes(map));
  ASSERT_EQ(tree.id_count(), reference_ids(map));
  const IndexTreeEntries all = tree.entries();
  ASSERT_EQ(all.size(), map.size());
  auto it = map.begin();
  for (const IndexTreeEntry& e : all) {
    ASSERT_EQ(e.key, it->first);
    ASSERT_EQ(IdList(e.ids.begin(), e.ids.end()), it->second);
    ASSERT_EQ(e.capacity, it->second.capacity());
    ++it;
  }
}

// Keys as composite and number keys make them: a kind byte, then most of a
// run of bytes every such key shares (cut short now and then, so keys are
// proper prefixes of others), then a short varying tail of 0 to 3 bytes,
// now and then long enough to fill a block's bytes.
std::string shared_prefix_key(std::mt19937_64& rng) {
  static const std::string kShared("\x00\x00\x00\x09\x04\xC1\x2E\x84\x80\x00\x00\x05", 12);
  std::string key;
  const int tag = static_cast<int>(rng() % 3);
  key.push_back(static_cast<char>(tag == 2 ? 0xFF : tag));
  key.append(kShared, 0, rng() % 8 == 0 ? rng() % kShared.size() : kShared.size());
  static const char kTail[] = {'a', 'b', '\0', '\xFF'};
  for (int n = static_cast<int>(rng() % 4), i = 0; i < n; ++i) key.push_back(kTail[rng() % 4]);
  if (rng() % 500 == 0) key.append(300 * 1024, 'z');
  return key;
}

// Ids 1, 2, 3, ...: each fits a key's slot.
NodeId small_id(NodeId n) { return n; }
// Ids from just below 2^31 (the largest a key's slot holds alone) and from
// just below 2^32 (the largest a list keeps in 4 bytes), interleaved, so
// lists take their first id too big for a slot or a narrow list.
NodeId large_id(NodeId n) {
  return n % 2 == 0 ? (NodeId{1} << 31) - 3000 + n / 2 : (NodeId{1} << 32) - 3000 + n / 2;
}

// A random sequence of add_id, remove_id, put, find, prefix, walk and range
// calls, checked against the map after each.
// Growing phases end at `grow_to` keys.
void differential(uint64_t seed, std::string (*make_key)(std::mt19937_64&), NodeId (*id_of)(NodeId),
                  size_t grow_to) {
  std::mt19937_64 rng(seed);
  IndexTree tree;
  Map map;
  int emptied = 0;
  bool growing = true;
  NodeId next_id = 1;
  const int kSteps = 40000;
  for (int step = 0; step < kSteps; ++step) {
    // Alternate growing and shrinking phases so blocks split and empty out
    // many times.
    if (growing && map.size() > grow_to) growing = false;
    if (!growing && map.empty()) growing = true;
    std::string key = make_key(rng);
    if (!map.empty() && rng() % 2) key = std::next(map.begin(), static_cast<long>(rng() % map.size()))->first;
    const int op = static_cast<int>(rng() % 100);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    if (op < (growing ? 30 : 8)) {
      // add_id, often onto an existing key so lists grow past one id.
      const NodeId id =
          rng() % 3 == 0 && map.contains(key) && !map[key].empty() ? map[key].front() : id_of(next_id++);
      add_to_both(tree, map, key, id);
    } else if (op < (growing ? 40 : 45)) {
      NodeId id = id_of(next_id);
      if (auto found = map.find(key); found != map.end() && rng() % 4 != 0) {
        id = found->second[rng() % found->second.size()];
      }
      tree.remove_id(key, id);
      if (auto found = map.find(key); found != map.end()) {
        id_list_remove(found->second, id);
        if (found->second.empty()) {
          map.erase(found);
          if (map.empty()) ++emptied;
        }
      }
    } else if (op < 50) {
      // put: lists of every shape, including one id with room for more and
      // ids with the top bit set.
      IdList ids;
      const int shape = static_cast<int>(rng() % 5);
      if (shape == 0) {
        ids.reserve(4);
        ids.push_back(id_of(next_id++));
      } else if (shape == 1) {
        ids.push_back((uint64_t{1} << 63) + id_of(next_id++));
      } else {
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) ids.push_back(id_of(next_id++));
        std::sort(ids.begin(), ids.end());
      }
      IdList copy = ids;
      copy.reserve(ids.capacity());
      ASSERT_EQ(copy.capacity(), ids.capacity());
      tree.put(key, std::move(ids));
      map[key] = std::move(copy);
    } else if (op < 60) {
      const std::optional<IdSpan> got = tree.find(key);
      const auto it = map.find(key);
      ASSERT_EQ(got.has_value(), it != map.end());
      if (got) {
        ASSERT_EQ(IdList(got->begin(), got->end()), it->second);
      }
    } else if (op < 66) {
      const std::string prefix = key.substr(0, rng() % (key.size() + 1));
      std::vector<IdList> got;
      for (const IndexTreeEntry& e : tree.prefix_entries(prefix)) {
        ASSERT_TRUE(e.key.starts_with(prefix));
        got.emplace_back(e.ids.begin(), e.ids.end());
      }
      ASSERT_EQ(got, expected_lists(map, false, SIZE_MAX,
                                    [&](const std::string& k) { return k.starts_with(prefix); }));
    } else if (op < 72) {
      const bool descending = rng() % 2;
      ASSERT_EQ(lists_of(tree.walk(descending)),
                expected_lists(map, descending, SIZE_MAX, [](const std::string&) { return true; }));
    } else if (op < 96) {
      // Every side x inclusive flag x direction, limit cut or not.
      const auto side = static_cast<RangeSide>(static_cast<int>(rng() % 3) - 1);
      const bool inclusive = rng() % 2;
      const bool descending = rng() % 2;
      std::optional<uint64_t> limit;
      if (rng() % 3 != 0) limit = rng() % (map.size() / 2 + 3);
      const std::vector<IdSpan> got = tree.range_same_tag(key, side, inclusive, descending, limit);
      const std::vector<IdList> want =
          key.empty() ? std::vector<IdList>{}
                      : expected_lists(map, descending, limit.value_or(SIZE_MAX), [&](const std::string& k) {
                          return !k.empty() && k[0] == key[0] && holds(k, key, side, inclusive);
                        });
      ASSERT_EQ(lists_of(got), want) << "side " << static_cast<int>(side) << " incl " << inclusive << " desc "
                                     << descending;
    } else {
      ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
    }
    ASSERT_EQ(tree.len(), map.size());
    ASSERT_EQ(tree.memory_bytes(), reference_bytes(map));
    ASSERT_EQ(tree.id_count(), reference_ids(map));
  }
  ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
  EXPECT_GE(emptied, 1);
}

TEST(IndexTree, DifferentialAgainstStdMap) {
  struct Case {
    const char* name;
    uint64_t seed;
    std::string (*make_key)(std::mt19937_64&);
    NodeId (*id_of)(NodeId);
    size_t grow_to;  // below the keys the maker can make
  };
  const Case cases[] = {
      {"short keys, small ids", 20240613, random_key, small_id, 1500},
      {"shared prefixes, small ids", 5, shared_prefix_key, small_id, 200},
      {"shared prefixes, large ids", 6, shared_prefix_key, large_id, 200},
      {"short keys, large ids", 20240613, random_key, large_id, 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(differential(c.seed, c.make_key, c.id_of, c.grow_to));
  }
}

// Keys appended in order, then changed one at a time, give the same tree as
// keys put in any order; an append out of order is stored as a put.
TEST(IndexTree, AppendMatchesPut) {
  std::mt19937_64 rng(7);
  Map map;
  for (int i = 0; i < 3000; ++i) {
    std::string key = random_key(rng);
    IdList ids;
    for (int n = 1 + static_cast<int>(rng() % 3), j = 0; j < n; ++j) ids.push_back(static_cast<NodeId>(i * 4 + j + 1));
    map[key] = IdList(ids.begin(), ids.end());  // a fresh list: capacity = size
  }
  IndexTree appended;
  IndexTree put;
  for (const auto& [k, ids] : map) appended.append(k, ids);
  std::vector<const Map::value_type*> shuffled;
  for (const auto& kv : map) shuffled.push_back(&kv);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const auto* kv : shuffled) put.put(kv->first, kv->second);
  ASSERT_NO_FATAL_FAILURE(check_whole(appended, map));
  ASSERT_NO_FATAL_FAILURE(check_whole(put, map));
  // Out of order: replaces the first key's list, adds a key before it.
  appended.append(map.begin()->first, IdList{1, 2});
  map.begin()->second = IdList{1, 2};
  appended.append("", IdList{9});
  map[""] = IdList{9};
  ASSERT_NO_FATAL_FAILURE(check_whole(appended, map));
}

// Few keys whose lists grow from one id to hundreds and shrink back to
// none, many times, with keys of 0 to 300 bytes, puts that replace lists,
// ordered appends of new keys and compactions forced by shrink_to_fit: the
// lists sit side by side in the tree's pool, move as they outgrow their
// room, and the dead words are reclaimed, which must never show in a list,
// a capacity or a total. The reference keeps each list as the vector the
// tree's totals describe, and its id set as a std::set.
TEST(IndexTree, ListsGrowAndShrinkThroughThePool) {
  std::mt19937_64 rng(99);
  std::vector<std::string> keys;
  for (const size_t length : {0, 1, 2, 9, 17, 40, 120, 300}) {
    std::string key;
    for (size_t i = 0; i < length; ++i) key.push_back(static_cast<char>('a' + rng() % 3));
    keys.push_back(key);
  }
  IndexTree tree;
  Map map;
  std::map<std::string, std::set<NodeId>> sets;
  const auto check_sets = [&] {
    ASSERT_EQ(tree.len(), sets.size());
    for (const auto& [k, ids] : sets) {
      const std::optional<IdSpan> got = tree.find(k);
      ASSERT_TRUE(got.has_value()) << k.size();
      ASSERT_EQ(std::set<NodeId>(got->begin(), got->end()), ids);
      ASSERT_TRUE(std::is_sorted(got->begin(), got->end()));
    }
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Grow: ids added in random order so inserts land anywhere in a list.
    const int per_key = 1 + static_cast<int>(rng() % 400);
    for (int step = 0; step < per_key * static_cast<int>(keys.size()); ++step) {
      const std::string& key = keys[rng() % keys.size()];
      const NodeId id = rng() % 5 == 0 ? (uint64_t{1} << 63) + rng() % 1000 : rng() % 5000;
      add_to_both(tree, map, key, id);
      sets[key].insert(id);
    }
    ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
    ASSERT_NO_FATAL_FAILURE(check_sets());
    // Now and then a put replaces one list, and keys past every key are
    // appended (one id, or a list with spare capacity).
    if (round % 2 == 1) {
      IdList ids{3, 5, 8};
      ids.reserve(11);
      IdList copy = ids;
      copy.reserve(ids.capacity());
      tree.put(keys[3], std::move(ids));
      map[keys[3]] = std::move(copy);
      sets[keys[3]] = {3, 5, 8};
      const std::string tail = "\xff\xff" + std::to_string(100 + round);
      tree.append_one(tail + "a", 42);
      map[tail + "a"] = IdList{42};
      sets[tail + "a"] = {42};
      IdList more{1, 2};
      more.reserve(8);
      IdList more_copy = more;
      more_copy.reserve(8);
      tree.append(tail + "b", std::move(more));
      map[tail + "b"] = std::move(more_copy);
      sets[tail + "b"] = {1, 2};
    }
    if (round % 3 == 2) tree.shrink_to_fit();
    ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
    // Shrink: every id of most keys goes, in random order, and ids that
    // are not there are removed too (no change).
    for (auto it = map.begin(); it != map.end();) {
      if (rng() % 4 == 0) {
        ++it;
        continue;
      }
      IdList order = it->second;
      std::shuffle(order.begin(), order.end(), rng);
      const std::string key = it->first;
      ++it;
      for (const NodeId id : order) {
        tree.remove_id(key, id + 7919 * 2);
        tree.remove_id(key, id);
        if (auto found = map.find(key); found != map.end()) {
          id_list_remove(found->second, id + 7919 * 2);
          id_list_remove(found->second, id);
          if (found->second.empty()) map.erase(found);
        }
        sets[key].erase(id + 7919 * 2);
        sets[key].erase(id);
        if (sets[key].empty()) sets.erase(key);
        ASSERT_EQ(tree.memory_bytes(), reference_bytes(map));
        ASSERT_EQ(tree.id_count(), reference_ids(map));
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
    ASSERT_NO_FATAL_FAILURE(check_sets());
  }
  tree.shrink_to_fit();
  ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
  ASSERT_NO_FATAL_FAILURE(check_sets());
}

// Blocks of keys of one length keep no key ends until a key of another
// length joins them: keys of one width built in order (as number keys are),
// then keys of other widths (empty included) put into their middles, at
// their ends and before them, splits of both kinds of block, and removals.
TEST(IndexTree, EqualLengthBlocksTakeKeysOfOtherLengths) {
  std::mt19937_64 rng(4);
  const auto fixed = [](uint64_t n) {
    std::string key(9, '\x04');
    for (int i = 0; i < 8; ++i) key[static_cast<size_t>(1 + i)] = static_cast<char>(n >> (56 - 8 * i));
    return key;
  };
  IndexTree tree;
  Map map;
  for (uint64_t n = 0; n < 3000; ++n) {
    tree.append_one(fixed(n * 4), n + 1);
    map[fixed(n * 4)] = IdList{n + 1};
  }
  ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
  for (int step = 0; step < 4000; ++step) {
    std::string key;
    switch (rng() % 4) {
      case 0: key = fixed(rng() % 12000); break;                               // same width, new or present
      case 1: key = fixed(rng() % 12000).substr(0, rng() % 10); break;         // shorter, empty included
      case 2: key = fixed(rng() % 12000) + std::string(rng() % 5 + 1, 'x'); break;  // longer
      default:
        if (!map.empty()) key = std::next(map.begin(), static_cast<long>(rng() % map.size()))->first;
    }
    if (rng() % 3 == 0 && map.contains(key)) {
      const NodeId id = map[key].front();
      tree.remove_id(key, id);
      id_list_remove(map[key], id);
      if (map[key].empty()) map.erase(key);
    } else {
      const NodeId id = 100000 + static_cast<NodeId>(step);
      add_to_both(tree, map, key, id);
    }
    if (step % 500 == 0) {
      ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
    }
  }
  ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
  for (const auto& [k, ids] : map) {
    const std::optional<IdSpan> got = tree.find(k);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(IdList(got->begin(), got->end()), ids);
  }
}

TEST(IndexTree, EdgeCases) {
  IndexTree tree;
  EXPECT_FALSE(tree.find("").has_value());
  EXPECT_TRUE(tree.walk(false).empty());
  EXPECT_TRUE(tree.range_same_tag("a", RangeSide::Greater, true, false, std::nullopt).empty());
  tree.remove_id("absent", 1);
  EXPECT_EQ(tree.len(), 0u);

  for (const char* k : {"", "b", "ba", "bb", "c"}) tree.add_id(k, 1);
  tree.add_id("b", 1);  // already there: no change
  EXPECT_EQ(tree.id_count(), 5u);
  struct RangeCase {
    const char* bound;
    RangeSide side;
    bool inclusive;
    std::optional<uint64_t> limit;
    std::vector<std::string> want;
  };
  // Only keys of the bound's first byte; the limit counts keys.
  const RangeCase ranges[] = {
      {"b", RangeSide::Greater, false, std::nullopt, {"ba", "bb"}},
      {"b", RangeSide::Greater, true, std::nullopt, {"b", "ba", "bb"}},
      {"bb", RangeSide::Less, false, std::nullopt, {"b", "ba"}},
      {"bb", RangeSide::Less, true, 2, {"b", "ba"}},
      {"b", RangeSide::Equal, false, std::nullopt, {"b"}},
      {"bz", RangeSide::Equal, true, std::nullopt, {}},
      {"", RangeSide::Greater, true, std::nullopt, {}},
      {"b", RangeSide::Greater, true, 0, {}},
  };
  for (const auto& r : ranges) {
    const std::vector<IdSpan> got = tree.range_same_tag(r.bound, r.side, r.inclusive, false, r.limit);
    std::vector<std::string> keys;
    // Every list here holds id 1: compare by key through prefix_entries.
    for (const IndexTreeEntry& e : tree.entries()) {
      for (IdSpan s : got) {
        if (s.data() == e.ids.data()) keys.emplace_back(e.key);
      }
    }
    EXPECT_EQ(keys, r.want) << r.bound << " " << static_cast<int>(r.side) << r.inclusive;
  }
  EXPECT_EQ(tree.prefix_entries("").size(), 5u);
  EXPECT_EQ(tree.prefix_entries("b").size(), 3u);
  EXPECT_TRUE(tree.prefix_entries("x").empty());

  // A one-id list grows into a kept list and shrinks back without losing
  // its capacity in the totals, as a vector would.
  tree.add_id("c", 3);
  tree.add_id("c", 2);
  EXPECT_EQ(tree.memory_bytes(), 0 + 1 + 2 + 2 + 1 + 8 * (1 + 1 + 1 + 1 + 4));
  tree.remove_id("c", 1);
  tree.remove_id("c", 3);
  ASSERT_TRUE(tree.find("c"));
  EXPECT_EQ(IdList(tree.find("c")->begin(), tree.find("c")->end()), IdList{2});
  EXPECT_EQ(tree.memory_bytes(), 0 + 1 + 2 + 2 + 1 + 8 * (1 + 1 + 1 + 1 + 4));
  tree.remove_id("c", 2);
  EXPECT_FALSE(tree.find("c"));
  EXPECT_EQ(tree.memory_bytes(), 0 + 1 + 2 + 2 + 8 * 4);

  // An empty list stored on purpose stays a key with no ids.
  tree.put("e", IdList{});
  ASSERT_TRUE(tree.find("e"));
  EXPECT_TRUE(tree.find("e")->empty());
  EXPECT_EQ(tree.len(), 5u);
}

// Keys inserted at the front, back and middle of full blocks, and keys big
// enough that a block splits by bytes, never lose order or ids.
TEST(IndexTree, SplitsKeepOrder) {
  IndexTree tree;
  Map map;
  const auto add = [&](std::string key, NodeId id) {
    tree.add_id(key, id);
    map[key] = IdList{id};
  };
  for (int i = 0; i < 1000; ++i) add(std::to_string(100000 + i * 10), static_cast<NodeId>(i + 1));  // ascending
  for (int i = 0; i < 1000; ++i) add(std::to_string(99999 - i), static_cast<NodeId>(i + 2000));     // descending
  for (int i = 0; i < 500; ++i) add(std::to_string(100000 + i * 10 + 5), static_cast<NodeId>(i + 4000));
  const std::string big(IndexTree::kBlockKeyBytes / 2, 'q');
  for (int i = 0; i < 6; ++i) add(std::to_string(100000 + i * 20 + 3) + big, static_cast<NodeId>(i + 6000));
  add(std::string(IndexTree::kBlockKeyBytes + 10, 'r'), 7000);
  ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
  for (const auto& [k, ids] : Map(map)) {
    tree.remove_id(k, ids[0]);
    map.erase(k);
    if (map.size() % 97 == 0) {
      ASSERT_NO_FATAL_FAILURE(check_whole(tree, map));
    }
  }
  EXPECT_TRUE(tree.empty());
  EXPECT_EQ(tree.memory_bytes(), 0u);
}

// id_list_sort gives exactly std::sort's list: short and long lists, ids
// of every width up to 2^64 - 1 (the digit passes cover only the bits the
// largest uses), repeats, sorted and reversed input, and distinct ids in a
// narrow span (marked in a bitmap): a shuffled range at 1, past 2^40 and
// ending at 2^64 - 1, samples whose span lies just within and just past
// the bitmap's reach, and such a sample with one id repeated (at its ends
// or inside).
TEST(IdListSort, SameAsStdSort) {
  std::mt19937_64 rng(53);
  std::vector<IdList> lists = {{}, {7}, {3, 1, 2}, IdList(5000, 42), IdList(3000, 0)};
  for (const unsigned width : {1u, 8u, 11u, 12u, 20u, 22u, 33u, 63u, 64u}) {
    for (const size_t n : {size_t{1023}, size_t{1024}, size_t{4099}, size_t{100000}}) {
      IdList ids(n);
      for (NodeId& id : ids) id = width == 64 ? rng() : rng() & ((uint64_t{1} << width) - 1);
      if (n == 4099) ids.push_back(~uint64_t{0} >> (64 - width));  // the widest id of this width
      lists.push_back(ids);
    }
  }
  IdList ascending(5000);
  for (size_t i = 0; i < ascending.size(); ++i) ascending[i] = i * 3 + 1;
  lists.push_back(ascending);
  lists.emplace_back(ascending.rbegin(), ascending.rend());
  IdList repeats(20000);
  for (NodeId& id : repeats) id = rng() % 50 + (uint64_t{1} << 40);
  lists.push_back(repeats);
  for (const NodeId first : {NodeId{1}, (NodeId{1} << 40) + 5, ~NodeId{0} - 9999}) {
    IdList range(10000);
    for (size_t i = 0; i < range.size(); ++i) range[i] = first + i;
    std::shuffle(range.begin(), range.end(), rng);
    lists.push_back(range);
  }
  // Every `step`-th id of a span: spans of about 31, 32 and 33 times the
  // length, and one of 3.
  for (const uint64_t step : {uint64_t{3}, uint64_t{31}, uint64_t{32}, uint64_t{33}}) {
    IdList sample(5000);
    for (size_t i = 0; i < sample.size(); ++i) sample[i] = 7 + i * step;
    std::shuffle(sample.begin(), sample.end(), rng);
    lists.push_back(sample);
    for (const size_t at : {size_t{0}, sample.size() / 2, sample.size() - 1}) {
      IdList repeated = sample;
      repeated[at] = repeated[(at + 1) % repeated.size()];
      lists.push_back(repeated);
      repeated.push_back(*std::min_element(sample.begin(), sample.end()));
      lists.push_back(repeated);
    }
  }
  for (const IdList& list : lists) {
    IdList want = list;
    std::sort(want.begin(), want.end());
    IdList got = list;
    id_list_sort(got);
    EXPECT_EQ(got, want) << list.size() << " ids";
  }
}

}  // namespace
}  // namespace zorvanedb
