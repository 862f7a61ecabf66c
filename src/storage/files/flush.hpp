// Writing a store to its files: one new on-disk generation per flush.
//
// Mapped layout (StorageMode::Mmap), in this order:
//   0. nothing to write -> nothing written: the store has no unflushed
//      change, the log holds no record, no flush is pending, and the marker
//      matches the main file, "<path>.vec" and its payload sidecar;
//      otherwise the generation counter is checked ("flush generation
//      已耗尽") before any file changes; then "<path>.quiver.meta" and
//      "<path>.gidx" are removed (an old binding must never tie an old index
//      to new files, whatever step a crash interrupts);
//   1. the previous generation is kept: "<path>.prev" becomes a second name
//      of the current main file (an empty file when there is none), and
//      before "<path>.vec" is replaced whole or removed, "<path>.vec.prev"
//      one of the vector file;
//   2. vector file: the delta is written at base_count x dim x width and the
//      file cut to its new length (append), or the file is rewritten through
//      "<path>.vec.tmp" and renamed over it (a write to a base slot, no
//      usable base); either way the pool then maps the new file, and keeps
//      its old mapping when a step fails; no slots: the file is removed;
//   3. main file (write_main_file), 4. payload sidecar "<path>.pld.<g+1>";
//   5. commit point: log_reset.prepare, the marker "<path>.flush_ok" written
//      and renamed into place, log_reset.commit;
//   6. the text-index record is rebound to the new main file when it matched
//      the previous one, the kept ".prev" names and the previous payload
//      sidecar are removed;
//   7. index sidecars: QuIVer (the store's index saved to "<path>.quiver",
//      then its record "<path>.quiver.meta"; a failure of either is a WARN
//      and leaves no record; without an index both files go), text,
//      property index, graph blocks (a failure is a WARN and removes the
//      stale file).
// With `save_vector_index` (an explicit flush), step 0 still writes the
// QuIVer pair of an index installed or dropped without a data change
// (MemTableBase::quiver_index_unsaved) for the files in place; without it
// (close, the compaction worker) such a flush writes nothing, so a search
// never changes the files of a published generation.
// Side by side: with a FileOps that may be called from several threads
// (FileOps::allows_concurrent_calls), the main file (step 3) is written on
// a thread of its own while the calling thread writes the payload sidecar
// (step 4) and encodes the property index records of step 7, and the files
// step 6 retires are removed while step 7 writes. Every file
// is still made by one thread, so its bytes, its name and the steps that
// sync it before the marker are those of the steps in order; a failure
// reports what the steps in order report (the main file's error before the
// payload sidecar's, and no payload sidecar of the new generation after a
// failed main file), and every thread is joined before the call returns.
// Any other FileOps runs every step in order on the calling thread.
// Before the marker is in place, the files of the previous generation stay
// reachable; a crash at any step leaves exactly the old generation (with
// the log that leads from it to the store) or exactly the new one (with an
// empty log). recover_interrupted_flush settles which at the next read-write
// open. A flush that fails before the marker leaves the kept names, and the
// next flush keeps them rather than the uncommitted files.
//
// Inline layout (StorageMode::Rom): the main file with payloads and vectors
// inline replaces the previous one; then the kept names, "<path>.vec", the
// marker and its payload sidecar are removed and the log is reset; the
// index sidecars follow as above. There is no marker: the rename of the main
// file is the commit point, and the log reset after it is not atomic with it.
//
// Threading: the caller holds the store write lock for the whole call.
// Errors: DatabaseError (Io for file failures, InvalidInput for size limits
// and an exhausted generation counter); nothing after the failing step is
// written. On success the store is marked flushed.
#pragma once

#include "storage/files/fs.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/storage_options.hpp"

#include <functional>
#include <string>

namespace zorvanedb {

// The log's part in a flush. `prepare` writes and syncs "<path>.wal.next"
// just before the marker is renamed; `commit` renames it over "<path>.wal"
// right after. Either may throw DatabaseError. `holds_records` tells whether
// the log holds anything beyond its header (buffered records included); a
// flush with records in the log is never skipped. Without a log (a store
// flushed outside a database) all three are empty.
struct FlushLogReset {
  std::function<void()> prepare;
  std::function<void()> commit;
  std::function<bool()> holds_records;
};

// Returns true when it wrote a generation, false when there was nothing to
// write.
template <typename T>
bool flush_to_disk(MemTable<T>& store, const std::string& path, StorageMode mode,
                   const FlushLogReset& log_reset = {}, FileOps& ops = default_file_ops(),
                   bool save_vector_index = false);

// Run by a read-write open before anything reads the log or the main file.
// When a flush was interrupted ("<path>.prev" exists):
// - the marker matches the current files and no payload sidecar of the
//   generation after the marker's exists: the flush committed; a pending
//   "<path>.wal.next" replaces "<path>.wal" (the old log is already in the
//   files), the text-index record is rebound, the kept names are removed;
// - the marker matches the kept generation (the kept main file, the kept or
//   current vector file's first vec_size bytes, its payload sidecar): the
//   kept files are moved back, the vector file cut to vec_size,
//   "<path>.wal.next" and the uncommitted payload sidecar removed, so the
//   old log is replayed onto the old files;
// - there was no marker before the flush (a new database, or an inline-layout
//   one): the previous main file is restored (or the new one removed) and the
//   vector file removed;
// - anything else is left for the load to judge.
// Without "<path>.prev", a stray "<path>.wal.next" (a reset that never
// committed) and "<path>.vec.prev" are removed. Io when a needed step fails.
void recover_interrupted_flush(const std::string& path, FileOps& ops = default_file_ops());

}  // namespace zorvanedb
