// The generation manifest "<path>.manifest.json": a published, immutable
// generation of a database's files.
//
// A generation is the set of files one flush leaves at a database path. The
// manifest lists each with its size and CRC-32, with the element type name,
// dimension and node count, so that an immutable open can prove the files
// on disk are exactly the published ones before it reads them.
//
// File (UTF-8 JSON, two-space pretty layout, written by publish):
//   { "format_version": 2, "generation_id": ..., "dtype": ..., "dim": ...,
//     "node_count": ..., "files": [ {"suffix", "size", "crc32"}, ... ],
//     "complete": true }
// in exactly that key order. The reader also accepts the record as an array
// of the seven values in that order, and each file entry as an array of its
// three values; in the object forms every key is required, a repeated key is
// refused and unknown keys are skipped.
//
// Files of a generation, in list order: the main file (suffix ""), ".vec",
// ".flush_ok", ".quiver", ".quiver.meta", ".text", ".text.meta", ".pidx",
// ".gidx", then the payload sidecar ".pld.<g>" named by a version-3 flush
// marker. The log, the lock file and the manifest itself never belong to it.
//
// Contract
// - publish: InvalidInput "generation_id 不能为空" when the id is blank
//   after trimming Unicode white space (the id is kept as given); Io when a
//   present file cannot be checksummed, or the manifest cannot be written
//   (through "<manifest>.tmp" and an atomic rename);
//   ImmutableGenerationInvalid "manifest 缺少主数据库文件" without a main
//   file (tested after every other present file was read).
// - open_verified: every refusal is ImmutableGenerationInvalid with the
//   texts of the steps in snapshot.cpp, checked in this order: unreadable,
//   malformed, version/complete/dtype/dim, no main-file entry, illegal or
//   repeated suffix, file set differs from the disk, a file unreadable, a
//   size or CRC that differs. It changes no file.
// - Neither takes a lock or keeps state; the caller decides what holds the
//   files still while they are read.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvanedb {

inline constexpr uint16_t kManifestFormatVersion = 2;

// The element type name a manifest records. The half-precision name is a
// fixed 19-byte text, so that a manifest of an f16 database verifies only
// for an f16 open.
inline constexpr const char* kManifestDtypeF16 = "zorvane::dtype::f16";
template <typename T>
constexpr const char* manifest_dtype_name() {
  if constexpr (std::is_same_v<T, F16>) {
    return kManifestDtypeF16;
  } else {
    return ElementTraits<T>::name;
  }
}

struct GenerationFile {
  std::string suffix;  // "" is the main file
  uint64_t size = 0;
  uint32_t crc32 = 0;
  bool operator==(const GenerationFile&) const = default;
};

struct GenerationManifest {
  uint16_t format_version = kManifestFormatVersion;
  std::string generation_id;
  std::string dtype;
  uint64_t dim = 0;
  uint64_t node_count = 0;
  std::vector<GenerationFile> files;
  bool complete = true;
  bool operator==(const GenerationManifest&) const = default;

  static GenerationManifest publish(const std::string& db_path, const std::string& generation_id,
                                    const std::string& dtype, uint64_t dim, uint64_t node_count);
  static GenerationManifest open_verified(const std::string& db_path, const std::string& dtype,
                                          uint64_t dim);

  // The seven keys; "files" an array of {"suffix", "size", "crc32"}.
  Json to_json() const;
};

// "<path>.manifest.json".
std::string manifest_path(const std::string& db_path);

// The nine fixed suffixes, in list order.
const std::vector<std::string>& known_generation_suffixes();

// Size (from the open file's metadata) and CRC-32 of a file, read in 1 MiB
// chunks; the OS error otherwise.
std::pair<uint64_t, uint32_t> file_size_and_crc32(const std::string& path, std::error_code& ec);

// ".pld.<g>" when "<path>.flush_ok" is a 53-byte version-3 marker ("ZFMK",
// version byte 3); nothing otherwise. The marker's CRC is not checked.
std::optional<std::string> payload_sidecar_suffix_from_marker(const std::string& db_path);

// The known suffixes whose file (any kind of entry) exists, in list order.
std::vector<std::string> existing_generation_suffixes(const std::string& db_path);

// Parses a manifest text in either accepted form; the description of the
// first fault otherwise.
struct ManifestParseResult {
  std::optional<GenerationManifest> manifest;
  std::string error;
};
ManifestParseResult parse_generation_manifest(std::string_view text);

// The pretty text publish writes.
std::string render_generation_manifest(const GenerationManifest& manifest);

}  // namespace zorvanedb
