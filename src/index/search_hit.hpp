// SearchHit, one search result (node id, score, payload), and the sort-and-cut
// of hit lists used by the exact scans.
//
// sort_hits_by_score: stable sort by score, highest first (equal scores keep
// their order; a NaN score sorts after every number), then the list is cut
// to its first k entries. Threading: pure.
#pragma once

#include <cstdint>
#include <vector>

#include "common/json.hpp"

namespace zorvanedb {

struct SearchHit {
  uint64_t id = 0;
  float score = 0.0f;
  Json payload;
};

void sort_hits_by_score(std::vector<SearchHit>& hits, size_t k);

}  // namespace zorvanedb
