// The payload sidecar "<path>.pld.<generation>": the JSON payload texts of
// every node of one flushed generation, mapped at open so that payloads are
// served straight from the file.
//
// Layout (little-endian, offsets from the start of the file):
//    0  magic "ZPLD"          4 bytes
//    4  version               u16  1
//    6  reserved              u16  0
//    8  generation            u64
//   16  count                 u64  directory entries, one per node
//   24  directory offset      u64  always 40
//   32  data offset           u64  40 + 32 * count
//   40  directory             32 bytes per entry, node ids strictly ascending:
//         +0 node id u64 (non-zero) | +8 record offset u64 | +16 record
//         length u32 | +20 flags u32 = 0 | +24 record CRC-32 u32 |
//         +28 reserved u32 = 0
//   data offset: the records (payload texts) back to back in directory
//         order, each starting where the previous one ends, no gaps
//   length - 4: u32 CRC-32 of every byte before it
// An empty store gives a 44-byte file.
//
// Contract
// - write_payload_sidecar builds the whole directory in memory (32 bytes per
//   node, plus a 16-byte view of each text) before touching any file, then
//   streams the file to "<sidecar>.tmp" (header and directory through an
//   8 KiB buffer, the texts gathered into 1 MiB writes), syncs it, and
//   renames it into place with atomic_rename; the final name only ever holds
//   a complete, synced file. The texts come from a lookup (the store's raw
//   payload bytes), called once per id; the views it returns must stay
//   valid until the write returns. Size limits are
//   DatabaseError::invalid_input, a missing text DatabaseError::corrupted,
//   file failures DatabaseError::io (the temporary file is then removed).
// - open_payload_sidecar maps the file read-only (the descriptor is closed;
//   the map stays valid after the file is unlinked) and checks every byte:
//   header, file CRC, layout, each entry's order, range and record CRC, and
//   each record's JSON with validate_payload_json (the payload store's rule).
//   Defects are DatabaseError::corrupted with fixed texts, file failures
//   DatabaseError::io. The map is released on any failure.
// - The returned map is shared: the payload store keeps it alive for as long
//   as any entry refers to it.
// - Stateless; no locks. The flush that writes runs under the store write
//   lock; the open that reads runs before the store is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/element.hpp"
#include "common/mmap.hpp"
#include "storage/files/fs.hpp"
#include "storage/memtable/payload_store.hpp"

namespace zorvanedb {

inline constexpr char kPayloadSidecarMagic[4] = {'Z', 'P', 'L', 'D'};
inline constexpr uint16_t kPayloadSidecarVersion = 1;
inline constexpr uint64_t kPayloadSidecarHeaderBytes = 40;
inline constexpr uint64_t kPayloadSidecarEntryBytes = 32;
inline constexpr uint64_t kPayloadSidecarMinBytes = 44;  // header + file CRC
inline constexpr size_t kPayloadSidecarWriteBuffer = 8192;

// "<db_path>.pld.<generation>", the generation in decimal.
std::string payload_sidecar_path(const std::string& db_path, uint64_t generation);

// What the reader returns: the map, the file's own generation and one
// (id, start, end) per directory entry, ascending id; entry i's text is
// map[start, end). The map and the entries are what
// PayloadStore::attach_sidecar takes.
struct PayloadSidecar {
  std::shared_ptr<const MappedFile> map;
  uint64_t generation = 0;
  std::vector<PayloadRange> entries;
  // With `make_directory`: the payload store's directory of `entries`
  // (PayloadStore::make_mapped_directory over them), or an empty one when it
  // could not be made.
  PayloadStore::MappedDirectory directory;
};

// The stored text of a node, or nothing when the node has none.
using PayloadTextLookup = std::function<std::optional<std::string_view>(NodeId)>;

// A hint that the text of an id is looked up soon (may be empty).
using PayloadTextPrefetch = std::function<void(NodeId)>;

// Writes every id's text (ids in any order, each once, none 0). `expect`
// is told each id a few lookups before its text is looked up.
void write_payload_sidecar(const std::string& path, uint64_t generation, std::vector<NodeId> ids,
                           const PayloadTextLookup& text_of, FileOps& ops = default_file_ops(),
                           const PayloadTextPrefetch& expect = {});
// The same from (id, text) pairs.
void write_payload_sidecar(const std::string& path, uint64_t generation,
                           std::span<const std::pair<NodeId, std::string_view>> payloads,
                           FileOps& ops = default_file_ops());

// Checks the whole file and reports the first defect in file order; a large
// directory is checked in spans on up to four threads of its own. With
// `make_directory`, the payload store's directory of the entries is made
// meanwhile on one more thread, from the directory bytes the checked
// entries are read from (so a file that passes gives it exactly the
// entries' ranges); a failed open discards it.
PayloadSidecar open_payload_sidecar(const std::string& path, bool make_directory = false);

// Every id non-zero and listed once, every range with end >= start; else
// DatabaseError::corrupted "Payload 目录包含非法或重复 NodeId/范围".
void check_payload_directory(std::span<const PayloadRange> entries);

}  // namespace zorvanedb
