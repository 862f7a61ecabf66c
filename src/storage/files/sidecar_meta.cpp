/*
 * Builds, stores and checks the small fixed-size records that tie the vector index file and the
 * text index file to the main database file they were made for. When writing, file sizes, a CRC-32
 * of the index and the flush marker binding are measured, encoded at fixed little-endian offsets
 * and written atomically. When checking, the record is read back, its magic, version and length
 * are validated together, and its fields are compared with the files as they now are. Measuring
 * and writing throw on I/O errors, while the checks turn a missing or unreadable file into a plain
 * mismatch. Both record kinds share the helpers in the unnamed namespace.
 */
#include "storage/files/sidecar_meta.hpp"

#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "storage/files/file_format.hpp"
#include "storage/files/flush_marker.hpp"

namespace zorvanedb {
namespace {

// Used when measuring, where a missing file is an error; the checks use file_size_if_readable
// instead, which gives an empty result.
uint64_t size_or_throw(const std::string& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) throw DatabaseError::io(ec);
  return size;
}

// A record of either of its two sizes (`v1`, `v2`); a file of another size
// never matches, and a large file that happens to carry the record's name
// is not read.
std::optional<std::string> read_record(const std::string& path, size_t v1, size_t v2) {
  const std::optional<uint64_t> size = file_size_if_readable(path);
  if (!size || (*size != v1 && *size != v2)) return std::nullopt;
  try {
    return read_whole_file(path);
  } catch (const DatabaseError&) {
    // The size probe and the read are separate steps, so the file can vanish or become unreadable
    // in between; that counts as having no record.
    return std::nullopt;
  }
}

// The span borrows the string's bytes, so the string must outlive it. The callers keep it in a
// local while the decoder copies the numbers out.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void write_record(const std::string& path, const std::vector<uint8_t>& bytes, FileOps& ops) {
  const std::error_code ec = write_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ops);
  if (ec) throw DatabaseError::io(ec);
}

// The version of a record of `size` bytes with magic `magic`: 1 or 2 when
// the version field and the size agree, 0 otherwise.
uint32_t record_version(std::span<const uint8_t> b, const char* magic, size_t v1, size_t v2) {
  // The length test must come first: the magic and the version field together occupy bytes 0 to 7.
  if (b.size() < 8 || std::memcmp(b.data(), magic, 4) != 0) return 0;
  const uint32_t version = load_le<uint32_t>(&b[4]);
  // A non-zero result also proves the length, so the decoders index without further checks. With
  // sizes 48 and 52, a 52-byte record that claims version 1 gives 0.
  if (version == 1 && b.size() == v1) return 1;
  if (version == 2 && b.size() == v2) return 2;
  return 0;
}

// A version-2 record's binding against the current marker; a version-1
// record has none to check.
bool binding_matches(const std::optional<uint32_t>& recorded, const std::string& db_path) {
  // An absent binding passes, so a version-1 record is judged by its other fields alone.
  return !recorded || *recorded == flush_marker_binding(db_path);
}

}  // namespace

// ---- QuIVer binding record ---------------------------------------------------

std::string quiver_sidecar_path(const std::string& db_path) { return db_path + ".quiver"; }
std::string quiver_sidecar_meta_path(const std::string& db_path) { return db_path + ".quiver.meta"; }

std::vector<uint8_t> encode_quiver_sidecar_meta(const QuiverSidecarMeta& m) {
  // The presence of the binding decides both the length here and the version number below; the two
  // must agree or record_version rejects the record.
  std::vector<uint8_t> out(m.marker_crc32 ? kQuiverMetaV2Bytes : kQuiverMetaBytes);
  std::memcpy(out.data(), kQuiverMetaMagic, 4);
  store_le<uint32_t>(&out[4], m.marker_crc32 ? 2 : 1);
  store_le<uint64_t>(&out[8], m.main_size);
  store_le<uint64_t>(&out[16], m.vec_size);
  store_le<uint64_t>(&out[24], m.quiver_size);
  store_le<uint64_t>(&out[32], m.node_count);
  store_le<uint32_t>(&out[40], m.dim);
  store_le<uint32_t>(&out[44], m.quiver_crc32);
  // Bytes 48 to 51 exist only in the longer form, so this store must stay conditional.
  if (m.marker_crc32) store_le<uint32_t>(&out[48], *m.marker_crc32);
  return out;
}

std::optional<QuiverSidecarMeta> decode_quiver_sidecar_meta(std::span<const uint8_t> b) {
  const uint32_t version = record_version(b, kQuiverMetaMagic, kQuiverMetaBytes, kQuiverMetaV2Bytes);
  if (version == 0) return std::nullopt;
  QuiverSidecarMeta m;
  m.main_size = load_le<uint64_t>(&b[8]);
  m.vec_size = load_le<uint64_t>(&b[16]);
  m.quiver_size = load_le<uint64_t>(&b[24]);
  m.node_count = load_le<uint64_t>(&b[32]);
  m.dim = load_le<uint32_t>(&b[40]);
  m.quiver_crc32 = load_le<uint32_t>(&b[44]);
  // Left empty for version 1, which lets binding_matches tell "not recorded" from a recorded 0.
  if (version == 2) m.marker_crc32 = load_le<uint32_t>(&b[48]);
  return m;
}

