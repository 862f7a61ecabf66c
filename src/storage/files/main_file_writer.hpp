// Writing the main database file of a store (format version 9).
//
// write_main_file walks the store once to size every block, plans all
// offsets, then streams the file front to back through an 8 KiB buffer to
// "<path>.tmp", syncs and closes it and moves it over `path` with
// atomic_rename. Layouts:
//   vectors_external = true  (mapped layout): vector_offset 0, a slot
//     directory {id, 0} per slot; the vectors are in "<path>.vec" and the
//     payload texts in the payload sidecar, both written by the flush;
//   vectors_external = false (inline layout): payload records with their
//     texts and the vector block inside the main file.
// Edges of a live node are its in-memory out-edge list when it has one (an
// empty one included), else its list in the attached graph-block view.
//
// Contract
// - Before writing, the sign-signature table is rebuilt when it is not fresh
//   (wrong slot count or marked stale); in the inline layout the vector
//   pool's flat copy is built when a mapped base exists. Both leave the store
//   in a valid state even when the write then fails.
// - Limits (label over 65535 bytes, metadata of 4 GiB or more, sizes that
//   overflow, too many unique constraints or fields) are
//   DatabaseError::invalid_input with the format's fixed texts; file
//   failures are DatabaseError::io. On any failure the file at `path` is
//   untouched; "<path>.tmp" may remain and is truncated by the next write.
// - On success an INFO event (target file_format) reports the slots, the
//   `vector_count` given by the caller, the signatures and the layout.
// - Threading: the caller holds the store's write lock. File access goes
//   through `ops`.
#pragma once

#include <cstdint>
#include <string>

#include "storage/files/fs.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {

// Bytes of the write buffer in front of the temporary main file.
inline constexpr size_t kMainFileWriteBuffer = 8192;

template <typename T>
void write_main_file(MemTable<T>& store, const std::string& path, uint64_t vector_count,
                     bool vectors_external, FileOps& ops = default_file_ops());

}  // namespace zorvanedb
