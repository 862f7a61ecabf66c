// The sort-and-cut of hit lists used by the exact scans.
//
// sort_hits_by_score: stable sort by score, highest first (equal scores keep
// their order; a NaN score sorts after every number), then the list is cut
// to its first k entries. Threading: pure.
#pragma once

#include <cstddef>
#include <vector>

#include "cognitive/search_hit.hpp"

namespace zorvanedb {

void sort_hits_by_score(std::vector<SearchHit>& hits, size_t k);

}  // namespace zorvanedb
