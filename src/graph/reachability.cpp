#include "graph/reachability.hpp"

#include "common/saturating.hpp"
#include "common/unfilled_allocator.hpp"
#include "graph/neighbour_lists.hpp"
#include "graph/traversal_scratch.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace zorvanedb {

using Index = FlatAdjacency::Index;

bool traversal_label_passes(const std::optional<std::vector<std::string>>& labels, const std::string& label) {
  if (!labels) return true;
  for (const std::string& l : *labels) {
    if (l == label) return true;
  }
  return false;
}

namespace {

// Whether `start` is a live node of the store. An up-to-date view answers
// with the id lookup the search makes next anyway (its live flags are the
// store's node table); without one the store's table is asked, so that the
// check never builds or refreshes the view itself.
bool start_is_live(const MemTableBase& store, NodeId start) {
  if (const FlatAdjacency* view = store.flat_adjacency_cache().current()) {
    const Index i = view->find(start);
    return i != FlatAdjacency::kNone && view->live(i);
  }
  return store.contains_node(start);
}

}  // namespace

void validate_traversal_request(const MemTableBase& store, NodeId start, const TraversalRequest& request) {
  if (!start_is_live(store, start)) throw DatabaseError(err::NodeNotFound{start});
  if (request.max_depth < request.min_depth) throw DatabaseError::invalid_input(kReachabilityDepthOrder);
  if (request.max_visited_nodes == 0 || request.max_results == 0 || request.max_edges == 0 ||
      request.max_frontier == 0) {
    throw DatabaseError::invalid_input(kReachabilityZeroBudget);
  }
}

std::vector<NodeId> collect_neighbour_ids(const MemTableBase& store, NodeId node, const TraversalRequest& request) {
  const FlatAdjacency& view = store.flat_adjacency();
  const Index i = view.find(node);
  if (i == FlatAdjacency::kNone) return {};
  std::vector<Index> indices, merge;
  neighbour_indices(view, i, request.direction, LabelSet(view, request.labels), indices, merge);
  std::vector<NodeId> out(indices.size());
  for (size_t k = 0; k < indices.size(); ++k) out[k] = view.id(indices[k]);
  return out;
}

namespace {

// The working memory of one neighbors_within call, kept by each thread
// between calls: `reached` marks every node the search has met, `level` is
// where a wide level is put in order, `order` lists the nodes met. The bit
// sets are all zero between calls, cleared word by word for the nodes a call
// met, so a call that meets a few nodes of a large graph pays for those
// only; a call that fails clears them whole. An `order` grown past
// kKeptOrder entries is let go after the call.
struct LevelBits {
  std::vector<uint64_t> reached;
  std::vector<uint64_t> level;
  std::vector<Index> order;
  bool in_use = false;
};

constexpr size_t kKeptOrder = size_t{1} << 20;

class LevelBitsLease {
 public:
  explicit LevelBitsLease(size_t nodes) {
    thread_local LevelBits kept;
    if (kept.in_use) own_ = std::make_unique<LevelBits>();
    LevelBits* bits = own_ ? own_.get() : &kept;
    // Grown before the lease is taken: a failed growth leaves the kept sets
    // whole and free.
    const size_t words = (nodes + 63) / 64;
    if (bits->reached.size() < words) bits->reached.resize(words, 0);
    if (bits->level.size() < words) bits->level.resize(words, 0);
    bits_ = bits;
    bits_->in_use = true;
  }
  LevelBitsLease(const LevelBitsLease&) = delete;
  LevelBitsLease& operator=(const LevelBitsLease&) = delete;
  ~LevelBitsLease() {
    if (own_) return;
    if (!clean_) {
      std::fill(bits_->reached.begin(), bits_->reached.end(), 0);
      std::fill(bits_->level.begin(), bits_->level.end(), 0);
    }
    if (bits_->order.capacity() > kKeptOrder) std::vector<Index>().swap(bits_->order);
    bits_->in_use = false;
  }
  uint64_t* reached() const { return bits_->reached.data(); }
  uint64_t* level() const { return bits_->level.data(); }
  std::vector<Index>& order() const { return bits_->order; }
  // The caller has cleared every bit it set.
  void clean() { clean_ = true; }

