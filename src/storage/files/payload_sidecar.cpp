#include "storage/files/payload_sidecar.hpp"
#include "common/hash_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"

namespace zorvanedb {
namespace {

[[noreturn]] void corrupted(std::string message) { throw DatabaseError::corrupted(std::move(message)); }

// Bytes of payload text gathered before one write to the file.
constexpr size_t kPayloadSidecarGatherBytes = size_t{1} << 20;

template <typename T>
T payload_read(std::span<const uint8_t> file, uint64_t offset, const char* label) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) corrupted(fmt::format("{} 被截断", label));
  return load_le<T>(file.data() + offset);
}

uint64_t payload_read_u64(std::span<const uint8_t> file, uint64_t offset, const char* label) {
  return payload_read<uint64_t>(file, offset, label);
}
uint32_t payload_read_u32(std::span<const uint8_t> file, uint64_t offset, const char* label) {
  return payload_read<uint32_t>(file, offset, label);
}
uint16_t payload_read_u16(std::span<const uint8_t> file, uint64_t offset) {
  return payload_read<uint16_t>(file, offset, "Payload 头");
}

// The temporary file of a write: an 8 KiB buffer in front of a descriptor,
// with the running CRC-32 of everything passed through write_with_crc.
class SidecarOutput {
 public:
  SidecarOutput(FileOps& ops, std::string path) : ops_(ops), path_(std::move(path)) {
    if (std::error_code ec = ops_.open_for_write(path_, fd_)) throw DatabaseError::io(ec);
    buffer_.reserve(kPayloadSidecarWriteBuffer);
  }
  SidecarOutput(const SidecarOutput&) = delete;
  SidecarOutput& operator=(const SidecarOutput&) = delete;
  // A write that did not reach commit() leaves no temporary file behind.
  ~SidecarOutput() {
    if (fd_ >= 0) (void)ops_.close(fd_);
    if (!committed_) (void)ops_.remove(path_);
  }

  void write_with_crc(std::string_view bytes) {
    write(bytes);
    crc_ = crc32_update(crc_, bytes.data(), bytes.size());
  }
  void write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kPayloadSidecarWriteBuffer) flush_buffer();
    if (bytes.size() >= kPayloadSidecarWriteBuffer) {
      check(ops_.write_all(fd_, bytes));
    } else {
      buffer_.append(bytes);
    }
  }
  uint32_t crc() const { return crc_; }

  // Flushes, syncs and closes the file, then renames it onto `final_path`.
  void commit(const std::string& final_path) {
    flush_buffer();
    check(ops_.sync_file(fd_));
    const int fd = fd_;
    fd_ = -1;
    check(ops_.close(fd));
    check(atomic_rename(path_, final_path, ops_));
    committed_ = true;
  }

 private:
  void flush_buffer() {
    if (buffer_.empty()) return;
    check(ops_.write_all(fd_, buffer_));
    buffer_.clear();
  }
  static void check(const std::error_code& ec) {
    if (ec) throw DatabaseError::io(ec);
  }

  FileOps& ops_;
  std::string path_;
  int fd_ = -1;
  std::string buffer_;
  uint32_t crc_ = 0;
  bool committed_ = false;
};

std::string_view text_at(std::span<const uint8_t> file, uint64_t start, uint64_t end) {
  return {reinterpret_cast<const char*>(file.data()) + start, static_cast<size_t>(end - start)};
}

}  // namespace

std::string payload_sidecar_path(const std::string& db_path, uint64_t generation) {
  return fmt::format("{}.pld.{}", db_path, generation);
}

