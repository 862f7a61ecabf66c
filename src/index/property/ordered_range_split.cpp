/*
 * Divides one field's ordered index at a bound's key into lists beyond it and the list at it,
 * copying no ids.
 */
#include "index/property/ordered_range_split.hpp"

#include "index/property/index_key.hpp"

namespace zorvanedb {

std::optional<OrderedRangeSplit> ordered_range_split(const PropertyIndexSet& set, std::string_view field,
                                                     RangeSide side, const Json& bound) {
  const auto it = set.ordered.find(field);
  if (it == set.ordered.end()) return std::nullopt;
  OrderedRangeSplit out;
  const std::optional<std::string> key = encode_ordered_key(bound);
  if (!key) return out;
  // Exclusive even for a number, unlike ordered_range_lookup, so the bound's own list is not
  // handed out twice.
  out.beyond = it->second.range_same_tag(*key, side, false, false, std::nullopt);
  if (const std::optional<IdSpan> at = it->second.find(*key)) out.at_bound = *at;
  return out;
}

}  // namespace zorvanedb
