#include "query/exec/pattern_matching.hpp"

#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "common/hash_prefetch.hpp"
#include "common/json_prefetch.hpp"
#include "graph/traversal_scratch.hpp"
#include "query/eval/node_view.hpp"
#include "query/exec/match_neighbours.hpp"
#include "storage/memtable/flat_adjacency.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

DatabaseError match_step_budget_error(uint64_t budget) {
  return err::QueryExecution{fmt::format("Query exceeded budget of {} steps", budget)};
}

namespace {

std::optional<size_t> slot_index(const MatchBinding& binding, const std::string& name) {
  for (const auto& [var, slot] : binding.variables) {
    if (var == name) return slot;
  }
  return std::nullopt;
}

// One node on the current path of a hop range.
struct Level {
  explicit Level(NodeId n) : node(n) {}
  NodeId node = 0;
  bool handed = false;  // the rest of the pattern was matched at this node
  bool listed = false;  // `neighbours` holds the node's neighbour list
  std::vector<NodeId> neighbours;
  size_t next = 0;
};

// The walk of one edge element after its node element `element` was bound.
struct Frame {
  size_t element = 0;
  std::optional<size_t> bound_slot;  // the slot this element bound, cleared when the frame ends
  bool range = false;
  // Single hop.
  std::vector<NodeId> neighbours;
  size_t next = 0;
  // Hop range: the current path (levels[0] is the hop's start) and its nodes.
  uint64_t min_hops = 0;
  uint64_t max_hops = 0;
  std::vector<Level> levels;
  HashSet<NodeId> on_path;
};

// Hop ranges up to this many edges test "on the path" by scanning the path;
// longer ones keep a set.
constexpr uint64_t kScannedPathLength = 8;

thread_local uint64_t folding_off_on_this_thread = 0;
thread_local uint64_t flat_count_off_on_this_thread = 0;

// The number of end nodes of the last start this thread folded: a size hint
// for the next one's scratch, taken up to the bound.
thread_local size_t last_folded_ends = 0;
constexpr size_t kExpectedEndsBound = size_t{1} << 14;

// One end node of the folded paths of a start: its id and the sequence
// number of its last row.
struct FoldedEnd {
  NodeId id = 0;  // while counting, the key the count uses (see list_count_neighbours)
  uint64_t last = 0;
  uint64_t rows = 0;  // rows of this end node
};

// ends_ of a Walker by id, kept by the thread from start to start: an
// open-addressed table of (id, place in ends_ + 1, round), at most half
// full, whose slot is free unless its round is the current one. So a new
// start empties it by counting a round, and a table that grew for one start
// serves the next without growing again (up to kKeptEndSlots slots: a
// larger one is given back when its start ends). A Walker made while
// another on the same thread still lives gets a table of its own
// (ThreadKept), so one's round never empties the other's.
struct EndSlot {
  NodeId id = 0;
  size_t place = 0;
  uint64_t round = 0;
};
// One node on the current path of the folding's count.
struct CountLevel {
  NodeId node = 0;
  size_t begin = 0;  // its neighbours are buffer[begin, end)
  size_t next = 0;
  size_t end = 0;
};

// A count on the flat adjacency keys its end nodes by node index, below the
// view's size: for a view of up to kDirectEndNodes nodes the table is then
// a direct one, a mark per index, (round << kMarkPlaceBits | place in
// ends_), free unless its round is the current one; it is kept by the
// thread as the slots are and grows with the view, so it costs 4 bytes a
// node of the largest such view the thread counted on. Four bytes rather
// than eight: the count reads a mark at every path, in no order, and a
// table half the size stays in the nearer caches for the graphs it serves.
//
// The table also keeps the rest of the folding's scratch, so that a start
// finds the room the earlier ones made (each list up to kKeptEndSlots
// entries; a longer one is given back when its start ends).
struct EndTable {
  std::vector<EndSlot> slots;
  unsigned bits = 0;
  uint64_t round = 0;  // 0 is no round: a fresh slot is free
  std::vector<uint32_t> marks;
  uint32_t mark_round = 0;  // 0 is no round: a fresh mark is free
  std::vector<FoldedEnd> ends;
  std::vector<CountLevel> levels;
  std::vector<NodeId> buffer;
  std::vector<size_t> order;
  std::vector<size_t> end_of_row;
  std::vector<NodeId> read_ids;
  std::vector<uint8_t> ends_vector;
  std::vector<uint64_t> ends_edges;
  // A walk that makes records: the borrowed values of a chunk of reads (see
  // read_end_records).
  std::vector<const Json*> read_values;
};
constexpr size_t kKeptEndSlots = size_t{1} << 13;
// A direct table's end nodes are distinct indices below its view's size, so
// a place in ends_ holds in kMarkPlaceBits bits; the round takes the rest.
constexpr unsigned kMarkPlaceBits = 21;
constexpr size_t kDirectEndNodes = size_t{1} << kMarkPlaceBits;
constexpr uint32_t kMarkPlaceMask = (uint32_t{1} << kMarkPlaceBits) - 1;
constexpr uint32_t kMarkRounds = uint32_t{1} << (32 - kMarkPlaceBits);  // rounds 1 .. kMarkRounds - 1

template <typename T>
class Walker {
 public:
  explicit Walker(MatchState<T>& state) : s_(state) {}

