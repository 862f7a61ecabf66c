// MemTable: edges and adjacency (out-edge lists, in-degree map, incoming
// index, label directory) and the graph-block view.
#include "storage/memtable/memtable.hpp"

#include "common/block_lookup.hpp"
#include "common/error.hpp"
#include "common/hash_prefetch.hpp"
#include "common/log.hpp"
#include "common/radix_sort.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace zorvanedb {

namespace {

// Out-edge lists at least this long are not scanned for the (target, label)
// of a new edge (see link_edge).
constexpr size_t kEdgeListScanLimit = 64;
// Up to this many labels, whether src links to dst under another label is
// asked of each label's pair list.
constexpr size_t kLabelProbeLimit = 8;

// Up to this many labels, a label is found in the directory by comparing
// it with each one rather than by hashing its text: most graphs have a
// handful of labels, and the hash of a short text costs more than a few
// length checks and one comparison.
constexpr size_t kLabelScanLimit = 4;

template <class Directory>
auto find_label(Directory& labels, std::string_view label) -> decltype(labels.begin()) {
  if (labels.size() > kLabelScanLimit) return labels.find(label);
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (it->first == label) return it;
  }
  return labels.end();
}

void lower_in_degree(HashMap<NodeId, uint64_t>& in_degree, NodeId id, uint64_t by) {
  auto it = in_degree.find(id);
  if (it == in_degree.end()) return;
  it->second = it->second > by ? it->second - by : 0;
}

void erase_source(HashMap<NodeId, SourceList>& incoming, NodeId target,
                  NodeId source) {
  auto it = incoming.find(target);
  if (it == incoming.end()) return;
  SourceList& sources = it->second;
  sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

}  // namespace

// ---- LabelPairList ---------------------------------------------------------------------

uint64_t LabelPairList::hash_of(const NodePair& pair) {
  // Seeded per process, as the hash maps: node ids are caller-chosen.
  return absl::Hash<NodePair>{}(pair);
}

size_t LabelPairList::find_entry(const NodePair& pair, uint64_t hash) const {
  if (index_.empty()) return kAbsent;
  const size_t mask = index_.size() - 1;
  const uint64_t tag = tag_of(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t e = index_[i];
    if (e == 0) return kAbsent;
    if ((e & ~kSlotMask) == tag && slots_[(e & kSlotMask) - 1] == pair) return i;
  }
}

// `index` must be all empty (zero) on entry.
void LabelPairList::fill_index(std::vector<uint64_t, LargeBlockAllocator<uint64_t>>& index) const {
  const size_t mask = index.size() - 1;
  for (size_t slot = 0; slot < slots_.size(); ++slot) {
    const NodePair& p = slots_[slot];
    if (p.first == 0) continue;
    const uint64_t hash = hash_of(p);
    size_t i = hash & mask;
    while (index[i] != 0) i = (i + 1) & mask;
    index[i] = tag_of(hash) | (slot + 1);
  }
}

bool LabelPairList::append(const NodePair& pair) {
  const uint64_t hash = hash_of(pair);
  // One walk of the probe run: it ends at the pair's entry, or at the empty
  // entry where the pair goes (deletions shift entries back and leave no
  // markers, so no listed pair lies beyond an empty entry).
  size_t free_entry = kAbsent;
  if (!index_.empty()) {
    const size_t mask = index_.size() - 1;
    const uint64_t tag = tag_of(hash);
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const uint64_t e = index_[i];
      if (e == 0) {
        free_entry = i;
        break;
      }
      if ((e & ~kSlotMask) == tag && slots_[(e & kSlotMask) - 1] == pair) return false;
    }
  }
  // Slot numbers must fit their bits (16 bytes a slot: far beyond memory).
  if (slots_.size() + 1 >= kSlotMask) throw std::bad_alloc();
  if (2 * (live_ + 1) > index_.size()) {
    // Grown at half full. Everything that can fail comes first; the new
    // index starts all empty.
    const size_t size = std::max(kMinIndexSize, 2 * index_.size());
    std::vector<uint64_t, LargeBlockAllocator<uint64_t>> bigger(size);
    slots_.push_back(pair);
    fill_index(bigger);
    index_.swap(bigger);
    ++live_;
    return true;
  }
  slots_.push_back(pair);
  index_[free_entry] = tag_of(hash) | slots_.size();
  ++live_;
  return true;
}

