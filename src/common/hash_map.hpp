// Open-addressing hash maps and sets for every per-node and per-edge table.
//
// Contract: one alias for the whole code base, so the implementation can change
// in one place. Entries live in flat arrays (no heap node per entry), so growth
// is a single reallocation and freeing a map of trivially destructible entries
// is one deallocation. The hash mixes every key bit with a per-process seed:
// ids are caller-chosen, so an identity hash would let one caller build long
// probe chains. Iteration order is therefore unspecified and differs between
// processes: no result may depend on it (sort, or follow slot order).
//
// Threading: like the standard containers, concurrent reads are safe, any
// write needs exclusive access. Pointers and references to entries are
// invalidated by any insertion that grows the table.
#pragma once

#include "common/large_block_allocator.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <utility>

namespace zorvanedb {

// Large tables take their memory as huge-page blocks (large_block_allocator.hpp).
template <class K, class V, class Hash = absl::Hash<K>, class Eq = std::equal_to<K>>
using HashMap = absl::flat_hash_map<K, V, Hash, Eq, LargeBlockAllocator<std::pair<const K, V>>>;

template <class K, class Hash = absl::Hash<K>, class Eq = std::equal_to<K>>
using HashSet = absl::flat_hash_set<K, Hash, Eq, LargeBlockAllocator<K>>;

}  // namespace zorvanedb