  bool step(size_t element, NodeId node) {
    visit(element, node);
    return run();
  }

  bool expand(size_t element, NodeId node) {
    push_edge(element, node, std::nullopt, true);
    return run();
  }

 private:
  void count_step() {
    if (++s_.steps > s_.step_budget) throw match_step_budget_error(s_.step_budget);
  }

  void visit(size_t element, NodeId node) {
    count_step();
    const NodePattern& pattern_node = s_.pattern.nodes[element];
    const std::optional<size_t> slot = s_.element_slots[element];
    if (slot) {
      const std::optional<NodeId>& held = s_.binding.slots[*slot];
      if (held && *held != node) return;  // one name, one node
    }
    if (pattern_node.filter && !filter_matches_node(*pattern_node.filter, node, s_.store)) return;
    std::optional<size_t> bound;
    if (slot && !s_.binding.slots[*slot]) {
      s_.binding.slots[*slot] = node;
      bound = slot;
    }
    if (element == s_.pattern.edges.size()) {
      complete();
      if (bound) s_.binding.slots[*bound].reset();
      return;
    }
    if (element == 0 && s_.fold_distinct_ends && fold_distinct_ends(node)) {
      if (bound) s_.binding.slots[*bound].reset();
      return;
    }
    push_edge(element, node, bound, s_.pattern.edges[element].hop_range.has_value());
  }

  void push_edge(size_t element, NodeId node, std::optional<size_t> bound, bool range) {
    const EdgePattern& edge = s_.pattern.edges[element];
    Frame frame;
    frame.element = element;
    frame.bound_slot = bound;
    frame.range = range;
    if (!range) {
      frame.neighbours = match_neighbours(s_.store, node, edge.labels, edge.direction);
    } else {
      const HopRange hops = edge.hop_range.value_or(HopRange{1, 1});
      frame.min_hops = hops.min;
      frame.max_hops = hops.max;
      frame.on_path.insert(node);
      frame.levels.emplace_back(node);
    }
    frames_.push_back(std::move(frame));
  }

  // The row of the current binding; `read(id)` gives the payload of each
  // bound output variable's node.
  template <typename Read>
  QueryRow binding_row(Read&& read) {
    QueryRow row;
    for (size_t j = 0; j < s_.outputs.size(); ++j) {
      const std::optional<size_t> slot = s_.output_slots[j];
      if (!slot) continue;
      const std::optional<NodeId> id = s_.binding.slots[*slot];
      if (!id) continue;
      PayloadRef payload = read(*id);
      if (!payload) continue;
      std::optional<NodeView> view = materialize_node_view(*id, std::move(payload), s_.store);
      if (!view) continue;
      row.insert(s_.outputs[j], ResultValue::node(std::move(*view)));
    }
    return row;
  }

  // binding_row in record form: the folding's rows carry only the end node
  // (element 1), read as binding_row reads it when it is an output.
  EndRecord end_record() {
    EndRecord record;
    const std::optional<size_t> slot = s_.element_slots[1];
    if (!slot || std::find(s_.output_slots.begin(), s_.output_slots.end(), slot) == s_.output_slots.end()) {
      return record;
    }
    const std::optional<NodeId> id = s_.binding.slots[*slot];
    if (!id) return record;
    record.id = *id;
    MatchEndRecords& ends = *s_.end_records;
    PayloadRef kept;
    const Json* payload = s_.store.payloads().get_borrowed(*id, ends.borrow, kept);
    if (kept) ends.kept.push_back(std::move(kept));
    if (payload != nullptr && s_.store.vector_of(*id).has_value()) {
      record.payload = payload;
      if (!ends.field.empty()) record.carry(payload_member(*payload, ends.field));
    }
    return record;
  }

  void complete() {
    if (s_.where && !eval_predicate_on_binding(*s_.where, s_.binding, s_.store)) return;
    if (s_.end_records != nullptr) {
      s_.end_records->records.push_back(end_record());
    } else {
      s_.rows.push_back(binding_row([this](NodeId id) { return s_.store.payloads().get(id); }));
    }
    if (s_.made_rows() + s_.folded_rows >= s_.fetch_limit) {
      stopped_ = true;
      // The caller sees as many rows as the walk made (see Folding).
      if (s_.end_records != nullptr) {
        s_.end_records->records.resize(s_.end_records->records.size() + s_.folded_rows);
      } else {
        s_.rows.resize(s_.rows.size() + s_.folded_rows);
      }
      s_.folded_rows = 0;
    }
  }

  bool on_count_path(NodeId node) const {
    if (!long_path_) {
      for (const CountLevel& level : levels_) {
        if (level.node == node) return true;
      }
      return false;
    }
    return count_path_.contains(node);
  }

