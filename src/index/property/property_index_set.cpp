/*
 * Builds, installs and drops the in-memory indexes of a PropertyIndexSet and lists what it holds.
 * A build scans node payloads, encodes the wanted fields as keys, gathers them with their ids and
 * passes the finished structure to an adopt method. Adopting a hash or bitmap index also adds its
 * size to a running total, and dropping it subtracts the size it has then, so a change in between
 * must keep the total in step. A uniqueness mark is kept apart from the index and set after a scan
 * has met no duplicate.
 */
#include "index/property/property_index_set.hpp"

#include "common/error.hpp"
#include "common/json_scan.hpp"
#include "common/roaring_count.hpp"
#include "index/property/index_key.hpp"
#include "index/property/key_pairs.hpp"
#include "index/property/property_index_values.hpp"

#include <algorithm>

namespace zorvanedb {

namespace {

// A static inside the function is made on first use, so it does not depend on the order in which
// files are initialised. It has no lock: the observer must not be replaced while a build may call
// it.
std::function<void(const PayloadRef&)>& build_observer() {
  static std::function<void(const PayloadRef&)> observer;
  return observer;
}

// The tree of sorted pairs, made in one pass.
IndexTree tree_from(const KeyPairs& pairs) {
  // Appending relies on sorted pairs, with equal keys side by side. The pairs (a,1), (b,2), (b,5)
  // become append_one(a, 1) and append(b, {2, 5}); a key with one id thus needs no list of its
  // own.
  IndexTree tree;
  pairs.for_each_run([&](std::string_view key, NodeId id) { tree.append_one(key, id); },
                     [&](std::string_view key, IdList ids) { tree.append(key, std::move(ids)); });
  tree.shrink_to_fit();
  return tree;
}

}  // namespace

void set_index_build_payload_observer(std::function<void(const PayloadRef&)> observer) {
  build_observer() = std::move(observer);
}

namespace detail {
void observe_build_payload(const PayloadRef& payload) {
  // Calling an empty std::function throws, hence the test.
  if (build_observer()) build_observer()(payload);
}

// Picks the wanted members out of JSON text, noting where each value stands and parsing the values
// after the walk. There may be at most kMaxScanFields fields, the size of the local array, and
// both output spans must be as long as the field list.
void members_of_text(std::string_view text, std::span<const std::string> fields, std::span<Json> values,
                     std::span<bool> present) {
  for (size_t i = 0; i < fields.size(); ++i) {
    present[i] = false;
    values[i] = Json();
  }
  JsonMemberCursor cursor(text);
  JsonMember m;
  std::string decoded;
  std::string_view found[kMaxScanFields];
  while (cursor.next(m)) {
    std::string_view key = m.key;
    if (m.key_escaped) {
      // A key that cannot be decoded is passed over. Otherwise the key views the shared buffer,
      // which the next escaped key overwrites.
      if (!json_decode_string(m.key, decoded)) continue;
      key = decoded;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) {
        // A repeated member overwrites the earlier one, so {"a":1,"a":2} yields 2 and the text of
        // the 1 is never parsed.
        found[i] = m.value;
        present[i] = true;
      }
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    // The presence flag is passed along too, so whether the member counts as present is what the
    // reader leaves there.
    if (present[i]) values[i] = json_read_stored(found[i], kMaxJsonDepth, &present[i]);
  }
}
}  // namespace detail

// A null pointer means that the payload is no object or lacks the field; a member holding JSON
// null gives a pointer to that null. The pointer leads into the payload and must not outlive it.
const Json* payload_member(const Json& payload, std::string_view field) {
  if (!payload.is_object()) return nullptr;
  const auto& object = payload.get_ref<const Json::object_t&>();
  if (object.empty()) return nullptr;
  auto it = object.find(field);
  return it == object.end() ? nullptr : &it->second;
}

std::optional<std::string> composite_key_of_members(std::span<const Json* const> members) {
  std::string key;
  for (const Json* value : members) {
    // One missing member, or one with no component, voids the whole key: the node then stays out
    // of the composite index, and the part built so far is dropped.
    if (value == nullptr || !append_composite_component(key, *value)) return std::nullopt;
  }
  return key;
}

// Must give the same key as composite_key_of_members for the same values, since
// build_composite_index uses one or the other by the number of fields.
std::optional<std::string> composite_key_of(const Json& payload, const FieldList& fields) {
  std::string key;
  for (const std::string& field : fields) {
    const Json* value = payload_member(payload, field);
    if (value == nullptr || !append_composite_component(key, *value)) return std::nullopt;
  }
  return key;
}

// Compares field by field, and a list that begins another comes first: {a}, {a,b}, {b}.
bool field_list_less(const FieldList& a, const FieldList& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// The separator is not escaped: {"a,b","c"} and {"a","b,c"} both give "a,b,c", so the text does
// not identify the list.
std::string join_fields(const FieldList& fields, char separator) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(separator);
    out += fields[i];
  }
  return out;
}

