// Descriptions of the indexes of a PropertyIndexSet, their JSON form and
// the set's memory estimate.
#include "common/roaring_count.hpp"
#include "index/property/property_index_set.hpp"

#include <algorithm>

namespace zorvanedb {

namespace {

const std::string kNullKey(1, '\0');
constexpr size_t kInsertionSortInfos = 32;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string_view kind_debug_name(PropertyIndexKind kind) {
  switch (kind) {
    case PropertyIndexKind::Hash: return "Hash";
    case PropertyIndexKind::Ordered: return "Ordered";
    case PropertyIndexKind::Composite: return "Composite";
    case PropertyIndexKind::Bitmap: return "Bitmap";
    case PropertyIndexKind::Ngram: return "Ngram";
  }
  return "";
}

void count_tree(const IndexTree& tree, PropertyIndexInfo& info) {
  info.entry_count = tree.id_count();
  info.distinct_count = tree.len();
}

// A count the set keeps per field (zero for an index it never counted, which
// has no ids either).
uint64_t kept_count(const TextMap<uint64_t>& counts, const std::string& field) {
  auto it = counts.find(field);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

std::vector<PropertyIndexInfo> PropertyIndexSet::index_infos() const {
  std::vector<PropertyIndexInfo> out;
  out.reserve(hash.size() + ordered.size() + composite.size() + bitmap.size() + ngram.size() +
              (loaded ? loaded->field_totals().size() : 0));
  for (const auto& [field, tree] : hash) {
    PropertyIndexInfo info{field, {field}, PropertyIndexKind::Hash, unique_fields.contains(field)};
    count_tree(tree, info);
    if (const std::optional<IdSpan> ids = tree.find(kNullKey)) info.null_count = ids->size();
    out.push_back(std::move(info));
  }
  for (const auto& [field, tree] : ordered) {
    PropertyIndexInfo info{field, {field}, PropertyIndexKind::Ordered};
    count_tree(tree, info);
    out.push_back(std::move(info));
  }
  for (const auto& [fields, tree] : composite) {
    PropertyIndexInfo info{join_fields(fields, ','), fields, PropertyIndexKind::Composite,
                           unique_composites.contains(fields)};
    count_tree(tree, info);
    out.push_back(std::move(info));
  }
  for (const auto& [field, map] : bitmap) {
    PropertyIndexInfo info{field, {field}, PropertyIndexKind::Bitmap};
    info.entry_count = kept_count(bitmap_ids_, field);
    info.distinct_count = map.size();
    if (auto it = map.find(kNullKey); it != map.end()) info.null_count = roaring64_cardinality(it->second);
    out.push_back(std::move(info));
  }
  for (const auto& [field, index] : ngram) {
    PropertyIndexInfo info{field, {field}, PropertyIndexKind::Ngram};
    info.entry_count = index.ids.get();
    info.distinct_count = index.grams.size();
    out.push_back(std::move(info));
  }
  // Hash indexes still served from the mapped sidecar, totalled per field.
  if (loaded) {
    for (const LoadedPropertyIndex::FieldTotals& totals : loaded->field_totals()) {
      const std::string& field = *totals.field;
      if (hash.contains(field)) continue;
      PropertyIndexInfo info{field, {field}, PropertyIndexKind::Hash, unique_fields.contains(field)};
      info.entry_count = totals.entry_count;
      info.distinct_count = totals.distinct_count;
      info.null_count = totals.null_count;
      out.push_back(std::move(info));
    }
  }
  // One map never holds a field twice, so equal fields keep the kind order in
  // which they were produced, whatever the maps' iteration order.
  // A store usually holds a handful of indexes: those are put in order by a
  // stable insertion sort, which needs no scratch buffer (std::stable_sort
  // allocates one per call; it takes the longer lists).
  const auto field_less = [](const PropertyIndexInfo& a, const PropertyIndexInfo& b) { return a.field < b.field; };
  if (out.size() > kInsertionSortInfos) {
    std::stable_sort(out.begin(), out.end(), field_less);
    return out;
  }
  for (size_t i = 1; i < out.size(); ++i) {
    if (!field_less(out[i], out[i - 1])) continue;
    PropertyIndexInfo moving = std::move(out[i]);
    size_t j = i;
    for (; j > 0 && field_less(moving, out[j - 1]); --j) out[j] = std::move(out[j - 1]);
    out[j] = std::move(moving);
  }
  return out;
}

void sort_index_infos_for_listing(std::vector<PropertyIndexInfo>& infos) {
  std::stable_sort(infos.begin(), infos.end(), [](const PropertyIndexInfo& a, const PropertyIndexInfo& b) {
    const std::string_view ka = kind_debug_name(a.kind), kb = kind_debug_name(b.kind);
    if (ka != kb) return ka < kb;
    return field_list_less(a.fields, b.fields);
  });
}

Json index_infos_to_json(const std::vector<PropertyIndexInfo>& infos) {
  // Built member by member in ascending key order into reserved storage:
  // every member appends, and no temporary pairs are made (an EXPLAIN lists
  // these on every report).
  Json out = Json::array();
  Json::array_t& items = out.get_ref<Json::array_t&>();
  items.reserve(infos.size());
  for (const PropertyIndexInfo& info : infos) {
    Json fields = Json::array();
    Json::array_t& field_items = fields.get_ref<Json::array_t&>();
    field_items.reserve(info.fields.size());
    for (const std::string& field : info.fields) field_items.emplace_back(field);
    Json record = Json::object();
    Json::object_t& members = record.get_ref<Json::object_t&>();
    members.reserve(7);
    members.emplace("distinct_count", info.distinct_count);
    members.emplace("entry_count", info.entry_count);
    members.emplace("field", info.field);
    members.emplace("fields", std::move(fields));
    members.emplace("kind", property_index_kind_name(info.kind));
    members.emplace("null_count", info.null_count);
    members.emplace("unique", info.unique);
    items.push_back(std::move(record));
  }
  return out;
}

uint64_t LoadedPropertyIndex::directory_bytes() const {
  uint64_t bytes = directory_bytes_.load(std::memory_order_relaxed);
  if (bytes != kUnknownBytes) return bytes;
  // The terms of a directory entry holding its field name and key as
  // strings built to their length.
  const auto capacity = [](uint64_t length) { return std::max<uint64_t>(length, std::string().capacity()); };
  bytes = 0;
  for_each([&](const std::string& field, std::string_view key, std::pair<uint64_t, uint64_t>) {
    bytes += capacity(field.size()) + capacity(key.size()) + 48;
  });
  // Readers under a shared lock may race here: each stores the same value.
  directory_bytes_.store(bytes, std::memory_order_relaxed);
  return bytes;
}

const std::vector<LoadedPropertyIndex::FieldTotals>& LoadedPropertyIndex::field_totals() const {
  // Readers under a shared lock may ask at once: one walks, the others wait.
  std::call_once(field_totals_once_, [this] {
    for_each([&](const std::string& field, std::string_view key, std::pair<uint64_t, uint64_t> range) {
      if (field_totals_.empty() || *field_totals_.back().field != field) field_totals_.push_back({&field});
      FieldTotals& totals = field_totals_.back();
      const uint64_t ids = range.first < range.second ? (range.second - range.first) / 8 : 0;
      totals.entry_count = saturating_add(totals.entry_count, ids);
      totals.distinct_count = saturating_add(totals.distinct_count, 1);
      if (key == kNullKey) totals.null_count = saturating_add(totals.null_count, ids);
    });
  });
  return field_totals_;
}

uint64_t PropertyIndexSet::estimated_memory() const {
  uint64_t parts[6] = {};
  parts[0] = hash_bytes_.get();
  for (const auto& [field, tree] : ordered) parts[1] += field.capacity() + tree.memory_bytes();
  for (const auto& [fields, tree] : composite) {
    for (const std::string& f : fields) parts[2] += f.capacity();
    parts[2] += tree.memory_bytes();
  }
  parts[3] = bitmap_bytes_.get();
  for (const auto& [field, index] : ngram) parts[4] += field.capacity() + index.bytes.get();
  if (loaded) parts[5] = loaded->directory_bytes();
  uint64_t total = 0;
  for (uint64_t part : parts) total = saturating_add(total, part);
  return total;
}

}  // namespace zorvanedb