  // Appends the neighbours of the count's node `node` (a node id, or with
  // flat_ its index there) to buffer_, as append_match_neighbours lists
  // them. The view holds a node's out records sorted by target, each with
  // its position in the stored list, a range as long as the list: placing
  // each target at its position gives the list's targets in list order,
  // from 12 bytes a record (target, label word, position) rather than the
  // stored records. A label word passes exactly the records whose label
  // text is listed (a text the view does not know is on no record); the
  // places of the records it fails are closed up afterwards.
  void list_count_neighbours(NodeId node) {
    if (flat_ == nullptr) {
      const EdgePattern& edge = s_.pattern.edges[0];
      append_match_neighbours(buffer_, s_.store, node, edge.labels, edge.direction);
      return;
    }
    const auto index = static_cast<FlatAdjacency::Index>(node);
    const std::span<const FlatAdjacency::Index> targets = flat_->out_nodes(index);
    const std::span<const uint32_t> positions = flat_->out_positions(index);
    const size_t begin = buffer_.size();
    buffer_.resize(begin + targets.size());
    NodeId* placed = buffer_.data() + begin;
    // Each listed target is noted or descended into soon: its end mark
    // starts arriving now, the whole list's at once. Prefetches change
    // nothing but timing.
    if (direct_ends_) {
      for (const FlatAdjacency::Index t : targets) __builtin_prefetch(table_.marks.data() + t);
    }
    if (flat_all_labels_) {
      for (size_t k = 0; k < targets.size(); ++k) placed[positions[k]] = targets[k];
      return;
    }
    constexpr NodeId kFailed = UINT64_MAX;  // no index is this large
    const std::span<const uint32_t> words = flat_->out_labels(index);
    bool failed = false;
    for (size_t k = 0; k < targets.size(); ++k) {
      const bool passes = flat_labels_.passes(words[k]);
      placed[positions[k]] = passes ? NodeId{targets[k]} : kFailed;
      failed = failed || !passes;
    }
    if (!failed) return;
    buffer_.erase(std::remove(buffer_.begin() + static_cast<std::ptrdiff_t>(begin), buffer_.end(), kFailed),
                  buffer_.end());
  }

  void push_count_level(NodeId node) {
    const size_t begin = buffer_.size();
    list_count_neighbours(node);
    levels_.push_back(CountLevel{node, begin, begin, buffer_.size()});
    if (long_path_) count_path_.insert(node);
    // Neighbours short of the maximum are listed in turn: start fetching
    // their out-edge entries (or ranges) now, so that those lookups overlap.
    // Prefetches change nothing but timing.
    if (levels_.size() < max_hops_) {
      if (flat_ != nullptr) {
        // The ranges of the first few; the count fetches the others' a few
        // siblings ahead (see kRangeAhead), not all at once, which would
        // crowd out the lines needed sooner.
        for (size_t i = begin; i < std::min(buffer_.size(), begin + kRangeAhead); ++i) {
          flat_->prefetch_out_range(static_cast<FlatAdjacency::Index>(buffer_[i]));
        }
      } else {
        for (size_t i = begin; i < buffer_.size(); ++i) hash_prefetch(s_.store.out_edge_map(), buffer_[i]);
      }
    }
  }

  // Whether `descents` descents making `paths` rows (D + R steps, R rows)
  // pass the rows left under the fetch limit or the steps left.
  static bool past_limits(uint64_t descents, uint64_t paths, uint64_t row_left, uint64_t step_left) {
    return paths > row_left || descents > step_left || paths > step_left - descents;
  }

  // The paths that end one edge past `node`, whose depth is the maximum:
  // counted and noted in list order as the loop would count them after
  // pushing `node` (`node` counts as on the path), without a level of their
  // own, since none of them is descended into. False as soon as the
  // budget or the fetch limit would be passed, as the loop returns.
  bool count_last_level(NodeId node, uint64_t min_hops, uint64_t& descents, uint64_t& paths, uint64_t row_left,
                        uint64_t step_left) {
    const size_t begin = buffer_.size();
    list_count_neighbours(node);
    const bool rows = levels_.size() + 1 >= min_hops;  // the depth of the ends
    for (size_t i = begin; i < buffer_.size(); ++i) {
      const NodeId end = buffer_[i];
      if (end == node || on_count_path(end)) continue;
      ++descents;
      if (rows) {
        ++paths;
        note_end(end);
      }
      if (past_limits(descents, paths, row_left, step_left)) return false;
    }
    buffer_.resize(begin);
    return true;
  }

  // The first records of the out-edge list of `node` (an outgoing walk
  // lists nothing else), fetched ahead of its listing. Prefetches change
  // nothing but timing.
  static constexpr size_t kListAhead = 2;
  // On the flat adjacency a sibling's range is fetched further ahead still,
  // so that it is at hand when its arrays are fetched.
  static constexpr size_t kRangeAhead = 6;
  static constexpr size_t kRecordLinesAhead = 8;
  void fetch_out_records(NodeId node) const {
    if (flat_ != nullptr) {
      const auto index = static_cast<FlatAdjacency::Index>(node);
      const std::span<const FlatAdjacency::Index> targets = flat_->out_nodes(index);
      if (targets.empty()) return;
      __builtin_prefetch(targets.data());
      __builtin_prefetch(flat_->out_positions(index).data());
      if (!flat_all_labels_) __builtin_prefetch(flat_->out_labels(index).data());
      return;
    }
    if (s_.pattern.edges[0].direction != EdgeDirection::Outgoing) return;
    const EdgeList* edges = s_.store.out_edges(node);
    if (edges == nullptr || edges->empty()) return;
    const char* first = reinterpret_cast<const char*>(edges->data());
    const size_t bytes = std::min(edges->size() * sizeof(EdgeRecord), kRecordLinesAhead * 64);
    for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(first + b);
  }

