// PropertyIndexSet: every secondary index of one database over the
// top-level members of node payloads, and its unique constraints.
//
// Kinds (one per field, or per ordered field list for composites):
//   hash      field -> IndexTree of equality keys (one ascending id list
//             per key; the tree's order is only its way of finding them)
//   ordered   field -> IndexTree of ordered keys (numbers as doubles, strings)
//   composite field list -> IndexTree of composite keys
//   bitmap    field -> equality key -> 64-bit Roaring bitmap of ids
//   ngram     field -> three-character gram -> ascending id list
// Unique constraints: fields (each comes with its hash index when created)
// and field lists (each with its composite index). A set opened read-only
// from a ".pidx" may keep hash postings in the mapped file (`loaded`); hash
// lookups of fields absent from `hash` are then served from there.
//
// Contract
// - Only a payload that is a non-empty JSON object contributes, and only its
//   top-level member named by the field. Values without a key (arrays,
//   objects, non-finite numbers; for ordered keys also null and booleans)
//   are left out of the index that cannot hold them.
// - Builds scan the live nodes in ascending id order and fetch one payload
//   at a time (never holding more than the one being read). A failing build
//   (n-gram, unique) leaves the set exactly as it was.
// - Checks (check_payload_write, check_transaction_writes) read only; the
//   upkeep (index_node, unindex_node) never fails: a value an index cannot
//   hold is left out of it.
// - Errors are thrown as DatabaseError: InvalidInput with the texts below,
//   UniqueConstraintViolation {fields, holder, conflicting}.
// - Threading: none of its own. The caller holds the store lock, exclusive
//   for builds, drops and upkeep, shared for checks, lookups and listings.
//   Iteration order of the maps never shows in a result: every list that
//   leaves the set is sorted.
#pragma once

#include "common/element.hpp"
#include "common/hash_map.hpp"
#include "common/json.hpp"
#include "common/mmap.hpp"
#include "index/property/property_index_kind.hpp"
#include "index/property/property_index_tree.hpp"
#include "storage/memtable/payload_store.hpp"

#include <roaring/roaring64map.hh>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {

using FieldList = std::vector<std::string>;

// Maps keyed by text that also look up by std::string_view.
struct TextKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
struct TextKeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <class V>
using TextMap = HashMap<std::string, V, TextKeyHash, TextKeyEq>;
using TextSet = HashSet<std::string, TextKeyHash, TextKeyEq>;

inline constexpr const char* kNgramOnlyStrings = "N-gram 索引字段只支持字符串 (N-gram index only supports strings)";
inline constexpr const char* kCompositeUniqueNeedsTwo =
    "复合唯一索引至少需要两个字段 (Composite unique index requires at least two fields)";
inline constexpr const char* kNgramLookupTooShort =
    "N-gram 查询至少需要 3 个 Unicode 字符 (N-gram lookup requires at least 3 Unicode characters)";

struct NgramIndex {
  TextMap<IdList> grams;
  // The grams' key capacities plus 8 bytes per id of list capacity, kept by
  // every change made through PropertyIndexSet.
  RunningCount bytes;
  // The sum of the grams' list sizes, kept the same way.
  RunningCount ids;
};

// The mapped ".pidx" view that serves hash postings left in the file. Its
// directory holds one offset per key: keys and ids are read from the
// mapping itself when asked for.
struct LoadedPropertyIndex {
  MappedFile mapping;
  // A field whose hash postings stay in the mapping: its entries are
  // [first, end) of `entries`.
  struct Field {
    std::string name;
    uint64_t first = 0;
    uint64_t end = 0;
  };
  // Ascending by name bytes.
  std::vector<Field> fields;
  // The mapping offset of each entry (its key length word), ascending by key
  // bytes within each field. The sidecar reader checked every entry.
  std::vector<uint64_t> entries;

  // The key bytes of an entry.
  std::string_view key_at(uint64_t entry) const;
  // [start, end) of an entry's posting block.
  std::pair<uint64_t, uint64_t> range_at(uint64_t entry) const;
  // The field's record, or nullptr.
  const Field* field(std::string_view name) const;
  // The posting block of (field, key), if the directory has it.
  std::optional<std::pair<uint64_t, uint64_t>> find(std::string_view field, std::string_view key) const;
  // Calls f(field name, key, [start, end)) for every entry in (field, key)
  // order.
  template <class F>
  void for_each(F&& f) const {
    for (const Field& fd : fields) {
      for (uint64_t i = fd.first; i < fd.end; ++i) f(fd.name, key_at(entries[i]), range_at(entries[i]));
    }
  }
  bool empty() const { return entries.empty(); }
  // What the directory costs in memory terms: per entry its field name and
  // key as strings built to their length, plus 48. Walked once, at the first
  // call (the view never changes), then remembered.
  uint64_t directory_bytes() const;
  // The statistics of the directory: per run of entries of one field name,
  // in for_each order, its entry count (ids, each posting block read as
  // whole ids, reversed ones as none), distinct count (entries) and null
  // count (ids under the null key), each summed saturating. Walked once, at
  // the first call, then remembered.
  struct FieldTotals {
    const std::string* field;
    uint64_t entry_count = 0;
    uint64_t distinct_count = 0;
    uint64_t null_count = 0;
  };
  const std::vector<FieldTotals>& field_totals() const;

