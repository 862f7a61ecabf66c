// Loading a database's files into a store at open.
//
// Reads the main file (versions 5 to 9, both layouts), the vector file and
// payload sidecar sealed by the flush marker, the signature and
// unique-constraint blocks, and the index sidecars as the missing-index
// policy says. Every field is checked; a main file or a file that must match
// it that is unusable fails with CorruptedFile, UnsupportedDatabaseVersion
// or Io (any failure to open or map the main file is Io: the caller alone
// decides that a missing main file means a new database).
//
// Order: header and signature block; then the inline layout (vector_offset
// != 0, or no "<path>.vec") or the mapped layout (marker check, slot
// directory or payload records with "<path>.vec" mapped copy-on-write, the
// payload sidecar named by the marker); then signatures, the property-index
// sidecar, the unique-constraint block, the graph-block sidecar (readers,
// mapped layout only), the QuIVer sidecar and, with load_text_index, the
// text sidecar.
//
// Index sidecars: a missing one is skipped silently (with policy Error a
// missing ".quiver", or ".text" when asked for, fails the open with
// ImmutableGenerationInvalid); one whose binding record does not match is
// logged (WARN) and left out; a read-write handle deletes a rejected QuIVer
// pair, while a text sidecar and a ".pidx" are never deleted at open.
//
// The returned store is marked flushed (nothing in it differs from the
// files); next_id is raised above the largest loaded id. Nothing is kept on
// failure: the partly built store and every mapping are released. A failed
// load changes no file except the rejected QuIVer files of a read-write
// handle.
//
// Threading: runs on the opening thread before the store is shared.
#pragma once

#include "storage/memtable/memtable.hpp"
#include "storage/storage_options.hpp"

#include <memory>
#include <string>

namespace zorvanedb {

struct LoadOptions {
  bool load_text_index = false;
  bool read_write = true;  // the handle may write (read_write access mode)
  MissingIndexPolicy missing_index_policy = MissingIndexPolicy::Fallback;
  bool reader = false;  // read_only or immutable handle
};

template <typename T>
std::unique_ptr<MemTable<T>> load_main_file(const std::string& path, const LoadOptions& options);

// A read of the payload sidecar started ahead of its step (load.cpp).
class PayloadSidecarPrefetch;

// The payload-sidecar step of the mapped layout: with `marker_has_payload`,
// maps "<path>.pld.<generation>", checks it (its own generation, then the same
// node set as the store) and attaches it as the store's payloads; without,
// does nothing. CorruptedFile or Io on failure, the store unchanged. A
// `prefetch` of the same file supplies the read when it succeeded.
void load_payload_sidecar_checked(MemTableBase& store, const std::string& path, bool marker_has_payload,
                                  uint64_t generation, PayloadSidecarPrefetch* prefetch = nullptr);

}  // namespace zorvanedb
