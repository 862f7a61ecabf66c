// The four child layouts of the radix tree and their cursor.
#include "index/property/art.hpp"

#include "common/error.hpp"

#include <algorithm>
#include <bit>

namespace zorvanedb {

namespace {

// The constant must be 64 bits wide, as the shift reaches 63. Byte 200 is bit 8 of word 3, since
// 200 = 3 * 64 + 8.
void set_byte(ArtByteSet& set, unsigned b) { set[b >> 6] |= uint64_t{1} << (b & 63); }
void clear_byte(ArtByteSet& set, unsigned b) { set[b >> 6] &= ~(uint64_t{1} << (b & 63)); }

// The first set byte at or after `from` (ascending) or at or before it
// (descending); -1 when none.
int next_set_byte(const ArtByteSet& set, int from, bool descending) {
  // `from` must lie in 0..255. The mask drops bits on the wrong side of it in the first word only;
  // later words are searched whole because `bit` is reset to 0 or 63.
  if (!descending) {
    for (int w = from >> 6, bit = from & 63; w < 4; ++w, bit = 0) {
      const uint64_t word = set[w] & (~uint64_t{0} << bit);
      if (word) return (w << 6) + std::countr_zero(word);
    }
  } else {
    for (int w = from >> 6, bit = from & 63; w >= 0; --w, bit = 63) {
      // Keeps bits 0 to `bit`. From 70 downwards, w is 1 and bit is 6, so the shift by 57 leaves
      // the lowest seven bits, bytes 64 to 70.
      const uint64_t word = set[w] & (~uint64_t{0} >> (63 - bit));
      if (word) return (w << 6) + 63 - std::countl_zero(word);
    }
  }
  return -1;
}

// Returns the variant index of the layout, so the result can be compared directly with
// children.index().
size_t layout_for(uint64_t count) {
  if (count <= 4) return 0;
  if (count <= 16) return 1;
  if (count <= 48) return 2;
  return 3;
}

ArtChildren empty_layout(size_t kind) {
  switch (kind) {
    case 0: return ArtNode4{};
    case 1: return ArtNode16{};
    case 2: return ArtNode48{};
    default: return ArtNode256{};
  }
}

template <size_t N>
const char* slot_message() {
  return N == 4 ? "Node4 槽位必须存在" : "Node16 槽位必须存在";
}

// Position of `byte` in a small layout (binary search), or where it belongs.
template <size_t N>
size_t small_position(const ArtSmallNode<N>& n, uint8_t byte) {
  // Only the first `count` keys are searched: the unused ones are 0 and would break the ascending
  // order. With keys 3, 7, 9, byte 8 gives position 2.
  return static_cast<size_t>(std::lower_bound(n.keys.begin(), n.keys.begin() + n.count, byte) - n.keys.begin());
}

template <size_t N>
ArtNode* small_find(const ArtSmallNode<N>& n, uint8_t byte) {
  const size_t pos = small_position(n, byte);
  // The position must be checked first. It can equal `count`, where an unused key of 0 would
  // wrongly match byte 0, or lie past the array when the node is full.
  return (pos < n.count && n.keys[pos] == byte) ? n.children[pos].get() : nullptr;
}

}  // namespace

ArtNode::~ArtNode() {
  // Each node's children move into `pending` before the node dies, so its own destructor finds
  // none and the call depth stays constant however deep the tree is.
  std::vector<std::pair<uint8_t, ArtNodePtr>> pending = art_node_children(*this);
  while (!pending.empty()) {
    ArtNodePtr node = std::move(pending.back().second);
    pending.pop_back();
    for (auto& child : art_node_children(*node)) pending.push_back(std::move(child));
    // `node` now has no children: its own destructor does not descend.
  }
}

uint64_t ArtNode::child_count() const {
  return std::visit([](const auto& n) { return n.count; }, children);
}

const ArtNode* art_find_child(const ArtNode& node, uint8_t byte) {
  // The cast picks the mutable overload, which only reads; without it this function would call
  // itself forever.
  return art_find_child(const_cast<ArtNode&>(node), byte);
}

ArtNode* art_find_child(ArtNode& node, uint8_t byte) {
  switch (node.children.index()) {
    case 0: return small_find(std::get<0>(node.children), byte);
    case 1: return small_find(std::get<1>(node.children), byte);
    case 2: {
      const auto& block = *std::get<2>(node.children).block;
      // The index holds slot + 1, so that 0 can mean no child.
      const uint8_t slot = block.index[byte];
      return slot ? block.slots[slot - 1].get() : nullptr;
    }
    default: return (*std::get<3>(node.children).children)[byte].get();
  }
}

namespace {

// Returns false only when the node was full and had to grow. `child` is taken by reference and is
// then still unmoved, so the caller can add it again to the new layout.
template <size_t N>
bool small_add(ArtNode& node, ArtSmallNode<N>& n, uint8_t byte, ArtNodePtr& child) {
  const size_t pos = small_position(n, byte);
  // Tested before the full check, so replacing a child never grows the node. The assignment frees
  // the old child.
  if (pos < n.count && n.keys[pos] == byte) {
    n.children[pos] = std::move(child);
    return true;
  }
  if (n.count == N) {
    art_resize_node(node, n.count + 1);  // `n` is gone after this
    return false;
  }
  // Shifts from the end so that no entry is overwritten before it has been moved.
  for (size_t i = n.count; i > pos; --i) {
    n.keys[i] = n.keys[i - 1];
    n.children[i] = std::move(n.children[i - 1]);
  }
  n.keys[pos] = byte;
  n.children[pos] = std::move(child);
  ++n.count;
  return true;
}

}  // namespace

void art_add_child(ArtNode& node, uint8_t byte, ArtNodePtr child) {
  switch (node.children.index()) {
    case 0:
      // The retry finds a layout with room: a full Node4 has been resized for 5 children and is
      // now a Node16.
      if (!small_add(node, std::get<0>(node.children), byte, child)) art_add_child(node, byte, std::move(child));
      return;
    case 1:
      if (!small_add(node, std::get<1>(node.children), byte, child)) art_add_child(node, byte, std::move(child));
      return;
    case 2: {
      auto& n = std::get<2>(node.children);
      auto& block = *n.block;
      if (block.index[byte]) {
        block.slots[block.index[byte] - 1] = std::move(child);
        return;
      }
      if (n.count == 48) {
        // `n` and `block` refer to the old layout and must not be used after this call.
        art_resize_node(node, 49);
        art_add_child(node, byte, std::move(child));
        return;
      }
      // Slots are filled wherever one is free, including those emptied by removal, so their order
      // says nothing about key order; only the index and the byte set do.
      size_t slot = 0;
      while (slot < 48 && block.slots[slot]) ++slot;
      if (slot == 48) internal_failure("Node48 插入前必须有空槽位");
      block.slots[slot] = std::move(child);
      block.index[byte] = static_cast<uint8_t>(slot + 1);
      set_byte(block.present, byte);
      ++n.count;
      return;
    }
    default: {
      auto& n = std::get<3>(node.children);
      auto& entry = (*n.children)[byte];
      // The count and the byte set change only for a new byte; a replacement leaves both as they
      // are.
      if (!entry) {
        ++n.count;
        set_byte(n.present, byte);
      }
      entry = std::move(child);
      return;
    }
  }
}

namespace {

// Closes the gap by shifting later entries left, which keeps the keys ascending, and clears the
// last key so that unused ones stay 0.
template <size_t N>
ArtNodePtr small_take(ArtSmallNode<N>& n, uint8_t byte) {
  const size_t pos = small_position(n, byte);
  if (pos >= n.count || n.keys[pos] != byte) return nullptr;
  ArtNodePtr taken = std::move(n.children[pos]);
  for (size_t i = pos + 1; i < n.count; ++i) {
    n.keys[i - 1] = n.keys[i];
    n.children[i - 1] = std::move(n.children[i]);
  }
  --n.count;
  n.keys[n.count] = 0;
  n.children[n.count].reset();
  return taken;
}

}  // namespace

void art_remove_child(ArtNode& node, uint8_t byte) {
  // Declared outside the switch so that the removed subtree is freed only after the node has its
  // final layout.
  ArtNodePtr taken;
  switch (node.children.index()) {
    case 0: taken = small_take(std::get<0>(node.children), byte); break;
    case 1: taken = small_take(std::get<1>(node.children), byte); break;
    case 2: {
      auto& n = std::get<2>(node.children);
      auto& block = *n.block;
      if (block.index[byte]) {
        taken = std::move(block.slots[block.index[byte] - 1]);
        block.index[byte] = 0;
        clear_byte(block.present, byte);
        --n.count;
      }
      break;
    }
    default: {
      auto& n = std::get<3>(node.children);
      // The move leaves the entry null, and a null result shows that no child was there.
      taken = std::move((*n.children)[byte]);
      if (taken) {
        --n.count;
        clear_byte(n.present, byte);
      }
      break;
    }
  }
  // Going from 17 to 16 children turns a Node48 into a Node16 here; within a layout's bounds the
  // call returns at once.
  if (taken) art_resize_node(node, node.child_count());
  // `taken` and its subtree are freed here.
}

// `count` is the number of children to make room for, not always the present number: growing
// passes one more. It must not be below the present number, or the re-adding would grow the node
// again.
void art_resize_node(ArtNode& node, uint64_t count) {
  const size_t target = layout_for(count);
  if (target == node.children.index()) return;
  auto kids = art_node_children(node);
  node.children = empty_layout(target);
  // The children come in ascending byte order, so in a small layout each is appended without
  // shifting.
  for (auto& [byte, child] : kids) art_add_child(node, byte, std::move(child));
}

std::optional<std::pair<uint8_t, ArtNodePtr>> art_take_only_child(ArtNode& node) {
  if (node.child_count() != 1) return std::nullopt;
  auto kids = art_node_children(node);
  return std::move(kids.front());
}

namespace {

template <size_t N>
void small_children(ArtSmallNode<N>& n, std::vector<std::pair<uint8_t, ArtNodePtr>>& out) {
  for (size_t i = 0; i < n.count; ++i) {
    // A null below `count` means the layout was moved from without being reset, or is otherwise
    // broken.
    if (!n.children[i]) internal_failure(slot_message<N>());
    out.emplace_back(n.keys[i], std::move(n.children[i]));
  }
}

}  // namespace

std::vector<std::pair<uint8_t, ArtNodePtr>> art_node_children(ArtNode& node) {
  std::vector<std::pair<uint8_t, ArtNodePtr>> out;
  // An empty Node4 is already in the final state. An empty wider layout goes on, so that it too
  // ends as a Node4.
  if (node.child_count() == 0 && node.children.index() == 0) return out;
  out.reserve(node.child_count());
  switch (node.children.index()) {
    case 0: small_children(std::get<0>(node.children), out); break;
    case 1: small_children(std::get<1>(node.children), out); break;
    case 2: {
      auto& block = *std::get<2>(node.children).block;
      // Goes by key byte rather than by slot, because slots are not in key order.
      for (unsigned b = 0; b < 256; ++b) {
        if (!block.index[b]) continue;
        ArtNodePtr& slot = block.slots[block.index[b] - 1];
        if (!slot) internal_failure("Node48 槽位必须存在");
        out.emplace_back(static_cast<uint8_t>(b), std::move(slot));
      }
      break;
    }
    default: {
      auto& children = *std::get<3>(node.children).children;
      for (unsigned b = 0; b < 256; ++b) {
        if (children[b]) out.emplace_back(static_cast<uint8_t>(b), std::move(children[b]));
      }
      break;
    }
  }
  // The small layouts still carry their old count over pointers now null, so the reset is what
  // lets the node be used or destroyed afterwards.
  node.children = ArtNode4{};
  return out;
}

ArtChildIter::ArtChildIter(const ArtNode& node, bool descending) : node_(&node), descending_(descending) {
  switch (node.children.index()) {
    case 0:
    case 1:
      // Without children the descending start is -1, which small_next takes as the end.
      position_ = descending ? static_cast<int>(node.child_count()) - 1 : 0;
      break;
    case 2:
      // The cursor keeps its own copy of the byte set, while child pointers are still read from
      // the node.
      present_ = std::get<2>(node.children).block->present;
      position_ = descending ? 255 : 0;
      break;
    default:
      present_ = std::get<3>(node.children).present;
      position_ = descending ? 255 : 0;
      break;
  }
}

namespace {

template <size_t N>
std::optional<std::pair<uint8_t, const ArtNode*>> small_next(const ArtSmallNode<N>& n, int& position,
                                                             bool descending) {
  // The position stops at -1 or at `count`, so further calls keep returning nothing.
  if (position < 0 || position >= static_cast<int>(n.count)) return std::nullopt;
  const ArtNode* child = n.children[position].get();
  if (!child) internal_failure(slot_message<N>());
  const uint8_t byte = n.keys[position];
  position += descending ? -1 : 1;
  return std::make_pair(byte, child);
}

}  // namespace

std::optional<std::pair<uint8_t, const ArtNode*>> ArtChildIter::next() {
  switch (node_->children.index()) {
    case 0: return small_next(std::get<0>(node_->children), position_, descending_);
    case 1: return small_next(std::get<1>(node_->children), position_, descending_);
    default: break;
  }
  while (position_ >= 0 && position_ <= 255) {
    const int byte = next_set_byte(present_, position_, descending_);
    if (byte < 0) {
      // Makes later calls end at the loop condition without searching the set again.
      position_ = -1;
      return std::nullopt;
    }
    // Advanced before the child is looked at, so that the `continue` paths below cannot meet the
    // same byte twice. After byte 255 ascending it becomes 256, after byte 0 descending -1, and
    // both end the loop.
    position_ = byte + (descending_ ? -1 : 1);
    const ArtNode* child = nullptr;
    if (node_->children.index() == 2) {
      const auto& block = *std::get<2>(node_->children).block;
      const uint8_t slot = block.index[byte];
      if (slot == 0) continue;
      child = block.slots[slot - 1].get();
      if (!child) internal_failure("Node48 槽位必须存在");
    } else {
      child = (*std::get<3>(node_->children).children)[byte].get();
      if (!child) continue;
    }
    return std::make_pair(static_cast<uint8_t>(byte), child);
  }
  return std::nullopt;
}

}  // namespace zorvanedb
