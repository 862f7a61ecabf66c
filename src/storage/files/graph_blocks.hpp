// The graph-block sidecar "<path>.gidx": every out-edge list of a database as
// one checksummed block per source node, plus (version 2) a directory block
// with the incoming directory and the label directory.
//
// Byte layout (little-endian, no gaps; CRC-32 is the IEEE/ZIP one)
//
//   header, 24 bytes
//     0   4  magic "ZGIX"
//     4   2  version u16 (2 written; 1 and 2 read)
//     6   2  reserved u16 (written 0, never read)
//     8   8  node_count u64 (live nodes of the store at flush time)
//     16  8  block_count u64
//   block_count block records, ascending by source as written:
//     0   8  source u64
//     8   4  edge_count u32
//     12  4  block_len u32 (body bytes)
//     16  4  block_crc u32 (CRC-32 of the body)
//     20  4  reserved u32 (written 0, never compared)
//     24  .. body: edge_count edge records, in out-edge list order:
//               0  8  target u64
//               8  4  label_len u32
//               12 4  metadata_len u32
//               16 4  weight f32 bits (finite)
//               20 .. label (UTF-8), then metadata (compact JSON, "null"
//                     for none; never empty)
//   directory block (version 2 only):
//     0   8  directory_len u64
//     8   4  directory_crc u32 (CRC-32 of the directory body)
//     12  4  reserved u32
//     16  .. directory body:
//          incoming directory: u64 incoming_count, then per target
//            (ascending): u64 target, u32 n, u32 reserved, n x u64 source
//            (ascending, distinct)
//          label directory: u32 label_count, u32 reserved, then per label
//            (ascending by bytes): u32 label_len, u32 p, label bytes,
//            p x (u64 source, u64 target) ascending, distinct
//   trailer: u32 CRC-32 of every preceding byte
//
// The reader does not rely on any of the orders: it keys its maps by source,
// target and label and sorts every list itself.
//
// Contract
// - load_graph_block_sidecar maps the file and checks all of it at once
//   (header, whole-file CRC, version, every block head and CRC, the
//   directory); every defect is DatabaseError::CorruptedFile with a fixed
//   text; open/size/map failures are Io. A missing file is no sidecar, not
//   an error.
// - The file is bound to the main file it was flushed with by two counts: the
//   live node count in its header and its edge total (the sum of the block
//   heads' edge counts). A sound file whose node count, block count (more
//   blocks than nodes) or edge total disagrees with what the main file holds
//   belongs to other files: the load reports it as a mismatch (no view, no
//   error), and the caller keeps the main file's edges. The format carries
//   no edge count of its own; the edge total is compared against the edges
//   the main file's edge block gave the store.
// - Blocks are decoded on first use, exactly once even under concurrent
//   readers; a block that fails to decode logs one WARN and then reads as
//   an empty list for the life of the view. Returned lists stay valid while
//   the view lives.
// - write_graph_block_sidecar builds the whole file in memory, then writes
//   "<path>.gidx.tmp", syncs it and renames it over "<path>.gidx"; with no
//   out-edges at all it removes "<path>.gidx" instead. A count or length
//   that does not fit its 32-bit field (a list of 2^32 edges, a body or a
//   metadata text of 4 GiB, ...) makes the file unwritable: the writer then
//   removes "<path>.gidx", logs one WARN and returns normally, so the flush
//   goes on and readers fall back to the main file's edges. File failures
//   are Io, leaving the previous file in place. Runs under the store's write
//   lock held by the flush.
#pragma once

#include "common/element.hpp"
#include "common/hash_map.hpp"
#include "common/mmap.hpp"
#include "storage/memtable/edge_list.hpp"
#include "storage/memtable/edge_record.hpp"
#include "storage/files/fs.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {

class MemTableBase;
struct GraphBlockLoad;

inline constexpr char kGraphBlockMagic[4] = {'Z', 'G', 'I', 'X'};
inline constexpr uint16_t kGraphBlockVersion = 2;
inline constexpr size_t kGraphBlockHeaderBytes = 24;
inline constexpr size_t kGraphBlockHeadBytes = 24;
inline constexpr size_t kGraphEdgeFixedBytes = 20;

using NodePair = std::pair<NodeId, NodeId>;

// "<main path>.gidx"
std::string graph_block_sidecar_path(const std::string& main_path);

