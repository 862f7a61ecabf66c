// Index admission of a search's payload filter: before any scan, the
// filter's top-level equalities are answered by the property indexes (the
// equality chooser), and a copy of the filter carries the candidates (see
// FilterAdmission in filter/stored_filter.hpp). The scans, the collection
// of candidates and the final filter pass then test membership instead of
// reading payloads, and read only the candidates' payloads when the index
// answer is not final.
//
// A filter is admitted when it is an equality, or an And with at least one
// equality among its children, on a scalar (an array or object value never
// selects an index), and some index serves those equalities. The admission
// is exact only when the chooser says its candidates are exactly the
// matching nodes and the filter holds nothing else. Verdicts are those of
// the filter itself; only the payload cache's counters see fewer reads.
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