  // Notes a row of the end node `id` (its sequence number is the next one).
  void note_end(NodeId id) {
    const uint64_t seq = ++end_rows_;
    if (direct_ends_) {
      uint32_t& mark = table_.marks[id];
      if ((mark >> kMarkPlaceBits) == table_.mark_round) {
        FoldedEnd& end = ends_[mark & kMarkPlaceMask];
        end.last = seq;
        ++end.rows;
        return;
      }
      mark = (table_.mark_round << kMarkPlaceBits) | static_cast<uint32_t>(ends_.size());
      ends_.push_back(FoldedEnd{id, seq, 1});
      return;
    }
    if (2 * (ends_.size() + 1) > table_.slots.size()) grow_end_slots();
    const size_t mask = table_.slots.size() - 1;
    const uint64_t round = table_.round;
    for (size_t at = end_home(id);; at = (at + 1) & mask) {
      EndSlot& slot = table_.slots[at];
      if (slot.round != round) {
        slot = EndSlot{id, ends_.size() + 1, round};
        ends_.push_back(FoldedEnd{id, seq, 1});
        return;
      }
      if (slot.id == id) {
        FoldedEnd& end = ends_[slot.place - 1];
        end.last = seq;
        ++end.rows;
        return;
      }
    }
  }

  size_t end_home(NodeId id) const {
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> (64 - table_.bits));
  }

  // Empties the end nodes' table, with room for `ends` of them: a new round
  // frees every slot at once; the slots are laid anew only when there are
  // too few.
  void reset_end_slots(size_t ends) {
    unsigned bits = 8;
    while ((size_t{1} << bits) < 2 * ends) ++bits;
    const size_t size = size_t{1} << bits;
    if (table_.slots.size() < size) {
      table_.slots.assign(size, EndSlot{});
      table_.bits = bits;
    }
    ++table_.round;
  }

  // Gives back the slots and scratch lists that grew past kKeptEndSlots,
  // whichever way the folding of a start ends.
  struct EndTableTrim {
    EndTable& table;
    ~EndTableTrim() {
      if (table.slots.size() > kKeptEndSlots) {
        std::vector<EndSlot>().swap(table.slots);
        table.bits = 0;
      }
      trim(table.ends);
      trim(table.levels);
      trim(table.buffer);
      trim(table.order);
      trim(table.end_of_row);
      trim(table.read_ids);
      trim(table.ends_vector);
      trim(table.ends_edges);
      trim(table.read_values);
    }
    template <class V>
    static void trim(std::vector<V>& list) {
      if (list.capacity() > kKeptEndSlots) std::vector<V>().swap(list);
    }
  };

  void grow_end_slots() {
    std::vector<EndSlot> old(table_.slots.size() * 2);
    old.swap(table_.slots);
    ++table_.bits;
    const size_t mask = table_.slots.size() - 1;
    for (const EndSlot& slot : old) {
      if (slot.round != table_.round) continue;
      size_t at = end_home(slot.id);
      while (table_.slots[at].round == table_.round) at = (at + 1) & mask;
      table_.slots[at] = slot;
    }
  }