// Bounds-checked little-endian reads of the sidecar: CorruptedFile
// "图块 {} 偏移溢出" when offset + width overflows, "图块 {} 被截断" when it
// passes `length`.
uint32_t graph_read_u32(const uint8_t* bytes, uint64_t length, uint64_t offset, const char* field);
uint64_t graph_read_u64(const uint8_t* bytes, uint64_t length, uint64_t offset, const char* field);

// Decodes one block body; with `expected_count` the number of edges must
// equal it.
EdgeList decode_graph_block(std::span<const uint8_t> body,
                                           std::optional<uint32_t> expected_count);
// Encodes one out-edge list as a block body; InvalidInput when a label or
// metadata length does not fit its 32-bit field.
std::string encode_graph_block(const std::vector<EdgeRecord>& edges);

class GraphBlockSidecar {
 public:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using LabelMap = HashMap<std::string, std::vector<NodePair>, StringHash, std::equal_to<>>;

  GraphBlockSidecar(const GraphBlockSidecar&) = delete;
  GraphBlockSidecar& operator=(const GraphBlockSidecar&) = delete;

  // The out-edge list of `source` in stored order, or nullptr when the file
  // has no block for it. A block that does not decode gives an empty list
  // (after one WARN naming the source).
  const EdgeList* edges_of(NodeId source) const;
  // The distinct sources with an edge to `target`, ascending; nullptr when
  // the incoming directory has no entry for it.
  const std::vector<NodeId>* incoming_sources(NodeId target) const;
  // The (source, target) pairs of a label, ascending; nullptr when absent.
  const std::vector<NodePair>* label_pairs(std::string_view label) const;

  bool incoming_directory_empty() const { return incoming_.empty(); }
  const HashMap<NodeId, std::vector<NodeId>>& incoming_directory() const { return incoming_; }
  // Label -> (source, target) pairs, each pair once per label.
  const LabelMap& label_directory() const { return labels_; }
  size_t block_count() const { return blocks_.size(); }
  uint64_t total_edges() const { return total_edges_; }

 private:
  friend GraphBlockLoad load_graph_block_sidecar(const std::string&, uint64_t, std::optional<uint64_t>);

  // Not movable (the once-cell), so the blocks live in one array sized from
  // the header and the map holds their positions.
  struct Block {
    uint64_t start = 0;
    uint64_t end = 0;
    mutable std::once_flag decoded;
    mutable EdgeList edges;
  };

  GraphBlockSidecar() = default;

  MappedFile map_;
  std::vector<Block> blocks_;
  HashMap<NodeId, size_t> block_index_;
  HashMap<NodeId, std::vector<NodeId>> incoming_;
  LabelMap labels_;
  uint64_t total_edges_ = 0;
};

// A count of the sidecar that disagrees with its main file.
struct GraphBlockMismatch {
  const char* field;    // "node_count", "block_count" or "edge_count"
  uint64_t in_sidecar;  // the sidecar's value (block_count: its number of blocks)
  uint64_t in_main;     // what the main file holds (block_count: its live nodes)
};

// The outcome of loading "<path>.gidx": `view` when the file exists and
// matches, `mismatch` when it exists but belongs to other files, neither
// when there is no file.
struct GraphBlockLoad {
  std::unique_ptr<GraphBlockSidecar> view;
  std::optional<GraphBlockMismatch> mismatch;
};

// Maps and checks "<main_path>.gidx" for a store of `expected_node_count`
// live nodes and, when given, `expected_edge_count` edges (the ones the main
// file's edge block holds). Damage is thrown (see the contract); a count
// mismatch is returned.
GraphBlockLoad load_graph_block_sidecar(const std::string& main_path, uint64_t expected_node_count,
                                        std::optional<uint64_t> expected_edge_count = std::nullopt);

// The flush step that writes "<main_path>.gidx" from the store's out-edge
// lists (in memory, else from its attached view).
void write_graph_block_sidecar(const MemTableBase& store, const std::string& main_path,
                               FileOps& ops = default_file_ops());

// For tests: the largest value the writer and encode_graph_block put into a
// 32-bit field (UINT32_MAX otherwise), so that the oversize path can be
// reached with a small store. Returns the previous limit. Not for use while
// another thread writes a sidecar.
uint64_t set_graph_block_field_limit_for_tests(uint64_t limit);

}  // namespace zorvanedb
