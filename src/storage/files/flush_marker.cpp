/*
 * Encodes, parses and checks the small record that ties a flush generation to the sizes and
 * CRC-32s of its main file, vector file and payload sidecar. When writing, a generation number is
 * taken from the marker in place, the finished files are measured into a FlushMarker, and that is
 * encoded and put in place atomically. When checking, the marker is read back and compared with
 * the files, sizes first and checksums after. Absent optional fields carry the format version: the
 * matcher sees from them which checks an older marker allows.
 */
#include "storage/files/flush_marker.hpp"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "storage/files/file_format.hpp"

namespace zorvanedb {
namespace {

[[noreturn]] void corrupted(std::string message) { throw DatabaseError::corrupted(std::move(message)); }

}  // namespace

std::string flush_marker_path(const std::string& db_path) { return db_path + ".flush_ok"; }

// Yields the marker's last four bytes as a little-endian number, without parsing or verifying the
// rest. In versions 2 and 3 those bytes are the marker's own CRC, so the value changes with the
// marker's content. 0 stands for no usable marker.
uint32_t flush_marker_binding(const std::string& main_path) {
  // Markers are tens of bytes: a file of another size is no marker.
  const std::optional<uint64_t> size = file_size_if_readable(flush_marker_path(main_path));
  if (!size || *size < 4 || *size > 4096) return 0;
  try {
    const std::string bytes = read_whole_file(flush_marker_path(main_path));
    // The file may have shrunk between the size query and the read; without this test the
    // subtraction below would point before the buffer.
    if (bytes.size() < 4) return 0;
    return load_le<uint32_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size() - 4);
  } catch (const DatabaseError&) {
    return 0;
  }
}

// Writes version 3 only, with fixed little-endian offsets that parse_flush_marker repeats, so both
// must change together. An empty optional is stored as 0 and parses back as a present 0, not as
// empty.
std::array<uint8_t, kFlushMarkerV3Bytes> encode_flush_marker(const FlushMarker& m) {
  std::array<uint8_t, kFlushMarkerV3Bytes> out{};
  std::memcpy(out.data(), kFlushMarkerMagic, 4);
  out[4] = kFlushMarkerVersion;
  store_le<uint64_t>(&out[5], m.generation);
  store_le<uint64_t>(&out[13], m.zdb_size);
  store_le<uint64_t>(&out[21], m.vec_size);
  store_le<uint64_t>(&out[29], m.payload_size.value_or(0));
  store_le<uint32_t>(&out[37], m.zdb_crc32.value_or(0));
  store_le<uint32_t>(&out[41], m.vec_crc32.value_or(0));
  store_le<uint32_t>(&out[45], m.payload_crc32.value_or(0));
  // Covers bytes 0 to 48, everything before the checksum itself, so it has to be stored last.
  store_le<uint32_t>(&out[49], crc32(out.data(), 49));
  return out;
}

FlushMarker parse_flush_marker(std::span<const uint8_t> b) {
  const size_t n = b.size();
  // Checked before anything else, so the magic, the version byte and the field offsets used below
  // lie inside the buffer.
  if (n != kFlushMarkerV1Bytes && n != kFlushMarkerV2Bytes && n != kFlushMarkerV3Bytes) {
    corrupted(fmt::format("flush marker 长度无效：实际 {} 字节", n));
  }
  if (std::memcmp(b.data(), kFlushMarkerMagic, 4) != 0) corrupted("flush marker 魔数无效");
  const uint8_t version = b[4];
  if (version < 1 || version > kFlushMarkerVersion) {
    corrupted(fmt::format("flush marker 版本无效：支持 1..={}，实际 {}", kFlushMarkerVersion, version));
  }
  if (version == 1 && n != kFlushMarkerV1Bytes) corrupted("flush marker v1 长度无效");
  // Versions 2 and 3 share one text for a wrong length.
  if ((version == 2 && n != kFlushMarkerV2Bytes) || (version == 3 && n != kFlushMarkerV3Bytes)) {
    corrupted("flush marker v2 长度无效");
  }
  // Version 1 has no checksum of its own and is accepted on length, magic and version alone.
  if (version >= 2) {
    const size_t crc_at = n - 4;
    if (read_u32_field(b, crc_at, "flush marker crc") != crc32(b.data(), crc_at)) {
      corrupted("flush marker CRC 不匹配");
    }
  }
  // Version 1 leaves every optional empty and version 2 leaves the payload ones empty;
  // flush_marker_matches_files relies on this.
  FlushMarker m;
  m.generation = read_u64_field(b, 5, "flush marker generation");
  m.zdb_size = read_u64_field(b, 13, "flush marker zdb_size");
  m.vec_size = read_u64_field(b, 21, "flush marker vec_size");
  if (version == 3) {
    m.payload_size = read_u64_field(b, 29, "flush marker payload_size");
    m.zdb_crc32 = read_u32_field(b, 37, "flush marker zdb_crc32");
    m.vec_crc32 = read_u32_field(b, 41, "flush marker vec_crc32");
    m.payload_crc32 = read_u32_field(b, 45, "flush marker payload_crc32");
  } else if (version == 2) {
    m.zdb_crc32 = read_u32_field(b, 29, "flush marker zdb_crc32");
    m.vec_crc32 = read_u32_field(b, 33, "flush marker vec_crc32");
  }
  return m;
}

