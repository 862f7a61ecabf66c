// MemTable: construction, node table and slots, loader steps, counters,
// search caches, planner statistics and the index-upkeep points.
#include "storage/memtable/memtable.hpp"

#include "common/json_scan.hpp"

#include "common/error.hpp"
#include "common/roaring_count.hpp"
#include "index/property/unique_restore.hpp"

#include <algorithm>

namespace zorvanedb {

namespace {

// Sticks at the maximum instead of wrapping to 0, so a counter never falls back to a value that an
// earlier search cache stamp carried.
uint64_t sat_inc(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace

MemTableBase::MemTableBase(uint64_t dim) : dim_(dim) {}
MemTableBase::~MemTableBase() = default;

void MemTableBase::check_node_exists(NodeId id) const {
  if (!contains_node(id)) throw DatabaseError(err::NodeNotFound{id});
}

void MemTableBase::check_edge_endpoints(NodeId src, NodeId dst) const {
  if (!contains_node(src)) throw DatabaseError(err::NodeNotFound{src});
  if (!contains_node(dst)) throw DatabaseError(err::NodeNotFound{dst});
}

// The bitmap iterates in ascending order, so the copy needs no sort; the cardinality is read first
// so that the vector allocates once.
std::vector<NodeId> MemTableBase::sorted_node_ids() const {
  std::vector<NodeId> ids;
  ids.reserve(static_cast<size_t>(roaring64_cardinality(node_ids_)));
  for (auto it = node_ids_.begin(); it != node_ids_.end(); ++it) ids.push_back(*it);
  return ids;
}

std::optional<uint64_t> MemTableBase::slot_of(NodeId id) const {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  return it->second;
}

// The slot number is the array size before the push, so free_slots_ has to be filled first. With 5
// slots present, 5 goes on the free stack and slot 5 then comes into being with id 0.
void MemTableBase::append_loaded_free_slot() {
  free_slots_.push_back(slot_to_id_.size());
  slot_to_id_.push_back(0);
  fast_tags_.push_back(0);
  // Moves the finished mark past this slot only when no unfinished node lies before it. With
  // loaded_from_ 5 and 6 slots after the push, it becomes 6. If slot 5 held an unfinished node and
  // this is slot 6, the mark stays at 5 and the finish step skips this slot by its id 0.
  if (loaded_from_ + 1 == slot_to_id_.size()) loaded_from_ = slot_to_id_.size();
}

void MemTableBase::append_loaded_node(NodeId id, std::string_view payload_text) {
  if (!add_loaded_node(id, payload_text)) internal_failure("loaded node id repeated");
  finish_loaded_slots();
}

// The counts are added to what the containers hold already, so the reservation also works on a
// store that is partly filled.
void MemTableBase::reserve_loaded_slots(uint64_t slots, bool with_payloads) {
  const size_t n = static_cast<size_t>(slots);
  slot_to_id_.reserve(slot_to_id_.size() + n);
  fast_tags_.reserve(fast_tags_.size() + n);
  id_to_slot_.reserve(id_to_slot_.size() + n);
  if (with_payloads) payloads_.reserve_directory(payloads_.size() + slots);
}

// Claims the id in the slot map first, then stores the payload, and extends the slot arrays last.
// The slot number taken at the top therefore still equals the array size when the push happens.
bool MemTableBase::add_loaded_node(NodeId id, std::string_view payload_text) {
  const uint64_t slot = slot_to_id_.size();
  // Every loaded node has a slot, so the slot map tells a repeated id.
  auto [it, inserted] = id_to_slot_.try_emplace(id, slot);
  if (!inserted) return false;
  try {
    payloads_.put_loaded_bytes(id, payload_text);
  } catch (...) {
    // Undoes the claim when the payload is refused; otherwise the id would map to a slot that the
    // next loaded node takes.
    id_to_slot_.erase(it);
    throw;
  }
  push_loaded_slot(id);
  return true;
}

bool MemTableBase::add_loaded_slot(NodeId id) {
  // The array size is read before the push below, so the map entry names the slot about to be
  // created. A repeated id leaves the map and both arrays as they were.
  if (!id_to_slot_.try_emplace(id, slot_to_id_.size()).second) return false;
  push_loaded_slot(id);
  return true;
}

void MemTableBase::push_loaded_slot(NodeId id) {
  slot_to_id_.push_back(id);
  // Until a write stores the real signature, the slot passes every filter's
  // signature test.
  fast_tags_.push_back(~uint64_t{0});
}

void MemTableBase::finish_loaded_slots() {
  finish_loaded_slots_deferring_stats();
  count_loaded_nodes();
}

// Collects the ids of the slots since loaded_from_ and adds them to node_ids_. The list is kept
// for count_loaded_nodes, which registers the same ids in the statistics.
void MemTableBase::finish_loaded_slots_deferring_stats() {
  const std::span<const NodeId> added = std::span<const NodeId>(slot_to_id_).subspan(loaded_from_);
  loaded_from_ = slot_to_id_.size();
  std::vector<NodeId>& ids = loaded_ids_uncounted_;
  // The list can still hold ids from an earlier call that are not counted yet. They are sorted
  // together with the new ones, and adding them to the set again changes nothing.
  ids.reserve(ids.size() + added.size());
  for (NodeId id : added) {
    // Free slots inside the range carry id 0, which must enter neither the id set nor the
    // statistics.
    if (id != 0) ids.push_back(id);
  }
  // Slot order is mostly id order; sorted ids fill the set container by
  // container.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  node_ids_.addMany(ids.size(), ids.data());
  flat_adjacency_.invalidate();
}

void MemTableBase::count_loaded_nodes() {
  {
    std::unique_lock lock(graph_stats_mutex_);
    graph_stats_.add_nodes(loaded_ids_uncounted_);
  }
  // Assigning a fresh vector gives the memory back, where clear() would keep a capacity the size
  // of the whole load.
  loaded_ids_uncounted_ = std::vector<NodeId>();
}

void MemTableBase::bump_mutation() {
  mutation_count_ = sat_inc(mutation_count_);
  unflushed_changes_ = true;
}
// Does not mark the store as unflushed; that flag is set by bump_mutation.
void MemTableBase::bump_vector_mutation() { vector_mutation_count_ = sat_inc(vector_mutation_count_); }
void MemTableBase::raise_graph_stats_version() { graph_stats_version_ = sat_inc(graph_stats_version_); }

// Expects the caller to have filled slot_to_id_ and the vector for this slot already; this
// function adds the id-to-slot direction and the remaining records.
void MemTableBase::register_inserted_node(NodeId id, uint64_t slot, Json payload) {
  // Has to come before the payload is moved into the store below, since the indexes read its
  // members.
  secondary_index_add(id, payload);
  // A new node starts with no text, whatever an earlier node of its id had.
  if (text_index_.remove_node(id)) text_index_changed_ = true;
  // Both callers have checked the payload's nesting.
  payloads_.put_checked_json(id, std::move(payload), commit_applying_ ? PayloadStore::CacheFill::WithinRoom
                                                                      : PayloadStore::CacheFill::Evicting);
  node_ids_.add(id);
  id_to_slot_[id] = slot;
  flat_adjacency_.note_node(id);
  invalidate_search_caches();
  {
    std::unique_lock lock(graph_stats_mutex_);
    graph_stats_.add_node(id);
  }
  raise_graph_stats_version();
  clear_field_stats_cache();
}

std::optional<uint64_t> MemTableBase::release_slot(NodeId id) {
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  // The slot is copied out before the erase, which invalidates the iterator.
  const uint64_t slot = it->second;
  id_to_slot_.erase(it);
  if (slot >= slot_to_id_.size()) internal_failure("live node's slot lies outside the slot array");
  slot_to_id_[slot] = 0;
  free_slots_.push_back(slot);
  return slot;
}

// Raising the generation changes the stamp used for lookups. The explicit clearing also covers a
// saturated generation, which no longer changes.
void MemTableBase::invalidate_search_caches() {
  cache_generation_ = sat_inc(cache_generation_);
  plan_cache_.clear();
  field_stats_cache_.clear();
}

GraphStats MemTableBase::graph_stats_snapshot() const {
  std::shared_lock lock(graph_stats_mutex_);
  return compute_graph_stats(graph_stats_);
}

void MemTableBase::rebuild_graph_stats() {
  const std::vector<NodeId> ids = sorted_node_ids();
  // Built before the statistics lock is taken, so the lock is held only for the move. This relies
  // on the caller keeping the adjacency from changing meanwhile.
  GraphStatsTracker fresh =
      rebuild_graph_stats_tracker(ids, [this](NodeId id) { return out_edges(id); });
  {
    std::unique_lock lock(graph_stats_mutex_);
    graph_stats_ = std::move(fresh);
  }
  raise_graph_stats_version();
  clear_field_stats_cache();
}

void MemTableBase::replace_sign_signatures(SignTable table) {
  sign_signatures_ = std::move(table);
  sign_signatures_stale_ = false;
}

// Tries the cache first, then runs the lookup, gathers the graph figures and computes the result.
// An answer without matches is not cached, so asking again runs the lookup again.
std::optional<FieldStats> MemTableBase::field_statistics(std::string_view field, const Json& value,
                                                         const MatchLookup& lookup) const {
  const std::string value_text = json_dump(value);
  // Taken once and used for both the lookup and the insert, so the entry is filed under the state
  // it was computed from.
  const SearchCacheStamp stamp = search_cache_stamp();
  if (auto cached = field_stats_cache_.lookup(field, value_text, stamp)) return cached;

  std::optional<std::vector<NodeId>> matches = lookup ? lookup() : std::nullopt;
  if (!matches || matches->empty()) return std::nullopt;

  FieldStatsInputs inputs;
  {
    // All three figures are read under one lock, so they describe the same state of the tracker.
    std::shared_lock lock(graph_stats_mutex_);
    inputs.graph = compute_graph_stats(graph_stats_);
    inputs.edge_count = graph_stats_.edge_count();
    inputs.sum_sq_out_degree = graph_stats_.sum_sq_out_degree();
  }
  // Degrees come from the edge lists through out_edges, which also covers an attached sidecar and
  // needs no statistics lock.
  inputs.out_degree_of = [this](NodeId id) -> uint64_t {
    const EdgeList* edges = out_edges(id);
    return edges == nullptr ? 0 : edges->size();
  };
  // Without a vector index the ratio is undefined.
  if (quiver_index_) inputs.spread = quiver_index_->filter_spread_ratio(*matches);
  inputs.mutation_count = mutation_count_;

  FieldStats stats = compute_field_stats(*matches, inputs);
  field_stats_cache_.insert(std::string(field), value_text, stamp, stats);
  return stats;
}

std::optional<FieldStats> MemTableBase::field_statistics(std::string_view field, const Json& value) const {
  // The index is consulted only on a cache miss. Capturing by reference is fine because the lookup
  // runs before this call returns.
  return field_statistics(field, value, [&] { return property_indexes_.hash_lookup(field, value); });
}

// Walks the live ids in ascending order and compares the member in one of two ways: from the
// parsed value when the peek has one, else from the stored text.
std::vector<NodeId> MemTableBase::scan_payload_field_eq(std::string_view field,
                                                        const Json& value) const {
  std::vector<NodeId> out;
  for (auto it = node_ids_.begin(); it != node_ids_.end(); ++it) {
    const NodeId id = *it;
    // A payload not in the cache is read from its text: only the member is
    // built, and the cache is left as it is.
    std::optional<PayloadPeek> peek = payloads_.peek(id);
    if (!peek) continue;
    if (peek->value) {
      const Json& payload = *peek->value;
      // A payload that is an array, string, number or null has no members and cannot match.
      if (!payload.is_object()) continue;
      const auto& object = payload.get_ref<const Json::object_t&>();
      auto member = object.find(field);
      if (member != object.end() && json_strict_equal(member->second, value)) out.push_back(id);
      continue;
    }
    const std::optional<std::string_view> member = json_member_text(peek->text, field);
    if (!member) continue;
    // Starts as false, so a member whose text cannot be read counts as no match instead of ending
    // the scan.
    bool ok = false;
    const Json member_value = json_read_stored(*member, kMaxJsonDepth, &ok);
    if (ok && json_strict_equal(member_value, value)) out.push_back(id);
  }
  return out;
}

// ---- Index upkeep points ---------------------------------------------------------
// The property index set adds and removes a node's entries here, with the
// payload the node gets or held.

void MemTableBase::secondary_index_add(NodeId id, const Json& payload) { property_indexes_.index_node(id, payload); }
void MemTableBase::secondary_index_remove(NodeId id, const Json& payload) {
  property_indexes_.unindex_node(id, payload);
}

void MemTableBase::replace_property_indexes(PropertyIndexSet set) {
  property_indexes_ = std::move(set);
  // Cached field statistics were computed from the matches of the replaced indexes, so they must
  // not outlive them.
  invalidate_search_caches();
}

void MemTableBase::restore_unique_constraints(const std::vector<FieldList>& constraints) {
  property_indexes_.clear_unique_constraints();
  for (const FieldList& fields : constraints) {
    // An index the files gave that already proves the list is trusted
    // without reading a payload; any other list is built.
    restore_unique_constraint(property_indexes_, fields, node_source());
    // Done inside the loop so that a later list that throws does not leave caches from before the
    // lists already restored.
    invalidate_search_caches();
  }
}

// ---- MemTable<T>: construction and reads -------------------------------------------

template <typename T>
MemTable<T>::MemTable(uint64_t dim) : MemTableBase(dim), vec_pool_(dim) {}

template <typename T>
std::optional<std::span<const T>> MemTable<T>::vector_of(NodeId id) const {
  // Goes by the slot map alone and does not ask the payload directory, so an id from
  // add_loaded_slot is found even before its payload is attached.
  auto it = id_to_slot_.find(id);
  if (it == id_to_slot_.end()) return std::nullopt;
  return vec_pool_.slot(it->second);
}

template <typename T>
bool MemTable<T>::every_slot_has_vector() const {
  if (slot_count() > vec_pool_.slot_count()) return false;
  const uint64_t base_count = vec_pool_.base_count();
  if (base_count == 0) return true;
  const MappedFile* base = vec_pool_.base();
  if (base == nullptr) return false;
  uint64_t start = 0;
  uint64_t end = 0;
  // Only the last base vector is tested: with a base count of 10, that is index 9. Its end must
  // lie within the mapping, and the mapping's start must be aligned to the element width.
  if (!vec_pool_base_range(base_count - 1, vec_pool_.dim(), VecPool<T>::kWidth, start, end)) return false;
  return end <= base->size() && reinterpret_cast<uintptr_t>(base->data()) % VecPool<T>::kWidth == 0;
}

template <typename T>
std::optional<std::pair<NodeId, std::span<const T>>> MemTable<T>::vector_at_slot(uint64_t slot) const {
  if (slot >= slot_to_id_.size()) return std::nullopt;
  const NodeId id = slot_to_id_[slot];
  // Id 0 marks a free slot. The second test leaves out a node whose slot is loaded but whose
  // payload is not attached yet.
  if (id == 0 || !contains_node(id)) return std::nullopt;
  std::optional<std::span<const T>> view = vec_pool_.slot(slot);
  if (!view) return std::nullopt;
  return std::pair(id, *view);
}

template <typename T>
bool MemTable<T>::read_slot_f32(uint64_t slot, std::vector<float>& out) const {
  auto found = vector_at_slot(slot);
  if (!found) return false;
  widen_to_f32(found->second, out);
  return true;
}

// The header declares these three instantiations extern, so other units rely on the code emitted
// here. A further element type needs a line in both places.
template class MemTable<float>;
template class MemTable<F16>;
template class MemTable<uint64_t>;

}  // namespace zorvanedb