// ---- builds ------------------------------------------------------------------------

void PropertyIndexSet::build_hash_index(const std::string& field, const NodeSource& nodes) {
  if (hash.contains(field)) return;
  // A node adds at most one pair, so the node count is an upper bound.
  KeyPairs pairs(roaring64_cardinality(nodes.ids));
  scan_node_fields(nodes, std::span(&field, 1), [&](NodeId id, std::span<const Json* const> members) {
    if (!members[0]) return;
    // Nodes without the field, or with a value that has no key, are left out of the index.
    if (auto key = encode_index_key(*members[0])) pairs.add(*key, id);
  });
  // Must come before tree_from, which appends in the order of the pairs.
  pairs.sort();
  adopt_hash_index(field, tree_from(pairs));
}

void PropertyIndexSet::build_bitmap_index(const std::string& field, const NodeSource& nodes) {
  if (bitmap.contains(field)) return;
  // The ids of each key are gathered first (ascending, as the scan goes)
  // and each bitmap made in one batch: far cheaper than one add per id.
  TextMap<IdList> lists;
  scan_node_fields(nodes, std::span(&field, 1), [&](NodeId id, std::span<const Json* const> members) {
    if (!members[0]) return;
    if (auto key = encode_index_key(*members[0])) lists[*key].push_back(id);
  });
  TextMap<Roaring64Map> map;
  map.reserve(lists.size());
  for (auto& [key, ids] : lists) {
    id_list_normalize(ids);
    Roaring64Map bits;
    bits.addMany(ids.size(), ids.data());
    // Turns stretches of consecutive ids into runs where that takes less room.
    bits.runOptimize();
    // Swapping with an empty list frees the ids at once, so the lists shrink away as the bitmaps
    // grow instead of both standing in full.
    IdList().swap(ids);
    map.emplace(key, std::move(bits));
  }
  adopt_bitmap_index(field, std::move(map));
}

void PropertyIndexSet::build_ordered_index(const std::string& field, const NodeSource& nodes) {
  if (ordered.contains(field)) return;
  KeyPairs pairs(roaring64_cardinality(nodes.ids));
  scan_node_fields(nodes, std::span(&field, 1), [&](NodeId id, std::span<const Json* const> members) {
    if (!members[0]) return;
    // Uses the ordered encoding, the one the range lookups apply to their bounds; the equality key
    // would not match them.
    if (auto key = encode_ordered_key(*members[0])) pairs.add(*key, id);
  });
  pairs.sort();
  adopt_ordered_index(field, tree_from(pairs));
}

