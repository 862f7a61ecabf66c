// The ".quiver" file: the whole QuIVer index, written by QuiverIndex::save
// and read by QuiverIndex::load. Version 1, little-endian, no padding,
// checksum or trailer (the binding record ".quiver.meta" carries its CRC-32).
//
// Header, 13 u32: magic "QUIV" | version 1 | dim | n | M | M0 |
// ef_construction | alpha (f32 bits) | entry point | max level | dirty count |
// reserved 0 | W (words per code); each the low 32 bits of the field.
// Then, back to back: sign plane (n*W u64), strong plane (n*W u64), layer 0
// (n rows of 2*M0 + 1 u32), tombstones (n bytes), external ids (n u64), slot
// indices (n u64), node max layers (n bytes), upper-layer count L (u32), and
// L upper layers, each a u32 list count (n) followed by n lists of a u16
// degree d and d u32 internal indices.
//
// The reader checks, in a fixed order, and fails with the first failing
// check's text (see load below). An external id may repeat only when every
// occurrence before its last is tombstoned (what a vector replacement
// leaves); the id then maps to its last occurrence. Upper-layer lists are
// made as they are read, so the memory a file can claim follows its size.
#include <fmt/format.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/mmap.hpp"
#include "index/vector/quiver.hpp"
#include "storage/files/buffered_writer.hpp"
#include "storage/files/file_format.hpp"

namespace zorvanedb {
namespace {

constexpr uint32_t kQuiverMagic = 0x56495551;  // "QUIV"
constexpr uint32_t kQuiverVersion = 1;
constexpr size_t kHeaderBytes = 52;

[[noreturn]] void invalid(std::string text) { throw DatabaseError(err::Io{0, std::move(text)}); }

// A whole array, as the little-endian machine holds it.
template <typename U, class A>
void write_array(BufferedFileWriter& w, const std::vector<U, A>& v) {
  static_assert(std::endian::native == std::endian::little);
  w.bytes(v.data(), v.size() * sizeof(U));
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  uint64_t left() const { return data_.size() - pos_; }
  const uint8_t* at() const { return reinterpret_cast<const uint8_t*>(data_.data()) + pos_; }
  template <typename U>
  U value() {
    const U v = load_le<U>(at());
    pos_ += sizeof(U);
    return v;
  }
  // Steps over `bytes`; the caller checked that they fit.
  void skip(uint64_t bytes) { pos_ += static_cast<size_t>(bytes); }
  // Copies `count` values of U; the caller checked that they fit.
  template <typename U, class Out = std::vector<U>>
  Out array(uint64_t count) {
    Out out(static_cast<size_t>(count));
    if (count != 0) std::memcpy(out.data(), at(), static_cast<size_t>(count) * sizeof(U));
    pos_ += static_cast<size_t>(count) * sizeof(U);
    return out;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The bytes of the file at `path`. A regular file is mapped: its bytes are
// copied once, into the sections, and no buffer of the file's size is
// allocated and filled first. Anything else, or a file the map refuses, is
// read whole, with the errors of that read.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      try {
        map_ = MappedFile::open_read(path);
      } catch (const DatabaseError&) {
        map_ = MappedFile();
      }
    }
    if (map_.empty()) read_ = read_whole_file(path);
  }
  std::string_view view() const {
    if (map_.empty()) return read_;
    return {reinterpret_cast<const char*>(map_.data()), map_.size()};
  }

 private:
  MappedFile map_;
  std::string read_;
};

// The size of one section, refused when it overflows or does not fit.
uint64_t section_bytes(const Reader& r, uint64_t count, uint64_t width, const char* name, const char* incomplete) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, width, &bytes)) invalid(fmt::format("{} 长度溢出", name));
  if (bytes > r.left()) invalid(incomplete);
  return bytes;
}

}  // namespace

