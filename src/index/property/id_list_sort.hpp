// id_list_sort(ids): sorts a list of node ids ascending, repeats kept:
// exactly the list std::sort gives. A long list of distinct ids within a
// span at most 32 times its length (the ids an index range gathers are
// many and dense) is marked in a bitmap of the span and read back; any
// other long list is sorted by the shared least significant digit first
// radix sort, which passes only over the digits in which the ids differ;
// a short one by a comparison sort.
//
// Threading: a pure function of the caller's list.
#pragma once

#include "index/property/property_index_tree.hpp"

namespace zorvanedb {

void id_list_sort(IdList& ids);

}  // namespace zorvanedb
