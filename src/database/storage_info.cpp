/*
 * Gathers a report on an open database and turns it into JSON. Database::storage_info takes the
 * store's read lock and passes the table, path and modes to collect_storage_info, which fills a
 * record whose format versions are already set by its default member values. storage_info_to_json
 * then needs only that record, neither the store nor its lock. take_payload_value stands apart
 * from this path and works on a single shared payload.
 */
#include "database/storage_info.hpp"

#include "database/database.hpp"

#include <sys/stat.h>

namespace zorvanedb {

template <typename T>
StorageInfo collect_storage_info(const MemTable<T>& store, const std::string& path, StorageMode storage_mode,
                                 AccessMode access_mode) {
  StorageInfo info;
  info.dim = store.dim();
  info.node_count = store.node_count();
  info.storage_mode = storage_mode_name(storage_mode);
  info.access_mode = access_mode_name(access_mode);
  info.estimated_memory_bytes = store.estimated_memory_bytes();
  for (const char* suffix : kStorageInfoSuffixes) {
    struct stat st {};
    // Every suffix gets an entry, false when the probe fails, so a reader can tell an absent file
    // from one not probed. `stat` follows symbolic links, so a dangling link counts as absent.
    info.sidecars[suffix] = ::stat((path + suffix).c_str(), &st) == 0;
  }
  return info;
}

Json storage_info_to_json(StorageInfo info) {
  Json sidecars = Json::object();
  for (const auto& [suffix, present] : info.sidecars) sidecars[suffix] = present;
  return Json{{"package_version", info.package_version},
              {"database_format_current", info.database_format_current},
              {"database_format_minimum", info.database_format_minimum},
              {"wal_format", info.wal_format},
              {"property_index_format", info.property_index_format},
              {"graph_index_format", info.graph_index_format},
              {"quiver_format", info.quiver_format},
              {"text_index_format", info.text_index_format},
              {"manifest_format", info.manifest_format},
              {"dim", info.dim},
              {"node_count", info.node_count},
              {"storage_mode", info.storage_mode},
              {"access_mode", info.access_mode},
              {"estimated_memory_bytes", info.estimated_memory_bytes},
              {"sidecars", std::move(sidecars)}};
}

// An empty reference gives a default-constructed Json. The copy has to be made before the reset,
// which gives up this function's own reference.
Json take_payload_value(PayloadRef shared) {
  Json copy = shared ? *shared : Json();
  shared.reset();
  return copy;
}

template <typename T>
StorageInfo Database<T>::storage_info() const {
  // Held until the record is complete, so it also covers the file probes.
  ReadGuard lock = read_lock_recover(store_->lock);
  return collect_storage_info(*store_->table, path_, storage_mode_, access_mode_);
}

#define ZORVANEDB_INSTANTIATE_STORAGE_INFO(T)                                                          \
  template StorageInfo collect_storage_info<T>(const MemTable<T>&, const std::string&, StorageMode, \
                                               AccessMode);                                        \
  template StorageInfo Database<T>::storage_info() const;

ZORVANEDB_INSTANTIATE_STORAGE_INFO(float)
ZORVANEDB_INSTANTIATE_STORAGE_INFO(F16)
ZORVANEDB_INSTANTIATE_STORAGE_INFO(uint64_t)

#undef ZORVANEDB_INSTANTIATE_STORAGE_INFO

}  // namespace zorvanedb
