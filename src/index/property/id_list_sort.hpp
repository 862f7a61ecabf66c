// id_list_sort(ids): sorts a list of node ids ascending, repeats kept:
// exactly the list std::sort gives. A long list is sorted by a least
// significant digit first radix sort over only the bits its largest id
// uses (the ids an index range gathers are many and dense), a short one
// by std::sort.
//
// Threading: a pure function of the caller's list.
#pragma once

#include "index/property/property_index_tree.hpp"

namespace zorvanedb {

void id_list_sort(IdList& ids);

}  // namespace zorvanedb