void write_payload_sidecar(const std::string& path, uint64_t generation, std::vector<NodeId> ids,
                           const PayloadTextLookup& text_of, FileOps& ops, const PayloadTextPrefetch& expect) {
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  if (!ids.empty() && ids.front() == 0) internal_failure("payload sidecar: node id 0");
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) internal_failure("payload sidecar: repeated id");

  const uint64_t count = ids.size();
  uint64_t directory_bytes;
  if (__builtin_mul_overflow(count, kPayloadSidecarEntryBytes, &directory_bytes)) {
    throw DatabaseError::invalid_input("Payload 目录大小溢出");
  }
  uint64_t data_offset;
  if (__builtin_add_overflow(kPayloadSidecarHeaderBytes, directory_bytes, &data_offset)) {
    throw DatabaseError::invalid_input("Payload 数据偏移溢出");
  }
  std::string directory;
  try {
    directory.reserve(static_cast<size_t>(directory_bytes));
  } catch (const std::exception& e) {
    throw DatabaseError(err::CapacityAllocationFailed{fmt::format("Payload 目录分配失败: {}", e.what())});
  }

  // The whole directory first: every text is checked before a file exists.
  // Each text is looked up once; its view serves the data region below.
  std::vector<std::string_view> texts;
  try {
    texts.reserve(static_cast<size_t>(count));
  } catch (const std::exception& e) {
    throw DatabaseError(err::CapacityAllocationFailed{fmt::format("Payload 目录分配失败: {}", e.what())});
  }
  uint64_t offset = data_offset;
  constexpr size_t kLookahead = 8;
  for (size_t i = 0; i < ids.size(); ++i) {
    const NodeId id = ids[i];
    if (expect && i + kLookahead < ids.size()) expect(ids[i + kLookahead]);
    const std::optional<std::string_view> text = text_of(id);
    if (!text) corrupted("Payload 目录与数据不一致");
    texts.push_back(*text);
    if (text->size() > std::numeric_limits<uint32_t>::max()) {
      throw DatabaseError::invalid_input("单条 Payload 不能超过 4 GiB");
    }
    append_le<uint64_t>(directory, id);
    append_le<uint64_t>(directory, offset);
    append_le<uint32_t>(directory, static_cast<uint32_t>(text->size()));
    append_le<uint32_t>(directory, 0);
    append_le<uint32_t>(directory, crc32(text->data(), text->size()));
    append_le<uint32_t>(directory, 0);
    if (__builtin_add_overflow(offset, text->size(), &offset)) {
      throw DatabaseError::invalid_input("Payload 记录偏移溢出");
    }
  }

  SidecarOutput out(ops, path + ".tmp");
  std::string head;
  head.append(kPayloadSidecarMagic, 4);
  append_le<uint16_t>(head, kPayloadSidecarVersion);
  append_le<uint16_t>(head, 0);
  append_le<uint64_t>(head, generation);
  append_le<uint64_t>(head, count);
  append_le<uint64_t>(head, kPayloadSidecarHeaderBytes);
  append_le<uint64_t>(head, data_offset);
  out.write_with_crc(head);
  out.write_with_crc(directory);
  // The texts back to back, gathered into large writes: the file and its
  // CRC see the same bytes in the same order as text by text.
  std::string gather;
  gather.reserve(kPayloadSidecarGatherBytes);
  for (std::string_view text : texts) {
    if (gather.size() + text.size() > kPayloadSidecarGatherBytes && !gather.empty()) {
      out.write_with_crc(gather);
      gather.clear();
    }
    if (text.size() >= kPayloadSidecarGatherBytes) {
      out.write_with_crc(text);
    } else {
      gather.append(text);
    }
  }
  if (!gather.empty()) out.write_with_crc(gather);
  std::string trailer;
  append_le<uint32_t>(trailer, out.crc());
  out.write(trailer);
  out.commit(path);
}

void write_payload_sidecar(const std::string& path, uint64_t generation,
                           std::span<const std::pair<NodeId, std::string_view>> payloads, FileOps& ops) {
  HashMap<NodeId, std::string_view> by_id;
  by_id.reserve(payloads.size());
  std::vector<NodeId> ids;
  ids.reserve(payloads.size());
  for (const auto& [id, text] : payloads) {
    if (!by_id.emplace(id, text).second) internal_failure("payload sidecar: repeated id");
    ids.push_back(id);
  }
  write_payload_sidecar(
      path, generation, std::move(ids),
      [&by_id](NodeId id) -> std::optional<std::string_view> {
        auto it = by_id.find(id);
        if (it == by_id.end()) return std::nullopt;
        return it->second;
      },
      ops);
}