  // The ids of a range; nothing when the range is reversed, runs past the
  // mapping or is not whole ids.
  std::optional<IdList> ids_of(std::pair<uint64_t, uint64_t> range, std::optional<uint64_t> limit) const;
  // Whether some entry belongs to `field`.
  bool serves_field(std::string_view field) const;

 private:
  static constexpr uint64_t kUnknownBytes = UINT64_MAX;
  mutable std::atomic<uint64_t> directory_bytes_{kUnknownBytes};
  mutable std::once_flag field_totals_once_;
  mutable std::vector<FieldTotals> field_totals_;
};

struct PropertyIndexDefinition {
  FieldList fields;
  PropertyIndexKind kind;
  bool operator==(const PropertyIndexDefinition&) const = default;
};

struct PropertyIndexInfo {
  std::string field;  // composite: names joined by ","
  FieldList fields;
  PropertyIndexKind kind;
  bool unique = false;
  uint64_t entry_count = 0;
  uint64_t distinct_count = 0;
  uint64_t null_count = 0;
};

// (field, value): a wanted equality.
struct EqualityCondition {
  std::string field;
  Json value;
};

// The nodes a build scans: the live ids (ascending) and their payloads.
struct NodeSource {
  const Roaring64Map& ids;
  const PayloadStore& payloads;
};

// One write of a check: the node's new payload, or nullptr for a delete.
struct WriteItem {
  NodeId id;
  const Json* payload;
};

// Test hook: called once for every payload a unique build (or the restore
// of unique constraints) reads, with the parsed value it holds while it
// reads it: the cached value, or null when the members are read from the
// stored text and no value is built. Not thread-safe; set only in tests.
void set_index_build_payload_observer(std::function<void(const PayloadRef&)> observer);

class PropertyIndexSet {
 public:
  PropertyIndexSet() = default;
  PropertyIndexSet(PropertyIndexSet&&) noexcept = default;
  PropertyIndexSet& operator=(PropertyIndexSet&&) noexcept = default;

  // ---- builds and removals --------------------------------------------------
  // An index already present (of that kind, on that field or list) is left
  // as it is. A composite of fewer than two fields is ignored.
  void build_hash_index(const std::string& field, const NodeSource& nodes);
  void build_ordered_index(const std::string& field, const NodeSource& nodes);
  void build_composite_index(const FieldList& fields, const NodeSource& nodes);
  void build_bitmap_index(const std::string& field, const NodeSource& nodes);
  // InvalidInput kNgramOnlyStrings, or the gram-budget error.
  void build_ngram_index(const std::string& field, const NodeSource& nodes);
  // Unique key errors, or UniqueConstraintViolation naming the smallest
  // holder and the next node with the same key. Reuses an existing index.
  void build_unique_index(const std::string& field, const NodeSource& nodes);
  // As above; InvalidInput kCompositeUniqueNeedsTwo under two fields.
  void build_unique_composite_index(const FieldList& fields, const NodeSource& nodes);
  static void ngram_add_value(NgramIndex& index, NodeId id, const Json& value);

  // Each removes the index (and drop_hash_index the field's single-field
  // constraint, drop_composite_index the list's constraint); absent: no effect.
  // True when something was removed.
  bool drop_hash_index(const std::string& field);
  bool drop_ordered_index(const std::string& field);
  bool drop_composite_index(const FieldList& fields);
  bool drop_bitmap_index(const std::string& field);
  bool drop_ngram_index(const std::string& field);

  // Single fields as one-element lists and composite lists, sorted.
  std::vector<FieldList> unique_constraints() const;
  void clear_unique_constraints();
  // Every index as (fields, kind), sorted by fields then kind, once each.
  std::vector<PropertyIndexDefinition> index_definitions() const;
  // No index of any kind (the mapped view counts as hash indexes).
  bool empty() const;

  // ---- checks and upkeep ----------------------------------------------------
  void check_payload_write(NodeId id, const Json& payload) const;
  // `items` ascending by id, one per id.
  void check_transaction_writes(const std::vector<WriteItem>& items) const;
  // Whether check_transaction_writes can refuse anything (an n-gram index or
  // a unique constraint exists); without, a commit need not gather its items.
  bool checks_transaction_writes() const {
    return !ngram.empty() || !unique_fields.empty() || !unique_composites.empty();
  }
  void index_node(NodeId id, const Json& payload);
  void unindex_node(NodeId id, const Json& payload);