bool LabelPairList::remove(const NodePair& pair) {
  size_t i = find_entry(pair, hash_of(pair));
  if (i == kAbsent) return false;
  slots_[(index_[i] & kSlotMask) - 1] = NodePair{0, 0};
  // Backward-shift deletion: an entry after the freed one moves into it
  // unless its home position lies cyclically in (i, j], so that every
  // entry stays reachable from its home without a marker for the gap.
  const size_t mask = index_.size() - 1;
  for (size_t j = (i + 1) & mask; index_[j] != 0; j = (j + 1) & mask) {
    const size_t home = hash_of(slots_[(index_[j] & kSlotMask) - 1]) & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    index_[i] = index_[j];
    i = j;
  }
  index_[i] = 0;
  --live_;
  if (live_ == 0) {
    slots_.clear();
  } else if (slots_.size() - live_ > live_ && slots_.size() > 16) {
    compact();
  }
  return true;
}

void LabelPairList::compact() {
  size_t out = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].first == 0) continue;
    slots_[out++] = slots_[i];
  }
  slots_.resize(out);
  // The entries name slots, which have moved.
  std::fill(index_.begin(), index_.end(), 0);
  fill_index(index_);
}

std::vector<NodePair> LabelPairList::pairs() const {
  std::vector<NodePair> out;
  out.reserve(live_);
  for_each([&](const NodePair& p) { out.push_back(p); });
  return out;
}

// ---- writes ----------------------------------------------------------------------------

void MemTableBase::check_add_edge(NodeId src, NodeId dst, std::string_view label, float weight,
                                  const Json& metadata) const {
  check_edge_endpoints(src, dst);
  check_edge_values(label, weight, metadata);
}

void MemTableBase::check_edge_values(std::string_view label, float weight, const Json& metadata) {
  if (!std::isfinite(weight)) throw DatabaseError::invalid_input(kEdgeWeightNotFinite);
  if (label.size() > kMaxEdgeLabelBytes) throw DatabaseError::invalid_input(kEdgeLabelTooLong);
  check_json_depth(metadata);
}

void MemTableBase::expect_edge(NodeId src, NodeId dst, std::string_view label) const {
  // The list of the open batch's current run is at hand already.
  if (!edge_batch_open_ || src != run_source_) hash_prefetch(out_edges_, src);
  // An open batch updates the target's entries at its end.
  if (!edge_batch_open_) {
    hash_prefetch(in_degree_, dst);
    hash_prefetch(incoming_, dst);
  }
  if (auto it = find_label(labels_, label); it != labels_.end()) it->second.expect(NodePair{src, dst});
  // An open batch counts its statistics at its end.
  if (!edge_batch_open_) graph_stats_.expect_edge(src, dst, label);
}

void MemTableBase::add_edge(NodeId src, NodeId dst, std::string label, float weight, Json metadata) {
  check_add_edge(src, dst, label, weight, metadata);
  link_edge(src, dst, std::move(label), weight, std::move(metadata), /*loading=*/false);
}

void MemTableBase::add_checked_edge(NodeId src, NodeId dst, std::string&& label, float weight, Json&& metadata,
                                    size_t run_records) {
  link_edge(src, dst, std::move(label), weight, std::move(metadata), /*loading=*/false, run_records);
}

void MemTableBase::begin_edge_batch() {
  end_edge_batch();
  edge_batch_open_ = true;
  run_list_ = nullptr;
  run_source_ = 0;
}