void PropertyIndexSet::build_composite_index(const FieldList& fields, const NodeSource& nodes) {
  // A list of fewer than two fields is ignored here, while build_unique_composite_index throws for
  // it.
  if (fields.size() < 2 || composite.contains(fields)) return;
  KeyPairs pairs(roaring64_cardinality(nodes.ids));
  auto add = [&](NodeId id, std::span<const Json* const> members) {
    if (auto key = composite_key_of_members(members)) pairs.add(*key, id);
  };
  // A field scan takes a limited number of fields. Longer lists go through the whole parsed
  // payload.
  if (fields.size() <= kMaxScanFields) {
    scan_node_fields(nodes, std::span<const std::string>(fields), add);
  } else {
    scan_nodes(nodes, [&](NodeId id, const Json& payload) {
      if (auto key = composite_key_of(payload, fields)) pairs.add(*key, id);
    });
  }
  pairs.sort();
  adopt_composite_index(fields, tree_from(pairs));
}

void PropertyIndexSet::ngram_add_value(NgramIndex& index, NodeId id, const Json& value) {
  // Throws in the middle of a build too. The index is still a local of build_ngram_index then, so
  // the set stays as it was.
  if (!value.is_string()) throw DatabaseError::invalid_input(kNgramOnlyStrings);
  for (std::string& gram : extract_ngrams(value.get_ref<const std::string&>())) {
    auto [it, fresh] = index.grams.try_emplace(std::move(gram));
    // Only the growth of an entry is added: one going from 40 to 56 bytes adds 16, a new one its
    // full size. The old size has to be taken before the insertion.
    const uint64_t before = fresh ? 0 : id_list_entry_bytes(it->first, it->second);
    // A gram occurring twice in one value lists the node once, and the id count rises once.
    if (id_list_insert(it->second, id)) index.ids.add(1);
    index.bytes.add(id_list_entry_bytes(it->first, it->second) - before);
  }
}

void PropertyIndexSet::build_ngram_index(const std::string& field, const NodeSource& nodes) {
  if (ngram.contains(field)) return;
  NgramIndex index;
  scan_node_fields(nodes, std::span(&field, 1), [&](NodeId id, std::span<const Json* const> members) {
    if (members[0]) ngram_add_value(index, id, *members[0]);
  });
  adopt_ngram_index(field, std::move(index));
}

namespace {

// Calls record(id, key) with the unique key (or none) of every node over
// `fields`, in ascending id order, one payload at a time.
template <class Record>
void scan_unique_keys(const NodeSource& nodes, const FieldList& fields, Record&& record) {
  if (fields.size() <= kMaxScanFields) {
    scan_node_fields(
        nodes, std::span<const std::string>(fields),
        [&](NodeId id, std::span<const Json* const> members) {
          record(id, unique_constraint_key_of_members(members, fields));
        },
        /*observe=*/true);
  } else {
    scan_nodes(nodes, [&](NodeId id, const Json& payload) { record(id, unique_constraint_key(payload, fields)); });
  }
}

// The unique keys of every node over `fields`, read one payload at a time,
// as the tree of the index that holds them (each key with its one id): the
// first error of a key, or a violation naming the key's first holder (the
// smaller id: the scan ascends) and the node met second. The scan stops at
// that node, as a set of the keys met so far finds it. While the keys rise
// with the ids no key can repeat, so no set is kept until one does not: the
// keys met before it are put into the set then.
IndexTree collect_unique_keys(const NodeSource& nodes, const FieldList& fields) {
  // The set holds positions in the pairs, not copies of the keys. Hashing and comparing go through
  // the pointer, so they keep working when the pairs grow.
  struct PairHash {
    const KeyPairs* pairs;
    size_t operator()(size_t i) const { return absl::Hash<std::string_view>{}(pairs->key_at(i)); }
  };
  struct PairEq {
    const KeyPairs* pairs;
    bool operator()(size_t a, size_t b) const { return pairs->key_at(a) == pairs->key_at(b); }
  };
  KeyPairs pairs(roaring64_cardinality(nodes.ids));
  HashSet<size_t, PairHash, PairEq> seen(0, PairHash{&pairs}, PairEq{&pairs});
  bool rising = true;
  const auto record = [&](NodeId id, std::optional<std::string> key) {
    // A node without a unique key cannot break the constraint and is not in the tree.
    if (!key) return;
    pairs.add(*key, id);
    const size_t at = pairs.size() - 1;
    if (rising) {
      // With the keys a, c, d and then c, the first three rise and need no set. The fourth ends
      // the rise: positions 0 to 2 are entered, and position 3 meets position 1, whose node is
      // named as the first holder.
      if (at == 0 || pairs.rises_at(at)) return;
      rising = false;
      seen.reserve(at + 1);
      // These keys rose strictly, so they are distinct and the insertions need no check.
      for (size_t i = 0; i < at; ++i) seen.insert(i);
    }
    auto [it, fresh] = seen.insert(at);
    if (!fresh) throw DatabaseError(err::UniqueConstraintViolation{fields, pairs.id_at(*it), id});
  };
  scan_unique_keys(nodes, fields, record);
  // The set must go before the sort: its positions would stand for other keys afterwards. This
  // also frees its memory for the building of the tree.
  HashSet<size_t, PairHash, PairEq>().swap(seen);
  pairs.sort();
  return tree_from(pairs);
}

}  // namespace