std::optional<FlushMarker> try_parse_flush_marker(std::string bytes) {
  try {
    return parse_flush_marker({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
}

namespace {
std::optional<FlushMarker> read_marker_file(const std::string& marker_path) {
  try {
    return try_parse_flush_marker(read_whole_file(marker_path));
  } catch (const DatabaseError&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // A file too large to load counts as no marker instead of failing the caller.
    return std::nullopt;
  }
}
}  // namespace

bool flush_marker_matches_files(const std::string& marker_path, const std::string& main_path,
                                const std::string& vec_path, const std::string& payload_path) {
  const std::optional<FlushMarker> m = read_marker_file(marker_path);
  if (!m) return false;
  if (m->zdb_size != file_size_if_readable(main_path).value_or(0)) return false;
  // The length must be equal, so a vector file that has grown past vec_size does not match here. A
  // missing file counts as 0 bytes and matches a recorded 0.
  if (m->vec_size != file_size_if_readable(vec_path).value_or(0)) return false;
  if (m->payload_size) {
    const std::optional<uint64_t> size = file_size_if_readable(payload_path);
    if (!size || *size != *m->payload_size) return false;
  }
  const bool sizes_only = !m->zdb_crc32 && !m->vec_crc32;  // version 1
  if (!sizes_only && (!m->zdb_crc32 || !m->vec_crc32)) return false;

  // The checksums are independent passes over files in the page cache, so
  // they run side by side. Plain threads rather than the data-parallel pool:
  // this runs at open, and a process forked after the pool started (a crash
  // test's child, a Python program using fork) would wait forever on pool
  // workers that do not exist in the child.
  struct Pass {
    uint32_t crc = 0;
    std::error_code ec;
  };
  // Each thread writes only its own Pass, and the closing brace of the block joins both, so the
  // results are read only after that.
  Pass payload, main, vec;
  {
    std::jthread payload_pass([&] {
      if (m->payload_size) payload.crc = file_crc32(payload_path, payload.ec);
    });
    std::jthread vec_pass([&] {
      if (!sizes_only) vec.crc = vec_file_crc32(vec_path, vec.ec);
    });
    if (!sizes_only) main.crc = file_crc32(main_path, main.ec);
  }
  if (m->payload_size) {
    // A CRC that cannot be computed passes only when the marker records none.
    if (payload.ec ? m->payload_crc32.has_value() : (!m->payload_crc32 || *m->payload_crc32 != payload.crc)) {
      return false;
    }
  }
  if (sizes_only) return true;
  if (main.crc != *m->zdb_crc32 || main.ec) return false;
  if (vec.crc != *m->vec_crc32 || vec.ec) return false;
  return true;
}

MarkerGeneration read_flush_marker_generation(const std::string& marker_path) {
  const std::optional<FlushMarker> m = read_marker_file(marker_path);
  if (!m) return {};
  return {true, m->generation};
}

// Without a valid marker numbering starts at 1; generation 7 gives 8. The largest value throws,
// since adding 1 would wrap to 0.
uint64_t next_flush_generation(const MarkerGeneration& current) {
  if (!current.valid) return 1;
  if (current.generation == std::numeric_limits<uint64_t>::max()) {
    throw DatabaseError::invalid_input("flush generation 已耗尽");
  }
  return current.generation + 1;
}

// Reads sizes and checksums back from the files, so all three must be completely written before
// the call. A missing payload sidecar throws Io, while an unreadable main or vector size is
// recorded as 0.
FlushMarker measure_flush_marker(uint64_t generation, const std::string& main_path,
                                 const std::string& vec_path, const std::string& payload_path) {
  FlushMarker m;
  m.generation = generation;
  m.zdb_size = file_size_if_readable(main_path).value_or(0);
  m.vec_size = file_size_if_readable(vec_path).value_or(0);
  std::error_code ec;
  const uint64_t payload_size = std::filesystem::file_size(payload_path, ec);
  if (ec) throw DatabaseError::io(ec);
  m.payload_size = payload_size;
  m.zdb_crc32 = file_crc32(main_path);
  m.vec_crc32 = vec_file_crc32(vec_path);
  m.payload_crc32 = file_crc32(payload_path);
  return m;
}

void write_flush_marker(const std::string& marker_path, const FlushMarker& marker, FileOps& ops) {
  const auto bytes = encode_flush_marker(marker);
  const std::error_code ec = write_file_atomically(
      marker_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ops);
  if (ec) throw DatabaseError::io(ec);
}

}  // namespace zorvanedb
