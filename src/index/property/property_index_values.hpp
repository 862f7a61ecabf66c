// The values and keys a payload gives the property indexes; shared by the
// builds, the upkeep and the checks so they can never disagree.
//
// A payload has a value for a field when it is a non-empty JSON object with
// a top-level member of that exact name. Pure functions; no errors. Also the
// memory terms the set's estimate counts, so the upkeep and the builds count
// alike.
#pragma once

#include "common/json.hpp"
#include "common/roaring_count.hpp"
#include "index/property/property_index_set.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvanedb {

// The member `field` of a non-empty object payload, or nullptr.
const Json* payload_member(const Json& payload, std::string_view field);

// The composite key of `payload` over `fields`: every field present and
// encodable, else nothing.
std::optional<std::string> composite_key_of(const Json& payload, const FieldList& fields);

// The composite key of the members of one payload, in the index's field
// order (nullptr for an absent one): every member present and encodable,
// else nothing.
std::optional<std::string> composite_key_of_members(std::span<const Json* const> members);

// Calls f(id, payload) for every live node with a readable payload, in
// ascending id order, holding one payload at a time.
template <class F>
void scan_nodes(const NodeSource& nodes, F&& f);

// Calls f(id, members) for every live node with a payload, in ascending id
// order, where members[i] is the payload's value of fields[i] (nullptr when
// it has none). A cached payload is read as it is; any other is read from
// its stored text, building only the named members (never the payload) and
// leaving the cache unfilled. `fields` holds at most kMaxScanFields names.
inline constexpr size_t kMaxScanFields = 64;
// With `observe`, each payload read is handed to the build observer first
// (see set_index_build_payload_observer).
template <class F>
void scan_node_fields(const NodeSource& nodes, std::span<const std::string> fields, F&& f, bool observe = false);

// The memory terms of one key of an n-gram index (its capacity and 8 bytes
// per id of list capacity), of one bitmap key (its capacity and the bitmap's
// portable serialized size), and the sum over a whole bitmap map.
inline uint64_t id_list_entry_bytes(const std::string& key, const IdList& ids) {
  return key.capacity() + 8 * ids.capacity();
}
inline uint64_t bitmap_entry_bytes(const std::string& key, const Roaring64Map& bits) {
  return key.capacity() + bits.getSizeInBytes(true);
}
// A hash index keeps its keys in a tree, yet counts each key as the string
// that holds exactly its bytes (every key is made that way): its capacity,
// the short-string room for a short key. So a hash index counts what a tree
// counts (its length) plus the key's slack, kept per key here.
inline uint64_t hash_key_slack(size_t key_size) {
  static const size_t short_room = std::string().capacity();
  return key_size < short_room ? short_room - key_size : 0;
}
// The memory terms of a whole hash index: a walk of its keys.
inline uint64_t hash_tree_bytes(const IndexTree& tree) {
  uint64_t bytes = tree.memory_bytes();
  tree.for_each_entry([&](const IndexTreeEntry& e) { bytes += hash_key_slack(e.key.size()); });
  return bytes;
}
// The change of a hash index's memory terms made by `change` (which adds or
// removes at most the one key `key_size` long), wrapping like the sum.
template <class Change>
uint64_t hash_tree_change(IndexTree& tree, size_t key_size, Change&& change) {
  const uint64_t bytes = tree.memory_bytes();
  const uint64_t keys = tree.len();
  change();
  return (tree.memory_bytes() - bytes) + (tree.len() - keys) * hash_key_slack(key_size);
}
inline uint64_t bitmap_map_bytes(const TextMap<Roaring64Map>& map) {
  uint64_t bytes = 0;
  for (const auto& [key, bits] : map) bytes += bitmap_entry_bytes(key, bits);
  return bytes;
}
// The entry count of a whole bitmap map (its cardinalities).
inline uint64_t bitmap_map_ids(const TextMap<Roaring64Map>& map) {
  uint64_t ids = 0;
  for (const auto& [key, bits] : map) ids += roaring64_cardinality(bits);
  return ids;
}

namespace detail {
void observe_build_payload(const PayloadRef& payload);
// The members `fields` of a stored text, built alone, into `values`
// (absent ones left null) with `present[i]` telling which exist.
void members_of_text(std::string_view text, std::span<const std::string> fields, std::span<Json> values,
                     std::span<bool> present);
}

template <class F>
void scan_nodes(const NodeSource& nodes, F&& f) {
  for (auto it = nodes.ids.begin(); it != nodes.ids.end(); ++it) {
    const NodeId id = *it;
    PayloadRef payload = nodes.payloads.get(id);
    if (!payload) continue;
    detail::observe_build_payload(payload);
    f(id, *payload);
  }
}

template <class F>
void scan_node_fields(const NodeSource& nodes, std::span<const std::string> fields, F&& f, bool observe) {
  const size_t n = fields.size();
  Json values[kMaxScanFields];
  bool present[kMaxScanFields];
  const Json* members[kMaxScanFields];
  // The directory entries of the ids a few steps ahead are fetched early:
  // the store's directory is larger than the caches.
  constexpr int kLookahead = 8;
  auto ahead = nodes.ids.begin();
  for (int i = 0; i < kLookahead && ahead != nodes.ids.end(); ++i) ++ahead;
  for (auto it = nodes.ids.begin(); it != nodes.ids.end(); ++it) {
    const NodeId id = *it;
    if (ahead != nodes.ids.end()) {
      nodes.payloads.expect(*ahead);
      ++ahead;
    }
    std::optional<PayloadPeek> peek = nodes.payloads.peek(id);
    if (!peek) continue;
    if (observe) detail::observe_build_payload(peek->value);
    if (peek->value) {
      for (size_t i = 0; i < n; ++i) members[i] = payload_member(*peek->value, fields[i]);
    } else {
      detail::members_of_text(peek->text, fields, std::span<Json>(values, n), std::span<bool>(present, n));
      for (size_t i = 0; i < n; ++i) members[i] = present[i] ? &values[i] : nullptr;
    }
    f(id, std::span<const Json* const>(members, n));
  }
}

}  // namespace zorvanedb