QuiverSidecarMeta measure_quiver_sidecar_meta(const std::string& db_path, uint64_t live_node_count,
                                              uint32_t dim) {
  QuiverSidecarMeta m;
  m.main_size = size_or_throw(db_path);
  // A missing vector file is recorded as 0, and quiver_sidecar_meta_matches applies the same
  // substitution, so a database without one still matches.
  m.vec_size = file_size_if_readable(db_path + ".vec").value_or(0);
  m.quiver_size = size_or_throw(quiver_sidecar_path(db_path));
  m.quiver_crc32 = file_crc32(quiver_sidecar_path(db_path));
  m.marker_crc32 = flush_marker_binding(db_path);
  m.node_count = live_node_count;
  m.dim = dim;
  return m;
}

// Stores the values as given and measures nothing again, so they must still describe the files on
// disk.
void write_quiver_sidecar_meta(const std::string& db_path, const QuiverSidecarMeta& meta, FileOps& ops) {
  write_record(quiver_sidecar_meta_path(db_path), encode_quiver_sidecar_meta(meta), ops);
}

bool quiver_sidecar_meta_matches(const std::string& db_path, uint64_t live_node_count, uint32_t dim) {
  const std::optional<std::string> bytes =
      read_record(quiver_sidecar_meta_path(db_path), kQuiverMetaBytes, kQuiverMetaV2Bytes);
  if (!bytes) return false;
  const std::optional<QuiverSidecarMeta> m = decode_quiver_sidecar_meta(as_bytes(*bytes));
  if (!m) return false;
  const std::string quiver = quiver_sidecar_path(db_path);
  // An empty optional compares unequal to any number, so an unreadable main file fails here
  // without a separate test.
  if (file_size_if_readable(db_path) != m->main_size) return false;
  if (file_size_if_readable(db_path + ".vec").value_or(0) != m->vec_size) return false;
  if (file_size_if_readable(quiver) != m->quiver_size) return false;
  if (m->node_count != live_node_count) return false;
  if (!binding_matches(m->marker_crc32, db_path)) return false;
  std::error_code ec;
  // The checksum has to read the index file, so the size, node count and binding tests above
  // return first. It catches an index of the right size with different content; on a read error ec
  // is set and the result is false.
  const uint32_t crc = file_crc32(quiver, ec);
  return !ec && crc == m->quiver_crc32 && m->dim == dim;
}

// ---- text-index binding record -----------------------------------------------

std::string text_sidecar_path(const std::string& db_path) { return db_path + ".text"; }
std::string text_sidecar_meta_path(const std::string& db_path) { return db_path + ".text.meta"; }

std::vector<uint8_t> encode_text_index_meta(const TextIndexMeta& m) {
  std::vector<uint8_t> out(m.marker_crc32 ? kTextMetaV2Bytes : kTextMetaBytes);
  std::memcpy(out.data(), kTextMetaMagic, 4);
  store_le<uint32_t>(&out[4], m.marker_crc32 ? 2 : 1);
  store_le<uint64_t>(&out[8], m.main_size);
  store_le<uint64_t>(&out[16], m.text_size);
  store_le<uint32_t>(&out[24], m.text_crc32);
  // The fixed part ends at 24 + 4 = 28, so the binding takes bytes 28 to 31 of the 32-byte form.
  if (m.marker_crc32) store_le<uint32_t>(&out[28], *m.marker_crc32);
  return out;
}

std::optional<TextIndexMeta> decode_text_index_meta(std::span<const uint8_t> b) {
  const uint32_t version = record_version(b, kTextMetaMagic, kTextMetaBytes, kTextMetaV2Bytes);
  if (version == 0) return std::nullopt;
  TextIndexMeta m;
  m.main_size = load_le<uint64_t>(&b[8]);
  m.text_size = load_le<uint64_t>(&b[16]);
  m.text_crc32 = load_le<uint32_t>(&b[24]);
  if (version == 2) m.marker_crc32 = load_le<uint32_t>(&b[28]);
  return m;
}

// Takes the path of the record itself, not the database path, and compares nothing with the files
// it describes; text_index_meta_matches does that.
std::optional<TextIndexMeta> read_text_index_meta(const std::string& record_path) {
  const std::optional<std::string> bytes = read_record(record_path, kTextMetaBytes, kTextMetaV2Bytes);
  if (!bytes) return std::nullopt;
  return decode_text_index_meta(as_bytes(*bytes));
}

// Call it once the main file, the text index and the flush marker are in their final state: a
// later change to a measured value makes the record stop matching.
void write_text_index_meta(const std::string& db_path, FileOps& ops) {
  const std::string text = text_sidecar_path(db_path);
  TextIndexMeta m;
  m.text_size = size_or_throw(text);
  m.main_size = size_or_throw(db_path);
  m.text_crc32 = file_crc32(text);
  m.marker_crc32 = flush_marker_binding(db_path);
  write_record(text_sidecar_meta_path(db_path), encode_text_index_meta(m), ops);
}

bool text_index_meta_matches(const std::string& db_path, const TextIndexMeta& m) {
  const std::string text = text_sidecar_path(db_path);
  if (file_size_if_readable(db_path) != m.main_size) return false;
  if (file_size_if_readable(text) != m.text_size) return false;
  if (!binding_matches(m.marker_crc32, db_path)) return false;
  std::error_code ec;
  // Reached only when both sizes and the binding agree, so a stale index that differs in size is
  // rejected without being read.
  const uint32_t crc = file_crc32(text, ec);
  return !ec && crc == m.text_crc32;
}

bool check_text_index_meta(const std::string& db_path) {
  const std::optional<TextIndexMeta> m = read_text_index_meta(text_sidecar_meta_path(db_path));
  return m && text_index_meta_matches(db_path, *m);
}

}  // namespace zorvanedb