  // Steps 1 to 3 of the folding for the start `start` (bound to element 0,
  // its step taken). False, with nothing changed, when the paths must be
  // walked.
  bool fold_distinct_ends(NodeId start) {
    if (!s_.element_slots[1]) return false;
    const EndTableTrim trim{table_};
    const HopRange hops = *s_.pattern.edges[0].hop_range;
    const uint64_t with_start = hops.min == 0 ? 1 : 0;
    const uint64_t rows_before = s_.made_rows() + s_.folded_rows;
    if (s_.steps > s_.step_budget || rows_before >= s_.fetch_limit) return false;
    const uint64_t step_room = s_.step_budget - s_.steps;
    const uint64_t row_room = s_.fetch_limit - rows_before - 1;  // rows that leave the limit unreached
    if (step_room < with_start || row_room < with_start) return false;
    // D descents and R paths of at least max(min, 1) edges take D + R +
    // with_start steps and make R + with_start rows.
    const uint64_t step_left = step_room - with_start;
    const uint64_t row_left = row_room - with_start;

    // An outgoing walk counts on the store's flat adjacency, by node index
    // (see list_count_neighbours): the same lists in the same order, read
    // from compact arrays. A store the view cannot index is walked on its
    // records.
    flat_ = nullptr;
    NodeId start_key = start;
    if (s_.pattern.edges[0].direction == EdgeDirection::Outgoing && flat_count_off_on_this_thread == 0) {
      // The view is a cache: when it cannot be built (too many ids for its
      // indices, or no memory for it), the count reads the records.
      try {
        flat_ = &s_.store.flat_adjacency();
      } catch (const DatabaseError&) {
        flat_ = nullptr;
      } catch (const std::bad_alloc&) {
        flat_ = nullptr;
      }
      const FlatAdjacency::Index index = flat_ != nullptr ? flat_->find(start) : FlatAdjacency::kNone;
      if (index == FlatAdjacency::kNone) {
        flat_ = nullptr;
      } else {
        start_key = index;
        const std::vector<std::string>& labels = s_.pattern.edges[0].labels;
        flat_labels_ = labels.empty() ? LabelSet() : LabelSet(*flat_, std::optional<std::vector<std::string>>(labels));
        // Every record's label is one the view knows: when the filter
        // passes each of them, it passes every record.
        flat_all_labels_ = true;
        for (FlatAdjacency::LabelId id = 0; id < flat_->label_count() && flat_all_labels_; ++id) {
          flat_all_labels_ = flat_labels_.passes(id);
        }
      }
    }

    // 1. Count the paths, noting each row's end node (by its key: the id,
    // or the index with flat_), in walk order.
    // Room for as many end nodes as the last folded start of this thread
    // had (up to a bound), so that the table and the list do not grow again
    // step by step.
    const size_t expected = std::max(ends_.size(), std::min(last_folded_ends, kExpectedEndsBound));
    // Indices are below the view's size (at most kDirectEndNodes), and so
    // is the number of end nodes: a place holds in kMarkPlaceBits bits.
    direct_ends_ = flat_ != nullptr && flat_->size() <= kDirectEndNodes;
    if (direct_ends_) {
      if (table_.marks.size() < flat_->size()) table_.marks.resize(flat_->size(), 0);
      if (++table_.mark_round == kMarkRounds) {
        std::fill(table_.marks.begin(), table_.marks.end(), 0);
        table_.mark_round = 1;
      }
    } else {
      reset_end_slots(expected);
    }
    ends_.clear();
    ends_.reserve(expected);
    end_rows_ = 0;
    if (with_start) note_end(start_key);
    uint64_t descents = 0;
    uint64_t paths = 0;  // descents that end at a depth of at least min: rows
    long_path_ = hops.max > kScannedPathLength;
    max_hops_ = hops.max;
    levels_.clear();
    buffer_.clear();
    count_path_.clear();
    if (hops.max > 0) push_count_level(start_key);
    while (!levels_.empty()) {
      CountLevel& top = levels_.back();
      if (top.next == top.end) {
        if (long_path_ && levels_.size() > 1) count_path_.erase(top.node);
        buffer_.resize(top.begin);
        levels_.pop_back();
        continue;
      }
      const NodeId next = buffer_[top.next++];
      if (on_count_path(next)) continue;
      ++descents;
      if (levels_.size() >= hops.min) {  // the depth of `next`
        ++paths;
        note_end(next);
      }
      if (past_limits(descents, paths, row_left, step_left)) return false;
      if (levels_.size() < hops.max) {
        // A sibling a little further on is listed soon after this node:
        // its out-edge entry has had time to arrive, so start fetching its
        // records now, to overlap with this node's listing.
        if (flat_ != nullptr && top.next + kRangeAhead < top.end) {
          flat_->prefetch_out_range(static_cast<FlatAdjacency::Index>(buffer_[top.next + kRangeAhead]));
        }
        if (top.next + kListAhead < top.end) fetch_out_records(buffer_[top.next + kListAhead]);
        if (levels_.size() + 1 == hops.max && !long_path_) {
          if (!count_last_level(next, hops.min, descents, paths, row_left, step_left)) return false;
        } else {
          push_count_level(next);  // `top` is not used after this
        }
      }
    }
    const uint64_t rows = paths + with_start;
    last_folded_ends = ends_.size();
    if (flat_ != nullptr && flat_->ids_contiguous() && flat_->size() > 0) {
      // Ids without gaps: the id of index i is the first id plus i.
      const NodeId first = flat_->id(0);
      for (FoldedEnd& end : ends_) end.id += first;
    } else if (flat_ != nullptr) {
      for (FoldedEnd& end : ends_) end.id = flat_->id(static_cast<FlatAdjacency::Index>(end.id));
    }

    // 2. Every end node cached at once, with room to spare: no eviction.
    // When the cache already holds every payload, no read can insert (a
    // node with a payload hits, one without misses and adds nothing), so
    // nothing can be evicted whatever the ends' sizes: their texts need not
    // be looked at.
    const PayloadStore& payloads = s_.store.payloads();
    const bool all_cached = payloads.cached_entries() == payloads.size();
    const uint64_t budget = payloads.cache_budget_bytes();
    const uint64_t entry_limit = payloads.cache_entry_limit_bytes();
    // memory_bytes() less the directory: inline texts plus cached values, so
    // at least the cached bytes.
    const uint64_t memory = all_cached ? 0 : payloads.memory_bytes();
    if (memory == UINT64_MAX || payloads.directory_capacity() > UINT64_MAX / 32) return false;
    const uint64_t directory = 32 * payloads.directory_capacity();
    uint64_t need = memory > directory ? memory - directory : 0;
    // A row holds its end node's view only when the node's payload was read,
    // that is when the node is live; every live node has a slot, and when
    // the vector pool resolves every slot, every live node has a vector: the
    // id table need not be consulted then.
    const bool live_have_vectors = s_.store.every_slot_has_vector();
    // What this pass looks each end node up in (its directory entry unless
    // every payload is cached, its id-table slot unless every live node has
    // a vector, its adjacency slot) is fetched a few end nodes ahead, so
    // that the lookups overlap. The cache slots are left to the reads, which
    // fetch their own ahead: fetching them here too only crowds the lines
    // in flight. Prefetches change nothing but timing.
    constexpr size_t kAhead = 8;
    const bool edge_counts = s_.fold_end_edge_counts;
    const auto expect_end = [&](NodeId id) {
      if (!all_cached) payloads.expect(id);
      if (!live_have_vectors) s_.store.expect_slot(id);
      if (edge_counts) hash_prefetch(s_.store.out_edge_map(), id);
    };
    // The same pass resolves what materialize_node_view reads of each end
    // node (whether it has a vector, its out-edge count): independent
    // lookups in one tight loop overlap their memory waits.
    ends_vector_.resize(ends_.size());
    ends_edges_.resize(ends_.size());
    for (size_t i = 0; i < std::min(kAhead, ends_.size()); ++i) expect_end(ends_[i].id);
    for (size_t i = 0; i < ends_.size(); ++i) {
      if (i + kAhead < ends_.size()) expect_end(ends_[i + kAhead].id);
      const FoldedEnd& end = ends_[i];
      if (!all_cached) {
        const std::optional<std::string_view> text = payloads.raw_bytes(end.id);
        if (!text) return false;
        const uint64_t bound = json_heap_bytes_bound(text->size());
        if (bound > entry_limit || bound > budget || need > budget - bound) return false;
        need += bound;
      }
      ends_vector_[i] = live_have_vectors || s_.store.vector_of(end.id).has_value();
      if (edge_counts) {
        const EdgeList* edges = s_.store.out_edges(end.id);
        ends_edges_[i] = edges ? edges->size() : 0;
      } else {
        ends_edges_[i] = 0;
      }
    }

    // 3. The reads in order of last occurrence, the repeats as hits; the
    // rows in order of first occurrence.
    s_.steps += descents + rows;
    // The sequence numbers of the last rows are distinct, in 1..rows: a
    // table by sequence number orders the end nodes without comparing.
    constexpr size_t kNoEnd = SIZE_MAX;
    end_of_row_.assign(end_rows_ + 1, kNoEnd);
    for (size_t i = 0; i < ends_.size(); ++i) end_of_row_[ends_[i].last] = i;
    order_.clear();
    for (const size_t i : end_of_row_) {
      if (i != kNoEnd) order_.push_back(i);
    }
    read_ids_.resize(ends_.size());
    for (size_t j = 0; j < order_.size(); ++j) read_ids_[j] = ends_[order_[j]].id;
    // A walk that makes records reads straight into them: the record of
    // end node i (in order of first occurrence) is records[base + i]. Should
    // a read fail, the records are cut back to what the walk had made.
    EndRecord* into = nullptr;
    // Neither copied nor assigned: a temporary would cut the records as it
    // was destroyed.
    struct RecordsCut {
      std::vector<EndRecord>* records = nullptr;
      size_t base = 0;
      RecordsCut() = default;
      RecordsCut(const RecordsCut&) = delete;
      RecordsCut& operator=(const RecordsCut&) = delete;
      ~RecordsCut() {
        if (records != nullptr) records->resize(base);
      }
    } cut;
    if (s_.end_records != nullptr) {
      std::vector<EndRecord>& records = s_.end_records->records;
      const size_t base = records.size();
      records.resize(base + ends_.size());
      cut.records = &records;
      cut.base = base;
      into = records.data() + base;
      read_end_records(payloads, into);
    } else {
      read_refs_.assign(ends_.size(), nullptr);
      payloads.get_many(read_ids_, read_refs_);
      refs_.assign(ends_.size(), nullptr);
      for (size_t j = 0; j < order_.size(); ++j) refs_[order_[j]] = std::move(read_refs_[j]);
    }
    const auto read_a_value = [&](size_t i) {
      return s_.end_records != nullptr ? into[i].payload != nullptr : static_cast<bool>(refs_[i]);
    };
    // The repeated reads: hits, except for an end node without a payload
    // (only when every payload is cached), whose every read misses and
    // changes nothing but the counters, so it is simply read again.
    uint64_t repeated_hits = rows - ends_.size();
    if (all_cached) {
      for (size_t i = 0; i < ends_.size(); ++i) {
        if (read_a_value(i)) continue;
        for (uint64_t r = 1; r < ends_[i].rows; ++r) payloads.get(ends_[i].id);
        repeated_hits -= ends_[i].rows - 1;
      }
    }
    if (repeated_hits > 0) payloads.count_hits(repeated_hits);
    // The rows as binding_row builds them: b is the only variable they
    // carry (distinct_end_rows_suffice), so a row holds b's view when b is
    // an output, the payload was read and the node has a vector, else no
    // cell.
    const size_t end_slot = *s_.element_slots[1];
    const std::string* output = nullptr;
    for (size_t j = 0; j < s_.outputs.size(); ++j) {
      if (s_.output_slots[j] == end_slot) {
        output = &s_.outputs[j];
        break;
      }
    }
    if (s_.end_records != nullptr) {
      // Without b as an output a record is empty (id 0, no payload); else
      // it holds b's id, and its payload and member only when b's node has
      // a vector.
      for (size_t i = 0; i < ends_.size(); ++i) {
        EndRecord& record = into[i];
        if (output == nullptr || !ends_vector_[i]) record = EndRecord{};
        if (output != nullptr) record.id = ends_[i].id;
      }
      cut.records = nullptr;
      s_.folded_rows += rows - ends_.size();
      return true;
    }
    s_.rows.reserve(s_.rows.size() + ends_.size());
    for (size_t i = 0; i < ends_.size(); ++i) {
      QueryRow row;
      if (output != nullptr && refs_[i] && ends_vector_[i]) {
        row.insert(*output, ResultValue::node(NodeView{ends_[i].id, std::move(refs_[i]), ends_edges_[i]}));
      }
      s_.rows.push_back(std::move(row));
    }
    s_.folded_rows += rows - ends_.size();
    return true;
  }

