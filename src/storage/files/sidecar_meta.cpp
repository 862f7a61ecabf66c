#include "storage/files/sidecar_meta.hpp"

#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "storage/files/file_format.hpp"

namespace zorvanedb {
namespace {

uint64_t size_or_throw(const std::string& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) throw DatabaseError::io(ec);
  return size;
}

std::optional<std::string> read_record(const std::string& path, size_t expected_size) {
  // A record file of another size never matches; do not read a large file
  // that happens to carry the record's name.
  const std::optional<uint64_t> size = file_size_if_readable(path);
  if (!size || *size != expected_size) return std::nullopt;
  try {
    return read_whole_file(path);
  } catch (const DatabaseError&) {
    return std::nullopt;
  }
}

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <size_t N>
void write_record(const std::string& path, const std::array<uint8_t, N>& bytes, FileOps& ops) {
  const std::error_code ec =
      write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), N), ops);
  if (ec) throw DatabaseError::io(ec);
}

}  // namespace

// ---- QuIVer binding record ---------------------------------------------------

std::string quiver_sidecar_path(const std::string& db_path) { return db_path + ".quiver"; }
std::string quiver_sidecar_meta_path(const std::string& db_path) { return db_path + ".quiver.meta"; }

std::array<uint8_t, kQuiverMetaBytes> encode_quiver_sidecar_meta(const QuiverSidecarMeta& m) {
  std::array<uint8_t, kQuiverMetaBytes> out{};
  std::memcpy(out.data(), kQuiverMetaMagic, 4);
  store_le<uint32_t>(&out[4], kQuiverMetaVersion);
  store_le<uint64_t>(&out[8], m.main_size);
  store_le<uint64_t>(&out[16], m.vec_size);
  store_le<uint64_t>(&out[24], m.quiver_size);
  store_le<uint64_t>(&out[32], m.node_count);
  store_le<uint32_t>(&out[40], m.dim);
  store_le<uint32_t>(&out[44], m.quiver_crc32);
  return out;
}

std::optional<QuiverSidecarMeta> decode_quiver_sidecar_meta(std::span<const uint8_t> b) {
  if (b.size() != kQuiverMetaBytes || std::memcmp(b.data(), kQuiverMetaMagic, 4) != 0) return std::nullopt;
  if (load_le<uint32_t>(&b[4]) != kQuiverMetaVersion) return std::nullopt;
  QuiverSidecarMeta m;
  m.main_size = load_le<uint64_t>(&b[8]);
  m.vec_size = load_le<uint64_t>(&b[16]);
  m.quiver_size = load_le<uint64_t>(&b[24]);
  m.node_count = load_le<uint64_t>(&b[32]);
  m.dim = load_le<uint32_t>(&b[40]);
  m.quiver_crc32 = load_le<uint32_t>(&b[44]);
  return m;
}

QuiverSidecarMeta measure_quiver_sidecar_meta(const std::string& db_path, uint64_t live_node_count,
                                              uint32_t dim) {
  QuiverSidecarMeta m;
  m.main_size = size_or_throw(db_path);
  m.vec_size = file_size_if_readable(db_path + ".vec").value_or(0);
  m.quiver_size = size_or_throw(quiver_sidecar_path(db_path));
  m.quiver_crc32 = file_crc32(quiver_sidecar_path(db_path));
  m.node_count = live_node_count;
  m.dim = dim;
  return m;
}

void write_quiver_sidecar_meta(const std::string& db_path, const QuiverSidecarMeta& meta, FileOps& ops) {
  write_record(quiver_sidecar_meta_path(db_path), encode_quiver_sidecar_meta(meta), ops);
}

bool quiver_sidecar_meta_matches(const std::string& db_path, uint64_t live_node_count, uint32_t dim) {
  const std::optional<std::string> bytes = read_record(quiver_sidecar_meta_path(db_path), kQuiverMetaBytes);
  if (!bytes) return false;
  const std::optional<QuiverSidecarMeta> m = decode_quiver_sidecar_meta(as_bytes(*bytes));
  if (!m) return false;
  const std::string quiver = quiver_sidecar_path(db_path);
  if (file_size_if_readable(db_path) != m->main_size) return false;
  if (file_size_if_readable(db_path + ".vec").value_or(0) != m->vec_size) return false;
  if (file_size_if_readable(quiver) != m->quiver_size) return false;
  if (m->node_count != live_node_count) return false;
  std::error_code ec;
  const uint32_t crc = file_crc32(quiver, ec);
  return !ec && crc == m->quiver_crc32 && m->dim == dim;
}

// ---- text-index binding record -----------------------------------------------

std::string text_sidecar_path(const std::string& db_path) { return db_path + ".text"; }
std::string text_sidecar_meta_path(const std::string& db_path) { return db_path + ".text.meta"; }

std::array<uint8_t, kTextMetaBytes> encode_text_index_meta(const TextIndexMeta& m) {
  std::array<uint8_t, kTextMetaBytes> out{};
  std::memcpy(out.data(), kTextMetaMagic, 4);
  store_le<uint32_t>(&out[4], kTextMetaVersion);
  store_le<uint64_t>(&out[8], m.main_size);
  store_le<uint64_t>(&out[16], m.text_size);
  store_le<uint32_t>(&out[24], m.text_crc32);
  return out;
}

std::optional<TextIndexMeta> decode_text_index_meta(std::span<const uint8_t> b) {
  if (b.size() != kTextMetaBytes || std::memcmp(b.data(), kTextMetaMagic, 4) != 0) return std::nullopt;
  if (load_le<uint32_t>(&b[4]) != kTextMetaVersion) return std::nullopt;
  TextIndexMeta m;
  m.main_size = load_le<uint64_t>(&b[8]);
  m.text_size = load_le<uint64_t>(&b[16]);
  m.text_crc32 = load_le<uint32_t>(&b[24]);
  return m;
}

void write_text_index_meta(const std::string& db_path, FileOps& ops) {
  const std::string text = text_sidecar_path(db_path);
  TextIndexMeta m;
  m.text_size = size_or_throw(text);
  m.main_size = size_or_throw(db_path);
  m.text_crc32 = file_crc32(text);
  write_record(text_sidecar_meta_path(db_path), encode_text_index_meta(m), ops);
}

bool check_text_index_meta(const std::string& db_path) {
  const std::optional<std::string> bytes = read_record(text_sidecar_meta_path(db_path), kTextMetaBytes);
  if (!bytes) return false;
  const std::optional<TextIndexMeta> m = decode_text_index_meta(as_bytes(*bytes));
  if (!m) return false;
  const std::string text = text_sidecar_path(db_path);
  if (file_size_if_readable(db_path) != m->main_size) return false;
  if (file_size_if_readable(text) != m->text_size) return false;
  std::error_code ec;
  const uint32_t crc = file_crc32(text, ec);
  return !ec && crc == m->text_crc32;
}

}  // namespace zorvanedb
