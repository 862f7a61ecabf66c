// The exact scans' parallel reduction (isolated_parallel_reduce, see
// common/isolated_parallel.hpp) and the smallest piece they split into.
#pragma once

#include <cstdint>

#include "common/isolated_parallel.hpp"

namespace zorvanedb {

// Smallest piece of an exact scan, in slots: a small store is scanned on the
// calling thread, where fanning out would cost more than the scan. The pieces
// join in slot order either way, so the result does not depend on it.
inline constexpr uint64_t kExactScanGrain = 2048;

}  // namespace zorvanedb