namespace {

// Directories of at least twice this many entries are checked on more
// than one thread, on at most kPayloadCheckThreads.
constexpr uint64_t kPayloadCheckSpanEntries = 16384;
constexpr uint64_t kPayloadCheckThreads = 4;

struct DirectoryLayout {
  std::span<const uint8_t> file;
  uint64_t directory_offset;
  uint64_t data_offset;
  uint64_t crc_at;
};

// Checks directory entries [first, last) in order, each as the reader
// checks it (ids strictly ascending, data back to back from the data
// offset, record CRC, JSON text), and writes their ranges to out[first ..
// last). A span that starts after entry 0 continues from the entry before
// it as read from the file: when that entry is itself defective, an
// earlier span reports it first.
void check_directory_span(const DirectoryLayout& d, uint64_t first, uint64_t last, PayloadRange* out) {
  const std::span<const uint8_t> file = d.file;
  const uint64_t n = file.size();
  uint64_t expected = d.data_offset;
  NodeId previous = 0;
  if (first > 0) {
    const uint64_t e = d.directory_offset + kPayloadSidecarEntryBytes * (first - 1);
    previous = payload_read_u64(file, e, "Payload NodeId");
    expected = payload_read_u64(file, e + 8, "Payload 记录偏移") + payload_read_u32(file, e + 16, "Payload 记录长度");
  }
  for (uint64_t i = first; i < last; ++i) {
    const uint64_t e = d.directory_offset + kPayloadSidecarEntryBytes * i;
    const NodeId id = payload_read_u64(file, e, "Payload NodeId");
    const uint64_t start = payload_read_u64(file, e + 8, "Payload 记录偏移");
    const uint32_t length = payload_read_u32(file, e + 16, "Payload 记录长度");
    const uint32_t flags = payload_read_u32(file, e + 20, "Payload flags");
    const uint32_t reserved = payload_read_u32(file, e + 28, "Payload directory reserved");
    if (flags != 0 || reserved != 0) corrupted("Payload sidecar 包含非法 flags 或 reserved");
    if (id <= previous || start != expected) corrupted("Payload 目录必须按 NodeId 和连续数据偏移严格递增");
    uint64_t end;
    if (__builtin_add_overflow(start, uint64_t{length}, &end)) corrupted("Payload 记录范围溢出");
    if (end > n || start < d.data_offset || end > d.crc_at) corrupted("Payload 记录范围越界");
    const uint32_t record_crc = payload_read_u32(file, e + 24, "Payload 记录 CRC");
    if (crc32(file.data() + start, length) != record_crc) {
      corrupted(fmt::format("Payload 记录 CRC 不匹配: node_id={}", id));
    }
    validate_payload_json(text_at(file, start, end));
    out[i] = {id, start, end};
    previous = id;
    expected = end;
  }
}

}  // namespace

