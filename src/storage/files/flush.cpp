#include "storage/files/flush.hpp"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/mmap.hpp"
#include "storage/files/file_format.hpp"
#include "index/property/property_index_sidecar.hpp"
#include "storage/files/flush_generations.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/files/graph_blocks.hpp"
#include "storage/files/main_file_writer.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "storage/files/sidecar_meta.hpp"
#include "storage/files/text_sidecar.hpp"

namespace zorvanedb {
namespace {

using namespace flush_files;

uint64_t checked_bytes(uint64_t slots, uint64_t dim, uint64_t width) {
  uint64_t elements = 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(slots, dim, &elements) || __builtin_mul_overflow(elements, width, &bytes) ||
      bytes > static_cast<uint64_t>(INT64_MAX)) {
    throw DatabaseError::io(EFBIG);
  }
  return bytes;
}

template <typename T>
std::string_view bytes_of(std::span<const T> values) {
  return {reinterpret_cast<const char*>(values.data()), values.size_bytes()};
}

// Maps the vector file as the pool's new base of `slots` slots. The old
// mapping stays installed when this fails.
template <typename T>
void remap_vector_file(VecPool<T>& pool, const FlushPaths& paths, uint64_t slots, uint64_t bytes) {
  MappedFile map = open_vector_file(paths.vec);
  if (map.size() != bytes) throw DatabaseError::io(EIO);
  pool.install_base(std::move(map), slots);
}

// Step 2. Returns the number of vectors the vector file holds afterwards.
template <typename T>
uint64_t write_vector_file(VecPool<T>& pool, const FlushPaths& paths, FileOps& ops) {
  constexpr uint64_t kWidth = ElementTraits<T>::width;
  const uint64_t dim = pool.dim();
  const uint64_t slots = pool.slot_count();

  if (slots == 0) {
    keep_previous_vector_file(ops, paths);
    remove_quietly(ops, paths.vec);
    pool.install_base(MappedFile(), 0);
    return 0;
  }

  const uint64_t base_count = pool.base_count();
  const uint64_t base_bytes = checked_bytes(base_count, dim, kWidth);
  const uint64_t total_bytes = checked_bytes(slots, dim, kWidth);
  const std::span<const T> delta = pool.delta();
  const uint64_t file_size = size_of(ops, paths.vec).value_or(0);
  const bool can_append = pool.base() != nullptr && base_count != 0 && !pool.base_dirty() &&
                          pool.base()->size() >= base_bytes && file_size >= base_bytes;

  if (can_append) {
    const uint64_t added = slots - base_count;
    if (added == 0 && file_size == base_bytes) return base_count;
    // In place, at the known offset: a tail left by an append that did not
    // commit is overwritten or cut, and the committed prefix is never moved.
    int fd = -1;
    check_io(ops.open_file(paths.vec, O_WRONLY, fd));
    FdGuard guard(ops, fd);
    if (!delta.empty()) check_io(ops.pwrite_all(fd, bytes_of(delta), base_bytes));
    check_io(ops.truncate(fd, total_bytes));
    check_io(ops.sync_data(fd));
    check_io(guard.close());
    remap_vector_file(pool, paths, slots, total_bytes);
    log::logf(log::Level::Debug, log::kVecPool,
              "[VecPool] 追加写入：新增 {} 个向量，累计 {} 个向量 ([VecPool] append completed: {} vectors added, {} "
              "vectors total)",
              added, slots, added, slots);
    return slots;
  }

  // Full rewrite through a temporary file; the base bytes come from the
  // mapping (with this process's changes to it).
  {
    int fd = -1;
    check_io(ops.open_for_write(paths.vec_tmp, fd));
    FdGuard guard(ops, fd);
    if (pool.base() != nullptr && base_bytes != 0) {
      if (pool.base()->size() < base_bytes) internal_failure("vector pool mapping shorter than its base slots");
      check_io(ops.write_all(fd, std::string_view(reinterpret_cast<const char*>(pool.base()->data()),
                                                   static_cast<size_t>(base_bytes))));
    }
    if (!delta.empty()) check_io(ops.write_all(fd, bytes_of(delta)));
    check_io(ops.sync_file(fd));
    check_io(guard.close());
  }
  keep_previous_vector_file(ops, paths);
  check_io(atomic_rename(paths.vec_tmp, paths.vec, ops));
  remap_vector_file(pool, paths, slots, total_bytes);
  log::logf(log::Level::Debug, log::kVecPool, "[VecPool] 全量重写：{} 个向量 ([VecPool] full rewrite: {} vectors)",
            slots, slots);
  return slots;
}

// Step 5: the marker goes into place between the two halves of the log
// reset. Until its rename succeeds nothing is committed: a prepared
// "<path>.wal.next" is then removed again so that no later open takes it
// for a committed reset.
void commit_generation(FileOps& ops, const FlushPaths& paths, const FlushMarker& marker,
                       const FlushLogReset& log_reset) {
  if (log_reset.prepare) {
    try {
      log_reset.prepare();
    } catch (const DatabaseError&) {
      remove_quietly(ops, paths.wal_next);
      throw;
    }
  }
  const auto bytes = encode_flush_marker(marker);
  const std::string tmp = paths.marker + ".tmp";
  std::error_code ec;
  {
    int fd = -1;
    ec = ops.open_for_write(tmp, fd);
    if (!ec) {
      FdGuard guard(ops, fd);
      ec = ops.write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!ec) ec = ops.sync_file(fd);
      const std::error_code close_error = guard.close();
      if (!ec) ec = close_error;
    }
  }
  if (!ec) ec = rename_with_retry(tmp, paths.marker, ops);
  if (ec) {
    if (log_reset.prepare) remove_quietly(ops, paths.wal_next);
    throw DatabaseError::io(ec);
  }
  // Committed. A failed directory sync is reported after the log reset,
  // which belongs to the generation now in place.
  const std::error_code sync_error = sync_parent_directory(paths.marker, ops);
  if (log_reset.commit) log_reset.commit();
  check_io(sync_error);
}