void MemTableBase::end_edge_batch() {
  if (!edge_batch_open_) return;
  edge_batch_open_ = false;
  run_list_ = nullptr;
  run_source_ = 0;
  // The batch is over whatever the count does; the buffers keep their room
  // for the next one.
  struct Clear {
    MemTableBase& store;
    ~Clear() {
      store.batch_edges_.clear();
      store.batch_adds_source_.clear();
      store.batch_in_applied_ = 0;
      store.batch_labels_.clear();
      store.batch_label_ids_.clear();
    }
  } clear{*this};
  if (batch_edges_.empty()) return;
  clear_field_stats_cache();
  // When no edge reached the targets before, this last step sorts the
  // whole batch by target: the statistics take that order as it is.
  const bool sorted_whole = batch_in_applied_ == 0;
  apply_batch_in_edges();
  if (sorted_whole) {
    batch_targets_.resize(batch_in_order_.size());
    for (size_t i = 0; i < batch_in_order_.size(); ++i) batch_targets_[i] = batch_in_order_[i].first;
  }
  std::unique_lock lock(graph_stats_mutex_);
  if (sorted_whole) {
    graph_stats_.add_edges(batch_edges_, batch_labels_, batch_targets_);
  } else {
    graph_stats_.add_edges(batch_edges_, batch_labels_);
  }
}

void MemTableBase::apply_batch_in_edges() {
  const size_t from = batch_in_applied_;
  const size_t count = batch_edges_.size() - from;
  if (count == 0) return;
  // Grouped by target, each group in edge order: one lookup per target and
  // the same entries as edge by edge. The targets' entries are searched a
  // block at a time (update_in_blocks).
  std::vector<std::pair<NodeId, uint32_t>>& order = batch_in_order_;
  order.resize(count);
  for (size_t i = 0; i < count; ++i) order[i] = {batch_edges_[from + i].dst, static_cast<uint32_t>(from + i)};
  // Stable by target over edge order: the order of sorting the pairs whole.
  radix_sort_by_key(order, batch_in_scratch_, [](const std::pair<NodeId, uint32_t>& p) { return p.first; });
  // Each target with the range of its group in `order`.
  using Group = InEdgeGroup;
  std::vector<Group>& groups = batch_in_groups_;
  groups.clear();
  for (size_t i = 0; i < count;) {
    size_t end = i + 1;
    while (end < count && order[end].first == order[i].first) ++end;
    groups.push_back(Group{order[i].first, i, end});
    i = end;
  }
  const auto target = [](const Group& g) { return g.target; };
  update_in_blocks(in_degree_, std::span<const Group>(groups), target,
                   [](const Group& g, uint64_t& degree) { degree += g.end - g.begin; });
  update_in_blocks(incoming_, std::span<const Group>(groups), target, [&](const Group& g, SourceList& sources) {
    for (size_t k = g.begin; k < g.end; ++k) {
      const uint32_t e = order[k].second;
      if (batch_adds_source_[e] != 0) sources.push_back(batch_edges_[e].src);
    }
  });
  batch_in_applied_ = batch_edges_.size();
}

uint32_t MemTableBase::batch_label_id(std::string_view label) {
  // Runs of one label are the common case: the last label is compared
  // before the table is asked.
  if (!batch_edges_.empty()) {
    const uint32_t last = batch_edges_.back().label;
    if (batch_labels_[last] == label) return last;
  }
  std::string key(label);
  if (auto it = batch_label_ids_.find(key); it != batch_label_ids_.end()) return it->second;
  // The label goes in first: a failed table insert leaves only an unused
  // label behind.
  const auto id = static_cast<uint32_t>(batch_labels_.size());
  batch_labels_.push_back(key);
  batch_label_ids_.emplace(std::move(key), id);
  return id;
}

void MemTableBase::reserve_loaded_edges(uint64_t records) {
  if (records != 0 && records <= SIZE_MAX) (void)edge_arena_.open_for_loading(static_cast<size_t>(records));
}

void MemTableBase::add_loaded_edge(NodeId src, EdgeRecord&& edge, size_t run_records) {
  // add_edge's checks in its order. The endpoints are looked up in the
  // node-id set, which the loader fills before the edges (the payloads of
  // a slot directory are attached after them) and which is far smaller and
  // quicker to probe than the payload directory.
  if (!node_ids_.contains(src)) throw DatabaseError(err::NodeNotFound{src});
  if (!node_ids_.contains(edge.target)) throw DatabaseError(err::NodeNotFound{edge.target});
  check_edge_values(edge.label, edge.weight, edge.metadata);
  link_edge(src, edge.target, std::move(edge.label), edge.weight, std::move(edge.metadata), /*loading=*/true,
            run_records);
}

