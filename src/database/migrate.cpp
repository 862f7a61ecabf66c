/*
 * Copies a database into one of another vector dimension, after comparing paths as text so that
 * neither database would write over the other's files. The side-file test is applied in both
 * directions, then the source is read under one read lock while the target is filled through its
 * ordinary write methods. Nodes go first, edges second, and the flush comes last. The ids
 * collected at the start drive both loops and are also the return value.
 */
#include "database/migrate.hpp"

#include "common/log.hpp"
#include "database/db_path.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace zorvanedb {
namespace {

// First name component of every file a database keeps beside its main file:
// the sidecars, the log, the lock file, the payload generations, and the
// temporaries and kept generations of the main file itself.
constexpr std::array<std::string_view, 14> kSideFileStems = {
    "vec", "wal", "flush_ok", "quiver", "text", "pidx", "gidx", "manifest", "lock", "pld",
    "tmp", "prev", "next", "damaged"};

[[noreturn]] void refuse_overlap(const std::string& given) {
  throw DatabaseError::invalid_input(fmt::format(kMigrateTargetOverlaps, given));
}

void refuse_overlapping_target(const std::string& source_path, AccessMode source_mode, const std::string& given) {
  std::string target;
  try {
    target = normalize_database_path(given);
  } catch (const DatabaseError&) {
    // An unresolvable path (a missing parent directory, no file name) names
    // no existing file; the open reports what is wrong with it.
    return;
  }
  if (target == source_path) {
    if (source_mode == AccessMode::ReadWrite) {
      // What the open would meet at the lock file, without touching it.
      throw DatabaseError(err::DatabaseLocked{
          fmt::format("Database '{}' is already opened with an incompatible access mode", source_path)});
    }
    refuse_overlap(given);
  }
  // The second test covers a source that is itself named like a side file: with source "a.db.prev"
  // and target "a.db", the target's own kept generation would be the source.
  if (is_database_side_file(target, source_path) || is_database_side_file(source_path, target)) {
    refuse_overlap(given);
  }
}

// Only dim comes from the caller, so the target does not inherit the source's storage mode, sync
// mode or limits.
OpenOptions migration_target_options(uint64_t new_dim) {
  OpenOptions options;  // the constructor's defaults
  options.expected_nodes = std::nullopt;
  options.max_query_rows = std::nullopt;
  options.dim = new_dim;
  options.memory_limit_bytes = 0;
  options.payload_cache_bytes = uint64_t{64} << 20;
  options.payload_cache_entry_bytes = uint64_t{8} << 20;
  options.storage_mode = StorageMode::Mmap;
  options.auto_build_quiver = true;
  options.load_text_index = false;
  options.row_overflow_break = false;
  options.sync_mode = SyncMode::Normal;
  options.access_mode = AccessMode::ReadWrite;
  options.missing_index_policy = MissingIndexPolicy::Fallback;
  return options;
}

}  // namespace

bool is_database_side_file(const std::string& name, const std::string& base) {
  // Something must follow the dot, and the dot must come right after base: for base "a.db", both
  // "a.db." and "a.db2.wal" are refused.
  if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.') {
    return false;
  }
  const std::string_view rest = std::string_view(name).substr(base.size() + 1);
  // Only the first component counts, so "a.db.vec.tmp" gives the stem "vec". Without a further
  // dot, find returns npos and substr keeps the whole rest.
  const std::string_view stem = rest.substr(0, rest.find('.'));
  for (std::string_view known : kSideFileStems) {
    if (stem == known) return true;
  }
  return false;
}

template <typename T>
std::vector<NodeId> migrate_database(const Database<T>& source, const std::string& new_path, uint64_t new_dim) {
  refuse_overlapping_target(source.path(), source.access_mode(), new_path);

  LockedStore<T>& locked = *source.store();
  // Taken before the ids are read, so that the id list, payloads and edges all describe the same
  // state.
  ReadGuard source_lock = read_lock_recover(locked.lock);
  const MemTable<T>& table = *locked.table;
  const uint64_t source_dim = table.dim();
  std::vector<NodeId> ids = table.sorted_node_ids();

  std::unique_ptr<Database<T>> target = Database<T>::open(new_path, migration_target_options(new_dim));
  const std::vector<T> zero(new_dim, T{});

  for (NodeId id : ids) {
    PayloadRef payload = table.payloads().get(id);
    if (!payload) {
      throw DatabaseError::corrupted(
          fmt::format("节点 {} 的 payload 无法读取 (Payload of node {} cannot be read)", id, id));
    }
    target->insert_with_id(id, zero, PayloadArg{*payload, false});
  }
  // A separate pass, because an edge may point to a higher id: for an edge from 1 to 2, node 2
  // would not be in the target yet while node 1 is being copied.
  for (NodeId id : ids) {
    const EdgeList* edges = table.out_edges(id);
    if (!edges) continue;
    for (const EdgeRecord& edge : *edges) {
      if (!table.contains_node(edge.target)) continue;  // dangling: not carried over
      target->upsert_edge(id, edge.target, edge.label, edge.weight, edge.metadata);
    }
  }
  target->flush_through_gate();

  log::logf(log::Level::Info, log::kDatabase,
            "维度迁移完成: {} → {}，共迁移 {} 个节点 (Dimension migration done: {} → {}, {} nodes migrated)",
            source_dim, new_dim, ids.size(), source_dim, new_dim, ids.size());
  // Unlocked explicitly so that the source's writers need not wait while the target is released.
  source_lock.unlock();
  target.reset();
  return ids;
}

template std::vector<NodeId> migrate_database<float>(const Database<float>&, const std::string&, uint64_t);
template std::vector<NodeId> migrate_database<F16>(const Database<F16>&, const std::string&, uint64_t);
template std::vector<NodeId> migrate_database<uint64_t>(const Database<uint64_t>&, const std::string&, uint64_t);

}  // namespace zorvanedb