// Before anything of the new generation is written: the derived files whose
// binding to the main file a crash could leave pointing at the wrong
// generation. The QuIVer record would bind the old index to new files (the
// index can be rebuilt); the graph blocks are bound only by the node and
// edge counts, which two generations can share, and are written again after
// the commit.
void remove_bound_sidecars(FileOps& ops, const FlushPaths& paths) {
  remove_quietly(ops, quiver_sidecar_meta_path(paths.main));
  remove_quietly(ops, graph_block_sidecar_path(paths.main));
}

// The ".quiver" pair for the files now in place: the index and then its
// record, or neither without an index. A failure is a WARN (the index can be
// rebuilt); the record is written only after a successful save, so an older
// one never binds a newer index (the caller removed it first).
void write_quiver_sidecars(MemTableBase& store, const FlushPaths& paths, FileOps& ops) {
  const std::string index_path = quiver_sidecar_path(paths.main);
  if (!store.quiver_index()) {
    remove_quietly(ops, index_path);
    remove_quietly(ops, quiver_sidecar_meta_path(paths.main));
    store.mark_quiver_index_saved();
    return;
  }
  // A saved index reaches every live node from its entry, and a walk toward
  // a thinly linked node meets it: whatever the inserts since the build
  // left out is linked now. An index unchanged since its last repairs (or
  // since it was loaded from a file saved after them) is saved as it is.
  if (!store.quiver_links_checked()) {
    QuiverIndex& index = *store.quiver_index_mut();
    index.link_hard_to_find_nodes();
    index.link_unreachable_nodes();
    store.mark_quiver_links_checked();
  }
  if (const std::error_code ec = store.quiver_index()->save(index_path, ops)) {
    log::logf(log::Level::Warn, log::kFileFormat,
              "QuIVer 索引持久化失败（不影响主数据）(QuIVer persist failed, main data unaffected): {}",
              DatabaseError::io(ec).message());
    return;
  }
  try {
    write_quiver_sidecar_meta(
        paths.main, measure_quiver_sidecar_meta(paths.main, store.node_count(), static_cast<uint32_t>(store.dim())),
        ops);
  } catch (const DatabaseError& e) {
    log::logf(log::Level::Warn, log::kFileFormat, "QuIVer 元数据持久化失败 (QuIVer metadata persistence failed): {}",
              e.message());
    return;
  }
  store.mark_quiver_index_saved();
}

// Steps after the commit that only derived indexes depend on. `main_crc`:
// the main file's CRC-32 when the flush measured it for its marker.
// `pidx_records`: the property index records when they were encoded ahead.
void write_index_sidecars(MemTableBase& store, const FlushPaths& paths, FileOps& ops,
                          std::optional<uint32_t> main_crc, PropertyIndexRecords* pidx_records = nullptr) {
  // QuIVer (its record was removed before anything changed).
  write_quiver_sidecars(store, paths, ops);

  // Text index: replaced only when this handle holds a newer one; a saved
  // ".text" was already rebound to the new main file above.
  save_text_index_sidecar(store, paths.main, ops);

  // Property index: its failure ends the flush, as the file carries the
  // index definitions. A file refused at open stays as it is until this
  // handle changes the index set.
  if (!store.property_index_sidecar_kept()) {
    write_property_index_sidecar(store.property_indexes(), paths.main, store.node_count(), ops, main_crc,
                                 pidx_records);
  }

  // Graph blocks: derived from the edges, so a failure only costs the lazy
  // view of read-only handles; a stale file must not survive it. A graph
  // the format cannot hold is not a failure: the writer skips the file
  // itself (with its own WARN).
  try {
    write_graph_block_sidecar(store, paths.main, ops);
  } catch (const DatabaseError& e) {
    remove_quietly(ops, graph_block_sidecar_path(paths.main));
    log::logf(log::Level::Warn, log::kFileFormat,
              "图块 sidecar 持久化失败，已删除旧文件 (Graph block sidecar persist failed; stale file removed): {}",
              e.message());
  }
}