 private:
  LevelBits* bits_ = nullptr;
  std::unique_ptr<LevelBits> own_;
  bool clean_ = false;
};

// Sets bit i; true when it was clear.
inline bool set_bit(uint64_t* bits, Index i) {
  uint64_t& word = bits[i >> 6];
  const uint64_t bit = uint64_t{1} << (i & 63);
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

// Puts items[begin, end) (distinct nodes, node_of giving each one's index)
// in ascending node order. A narrow run is sorted; a wide one is spread over
// `bits` (all zero, and left so) and read back in order, which costs the
// span of its words instead of n log n comparisons; remake(node) rebuilds
// the item of a node read back.
template <class Items, class NodeOf, class Remake>
void order_run_by_node(Items& items, size_t begin, size_t end, uint64_t* bits, NodeOf node_of,
                       Remake remake) {
  using Item = typename Items::value_type;
  const size_t count = end - begin;
  if (count < 2) return;
  Index low = node_of(items[begin]), high = low;
  for (size_t k = begin + 1; k < end; ++k) {
    low = std::min(low, node_of(items[k]));
    high = std::max(high, node_of(items[k]));
  }
  const size_t first_word = low >> 6, last_word = high >> 6;
  if (count < 64 || count * 16 < last_word - first_word + 1) {
    std::sort(items.begin() + static_cast<std::ptrdiff_t>(begin), items.begin() + static_cast<std::ptrdiff_t>(end),
              [&](const Item& a, const Item& b) { return node_of(a) < node_of(b); });
    return;
  }
  for (size_t k = begin; k < end; ++k) {
    const Index node = node_of(items[k]);
    bits[node >> 6] |= uint64_t{1} << (node & 63);
  }
  size_t at = begin;
  for (size_t w = first_word; w <= last_word; ++w) {
    uint64_t word = bits[w];
    if (word == 0) continue;
    bits[w] = 0;
    const Index base = static_cast<Index>(w << 6);
    do {
      items[at++] = remake(base + static_cast<Index>(std::countr_zero(word)));
      word &= word - 1;
    } while (word != 0);
  }
}

// Puts order[from, end) (distinct indices) in ascending order.
void order_level(std::vector<Index>& order, size_t from, uint64_t* bits) {
  order_run_by_node(
      order, from, order.size(), bits, [](Index i) { return i; }, [](Index i) { return i; });
}

}  // namespace

std::vector<NodeId> neighbors_within(const MemTableBase& store, NodeId id, uint64_t depth,
                                     const std::optional<std::vector<std::string>>& labels) {
  std::vector<NodeId> out;
  const FlatAdjacency& view = store.flat_adjacency();
  const Index start = view.find(id);
  if (start == FlatAdjacency::kNone || depth == 0) return out;
  const LabelSet passes(view, labels);
  if (passes.none()) return out;
  // Breadth-first, level by level, in node indices: `order` holds the
  // levels one after another, each put in ascending order (= ascending id)
  // once complete, which is the order of the answer.
  LevelBitsLease bits(view.size());
  uint64_t* const reached = bits.reached();
  set_bit(reached, start);
  std::vector<Index>& order = bits.order();
  order.clear();
  size_t level_begin = 0, level_end = 0;
  auto expand = [&](Index n) {
    const auto targets = view.out_nodes(n);
    if (passes.all()) {
      for (Index t : targets) {
        if (set_bit(reached, t)) order.push_back(t);
      }
      return;
    }
    const auto words = view.out_labels(n);
    for (size_t k = 0; k < targets.size(); ++k) {
      if (passes.passes(words[k]) && set_bit(reached, targets[k])) order.push_back(targets[k]);
    }
  };
  expand(start);
  level_end = order.size();
  order_level(order, level_begin, bits.level());
  for (uint64_t d = 1; d < depth && level_end != level_begin; ++d) {
    for (size_t k = level_begin; k < level_end; ++k) expand(order[k]);
    level_begin = level_end;
    level_end = order.size();
    order_level(order, level_begin, bits.level());
  }
  out.resize(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    out[k] = view.id(order[k]);
    reached[order[k] >> 6] = 0;
  }
  reached[start >> 6] = 0;
  bits.clean();
  return out;
}

uint64_t reachability_step_bytes(const EdgeRecord& edge) {
  const uint64_t metadata = edge.metadata.is_null() ? 4 : json_dump(edge.metadata).size();
  return 64 + edge.label.size() + metadata;
}

namespace {

constexpr uint32_t kUnresolved = UINT32_MAX;

// The narrowest level a search expands in node order, where sorting the
// level and putting its new visits back in order costs less than the
// scattered reads it saves.
constexpr size_t kNodeOrderLevel = 64;

// How a node was first recorded: its parent and the stored edge of the hop.
// A hop along the edge with metadata keeps the record's place in the
// source's (the parent's) list, where its metadata is read (one without
// metadata keeps 0 there); a hop against the edge keeps kUnresolved, its
// source being the node itself and the place looked up only when needed.
// The depth is not kept: visits come level by level, and the search notes
// where each level starts. 24 bytes, as every pass after the search reads
// them all. Visit numbers fit 32 bits: a search records each node of the
// view at most once.
struct Visit {
  Index node;
  uint32_t parent;      // index of the parent's visit (the start: itself)
  uint32_t position;    // the record's place in the source's list (hops with metadata), or kUnresolved
  uint32_t label;       // its label word
  float weight;         // its weight
  uint32_t step_bytes;  // report bytes of the steps from the start to here, as StepBytes keeps them
};

bool against_edge(const Visit& v) { return v.position == kUnresolved; }

// Sized once per search for the most visits it may record and written by
// index: sizing leaves the entries unwritten, so only those recorded are
// touched.
using VisitList = std::vector<Visit, UnfilledAllocator<Visit>>;

constexpr uint32_t kWideStepBytes = UINT32_MAX;

// The report bytes of a visit's steps in 32 bits. A sum above the report
// bound decides only that no result through that visit fits (a descendant's
// sum is larger still), so it is kept as bound + 1; with a bound of 4 GiB or
// more a sum that does not fit 32 bits is kept apart, by visit, and its slot
// holds kWideStepBytes.
class StepBytes {
 public:
  StepBytes(uint64_t report_byte_limit, std::unordered_map<uint32_t, uint64_t>& wide)
      : cap_(report_byte_limit < kWideStepBytes - 1 ? report_byte_limit + 1 : kWideStepBytes), wide_(wide) {}
  // The slot value for visit `at` with `bytes`.
  uint32_t keep(uint32_t at, uint64_t bytes) {
    if (bytes < cap_) return static_cast<uint32_t>(bytes);
    if (cap_ != kWideStepBytes) return static_cast<uint32_t>(cap_);
    wide_[at] = bytes;
    return kWideStepBytes;
  }
  uint64_t read(uint32_t at, uint32_t slot) const { return slot != kWideStepBytes ? slot : wide_.at(at); }

 private:
  uint64_t cap_;
  std::unordered_map<uint32_t, uint64_t>& wide_;
};

// Where each depth's visits start: level d is [start[d], start[d + 1]), the
// last running to the end of the visits.
struct Levels {
  const std::vector<uint32_t>& start;
  size_t visit_count;
  size_t begin(size_t d) const { return start[d]; }
  size_t end(size_t d) const { return d + 1 < start.size() ? start[d + 1] : visit_count; }
  size_t count() const { return start.size(); }
};

// What a search reads of a hop that reaches a node first: the label word,
// the stored record's place (or kUnresolved) and the weight.
struct HopRead {
  uint32_t word;
  uint32_t position;
  float weight;
};

// A hop candidate. Sorted by (neighbour, label text, stored source, stored
// target); equal keys are one candidate (the first kept).
struct Candidate {
  Index to = 0;
  uint32_t label = 0;  // label word
  Index edge_source = 0;
  Index edge_target = 0;
  uint32_t position = 0;  // out hops: the record's place; in hops: kUnresolved
  float weight = 0.0f;
  bool incoming = false;
};

class CandidateBuilder {
 public:
  CandidateBuilder(const FlatAdjacency& view, const TraversalRequest& request, std::vector<Candidate>& out,
                   std::vector<Candidate>& merge)
      : view_(view), labels_(view, request.labels), direction_(request.direction), out_(out), merge_(merge) {}