  // The payload reads of step 3 for a walk that makes records: get_many in
  // order of last occurrence, borrowed (the same counts, recency, inserts
  // and evictions), a chunk of end nodes at a time, each chunk's members
  // (MatchEndRecords::field) found while its values are at hand; the
  // payload and member of end node i (in order of first occurrence) set in
  // into[i], whose other fields are left as they are.
  static constexpr size_t kReadChunk = 256;
  static constexpr size_t kMembersAhead = 8;
  void read_end_records(const PayloadStore& payloads, EndRecord* into) {
    MatchEndRecords& records = *s_.end_records;
    const size_t count = read_ids_.size();
    table_.read_values.resize(std::min(kReadChunk, count));
    const std::string& field = records.field;
    for (size_t at = 0; at < count; at += kReadChunk) {
      const size_t n = std::min(kReadChunk, count - at);
      const Json** values = table_.read_values.data();
      payloads.get_many_borrowed(std::span<const NodeId>(read_ids_).subspan(at, n),
                                 std::span<const Json*>(values, n), records.borrow, records.kept);
      // The reads fetched each value's object block; its members are
      // fetched a few end nodes ahead of their search. Prefetches change
      // nothing but timing.
      if (!field.empty()) {
        for (size_t k = 0; k < std::min(kMembersAhead, n); ++k) {
          if (values[k] != nullptr) json_prefetch_members(*values[k]);
        }
      }
      for (size_t k = 0; k < n; ++k) {
        EndRecord& carried = into[order_[at + k]];
        carried.payload = values[k];
        if (field.empty() || values[k] == nullptr) continue;
        if (k + kMembersAhead < n && values[k + kMembersAhead] != nullptr) {
          json_prefetch_members(*values[k + kMembersAhead]);
        }
        carried.carry(payload_member(*values[k], field));
      }
    }
  }