// Step 4.
template <typename T>
void write_payload_file(MemTable<T>& store, const std::string& pld, uint64_t generation, FileOps& ops) {
  write_payload_sidecar(
      pld, generation, store.payloads().sorted_ids(),
      [&store](NodeId id) { return store.payloads().raw_bytes(id); }, ops,
      [&store](NodeId id) { store.payloads().expect(id); });
}

// Steps 3 and 4. Neither file reads what the other writes (the main file of
// the mapped layout holds no payload text), and step 7's property index
// records need neither file nor the marker: with a FileOps that may be
// called from two threads the main file is written on a thread of its own
// while this one writes the payload sidecar and then, when `pidx_records`
// is given, encodes the records into it. Each file is still made by one
// thread, byte for byte as in order. The scratch of the sidecar and of the
// records stays on the calling thread, whose heap release_free_heap can
// return (a thread's own arena keeps what it freed). The outcome is that of
// the steps in order: the main file's error first, and after it no payload
// sidecar of this generation; an encoding error waits in `pidx_records` for
// step 7. Returns whether the records were encoded.
template <typename T>
bool write_main_and_payload_files(MemTable<T>& store, const FlushPaths& paths, uint64_t vector_count,
                                  const std::string& pld, uint64_t generation, FileOps& ops,
                                  PropertyIndexRecords* pidx_records) {
  std::exception_ptr main_error;
  std::jthread main_pass;
  if (ops.allows_concurrent_calls()) {
    try {
      main_pass = std::jthread([&] {
        try {
          write_main_file(store, paths.main, vector_count, true, ops);
        } catch (...) {
          main_error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
    }
  }
  if (!main_pass.joinable()) {
    write_main_file(store, paths.main, vector_count, true, ops);
    write_payload_file(store, pld, generation, ops);
    return false;
  }
  try {
    write_payload_file(store, pld, generation, ops);
  } catch (...) {
    main_pass.join();
    if (main_error) std::rethrow_exception(main_error);
    throw;
  }
  if (pidx_records != nullptr) {
    try {
      pidx_records->bytes = encode_property_index_records(store.property_indexes(), store.node_count());
    } catch (...) {
      pidx_records->error = std::current_exception();
    }
  }
  main_pass.join();
  if (main_error) {
    remove_quietly(ops, pld);
    std::rethrow_exception(main_error);
  }
  return pidx_records != nullptr;
}

// Whether the committed files are still those of the marker. A marker the
// store recorded when it checked (or wrote) these files needs only the
// sizes; any other is checked in full.
bool files_still_match(const MemTableBase& store, const FlushMarker& marker, const FlushPaths& paths) {
  const std::string pld = paths.pld(marker.generation);
  if (store.checked_files() != marker) {
    return flush_marker_matches_files(paths.marker, paths.main, paths.vec, pld);
  }
  if (file_size_if_readable(paths.main) != marker.zdb_size) return false;
  if (file_size_if_readable(paths.vec).value_or(0) != marker.vec_size) return false;
  return !marker.payload_size || file_size_if_readable(pld) == marker.payload_size;
}

template <typename T>
bool flush_mapped(MemTable<T>& store, const FlushPaths& paths, const FlushLogReset& log_reset, FileOps& ops,
                  bool save_vector_index) {
  const std::optional<FlushMarker> marker = read_marker(paths.marker);

  // 0. Nothing to write; only an index installed or dropped since the last
  // save, when asked for, is written for the files in place.
  const bool log_has_records = log_reset.holds_records && log_reset.holds_records();
  if (!store.has_unflushed_changes() && !log_has_records && marker && !exists(ops, paths.main_prev) &&
      files_still_match(store, *marker, paths)) {
    if (save_vector_index && store.quiver_index_unsaved()) {
      remove_quietly(ops, quiver_sidecar_meta_path(paths.main));
      write_quiver_sidecars(store, paths, ops);
    }
    return false;
  }
  const uint64_t generation = next_flush_generation({marker.has_value(), marker ? marker->generation : 0});
  // The binding the text-index record carries while it belongs to the
  // generation in place: step 6 rebinds only such a record. A kept
  // "<path>.prev" says an earlier flush stopped on the way, maybe after its
  // commit and before it rebound the record: the record may then carry the
  // binding of the generation before, and only the other checks apply.
  const std::optional<uint32_t> previous_binding =
      exists(ops, paths.main_prev) ? std::nullopt : std::optional<uint32_t>(flush_marker_binding(paths.main));
  // From here the files change; until this flush completes, only a full
  // check may vouch for them.
  store.set_checked_files(std::nullopt);
  remove_bound_sidecars(ops, paths);

  // 1-4.
  keep_previous_main(ops, paths, marker);
  const uint64_t vector_count = write_vector_file(store.vec_pool(), paths, ops);
  const std::string pld = paths.pld(generation);
  PropertyIndexRecords pidx_records;
  const bool encode_pidx =
      !store.property_index_sidecar_kept() && property_index_sidecar_holds_indexes(store.property_indexes());
  const bool pidx_encoded_ahead = write_main_and_payload_files(store, paths, vector_count, pld, generation, ops,
                                                               encode_pidx ? &pidx_records : nullptr);

  // 5.
  const FlushMarker written = measure_flush_marker(generation, paths.main, paths.vec, pld);
  commit_generation(ops, paths, written, log_reset);

  // 6. While "<path>.wal.next" is still there (a log reset that did not
  // complete), or the text-index record could not be rebound, the kept names
  // stay: they tell the next open (or flush) that this generation committed
  // and what is left to finish.
  const bool rebound = rebind_text_index_meta(ops, paths, previous_binding);
  std::vector<std::string> retired;
  if (rebound && !(log_reset.commit && exists(ops, paths.wal_next))) {
    retired.push_back(paths.vec_prev);
    retired.push_back(paths.main_prev);
  }
  if (marker && marker->generation != generation) retired.push_back(paths.pld(marker->generation));

  // 7. The main file is still the one the marker measured. Nothing in step
  // 7 reads the retired files, and releasing a large file's blocks takes a
  // while: with a FileOps that may be called from two threads they go
  // meanwhile (in the same order), and are gone before the flush returns.
  {
    std::jthread retire_pass;
    auto retire = [&ops, &retired] {
      for (const std::string& name : retired) remove_quietly(ops, name);
    };
    if (ops.allows_concurrent_calls() && !retired.empty()) {
      try {
        retire_pass = std::jthread(retire);
      } catch (const std::system_error&) {
      }
    }
    if (!retire_pass.joinable()) retire();
    write_index_sidecars(store, paths, ops, written.zdb_crc32, pidx_encoded_ahead ? &pidx_records : nullptr);
  }
  store.mark_flushed();
  // The marker was measured from the files just written.
  store.set_checked_files(written);
  return true;
}

template <typename T>
bool flush_inline(MemTable<T>& store, const FlushPaths& paths, const FlushLogReset& log_reset, FileOps& ops) {
  const std::optional<FlushMarker> marker = read_marker(paths.marker);
  store.set_checked_files(std::nullopt);  // the mapped files go
  remove_bound_sidecars(ops, paths);
  // The text-index record is rebound when it matched the main file replaced
  // here.
  const bool text_bound = check_text_index_meta(paths.main);

  write_main_file(store, paths.main, store.slot_count(), false, ops);

  // Whatever a failed mapped flush kept belongs to a generation this file
  // supersedes; the mapped layout's files go with it.
  remove_quietly(ops, paths.vec_prev);
  remove_quietly(ops, paths.main_prev);
  remove_quietly(ops, paths.vec);
  remove_quietly(ops, paths.marker);
  if (marker) remove_quietly(ops, paths.pld(marker->generation));
  if (log_reset.prepare) log_reset.prepare();
  if (log_reset.commit) log_reset.commit();

  if (text_bound) {
    try {
      write_text_index_meta(paths.main, ops);
    } catch (const DatabaseError& e) {
      log::logf(log::Level::Warn, log::kFileFormat,
                "TextIndex 元数据持久化失败 (TextIndex metadata persistence failed): {}", e.message());
    }
  }
  write_index_sidecars(store, paths, ops, std::nullopt);
  store.mark_flushed();
  return true;
}
}  // namespace

template <typename T>
bool flush_to_disk(MemTable<T>& store, const std::string& path, StorageMode mode, const FlushLogReset& log_reset,
                   FileOps& ops, bool save_vector_index) {
  const FlushPaths paths(path);
  if (mode == StorageMode::Rom) return flush_inline(store, paths, log_reset, ops);
  return flush_mapped(store, paths, log_reset, ops, save_vector_index);
}

template bool flush_to_disk<float>(MemTable<float>&, const std::string&, StorageMode, const FlushLogReset&, FileOps&,
                                   bool);
template bool flush_to_disk<F16>(MemTable<F16>&, const std::string&, StorageMode, const FlushLogReset&, FileOps&,
                                 bool);
template bool flush_to_disk<uint64_t>(MemTable<uint64_t>&, const std::string&, StorageMode, const FlushLogReset&,
                                      FileOps&, bool);
}  // namespace zorvanedb
