// The storage information record of an open database: the format versions
// this build reads and writes, the dimension, node count, layout, access
// mode, memory estimate and which sidecar files exist beside the main file.
//
// Contract
// - collect_storage_info reads the store (the caller holds its read lock,
//   so dim, node_count and the estimate describe one state) and probes
//   "<path><suffix>" for the ten suffixes; an entry of any kind counts as
//   present, a probe that fails for any reason as absent. Never fails.
// - storage_info_to_json: the fifteen members under their field names
//   (texts as strings, numbers as unsigned integers) and "sidecars" as an
//   object of booleans keyed by suffix.
// - take_payload_value: an independent deep copy of a shared payload; the
//   cached value is never changed.
#pragma once

#include "common/json.hpp"
#include "database/options.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/memtable/payload_store.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace zorvanedb {

inline constexpr const char* kPackageVersion = "0.8.8";
inline constexpr uint16_t kDatabaseFormatCurrent = 9;
inline constexpr uint16_t kDatabaseFormatMinimum = 5;
inline constexpr uint16_t kWalFormat = 3;
inline constexpr uint16_t kPropertyIndexFormat = 6;
inline constexpr uint16_t kGraphIndexFormat = 2;
inline constexpr uint32_t kQuiverFormat = 1;
inline constexpr uint32_t kTextIndexFormat = 2;
inline constexpr uint16_t kManifestFormat = 2;

// The probed suffixes, in probe order.
inline constexpr const char* kStorageInfoSuffixes[] = {".vec",  ".wal",      ".flush_ok", ".quiver", ".quiver.meta",
                                                       ".text", ".text.meta", ".pidx",    ".gidx",   ".manifest.json"};

struct StorageInfo {
  const char* package_version = kPackageVersion;
  uint16_t database_format_current = kDatabaseFormatCurrent;
  uint16_t database_format_minimum = kDatabaseFormatMinimum;
  uint16_t wal_format = kWalFormat;
  uint16_t property_index_format = kPropertyIndexFormat;
  uint16_t graph_index_format = kGraphIndexFormat;
  uint32_t quiver_format = kQuiverFormat;
  uint32_t text_index_format = kTextIndexFormat;
  uint16_t manifest_format = kManifestFormat;
  uint64_t dim = 0;
  uint64_t node_count = 0;
  const char* storage_mode = "mmap";
  const char* access_mode = "read_write";
  uint64_t estimated_memory_bytes = 0;
  std::map<std::string, bool> sidecars;
};

template <typename T>
StorageInfo collect_storage_info(const MemTable<T>& store, const std::string& path, StorageMode storage_mode,
                                 AccessMode access_mode);

Json storage_info_to_json(StorageInfo info);

Json take_payload_value(PayloadRef shared);

}  // namespace zorvanedb
