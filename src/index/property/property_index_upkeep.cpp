// Index upkeep and the write checks of PropertyIndexSet.
//
// The checks are the only guard of the unique constraints: a write that
// passed them goes through the upkeep without further validation, so the
// caller runs both under one hold of the store write lock.
#include "common/error.hpp"
#include "index/property/index_key.hpp"
#include "index/property/property_index_set.hpp"
#include "index/property/property_index_values.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorvanedb {

namespace {

// Ascending field names of a map, so that the first failing field of a
// check does not depend on the map's iteration order.
template <class Map>
std::vector<const std::string*> sorted_fields(const Map& map) {
  std::vector<const std::string*> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(&entry.first);
  std::sort(out.begin(), out.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  return out;
}

// Calls f(field, index, key) for every single-field index of `indexes`
// whose field the payload holds with a value that `encode` gives a key.
template <class Indexes, class Encode, class F>
void for_each_key(Indexes& indexes, const Json& payload, Encode&& encode, F&& f) {
  for (auto& [field, index] : indexes) {
    const Json* value = payload_member(payload, field);
    if (value == nullptr) continue;
    if (std::optional<std::string> key = encode(*value)) f(field, index, *key);
  }
}

}  // namespace

// ---- checks ------------------------------------------------------------------------

void PropertyIndexSet::check_payload_write(NodeId id, const Json& payload) const {
  check_items({WriteItem{id, &payload}});
}

void PropertyIndexSet::check_transaction_writes(const std::vector<WriteItem>& items) const { check_items(items); }

void PropertyIndexSet::check_items(const std::vector<WriteItem>& items) const {
  // 1. N-gram values: strings within the gram budget only.
  if (!ngram.empty()) {
    const std::vector<const std::string*> fields = sorted_fields(ngram);
    for (const WriteItem& item : items) {
      if (item.payload == nullptr) continue;
      for (const std::string* field : fields) {
        const Json* value = payload_member(*item.payload, *field);
        if (value == nullptr) continue;
        if (!value->is_string()) {
          throw DatabaseError::invalid_input(
              fmt::format("N-gram 索引字段 {0} 只支持字符串 (N-gram indexed field {0} only supports strings)", *field));
        }
        (void)extract_ngrams(value->get_ref<const std::string&>());
      }
    }
  }
  if (unique_fields.empty() && unique_composites.empty()) return;

  // 2. Nodes of the batch never count as holders: their old payloads are
  //    about to be replaced or removed.
  HashSet<NodeId> batch;
  batch.reserve(items.size());
  for (const WriteItem& item : items) batch.insert(item.id);

  // 3. Every constraint in sorted order.
  for (const FieldList& fields : unique_constraints()) {
    HashMap<std::string, NodeId> seen;
    for (const WriteItem& item : items) {
      if (item.payload == nullptr) continue;
      std::optional<std::string> key = unique_constraint_key(*item.payload, fields);
      if (!key) continue;
      auto [it, fresh] = seen.try_emplace(*key, item.id);
      if (!fresh) throw DatabaseError(err::UniqueConstraintViolation{fields, it->second, item.id});

      std::optional<IdList> holders;
      if (fields.size() == 1) {
        holders = hash_lookup(fields[0], *payload_member(*item.payload, fields[0]));
      } else if (auto tree = composite.find(fields); tree != composite.end()) {
        if (const std::optional<IdSpan> ids = tree->second.find(*key)) holders = IdList(ids->begin(), ids->end());
      }
      if (!holders) continue;
      for (NodeId holder : *holders) {
        if (!batch.contains(holder)) {
          throw DatabaseError(err::UniqueConstraintViolation{fields, holder, item.id});
        }
      }
    }
  }
}

// ---- upkeep ------------------------------------------------------------------------

void PropertyIndexSet::index_node(NodeId id, const Json& payload) {
  if (!payload.is_object() || payload.empty()) return;
  for_each_key(hash, payload, encode_index_key, [&](const std::string&, IndexTree& tree, std::string& key) {
    hash_bytes_.add(hash_tree_change(tree, key.size(), [&] { tree.add_id(key, id); }));
  });
  for_each_key(ordered, payload, encode_ordered_key,
               [&](const std::string&, IndexTree& tree, std::string& key) { tree.add_id(key, id); });
  for (auto& [fields, tree] : composite) {
    if (auto key = composite_key_of(payload, fields)) tree.add_id(*key, id);
  }
  for_each_key(bitmap, payload, encode_index_key,
               [&](const std::string& field, TextMap<Roaring64Map>& map, std::string& key) {
    auto [it, fresh] = map.try_emplace(key);
    const uint64_t before = fresh ? 0 : bitmap_entry_bytes(it->first, it->second);
    if (it->second.addChecked(id)) ++bitmap_ids_[field];
    bitmap_bytes_.add(bitmap_entry_bytes(it->first, it->second) - before);
  });
  for (auto& [field, index] : ngram) {
    const Json* value = payload_member(payload, field);
    if (!value) continue;
    try {
      ngram_add_value(index, id, *value);
    } catch (const DatabaseError&) {
      // Only log replay can bring such a value here; the node stays out of
      // this n-gram index.
    }
  }
}

void PropertyIndexSet::unindex_node(NodeId id, const Json& payload) {
  if (!payload.is_object() || payload.empty()) return;
  for_each_key(hash, payload, encode_index_key, [&](const std::string&, IndexTree& tree, std::string& key) {
    hash_bytes_.add(hash_tree_change(tree, key.size(), [&] { tree.remove_id(key, id); }));
  });
  for_each_key(ordered, payload, encode_ordered_key,
               [&](const std::string&, IndexTree& tree, std::string& key) { tree.remove_id(key, id); });
  for (auto& [fields, tree] : composite) {
    if (auto key = composite_key_of(payload, fields)) tree.remove_id(*key, id);
  }
  for_each_key(bitmap, payload, encode_index_key,
               [&](const std::string& field, TextMap<Roaring64Map>& map, std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    const uint64_t before = bitmap_entry_bytes(it->first, it->second);
    if (it->second.removeChecked(id)) --bitmap_ids_[field];
    if (it->second.isEmpty()) {
      bitmap_bytes_.sub(before);
      map.erase(it);
    } else {
      bitmap_bytes_.add(bitmap_entry_bytes(it->first, it->second) - before);
    }
  });
  for (auto& [field, index] : ngram) {
    const Json* value = payload_member(payload, field);
    if (!value || !value->is_string()) continue;
    std::vector<std::string> grams;
    try {
      grams = extract_ngrams(value->get_ref<const std::string&>());
    } catch (const DatabaseError&) {
      continue;
    }
    for (const std::string& gram : grams) {
      auto it = index.grams.find(gram);
      if (it == index.grams.end()) continue;
      const uint64_t before = id_list_entry_bytes(it->first, it->second);
      if (id_list_remove(it->second, id)) index.ids.sub(1);
      if (it->second.empty()) {
        index.bytes.sub(before);
        index.grams.erase(it);
      } else {
        index.bytes.add(id_list_entry_bytes(it->first, it->second) - before);
      }
    }
  }
}

}  // namespace zorvanedb
