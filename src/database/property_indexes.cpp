// Database<T>: creation, removal and listing of the property indexes, and
// the lookups through them.
//
// Index definitions never enter the write-ahead log: the next flush writes
// them (".pidx" for the indexes, the main file's block for the unique
// constraints), so the methods that create or remove a unique constraint
// flush at once.
#include "common/heap_release.hpp"
#include "database/database.hpp"
#include "database/store_lock.hpp"
#include "filter/stored_filter.hpp"
#include "index/property/equality_candidates.hpp"
#include "index/property/index_key.hpp"
#include "index/property/property_index_sidecar.hpp"

#include <algorithm>

namespace zorvanedb {

namespace {

// Upper bound, inclusive, that both lookups accept for max_results.
constexpr uint64_t kMaxLookupResults = 1000000;

constexpr const char* kCompositeNeedsTwo = "复合索引至少需要两个字段 (Composite index requires at least two fields)";
constexpr const char* kCompositeUniqueNeedsDistinct =
    "复合唯一索引至少需要两个非空且不重复的字段 (Composite unique index requires at least two distinct non-empty "
    "fields)";
constexpr const char* kUniqueFieldEmpty = "唯一索引字段不能为空 (Unique index field cannot be empty)";
constexpr const char* kNgramFieldEmpty = "N-gram 索引字段不能为空 (N-gram index field cannot be empty)";
constexpr const char* kCompositeNameNul =
    "复合索引字段名不能包含 NUL 字符 (Composite index field names cannot contain NUL)";

// A name the ".pidx" reader would refuse is never accepted.
void check_field_name(const std::string& field) {
  // size() counts bytes, so text with multi-byte characters reaches the limit with fewer
  // characters. A name of exactly the limit passes.
  if (field.size() > kPidxMaxFieldBytes) throw DatabaseError::invalid_input(kPidxFieldTooLong);
}

// The names are joined with NUL, so a NUL inside a name would make different lists look alike: "a
// NUL b" with "c" and "a" with "b NUL c" would both join to the same text.
void check_composite_names(const FieldList& fields) {
  for (const std::string& f : fields) {
    if (f.find('\0') != std::string::npos) throw DatabaseError::invalid_input(kCompositeNameNul);
  }
  // The joined text is measured, not each name, so names that would pass one by one can still be
  // refused together.
  if (join_fields(fields, '\0').size() > kPidxMaxFieldBytes) throw DatabaseError::invalid_input(kPidxFieldTooLong);
}

// Lists compare element by element, so the order of fields matters: {"a", "b"} does not match
// {"b", "a"}.
bool contains_list(const std::vector<FieldList>& lists, const FieldList& wanted) {
  return std::find(lists.begin(), lists.end(), wanted) != lists.end();
}

}  // namespace

// Common path of the create and drop methods. check validates the arguments and throws before any
// lock is taken; change edits the index set under the store's write lock and returns whether the
// set of definitions differs afterwards. That result decides whether anything is marked for
// writing, flushed or released.
template <typename T>
template <class Check, class Change>
void Database<T>::change_property_indexes(const char* operation, Check&& check, Change&& change,
                                          bool flush_after_change) {
  if (!is_read_write()) throw DatabaseError(err::ReadOnly{operation});
  // Closing is refused as well as Closed, so no index change starts once a close has begun.
  if (gate_->state() != GateState::Open) throw DatabaseError(err::DatabaseClosed{});
  check();
  bool changed = false;
  {
    WriteGuard lock = lock_store_for_write(*store_);
    MemTable<T>& table = *store_->table;
    changed = change(table);
    // Runs even when change returned false, because a create method calls its build function for
    // an existing index too.
    table.invalidate_search_caches();
    // Since definitions are not logged, the unflushed mark is what lets a later flush see that
    // there is something to write.
    if (changed) {
      table.mark_unflushed();
      table.set_property_index_sidecar_kept(false);
    }
  }
  // Must stay outside the block above: flush takes the store's write lock itself and would wait
  // for this thread. If it throws, the change remains in memory, as nothing here undoes it.
  if (changed && flush_after_change) flush();
  // A build's scratch (key lists, sort buffers) and a flush's encoded files
  // are freed by now; the process should not stay at their peak.
  if (changed) release_free_heap();
}

// ---- creation ------------------------------------------------------------------

template <typename T>
void Database<T>::create_index(const std::string& field) {
  // In this and the other create methods, had is read before the build, since afterwards the field
  // would be present either way. Creating an index that already exists therefore reports no change
  // and leaves the unflushed mark alone.
  change_property_indexes(
      "create_index", [&] { check_field_name(field); },
      [&](MemTable<T>& t) {
        PropertyIndexSet& set = t.property_indexes();
        const bool had = set.hash.contains(field);
        set.build_hash_index(field, t.node_source());
        return !had;
      },
      false);
}

template <typename T>
void Database<T>::create_ordered_index(const std::string& field) {
  // Follows create_index, but looks only at the ordered set: an existing hash index on the same
  // field does not count as had.
  change_property_indexes(
      "create_ordered_index", [&] { check_field_name(field); },
      [&](MemTable<T>& t) {
        PropertyIndexSet& set = t.property_indexes();
        const bool had = set.ordered.contains(field);
        set.build_ordered_index(field, t.node_source());
        return !had;
      },
      false);
}

template <typename T>
void Database<T>::create_composite_index(const FieldList& fields) {
  change_property_indexes(
      "create_composite_index",
      [&] {
        // Only the number of fields is checked here. Unlike create_unique_composite_index, this
        // method accepts empty and repeated names.
        if (fields.size() < 2) throw DatabaseError::invalid_input(kCompositeNeedsTwo);
        check_composite_names(fields);
      },
      [&](MemTable<T>& t) {
        PropertyIndexSet& set = t.property_indexes();
        const bool had = set.composite.contains(fields);
        set.build_composite_index(fields, t.node_source());
        return !had;
      },
      false);
}

template <typename T>
void Database<T>::create_bitmap_index(const std::string& field) {
  // Nothing is flushed here, so until some flush runs the new definition exists only in memory.
  change_property_indexes(
      "create_bitmap_index", [&] { check_field_name(field); },
      [&](MemTable<T>& t) {
        PropertyIndexSet& set = t.property_indexes();
        const bool had = set.bitmap.contains(field);
        set.build_bitmap_index(field, t.node_source());
        return !had;
      },
      false);
}

template <typename T>
void Database<T>::create_ngram_index(const std::string& field) {
  change_property_indexes(
      "create_ngram_index",
      [&] {
        // Tested before the length, and before the store is locked, so a refused call leaves the
        // caches and indexes untouched.
        if (field.empty()) throw DatabaseError::invalid_input(kNgramFieldEmpty);
        check_field_name(field);
      },
      [&](MemTable<T>& t) {
        PropertyIndexSet& set = t.property_indexes();
        const bool had = set.ngram.contains(field);
        set.build_ngram_index(field, t.node_source());
        return !had;
      },
      false);
}

template <typename T>
void Database<T>::create_unique_index(const std::string& field) {
  change_property_indexes(
      "create_unique_index",
      [&] {
        if (field.empty()) throw DatabaseError::invalid_input(kUniqueFieldEmpty);
        check_field_name(field);
      },
      [&](MemTable<T>& t) {
        PropertyIndexSet& set = t.property_indexes();
        // A unique constraint needs both its entry and a hash index. After create_index("email"),
        // the hash index exists but the entry does not, so had is false and the call counts as a
        // change and flushes.
        const bool had = set.unique_fields.contains(field) && set.hash.contains(field);
        set.build_unique_index(field, t.node_source());
        return !had;
      },
      true);
}

template <typename T>
void Database<T>::create_unique_composite_index(const FieldList& fields) {
  change_property_indexes(
      "create_unique_composite_index",
      [&] {
        // Fewer than two fields makes ok false at once and skips the loop.
        bool ok = fields.size() >= 2;
        for (size_t i = 0; ok && i < fields.size(); ++i) {
          // Searches only the names before position i; reaching the end of that range means the
          // name is new. For {"a", "b", "a"}, i = 2 finds "a" at position 0, so ok becomes false.
          ok = !fields[i].empty() && std::find(fields.begin(), fields.begin() + static_cast<ptrdiff_t>(i),
                                               fields[i]) == fields.begin() + static_cast<ptrdiff_t>(i);
        }
        if (!ok) throw DatabaseError::invalid_input(kCompositeUniqueNeedsDistinct);
        check_composite_names(fields);
      },
      [&](MemTable<T>& t) {
        PropertyIndexSet& set = t.property_indexes();
        // As with the single-field form, a plain composite index on the same fields is not enough:
        // the constraint entry must exist too, or the call counts as a change.
        const bool had = set.unique_composites.contains(fields) && set.composite.contains(fields);
        set.build_unique_composite_index(fields, t.node_source());
        return !had;
      },
      true);
}

// ---- removal -------------------------------------------------------------------

template <typename T>
void Database<T>::drop_index(const std::string& field) {
  // Filled in by the lambda under the write lock and read after the call. Whether to flush is
  // known only once the constraints have been inspected, so the helper is passed false and the
  // flush follows separately.
  bool was_unique = false;
  change_property_indexes(
      "drop_index", [] {},
      [&](MemTable<T>& t) {
        PropertyIndexSet& set = t.property_indexes();
        // Must come before the drop, while the constraint can still be found.
        was_unique = contains_list(set.unique_constraints(), FieldList{field});
        return set.drop_hash_index(field);
      },
      false);
  // Depends on was_unique alone, not on the result of the drop. The helper has released the store
  // lock by now, which flush needs.
  if (was_unique) flush();
}

template <typename T>
void Database<T>::drop_ordered_index(const std::string& field) {
  change_property_indexes(
      "drop_ordered_index", [] {}, [&](MemTable<T>& t) { return t.property_indexes().drop_ordered_index(field); },
      false);
}

template <typename T>
void Database<T>::drop_composite_index(const FieldList& fields) {
  bool was_unique = false;
  change_property_indexes(
      "drop_composite_index", [] {},
      [&](MemTable<T>& t) {
        // With fields {"email"} and a unique constraint on "email", was_unique becomes true and a
        // flush follows, whatever drop_composite_index returns.
        PropertyIndexSet& set = t.property_indexes();
        // A one-element list naming a single-field constraint also counts.
        was_unique = contains_list(set.unique_constraints(), fields);
        return set.drop_composite_index(fields);
      },
      false);
  if (was_unique) flush();
}

template <typename T>
void Database<T>::drop_bitmap_index(const std::string& field) {
  // No constraint is looked up here or for ordered and N-gram indexes: the unique create methods
  // rely only on hash and composite indexes. The value returned by the drop serves directly as the
  // change result.
  change_property_indexes(
      "drop_bitmap_index", [] {}, [&](MemTable<T>& t) { return t.property_indexes().drop_bitmap_index(field); },
      false);
}

template <typename T>
void Database<T>::drop_ngram_index(const std::string& field) {
  change_property_indexes(
      "drop_ngram_index", [] {}, [&](MemTable<T>& t) { return t.property_indexes().drop_ngram_index(field); },
      false);
}

// ---- listings ------------------------------------------------------------------

template <typename T>
std::vector<FieldList> Database<T>::list_unique_indexes() const {
  // The list is returned by value and is complete before the lock is released, so the caller's
  // copy is unaffected by later index changes.
  ReadGuard lock = read_lock_recover(store_->lock);
  return store_->table->property_indexes().unique_constraints();
}

template <typename T>
std::vector<PropertyIndexInfo> Database<T>::index_info() const {
  std::vector<PropertyIndexInfo> infos;
  {
    // Held only while the infos are gathered; the sort then works on the local list without
    // delaying writers.
    ReadGuard lock = read_lock_recover(store_->lock);
    infos = store_->table->property_indexes().index_infos();
  }
  sort_index_infos_for_listing(infos);
  return infos;
}

// ---- lookups -------------------------------------------------------------------

template <typename T>
std::vector<NodeId> Database<T>::indexed_lookup(const Json::object_t& equalities, uint64_t max_results) const {
  // An empty object would constrain nothing, so it is refused rather than treated as matching
  // every node.
  if (equalities.empty()) {
    throw DatabaseError::invalid_input(
        "索引等值查询至少需要一个字段 (Indexed equality lookup requires at least one field)");
  }
  if (max_results < 1 || max_results > kMaxLookupResults) {
    throw DatabaseError::invalid_input(
        "索引等值查询 max_results 必须在 1..=1000000 (max_results must be within 1..=1000000)");
  }
  // Object members iterate in ascending key order.
  std::vector<EqualityCondition> conditions;
  for (const auto& [field, value] : equalities) conditions.push_back({field, value});

  // Held to the end, so that the candidates and the payloads they are tested against belong to the
  // same state.
  ReadGuard lock = read_lock_recover(store_->lock);
  const MemTable<T>& table = *store_->table;
  std::optional<EqualityCandidates> candidates =
      equality_candidates_with_exactness(table.property_indexes(), conditions);
  // No value means that no index can serve the conditions. An empty candidate list is different:
  // it is a valid answer and gives an empty result.
  if (!candidates) {
    throw DatabaseError::invalid_input("等值查询没有可用属性索引，已拒绝全扫描 (No usable property index; full scan rejected)");
  }
  std::vector<NodeId> out;
  if (candidates->exact) {
    // The index keys prove every equality: the candidates are the answer.
    out = std::move(candidates->ids);
  } else {
    // Type-strict equality on each field, tested over the stored text.
    std::vector<PayloadFilter> leaves;
    // All conditions are tested again, not just those an index did not cover, so the result does
    // not depend on which index supplied the candidates.
    for (const EqualityCondition& c : conditions) leaves.push_back(PayloadFilter::eq(c.field, c.value));
    const PayloadFilter all = PayloadFilter::all_of(std::move(leaves));
    for (NodeId id : candidates->ids) {
      if (stored_payload_matches(table.payloads(), id, all)) out.push_back(id);
    }
  }
  std::sort(out.begin(), out.end());
  // Counts matches after filtering, not candidates, and never truncates: with max_results 2, two
  // matches out of 500 candidates are returned, while three matches throw.
  if (out.size() > max_results) throw DatabaseError(err::QueryRowBudgetExceeded{max_results});
  return out;
}

template <typename T>
std::vector<NodeId> Database<T>::substring_lookup(const std::string& field, const std::string& needle,
                                                  uint64_t max_results) const {
  // Checked before the lock. An empty needle is refused because it occurs in every text and could
  // not narrow anything.
  if (field.empty() || needle.empty() || max_results < 1 || max_results > kMaxLookupResults) {
    throw DatabaseError::invalid_input("子串查询参数无效 (Invalid substring lookup parameters)");
  }
  ReadGuard lock = read_lock_recover(store_->lock);
  const MemTable<T>& table = *store_->table;
  std::optional<IdList> candidates = table.property_indexes().ngram_substring_lookup(field, needle);
  // As in indexed_lookup, no value means a missing index and is an error, while an empty list
  // simply means no match.
  if (!candidates) {
    throw DatabaseError::invalid_input("字段没有 N-gram 索引，已拒绝全扫描 (Field has no N-gram index; full scan rejected)");
  }
  std::vector<NodeId> out;
  // This branch reads no payloads; the list is moved out, so candidates must not be used after it.
  if (ngram_needle_is_one_gram(needle)) {
    // The needle is its only gram: its list is the answer.
    out = std::move(*candidates);
  } else {
    // The grams only narrow the candidates: each is tested over its text.
    const PayloadFilter contains = PayloadFilter::text_match(FilterKind::Contains, field, needle);
    // A text can hold every gram of the needle without holding the needle: if grams were three
    // characters long, "abc bcd" would contain both grams of "abcd" but not "abcd" itself.
    for (NodeId id : *candidates) {
      if (stored_payload_matches(table.payloads(), id, contains)) out.push_back(id);
    }
  }
  // Sorting gives both branches the same ascending id order, whatever order the index delivered.
  std::sort(out.begin(), out.end());
  if (out.size() > max_results) throw DatabaseError(err::QueryRowBudgetExceeded{max_results});
  return out;
}

// The definitions live in this source file, so other files can link only to what is instantiated
// here. A new public method needs its own line; change_property_indexes needs none, as its callers
// are all in this file and instantiate it.
#define ZORVANEDB_INSTANTIATE_PROPERTY_INDEXES(T)                                                             \
  template void Database<T>::create_index(const std::string&);                                                \
  template void Database<T>::create_ordered_index(const std::string&);                                        \
  template void Database<T>::create_composite_index(const FieldList&);                                        \
  template void Database<T>::create_bitmap_index(const std::string&);                                         \
  template void Database<T>::create_ngram_index(const std::string&);                                          \
  template void Database<T>::create_unique_index(const std::string&);                                         \
  template void Database<T>::create_unique_composite_index(const FieldList&);                                 \
  template void Database<T>::drop_index(const std::string&);                                                  \
  template void Database<T>::drop_ordered_index(const std::string&);                                          \
  template void Database<T>::drop_composite_index(const FieldList&);                                          \
  template void Database<T>::drop_bitmap_index(const std::string&);                                           \
  template void Database<T>::drop_ngram_index(const std::string&);                                            \
  template std::vector<FieldList> Database<T>::list_unique_indexes() const;                                   \
  template std::vector<PropertyIndexInfo> Database<T>::index_info() const;                                    \
  template std::vector<NodeId> Database<T>::indexed_lookup(const Json::object_t&, uint64_t) const;            \
  template std::vector<NodeId> Database<T>::substring_lookup(const std::string&, const std::string&, uint64_t) \
      const;

// The same three element types as in the flush and migration sources. A further type would have to
// be added in each of them.
ZORVANEDB_INSTANTIATE_PROPERTY_INDEXES(float)
ZORVANEDB_INSTANTIATE_PROPERTY_INDEXES(F16)
ZORVANEDB_INSTANTIATE_PROPERTY_INDEXES(uint64_t)

#undef ZORVANEDB_INSTANTIATE_PROPERTY_INDEXES

}  // namespace zorvanedb
