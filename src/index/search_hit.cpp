#include "index/search_hit.hpp"

#include <algorithm>
#include <cmath>

namespace zorvanedb {

namespace {
// Higher scores first; NaN after every number so the order stays strict weak.
bool ranks_before(const SearchHit& a, const SearchHit& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a.score > b.score;
}
}  // namespace

void sort_hits_by_score(std::vector<SearchHit>& hits, size_t k) {
  if (hits.size() <= 20) {
    for (size_t i = 1; i < hits.size(); ++i) {  // stable insertion sort
      size_t j = i;
      while (j > 0 && ranks_before(hits[i], hits[j - 1])) --j;
      std::rotate(hits.begin() + static_cast<ptrdiff_t>(j), hits.begin() + static_cast<ptrdiff_t>(i),
                  hits.begin() + static_cast<ptrdiff_t>(i) + 1);
    }
  } else {
    std::stable_sort(hits.begin(), hits.end(), ranks_before);
  }
  if (hits.size() > k) hits.resize(k);
}

}  // namespace zorvanedb