void MemTableBase::finish_loaded_edges() {
  edge_arena_.close_loading();
  flat_adjacency_.invalidate();
  std::vector<DegreeEntry> out_degrees;
  out_degrees.reserve(out_edges_.size());
  for (const auto& [id, list] : out_edges_) out_degrees.push_back({id, list.size()});
  std::vector<DegreeEntry> in_degrees;
  in_degrees.reserve(in_degree_.size());
  for (const auto& [id, count] : in_degree_) in_degrees.push_back({id, count});
  // Each (source, target) pair of a label is one edge: an out-edge list
  // holds a (target, label) pair once.
  LabelStatsMap labels;
  for (const auto& [label, pairs] : labels_) {
    TrackedLabelStats& stats = labels.emplace(label, TrackedLabelStats{}).first->second;
    stats.edge_count = pairs.size();
    pairs.for_each([&stats](const NodePair& p) {
      stats.add_source(p.first, 1);
      stats.add_target(p.second, 1);
    });
  }
  std::unique_lock lock(graph_stats_mutex_);
  graph_stats_.add_loaded_edges(out_degrees, in_degrees, std::move(labels));
}

EdgeList& MemTableBase::run_list_for(NodeId src, size_t run_records) {
  if (src == run_source_ && run_list_ != nullptr) return *run_list_;
  // Forgotten first, so that a failure below leaves no stale run behind.
  run_list_ = nullptr;
  run_source_ = 0;
  EdgeList& list = out_edges_.try_emplace(src, EdgeListAllocator(&edge_arena_)).first->second;
  const size_t run = std::max<size_t>(run_records, 1);
  if (run > 1 && list.capacity() - list.size() < run) {
    // Room for the run in one step, never less than doubling: a source
    // written a few links at a time still grows its list geometrically.
    list.reserve(std::max(list.size() + run, 2 * list.capacity()));
  }
  // The bound of the list's targets, read once for the run when that costs
  // no more than the scans it may spare (a short list, or a run long beside
  // its list).
  run_bound_known_ = list.empty() || (run > 1 && list.size() <= std::max(kEdgeListScanLimit, 4 * run));
  run_target_bound_ = 0;
  if (run_bound_known_) {
    for (const EdgeRecord& edge : list) run_target_bound_ = std::max(run_target_bound_, edge.target);
  }
  run_list_ = &list;
  run_source_ = src;
  return list;
}