  const std::vector<Candidate>& build(Index n) {
    out_.clear();
    if (labels_.none()) return out_;
    if (direction_ != TraversalDirection::Incoming) {
      const auto nodes = view_.out_nodes(n);
      const auto words = view_.out_labels(n);
      const auto positions = view_.out_positions(n);
      const auto weights = view_.out_weights(n);
      for (size_t k = 0; k < nodes.size(); ++k) {
        if (labels_.passes(words[k])) out_.push_back({nodes[k], words[k], n, nodes[k], positions[k], weights[k], false});
      }
    }
    if (direction_ != TraversalDirection::Outgoing) {
      const size_t mid = out_.size();
      const auto nodes = view_.in_nodes(n);
      const auto words = view_.in_labels(n);
      const auto weights = view_.in_weights(n);
      for (size_t k = 0; k < nodes.size(); ++k) {
        if (labels_.passes(words[k])) out_.push_back({nodes[k], words[k], nodes[k], n, kUnresolved, weights[k], true});
      }
      if (mid != 0 && mid != out_.size()) {
        // Each half is sorted already; out hops come first among equals.
        merge_.resize(out_.size());
        std::merge(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(mid), out_.begin() + static_cast<std::ptrdiff_t>(mid),
                   out_.end(), merge_.begin(), [this](const Candidate& a, const Candidate& b) { return less(a, b); });
        out_.swap(merge_);
      }
    }
    // Repeats of one key (a damaged list, or a self loop met from both
    // sides) sit next to each other; the first stays.
    if (out_.size() >= 2) {
      out_.erase(std::unique(out_.begin(), out_.end(),
                             [this](const Candidate& a, const Candidate& b) { return !less(a, b) && !less(b, a); }),
                 out_.end());
    }
    return out_;
  }

 private:
  bool less(const Candidate& a, const Candidate& b) const {
    if (a.to != b.to) return a.to < b.to;
    const uint32_t ra = view_.label_rank(a.label & FlatAdjacency::kLabelMask);
    const uint32_t rb = view_.label_rank(b.label & FlatAdjacency::kLabelMask);
    if (ra != rb) return ra < rb;
    if (a.edge_source != b.edge_source) return a.edge_source < b.edge_source;
    return a.edge_target < b.edge_target;
  }

