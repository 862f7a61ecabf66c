// Index admission of a search's payload filter: before any scan, the
// filter's top-level equalities are answered by the property indexes (the
// equality chooser) and its top-level range leaves by the ordered indexes
// of their fields, and a copy of the filter carries the candidates (see
// FilterAdmission in filter/stored_filter.hpp). The scans, the collection
// of candidates and the final filter pass then test membership instead of
// reading payloads, and read only the candidates' payloads when the index
// answer is not final.
//
// The conditions are the filter itself or the children of its And. An
// equality on a scalar (an array or object value never selects an index)
// takes part when some index serves the equalities; a Gt, Gte, Lt, Lte or
// Range leaf takes part when its field has an ordered index and its bound
// an ordered key (finite; an integer below 2^53 in magnitude; not on the
// field "id"). The candidates are the equality chooser's ids intersected
// with each range leaf's: the ids under the keys beyond its bound's key,
// and those under that key itself when the bound is inclusive or its
// verdict there is not the bound's inclusiveness (a Range on the number 0,
// whose key holds 0, 0.0 and -0.0, which that Range tells apart). A filter
// with no condition taking part is not admitted.
//
// The admission is exact only when the filter holds nothing but such
// conditions, the chooser says its candidates are exactly the equalities'
// matches, and no range leaf left values under its bound's key to the
// payloads. Verdicts are those of the filter itself; only the payload
// cache's counters see fewer reads.
//
// Threading: under the store read lock the search holds; the result is
// only read afterwards, by any number of threads.
#pragma once

#include "filter/payload_filter.hpp"
#include "storage/memtable/memtable.hpp"

#include <memory>

namespace zorvanedb {

// `filter` itself when no index serves it (or it is null or already
// admitted); otherwise a copy whose root carries the admission.
std::shared_ptr<const PayloadFilter> with_index_admission(const MemTableBase& store,
                                                          std::shared_ptr<const PayloadFilter> filter);

}  // namespace zorvanedb
