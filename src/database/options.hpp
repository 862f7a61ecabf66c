// The options of one database open, and the access mode.
//
// OpenOptions is filled by the Python constructor from its arguments (the
// three byte sizes are its MiB arguments times 1048576) and read only by
// Database::open, which checks what needs checking (the dimension). Plain
// values; no locks, no errors of their own.
#pragma once

#include "storage/storage_options.hpp"
#include "storage/wal/wal_writer.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvanedb {

// How the database files are opened and locked.
//   ReadWrite (0): exclusive lock on "<path>.lock", the log replayed and
//                  appended to;
//   ReadOnly (1):  shared lock on an existing "<path>.lock", no writes;
//   Immutable (2): a verified published generation, no lock file, no writes.
enum class AccessMode : uint8_t { ReadWrite = 0, ReadOnly = 1, Immutable = 2 };

// "read_write" / "read_only" / "immutable".
inline const char* access_mode_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::ReadOnly: return "read_only";
    case AccessMode::Immutable: return "immutable";
    case AccessMode::ReadWrite: break;
  }
  return "read_write";
}

// Exact, case-sensitive; nullopt for any other text.
inline std::optional<AccessMode> parse_access_mode(std::string_view name) {
  if (name == "read_write") return AccessMode::ReadWrite;
  if (name == "read_only") return AccessMode::ReadOnly;
  if (name == "immutable") return AccessMode::Immutable;
  return std::nullopt;
}

// "fallback" / "build_in_memory" / "error"; nullopt for any other text.
inline std::optional<MissingIndexPolicy> parse_missing_index_policy(std::string_view name) {
  if (name == "fallback") return MissingIndexPolicy::Fallback;
  if (name == "build_in_memory") return MissingIndexPolicy::BuildInMemory;
  if (name == "error") return MissingIndexPolicy::Error;
  return std::nullopt;
}

struct OpenOptions {
  // When set, open reserves room for this many nodes in total.
  std::optional<uint64_t> expected_nodes;
  // Row limit handed to queries.
  std::optional<uint64_t> max_query_rows;
  // Vector dimension of a new database, 1 to 65536.
  uint64_t dim = 1536;
  // Memory limit in bytes; 0 means none.
  uint64_t memory_limit_bytes = 0;
  // Byte budget of the parsed-payload cache and the largest payload it keeps.
  uint64_t payload_cache_bytes = uint64_t{64} << 20;
  uint64_t payload_cache_entry_bytes = uint64_t{8} << 20;
  StorageMode storage_mode = StorageMode::Mmap;
  bool auto_build_quiver = true;
  bool load_text_index = false;
  // What queries do at the row limit: false throws, true stops.
  bool row_overflow_break = false;
  SyncMode sync_mode = SyncMode::Normal;
  AccessMode access_mode = AccessMode::ReadWrite;
  MissingIndexPolicy missing_index_policy = MissingIndexPolicy::Fallback;
};

}  // namespace zorvanedb