  void end_frame() {
    if (frames_.back().bound_slot) s_.binding.slots[*frames_.back().bound_slot].reset();
    frames_.pop_back();
  }

  // Advances the top hop-range frame by one action.
  void advance_range() {
    Frame& frame = frames_.back();
    Level& level = frame.levels.back();
    const uint64_t depth = frame.levels.size() - 1;
    if (!level.handed) {
      level.handed = true;
      if (depth >= frame.min_hops) visit(frame.element + 1, level.node);  // may push frames
      return;
    }
    if (!level.listed) {
      level.listed = true;
      if (depth < frame.max_hops) {
        const EdgePattern& edge = s_.pattern.edges[frame.element];
        level.neighbours = match_neighbours(s_.store, level.node, edge.labels, edge.direction);
      }
    }
    while (level.next < level.neighbours.size()) {
      const NodeId next = level.neighbours[level.next++];
      if (frame.on_path.contains(next)) continue;
      count_step();
      frame.on_path.insert(next);
      frame.levels.emplace_back(next);  // `level` is not used after this
      return;
    }
    if (frame.levels.size() > 1) frame.on_path.erase(level.node);
    frame.levels.pop_back();
    if (frame.levels.empty()) end_frame();
  }

  bool run() {
    while (!frames_.empty() && !stopped_) {
      Frame& frame = frames_.back();
      if (frame.range) {
        advance_range();
      } else if (frame.next < frame.neighbours.size()) {
        const NodeId next = frame.neighbours[frame.next++];
        visit(frame.element + 1, next);  // may push frames: `frame` is not used after this
      } else {
        end_frame();
      }
    }
    if (!stopped_) return true;
    while (!frames_.empty()) end_frame();
    return false;
  }

