/*
 * Stores a graph's outgoing edges in a checksummed side file next to the main file and reads them
 * back through a memory map. The writer emits one block per node that has edges, then a directory
 * of incoming sources and label pairs derived from the same edges. The loader checks the checksums
 * and structure, fills the lookup maps and keeps only the byte range of each block; edges_of
 * decodes a block on its first request. Damage is thrown as corruption, whereas a sound file whose
 * counts differ from the caller's is returned as a mismatch. Writer and loader must agree on field
 * order and widths, since both spell out the layout by hand.
 */
#include "storage/files/graph_blocks.hpp"

#include "common/bytes.hpp"
#include "common/crc32.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "storage/memtable/memtable.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>

namespace zorvanedb {

namespace {

[[noreturn]] void corrupt(std::string message) { throw DatabaseError::corrupted(std::move(message)); }

uint16_t read_u16_le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// memcpy is used because fields follow variable-length labels and metadata, so the pointer may be
// unaligned for a direct load.
uint32_t read_u32_le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the platform is little-endian (x86-64)
}
uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Checks that [offset, offset + width) lies within `length`.
void check_field(uint64_t length, uint64_t offset, uint64_t width, const char* field) {
  // The end is computed with an overflow check, since an offset near 2^64 could wrap to a small
  // end and pass the length test. With length 10, offset 8 and width 4 the end is 12, so the field
  // is refused as truncated.
  uint64_t end;
  if (__builtin_add_overflow(offset, width, &end)) corrupt(fmt::format("图块 {} 偏移溢出", field));
  if (end > length) corrupt(fmt::format("图块 {} 被截断", field));
}

uint16_t graph_read_u16(const uint8_t* bytes, uint64_t length, uint64_t offset, const char* field) {
  check_field(length, offset, 2, field);
  return read_u16_le(bytes + offset);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const uint8_t* s, uint64_t n) {
  uint64_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    uint64_t len;
    // The smallest code point that needs this length; a smaller result is an overlong form. The
    // bytes C0 80 decode to 0, below 0x80, and are refused.
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // Written as a subtraction because i is below n here; it keeps the continuation loop inside
    // the buffer.
    if (n - i < len) return false;
    for (uint64_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is
      // U+20AC.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Gives the lists ascending order without repeats. Both the writer and the loader apply it, so
// lookups return that form whatever order the edges came in.
void sort_unique(std::vector<NodeId>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

void sort_unique(std::vector<NodePair>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Stops at the maximum instead of wrapping, so an excessive sum cannot come out as a small,
// plausible total.
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A count or length that does not fit its 32-bit field. Thrown while a
// block or the directory is serialised; the writer turns it into a skipped
// file, encode_graph_block into InvalidInput.
struct FieldOverflow {
  // The throwers here pass string literals, so the pointer stays valid after the stack unwinds.
  const char* field;
  uint64_t value;
};

// The largest value field_u32 accepts. It is a variable so that a test can reach the overflow path
// without gigabytes of data.
std::atomic<uint64_t> g_field_limit{UINT32_MAX};

uint32_t field_u32(uint64_t value, const char* field) {
  if (value > g_field_limit.load(std::memory_order_relaxed)) throw FieldOverflow{field, value};
  return static_cast<uint32_t>(value);
}

// Writes each edge as 20 fixed bytes followed by the label and the metadata text, with no
// separators. An edge labelled "knows" with metadata "{}" takes 20 + 5 + 2 = 27 bytes.
// decode_graph_block relies on exactly this order.
void append_block(ByteWriter& out, std::span<const EdgeRecord> edges) {
  std::string metadata;
  for (const EdgeRecord& e : edges) {
    // The buffer is shared by all edges to reuse its capacity; without the clear, each edge would
    // also carry the metadata of those before it.
    metadata.clear();
    json_dump_append(metadata, e.metadata);
    out.u64(e.target);
    out.u32(field_u32(e.label.size(), "label_len"));
    out.u32(field_u32(metadata.size(), "metadata_len"));
    out.f32(e.weight);
    out.string(e.label);
    out.string(metadata);
  }
}

}  // namespace

std::string graph_block_sidecar_path(const std::string& main_path) { return main_path + ".gidx"; }

uint32_t graph_read_u32(const uint8_t* bytes, uint64_t length, uint64_t offset, const char* field) {
  check_field(length, offset, 4, field);
  return read_u32_le(bytes + offset);
}

uint64_t graph_read_u64(const uint8_t* bytes, uint64_t length, uint64_t offset, const char* field) {
  check_field(length, offset, 8, field);
  return read_u64_le(bytes + offset);
}

// ---- block codec ---------------------------------------------------------------

EdgeList decode_graph_block(std::span<const uint8_t> body,
                                           std::optional<uint32_t> expected_count) {
  // Walks the body edge by edge, each end being the next start, until the position reaches the
  // length. An empty body gives an empty list. When expected_count is absent, the number of edges
  // is not checked.
  const uint8_t* b = body.data();
  const uint64_t length = body.size();
  EdgeList edges;
  if (expected_count) edges.reserve(*expected_count);
  uint64_t pos = 0;
  while (pos < length) {
    const uint64_t target = graph_read_u64(b, length, pos, "target");
    const uint32_t label_len = graph_read_u32(b, length, pos + 8, "label_len");
    const uint32_t metadata_len = graph_read_u32(b, length, pos + 12, "metadata_len");
    const uint32_t weight_bits = graph_read_u32(b, length, pos + 16, "weight");
    // An exponent of all ones marks infinity or NaN: 0x7F800000 is infinity and is refused, while
    // 0x3F800000 is 1.0 and passes.
    if ((weight_bits & 0x7F800000u) == 0x7F800000u) corrupt("图块边权重不是有限数");
    const uint64_t label_start = pos + kGraphEdgeFixedBytes;
    // The sums stay in 64 bits, so two 32-bit lengths added to a position inside the buffer do not
    // wrap, and the comparisons with length hold.
    const uint64_t label_end = label_start + label_len;
    if (label_end > length) corrupt("图块标签被截断");
    if (!valid_utf8(b + label_start, label_len)) corrupt("图块标签不是 UTF-8");
    const uint64_t metadata_end = label_end + metadata_len;
    if (metadata_end > length) corrupt("图块元数据被截断");
    JsonParseResult metadata = json_parse(
        std::string_view(reinterpret_cast<const char*>(b + label_end), metadata_len), kMaxJsonDepth);
    if (metadata.status != JsonParseStatus::Ok) corrupt("图块元数据无效: " + metadata.message);
    edges.push_back(EdgeRecord{std::string(reinterpret_cast<const char*>(b + label_start), label_len),
                               std::move(metadata.value), target, std::bit_cast<float>(weight_bits)});
    pos = metadata_end;
  }
  if (expected_count && edges.size() != *expected_count) {
    corrupt("图块边数量不匹配 (Graph block edge count mismatch)");
  }
  return edges;
}

std::string encode_graph_block(const std::vector<EdgeRecord>& edges) {
  ByteWriter out;
  // Turns the internal overflow signal into the public error type, so FieldOverflow does not leave
  // this source file.
  try {
    append_block(out, edges);
  } catch (const FieldOverflow& f) {
    throw DatabaseError::invalid_input(
        fmt::format("图块 sidecar 字段超出 32 位范围 (Graph block sidecar field exceeds 32 bits): {}={}", f.field,
                    f.value));
  }
  return out.take();
}

// Returns the previous limit so that the caller can put it back. The limit is global to the
// process and also affects write_graph_block_sidecar.
uint64_t set_graph_block_field_limit_for_tests(uint64_t limit) { return g_field_limit.exchange(limit); }

// ---- view ----------------------------------------------------------------------

const EdgeList* GraphBlockSidecar::edges_of(NodeId source) const {
  auto it = block_index_.find(source);
  // Null means the node has no block, while a block that failed to decode yields a non-null empty
  // list.
  if (it == block_index_.end()) return nullptr;
  const Block& block = blocks_[it->second];
  // Concurrent first readers wait here for a single decode and then share the list. Only
  // DatabaseError is caught inside; another exception, such as a failed allocation, leaves the
  // cell unset and the next call tries again.
  std::call_once(block.decoded, [&] {
    try {
      block.edges = decode_graph_block(
          std::span<const uint8_t>(map_.data() + block.start, block.end - block.start), std::nullopt);
    } catch (const DatabaseError& e) {
      // A block that does not decode reads as no edges for the life of the
      // view; the file's checksums matched, so only a damaged writer gets
      // here. The once-cell makes this the only report for the block.
      block.edges.clear();
      log::emit(log::Level::Warn, log::kGraphBlocks,
                "图块解码失败，该节点按无出边处理 (Graph block failed to decode; the node reads as having no "
                "out-edges)",
                {{"source", std::to_string(source)}, {"error", e.message()}});
    }
  });
  return &block.edges;
}

const std::vector<NodeId>* GraphBlockSidecar::incoming_sources(NodeId target) const {
  auto it = incoming_.find(target);
  return it == incoming_.end() ? nullptr : &it->second;
}

const std::vector<NodePair>* GraphBlockSidecar::label_pairs(std::string_view label) const {
  auto it = labels_.find(label);
  return it == labels_.end() ? nullptr : &it->second;
}

// ---- reader --------------------------------------------------------------------

GraphBlockLoad load_graph_block_sidecar(const std::string& main_path, uint64_t expected_node_count,
                                        std::optional<uint64_t> expected_edge_count) {
  const std::string path = graph_block_sidecar_path(main_path);
  struct stat st;
  // A file that cannot be found by stat gives neither a view nor a mismatch, which the caller can
  // tell from both damage and a stale file.
  if (::stat(path.c_str(), &st) != 0) return {};

  std::unique_ptr<GraphBlockSidecar> view(new GraphBlockSidecar());
  view->map_ = MappedFile::open_read(path);
  const uint8_t* b = view->map_.data();
  const uint64_t len = view->map_.size();

  // 28 is the 24-byte header plus the final 4-byte checksum. The test also keeps len - 4 below
  // from wrapping.
  if (len < 28 || std::memcmp(b, kGraphBlockMagic, 4) != 0) {
    corrupt("图块 sidecar 文件头无效 (Invalid graph block sidecar header)");
  }
  // The whole file is checked before its counts are used, so accidental damage is reported as such
  // and not as a mismatch.
  const uint32_t whole_crc = graph_read_u32(b, len, len - 4, "whole_crc");
  if (crc32(b, len - 4) != whole_crc) corrupt("图块 sidecar CRC32 不匹配 (Graph block sidecar CRC32 mismatch)");
  const uint16_t version = graph_read_u16(b, len, 4, "version");
  if (version != 1 && version != 2) {
    corrupt("图块 sidecar 版本不受支持 (Unsupported graph block sidecar version)");
  }
  const uint64_t node_count = graph_read_u64(b, len, 8, "node_count");
  const uint64_t block_count = graph_read_u64(b, len, 16, "block_count");
  // A file written with other files is sound but useless here; it is told
  // apart from damage so that the caller can go on with the main file.
  if (node_count != expected_node_count) {
    return {nullptr, GraphBlockMismatch{"node_count", node_count, expected_node_count}};
  }
  if (block_count > expected_node_count) {
    return {nullptr, GraphBlockMismatch{"block_count", block_count, expected_node_count}};
  }

  // block_count is at most the node count, which the caller holds in memory.
  view->blocks_ = std::vector<GraphBlockSidecar::Block>(static_cast<size_t>(block_count));
  auto& block_index = view->block_index_;
  auto& incoming = view->incoming_;
  auto& labels = view->labels_;
  block_index.reserve(static_cast<size_t>(block_count));
  uint64_t pos = kGraphBlockHeaderBytes;
  uint64_t total_edges = 0;
  for (uint64_t i = 0; i < block_count; ++i) {
    const uint64_t source = graph_read_u64(b, len, pos, "source");
    const uint32_t edge_count = graph_read_u32(b, len, pos + 8, "edge_count");
    const uint32_t block_len = graph_read_u32(b, len, pos + 12, "block_len");
    const uint32_t block_crc = graph_read_u32(b, len, pos + 16, "block_crc");
    (void)graph_read_u32(b, len, pos + 20, "reserved");
    // The block head takes 24 bytes: source 8, then edge count, body length, checksum and a
    // reserved word of 4 each.
    const uint64_t start = pos + kGraphBlockHeadBytes;
    uint64_t end;
    if (__builtin_add_overflow(start, block_len, &end)) corrupt("图块偏移溢出");
    if (end > len) corrupt("图块被截断 (Graph block truncated)");
    if (crc32(b + start, block_len) != block_crc) corrupt("图块 CRC32 不匹配 (Graph block CRC32 mismatch)");
    // Version 1 has no directory, so every block is decoded now to derive the incoming and label
    // maps. These edges are then discarded, and edges_of decodes the block again on request. For
    // version 2 only the checksum is tested here, and decoding errors surface later.
    if (version == 1) {
      EdgeList edges =
          decode_graph_block(std::span<const uint8_t>(b + start, block_len), edge_count);
      for (EdgeRecord& e : edges) {
        incoming[e.target].push_back(source);
        auto label_it = labels.find(e.label);
        // Only the label is moved out of the edge; its target is still read on the next line.
        if (label_it == labels.end()) label_it = labels.emplace(std::move(e.label), std::vector<NodePair>{}).first;
        label_it->second.emplace_back(source, e.target);
      }
    }
    // Two blocks for one source would make the lookup depend on which came last, so the file is
    // refused.
    if (!block_index.try_emplace(source, static_cast<size_t>(i)).second) {
      corrupt("图块包含重复源节点 (Duplicate graph source block)");
    }
    view->blocks_[static_cast<size_t>(i)].start = start;
    view->blocks_[static_cast<size_t>(i)].end = end;
    // Sums the counts stated in the block heads. The sum serves the generation check and also
    // bounds the directory counts below.
    total_edges = sat_add(total_edges, edge_count);
    pos = end;
  }
  // The node count alone does not tell generations apart (an edge added or
  // removed keeps it); the edge total does for those.
  if (expected_edge_count && total_edges != *expected_edge_count) {
    return {nullptr, GraphBlockMismatch{"edge_count", total_edges, *expected_edge_count}};
  }

  if (version == 2) {
    uint64_t crc_at;
    uint64_t reserved_at;
    uint64_t body_start;
    // The directory head is 16 bytes: length at 0, checksum at 8, a reserved word at 12, and the
    // body from 16.
    if (__builtin_add_overflow(pos, 8, &crc_at) || __builtin_add_overflow(pos, 12, &reserved_at) ||
        __builtin_add_overflow(pos, 16, &body_start)) {
      corrupt("目录偏移溢出");
    }
    const uint64_t directory_len = graph_read_u64(b, len, pos, "directory_len");
    const uint32_t directory_crc = graph_read_u32(b, len, crc_at, "directory_crc");
    (void)graph_read_u32(b, len, reserved_at, "directory_reserved");
    uint64_t body_end;
    if (__builtin_add_overflow(body_start, directory_len, &body_end)) corrupt("目录长度溢出");
    if (body_end > len) corrupt("图目录块被截断 (Graph directory block truncated)");
    // From here the reads are bounded by the directory's own length and offsets restart at 0, so
    // an entry cannot run on into the final checksum.
    const uint8_t* d = b + body_start;
    const uint64_t dlen = directory_len;
    if (crc32(d, dlen) != directory_crc) {
      corrupt("图目录块 CRC32 不匹配 (Graph directory block CRC32 mismatch)");
    }

    uint64_t at = 0;
    const uint64_t incoming_count = graph_read_u64(d, dlen, at, "incoming_count");
    at += 8;
    // Each listed target needs at least one edge, so more targets than edges, or than nodes,
    // cannot be genuine.
    if (incoming_count > expected_node_count || incoming_count > total_edges) {
      corrupt("反向目录条目数量不合理");
    }
    uint64_t source_sum = 0;
    for (uint64_t i = 0; i < incoming_count; ++i) {
      const uint64_t target = graph_read_u64(d, dlen, at, "incoming_target");
      const uint32_t n = graph_read_u32(d, dlen, at + 8, "incoming_sources");
      (void)graph_read_u32(d, dlen, at + 12, "incoming_reserved");
      at += 16;
      if (__builtin_add_overflow(source_sum, n, &source_sum)) corrupt("反向目录计数溢出");
      // Sources are stored without repeats, so their sum can fall below the edge total but not
      // exceed it.
      if (source_sum > total_edges) corrupt("反向目录边数量超过图块边数量");
      // The reads above proved that at does not exceed dlen, so the subtraction cannot wrap.
      // Checking that the bytes exist before reserving keeps a false count from causing a huge
      // allocation.
      if (dlen - at < uint64_t{n} * 8) corrupt("反向目录被截断");
      std::vector<NodeId> sources;
      sources.reserve(n);
      for (uint32_t k = 0; k < n; ++k) {
        sources.push_back(graph_read_u64(d, dlen, at, "incoming_source"));
        at += 8;
      }
      sort_unique(sources);
      if (!incoming.emplace(target, std::move(sources)).second) corrupt("反向目录包含重复目标节点");
    }

    const uint32_t label_count = graph_read_u32(d, dlen, at, "label_count");
    (void)graph_read_u32(d, dlen, at + 4, "label_reserved");
    at += 8;
    // A label enters the directory only through an edge that carries it, so there are at most as
    // many labels as edges.
    if (label_count > total_edges) corrupt("标签目录条目数量不合理");
    uint64_t pair_sum = 0;
    for (uint32_t i = 0; i < label_count; ++i) {
      const uint32_t label_len = graph_read_u32(d, dlen, at, "label_len");
      const uint32_t p = graph_read_u32(d, dlen, at + 4, "label_pairs");
      at += 8;
      if (__builtin_add_overflow(pair_sum, p, &pair_sum)) corrupt("标签目录计数溢出");
      if (pair_sum > total_edges) corrupt("标签目录边数量超过图块边数量");
      uint64_t label_end;
      if (__builtin_add_overflow(at, label_len, &label_end)) corrupt("标签目录溢出");
      if (label_end > dlen) corrupt("标签目录截断");
      if (!valid_utf8(d + at, label_len)) corrupt("标签目录不是 UTF-8");
      std::string label(reinterpret_cast<const char*>(d + at), label_len);
      at = label_end;
      // A pair is two 8-byte ids. The count is widened to 64 bits first, so the product cannot
      // overflow, and the test precedes the reservation.
      if (dlen - at < uint64_t{p} * 16) corrupt("标签目录边对被截断");
      std::vector<NodePair> pairs;
      pairs.reserve(p);
      for (uint32_t k = 0; k < p; ++k) {
        const uint64_t s = graph_read_u64(d, dlen, at, "label_source");
        const uint64_t t = graph_read_u64(d, dlen, at + 8, "label_target");
        pairs.emplace_back(s, t);
        at += 16;
      }
      sort_unique(pairs);
      if (!labels.emplace(std::move(label), std::move(pairs)).second) corrupt("标签目录包含重复标签");
    }
    // The entries must use up the stated length exactly; leftover bytes mean the counts and the
    // length disagree.
    if (at < dlen) corrupt("图目录块存在尾部垃圾数据");
    pos = body_end;
  }

  // After the last section only the 4 checksum bytes may remain. This also refuses a block or
  // directory whose stated end reached into the checksum, which the earlier tests against len
  // allow.
  if (pos != len - 4) {
    corrupt("图块 sidecar 存在尾部垃圾数据 (Graph block sidecar has trailing bytes)");
  }
  // Needed for version 1, whose lists were gathered edge by edge and may repeat a source; version
  // 2 lists are already in this form and do not change.
  for (auto& [target, sources] : incoming) sort_unique(sources);
  for (auto& [label, pairs] : labels) sort_unique(pairs);
  view->total_edges_ = total_edges;
  return {std::move(view), std::nullopt};
}

// ---- writer --------------------------------------------------------------------

namespace {

using KeptList = std::pair<NodeId, const EdgeList*>;

// The whole file for the kept lists; throws FieldOverflow.
std::string build_graph_block_file(uint64_t node_count, const std::vector<KeptList>& kept) {
  // Layout example: a single edge labelled "knows" with metadata "{}" gives a 24-byte header, a
  // 24-byte block head, a 27-byte body, a 16-byte directory head, a 69-byte directory and the
  // 4-byte checksum, 164 bytes in all.
  ByteWriter out;
  out.bytes(kGraphBlockMagic, 4);
  out.u16(kGraphBlockVersion);
  out.u16(0);
  out.u64(node_count);
  out.u64(kept.size());

  // Ordered maps make the directory come out in ascending target and label order, whatever order
  // the nodes are visited in.
  std::map<NodeId, std::vector<NodeId>> incoming;
  std::map<std::string, std::vector<NodePair>> labels;
  for (const auto& [source, edges] : kept) {
    // The body is built apart because its length and checksum are written in front of it.
    ByteWriter body;
    append_block(body, *edges);
    out.u64(source);
    out.u32(field_u32(edges->size(), "edge_count"));
    out.u32(field_u32(body.size(), "block_len"));
    out.u32(crc32(body.buffer().data(), body.size()));
    out.u32(0);
    out.string(body.buffer());
    for (const EdgeRecord& e : *edges) {
      incoming[e.target].push_back(source);
      labels[e.label].emplace_back(source, e.target);
    }
  }

  ByteWriter dir;
  dir.u64(incoming.size());
  for (auto& [target, sources] : incoming) {
    // Two edges from 3 to 7 with different labels leave 3 twice in the list for 7. It is stored
    // once, so the count must be taken after this step.
    sort_unique(sources);
    dir.u64(target);
    dir.u32(field_u32(sources.size(), "incoming_sources"));
    dir.u32(0);
    for (NodeId s : sources) dir.u64(s);
  }
  dir.u32(field_u32(labels.size(), "label_count"));
  dir.u32(0);
  for (auto& [label, pairs] : labels) {
    sort_unique(pairs);
    dir.u32(field_u32(label.size(), "label_len"));
    dir.u32(field_u32(pairs.size(), "label_pairs"));
    dir.string(label);
    for (const NodePair& p : pairs) {
      dir.u64(p.first);
      dir.u64(p.second);
    }
  }
  const std::string& dir_body = dir.buffer();
  out.u64(dir_body.size());
  out.u32(crc32(dir_body.data(), dir_body.size()));
  out.u32(0);
  out.string(dir_body);
  // Covers everything written so far, including the inner checksums, and must stay the last field:
  // the loader takes the final four bytes as this value.
  out.u32(crc32(out.buffer().data(), out.size()));
  return out.take();
}

}  // namespace

void write_graph_block_sidecar(const MemTableBase& store, const std::string& main_path, FileOps& ops) {
  const std::string path = graph_block_sidecar_path(main_path);
  // Holds pointers into the store's edge lists, not copies, so the store must not change until the
  // file image is built.
  std::vector<KeptList> kept;
  for (auto it = store.node_ids().begin(); it != store.node_ids().end(); ++it) {
    const EdgeList* edges = store.out_edges(*it);
    if (edges != nullptr && !edges->empty()) kept.emplace_back(*it, edges);
  }
  // With no edges there is nothing to describe, and an older file must not remain to describe
  // edges that are gone. The removal result is ignored, as there is often no file to remove.
  if (kept.empty()) {
    (void)ops.remove(path);
    return;
  }

  std::string file;
  try {
    // The whole image is built in memory before a file is opened, so an overflow leaves no partial
    // temporary file.
    file = build_graph_block_file(store.node_count(), kept);
  } catch (const FieldOverflow& f) {
    // The format cannot hold this graph. The sidecar only speeds up
    // read-only handles, which fall back to the main file's edges; an older
    // file would describe other edges, so it goes.
    (void)ops.remove(path);
    log::emit(log::Level::Warn, log::kFileFormat,
              "图块 sidecar 字段超出 32 位范围，未写入并已删除旧文件 (Graph block sidecar field exceeds 32 bits; not "
              "written, stale file removed)",
              {{"field", f.field}, {"value", std::to_string(f.value)}});
    return;
  }

  const std::string tmp = path + ".tmp";
  int fd = -1;
  if (std::error_code ec = ops.open_for_write(tmp, fd)) throw DatabaseError::io(ec);
  std::error_code ec = ops.write_all(fd, file);
  // The data is synced before atomic_rename gives it the final name. The first error is kept, and
  // the descriptor is closed in either case.
  if (!ec) ec = ops.sync_file(fd);
  std::error_code close_ec = ops.close(fd);
  if (!ec) ec = close_ec;
  if (!ec) ec = atomic_rename(tmp, path, ops);
  if (ec) throw DatabaseError::io(ec);
}

}  // namespace zorvanedb
