// Adaptive radix tree: byte-string keys to ascending lists of node ids, the
// structure of every ordered and composite secondary index.
//
// Shape
// - Each node holds a compressed path (`prefix`: the key bytes every key
//   below shares right after the parent's key byte), an optional value (the
//   whole key and its id list) and children in one of four layouts chosen by
//   the child count: Node4 (1-4), Node16 (5-16), Node48 (17-48), Node256
//   (49+); growth and shrinkage use the same bounds. A node without a value
//   has at least two children (removal merges a value-less node into its
//   only child); a leaf keeps the whole rest of its key in `prefix`.
// - Keys compare as unsigned bytes, a proper prefix first, so a node's own
//   key sorts before every key below it.
//
// Contract
// - The tree stores id lists as given (callers keep them ascending and
//   duplicate-free) and never merges them: inserting an existing key
//   replaces its list and returns the old one.
// - Walk outputs are pointers to the stored values; they stay valid until
//   the next insert or remove.
// - Nothing recurses over the tree's depth (a chain of nested keys is as
//   deep as it is long): insert and remove loop down and keep a path, walks
//   and destruction use explicit stacks.
// - No errors: absent keys, empty trees and limits of 0 give no result.
//   Broken internal invariants throw InternalFailure.
// - No locks of its own: callers hold the store lock (read for lookups and
//   walks, write for insert, remove and in-place changes of id lists).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvanedb {

// One side of a bound, as the outcome of a byte-string comparison.
enum class RangeSide : int8_t { Less = -1, Equal = 0, Greater = 1 };

using ArtIds = std::vector<uint64_t>;

struct ArtValue {
  std::string key;  // the whole key
  ArtIds ids;       // ascending, without duplicates
};

struct ArtNode;
using ArtNodePtr = std::unique_ptr<ArtNode>;

// Node4 and Node16: the first `count` key bytes strictly ascending, child i
// under key byte i.
template <size_t N>
struct ArtSmallNode {
  std::array<uint8_t, N> keys{};
  std::array<ArtNodePtr, N> children{};
  uint64_t count = 0;
};
using ArtNode4 = ArtSmallNode<4>;
using ArtNode16 = ArtSmallNode<16>;

// A 256-bit set of key bytes: byte b is bit b % 64 of word b / 64.
using ArtByteSet = std::array<uint64_t, 4>;

struct ArtNode48 {
  struct Block {
    std::array<uint8_t, 256> index{};  // 0: no child, else slot + 1
    ArtByteSet present{};
    std::array<ArtNodePtr, 48> slots{};
  };
  std::unique_ptr<Block> block = std::make_unique<Block>();
  uint64_t count = 0;
};

struct ArtNode256 {
  std::unique_ptr<std::array<ArtNodePtr, 256>> children = std::make_unique<std::array<ArtNodePtr, 256>>();
  ArtByteSet present{};
  uint64_t count = 0;
};

// Layout tags: the variant index (Node4 0, Node16 1, Node48 2, Node256 3).
using ArtChildren = std::variant<ArtNode4, ArtNode16, ArtNode48, ArtNode256>;

struct ArtNode {
  ArtChildren children;
  std::string prefix;
  std::optional<ArtValue> value;

  ArtNode() = default;
  ArtNode(const ArtNode&) = delete;
  ArtNode& operator=(const ArtNode&) = delete;
  // Frees the whole subtree with an explicit stack.
  ~ArtNode();

  size_t kind() const { return children.index(); }
  uint64_t child_count() const;
};

struct ArtTree {
  ArtNodePtr root;
  uint64_t len = 0;  // keys (values) in the tree
};

// Stores `ids` under `key`; returns the list it replaced, none for a new key.
std::optional<ArtIds> ordered_index_insert(ArtTree& tree, std::string key, ArtIds ids);
// Removes `key`; returns its list, none when absent.
std::optional<ArtIds> ordered_index_remove(ArtTree& tree, std::string_view key);

// The value stored exactly at `key`; the mutable form lets callers change the
// id list in place.
const ArtValue* art_lookup(const ArtTree& tree, std::string_view key);
ArtValue* art_lookup(ArtTree& tree, std::string_view key);

// The node whose subtree holds exactly the keys beginning with `prefix`.
const ArtNode* art_prefix_subtree(const ArtTree& tree, std::string_view prefix);

// Node-level insertion and removal below `node`, `depth` key bytes being
// consumed above it (precondition: depth <= key.size()).
std::optional<ArtIds> art_insert(ArtNode& node, std::string_view key, size_t depth, std::string value_key,
                                 ArtIds ids);
std::optional<ArtIds> art_remove(ArtNode& node, std::string_view key, size_t depth);

// Appends the values below `node` in key order (descending when asked) until
// `out` holds `limit` entries; the limit counts keys, not ids.
void art_walk(const ArtNode& node, bool descending, std::vector<const ArtValue*>& out, size_t limit);

// As art_walk, only keys k satisfying the bound: Equal k == bound; Greater
// k > bound (or == when inclusive); Less k < bound (or == when inclusive).
void art_range_walk(const ArtNode& node, std::string_view bound, RangeSide side, bool inclusive,
                    bool descending, std::vector<const ArtValue*>& out, size_t limit);

// The smallest or largest key below `node` (its own included); null when
// the subtree holds none.
const std::string* art_min_key(const ArtNode& node);
const std::string* art_max_key(const ArtNode& node);

// Every value below `node`, ascending.
void art_collect_all(const ArtNode& node, std::vector<const ArtValue*>& out);
// Every value of a tree, ascending, into a list reserved from `capacity`.
std::vector<const ArtValue*> art_collect_entries(const ArtNode* root, uint64_t capacity);

// Children by key byte.
const ArtNode* art_find_child(const ArtNode& node, uint8_t byte);
ArtNode* art_find_child(ArtNode& node, uint8_t byte);
// Adds `child` under `byte`, replacing (and freeing) an existing child;
// grows the layout when full.
void art_add_child(ArtNode& node, uint8_t byte, ArtNodePtr child);
// Removes and frees the child under `byte` (nothing when absent) and
// shrinks the layout to fit.
void art_remove_child(ArtNode& node, uint8_t byte);
// Changes the layout to the one that fits `count` children.
void art_resize_node(ArtNode& node, uint64_t count);
// The only child, taken out (the node keeps an empty Node4); none unless
// the node has exactly one child.
std::optional<std::pair<uint8_t, ArtNodePtr>> art_take_only_child(ArtNode& node);
// Every child taken out in ascending key-byte order; the node keeps an
// empty Node4.
std::vector<std::pair<uint8_t, ArtNodePtr>> art_node_children(ArtNode& node);

// Cursor over one node's children in ascending or descending byte order.
// The node must not change while the cursor is used.
class ArtChildIter {
 public:
  ArtChildIter(const ArtNode& node, bool descending);
  std::optional<std::pair<uint8_t, const ArtNode*>> next();

 private:
  const ArtNode* node_;
  bool descending_;
  int position_;  // next position (small layouts) or next byte to test
  ArtByteSet present_{};
};

}  // namespace zorvanedb