void MemTableBase::link_edge(NodeId src, NodeId dst, std::string&& label, float weight, Json&& metadata,
                             bool loading, size_t run_records) {
  // Every list is made with the arena's allocator: it takes room from the
  // arena only while a load has it open, else it is the plain heap. An open
  // batch keeps the list of its current run of links from one source.
  const bool in_run = edge_batch_open_ && !loading;
  EdgeList& list = in_run ? run_list_for(src, run_records)
                          : out_edges_.try_emplace(src, EdgeListAllocator(&edge_arena_)).first->second;
  if (!in_run && run_records != 0) list.reserve(list.size() + run_records);
  // Every target in the list is below dst: src has no edge to dst at all,
  // whatever the label (the common case of a run of links written in
  // ascending target order), so no search below can find one.
  const bool beyond_list = in_run && run_bound_known_ && dst > run_target_bound_;

  // Edges are identified by (target, label); an existing one is updated in
  // place. Also needed: whether src already links to dst under some other
  // label (then src is already among dst's incoming sources). A short list
  // is scanned for both. A long one is not, since loading a hub's edges one
  // by one would scan it once per edge: the label directory lists (src,
  // dst) under a label exactly while that edge exists, and the incoming
  // index lists src for dst exactly while src has an edge to dst.
  auto label_it = find_label(labels_, label);
  LabelPairList* pairs = label_it == labels_.end() ? nullptr : &label_it->second;
  EdgeRecord* existing = nullptr;
  bool links_to_dst = false;
  // Whether the probe of a long list has already listed (src, dst) under
  // the label: one probe of the label's pairs both asks whether the edge
  // exists and, when it does not, lists the pair of the new edge.
  bool pair_appended = false;
  bool pair_listed = false;
  if (list.size() >= kEdgeListScanLimit && pairs != nullptr) {
    pair_appended = pairs->append(NodePair{src, dst});
    pair_listed = !pair_appended;
  }
  if (beyond_list) {
    // The many-label branch below brings the batch's in-edges up to date
    // first; it still does, so that the tables change at the same points.
    if (list.size() >= kEdgeListScanLimit && !pair_listed && labels_.size() > kLabelProbeLimit) {
      apply_batch_in_edges();
    }
  } else if (list.size() < kEdgeListScanLimit) {
    for (EdgeRecord& edge : list) {
      if (edge.target != dst) continue;
      if (edge.label != label) {
        links_to_dst = true;
        continue;
      }
      existing = &edge;
      break;
    }
  } else if (pair_listed) {
    for (EdgeRecord& edge : list) {
      if (edge.target == dst && edge.label == label) {
        existing = &edge;
        break;
      }
    }
  } else if (labels_.size() <= kLabelProbeLimit) {
    for (const auto& [other, other_pairs] : labels_) {
      if (other != label && other_pairs.contains(NodePair{src, dst})) {
        links_to_dst = true;
        break;
      }
    }
  } else {
    // Many labels: the shorter of dst's sources and src's list (which an
    // open batch brings up to date first).
    apply_batch_in_edges();
    auto in = incoming_.find(dst);
    if (in != incoming_.end() && in->second.size() < list.size()) {
      links_to_dst = std::find(in->second.begin(), in->second.end(), src) != in->second.end();
    } else {
      links_to_dst = std::any_of(list.begin(), list.end(), [&](const EdgeRecord& e) { return e.target == dst; });
    }
  }
  if (existing != nullptr) {
    EdgeRecord& edge = *existing;
    bool changed = false;
    if (edge.weight != weight) {  // -0.0 over 0.0 compares equal and stays
      edge.weight = weight;
      changed = true;
    }
    if (!json_strict_equal(edge.metadata, metadata)) {
      edge.metadata = std::move(metadata);
      changed = true;
    }
    if (changed) {
      flat_adjacency_.note_edge(src, dst);
      bump_mutation();
    }
    return;
  }

  if (!edge_batch_open_) {
    ++in_degree_[dst];
    SourceList& sources = incoming_[dst];
    if (!links_to_dst) sources.push_back(src);
  }
  if (pair_appended) {
    ++label_pairs_;
  } else {
    if (pairs == nullptr) pairs = &labels_.emplace(label, LabelPairList{}).first->second;
    if (pairs->append(NodePair{src, dst})) ++label_pairs_;
  }
  if (edge_batch_open_) {
    // The target's in-degree and sources follow at the batch's end.
    const uint32_t label_id = batch_label_id(label);
    // Kept aligned with batch_edges_ even after a failed push.
    batch_adds_source_.resize(batch_edges_.size());
    batch_adds_source_.push_back(links_to_dst ? 0 : 1);
    batch_edges_.push_back(CountedEdge{src, dst, label_id});
  } else if (!loading) {
    // A store being loaded counts its edges once they are all in
    // (finish_loaded_edges).
    std::unique_lock lock(graph_stats_mutex_);
    graph_stats_.add_edge(src, dst, label);
  }
  // Built in its place in the list: no record to move in and destroy.
  list.emplace_back(std::move(label), std::move(metadata), dst, weight);
  if (in_run && run_bound_known_) run_target_bound_ = std::max(run_target_bound_, dst);
  ++in_memory_edges_;
  if (!loading) flat_adjacency_.note_edge(src, dst);
  raise_graph_stats_version();
  // An open batch clears the cache once, at its end (no reader can fill it
  // while the writer holds the store).
  if (!loading && !edge_batch_open_) clear_field_stats_cache();
  bump_mutation();
}

