// Sorting the node indices of one traversal level.
//
// sort_indices(begin, end, limit, buffer): sorts [begin, end) ascending;
// every value must be below `limit` (the view's node count), which bounds
// the radix passes. The result is the same as std::sort's (repeats kept);
// only the road differs with the length: insertion for short runs, a
// bucket spread by top bits then insertion for middle ones, an LSD radix
// sort through `buffer` (resized as needed) for long ones. Levels of a
// traversal lie scattered over the view, which is what the bucket spread
// counts on; clustered values fall back to std::sort.
//
// Threading: none of its own; `buffer` is the caller's.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvanedb {

void sort_indices(uint32_t* begin, uint32_t* end, uint64_t limit, std::vector<uint32_t>& buffer);

}  // namespace zorvanedb
