// The previous generation that a flush keeps until its marker is in place,
// shared by the flush and by recover_interrupted_flush (flush.hpp), which
// settles an interrupted flush at the next read-write open (the load reads
// the marker through read_marker too).
//
// Kept names: "<path>.prev" is a second name of the main file the flush
// replaces (an empty file when there was none); "<path>.vec.prev" one of the
// vector file, made before that file is replaced whole or removed (an
// append keeps the committed bytes in place instead: they are the first
// vec_size bytes of "<path>.vec"). "<path>.prev" exists exactly while a flush
// has not finished; the other names are judged by it.
//
// Contract: file changes go through `ops` and fail with DatabaseError::io;
// removals ignore their failures; reads never throw. Runs under the store's
// write lock (flush) or before the store exists (open).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "storage/files/flush_marker.hpp"
#include "storage/files/fs.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "storage/wal/wal_format.hpp"

namespace zorvanedb::flush_files {

// Every name a flush touches, derived from the main file's path.
struct FlushPaths {
  explicit FlushPaths(const std::string& db)
      : main(db),
        main_prev(db + ".prev"),
        vec(db + ".vec"),
        vec_prev(db + ".vec.prev"),
        vec_tmp(db + ".vec.tmp"),
        marker(flush_marker_path(db)),
        wal(wal_log_path(db)),
        wal_next(wal_log_path(db) + ".next") {}

  std::string pld(uint64_t generation) const { return payload_sidecar_path(main, generation); }

  std::string main, main_prev, vec, vec_prev, vec_tmp, marker, wal, wal_next;
};

void check_io(const std::error_code& ec);
std::optional<uint64_t> size_of(FileOps& ops, const std::string& path);
bool exists(FileOps& ops, const std::string& path);
void remove_quietly(FileOps& ops, const std::string& path);
// The parsed marker, or nothing when it cannot be read or parsed.
std::optional<FlushMarker> read_marker(const std::string& marker_path);

// After the commit: a text-index record that bound ".text" to the previous
// main file ("<path>.prev") is written again for the new one, so the saved
// text index stays bound (it cannot be rebuilt from anything). With the
// previous generation's marker binding (the flush read it before its
// commit), a version-2 record must also carry that binding; an open that
// finishes a committed flush no longer has it and checks the rest. A
// failure is logged and returns false: the caller then keeps
// "<path>.prev", so that the next open or flush can still tell what the
// record was bound to.
bool rebind_text_index_meta(FileOps& ops, const FlushPaths& paths,
                            std::optional<uint32_t> previous_binding = std::nullopt);

// Before a flush changes a file: "<path>.prev" names the committed main file
// for as long as the flush has not committed. A name already there is kept
// when it holds the marker's generation, or when there was no marker (a
// flush of this process failed before its marker). Otherwise it belongs to a
// committed flush whose last steps did not finish: the text-index record is
// rebound first, then the name is replaced.
void keep_previous_main(FileOps& ops, const FlushPaths& paths, const std::optional<FlushMarker>& marker);

// Before "<path>.vec" is replaced whole or removed: keep it as
// "<path>.vec.prev" unless a kept one is already there.
void keep_previous_vector_file(FileOps& ops, const FlushPaths& paths);

}  // namespace zorvanedb::flush_files
