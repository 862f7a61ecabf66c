// A range bounded on both sides through an ordered index.
//
// - IndexTree::range_between gives exactly the keys both one-sided walks
//   keep (range_same_tag towards each other), on random trees and bounds.
#include "index/property/index_key.hpp"
#include "common/json.hpp"

#include <gtest/gtest.h>
#include "index/property/property_index_tree.hpp"

#include <algorithm>
#include <iterator>
#include <random>

namespace zorvanedb::zql {
namespace {

std::vector<NodeId> sorted_ids(const std::vector<IdSpan>& lists) {
  std::vector<NodeId> out;
  for (IdSpan ids : lists) out.insert(out.end(), ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FindBoundedRange, TreeRangeBetweenKeepsWhatBothSidesKeep) {
  std::mt19937 rng(71);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Numbers and strings from small pools, so that bounds hit keys.
    std::vector<std::pair<std::string, NodeId>> pairs;
    const int keys = static_cast<int>(rng() % 400);
    for (int i = 0; i < keys; ++i) {
      const Json v = rng() % 4 == 0 ? Json(std::string(1, static_cast<char>('a' + rng() % 6)))
                                    : Json(static_cast<double>(static_cast<int>(rng() % 61) - 30) / 2.0);
      pairs.emplace_back(*encode_ordered_key(v), static_cast<NodeId>(i + 1));
    }
    std::sort(pairs.begin(), pairs.end());
    IndexTree tree;
    for (size_t i = 0; i < pairs.size();) {
      IdList ids;
      size_t j = i;
      for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) ids.push_back(pairs[j].second);
      tree.append(pairs[i].first, std::move(ids));
      i = j;
    }
    auto bound = [&] {
      return rng() % 5 == 0 ? *encode_ordered_key(Json(std::string(1, static_cast<char>('a' + rng() % 7))))
                            : *encode_ordered_key(Json(static_cast<double>(static_cast<int>(rng() % 71) - 35) / 2.0));
    };
    for (int q = 0; q < 30; ++q) {
      const std::string low = bound(), high = bound();
      const bool low_in = rng() % 2 == 0, high_in = rng() % 2 == 0;
      const std::vector<NodeId> above = sorted_ids(tree.range_same_tag(low, RangeSide::Greater, low_in, false, {}));
      const std::vector<NodeId> below = sorted_ids(tree.range_same_tag(high, RangeSide::Less, high_in, false, {}));
      std::vector<NodeId> want;
      std::set_intersection(above.begin(), above.end(), below.begin(), below.end(), std::back_inserter(want));
      std::vector<NodeId> got;
      std::string previous;
      for (const IndexTreeEntry& e : tree.range_between(low, low_in, high, high_in)) {
        EXPECT_LT(previous, e.key);  // ascending, each key once
        previous = std::string(e.key);
        got.insert(got.end(), e.ids.begin(), e.ids.end());
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
