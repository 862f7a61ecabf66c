#include "storage/files/main_file_readers.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/mmap.hpp"

namespace zorvanedb {
namespace {

// Places the payload region's slots in the store, in file order. With
// `payloads_follow` (a slot directory) the nodes get no payload entry: the
// payload sidecar supplies every text after the edges, so the directory's
// placeholders are never stored.
class StoreSlotSink final : public PayloadSlotSink {
 public:
  StoreSlotSink(MemTableBase& store, bool payloads_follow) : store_(store), payloads_follow_(payloads_follow) {}

  void reserve_slots(uint64_t slots) override { store_.reserve_loaded_slots(slots, !payloads_follow_); }

  bool add_node(uint64_t slot, NodeId id, std::string_view payload_text) override {
    check_slot(slot);
    return payloads_follow_ ? store_.add_loaded_slot(id) : store_.add_loaded_node(id, payload_text);
  }

  // After the last slot record; read_edges_into counts the nodes in the
  // statistics.
  void finish() { store_.finish_loaded_slots_deferring_stats(); }

  // Only a slot directory announces ids, and its payloads come afterwards.
  void expect_node(NodeId id) override { store_.expect_slot(id); }

  void add_free_slot(uint64_t slot) override {
    check_slot(slot);
    store_.append_loaded_free_slot();
  }

