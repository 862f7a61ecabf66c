#include "storage/files/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/mmap.hpp"
#include "common/roaring_count.hpp"
#include "index/property/property_index_sidecar.hpp"
#include "storage/files/file_format.hpp"
#include "storage/files/flush_generations.hpp"
#include "storage/files/flush_marker.hpp"
#include "storage/files/main_file_readers.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "storage/files/sidecar_meta.hpp"
#include "storage/files/text_sidecar.hpp"

namespace zorvanedb {
namespace {

constexpr const char* kTornGeneration =
    "拒绝不完整的 .zdb/.vec generation：.flush_ok 缺失或不匹配，WAL 不能证明基础向量可完整重建";
constexpr const char* kSlotDirectoryWithoutSidecar =
    "v9 槽位目录的提交标记未记录 Payload sidecar (Version-9 slot directory with a flush marker that records no "
    "payload sidecar)";

bool exists(const std::string& path) { return file_size_if_readable(path).has_value(); }

using flush_files::read_marker;

[[noreturn]] void generation_invalid(std::string message) {
  throw DatabaseError(err::ImmutableGenerationInvalid{std::move(message)});
}

void warn(std::string_view message, std::optional<bool> repair = std::nullopt) {
  if (repair) {
    log::emit(log::Level::Warn, log::kFileFormat, message, {{"repair", *repair ? "true" : "false"}});
  } else {
    log::emit(log::Level::Warn, log::kFileFormat, message);
  }
}

// The text of a failed index load as its WARN and error show it: the
// reader's own text, or the OS error's description.
std::string quiver_load_error_text(const DatabaseError& e) {
  if (const auto* io = e.get_if<err::Io>()) return io->description;
  return e.message();
}

// The ".quiver" of a load read on a thread of its own while the main file
// fills the store (the read needs nothing of the store). Its outcome (or its
// error) is only taken where the load would have read the file itself, so
// every error keeps its place in the order of checks; a file the load does
// not read is read for nothing.
class QuiverPrefetch {
 public:
  // Starts the read when the file exists and a thread can be started.
  explicit QuiverPrefetch(std::string path) : path_(std::move(path)) {
    if (!exists(path_)) return;
    try {
      thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  QuiverPrefetch(const QuiverPrefetch&) = delete;
  QuiverPrefetch& operator=(const QuiverPrefetch&) = delete;

  // The index at `path` as QuiverIndex::load reads it; a read that did not
  // run is done here.
  QuiverIndex take(const std::string& path) {
    if (thread_.joinable()) thread_.join();
    if (path != path_ || !ran_) return QuiverIndex::load(path);
    ran_ = false;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(*read_);
  }

 private:
  void run() {
    try {
      read_.emplace(QuiverIndex::load(path_));
    } catch (...) {
      error_ = std::current_exception();
    }
    ran_ = true;
  }

  std::string path_;
  bool ran_ = false;
  std::optional<QuiverIndex> read_;
  std::exception_ptr error_;
  std::jthread thread_;  // last: joined before the members it writes go
};

// ".quiver" with its binding record ".quiver.meta". A u64 store never keeps
// an index (its codes carry no similarity), nor does a dimension above the
// index's limit: a matching file then loads and is dropped.
template <typename T>
void load_quiver_sidecar(MemTable<T>& store, const std::string& path, bool writable, MissingIndexPolicy policy,
                         QuiverPrefetch& prefetch) {
  const std::string index = quiver_sidecar_path(path);
  if (!exists(index)) {
    if (policy == MissingIndexPolicy::Error) generation_invalid("QuIVer sidecar 缺失");
    return;
  }
  if (!quiver_sidecar_meta_matches(path, store.node_count(), static_cast<uint32_t>(store.dim()))) {
    warn("QuIVer sidecar 元数据缺失或不匹配，已拒绝 (QuIVer sidecar metadata missing or mismatched, rejected)",
         writable);
    if (writable) {
      (void)default_file_ops().remove(index);
      (void)default_file_ops().remove(quiver_sidecar_meta_path(path));
    }
    if (policy == MissingIndexPolicy::Error) generation_invalid("QuIVer sidecar 元数据不匹配");
    return;
  }
  std::optional<QuiverIndex> loaded;
  try {
    loaded.emplace(prefetch.take(index));
  } catch (const DatabaseError& e) {
    const std::string text = quiver_load_error_text(e);
    warn(fmt::format("QuIVer 索引加载失败 (QuIVer index load failed)（将在首次查询时自动重建）: {}", text));
    if (writable) (void)default_file_ops().remove(index);
    if (policy == MissingIndexPolicy::Error) generation_invalid(fmt::format("QuIVer sidecar 损坏: {}", text));
    return;
  }
  if (std::is_same_v<T, uint64_t> || store.dim() > kQuiverMaxDim) {
    // Dropped without a data change: an explicit flush removes the pair.
    store.discard_quiver_index();
    return;
  }
  store.quiver_index_mut() = std::move(loaded);
  // Every saved index had its reachability repairs run just before the save.
  store.mark_quiver_links_checked();
}

// ".text" with its binding record ".text.meta". The text index cannot be
// rebuilt from anything else, so nothing here deletes it. An operating-system
// error leaves the handle not loaded: a read-write handle then loads before
// its first text change, like one opened without load_text_index.
void load_text_index_sidecar(MemTableBase& store, const std::string& path, MissingIndexPolicy policy) {
  TextSidecarRead read;
  try {
    read = read_text_index_sidecar(path);
  } catch (const DatabaseError& e) {
    warn(fmt::format("TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): {}", e.message()));
    if (policy == MissingIndexPolicy::Error) generation_invalid(fmt::format("TextIndex sidecar 损坏: {}", e.message()));
    return;
  }
  switch (read.outcome) {
    case TextSidecarOutcome::Missing:
      if (policy == MissingIndexPolicy::Error) generation_invalid("TextIndex sidecar 缺失");
      break;
    case TextSidecarOutcome::Rejected:
      warn("TextIndex sidecar 元数据缺失或不匹配，已拒绝 (TextIndex sidecar metadata missing or mismatched, rejected)",
           false);
      if (policy == MissingIndexPolicy::Error) generation_invalid("TextIndex sidecar 元数据不匹配");
      break;
    case TextSidecarOutcome::Damaged:
      warn(fmt::format("TextIndex 加载失败，已忽略 sidecar (TextIndex load failed): {}", read.error));
      if (policy == MissingIndexPolicy::Error) generation_invalid(fmt::format("TextIndex sidecar 损坏: {}", read.error));
      break;
    case TextSidecarOutcome::Loaded:
      break;
  }
  store.install_text_index(std::move(read.index));
}

// Builds every index of `definitions` again from the store's payloads; an
// n-gram build that fails leaves that index out.
void rebuild_property_indexes(MemTableBase& store, const std::vector<PropertyIndexDefinition>& definitions) {
  PropertyIndexSet fresh;
  const NodeSource nodes = store.node_source();
  for (const PropertyIndexDefinition& d : definitions) {
    if (d.fields.empty()) continue;
    try {
      switch (d.kind) {
        case PropertyIndexKind::Hash: fresh.build_hash_index(d.fields[0], nodes); break;
        case PropertyIndexKind::Ordered: fresh.build_ordered_index(d.fields[0], nodes); break;
        case PropertyIndexKind::Composite: fresh.build_composite_index(d.fields, nodes); break;
        case PropertyIndexKind::Bitmap: fresh.build_bitmap_index(d.fields[0], nodes); break;
        case PropertyIndexKind::Ngram: fresh.build_ngram_index(d.fields[0], nodes); break;
      }
    } catch (const DatabaseError&) {
    }
  }
  store.replace_property_indexes(std::move(fresh));
}

// The ".pidx" of a load read on a thread of its own while the main file
// fills the store: the larger part of an open with many indexes, and
// independent of the store until its node count binds it. Its outcome (or
// its error) is only taken where the load would have read the file itself,
// so every error keeps its place in the order of checks.
class PropertyIndexPrefetch {
 public:
  // Starts the read; nothing runs when no thread can be started.
  PropertyIndexPrefetch(std::string path, bool map_hash_postings)
      : path_(std::move(path)), map_hash_postings_(map_hash_postings) {
    try {
      thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  PropertyIndexPrefetch(const PropertyIndexPrefetch&) = delete;
  PropertyIndexPrefetch& operator=(const PropertyIndexPrefetch&) = delete;

  // The file as read_property_index_sidecar reads it for a store of
  // `node_count` nodes; a read that did not run is done here.
  std::optional<PropertyIndexSidecarRead> take(uint64_t node_count) {
    if (thread_.joinable()) thread_.join();
    if (!ran_) return read_property_index_sidecar(path_, node_count, map_hash_postings_);
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return bind_property_index_sidecar(std::move(read_), node_count);
  }

 private:
  void run() {
    try {
      read_ = read_property_index_sidecar_file(path_, map_hash_postings_);
    } catch (...) {
      error_ = std::current_exception();
    }
    ran_ = true;
  }

  std::string path_;
  bool map_hash_postings_;
  bool ran_ = false;
  std::optional<PropertyIndexSidecarFile> read_;
  std::exception_ptr error_;
  std::jthread thread_;  // last: joined before the members it writes go
};

// ".pidx". Returns whether the set was rebuilt from the file's definitions
// (a stale generation or the old key encoding), which the next flush of a
// writable handle publishes. A refused file is kept as it is on disk.
bool load_property_index_sidecar(MemTableBase& store, PropertyIndexPrefetch& prefetch, MissingIndexPolicy policy) {
  std::optional<PropertyIndexSidecarRead> read;
  try {
    read = prefetch.take(store.node_count());
  } catch (const DatabaseError& e) {
    if (policy == MissingIndexPolicy::Error) throw;
    warn(fmt::format("属性索引 sidecar 无效，已回退为无索引打开 (Invalid property index sidecar; opened without "
                     "property indexes): {}",
                     e.message()));
    store.set_property_index_sidecar_kept(true);
    return false;
  }
  if (!read) return false;
  if (read->generation_mismatch) {
    // What a crash between the flush marker and the new ".pidx" leaves: the
    // definitions are sound, the postings belong to the older generation.
    if (policy == MissingIndexPolicy::Error) throw DatabaseError::corrupted(kPidxGenerationMismatch);
    warn("属性索引 sidecar 与主数据库 generation 不匹配，已按其索引定义重建 (Property index sidecar does not match the "
         "main database generation; indexes rebuilt from its definitions)");
    rebuild_property_indexes(store, read->set.index_definitions());
    return true;
  }
  if (read->set.key_encoding_version >= kPidxKeyEncodingVersion) {
    store.replace_property_indexes(std::move(read->set));
    return false;
  }
  rebuild_property_indexes(store, read->set.index_definitions());
  log::emit(log::Level::Info, log::kFileFormat,
            "属性索引旧键编码已在内存重建；下次显式 flush 发布新编码 (Legacy property index keys rebuilt in memory)");
  return true;
}

}  // namespace

// The payload sidecar opened and checked on a thread of its own while the
// main file fills the store: two long scans of independent files. Its
// outcome is only taken where the load would have opened the sidecar
// itself, so every error keeps its place in the order of checks.
class PayloadSidecarPrefetch {
 public:
  // Starts the read of `path`; nothing runs when no thread can be started.
  explicit PayloadSidecarPrefetch(std::string path) : path_(std::move(path)) {
    try {
      thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  PayloadSidecarPrefetch(const PayloadSidecarPrefetch&) = delete;
  PayloadSidecarPrefetch& operator=(const PayloadSidecarPrefetch&) = delete;

  // The sidecar at `path` as open_payload_sidecar reads it now. A read that
  // did not run or failed is done again here, so the verdict is the one of
  // a read at this point.
  PayloadSidecar take(const std::string& path) {
    if (thread_.joinable()) thread_.join();
    if (path != path_ || !read_) return open_payload_sidecar(path, /*make_directory=*/true);
    return std::move(*read_);
  }

 private:
  void run() {
    try {
      read_.emplace(open_payload_sidecar(path_, /*make_directory=*/true));
    } catch (...) {
    }
  }

  std::string path_;
  std::optional<PayloadSidecar> read_;
  std::jthread thread_;  // last: joined before the members it writes go
};

namespace {

// flush_marker_matches_files on a thread of its own, so that the store can
// be read meanwhile; without a thread it runs when its verdict is asked for.
class MarkerCheck {
 public:
  MarkerCheck(std::string marker_path, std::string main_path, std::string vec_path, std::string payload_path)
      : marker_path_(std::move(marker_path)),
        main_path_(std::move(main_path)),
        vec_path_(std::move(vec_path)),
        payload_path_(std::move(payload_path)) {
    try {
      thread_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  MarkerCheck(const MarkerCheck&) = delete;
  MarkerCheck& operator=(const MarkerCheck&) = delete;

  bool running() const { return thread_.joinable(); }
  // flush_marker_matches_files' verdict (or its error).
  bool files_match() {
    if (thread_.joinable()) thread_.join();
    if (!ran_) run();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return match_;
  }

 private:
  void run() {
    try {
      match_ = flush_marker_matches_files(marker_path_, main_path_, vec_path_, payload_path_);
    } catch (...) {
      error_ = std::current_exception();
    }
    ran_ = true;
  }

  std::string marker_path_, main_path_, vec_path_, payload_path_;
  bool ran_ = false;
  bool match_ = false;
  std::exception_ptr error_;
  std::jthread thread_;  // last: joined before the members it writes go
};

}  // namespace

void load_payload_sidecar_checked(MemTableBase& store, const std::string& path, bool marker_has_payload,
                                  uint64_t generation, PayloadSidecarPrefetch* prefetch) {
  if (!marker_has_payload) return;
  const std::string sidecar_path = payload_sidecar_path(path, generation);
  if (!exists(sidecar_path)) throw DatabaseError::corrupted("提交标记声明的 Payload sidecar 缺失");
  PayloadSidecar sidecar =
      prefetch ? prefetch->take(sidecar_path) : open_payload_sidecar(sidecar_path, /*make_directory=*/true);
  if (sidecar.generation != generation) {
    throw DatabaseError::corrupted("Payload sidecar generation 与提交标记不一致");
  }
  // Both lists ascend: the store's ids iterate in order and the sidecar's
  // directory is checked to be strictly ascending.
  const Roaring64Map& ids = store.node_ids();
  bool same = roaring64_cardinality(ids) == sidecar.entries.size();
  if (same) {
    size_t i = 0;
    for (auto it = ids.begin(); it != ids.end(); ++it, ++i) {
      if (*it != sidecar.entries[i].id) {
        same = false;
        break;
      }
    }
  }
  if (!same) throw DatabaseError::corrupted("Payload sidecar 节点集合与主文件不一致");
  // open_payload_sidecar validated every text already, and made the
  // directory of its entries meanwhile.
  store.payloads().attach_sidecar(std::move(sidecar.map), std::move(sidecar.entries), /*texts_validated=*/true,
                                  std::move(sidecar.directory));
}

template <typename T>
std::unique_ptr<MemTable<T>> load_main_file(const std::string& path, const LoadOptions& options) {
  PropertyIndexPrefetch index_prefetch(path, !options.read_write);
  QuiverPrefetch quiver_prefetch(quiver_sidecar_path(path));
  // Shared: the sign table may keep reading its block from this map.
  const auto main_map = std::make_shared<const MappedFile>(MappedFile::open_read(path));
  const std::span<const uint8_t> file(main_map->data(), main_map->size());
  const MainFileHeader header = read_main_header(file);
  const std::optional<BqBlockInfo> bq = read_bq_block(file, header.version, header.bq_offset, file.size());
  const uint64_t edge_end = edge_region_end(header, file.size());

  const std::string vec_path = path + ".vec";
  const bool mapped = header.vector_offset == 0 && exists(vec_path);
  std::unique_ptr<MemTable<T>> store;
  if (!mapped) {
    store = read_inline_store<T>(file, header, edge_end);
  } else {
    const std::string marker_path = flush_marker_path(path);
    const std::optional<FlushMarker> marker = read_marker(marker_path);
    const std::string payload_path = marker ? payload_sidecar_path(path, marker->generation) : std::string();
    // The sidecar the marker names is read while the marker's checksums are
    // checked; its outcome is taken only once they passed.
    std::optional<PayloadSidecarPrefetch> prefetch;
    if (marker && marker->payload_size) prefetch.emplace(payload_path);
    // A slot directory holds no payload texts: only a marker that names the
    // payload sidecar can supply them.
    const bool slots_without_payloads =
        header.version >= kMainFileSlotDirectoryVersion && !(marker && marker->payload_size);
    // The store is read from the main file while the marker's checksums are
    // checked (both long passes over files that do not change under the
    // open's lock; the read writes no file). Its outcome, or its error, is
    // taken only once the checks before it in order passed.
    MarkerCheck marker_check(marker_path, path, vec_path, payload_path);
    std::exception_ptr store_error;
    if (!slots_without_payloads && marker_check.running()) {
      try {
        store = read_mapped_store<T>(file, header, edge_end, vec_path);
      } catch (...) {
        store_error = std::current_exception();
      }
    }
    if (!marker_check.files_match()) throw DatabaseError::corrupted(kTornGeneration);
    if (slots_without_payloads) throw DatabaseError::corrupted(kSlotDirectoryWithoutSidecar);
    if (store_error) std::rethrow_exception(store_error);
    if (!store) store = read_mapped_store<T>(file, header, edge_end, vec_path);
    const std::optional<FlushMarker> again = read_marker(marker_path);
    const bool has_payload = again && again->payload_size.has_value();
    // The nodes of a slot directory have no payload until the sidecar is
    // attached; a marker that no longer names one cannot supply them.
    if (header.version >= kMainFileSlotDirectoryVersion && !has_payload) {
      throw DatabaseError::corrupted(kSlotDirectoryWithoutSidecar);
    }
    load_payload_sidecar_checked(*store, path, has_payload, has_payload ? again->generation : 0,
                                 prefetch ? &*prefetch : nullptr);
    // The files were checked against the marker read first; a marker that
    // changed in between records nothing.
    if (marker && again == marker) store->set_checked_files(marker);
  }
  raise_next_id_above_loaded_ids(*store);

  restore_bq_signatures(*store, main_map, bq);
  const bool indexes_rebuilt =
      load_property_index_sidecar(*store, index_prefetch, options.missing_index_policy);
  // The unique constraints come from the main file, checked again over the
  // loaded nodes; a violation ends the open.
  store->restore_unique_constraints(read_unique_constraint_block(file, header.version, bq));

  if (mapped && options.reader) store->attach_graph_blocks(path);
  load_quiver_sidecar(*store, path, options.read_write, options.missing_index_policy, quiver_prefetch);
  if (options.load_text_index || options.read_write) {
    // Not loaded until something needs it: the open (load_text_index) or
    // the first change of a read-write handle that could meet saved entries.
    store->set_text_index_loader([path] { return load_text_index_for_change(path); });
  }
  if (options.load_text_index) load_text_index_sidecar(*store, path, options.missing_index_policy);

  store->mark_flushed();
  if (indexes_rebuilt) store->mark_unflushed();
  return store;
}

template std::unique_ptr<MemTable<float>> load_main_file<float>(const std::string&, const LoadOptions&);
template std::unique_ptr<MemTable<F16>> load_main_file<F16>(const std::string&, const LoadOptions&);
template std::unique_ptr<MemTable<uint64_t>> load_main_file<uint64_t>(const std::string&, const LoadOptions&);

}  // namespace zorvanedb
