// The restore, at open, of one unique constraint read back from the files,
// over a set whose indexes were read from (or rebuilt against) the same
// nodes.
//
// Contract
// - The index holding the constraint's keys (for one field its hash index,
//   in memory or else mapped, as lookups take them; for a list its
//   composite index) proves the constraint when no key has two ids: the
//   constraint is then added and no payload is read.
// - Otherwise, or without that index, it is exactly the set's unique build
//   (build_unique_index / build_unique_composite_index): same errors, same
//   index added.
// - Threading: as the set's builds (the caller holds the store exclusively).
#pragma once

#include "index/property/property_index_set.hpp"

namespace zorvanedb {

void restore_unique_constraint(PropertyIndexSet& set, const FieldList& fields, const NodeSource& nodes);

}  // namespace zorvanedb
