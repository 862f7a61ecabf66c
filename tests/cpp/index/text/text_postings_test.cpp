// The text index's compact pieces: posting lists (every way of reading them
// agrees with what was appended, across the inline and heap forms, copies
// and moves) and the ordinal table (against a standard map through inserts,
// erases with wrap-around runs, and growth).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "index/text/text_ordinal_table.hpp"
#include "index/text/text_postings.hpp"
#include "index/text/text_terms.hpp"

namespace zorvanedb {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint64_t>>;

Pairs read_all(const PostingList& list) {
  Pairs out;
  list.for_each([&](uint32_t o, uint64_t tf) { out.emplace_back(o, tf); });
  Pairs cursor;
  for (PostingList::Cursor c(list); !c.done(); c.next()) cursor.emplace_back(c.ordinal(), c.tf());
  EXPECT_EQ(cursor, out);
  Pairs batches;
  PostingList::BatchReader reader(list);
  uint32_t ordinals[PostingList::BatchReader::kBatch];
  float tfs[PostingList::BatchReader::kBatch];
  while (const size_t n = reader.next_batch(ordinals, tfs)) {
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(tfs[i], static_cast<float>(out[batches.size()].second));
      batches.emplace_back(ordinals[i], out[batches.size()].second);
    }
  }
  EXPECT_EQ(batches.size(), out.size());
  EXPECT_EQ(list.count(), out.size());
  Pairs skipping;
  for (PostingList::SkipCursor c(list); !c.done(); c.next()) skipping.emplace_back(c.ordinal(), c.tf());
  EXPECT_EQ(skipping, out);
  uint64_t max_tf = 0;
  for (const auto& [o, tf] : out) max_tf = std::max(max_tf, tf);
  EXPECT_EQ(list.max_tf(), std::min<uint64_t>(max_tf, UINT32_MAX));
  return out;
}

// Every advance_to lands where a linear search of `pairs` does, whether it
// jumps blocks, stays inside one or asks for an ordinal already passed.
void expect_advances_like_a_search(const PostingList& list, const Pairs& pairs, std::mt19937_64& rng) {
  for (int walk = 0; walk < 4; ++walk) {
    PostingList::SkipCursor c(list);
    uint32_t target = 0;
    size_t at = 0;  // the first pair at or past every target so far
    while (true) {
      const uint32_t step = static_cast<uint32_t>(rng() % (walk == 0 ? 3 : walk == 1 ? 300 : 100000));
      target = walk == 3 && rng() % 3 == 0 && target > step ? target - step : target + step;  // sometimes back
      c.advance_to(target);
      while (at < pairs.size() && pairs[at].first < target) ++at;
      if (at == pairs.size()) {
        ASSERT_TRUE(c.done()) << "target " << target;
        break;
      }
      ASSERT_FALSE(c.done()) << "target " << target;
      ASSERT_EQ(c.ordinal(), pairs[at].first) << "target " << target;
      ASSERT_EQ(c.tf(), pairs[at].second);
      if (rng() % 4 == 0) {
        c.next();
        ++at;
        if (at == pairs.size()) {
          ASSERT_TRUE(c.done());
          break;
        }
        ASSERT_EQ(c.ordinal(), pairs[at].first);
      }
    }
  }
}

TEST(PostingList, ReadsBackWhatWasAppended) {
  const std::vector<std::pair<const char*, Pairs>> cases = {
      {"empty", {}},
      {"one inline", {{0, 1}}},
      {"ordinal 0 with a count", {{0, 7}}},
      {"fills the inline bytes exactly", {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}},
      {"one past inline", {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}}},
      {"extremes", {{0, 0}, {1, UINT64_MAX}, {UINT32_MAX - 1, 2}, {UINT32_MAX, uint64_t{1} << 40}}},
  };
  for (const auto& [name, pairs] : cases) {
    SCOPED_TRACE(name);
    PostingList list;
    for (const auto& [o, tf] : pairs) list.append(o, tf);
    EXPECT_EQ(read_all(list), pairs);
    if (!pairs.empty()) {
      EXPECT_EQ(list.last(), pairs.back().first);
    }
    PostingList copy = list;
    list.shrink_to_fit();
    EXPECT_EQ(read_all(list), pairs);
    PostingList moved = std::move(copy);
    EXPECT_EQ(read_all(moved), pairs);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    moved = list;
    EXPECT_EQ(read_all(moved), pairs);
  }
}

