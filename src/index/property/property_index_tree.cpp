#include "index/property/property_index_tree.hpp"

#include <algorithm>

namespace zorvanedb {

bool id_list_insert(IdList& ids, NodeId id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it != ids.end() && *it == id) return false;
  ids.insert(it, id);
  return true;
}

bool id_list_remove(IdList& ids, NodeId id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return false;
  ids.erase(it);
  return true;
}

void id_list_normalize(IdList& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

namespace {

std::vector<IndexTreeEntry> entries_of(const std::vector<const ArtValue*>& values) {
  std::vector<IndexTreeEntry> out;
  out.reserve(values.size());
  for (const ArtValue* v : values) out.push_back({&v->key, &v->ids});
  return out;
}

std::vector<const IdList*> lists_of(const std::vector<const ArtValue*>& values) {
  std::vector<const IdList*> out;
  out.reserve(values.size());
  for (const ArtValue* v : values) out.push_back(&v->ids);
  return out;
}

}  // namespace

const IdList* IndexTree::find(std::string_view key) const {
  const ArtValue* value = art_lookup(tree_, key);
  return value ? &value->ids : nullptr;
}

namespace {

uint64_t entry_bytes(uint64_t key_size, const IdList& ids) { return key_size + 8 * ids.capacity(); }

}  // namespace

void IndexTree::put(std::string key, IdList ids) {
  const uint64_t added = entry_bytes(key.size(), ids);
  const uint64_t key_size = key.size();
  const uint64_t added_ids = ids.size();
  if (std::optional<ArtIds> old = ordered_index_insert(tree_, std::move(key), std::move(ids))) {
    memory_bytes_.sub(entry_bytes(key_size, *old));
    id_count_.sub(old->size());
  }
  memory_bytes_.add(added);
  id_count_.add(added_ids);
}

void IndexTree::add_id(std::string_view key, NodeId id) {
  if (ArtValue* value = art_lookup(tree_, key)) {
    const uint64_t before = entry_bytes(key.size(), value->ids);
    if (id_list_insert(value->ids, id)) id_count_.add(1);
    memory_bytes_.add(entry_bytes(key.size(), value->ids) - before);
  } else {
    IdList ids{id};
    memory_bytes_.add(entry_bytes(key.size(), ids));
    id_count_.add(1);
    (void)ordered_index_insert(tree_, std::string(key), std::move(ids));
  }
}

void IndexTree::remove_id(std::string_view key, NodeId id) {
  ArtValue* value = art_lookup(tree_, key);
  if (value == nullptr) return;
  const uint64_t before = entry_bytes(key.size(), value->ids);
  if (id_list_remove(value->ids, id)) id_count_.sub(1);
  if (value->ids.empty()) {
    (void)ordered_index_remove(tree_, key);
    memory_bytes_.sub(before);
  } else {
    memory_bytes_.add(entry_bytes(key.size(), value->ids) - before);
  }
}

std::vector<IndexTreeEntry> IndexTree::entries() const {
  return entries_of(art_collect_entries(tree_.root.get(), tree_.len));
}

std::vector<IndexTreeEntry> IndexTree::prefix_entries(std::string_view prefix) const {
  const ArtNode* node = art_prefix_subtree(tree_, prefix);
  if (node == nullptr) return {};
  std::vector<const ArtValue*> values;
  art_collect_all(*node, values);
  return entries_of(values);
}

std::vector<const IdList*> IndexTree::walk(bool descending) const {
  std::vector<const ArtValue*> values;
  if (tree_.root) {
    values.reserve(tree_.len);
    art_walk(*tree_.root, descending, values, SIZE_MAX);
  }
  return lists_of(values);
}

std::vector<const IdList*> IndexTree::range_same_tag(std::string_view bound, RangeSide side, bool inclusive,
                                                     bool descending, std::optional<uint64_t> limit_keys) const {
  if (bound.empty()) return {};
  // Every key of the bound's kind lies below the node of its tag byte, so
  // the walk never reaches a key of another kind.
  const ArtNode* node = art_prefix_subtree(tree_, bound.substr(0, 1));
  if (node == nullptr) return {};
  std::vector<const ArtValue*> values;
  const size_t limit = limit_keys ? static_cast<size_t>(std::min<uint64_t>(*limit_keys, SIZE_MAX)) : SIZE_MAX;
  art_range_walk(*node, bound, side, inclusive, descending, values, limit);
  return lists_of(values);
}

}  // namespace zorvanedb
