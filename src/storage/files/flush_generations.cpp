#include "storage/files/flush_generations.hpp"
#include "storage/files/text_sidecar.hpp"

#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/mmap.hpp"
#include "storage/files/file_format.hpp"
#include "storage/files/flush.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "storage/files/sidecar_meta.hpp"

namespace zorvanedb {
namespace flush_files {

void check_io(const std::error_code& ec) {
  if (ec) throw DatabaseError::io(ec);
}

std::optional<uint64_t> size_of(FileOps& ops, const std::string& path) {
  uint64_t size = 0;
  if (ops.path_size(path, size)) return std::nullopt;
  return size;
}

bool exists(FileOps& ops, const std::string& path) { return size_of(ops, path).has_value(); }

void remove_quietly(FileOps& ops, const std::string& path) { (void)ops.remove(path); }

std::optional<FlushMarker> read_marker(const std::string& marker_path) {
  try {
    return try_parse_flush_marker(read_whole_file(marker_path));
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
}

namespace {

// CRC-32 of the first `length` bytes of a file; nothing when it cannot be
// read or is shorter.
std::optional<uint32_t> prefix_crc32(FileOps& ops, const std::string& path, uint64_t length) {
  if (length == 0) return 0;  // also for a missing file, as the marker records it
  int fd = -1;
  if (ops.open_file(path, O_RDONLY, fd)) return std::nullopt;
  FdGuard guard(ops, fd);
  std::vector<uint8_t> buffer(kFileCrcChunkBytes);
  uint32_t crc = 0;
  for (uint64_t offset = 0; offset < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    size_t got = 0;
    if (ops.read_at(fd, offset, buffer.data(), want, got) || got != want) return std::nullopt;
    crc = crc32_update(crc, buffer.data(), got);
    offset += got;
  }
  return crc;
}

// Whether `marker` describes the generation made of `main_file`, the first
// vec_size bytes of `vec_file` and the marker's payload sidecar: the check of
// flush_marker_matches_files, except that the vector file may run longer
// (an append that did not commit).
bool generation_matches(FileOps& ops, const FlushPaths& paths, const FlushMarker& marker,
                        const std::string& main_file, const std::string& vec_file) {
  if (size_of(ops, main_file).value_or(0) != marker.zdb_size) return false;
  if (size_of(ops, vec_file).value_or(0) < marker.vec_size) return false;
  if (marker.payload_size) {
    const std::string pld = paths.pld(marker.generation);
    if (size_of(ops, pld) != marker.payload_size) return false;
    if (prefix_crc32(ops, pld, *marker.payload_size) != marker.payload_crc32.value_or(0)) return false;
  }
  if (!marker.zdb_crc32 && !marker.vec_crc32) return true;
  if (!marker.zdb_crc32 || !marker.vec_crc32) return false;
  return prefix_crc32(ops, main_file, marker.zdb_size) == *marker.zdb_crc32 &&
         prefix_crc32(ops, vec_file, marker.vec_size) == *marker.vec_crc32;
}

// Moves a kept name back over the current one. A rename between two names of
// one file does nothing, so the kept name is removed afterwards (it is gone
// already after any other rename).
void restore_kept(FileOps& ops, const std::string& kept, const std::string& current) {
  check_io(atomic_rename(kept, current, ops));
  remove_quietly(ops, kept);
}

// The generation before the interrupted flush had no marker: a new database
// (empty "<path>.prev") or an inline-layout main file, whose layout does not
// use "<path>.vec". Anything else is left alone.
void roll_back_unmarked(FileOps& ops, const FlushPaths& paths) {
  const uint64_t kept_size = size_of(ops, paths.main_prev).value_or(0);
  if (kept_size == 0) {
    remove_quietly(ops, paths.main);
    check_io(ops.remove(paths.main_prev));
  } else {
    try {
      const MappedFile kept = MappedFile::open_read(paths.main_prev);
      const MainFileHeader header = read_main_header({kept.data(), kept.size()});
      if (header.vector_offset == 0 && header.node_count != 0) return;
    } catch (const DatabaseError&) {
      return;
    }
    restore_kept(ops, paths.main_prev, paths.main);
  }
  remove_quietly(ops, paths.vec_prev);
  remove_quietly(ops, paths.vec);
  remove_quietly(ops, paths.pld(1));
  remove_quietly(ops, paths.wal_next);
  check_io(sync_parent_directory(paths.main, ops));
}

void roll_back_to(FileOps& ops, const FlushPaths& paths, const FlushMarker& marker) {
  if (exists(ops, paths.vec_prev)) restore_kept(ops, paths.vec_prev, paths.vec);
  if (marker.vec_size == 0) {
    remove_quietly(ops, paths.vec);
  } else {
    int fd = -1;
    check_io(ops.open_file(paths.vec, O_WRONLY, fd));
    FdGuard guard(ops, fd);
    check_io(ops.truncate(fd, marker.vec_size));
    check_io(ops.sync_data(fd));
    check_io(guard.close());
  }
  restore_kept(ops, paths.main_prev, paths.main);
  if (marker.generation != UINT64_MAX) remove_quietly(ops, paths.pld(marker.generation + 1));
  remove_quietly(ops, paths.wal_next);
  check_io(sync_parent_directory(paths.main, ops));
}
}  // namespace

// After the commit: a text-index record that bound ".text" to the previous
// main file ("<path>.prev") is written again for the new one, so the saved
// text index stays bound (it cannot be rebuilt from anything). A failure is
// logged and returns false: the caller then keeps "<path>.prev", so that the
// next open or flush can still tell what the record was bound to.
bool rebind_text_index_meta(FileOps& ops, const FlushPaths& paths, std::optional<uint32_t> previous_binding) {
  const std::string meta_path = text_sidecar_meta_path(paths.main);
  const std::string text_path = text_sidecar_path(paths.main);
  if (!exists(ops, text_path)) return true;
  try {
    const std::optional<TextIndexMeta> meta = read_text_index_meta(meta_path);
    if (!meta || size_of(ops, paths.main_prev) != meta->main_size) return true;
    if (previous_binding && meta->marker_crc32 && *meta->marker_crc32 != *previous_binding) return true;
    if (size_of(ops, text_path) != meta->text_size) return true;
    if (prefix_crc32(ops, text_path, meta->text_size) != meta->text_crc32) return true;
    write_text_index_meta(paths.main, ops);
    return true;
  } catch (const DatabaseError& e) {
    log::logf(log::Level::Warn, log::kFileFormat,
              "TextIndex 元数据持久化失败 (TextIndex metadata persistence failed): {}", e.message());
    return false;
  }
}

// Before a flush changes a file: "<path>.prev" names the committed main file
// for as long as the flush has not committed. A name already there is kept
// when it holds the marker's generation, or when there was no marker (a
// flush of this process failed before its marker). Otherwise it belongs to a
// committed flush whose last steps did not finish: the text-index record is
// rebound first, then the name is replaced.
void keep_previous_main(FileOps& ops, const FlushPaths& paths, const std::optional<FlushMarker>& marker) {
  if (exists(ops, paths.main_prev)) {
    const std::string& vec = exists(ops, paths.vec_prev) ? paths.vec_prev : paths.vec;
    if (!marker || generation_matches(ops, paths, *marker, paths.main_prev, vec)) return;
    if (flush_marker_matches_files(paths.marker, paths.main, paths.vec, paths.pld(marker->generation))) {
      (void)rebind_text_index_meta(ops, paths);
    }
    remove_quietly(ops, paths.vec_prev);
    check_io(ops.remove(paths.main_prev));
  }
  // Without a kept main file any kept vector file is stale.
  remove_quietly(ops, paths.vec_prev);
  if (exists(ops, paths.main)) {
    check_io(ops.link(paths.main, paths.main_prev));
  } else {
    // No main file before this flush: an empty "<path>.prev" says so.
    int fd = -1;
    check_io(ops.open_for_write(paths.main_prev, fd));
    FdGuard guard(ops, fd);
    check_io(ops.sync_file(fd));
    check_io(guard.close());
  }
  check_io(sync_parent_directory(paths.main_prev, ops));
}

// Before "<path>.vec" is replaced whole or removed: keep it as
// "<path>.vec.prev" unless a kept one is already there.
void keep_previous_vector_file(FileOps& ops, const FlushPaths& paths) {
  if (!exists(ops, paths.vec) || exists(ops, paths.vec_prev)) return;
  check_io(ops.link(paths.vec, paths.vec_prev));
  check_io(sync_parent_directory(paths.vec_prev, ops));
}

}  // namespace flush_files

namespace {
void recover_generation(const std::string& path, FileOps& ops) {
  using namespace flush_files;
  const FlushPaths paths(path);
  if (!exists(ops, paths.main_prev)) {
    remove_quietly(ops, paths.vec_prev);
    remove_quietly(ops, paths.wal_next);
    return;
  }
  const std::optional<FlushMarker> marker = read_marker(paths.marker);
  // A flush that wrote the payload sidecar of the generation after the
  // marker's has not put its own marker in place, even when the main and
  // vector files came out unchanged and so still match the marker.
  const bool next_sidecar_written =
      marker && marker->generation != UINT64_MAX && exists(ops, paths.pld(marker->generation + 1));
  if (marker && !next_sidecar_written &&
      flush_marker_matches_files(paths.marker, paths.main, paths.vec, paths.pld(marker->generation))) {
    // Committed; what followed the marker is finished here.
    if (exists(ops, paths.wal_next)) check_io(atomic_rename(paths.wal_next, paths.wal, ops));
    if (!rebind_text_index_meta(ops, paths)) return;
    remove_quietly(ops, paths.vec_prev);
    remove_quietly(ops, paths.main_prev);
    if (marker->generation > 1) remove_quietly(ops, paths.pld(marker->generation - 1));
    return;
  }
  if (!marker) {
    roll_back_unmarked(ops, paths);
    return;
  }
  const std::string& kept_vec = exists(ops, paths.vec_prev) ? paths.vec_prev : paths.vec;
  if (generation_matches(ops, paths, *marker, paths.main_prev, kept_vec)) {
    roll_back_to(ops, paths, *marker);
    return;
  }
  log::emit(log::Level::Warn, log::kFileFormat,
            "中断的 flush 无法回滚：保留的文件与提交标记不一致 (Interrupted flush cannot be rolled back: the kept "
            "files do not match the flush marker)");
}

}  // namespace

void recover_interrupted_flush(const std::string& path, FileOps& ops) {
  recover_generation(path, ops);
  // The text index is saved after the generation commits, on its own.
  recover_text_index_save(path, ops);
}

}  // namespace zorvanedb
