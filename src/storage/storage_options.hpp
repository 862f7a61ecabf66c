// Small enumerations shared by the storage layer and the database core.
#pragma once

#include <cstdint>

namespace zorvanedb {

// How a flush lays out the main file.
//   Mmap (0): vectors in "<path>.vec", payload texts in the payload sidecar,
//             a slot directory in the main file, sealed by the flush marker
//             (every database opened from Python uses it);
//   Rom (1):  payload texts and vectors inline in the main file, no marker.
enum class StorageMode : uint8_t { Mmap = 0, Rom = 1 };

// What the load does when an index sidecar is missing or rejected.
enum class MissingIndexPolicy : uint8_t { Fallback = 0, BuildInMemory = 1, Error = 2 };

inline const char* storage_mode_name(StorageMode m) { return m == StorageMode::Rom ? "rom" : "mmap"; }

}  // namespace zorvanedb
