// Dimension migration: copies the nodes, payloads and edges of an open
// database into a database of another vector dimension, every vector set to
// zeros of the new dimension.
//
// Contract
// - migrate_database(source, new_path, new_dim) returns the ids of every
//   live node of the source, ascending: the nodes whose vectors the caller
//   must set again. In order:
//   1. the target must not share a file with the source (see below);
//   2. the source store's read lock is taken and held until the copy is
//      flushed, so the copy is one consistent state of the source (its
//      writers and its compaction thread wait; readers proceed);
//   3. the target is opened read-write with the constructor's default
//      options and dimension new_dim (Database::open: its dimension and
//      lock errors);
//   4. each node, in id order, through insert_with_id with the same id, a
//      shared zero vector and a copy of its payload (the first failure ends
//      the call: DimensionMismatch for an existing target of another
//      dimension, NodeAlreadyExists, the hook refusal, ...);
//   5. each out-edge of each node, in id order and list order (the
//      in-memory list, else the graph-block sidecar's), through upsert_edge
//      with the same label, weight and metadata; an edge whose target is not
//      a live node is not copied;
//   6. the target is flushed through its gate, the INFO event
//      "维度迁移完成: ..." is logged (target "zorvanedb::database"), the
//      source lock released and the target released (its log synced, its
//      lock file given up). A failure at steps 4 to 6 leaves at new_path
//      what was copied so far, in its log; nothing is rolled back.
// - The source is only read, in every case.
// - Overlap refusal, before anything is opened: the target's canonical path
//   equal to the source's is DatabaseLocked (the lock file text) when the
//   source is read-write and InvalidInput kMigrateTargetOverlaps otherwise
//   (a read-only or immutable source's files, a published generation among
//   them, are never opened for writing); a target that is one of the
//   source's files ("<source>.wal", "<source>.vec.tmp", ...), or whose own
//   files would include the source's main file, is InvalidInput
//   kMigrateTargetOverlaps. A target whose path cannot be resolved is left
//   to the open to judge.
// - A live node whose payload cannot be read back ends the call with
//   CorruptedFile naming it: dropping the node silently would hand back an
//   id the target does not hold.
// Threading: the caller's thread; lock order source store lock, then the
// target's own gate, store lock and WAL mutex.
#pragma once

#include "database/database.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvanedb {

inline constexpr const char* kMigrateTargetOverlaps =
    "迁移目标路径与源数据库的文件重叠 (Migration target overlaps the source database's files): {}";

template <typename T>
std::vector<NodeId> migrate_database(const Database<T>& source, const std::string& new_path, uint64_t new_dim);

// True when `name` is one of the files a database at `base` keeps beside its
// main file: base + "." + a stem of its sidecars, log, lock file, payload
// sidecars and their temporaries ("<base>.wal", "<base>.pld.3",
// "<base>.vec.tmp", "<base>.prev"). The main file itself is not included.
bool is_database_side_file(const std::string& name, const std::string& base);

}  // namespace zorvanedb
