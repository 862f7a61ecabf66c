// A filter over the payload of a stored node, read the cheapest way.
//
// stored_payload_matches gives the verdict of `filter.matches(*get(id))`
// (false when the node has no payload) from the cached value when the cache
// holds one, and otherwise over the stored text (PayloadFilter::matches_text)
// without building the value or filling the cache. The cache's counters see
// one lookup, as get() would give them.
//
// Threading: as PayloadStore::peek (the owner's read lock held).
#pragma once

#include "common/element.hpp"
#include "filter/payload_filter.hpp"
#include "storage/memtable/payload_store.hpp"

namespace zorvanedb {

bool stored_payload_matches(const PayloadStore& payloads, NodeId id, const PayloadFilter& filter);

}  // namespace zorvanedb