std::error_code QuiverIndex::save(const std::string& target, FileOps& ops) const {
  const std::string tmp = target + ".tmp";
  int fd = -1;
  if (std::error_code ec = ops.open_for_write(tmp, fd)) return ec;
  FdGuard guard(ops, fd);
  BufferedFileWriter w(ops, fd);
  const uint32_t header[13] = {kQuiverMagic,
                               kQuiverVersion,
                               static_cast<uint32_t>(dim),
                               static_cast<uint32_t>(node_count),
                               static_cast<uint32_t>(m),
                               static_cast<uint32_t>(m0),
                               static_cast<uint32_t>(ef_construction),
                               std::bit_cast<uint32_t>(alpha),
                               entry_point,
                               static_cast<uint32_t>(max_level),
                               static_cast<uint32_t>(dirty_count),
                               0,
                               static_cast<uint32_t>(codes.words_per_code())};
  for (const uint32_t v : header) w.value<uint32_t>(v);
  // The planes one after the other, as the file keeps them.
  const size_t code_bytes = static_cast<size_t>(codes.words_per_code()) * 8;
  for (uint64_t i = 0; i < codes.size(); ++i) w.bytes(codes.sign(i), code_bytes);
  for (uint64_t i = 0; i < codes.size(); ++i) w.bytes(codes.strong(i), code_bytes);
  write_array(w, layer0);
  write_array(w, tombstones);
  write_array(w, external_ids);
  write_array(w, slot_indices);
  write_array(w, node_max_layer);
  w.value<uint32_t>(static_cast<uint32_t>(upper_layers.size()));
  for (const auto& layer : upper_layers) {
    w.value<uint32_t>(static_cast<uint32_t>(layer.size()));
    for (const auto& list : layer) {
      // The degree field holds 16 bits; the lists the index makes stay far
      // below that, and the file never lists more than its degree says.
      const uint16_t degree = static_cast<uint16_t>(list.size());
      w.value<uint16_t>(degree);
      w.bytes(list.data(), size_t{degree} * 4);
    }
  }
  if (std::error_code ec = w.finish()) return ec;
  if (std::error_code ec = ops.sync_file(fd)) return ec;
  if (std::error_code ec = guard.close()) return ec;
  if (std::error_code ec = atomic_rename(tmp, target, ops)) return ec;
  log::logf(log::Level::Info, log::kQuiver, "QuIVer 索引已持久化 (QuIVer index persisted)：{} 个节点，dim={}，max_level={}",
            node_count, dim, max_level);
  return {};
}

namespace {

// Indexes of at least this many nodes have their id table and layer-0
// check made on threads of their own while the rest is read.
constexpr uint64_t kThreadedLoadNodes = 16384;

// The id table of `ids` with its check: an id 0, or a repeat whose earlier
// entry is live, is the first defect in index order (the message then, the
// table unusable).
struct IdTable {
  HashMap<uint64_t, uint32_t> map;
  const char* defect = nullptr;

  void make(const uint8_t* ids, const uint8_t* tombstones, uint64_t n) {
    map.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t id = load_le<uint64_t>(ids + 8 * i);
      if (id == 0) {
        defect = "QuIVer 节点 ID 为 0 或重复";
        return;
      }
      auto [it, inserted] = map.try_emplace(id, static_cast<uint32_t>(i));
      if (!inserted) {
        // A replaced vector leaves its older entries tombstoned; any other
        // repeat is damage.
        if (tombstones[it->second] == 0) {
          defect = "QuIVer 节点 ID 为 0 或重复";
          return;
        }
        it->second = static_cast<uint32_t>(i);
      }
    }
  }
};

// The first defect of layer 0's rows (`stride` little-endian u32 words
// each) in row order, or nullptr.
const char* layer0_defect(const uint8_t* rows, uint64_t n, uint64_t stride, uint64_t m0) {
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* row = rows + 4 * i * stride;
    const uint64_t degree = load_le<uint32_t>(row);
    if (degree > 2 * m0) return "QuIVer Layer0 degree 越界";
    for (uint64_t k = 1; k <= degree; ++k) {
      if (load_le<uint32_t>(row + 4 * k) >= n) return "QuIVer Layer0 邻居越界";
    }
  }
  return nullptr;
}

