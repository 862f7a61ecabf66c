// index_distinct_counts: for each of `fields` that names an index (a
// composite by its fields joined with ","), the record that
// PropertyIndexSet::index_infos lists last for it, with the distinct count,
// kind, fields and unique flag filled (entry and null counts 0). It walks
// no index and looks only at the named fields: every count is a size the
// set keeps, so the query planner can ask for it on every plan.
// Threading: reads the set under the caller's store lock.
#pragma once

#include "index/property/property_index_set.hpp"

#include <string>
#include <vector>

namespace zorvanedb {

std::vector<PropertyIndexInfo> index_distinct_counts(const PropertyIndexSet& set,
                                                     const std::vector<std::string>& fields);

}  // namespace zorvanedb
