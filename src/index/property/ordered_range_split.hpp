// One side of a range through a field's ordered index, split at the bound's
// key: the id lists of the keys strictly on that side, and the list under
// the bound's key itself. A caller that knows the verdict of the values
// under the bound's key (the filter admission of a search) so takes the
// candidates without re-testing any of them.
//
// Keys of the bound's kind only, as PropertyIndexSet::ordered_range_lookup
// (numbers for a number, strings for a string). The spans point into the
// index: valid while the caller holds the store lock and the index is not
// changed. Nothing when the field has no ordered index; empty lists when
// the bound has no ordered key. Never fails.
// Threading: under the caller's store lock (shared).
#pragma once

#include "common/json.hpp"
#include "index/property/property_index_set.hpp"
#include "index/property/property_index_tree.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace zorvanedb {

struct OrderedRangeSplit {
  std::vector<IdSpan> beyond;  // in ascending key order
  IdSpan at_bound;             // empty when no key equals the bound's
};

std::optional<OrderedRangeSplit> ordered_range_split(const PropertyIndexSet& set, std::string_view field,
                                                     RangeSide side, const Json& bound);

}  // namespace zorvanedb