void MemTableBase::remove_edge_label(NodeId src, NodeId dst, std::string_view label) {
  auto it = out_edges_.find(src);
  if (it == out_edges_.end()) {
    if (contains_node(src)) return;
    throw DatabaseError(err::NodeNotFound{src});
  }
  EdgeList& list = it->second;
  bool other_label_to_dst = false;
  const size_t before = list.size();
  std::erase_if(list, [&](const EdgeRecord& e) {
    if (e.target != dst) return false;
    if (e.label == label) return true;
    other_label_to_dst = true;
    return false;
  });
  const uint64_t removed = before - list.size();
  if (removed == 0) return;
  in_memory_edges_ -= removed;
  flat_adjacency_.note_edge(src, dst);

  lower_in_degree(in_degree_, dst, removed);
  if (auto label_it = labels_.find(label); label_it != labels_.end()) {
    if (label_it->second.remove(NodePair{src, dst})) --label_pairs_;
  }
  if (!other_label_to_dst) erase_source(incoming_, dst, src);
  for (uint64_t i = 0; i < removed; ++i) {
    std::unique_lock lock(graph_stats_mutex_);
    graph_stats_.remove_edge(src, dst, label);
  }
  raise_graph_stats_version();
  clear_field_stats_cache();
  bump_mutation();
}

void MemTableBase::remove_edges_between(NodeId src, NodeId dst) {
  auto it = out_edges_.find(src);
  if (it == out_edges_.end()) {
    if (contains_node(src)) return;
    throw DatabaseError(err::NodeNotFound{src});
  }
  EdgeList& list = it->second;
  std::vector<std::string> removed_labels;
  for (const EdgeRecord& e : list) {
    if (e.target == dst) removed_labels.push_back(e.label);
  }
  if (removed_labels.empty()) return;
  for (const std::string& label : removed_labels) {
    if (auto label_it = labels_.find(label); label_it != labels_.end()) {
      if (label_it->second.remove(NodePair{src, dst})) --label_pairs_;
    }
  }
  std::erase_if(list, [dst](const EdgeRecord& e) { return e.target == dst; });
  in_memory_edges_ -= removed_labels.size();
  flat_adjacency_.note_edge(src, dst);
  lower_in_degree(in_degree_, dst, removed_labels.size());
  erase_source(incoming_, dst, src);
  for (const std::string& label : removed_labels) {
    std::unique_lock lock(graph_stats_mutex_);
    graph_stats_.remove_edge(src, dst, label);
  }
  raise_graph_stats_version();
  clear_field_stats_cache();
  bump_mutation();
}

// ---- reads -----------------------------------------------------------------------------

const EdgeList* MemTableBase::out_edges(NodeId id) const {
  if (auto it = out_edges_.find(id); it != out_edges_.end()) return &it->second;
  if (graph_blocks_) return graph_blocks_->edges_of(id);
  return nullptr;
}

std::span<const NodeId> MemTableBase::incoming_sources(NodeId id) const {
  if (auto it = incoming_.find(id); it != incoming_.end()) return it->second;
  if (graph_blocks_ && !graph_blocks_->incoming_directory_empty()) {
    if (const std::vector<NodeId>* sources = graph_blocks_->incoming_sources(id)) return *sources;
  }
  return {};
}

std::vector<IncomingEdge> MemTableBase::incoming_edges(NodeId id,
                                                       std::optional<std::string_view> label) const {
  std::vector<IncomingEdge> out;
  for (NodeId source : incoming_sources(id)) {
    const EdgeList* edges = out_edges(source);
    if (edges == nullptr) continue;
    for (const EdgeRecord& e : *edges) {
      if (e.target != id) continue;
      if (label && e.label != *label) continue;
      out.push_back(IncomingEdge{source, id, e.label, e.weight, e.metadata});
    }
  }
  if (out.size() > 1) {
    std::stable_sort(out.begin(), out.end(), [](const IncomingEdge& a, const IncomingEdge& b) {
      if (a.source_id != b.source_id) return a.source_id < b.source_id;
      return a.label < b.label;
    });
  }
  return out;
}

