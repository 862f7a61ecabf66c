#include "storage/files/main_file_writer.hpp"

#include <bit>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "storage/files/file_format.hpp"

namespace zorvanedb {
namespace {

static_assert(std::endian::native == std::endian::little,
              "vectors and signatures are written as their in-memory bytes");

// The temporary file behind an 8 KiB buffer. Pieces at least as large as the
// buffer go to the file directly (after what is buffered). Every failure is
// DatabaseError::io; the descriptor is closed by finish() or the destructor.
class BufferedOutput {
 public:
  BufferedOutput(FileOps& ops, const std::string& path) : ops_(ops) {
    if (std::error_code ec = ops_.open_for_write(path, fd_)) throw DatabaseError::io(ec);
    buffer_.reserve(kMainFileWriteBuffer);
  }
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;
  ~BufferedOutput() {
    if (fd_ >= 0) (void)ops_.close(fd_);
  }

  void write(std::string_view bytes) {
    if (bytes.size() >= kMainFileWriteBuffer) {
      drain();
      check(ops_.write_all(fd_, bytes));
      return;
    }
    buffer_.append(bytes);
    if (buffer_.size() >= kMainFileWriteBuffer) drain();
  }
  std::string& scratch() { return scratch_; }
  // Writes what scratch() holds and empties it.
  void write_scratch() {
    write(scratch_);
    scratch_.clear();
  }

  // Writes out the buffer, syncs and closes; a failed sync still closes.
  void finish() {
    drain();
    const std::error_code sync_error = ops_.sync_file(fd_);
    const std::error_code close_error = ops_.close(fd_);
    fd_ = -1;
    check(sync_error);
    check(close_error);
  }

 private:
  static void check(const std::error_code& ec) {
    if (ec) throw DatabaseError::io(ec);
  }
  void drain() {
    if (buffer_.empty()) return;
    check(ops_.write_all(fd_, buffer_));
    buffer_.clear();
  }

  FileOps& ops_;
  int fd_ = -1;
  std::string buffer_;
  std::string scratch_;
};

template <typename T>
std::string_view bytes_of(std::span<const T> values) {
  return {reinterpret_cast<const char*>(values.data()), values.size_bytes()};
}

}  // namespace

template <typename T>
void write_main_file(MemTable<T>& store, const std::string& path, uint64_t vector_count,
                     bool vectors_external, FileOps& ops) {
  constexpr uint64_t kWidth = ElementTraits<T>::width;
  VecPool<T>& pool = store.vec_pool();
  const uint64_t dim = store.dim();
  if (dim < 1 || dim > kMaxDimension) internal_failure("store dimension outside the file format's range");

  // 1. The signature block holds one fresh record per slot of the pool.
  store.refresh_sign_signatures();
  // 2. The inline vector block is written from one contiguous copy.
  const bool has_base = pool.base() != nullptr && pool.base_count() != 0;
  if (!vectors_external && has_base && !pool.flat_valid()) pool.flatten();

  const std::string tmp = path + ".tmp";
  BufferedOutput out(ops, tmp);

  // 4-5. Size every block before writing a byte.
  const std::span<const NodeId> slots = store.slot_to_id();
  const uint64_t slot_count = slots.size();
  const PayloadStore& payloads = store.payloads();
  auto payload_text = [&payloads](NodeId id) {
    std::optional<std::string_view> text = payloads.raw_bytes(id);
    if (!text) internal_failure("live slot without a payload text");
    return *text;
  };
  auto edges_of = [&store](NodeId id) -> std::span<const EdgeRecord> {
    const EdgeList* edges = store.out_edges(id);
    return edges == nullptr ? std::span<const EdgeRecord>() : std::span<const EdgeRecord>(*edges);
  };
  uint64_t payload_bytes = 0;
  uint64_t edge_bytes = 0;
  for (NodeId id : slots) {
    if (id == 0 || vectors_external) {
      payload_bytes = add_slot_entry_size(payload_bytes);
    } else {
      payload_bytes = add_inline_record_size(payload_bytes, payload_text(id).size());
    }
  }
  for (NodeId id : slots) {
    if (id == 0) continue;
    for (const EdgeRecord& edge : edges_of(id)) {
      edge_bytes = add_edge_record_size(edge_bytes, edge.label.size(), edge_metadata_text(edge).size());
    }
  }

  // 6-7. Offsets and header.
  const MainFileHeader header = plan_main_file(static_cast<uint32_t>(dim), store.next_id(), slot_count, kWidth,
                                               payload_bytes, edge_bytes, vectors_external);
  std::string& scratch = out.scratch();
  append_main_header(scratch, header);
  out.write_scratch();

  // 8. Payload region.
  for (NodeId id : slots) {
    if (id == 0) {
      append_free_payload_record(scratch);
    } else if (vectors_external) {
      append_slot_directory_entry(scratch, id);
    } else {
      append_payload_record(scratch, id, payload_text(id));
    }
    out.write_scratch();
  }

  // 9. Vector block (inline layout).
  if (!vectors_external) {
    const std::span<const T> source = has_base ? pool.flat() : pool.delta();
    const uint64_t elements = slot_count * dim;  // plan_main_file checked the product
    if (source.size() < elements) internal_failure("vector pool holds fewer vectors than the store has slots");
    out.write(bytes_of(source.first(static_cast<size_t>(elements))));
  }

  // 10. Edge block: nodes in slot order, each node's list in order.
  for (NodeId id : slots) {
    if (id == 0) continue;
    for (const EdgeRecord& edge : edges_of(id)) {
      append_edge_record(scratch, id, edge, edge_metadata_text(edge));
      out.write_scratch();
    }
  }

  // 11. Signature block: 48 words per slot.
  const SignTable& signatures = store.sign_signatures();
  append_bq_block_header(scratch, signatures.size());
  out.write_scratch();
  static_assert(sizeof(SignRecord) == kBqWords * 8);
  out.write(bytes_of(signatures.bytes()));

  // 12. Unique constraints, sorted by their field lists.
  const UniqueConstraintList constraints = store.property_indexes().unique_constraints();
  out.write(encode_unique_constraint_block(constraints));

  // 13-14. Durable, then in place.
  out.finish();
  if (std::error_code ec = atomic_rename(tmp, path, ops)) throw DatabaseError::io(ec);

  // 15.
  log::logf(log::Level::Info, log::kFileFormat,
            "持久化完成 (Flush completed): {} 个槽位(含删除), {} 个向量, {} 个 BQ 签名, 模式 (Mode): {}", slot_count,
            vector_count, signatures.size(), vectors_external ? "Mmap" : "Rom");
}

template void write_main_file<float>(MemTable<float>&, const std::string&, uint64_t, bool, FileOps&);
template void write_main_file<F16>(MemTable<F16>&, const std::string&, uint64_t, bool, FileOps&);
template void write_main_file<uint64_t>(MemTable<uint64_t>&, const std::string&, uint64_t, bool, FileOps&);

}  // namespace zorvanedb