  MatchState<T>& s_;
  std::vector<Frame> frames_;
  bool stopped_ = false;
  // The folding's scratch.
  ThreadKept<EndTable> kept_table_;
  EndTable& table_ = *kept_table_;
  std::vector<FoldedEnd>& ends_ = table_.ends;
  uint64_t end_rows_ = 0;
  std::vector<CountLevel>& levels_ = table_.levels;
  std::vector<NodeId>& buffer_ = table_.buffer;
  bool long_path_ = false;
  uint64_t max_hops_ = 0;
  // The flat adjacency the count reads, or null: the count reads records.
  const FlatAdjacency* flat_ = nullptr;
  LabelSet flat_labels_;
  bool flat_all_labels_ = false;  // flat_labels_ passes every label of the view
  bool direct_ends_ = false;      // note_end keys table_.marks by index
  HashSet<NodeId> count_path_;
  std::vector<size_t>& order_ = table_.order;
  std::vector<size_t>& end_of_row_ = table_.end_of_row;
  std::vector<PayloadRef> refs_;
  std::vector<NodeId>& read_ids_ = table_.read_ids;
  std::vector<PayloadRef> read_refs_;
  std::vector<uint8_t>& ends_vector_ = table_.ends_vector;  // per end node: it has a vector
  std::vector<uint64_t>& ends_edges_ = table_.ends_edges;   // per end node: its out-edge count
};

}  // namespace

bool distinct_end_rows_suffice(const QueryStatement& statement, const PathPattern& pattern,
                               std::span<const std::string> needed, bool optional) {
  if (folding_off_on_this_thread != 0 || optional || statement.where || statement.rank) return false;
  if (pattern.nodes.size() != 2 || pattern.edges.size() != 1) return false;
  const EdgePattern& edge = pattern.edges[0];
  if (!edge.hop_range || edge.variable) return false;
  const NodePattern& end = pattern.nodes[1];
  if (!end.variable || end.filter || pattern.nodes[0].variable == end.variable) return false;
  if (needed.size() != 1 || needed[0] != *end.variable) return false;
  const auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node);
  if (items == nullptr) return false;
  bool distinct = false;
  for (const ReturnItem& item : items->items) {
    if (std::holds_alternative<ReturnExpr::Aggregate>(item.expr.node)) return false;
    if (!item.distinct) continue;
    // The key of a bare variable or a property is read off the row's node
    // view alone; a scalar's evaluation might read more.
    if (!std::holds_alternative<ReturnExpr::Variable>(item.expr.node) &&
        !std::holds_alternative<ReturnExpr::Property>(item.expr.node)) {
      return false;
    }
    distinct = true;
  }
  return distinct;
}

DistinctEndFoldingOff::DistinctEndFoldingOff() { ++folding_off_on_this_thread; }
DistinctEndFoldingOff::~DistinctEndFoldingOff() { --folding_off_on_this_thread; }

FlatFoldCountOff::FlatFoldCountOff() { ++flat_count_off_on_this_thread; }
FlatFoldCountOff::~FlatFoldCountOff() { --flat_count_off_on_this_thread; }

template <typename T>
MatchState<T>::MatchState(const MemTable<T>& store_, const PathPattern& pattern_, const Predicate* where_,
                          std::span<const std::string> outputs_, MatchBinding& binding_,
                          std::vector<QueryRow>& rows_, uint64_t& steps_, uint64_t step_budget_,
                          uint64_t fetch_limit_)
    : store(store_),
      pattern(pattern_),
      where(where_),
      outputs(outputs_),
      binding(binding_),
      rows(rows_),
      steps(steps_),
      step_budget(step_budget_),
      fetch_limit(fetch_limit_) {
  element_slots.reserve(pattern.nodes.size());
  for (const NodePattern& node : pattern.nodes) {
    element_slots.push_back(node.variable ? slot_index(binding, *node.variable) : std::nullopt);
  }
  output_slots.reserve(outputs.size());
  for (const std::string& name : outputs) output_slots.push_back(slot_index(binding, name));
}

template <typename T>
bool match_pattern_step(MatchState<T>& state, size_t element, NodeId node) {
  return Walker<T>(state).step(element, node);
}

template <typename T>
bool expand_variable_length_hop(MatchState<T>& state, size_t element, NodeId node) {
  return Walker<T>(state).expand(element, node);
}

template struct MatchState<float>;
template struct MatchState<F16>;
template struct MatchState<uint64_t>;
template bool match_pattern_step(MatchState<float>&, size_t, NodeId);
template bool match_pattern_step(MatchState<F16>&, size_t, NodeId);
template bool match_pattern_step(MatchState<uint64_t>&, size_t, NodeId);
template bool expand_variable_length_hop(MatchState<float>&, size_t, NodeId);
template bool expand_variable_length_hop(MatchState<F16>&, size_t, NodeId);
template bool expand_variable_length_hop(MatchState<uint64_t>&, size_t, NodeId);

}  // namespace zorvanedb::zql