std::optional<uint64_t> MemTableBase::in_degree(NodeId id) const {
  auto it = in_degree_.find(id);
  if (it == in_degree_.end()) return std::nullopt;
  return it->second;
}

const LabelPairList* MemTableBase::label_pairs(std::string_view label) const {
  auto it = labels_.find(label);
  return it == labels_.end() ? nullptr : &it->second;
}

// ---- graph-block view ------------------------------------------------------------------

void MemTableBase::attach_graph_blocks(const std::string& main_path) {
  // The edges held now are the ones the main file gave the store (plus those
  // of a view attached before, which is about to be replaced): a sidecar
  // flushed with that main file has as many.
  const uint64_t edges_now = in_memory_edges_ + (graph_blocks_ ? graph_blocks_->total_edges() : 0);
  GraphBlockLoad loaded = load_graph_block_sidecar(main_path, node_count(), edges_now);
  if (loaded.mismatch) {
    // Written with other files: the main file's edges stay in use.
    log::emit(log::Level::Warn, log::kFileFormat,
              "图块 sidecar 与主文件不匹配，已忽略 (Graph block sidecar does not match its main file; ignored)",
              {{"field", loaded.mismatch->field},
               {"sidecar", std::to_string(loaded.mismatch->in_sidecar)},
               {"main", std::to_string(loaded.mismatch->in_main)}});
    return;
  }
  if (!loaded.view) return;
  std::unique_ptr<GraphBlockSidecar> view = std::move(loaded.view);
  out_edges_.clear();
  // No list is left that took room from the arena.
  edge_arena_.release();
  incoming_.clear();
  labels_.clear();
  in_degree_.clear();
  in_memory_edges_ = 0;
  label_pairs_ = 0;
  // In-degrees count edges. Edges are identified by (source, target,
  // label) and the view's label directory lists each such pair once under
  // its label, so the pairs into a node count its edges without decoding a
  // single block.
  for (const auto& [label, pairs] : view->label_directory()) {
    for (const NodePair& p : pairs) {
      if (node_ids_.contains(p.second)) ++in_degree_[p.second];
    }
  }
  graph_blocks_ = std::move(view);
  flat_adjacency_.invalidate();
  rebuild_graph_stats();
}

}  // namespace zorvanedb

namespace zorvanedb {

EdgeRepairCounts MemTableBase::repair_edge_indexes() {
  EdgeRepairCounts counts;
  flat_adjacency_.invalidate();
  in_memory_edges_ = 0;
  for (auto it = out_edges_.begin(); it != out_edges_.end();) {
    EdgeList& list = it->second;
    if (!contains_node(it->first)) {
      counts.removed_dangling += list.size();
      out_edges_.erase(it++);
      continue;
    }
    std::set<std::pair<NodeId, std::string_view>> seen;
    EdgeList kept;
    kept.reserve(list.size());
    for (EdgeRecord& e : list) {
      if (!contains_node(e.target)) {
        ++counts.removed_dangling;
      } else if (seen.count({e.target, e.label}) != 0) {
        ++counts.removed_duplicates;
      } else {
        kept.push_back(std::move(e));
        seen.emplace(kept.back().target, kept.back().label);
      }
    }
    if (kept.empty()) {
      out_edges_.erase(it++);
      continue;
    }
    list = std::move(kept);
    in_memory_edges_ += list.size();
    ++it;
  }

  in_degree_.clear();
  incoming_.clear();
  labels_.clear();
  std::map<std::string, std::vector<NodePair>, std::less<>> pairs;
  for (const auto& [source, list] : out_edges_) {
    for (const EdgeRecord& e : list) {
      ++in_degree_[e.target];
      SourceList& sources = incoming_[e.target];
      if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
      pairs[e.label].emplace_back(source, e.target);
    }
  }
  for (auto& [target, sources] : incoming_) std::sort(sources.begin(), sources.end());
  label_pairs_ = 0;
  for (auto& [label, list] : pairs) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    LabelPairList& directory = labels_[label];
    for (const NodePair& p : list) directory.append(p);
    label_pairs_ += list.size();
  }
  rebuild_graph_stats();
  bump_mutation();
  return counts;
}

}  // namespace zorvanedb