  const FlatAdjacency& view_;
  LabelSet labels_;
  TraversalDirection direction_;
  std::vector<Candidate>& out_;
  std::vector<Candidate>& merge_;
};

// The results of the reported visits [begin, end) (recording order, so
// their depths ascend), each depth's run put in ascending node order. A
// level expanded in node order left its visits in node order already
// (`in_order`: per depth, where they start in `ordered`, or kUnresolved),
// and a level wholly reported is taken from there. Otherwise a narrow run
// is sorted; a wide one is spread over `bits` (all zero, and left so) and
// read back in order, each node's visit found again through `visit_of`.
void order_results(const VisitList& visits, const Levels& levels, size_t begin, size_t end,
                   const StampedSlots<uint32_t>& visit_of, const std::vector<uint32_t>& in_order,
                   const std::vector<uint32_t, UnfilledAllocator<uint32_t>>& ordered, uint64_t* bits,
                   std::vector<ReachabilityTreeResult>& results) {
  // Appended rather than sized first: a list sized with zeros is one more
  // pass over it.
  results.clear();
  results.reserve(end - begin);
  for (size_t d = 0; d < levels.count(); ++d) {
    const size_t from = std::max(begin, levels.begin(d));
    const size_t to = std::min(end, levels.end(d));
    if (from >= to) continue;
    if (d < in_order.size() && in_order[d] != kUnresolved && from == levels.begin(d) && to == levels.end(d)) {
      const uint32_t* const hop = ordered.data() + in_order[d];
      for (size_t k = 0; k < to - from; ++k) results.push_back({d, hop[k]});
      continue;
    }
    const size_t run = results.size();
    for (size_t k = from; k < to; ++k) results.push_back({d, static_cast<uint32_t>(k)});
    order_run_by_node(
        results, run, results.size(), bits, [&](const ReachabilityTreeResult& r) { return visits[r.hop].node; },
        [&](Index node) { return ReachabilityTreeResult{d, visit_of.get(node)}; });
  }
}

// The metadata of a visit's hop, read from the stored record: it is the
// one part of a hop the view does not hold.
Json hop_metadata(const FlatAdjacency& view, const VisitList& visits, uint32_t at) {
  const Visit& v = visits[at];
  const Index parent = visits[v.parent].node;
  if (against_edge(v)) {
    const uint32_t label = v.label & FlatAdjacency::kLabelMask;
    return view.out_record(v.node, *view.out_position(v.node, parent, label)).metadata;
  }
  return view.out_record(parent, v.position).metadata;
}

// Label text and metadata only for the hops on a reported path, each hop
// once however many paths run through it, in the order of the results:
// a label takes the next slot, and a metadata the next entry, where the
// first result whose path runs through a hop of it comes.
//
// By walking: up from each result, stopping at the first hop already
// resolved (its ancestors are resolved too); `resolved` is a bit per visit,
// all zero, and left so.
void resolve_by_walking(const FlatAdjacency& view, const VisitList& visits, uint64_t* resolved,
                        std::unordered_map<uint32_t, uint32_t>& label_slot, ReachabilityTree& tree) {
  uint32_t last_label = kUnresolved;
  uint32_t last_slot = 0;
  for (const ReachabilityTreeResult& result : tree.results) {
    for (uint32_t at = result.hop; at != 0 && set_bit(resolved, at); at = visits[at].parent) {
      const Visit& v = visits[at];
      const uint32_t label = v.label & FlatAdjacency::kLabelMask;
      if (label != last_label) {
        const auto [it, added] = label_slot.try_emplace(label, static_cast<uint32_t>(tree.labels.size()));
        if (added) tree.labels.emplace_back(view.label_text(label));
        last_label = label;
        last_slot = it->second;
      }
      tree.hops[at].label = last_slot;
      if ((v.label & FlatAdjacency::kMetadataBit) != 0) {
        tree.hops[at].metadata = static_cast<uint32_t>(tree.metadata.size());
        tree.metadata.push_back(hop_metadata(view, visits, at));
      }
    }
  }
  std::fill(resolved, resolved + (visits.size() + 63) / 64, 0);
}

// A visit's hop as the tree keeps it, with the label slot given.
struct HopMaker {
  const FlatAdjacency& view;
  // Ids without gaps are their index plus the first: no read of the id array.
  bool contiguous = view.ids_contiguous();
  NodeId first_id = view.size() == 0 ? 0 : view.id(0);
  ReachabilityHop operator()(const Visit& v, uint32_t label) const {
    return ReachabilityHop{contiguous ? first_id + v.node : view.id(v.node), v.parent, label, kNoHopMetadata,
                           v.weight, against_edge(v)};
  }
};

// When no depth below the first reported one is searched (min_depth 0 or
// 1), the hops on reported paths are exactly those of visits [1,
// reported_end), and the results resolve one hop each, their own, since a
// parent is the start or an earlier result. The same slots and entries come
// from the pass in visit order that writes the tree's hops: a label's slot
// follows the first result (by depth, then node) that carries it, so each
// hop takes its label's number in the order labels are met, renumbered
// after the pass only when that order differs; the metadata entries follow
// their results, so only the hops with metadata are put in result order.
// This reads the visits in the order they lie, where the walk reads one
// scattered visit per result.
void hops_resolving_reported_run(const FlatAdjacency& view, const VisitList& visits, const Levels& levels,
                                 size_t reported_end, std::unordered_map<uint32_t, uint32_t>& label_slot,
                                 ReachabilityTree& tree) {
  struct FirstUse {
    uint32_t label;
    uint32_t depth;
    Index node;
  };
  struct Carrier {  // a hop with metadata
    uint32_t depth;
    Index node;
    uint32_t at;
  };
  const HopMaker make{view};
  std::vector<FirstUse> first;  // per label met, its first result
  std::vector<Carrier> with_metadata;
  uint32_t last_label = kUnresolved;
  uint32_t last_at = 0;
  ReachabilityHop* const hop = tree.hops.data();
  hop[0] = make(visits[0], kUnresolved);
  for (size_t d = 0; d < levels.count(); ++d) {
    const uint32_t depth = static_cast<uint32_t>(d);
    const size_t level_end = levels.end(d);
    const size_t to = std::min(reported_end, level_end);
    size_t k = std::max<size_t>(1, levels.begin(d));
    for (; k < to; ++k) {
      const Visit& v = visits[k];
      const uint32_t label = v.label & FlatAdjacency::kLabelMask;
      if (label != last_label) {
        const auto [it, added] = label_slot.try_emplace(label, static_cast<uint32_t>(first.size()));
        if (added) first.push_back({label, depth, v.node});
        last_label = label;
        last_at = it->second;
      }
      // Visits come by depth, so only a node of the same depth can come first.
      FirstUse& f = first[last_at];
      if (f.depth == depth && v.node < f.node) f.node = v.node;
      if ((v.label & FlatAdjacency::kMetadataBit) != 0) {
        with_metadata.push_back({depth, v.node, static_cast<uint32_t>(k)});
      }
      hop[k] = make(v, last_at);
    }
    for (; k < level_end; ++k) hop[k] = make(visits[k], kUnresolved);
  }
  // Slots in the order of first use.
  std::vector<uint32_t> order(first.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return first[a].depth != first[b].depth ? first[a].depth < first[b].depth : first[a].node < first[b].node;
  });
  tree.labels.reserve(order.size());
  bool renumber = false;
  std::vector<uint32_t> slot_of(first.size());
  for (uint32_t slot = 0; slot < order.size(); ++slot) {
    slot_of[order[slot]] = slot;
    renumber |= order[slot] != slot;
    tree.labels.emplace_back(view.label_text(first[order[slot]].label));
  }
  if (renumber) {
    for (size_t k = 1; k < reported_end; ++k) tree.hops[k].label = slot_of[tree.hops[k].label];
  }
  std::sort(with_metadata.begin(), with_metadata.end(), [](const Carrier& a, const Carrier& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.node < b.node;
  });
  tree.metadata.reserve(with_metadata.size());
  for (const Carrier& c : with_metadata) {
    tree.hops[c.at].metadata = static_cast<uint32_t>(tree.metadata.size());
    tree.metadata.push_back(hop_metadata(view, visits, c.at));
  }
}

// A node reached during a level expanded in node order (below): the
// earliest hop reaching it so far is its parent's visit (kept apart, in a
// list of its own, as it is the part every later hop to the node reads) and
// this, the hop's place in the parent's list and what the search reads of it.
struct LevelHop {
  uint32_t k;
  uint32_t word;
  float weight;
};

using FreshList = std::vector<Index, UnfilledAllocator<Index>>;

// A parent's entry in a level expanded in node order: the report bytes of
// its steps and where its next new visit goes. The new visits come in node
// order, so their parents are met scattered: both are read from here, a
// list of the level's width, instead of from the parent's visit.
struct ParentRun {
  uint64_t bytes;
  uint32_t next;
};

// The working lists of a search, kept by each thread between its searches:
// a search then allocates little beyond what it returns, which matters most
// when the call comes cold, after other work has churned the heap. Lists
// grown past kKeptEntries are let go after the search.
struct SearchBuffers {
  VisitList visits;
  std::vector<uint32_t> level_start;
  // A level expanded in node order: its nodes by node, the nodes it
  // reaches first, each node's earliest hop, and where each parent's run
  // of new visits starts.
  std::vector<Index> frontier;
  FreshList fresh;
  // The nodes of the level after one expanded in node order, left there in
  // node order by that level (its `fresh`), their visits at `ordered`
  // [carried_ordered_at, + carried_count): the next level reads its parents
  // from these instead of sorting its visits and looking each one up.
  FreshList carried;
  size_t carried_begin = SIZE_MAX;  // the first visit of that level; SIZE_MAX: none
  size_t carried_count = 0;
  size_t carried_ordered_at = 0;
  std::vector<uint32_t, UnfilledAllocator<uint32_t>> reach_parent;
  std::vector<LevelHop, UnfilledAllocator<LevelHop>> reach_hop;
  std::vector<ParentRun> runs;
  // The visits of each level expanded in node order, in node order: per
  // depth where they start in `ordered` (kUnresolved: not so expanded).
  std::vector<uint32_t> in_order;
  std::vector<uint32_t, UnfilledAllocator<uint32_t>> ordered;
  std::vector<Candidate> candidates, merge;
  std::unordered_map<uint32_t, uint32_t> label_slot;
  std::unordered_map<uint32_t, uint64_t> wide_step_bytes;
  bool in_use = false;
};

// A search of 2^18 nodes fits (its visits take 6 MiB): lists allocated
// afresh for each whole-graph search cost more in page faults than the
// search itself.
constexpr size_t kKeptEntries = size_t{1} << 18;

template <typename V>
void empty_kept(V& list) {
  if (list.capacity() > kKeptEntries) {
    V().swap(list);
  } else {
    list.clear();
  }
}

// The calling thread's buffers, or fresh ones if they are taken (a search
// never starts another, but nothing should break if one did).
class BufferLease {
 public:
  BufferLease() {
    thread_local SearchBuffers kept;
    if (!kept.in_use) {
      buffers_ = &kept;
      kept.in_use = true;
    } else {
      own_ = std::make_unique<SearchBuffers>();
      buffers_ = own_.get();
    }
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  ~BufferLease() {
    if (own_) return;
    empty_kept(buffers_->visits);
    empty_kept(buffers_->candidates);
    empty_kept(buffers_->merge);
    empty_kept(buffers_->level_start);
    empty_kept(buffers_->frontier);
    empty_kept(buffers_->fresh);
    empty_kept(buffers_->carried);
    empty_kept(buffers_->reach_parent);
    empty_kept(buffers_->reach_hop);
    empty_kept(buffers_->runs);
    empty_kept(buffers_->in_order);
    empty_kept(buffers_->ordered);
    buffers_->label_slot.clear();
    buffers_->wide_step_bytes.clear();
    buffers_->in_use = false;
  }
  SearchBuffers* operator->() const { return buffers_; }

 private:
  SearchBuffers* buffers_ = nullptr;
  std::unique_ptr<SearchBuffers> own_;
};

}  // namespace

ReachabilityTree reachability_search(const MemTableBase& store, NodeId start, const TraversalRequest& request,
                                     uint64_t report_byte_limit) {
  validate_traversal_request(store, start, request);
  const FlatAdjacency& view = store.flat_adjacency();
  const Index start_index = view.find(start);

  ScratchLease scratch;
  // Which nodes the search has recorded: one bit per node, which stays in
  // the first-level cache where a stamp per node would not; `visit_of`
  // gives the visit of a node recorded in visit order (its value is
  // written only for those). The nodes of a level expanded in node order
  // are never looked up: that level hands its visits, in node order, to the
  // next level and to the results (`carried`, `ordered`), and it is never
  // cut inside, so the results need no lookup to order it.
  LevelBitsLease bits(view.size());
  uint64_t* const recorded = bits.reached();
  StampedSlots<uint32_t>& visit_of = scratch->narrow[0];  // node -> index into `visits`
  visit_of.begin(view.size());
  BufferLease buffers;
  VisitList& visits = buffers->visits;
  set_bit(recorded, start_index);
  visit_of.at(start_index) = 0;
  // Sized once for the most nodes the search may record (its budget, or
  // every node, as each is recorded once) and cut to the visits made after
  // the search: only the entries written are ever touched, while growing by
  // doubling copied and faulted in about twice the final list, and an
  // append per visit stores and reloads the list's end around every hop.
  visits.resize(std::min<uint64_t>(request.max_visited_nodes, view.size()));
  Visit* const visit = visits.data();
  size_t visit_count = 1;
  visit[0] = Visit{start_index, 0, 0, 0, 0.0f, 0};
  StepBytes step_bytes_of(report_byte_limit, buffers->wide_step_bytes);
  // The queue is the visits themselves: every recorded node is queued at
  // once, but the last when a budget stops the search; [head, queued) wait.
  size_t head = 0;
  size_t queued = 1;
  // The level being expanded, d, is visits [level_start[d], level_end):
  // once head reaches level_end, the visits queued since are the next one.
  std::vector<uint32_t>& level_start = buffers->level_start;
  level_start.assign(1, 0);
  buffers->in_order.clear();
  buffers->ordered.clear();
  buffers->carried_begin = SIZE_MAX;
  size_t level_end = 1;
  uint64_t d = 0;
  // The reported visits: every visit from the first at min_depth on, but
  // one a budget refused, so they run unbroken from `reported_begin`.
  size_t reported_begin = 0;
  size_t reported_end = 0;
  uint64_t report_bytes = 0;
  uint64_t examined = 0;
  uint64_t peak = 1;
  uint64_t depth_reached = 0;
  bool truncated = false;

  if (request.min_depth == 0) {
    reported_end = 1;
    report_bytes = 16;
  }

  auto budget_error = [&](TraversalBudgetKind kind, uint64_t depth) {
    return DatabaseError(
        err::GraphTraversalBudgetExceeded{kind, static_cast<uint64_t>(visit_count), examined, peak, depth});
  };
  // Called before expanding visit `head`: when it starts the next level,
  // that level is every visit queued until now.
  auto next_level_if_done = [&] {
    if (head == level_end) {
      ++d;
      level_end = queued;
      level_start.push_back(static_cast<uint32_t>(head));
    }
  };

  // One hop candidate, in the order the candidates are taken; false when
  // the search stops. `here_bytes` is the report bytes of the steps to the
  // node expanded, `hop()` the candidate's HopRead, read only for a node met
  // for the first time.
  auto consider = [&](uint32_t here, uint64_t here_bytes, uint64_t d2, Index to, Index edge_source,
                      Index edge_target, auto&& hop) -> bool {
    if (examined >= request.max_edges) {
      if (!request.allow_partial) throw budget_error(TraversalBudgetKind::ExaminedEdges, depth_reached);
      truncated = true;
      return false;
    }
    ++examined;
    if ((recorded[to >> 6] >> (to & 63) & 1) != 0) return true;
    if (visit_count >= request.max_visited_nodes) {
      if (!request.allow_partial) throw budget_error(TraversalBudgetKind::VisitedNodes, depth_reached);
      truncated = true;
      return false;
    }
    const auto [word, position, weight] = hop();
    const uint32_t label = word & FlatAdjacency::kLabelMask;
    uint64_t hop_bytes = 64 + view.label_text(label).size() + 4;
    if ((word & FlatAdjacency::kMetadataBit) != 0) {
      const uint32_t at = position != kUnresolved ? position : *view.out_position(edge_source, edge_target, label);
      hop_bytes = reachability_step_bytes(view.out_record(edge_source, at));
    }
    const uint64_t step_bytes = saturating_add(here_bytes, hop_bytes);
    const uint32_t index = static_cast<uint32_t>(visit_count++);
    recorded[to >> 6] |= uint64_t{1} << (to & 63);
    visit_of.at(to) = index;
    visit[index] = Visit{to, here, position, word, weight, step_bytes_of.keep(index, step_bytes)};
    depth_reached = std::max(depth_reached, d2);
    if (d2 >= request.min_depth) {
      const uint64_t result_bytes = saturating_add(saturating_mul(16, saturating_add(d2, 1)), step_bytes);
      if (reported_end - reported_begin >= request.max_results ||
          saturating_add(report_bytes, result_bytes) > report_byte_limit) {
        truncated = true;
        return false;
      }
      if (reported_end == reported_begin) reported_begin = index;
      reported_end = index + 1;
      report_bytes += result_bytes;
    }
    if (queued - head >= request.max_frontier) {
      if (!request.allow_partial) throw budget_error(TraversalBudgetKind::FrontierSize, depth_reached);
      truncated = true;
      return false;
    }
    ++queued;
    peak = std::max<uint64_t>(peak, queued - head);
    return true;
  };

  if (request.direction == TraversalDirection::Outgoing) {
    // Out hops only: a node's out side is sorted by (target, label text,
    // position) already, which is the candidate order, and the repeats of
    // one (target, label) key sit next to each other, the first in stored
    // order leading; so the side is read in place, each repeat skipped.
    // The queue's nodes lie anywhere in the view: the lists of the node a
    // few places ahead are asked for early, so that reading them overlaps
    // the work on this one (not for a node at the depth limit, whose lists
    // are never read). Where those lists lie is itself read from the view:
    // that is asked for further ahead still, or finding the lists would
    // wait on it.
    constexpr size_t kAhead = 8;
    constexpr size_t kRangeAhead = 24;
    const LabelSet labels(view, request.labels);
    const bool every_label = labels.all();
    // Expands the level d, visits [head, level_end), over out hops in
    // ascending node order, to the same visits, counters and hops as the
    // search in visit order (when no budget stops it inside the level). A node
    // is reached first by the hop of the earliest parent visit and, within
    // that parent's list (sorted by target), its first hop to the node: so
    // each node keeps its earliest hop by (parent visit, place), and the new
    // visits follow their parents' order and, under one parent, node order.
    // False, with nothing changed, when the report bound would stop the
    // search inside the level.
    auto expand_level_in_node_order = [&]() -> bool {
      const size_t level_begin = head;
      const size_t width = level_end - level_begin;
      uint64_t* const mark = bits.level();  // the nodes this level reaches first
      // The parents in node order, and (when the level before left them)
      // their visits in the same order.
      const Index* order = nullptr;
      const uint32_t* order_visits = nullptr;
      if (buffers->carried_begin == level_begin && buffers->carried_count == width) {
        order = buffers->carried.data();
        order_visits = buffers->ordered.data() + buffers->carried_ordered_at;
      } else {
        std::vector<Index>& frontier = buffers->frontier;
        frontier.resize(width);
        for (size_t k = 0; k < width; ++k) frontier[k] = visit[level_begin + k].node;
        order_run_by_node(
            frontier, 0, width, mark, [](Index i) { return i; }, [](Index i) { return i; });
        order = frontier.data();
      }
      if (buffers->reach_parent.size() < view.size()) {
        buffers->reach_parent.resize(view.size());
        buffers->reach_hop.resize(view.size());
      }
      // Sized unfilled for every node a level could reach and written
      // through a pointer held in a register: the loop below makes one
      // store per hop, and a list's end (or any pointer the lambda reaches
      // by reference) would be reloaded after each of them.
      FreshList& fresh = buffers->fresh;
      if (fresh.size() < view.size()) fresh.resize(view.size());
      Index* const fresh_begin = fresh.data();
      uint32_t* const reach_parent = buffers->reach_parent.data();
      LevelHop* const reach_hop = buffers->reach_hop.data();
      uint64_t* const reached = recorded;
      // The parents' lists in node order; under every label the filter is
      // compiled out.
      auto scan = [&](auto every) {
        Index* out = fresh_begin;
        uint64_t seen_here = 0;
        for (size_t i = 0; i < width; ++i) {
          if (i + kRangeAhead < width) view.prefetch_out_range(order[i + kRangeAhead]);
          if (i + kAhead < width) {
            const Index ahead = order[i + kAhead];
            __builtin_prefetch(view.out_nodes(ahead).data());
            __builtin_prefetch(view.out_labels(ahead).data());
            __builtin_prefetch(view.out_weights(ahead).data());
          }
          const Index n = order[i];
          const uint32_t here = order_visits != nullptr ? order_visits[i] : visit_of.get(n);
          const auto nodes = view.out_nodes(n);
          const Index* const node = nodes.data();
          const uint32_t* const word = view.out_labels(n).data();
          const float* const weight = view.out_weights(n).data();
          const size_t size = nodes.size();
          for (size_t k = 0; k < size; ++k) {
            if constexpr (!every) {
              if (!labels.passes(word[k])) continue;
            }
            if (k != 0 && node[k] == node[k - 1] && ((word[k] ^ word[k - 1]) & FlatAdjacency::kLabelMask) == 0) continue;
            ++seen_here;
            const Index to = node[k];
            const uint64_t bit = uint64_t{1} << (to & 63);
            if ((reached[to >> 6] & bit) != 0) {
              // Met before this level, or by an earlier hop of this parent or of
              // an earlier parent: kept as it is.
              if ((mark[to >> 6] & bit) != 0 && here < reach_parent[to]) {
                reach_parent[to] = here;
                reach_hop[to] = LevelHop{static_cast<uint32_t>(k), word[k], weight[k]};
              }
              continue;
            }
            reached[to >> 6] |= bit;
            mark[to >> 6] |= bit;
            reach_parent[to] = here;
            reach_hop[to] = LevelHop{static_cast<uint32_t>(k), word[k], weight[k]};
            *out++ = to;
          }
        }
        fresh.resize(static_cast<size_t>(out - fresh_begin));
        return seen_here;
      };
      const uint64_t seen = every_label ? scan(std::true_type{}) : scan(std::false_type{});
      const size_t count = fresh.size();
      // The marks are cleared, and the new nodes put in node order.
      for (Index t : fresh) mark[t >> 6] = 0;
      order_run_by_node(
          fresh, 0, count, mark, [](Index i) { return i; }, [](Index i) { return i; });
      // Each parent's run of new visits, in parent order; the queue was
      // longest, within one parent's hops, after its last new node.
      std::vector<ParentRun>& runs = buffers->runs;
      runs.resize(width);
      for (size_t j = 0; j < width; ++j) runs[j].next = 0;
      for (Index t : fresh) ++runs[reach_parent[t] - level_begin].next;
      uint64_t level_peak = peak;
      size_t placed = 0;
      for (size_t j = 0; j < width; ++j) {
        const uint32_t here_count = runs[j].next;
        runs[j].next = static_cast<uint32_t>(placed);
        placed += here_count;
        if (here_count != 0) {
          level_peak = std::max<uint64_t>(level_peak, width - j - 1 + placed);
          const uint32_t at = static_cast<uint32_t>(level_begin + j);
          runs[j].bytes = step_bytes_of.read(at, visit[at].step_bytes);
        }
      }
      const uint64_t d2 = d + 1;
      const size_t first = level_end;
      // The new visits in node order, kept for the results (dropped again
      // when the level is undone).
      std::vector<uint32_t, UnfilledAllocator<uint32_t>>& ordered = buffers->ordered;
      const size_t ordered_at = ordered.size();
      ordered.resize(ordered_at + count);
      uint32_t* ordered_out = ordered.data() + ordered_at;
      for (Index t : fresh) {
        const uint32_t parent = reach_parent[t];
        const LevelHop r = reach_hop[t];
        ParentRun& run = runs[parent - level_begin];
        const uint32_t index = static_cast<uint32_t>(first + run.next++);
        const uint32_t label = r.word & FlatAdjacency::kLabelMask;
        uint32_t position = 0;
        uint64_t hop_bytes = 64 + view.label_text(label).size() + 4;
        if (__builtin_expect((r.word & FlatAdjacency::kMetadataBit) != 0, 0)) {
          const Index from = visit[parent].node;
          position = view.out_positions(from)[r.k];
          hop_bytes = reachability_step_bytes(view.out_record(from, position));
        }
        const uint64_t step_bytes = saturating_add(run.bytes, hop_bytes);
        *ordered_out++ = index;
        visit[index] = Visit{t, parent, position, r.word, r.weight, step_bytes_of.keep(index, step_bytes)};
      }
      if (d2 >= request.min_depth && count != 0) {
        // The results in visit order, as the search in that order adds them.
        uint64_t bytes = report_bytes;
        const uint64_t path_bytes = saturating_mul(16, saturating_add(d2, 1));
        for (size_t index = first; index < first + count; ++index) {
          const uint64_t step_bytes = step_bytes_of.read(static_cast<uint32_t>(index), visit[index].step_bytes);
          const uint64_t result_bytes = saturating_add(path_bytes, step_bytes);
          if (saturating_add(bytes, result_bytes) > report_byte_limit) {
            for (Index t : fresh) recorded[t >> 6] &= ~(uint64_t{1} << (t & 63));
            ordered.resize(ordered_at);
            return false;
          }
          bytes += result_bytes;
        }
        report_bytes = bytes;
        if (reported_end == reported_begin) reported_begin = first;
        reported_end = first + count;
      }
      if (count != 0) {
        std::vector<uint32_t>& in_order = buffers->in_order;
        if (in_order.size() <= d2) in_order.resize(d2 + 1, kUnresolved);
        in_order[d2] = static_cast<uint32_t>(ordered_at);
      }
      if (count != 0) depth_reached = std::max(depth_reached, d2);
      examined += seen;
      peak = level_peak;
      visit_count = first + count;
      head = level_end;
      queued = visit_count;
      // The next level is this one's new visits: left to it in node order.
      std::swap(buffers->fresh, buffers->carried);
      buffers->carried_begin = first;
      buffers->carried_count = count;
      buffers->carried_ordered_at = ordered_at;
      return true;
    };
    // A wide level is expanded in node order when no budget but the report
    // bound can stop the search inside it (each of the other budgets is at
    // least the node count, or the edges left to examine): its parents' lists
    // are then read in the order they lie in the view, not scattered.
    bool node_order = request.max_visited_nodes >= view.size() && request.max_results >= view.size() &&
                      request.max_frontier >= view.size();
    while (head < queued && !truncated && !labels.none()) {
      next_level_if_done();
      // Every visit from here on lies at the depth limit: none is expanded.
      if (d >= request.max_depth) break;
      if (node_order && head == level_start.back() && level_end - head >= kNodeOrderLevel &&
          request.max_edges - examined >= view.edge_count()) {
        if (expand_level_in_node_order()) continue;
        // The report bound stops the search inside this level: it is
        // expanded in visit order, to stop where it stops.
        node_order = false;
      }
      if (head + kRangeAhead < queued) view.prefetch_out_range(visit[head + kRangeAhead].node);
      if (head + kAhead < queued && (head + kAhead < level_end ? d : d + 1) < request.max_depth) {
        const Index ahead = visit[head + kAhead].node;
        __builtin_prefetch(view.out_nodes(ahead).data());
        __builtin_prefetch(view.out_labels(ahead).data());
        // The weight of a hop is read for each node met for the first
        // time, which is most hops of an early level.
        __builtin_prefetch(view.out_weights(ahead).data());
      }
      const uint32_t here = static_cast<uint32_t>(head++);
      const Index n = visit[here].node;
      const uint64_t here_bytes = step_bytes_of.read(here, visit[here].step_bytes);
      const auto nodes = view.out_nodes(n);
      const auto words = view.out_labels(n);
      const auto positions = view.out_positions(n);
      const auto weights = view.out_weights(n);
      // Under every label a hop that meets a recorded node reads the
      // targets alone.
      for (size_t k = 0; k < nodes.size(); ++k) {
        if (!every_label && !labels.passes(words[k])) continue;
        if (k != 0 && nodes[k] == nodes[k - 1] && ((words[k] ^ words[k - 1]) & FlatAdjacency::kLabelMask) == 0) continue;
        auto hop = [&] {
          // The record's place is read only for a hop with metadata, the
          // one use of it: other hops leave the positions unread.
          const uint32_t word = words[k];
          uint32_t position = 0;
          if (__builtin_expect((word & FlatAdjacency::kMetadataBit) != 0, 0)) position = positions[k];
          return HopRead{word, position, weights[k]};
        };
        if (!consider(here, here_bytes, d + 1, nodes[k], n, nodes[k], hop)) break;
      }
    }
  } else {
    CandidateBuilder candidates(view, request, buffers->candidates, buffers->merge);
    while (head < queued && !truncated) {
      next_level_if_done();
      if (d >= request.max_depth) break;
      const uint32_t here = static_cast<uint32_t>(head++);
      const uint64_t here_bytes = step_bytes_of.read(here, visit[here].step_bytes);
      for (const Candidate& c : candidates.build(visit[here].node)) {
        auto hop = [&] { return HopRead{c.label, c.position, c.weight}; };
        if (!consider(here, here_bytes, d + 1, c.to, c.edge_source, c.edge_target, hop)) break;
      }
    }
  }
  visits.resize(visit_count);
  // Visits past the level being expanded are the next level's.
  if (visits.size() > level_end) level_start.push_back(static_cast<uint32_t>(level_end));
  const Levels levels{level_start, visits.size()};

  ReachabilityTree tree;
  // Recording order is by depth already; within a depth, by target (index
  // order is id order). Each node is reported once, so no two keys are
  // equal and there is one order.
  order_results(visits, levels, reported_begin, reported_end, visit_of, buffers->in_order, buffers->ordered,
                bits.level(), tree.results);
  // Every set bit is a recorded node's: clear their words, or all of them
  // when that is less work. The bits may then mark the visits whose hop is
  // resolved below.
  const size_t words = (static_cast<size_t>(view.size()) + 63) / 64;
  if (visits.size() >= words) {
    std::fill(recorded, recorded + words, 0);
  } else {
    for (const Visit& v : visits) recorded[v.node >> 6] = 0;
  }
  tree.visited_nodes = visits.size();
  tree.traversed_edges = examined;
  tree.peak_frontier_size = peak;
  tree.depth_reached = depth_reached;
  tree.truncated = truncated;
  // Sized unfilled and written by index, each hop once: an append per hop
  // stores and reloads the list's end around every one.
  tree.hops.resize(visits.size());
  if (request.min_depth <= 1) {
    hops_resolving_reported_run(view, visits, levels, reported_end, buffers->label_slot, tree);
  } else {
    const HopMaker make{view};
    for (size_t k = 0; k < visits.size(); ++k) tree.hops[k] = make(visits[k], kUnresolved);
    resolve_by_walking(view, visits, recorded, buffers->label_slot, tree);
  }
  tree.hops[0].id = start;
  tree.hops[0].label = 0;
  bits.clean();
  return tree;
}

namespace {

// Where each result's path starts in the report, by hop: kept by each
// thread between calls, but let go after a tree of more than kKeptEntries
// hops.
struct PathStarts {
  std::vector<uint64_t> at;
};

// Copies the n entries of a path that lies wholly before `to`. Paths are a
// few entries long: copied in fixed blocks of 32 bytes, which compile to
// plain moves, where a copy of a length known only at run time becomes a
// library call costing more than the copy.
template <class T>
void copy_path(T* to, const T* from, uint64_t n) {
  constexpr uint64_t kBlock = 32 / sizeof(T);
  uint64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) std::memcpy(to + i, from + i, 32);
  for (; i < n; ++i) to[i] = from[i];
}

}  // namespace