  // ---- lookups --------------------------------------------------------------
  std::optional<IdList> hash_lookup(std::string_view field, const Json& value,
                                    std::optional<uint64_t> limit = std::nullopt) const;
  bool has_hash_index(std::string_view field) const;
  std::optional<IdList> ordered_scan(std::string_view field, bool descending) const;
  // Keys of the bound's kind only (numbers for a number, strings for a
  // string); an exclusive numeric bound also keeps keys equal to the bound's
  // key. Callers re-test candidates against the payloads.
  std::optional<IdList> ordered_range_lookup(std::string_view field, RangeSide side, bool inclusive,
                                             const Json& bound, bool descending,
                                             std::optional<uint64_t> limit = std::nullopt) const;
  // The candidates of a range bounded on both sides, through the field's
  // ordered index: the ids whose keys both ordered_range_lookup sides keep
  // (nothing when the bounds' kinds differ or a bound has no key),
  // ascending; `at_bounds` those among them whose key equals a bound's key,
  // ascending. Every other id holds a value strictly between the bounds.
  struct BoundedRange {
    IdList ids;
    IdList at_bounds;
  };
  std::optional<BoundedRange> ordered_between_lookup(std::string_view field, const Json& low, bool low_inclusive,
                                                     const Json& high, bool high_inclusive) const;
  std::optional<std::pair<FieldList, IdList>> composite_lookup(const std::vector<EqualityCondition>& conditions) const;
  std::optional<std::pair<FieldList, IdList>> composite_range_lookup(const std::vector<EqualityCondition>& conditions,
                                                                     std::string_view range_field, RangeSide side,
                                                                     bool inclusive, const Json& bound) const;
  // Sorted.
  std::vector<FieldList> composite_index_fields() const;
  std::optional<Roaring64Map> bitmap_for_value(const EqualityCondition& condition) const;
  std::optional<IdList> bitmap_ids_for_value(std::string_view field, const Json& value) const;
  std::optional<IdList> bitmap_lookup(const std::vector<EqualityCondition>& conditions) const;
  // Nothing when the field has no n-gram index; InvalidInput for a needle of
  // under three characters or over the gram budget.
  std::optional<IdList> ngram_substring_lookup(std::string_view field, std::string_view needle) const;

  // ---- information ----------------------------------------------------------
  // Sorted by `field` bytes (stable over kind order of production).
  // O(number of indexes): the entry counts are kept by every change (the
  // mapped directory's walked once), the distinct and null counts are map
  // and tree sizes and one lookup of the null key.
  std::vector<PropertyIndexInfo> index_infos() const;
  // The sum over the kinds, saturating, of: per index its field name
  // capacities plus, per key, the key's capacity (hash keys: that of a
  // string made to their length; ordered and composite keys: their length)
  // and 8 bytes per id of list capacity (bitmaps: the portable serialized
  // size);
  // plus the mapped directory's bytes. O(number of indexes): the per-key
  // terms are kept by every change, never walked here.
  uint64_t estimated_memory() const;

  // ---- installing a whole index (builds and the sidecar reader) -------------
  // Each adds the index when its kind has none under that name (else drops
  // the argument) and counts its memory terms once.
  void adopt_hash_index(std::string field, IndexTree tree);
  void adopt_ordered_index(std::string field, IndexTree tree);
  void adopt_composite_index(FieldList fields, IndexTree tree);
  void adopt_bitmap_index(std::string field, TextMap<Roaring64Map> map);
  void adopt_ngram_index(std::string field, NgramIndex index);

  // ---- the data (read by the sidecar writer, lookups and statistics) --------
  // Public for reading. Every change goes through the members above (builds,
  // drops, upkeep, adopt_*): the memory terms of estimated_memory() and the
  // entry counts of index_infos() follow those changes only.
  TextMap<IndexTree> hash;
  TextMap<IndexTree> ordered;
  HashMap<FieldList, IndexTree> composite;
  TextMap<TextMap<Roaring64Map>> bitmap;
  TextMap<NgramIndex> ngram;
  TextSet unique_fields;
  HashSet<FieldList> unique_composites;
  std::shared_ptr<const LoadedPropertyIndex> loaded;
  uint16_t key_encoding_version = 2;

 private:
  void check_items(const std::vector<WriteItem>& items) const;

  // The memory terms of the hash and bitmap indexes (field names included),
  // kept by every change.
  RunningCount hash_bytes_;
  RunningCount bitmap_bytes_;
  // Per bitmap index, the sum of its cardinalities, kept by every change (a
  // hash index's tree keeps its own id count).
  TextMap<uint64_t> bitmap_ids_;
};

// Sorts field lists element by element, a prefix first.
bool field_list_less(const FieldList& a, const FieldList& b);
// "a,b" for a composite, the name otherwise.
std::string join_fields(const FieldList& fields, char separator);

// The JSON array of index_info: objects with "distinct_count",
// "entry_count", "field", "fields", "kind", "null_count", "unique".
Json index_infos_to_json(const std::vector<PropertyIndexInfo>& infos);
// The order of the Python listing: kind debug name ("Bitmap", "Composite",
// "Hash", "Ngram", "Ordered"), then fields.
void sort_index_infos_for_listing(std::vector<PropertyIndexInfo>& infos);

}  // namespace zorvanedb