TEST(PostingList, RandomListsSurviveGrowthAndShrinking) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 40; ++round) {
    Pairs pairs;
    PostingList list;
    uint32_t o = static_cast<uint32_t>(rng() % 1000);
    const size_t n = rng() % 3000;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t tf = rng() % 4 == 0 ? rng() >> (rng() % 64) : 1;
      pairs.emplace_back(o, tf);
      list.append(o, tf);
      o += 1 + static_cast<uint32_t>(rng() % (round % 2 ? 3 : 200000));
      if (i % 500 == 0) list.shrink_to_fit();
    }
    EXPECT_EQ(read_all(list), pairs);
    expect_advances_like_a_search(list, pairs, rng);
    const PostingList copy = list;
    expect_advances_like_a_search(copy, pairs, rng);
    list.shrink_to_fit();
    expect_advances_like_a_search(list, pairs, rng);
    // Appends after a shrink grow the skip entries again.
    for (int i = 0; i < 300; ++i) {
      pairs.emplace_back(o, 1);
      list.append(o, 1);
      o += 1 + static_cast<uint32_t>(rng() % 50);
    }
    EXPECT_EQ(read_all(list), pairs);
    expect_advances_like_a_search(list, pairs, rng);
  }
}

TEST(OrdinalTable, AgreesWithAMapThroughInsertsAndErases) {
  // Hashes with few distinct low bits crowd the table into long runs that
  // wrap around its end, so erasing has to shift entries back across it.
  std::mt19937_64 rng(5);
  OrdinalTable table;
  std::map<uint32_t, uint64_t> want;  // ordinal -> hash
  const auto lookup = [&](uint64_t hash, uint32_t ordinal) {
    return table.find(hash, [&](uint32_t o) { return o == ordinal; });
  };
  for (int step = 0; step < 40000; ++step) {
    const uint32_t ordinal = static_cast<uint32_t>(rng() % 3000);
    const uint64_t hash = step % 3 == 0 ? (rng() % 4) * 0x10000000ULL + 13 : rng();
    if (const auto it = want.find(ordinal); it != want.end()) {
      ASSERT_EQ(lookup(it->second, ordinal), ordinal);
      table.erase(it->second, ordinal);
      want.erase(it);
      ASSERT_EQ(lookup(hash, ordinal), OrdinalTable::kNone);
    } else {
      table.insert(hash, ordinal);
      want.emplace(ordinal, hash);
    }
    ASSERT_EQ(table.size(), want.size());
    if (step % 997 == 0) {
      for (const auto& [o, h] : want) ASSERT_EQ(lookup(h, o), o) << "step " << step;
    }
  }
  for (const auto& [o, h] : want) EXPECT_EQ(lookup(h, o), o);
  EXPECT_GT(table.memory_bytes(), 8 * want.size());
}

// A table grown one insert at a time is no bigger than one reserved for
// its final size: growth doubles, so the load stays above 3/8.
TEST(OrdinalTable, GrowsToTheSizeAReservationWouldGive) {
  for (const uint32_t n : {1u, 12u, 13u, 100u, 3072u, 3073u, 8897u, 12289u, 100000u}) {
    OrdinalTable grown;
    for (uint32_t o = 0; o < n; ++o) grown.insert(uint64_t{o} * 0x9E3779B97F4A7C15ULL, o);
    OrdinalTable reserved;
    reserved.reserve(n);
    EXPECT_EQ(grown.memory_bytes(), reserved.memory_bytes()) << n << " entries";
    EXPECT_LE(grown.memory_bytes(), 8 * (uint64_t{n} * 8 / 3 + 16) + 4096) << n << " entries";
  }
}

TEST(TermDictionary, ReusesOrdinalsAndKeepsTextsThroughArenaRewrites) {
  TermDictionary terms;
  std::map<std::string, uint32_t> want;
  std::mt19937 rng(9);
  for (int step = 0; step < 20000; ++step) {
    const std::string text = "term" + std::to_string(rng() % 2000) + std::string(rng() % 30, 'x');
    if (const auto it = want.find(text); it != want.end()) {
      ASSERT_EQ(terms.find(text), it->second);
      terms.remove(it->second);
      want.erase(it);
      ASSERT_EQ(terms.find(text), TermDictionary::kNone);
    } else {
      const uint32_t t = terms.add(text);
      ASSERT_LT(t, terms.ordinal_limit());
      want.emplace(text, t);
    }
  }
  EXPECT_EQ(terms.size(), want.size());
  for (const auto& [text, t] : want) {
    EXPECT_EQ(terms.find(text), t);
    EXPECT_EQ(terms.text(t), text);
  }
  EXPECT_LE(terms.ordinal_limit(), want.size() + 2000);  // freed ordinals were handed out again
}

}  // namespace
}  // namespace zorvanedb