// Runs `f` on a thread of its own when `threaded` and one can be started,
// else when joined; joined at the latest when it goes.
class SideTask {
 public:
  SideTask(bool threaded, std::function<void()> f) : f_(std::move(f)) {
    if (!threaded) return;
    try {
      thread_ = std::jthread([this] { f_(); });
    } catch (const std::system_error&) {
    }
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (f_) {
      f_();
    }
    f_ = nullptr;
  }

 private:
  std::function<void()> f_;
  std::jthread thread_;  // last: joined before f_ goes
};

}  // namespace

QuiverIndex QuiverIndex::load(const std::string& path) {
  const FileBytes file(path);
  const std::string_view data = file.view();
  if (data.size() < kHeaderBytes) invalid("QuIVer 文件太小 (QuIVer file too small)");
  Reader r(data);
  uint32_t h[13];
  for (uint32_t& v : h) v = r.value<uint32_t>();
  if (h[0] != kQuiverMagic) {
    const auto* b = reinterpret_cast<const uint8_t*>(data.data());
    invalid(fmt::format("无效的 QuIVer magic (Invalid QuIVer magic): [{}, {}, {}, {}]", b[0], b[1], b[2], b[3]));
  }
  if (h[1] != kQuiverVersion) invalid(fmt::format("不支持的 QuIVer 版本 (Unsupported QuIVer version): {}", h[1]));
  const uint64_t dim = h[2];
  if (dim < 1 || dim > kQuiverMaxDim) invalid(fmt::format("QuIVer 维度 {} 超出安全范围 1..={} ", dim, kQuiverMaxDim));
  const uint64_t n = h[3];
  const uint64_t m = h[4];
  const uint64_t m0 = h[5];
  const float alpha = std::bit_cast<float>(h[7]);
  // M below 2 would make the level draws of later inserts unbounded.
  if (n == 0 || m < 2 || m0 == 0 || !std::isfinite(alpha) || !(alpha > 0.0f)) invalid("QuIVer 头部参数非法");
  const uint32_t entry = h[8];
  const uint64_t max_level = h[9];
  if (entry >= n || max_level > n) invalid("QuIVer 入口或层级超出节点范围");
  const uint64_t words = h[12];
  if (words != bq_words_per_code(dim)) {
    invalid(fmt::format("QuIVer BQ chunks 不匹配: 期望 {}，实际 {}", bq_words_per_code(dim), words));
  }
  if (r.left() < 16 * n * words) invalid("BQ 签名数据不完整 (BQ signature data incomplete)");
  // The sections' places first (the checks, in file order), then their
  // copies, which fail on nothing but memory.
  const uint8_t* planes_at = r.at();
  r.skip(16 * n * words);
  const uint64_t stride = 2 * m0 + 1;
  uint64_t layer0_words = 0;
  if (__builtin_mul_overflow(n, stride, &layer0_words)) invalid("Layer0 长度溢出");
  const uint8_t* layer0_at = r.at();
  r.skip(section_bytes(r, layer0_words, 4, "Layer0", "Layer0 数据不完整 (Layer0 data incomplete)"));
  const uint8_t* tombstones_at = r.at();
  r.skip(section_bytes(r, n, 1, "Tombstone", "Tombstone 数据不完整 (Tombstone data incomplete)"));
  const uint8_t* ids_at = r.at();
  r.skip(section_bytes(r, n, 8, "IDs", "IDs 数据不完整 (IDs data incomplete)"));
  const uint8_t* slots_at = r.at();
  r.skip(section_bytes(r, n, 8, "SlotIndices", "SlotIndices 数据不完整 (SlotIndices data incomplete)"));
  const uint8_t* levels_at = r.at();
  r.skip(section_bytes(r, n, 1, "NodeMaxLayer", "NodeMaxLayer 数据不完整 (NodeMaxLayer data incomplete)"));

  // The id table and layer 0's check read only the file's sections: on a
  // large index they run beside the copies and the upper layers' reading.
  // Their defects are reported after any of the upper layers, ids first, as
  // a reading in that order meets them.
  const bool threaded = n >= kThreadedLoadNodes;
  IdTable id_table;
  const char* rows_defect = nullptr;
  SideTask id_task(threaded, [&] { id_table.make(ids_at, tombstones_at, n); });
  SideTask rows_task(threaded, [&] { rows_defect = layer0_defect(layer0_at, n, stride, m0); });

  auto copy = [](const uint8_t* at, auto& out) {
    if (!out.empty()) std::memcpy(out.data(), at, out.size() * sizeof(out[0]));
  };
  static_assert(std::endian::native == std::endian::little);
  std::vector<uint64_t> sign(static_cast<size_t>(n * words));
  std::vector<uint64_t> strong(static_cast<size_t>(n * words));
  copy(planes_at, sign);
  copy(planes_at + 8 * n * words, strong);
  Layer0Words layer0(static_cast<size_t>(layer0_words));
  copy(layer0_at, layer0);
  std::vector<uint8_t> tombstones(static_cast<size_t>(n));
  copy(tombstones_at, tombstones);
  std::vector<uint64_t> ids(static_cast<size_t>(n));
  copy(ids_at, ids);
  std::vector<uint64_t> slots(static_cast<size_t>(n));
  copy(slots_at, slots);
  std::vector<uint8_t> levels(static_cast<size_t>(n));
  copy(levels_at, levels);

  if (r.left() < 4) invalid("Upper Layers header 不完整 (Upper Layers header incomplete)");
  const uint64_t layer_count = r.value<uint32_t>();
  if (layer_count != max_level) invalid("QuIVer upper layer 数量与 max_level 不一致");
  std::vector<std::vector<std::vector<uint32_t>>> upper;
  for (uint64_t l = 0; l < layer_count; ++l) {
    if (r.left() < 4) invalid("Upper layer 节点数不完整 (Upper layer node count incomplete)");
    if (r.value<uint32_t>() != n) invalid("QuIVer upper layer 节点数与索引节点数不一致");
    std::vector<std::vector<uint32_t>>& layer = upper.emplace_back();
    for (uint64_t i = 0; i < n; ++i) {
      if (r.left() < 2) invalid("Upper adj 度数不完整 (Upper adj degree incomplete)");
      const uint64_t degree = r.value<uint16_t>();
      if (r.left() < 4 * degree) invalid("Upper adj 邻居列表不完整 (Upper adj neighbor list incomplete)");
      std::vector<uint32_t> list = r.array<uint32_t>(degree);
      for (const uint32_t x : list) {
        if (x >= n) invalid("QuIVer upper layer 邻居越界");
      }
      layer.push_back(std::move(list));
    }
  }

  id_task.join();
  if (id_table.defect != nullptr) invalid(id_table.defect);
  rows_task.join();
  if (rows_defect != nullptr) invalid(rows_defect);

  uint64_t tombstone_total = 0;
  for (const uint8_t t : tombstones) tombstone_total += t;
  log::logf(log::Level::Info, log::kQuiver,
            "QuIVer 索引从磁盘加载完成 (QuIVer index loaded from disk)：{} 个节点，dim={}，max_level={}，tombstone={}", n,
            dim, max_level, tombstone_total);

  QuiverIndex index(dim, QuiverBuildParams{m, h[6], alpha});
  index.codes = Bq2Store::from_planes(std::move(sign), std::move(strong), words);
  index.layer0 = std::move(layer0);
  index.layer0_stride = stride;
  index.upper_layers = std::move(upper);
  index.node_max_layer = std::move(levels);
  index.external_ids = std::move(ids);
  index.slot_indices = std::move(slots);
  index.tombstones = std::move(tombstones);
  index.id_to_index = std::move(id_table.map);
  index.node_count = n;
  index.m0 = m0;
  index.max_level = max_level;
  index.dirty_count = h[10];
  index.entry_point = entry;
  index.recount_heap_bytes();
  return index;
}

}  // namespace zorvanedb