void PropertyIndexSet::build_unique_index(const std::string& field, const NodeSource& nodes) {
  const FieldList fields{field};
  const bool need_index = !hash.contains(field);
  // A single-field unique key is the field's equality key: the tree is the
  // hash index.
  IndexTree tree = collect_unique_keys(nodes, fields);
  // The scan is needed even when the index exists, as it is what proves the values unique; its
  // tree is then discarded.
  if (need_index) adopt_hash_index(field, std::move(tree));
  // Reached only if no duplicate threw, so a failed call leaves neither a new index nor a mark.
  unique_fields.insert(field);
}

void PropertyIndexSet::build_unique_composite_index(const FieldList& fields, const NodeSource& nodes) {
  // Tested before the scan, so a bad field list costs no reading of nodes.
  if (fields.size() < 2) throw DatabaseError::invalid_input(kCompositeUniqueNeedsTwo);
  const bool need_index = !composite.contains(fields);
  // The composite unique key is the composite index key.
  IndexTree tree = collect_unique_keys(nodes, fields);
  if (need_index) adopt_composite_index(fields, std::move(tree));
  unique_composites.insert(fields);
}

// ---- installing ----------------------------------------------------------------------

void PropertyIndexSet::adopt_hash_index(std::string field, IndexTree tree) {
  // An index already there is kept, and the new tree and the byte total are left alone.
  auto [it, fresh] = hash.try_emplace(std::move(field), std::move(tree));
  if (!fresh) return;
  // Measured on the stored key, as the argument has been moved from. drop_hash_index measures the
  // same string.
  hash_bytes_.add(it->first.capacity() + hash_tree_bytes(it->second));
}

void PropertyIndexSet::adopt_ordered_index(std::string field, IndexTree tree) {
  // No running total here: estimated_memory asks the ordered and composite trees for their size.
  ordered.try_emplace(std::move(field), std::move(tree));
}

void PropertyIndexSet::adopt_composite_index(FieldList fields, IndexTree tree) {
  composite.try_emplace(std::move(fields), std::move(tree));
}

void PropertyIndexSet::adopt_bitmap_index(std::string field, TextMap<Roaring64Map> map) {
  auto [it, fresh] = bitmap.try_emplace(std::move(field), std::move(map));
  if (!fresh) return;
  bitmap_bytes_.add(it->first.capacity() + bitmap_map_bytes(it->second));
  // The id count is kept beside the bitmaps, so that index_infos need not count each of them
  // again.
  bitmap_ids_.insert_or_assign(it->first, bitmap_map_ids(it->second));
}

void PropertyIndexSet::adopt_ngram_index(std::string field, NgramIndex index) {
  // The index may arrive with counts from ngram_add_value. Starting again from zero keeps entries
  // from being counted twice.
  index.bytes.set(0);
  index.ids.set(0);
  for (const auto& [gram, ids] : index.grams) {
    index.bytes.add(id_list_entry_bytes(gram, ids));
    index.ids.add(ids.size());
  }
  ngram.try_emplace(std::move(field), std::move(index));
}

