// Radix tree operations: insertion, removal, look-ups and walks. Every loop
// here is iterative over the depth of the tree.
#include "index/property/art.hpp"

#include <algorithm>
#include <limits>

namespace zorvanedb {

namespace {

// `rest` holds only the key bytes after the child byte in the parent, while `value_key` is the
// whole key, so walks can hand out full keys without rebuilding them from the path.
ArtNodePtr make_leaf(std::string_view rest, std::string value_key, ArtIds ids) {
  auto leaf = std::make_unique<ArtNode>();
  leaf->prefix.assign(rest);
  leaf->value = ArtValue{std::move(value_key), std::move(ids)};
  return leaf;
}

// Number of leading bytes on which `a` and `b` agree.
size_t common_length(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Folds the only child of a value-less node into it.
void merge_only_child(ArtNode& node) {
  // A node with a value must stay because a key ends there, and one with several children still
  // has to branch. In both cases nothing changes.
  if (node.value || node.child_count() != 1) return;
  auto only = art_take_only_child(node);
  ArtNode& child = *only->second;
  // The byte that led to the child becomes part of the path: prefix "ab", child byte 'c' and child
  // prefix "de" join to "abcde". Without it, all keys below would no longer match.
  node.prefix.push_back(static_cast<char>(only->first));
  node.prefix.append(child.prefix);
  node.value = std::move(child.value);
  node.children = std::move(child.children);
  // Moving a small layout out leaves its count standing over null pointers. The child is destroyed
  // on return, and its destructor would take those nulls for a broken invariant.
  child.children = ArtNode4{};
}

bool is_empty_node(const ArtNode& node) { return !node.value && node.child_count() == 0; }

// The comparison treats bytes as unsigned and puts a proper prefix first, the same order in which
// children are kept. The pruning in art_range_walk depends on the two orders agreeing.
bool satisfies(std::string_view key, std::string_view bound, RangeSide side, bool inclusive) {
  const int c = key.compare(bound);
  switch (side) {
    case RangeSide::Equal: return c == 0;
    case RangeSide::Greater: return c > 0 || (c == 0 && inclusive);
    case RangeSide::Less: return c < 0 || (c == 0 && inclusive);
  }
  return false;
}

}  // namespace

// Loops down with `d` counting the key bytes consumed so far. A round ends by splitting the node,
// storing at it, moving to a child or adding a new leaf.
std::optional<ArtIds> art_insert(ArtNode& start, std::string_view key, size_t depth, std::string value_key,
                                 ArtIds ids) {
  ArtNode* node = &start;
  size_t d = depth;
  for (;;) {
    const std::string_view rest = key.substr(d);
    const size_t b = node->prefix.size();
    const size_t i = common_length(node->prefix, rest);
    if (i < b) {
      // The key leaves or ends inside the prefix: split the node.
      auto lower = std::make_unique<ArtNode>();
      // With "abcd" in one node and "abxy" inserted, i is 2: the lower node keeps "d" under 'c',
      // the new leaf holds "y" under 'x', and this node keeps "ab" without a value. The byte at i
      // goes into neither prefix, since the parent's child table stores it.
      lower->prefix = node->prefix.substr(i + 1);
      lower->value = std::move(node->value);
      lower->children = std::move(node->children);
      // Must be read before the resize below cuts it off.
      const auto split_byte = static_cast<uint8_t>(node->prefix[i]);
      node->prefix.resize(i);
      node->value.reset();
      node->children = ArtNode4{};
      art_add_child(*node, split_byte, std::move(lower));
      // The key ends at the split point, as "ab" does against "abcd". This node then has a value
      // and one child, which is allowed because only value-less nodes need two.
      if (i == rest.size()) {
        node->value = ArtValue{std::move(value_key), std::move(ids)};
      } else {
        art_add_child(*node, static_cast<uint8_t>(rest[i]),
                      make_leaf(rest.substr(i + 1), std::move(value_key), std::move(ids)));
      }
      return std::nullopt;
    }
    if (i == rest.size()) {
      std::optional<ArtIds> old;
      // An existing value gives back its list even when that list is empty, so a caller tells a
      // new key from a replaced one by the optional, not by the size.
      if (node->value) old = std::move(node->value->ids);
      node->value = ArtValue{std::move(value_key), std::move(ids)};
      return old;
    }
    const auto c = static_cast<uint8_t>(rest[i]);
    if (ArtNode* child = art_find_child(*node, c)) {
      node = child;
      // Skips the prefix and the child byte. Since rest[i] existed, d is at most key.size() and
      // the next substr stays in range.
      d += i + 1;
      continue;
    }
    art_add_child(*node, c, make_leaf(rest.substr(i + 1), std::move(value_key), std::move(ids)));
    return std::nullopt;
  }
}

// The tree is not touched until the key's value has been found, so an absent key leaves it
// unchanged. The recorded path then drives the clean-up from the bottom up.
std::optional<ArtIds> art_remove(ArtNode& start, std::string_view key, size_t depth) {
  // Path of (parent, key byte of the child taken) from `start` down.
  std::vector<std::pair<ArtNode*, uint8_t>> path;
  ArtNode* node = &start;
  size_t d = depth;
  std::optional<ArtIds> removed;
  for (;;) {
    // Tested before substr, which throws when the start lies beyond the end.
    if (key.size() < d) return std::nullopt;
    const std::string_view rest = key.substr(d);
    if (rest.size() < node->prefix.size() || rest.substr(0, node->prefix.size()) != node->prefix) {
      return std::nullopt;
    }
    const size_t e = d + node->prefix.size();
    if (e == key.size()) {
      if (!node->value) return std::nullopt;
      removed = std::move(node->value->ids);
      node->value.reset();
      break;
    }
    const auto c = static_cast<uint8_t>(key[e]);
    ArtNode* child = art_find_child(*node, c);
    if (!child) return std::nullopt;
    path.emplace_back(node, c);
    node = child;
    d = e + 1;
  }
  // Back up: drop emptied children and merge value-less single-child nodes,
  // so no chain of such nodes survives.
  merge_only_child(*node);
  // The order matters: dropping a child can leave its parent with a single one, which only then
  // can be merged. Removing "abxy" from a value-less "ab" with children 'c' and 'x' drops the leaf
  // under 'x', then folds the other into "abcd".
  for (size_t i = path.size(); i-- > 0;) {
    auto [parent, byte] = path[i];
    // This pointer is still valid, because each round frees only nodes below `parent`, and the
    // child of the next round is this round's parent.
    const ArtNode* child = (i + 1 < path.size()) ? path[i + 1].first : node;
    if (is_empty_node(*child)) art_remove_child(*parent, byte);
    merge_only_child(*parent);
  }
  return removed;
}

std::optional<ArtIds> ordered_index_insert(ArtTree& tree, std::string key, ArtIds ids) {
  if (!tree.root) {
    tree.root = make_leaf(key, key, std::move(ids));
    tree.len = 1;
    return std::nullopt;
  }
  // A copy is moved into the tree because art_insert still reads `key` through a view on its way
  // down.
  std::string value_key = key;
  auto old = art_insert(*tree.root, key, 0, std::move(value_key), std::move(ids));
  if (!old) ++tree.len;
  return old;
}

std::optional<ArtIds> ordered_index_remove(ArtTree& tree, std::string_view key) {
  if (!tree.root) return std::nullopt;
  auto removed = art_remove(*tree.root, key, 0);
  if (removed) {
    --tree.len;
    // art_remove unlinks emptied nodes from their parents, but the root has none, so removing the
    // last key is finished here.
    if (is_empty_node(*tree.root)) tree.root.reset();
  }
  return removed;
}

const ArtValue* art_lookup(const ArtTree& tree, std::string_view key) {
  // The cast selects the mutable overload, which only reads the tree.
  return art_lookup(const_cast<ArtTree&>(tree), key);
}

ArtValue* art_lookup(ArtTree& tree, std::string_view key) {
  ArtNode* node = tree.root.get();
  size_t pos = 0;
  while (node) {
    const std::string_view rest = key.substr(pos);
    if (rest.size() < node->prefix.size() || rest.substr(0, node->prefix.size()) != node->prefix) return nullptr;
    pos += node->prefix.size();
    // A key can end at a node that merely branches: with "abcd" and "abxy" stored, looking up "ab"
    // arrives here and finds no value.
    if (pos == key.size()) return node->value ? &*node->value : nullptr;
    node = art_find_child(*node, static_cast<uint8_t>(key[pos]));
    ++pos;
  }
  return nullptr;
}

const ArtNode* art_prefix_subtree(const ArtTree& tree, std::string_view prefix) {
  const ArtNode* node = tree.root.get();
  size_t j = 0;
  while (node) {
    const std::string_view rest = prefix.substr(j);
    const size_t n = std::min(rest.size(), node->prefix.size());
    if (rest.substr(0, n) != std::string_view(node->prefix).substr(0, n)) return nullptr;
    // The searched prefix may end inside the node's own path: "abc" against a node "abcd" still
    // returns that node, as all its keys begin with "abc". An empty prefix returns the root.
    if (n == rest.size()) return node;
    j += node->prefix.size();
    node = art_find_child(*node, static_cast<uint8_t>(prefix[j]));
    ++j;
  }
  return nullptr;
}

// Ascending order emits a node's value before its children, descending after them, because the
// node's own key is the smallest in its subtree. Entries already in `out` count towards the limit.
void art_walk(const ArtNode& start, bool descending, std::vector<const ArtValue*>& out, size_t limit) {
  if (out.size() >= limit) return;
  struct Frame {
    const ArtNode* node;
    ArtChildIter children;
  };
  std::vector<Frame> stack;
  auto enter = [&](const ArtNode* node) {
    if (!descending && node->value) out.push_back(&*node->value);
    stack.push_back(Frame{node, ArtChildIter(*node, descending)});
  };
  enter(&start);
  while (!stack.empty() && out.size() < limit) {
    if (auto child = stack.back().children.next()) {
      enter(child->second);
      continue;
    }
    const ArtNode* done = stack.back().node;
    stack.pop_back();
    if (descending && done->value) out.push_back(&*done->value);
  }
}

void art_range_walk(const ArtNode& start, std::string_view bound, RangeSide side, bool inclusive,
                    bool descending, std::vector<const ArtValue*>& out, size_t limit) {
  // Each frame keeps its node's smallest and largest key: a child that is
  // its parent's largest shares the parent's largest key, and the smallest
  // child of a value-less parent its smallest, so descending a long chain
  // does not look up the extremes again at every level.
  struct Frame {
    const ArtNode* node;
    ArtChildIter children;
    const std::string* lo;
    const std::string* hi;
    int first_byte;  // smallest and largest child byte, -1 without children
    int last_byte;
  };
  std::vector<Frame> stack;
  auto holds = [&](const std::string* key) { return key && satisfies(*key, bound, side, inclusive); };
  auto emit = [&](const ArtNode* node) {
    if (node->value && out.size() < limit && satisfies(node->value->key, bound, side, inclusive)) {
      out.push_back(&*node->value);
    }
  };
  // Visits a node: prunes it, takes it whole, or pushes it for descent.
  auto enter = [&](const ArtNode* node, const std::string* lo, const std::string* hi) {
    if (out.size() >= limit) return;
    if (lo && hi) {
      switch (side) {
        case RangeSide::Greater:
          // Keys between two that satisfy the bound satisfy it too, so the subtree is copied
          // without further comparisons. For bound "m", a subtree from "n" to "z" is taken whole,
          // one from "a" to "c" is skipped, and one from "a" to "z" is descended into.
          if (holds(lo) && holds(hi)) return art_walk(*node, descending, out, limit);
          if (!holds(lo) && !holds(hi)) return;
          break;
        case RangeSide::Less:
          if (holds(lo) && holds(hi)) return art_walk(*node, descending, out, limit);
          // The smallest key already fails a Less bound, so all larger ones fail as well.
          if (!holds(lo)) return;
          break;
        case RangeSide::Equal:
          if (*lo == bound && *hi == bound) return art_walk(*node, descending, out, limit);
          break;
      }
    }
    if (!descending) emit(node);
    auto first = ArtChildIter(*node, false).next();
    auto last = ArtChildIter(*node, true).next();
    stack.push_back(Frame{node, ArtChildIter(*node, descending), lo, hi, first ? first->first : -1,
                          last ? last->first : -1});
  };
  enter(&start, art_min_key(start), art_max_key(start));
  while (!stack.empty() && out.size() < limit) {
    Frame& top = stack.back();
    if (auto child = top.children.next()) {
      // A parent with a value is its own smallest key, so its first child cannot inherit `lo` and
      // needs a look-up.
      const std::string* lo = (!top.node->value && child->first == top.first_byte) ? top.lo
                                                                                   : art_min_key(*child->second);
      const std::string* hi = child->first == top.last_byte ? top.hi : art_max_key(*child->second);
      // Pushing a frame may move the stack's storage, so `top` must not be used after this call.
      enter(child->second, lo, hi);
      continue;
    }
    const ArtNode* done = top.node;
    stack.pop_back();
    if (descending) emit(done);
  }
}

const std::string* art_min_key(const ArtNode& start) {
  const ArtNode* node = &start;
  for (;;) {
    if (node->value) return &node->value->key;
    auto first = ArtChildIter(*node, false).next();
    if (!first) return nullptr;
    node = first->second;
  }
}

const std::string* art_max_key(const ArtNode& start) {
  // The largest key is the deepest value on the path of largest children;
  // a value-less bottom falls back to the nearest value above it.
  const std::string* best = nullptr;
  const ArtNode* node = &start;
  while (node) {
    if (node->value) best = &node->value->key;
    auto last = ArtChildIter(*node, true).next();
    node = last ? last->second : nullptr;
  }
  return best;
}

void art_collect_all(const ArtNode& node, std::vector<const ArtValue*>& out) {
  art_walk(node, false, out, std::numeric_limits<size_t>::max());
}

std::vector<const ArtValue*> art_collect_entries(const ArtNode* root, uint64_t capacity) {
  std::vector<const ArtValue*> out;
  if (!root) return out;
  // `capacity` only sizes the reservation; the walk itself has no limit.
  out.reserve(static_cast<size_t>(capacity));
  art_collect_all(*root, out);
  return out;
}

}  // namespace zorvanedb