PayloadSidecar open_payload_sidecar(const std::string& path, bool make_directory) {
  auto map = std::make_shared<const MappedFile>(MappedFile::open_read(path));
  const std::span<const uint8_t> file(map->data(), map->size());
  const uint64_t n = file.size();

  if (n < kPayloadSidecarMinBytes || std::memcmp(file.data(), kPayloadSidecarMagic, 4) != 0) {
    corrupted("Payload sidecar 头无效");
  }
  if (payload_read_u16(file, 6) != 0) corrupted("Payload header reserved 必须为 0");
  const uint16_t version = payload_read_u16(file, 4);
  if (version != kPayloadSidecarVersion) corrupted(fmt::format("不支持的 Payload 版本: {}", version));

  PayloadSidecar result;
  result.generation = payload_read_u64(file, 8, "Payload generation");
  const uint64_t count = payload_read_u64(file, 16, "Payload 记录数");
  const uint64_t directory_offset = payload_read_u64(file, 24, "Payload 目录偏移");
  const uint64_t data_offset = payload_read_u64(file, 32, "Payload 数据偏移");
  const uint64_t crc_at = n - 4;
  const uint32_t file_crc = payload_read_u32(file, crc_at, "Payload 文件 CRC");
  // The file's CRC is computed on a thread of its own while the layout and
  // the directory are checked; a mismatch is still the error reported
  // first, before any defect those checks meet.
  std::optional<bool> crc_matches;
  std::exception_ptr directory_error;
  {
    std::jthread crc_pass;
    std::jthread directory_pass;  // joined before `result` is used or dropped
    try {
      crc_pass = std::jthread([&] { crc_matches = crc32(file.data(), crc_at) == file_crc; });
    } catch (const std::system_error&) {
    }
    try {
      uint64_t directory_bytes, directory_end;
      if (__builtin_mul_overflow(count, kPayloadSidecarEntryBytes, &directory_bytes)) {
        corrupted("Payload 目录长度溢出");
      }
      if (__builtin_add_overflow(directory_offset, directory_bytes, &directory_end)) {
        corrupted("Payload 目录结束偏移溢出");
      }
      if (data_offset > crc_at || directory_offset != kPayloadSidecarHeaderBytes || directory_end != data_offset) {
        corrupted("Payload 文件布局无效");
      }

      try {
        result.entries.reserve(static_cast<size_t>(count));  // bounded by the layout check
      } catch (const std::exception& e) {
        throw DatabaseError(err::CapacityAllocationFailed{fmt::format("Payload 目录分配失败: {}", e.what())});
      }
      // The directory is checked in spans on threads of their own; the first
      // span (in directory order) that fails gives its first defect, which is
      // the defect an entry-by-entry reading meets first.
      result.entries.resize(static_cast<size_t>(count));
      const DirectoryLayout layout{file, directory_offset, data_offset, crc_at};
      if (make_directory) {
        // Every range a passing check writes is (id, offset, offset +
        // length) of its directory entry as these bytes hold them, which
        // the layout check placed inside the file.
        try {
          directory_pass = std::jthread([&result, file, directory_offset, count] {
            try {
              result.directory = PayloadStore::make_mapped_directory(count, [&](uint64_t i) {
                const uint8_t* e = file.data() + directory_offset + kPayloadSidecarEntryBytes * i;
                const uint64_t start = load_le<uint64_t>(e + 8);
                return PayloadRange{load_le<uint64_t>(e), start, start + load_le<uint32_t>(e + 16)};
              });
            } catch (...) {
              result.directory = PayloadStore::MappedDirectory();
            }
          });
        } catch (const std::system_error&) {
        }
      }
      const uint64_t spans = std::clamp<uint64_t>(count / kPayloadCheckSpanEntries, 1, kPayloadCheckThreads);
      std::vector<std::exception_ptr> errors(static_cast<size_t>(spans));
      {
        std::vector<std::jthread> threads;
        for (uint64_t k = 0; k < spans; ++k) {
          const uint64_t first = count * k / spans;
          const uint64_t last = count * (k + 1) / spans;
          auto check = [&, k, first, last] {
            try {
              check_directory_span(layout, first, last, result.entries.data());
            } catch (...) {
              errors[static_cast<size_t>(k)] = std::current_exception();
            }
          };
          if (k + 1 == spans) {
            check();
            break;
          }
          try {
            threads.emplace_back(check);
          } catch (const std::system_error&) {
            check();
          }
        }
      }
      for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
      }
      const uint64_t expected = count == 0 ? data_offset : result.entries.back().end;
      if (expected != crc_at) corrupted("Payload 数据区包含空洞或未声明尾随字节");
      check_payload_directory(result.entries);
    } catch (...) {
      directory_error = std::current_exception();
    }
  }
  if (!crc_matches) crc_matches = crc32(file.data(), crc_at) == file_crc;
  if (!*crc_matches) corrupted("Payload 文件 CRC 不匹配");
  if (directory_error) std::rethrow_exception(directory_error);
  result.map = std::move(map);
  return result;
}

void check_payload_directory(std::span<const PayloadRange> entries) {
  auto refuse = [] { corrupted("Payload 目录包含非法或重复 NodeId/范围"); };
  bool ascending = true;
  NodeId previous = 0;
  for (const PayloadRange& e : entries) {
    if (e.id == 0 || e.end < e.start) refuse();
    if (e.id <= previous) ascending = false;
    previous = e.id;
  }
  if (ascending) return;  // strictly ascending ids cannot repeat
  std::vector<NodeId> ids;
  ids.reserve(entries.size());
  for (const PayloadRange& e : entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) refuse();
}

}  // namespace zorvanedb