// ---- removals ----------------------------------------------------------------------

bool PropertyIndexSet::drop_hash_index(const std::string& field) {
  bool removed_index = false;
  if (auto it = hash.find(field); it != hash.end()) {
    // Has to precede the erase, which destroys the tree being measured.
    hash_bytes_.sub(it->first.capacity() + hash_tree_bytes(it->second));
    hash.erase(it);
    removed_index = true;
  }
  // The uniqueness mark goes with the index, and removing either one makes the result true.
  const bool removed_unique = unique_fields.erase(field) != 0;
  return removed_index || removed_unique;
}

bool PropertyIndexSet::drop_ordered_index(const std::string& field) { return ordered.erase(field) != 0; }

bool PropertyIndexSet::drop_composite_index(const FieldList& fields) {
  const bool removed_index = composite.erase(fields) != 0;
  // A statement of its own: inside the || below, the mark would stay whenever an index had been
  // removed.
  const bool removed_unique = unique_composites.erase(fields) != 0;
  return removed_index || removed_unique;
}

bool PropertyIndexSet::drop_bitmap_index(const std::string& field) {
  auto it = bitmap.find(field);
  if (it == bitmap.end()) return false;
  bitmap_bytes_.sub(it->first.capacity() + bitmap_map_bytes(it->second));
  // The key is read through the iterator, so this must come before the bitmap entry is erased.
  bitmap_ids_.erase(it->first);
  bitmap.erase(it);
  return true;
}

bool PropertyIndexSet::drop_ngram_index(const std::string& field) { return ngram.erase(field) != 0; }

// ---- listings ----------------------------------------------------------------------

std::vector<FieldList> PropertyIndexSet::unique_constraints() const {
  std::vector<FieldList> out;
  out.reserve(unique_fields.size() + unique_composites.size());
  for (const std::string& field : unique_fields) out.push_back({field});
  for (const FieldList& fields : unique_composites) out.push_back(fields);
  std::sort(out.begin(), out.end(), field_list_less);
  return out;
}

// Lifts the constraints alone; the indexes behind them stay and go on answering lookups.
void PropertyIndexSet::clear_unique_constraints() {
  unique_fields.clear();
  unique_composites.clear();
}

std::vector<PropertyIndexDefinition> PropertyIndexSet::index_definitions() const {
  std::vector<PropertyIndexDefinition> out;
  for (const auto& [field, map] : hash) out.push_back({{field}, PropertyIndexKind::Hash});
  for (const auto& [field, tree] : ordered) out.push_back({{field}, PropertyIndexKind::Ordered});
  for (const auto& [fields, tree] : composite) out.push_back({fields, PropertyIndexKind::Composite});
  for (const auto& [field, map] : bitmap) out.push_back({{field}, PropertyIndexKind::Bitmap});
  for (const auto& [field, index] : ngram) out.push_back({{field}, PropertyIndexKind::Ngram});
  if (loaded) {
    for (const LoadedPropertyIndex::Field& f : loaded->fields) {
      // An empty slice is no index, as in serves_field.
      if (f.first < f.end) out.push_back({{f.name}, PropertyIndexKind::Hash});
    }
  }
  std::sort(out.begin(), out.end(), [](const PropertyIndexDefinition& a, const PropertyIndexDefinition& b) {
    if (a.fields != b.fields) return field_list_less(a.fields, b.fields);
    return a.kind < b.kind;
  });
  // A field with both a tree in memory and a loaded slice was listed twice as Hash. Sorting by
  // fields and kind made the two neighbours, which std::unique needs.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Uniqueness marks do not count: a set with marks but no index is empty.
bool PropertyIndexSet::empty() const {
  return hash.empty() && ordered.empty() && composite.empty() && bitmap.empty() && ngram.empty() &&
         (!loaded || loaded->empty());
}

}  // namespace zorvanedb