ReachabilityReport expand_reachability_tree(ReachabilityTree tree) {
  ReachabilityReport report;
  report.visited_nodes = tree.visited_nodes;
  report.traversed_edges = tree.traversed_edges;
  report.peak_frontier_size = tree.peak_frontier_size;
  report.depth_reached = tree.depth_reached;
  report.truncated = tree.truncated;
  const size_t count = tree.results.size();
  uint64_t entries = 0;
  for (const ReachabilityTreeResult& rep : tree.results) entries += rep.depth + 1;
  report.results.reserve(count);
  report.path_nodes.resize(entries);
  NodeId* const nodes = report.path_nodes.data();
  const PathList<ReachabilityHop>& hops = tree.hops;
  const NodeId start = count == 0 ? 0 : hops[0].id;
  // Results come by depth, and a result deeper than the first reported depth
  // was reached from a reported node of the depth before: so its path is
  // its parent's path, written already, and one more hop. It is copied as one run from where the
  // parent's was written, where walking the parent links back would wait on
  // one scattered hop after another. Results of the first depth walk back.
  ThreadKept<PathStarts> starts;
  std::vector<uint64_t>& path_at = starts->at;
  if (path_at.size() < hops.size()) path_at.resize(hops.size());
  const uint64_t first_depth = count == 0 ? 0 : tree.results[0].depth;
  const ReachabilityTreeResult* const reps = tree.results.data();
  // Each result's hop, its parent's path start and then that path lie
  // anywhere: they are asked for a few results ahead, each once the one
  // before it is at hand.
  constexpr size_t kHopAhead = 16;
  constexpr size_t kStartAhead = 8;
  constexpr size_t kPathAhead = 4;
  uint64_t at = 0;
  for (size_t k = 0; k < count; ++k) {
    if (k + kHopAhead < count) __builtin_prefetch(&hops[reps[k + kHopAhead].hop]);
    if (k + kStartAhead < count) __builtin_prefetch(&path_at[hops[reps[k + kStartAhead].hop].parent]);
    if (k + kPathAhead < count && reps[k + kPathAhead].depth > first_depth) {
      // A parent among the next few results is not written yet: its start
      // is then stale, and only a hint is lost.
      const uint64_t from = path_at[hops[reps[k + kPathAhead].hop].parent];
      if (from < entries) __builtin_prefetch(nodes + from);
    }
    const ReachabilityTreeResult& rep = reps[k];
    const ReachabilityHop& target = hops[rep.hop];
    report.results.push_back(ReachabilityResult{start, target.id, rep.depth, at, rep.hop});
    if (rep.depth > first_depth) {
      const uint64_t from = path_at[target.parent];
      copy_path(nodes + at, nodes + from, rep.depth);
      nodes[at + rep.depth] = target.id;
    } else {
      // Written from the target back to the start along the parent links.
      uint32_t hop = rep.hop;
      for (uint64_t i = at + rep.depth; i > at; --i) {
        nodes[i] = hops[hop].id;
        hop = hops[hop].parent;
      }
      nodes[at] = start;
    }
    path_at[rep.hop] = at;
    at += rep.depth + 1;
  }
  if (path_at.size() > kKeptEntries) std::vector<uint64_t>().swap(path_at);
  report.hops = std::move(tree.hops);
  report.labels = std::move(tree.labels);
  report.metadata = std::move(tree.metadata);
  return report;
}

ReachabilityStep ReachabilityReport::step(const ReachabilityResult& r, uint64_t i) const {
  static const Json kNullMetadata;
  const uint64_t at = r.path_at + i;
  const NodeId from = path_nodes[at];
  const NodeId to = path_nodes[at + 1];
  uint32_t into = r.hop;
  for (uint64_t k = r.depth - 1; k > i; --k) into = hops[into].parent;
  const ReachabilityHop& h = hops[into];
  return ReachabilityStep{from,
                          to,
                          h.incoming ? to : from,
                          h.incoming ? from : to,
                          labels[h.label],
                          h.weight,
                          h.metadata != kNoHopMetadata ? metadata[h.metadata] : kNullMetadata};
}

ReachabilityReport reachability_traverse(const MemTableBase& store, NodeId start, const TraversalRequest& request,
                                         uint64_t report_byte_limit) {
  return expand_reachability_tree(reachability_search(store, start, request, report_byte_limit));
}

}  // namespace zorvanedb