 private:
  void check_slot(uint64_t slot) const {
    if (slot != store_.slot_count()) internal_failure("payload region delivered a slot out of order");
  }
  MemTableBase& store_;
  bool payloads_follow_;
};

// The edges, while the loaded nodes enter the graph statistics on a thread
// of their own (two independent passes over large tables); then the edges
// are counted in the statistics.
void read_edges_into(MemTableBase& store, std::span<const uint8_t> file, uint64_t start, uint64_t end,
                     uint16_t version) {
  std::exception_ptr counting_error;
  std::jthread counting;
  try {
    counting = std::jthread([&store, &counting_error] {
      try {
        store.count_loaded_nodes();
      } catch (...) {
        counting_error = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    store.count_loaded_nodes();
  }
  // There is no edge count in the header: a quick pass over the region
  // sizes the edge arena and tells the length of each source's run, so that
  // every list is allocated once with its exact capacity. Records are still
  // read, checked and linked one at a time, in file order.
  const EdgeRegionRuns shape = scan_edge_runs(file, start, end, version);
  store.reserve_loaded_edges(shape.records);
  size_t next_run = 0;
  NodeId run_source = 0;
  read_edge_block(file, start, end, version, [&](NodeId source, EdgeRecord&& edge) {
    size_t run_records = 0;
    if (next_run == 0 || source != run_source) {
      // Both passes walk the same records, so runs line up; the reader stops
      // at damage no later than the quick pass did.
      run_records = next_run < shape.runs.size() ? static_cast<size_t>(shape.runs[next_run]) : 0;
      ++next_run;
      run_source = source;
    }
    store.add_loaded_edge(source, std::move(edge), run_records);
  });
  if (counting.joinable()) counting.join();
  if (counting_error) std::rethrow_exception(counting_error);
  store.finish_loaded_edges();
}

template <typename T>
std::unique_ptr<MemTable<T>> new_store(const MainFileHeader& header) {
  auto store = std::make_unique<MemTable<T>>(header.dim);
  store->set_next_id(header.next_id);
  return store;
}

[[noreturn]] void vector_allocation_rejected() {
  throw DatabaseError::corrupted("向量块声明的元素数量无法安全分配 (Vector block allocation rejected)");
}

}  // namespace

template <typename T>
std::unique_ptr<MemTable<T>> read_inline_store(std::span<const uint8_t> file, const MainFileHeader& header,
                                               uint64_t edge_end) {
  constexpr uint64_t kWidth = ElementTraits<T>::width;
  std::unique_ptr<MemTable<T>> store = new_store<T>(header);
  const VectorBlockRange block = inline_vector_block(file.size(), header.node_count, header.dim, kWidth,
                                                     header.vector_offset, header.edge_offset);

  StoreSlotSink sink(*store, /*payloads_follow=*/false);
  read_payload_records(file, header.node_count, header.payload_offset, header.vector_offset, sink);
  sink.finish();

  // The block lies inside the file (checked above), so its element count is
  // bounded by the file's bytes.
  const uint8_t* first = file.data() + block.offset;
  try {
    if (reinterpret_cast<uintptr_t>(first) % alignof(T) == 0) {
      store->vec_pool().append(
          std::span<const T>(reinterpret_cast<const T*>(first), static_cast<size_t>(block.element_count)));
    } else {
      std::vector<T> copy(static_cast<size_t>(block.element_count));
      std::memcpy(copy.data(), first, static_cast<size_t>(block.byte_length));
      store->vec_pool().append(copy);
    }
  } catch (const std::bad_alloc&) {
    vector_allocation_rejected();
  } catch (const std::length_error&) {
    vector_allocation_rejected();
  }

  read_edges_into(*store, file, header.edge_offset, edge_end, header.version);
  return store;
}

template <typename T>
std::unique_ptr<MemTable<T>> read_mapped_store(std::span<const uint8_t> file, const MainFileHeader& header,
                                               uint64_t edge_end, const std::string& vec_path) {
  constexpr uint64_t kWidth = ElementTraits<T>::width;
  std::unique_ptr<MemTable<T>> store = new_store<T>(header);
  if (header.node_count != 0) {
    const uint64_t expected = expected_vector_file_bytes(header.node_count, header.dim, kWidth);
    MappedFile map = open_vector_file(vec_path);
    check_vector_file_size(map.size(), expected);
    store->vec_pool().install_base(std::move(map), header.node_count);
  }

  const bool slot_directory = header.version >= kMainFileSlotDirectoryVersion;
  StoreSlotSink sink(*store, slot_directory);
  if (slot_directory) {
    read_slot_directory(file, header.node_count, header.payload_offset, header.edge_offset, sink);
  } else {
    read_payload_records(file, header.node_count, header.payload_offset, header.edge_offset, sink);
  }
  sink.finish();
  read_edges_into(*store, file, header.edge_offset, edge_end, header.version);
  return store;
}

void restore_bq_signatures(MemTableBase& store, const std::shared_ptr<const MappedFile>& file_map,
                           const std::optional<BqBlockInfo>& bq) {
  if (!bq) return;
  const std::span<const uint8_t> file(file_map->data(), file_map->size());
  SignTable restored;
  if (bq->words == kBqWords && bq->end <= file.size()) {
    // Stored at full width: the entries are the table's bytes, read in place.
    static_assert(sizeof(SignRecord) == kBqWords * 8);
    restored.view(file_map, bq->entries_offset, bq->count);
  } else {
    std::vector<SignRecord> table;
    try {
      // The block lies inside the file, so the count is bounded by its bytes.
      table.reserve(static_cast<size_t>(bq->count));
    } catch (const std::exception& e) {
      throw DatabaseError(err::CapacityAllocationFailed{fmt::format("恢复 BQ 签名时分配失败: {}", e.what())});
    }
    for (uint64_t i = 0; i < bq->count; ++i) table.push_back(read_bq_entry(file, *bq, i));
    restored.assign(std::move(table));
  }
  store.replace_sign_signatures(std::move(restored));
  log::logf(log::Level::Info, log::kFileFormat,
            "从 .zdb 恢复了 {} 个 BQ 签名，每个 {} chunks (Restored {} BQ signatures with {} chunks each)", bq->count,
            bq->words, bq->count, bq->words);
}

void raise_next_id_above_loaded_ids(MemTableBase& store) {
  if (store.node_ids().isEmpty()) return;
  const NodeId largest = store.node_ids().maximum();
  // The last id cannot be followed; next_id then stays as the file says.
  if (largest != UINT64_MAX && largest >= store.next_id()) store.set_next_id(largest + 1);
}

#define ZORVANEDB_INSTANTIATE_READERS(T)                                                                   \
  template std::unique_ptr<MemTable<T>> read_inline_store<T>(std::span<const uint8_t>, const MainFileHeader&, \
                                                             uint64_t);                                     \
  template std::unique_ptr<MemTable<T>> read_mapped_store<T>(std::span<const uint8_t>, const MainFileHeader&, \
                                                             uint64_t, const std::string&);

ZORVANEDB_INSTANTIATE_READERS(float)
ZORVANEDB_INSTANTIATE_READERS(F16)
ZORVANEDB_INSTANTIATE_READERS(uint64_t)

#undef ZORVANEDB_INSTANTIATE_READERS

}  // namespace zorvanedb
