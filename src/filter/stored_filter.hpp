// A filter over the payload of a stored node, read the cheapest way.
//
// stored_payload_matches gives the verdict of `filter.matches(*get(id))`
// (false when the node has no payload) from the cached value when the cache
// holds one, and otherwise over the stored text (PayloadFilter::matches_text)
// without building the value or filling the cache. The cache's counters see
// one lookup, as get() would give them.
//
// A filter whose root carries a FilterAdmission is first decided by it: a
// node outside its ids fails without a read; inside, an exact admission
// passes every node that has a payload (no read, no count), and an inexact
// one reads and tests the payload as above.
//
// Threading: as PayloadStore::peek (the owner's read lock held).
#pragma once

#include "common/element.hpp"
#include "filter/payload_filter.hpp"
#include "storage/memtable/payload_store.hpp"

#include <roaring/roaring64map.hh>

namespace zorvanedb {

// The nodes an index says can match a filter, taken under the store lock
// the evaluation runs under: a superset of the matching nodes, exactly them
// when `exact`.
struct FilterAdmission {
  Roaring64Map ids;
  bool exact = false;
};

// The admission's verdict: false when it rules the node out, true when it
// admits it exactly, nothing when the payload must decide.
inline std::optional<bool> admission_verdict(const PayloadFilter& filter, const PayloadStore& payloads, NodeId id) {
  const FilterAdmission* a = filter.admission.get();
  if (a == nullptr) return std::nullopt;
  if (!a->ids.contains(id)) return false;
  if (a->exact) return payloads.contains(id);
  return std::nullopt;
}

bool stored_payload_matches(const PayloadStore& payloads, NodeId id, const PayloadFilter& filter);

}  // namespace zorvanedb
