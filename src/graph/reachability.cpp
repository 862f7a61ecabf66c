#include "graph/reachability.hpp"

#include "common/saturating.hpp"
#include "graph/neighbour_lists.hpp"
#include "graph/traversal_scratch.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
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

void validate_traversal_request(const MemTableBase& store, NodeId start, const TraversalRequest& request) {
  if (!store.contains_node(start)) throw DatabaseError(err::NodeNotFound{start});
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

std::vector<NodeId> neighbors_within(const MemTableBase& store, NodeId id, uint64_t depth,
                                     const std::optional<std::vector<std::string>>& labels) {
  std::vector<NodeId> out;
  const FlatAdjacency& view = store.flat_adjacency();
  const Index start = view.find(id);
  if (start == FlatAdjacency::kNone || depth == 0) return out;
  const LabelSet passes(view, labels);
  // Breadth-first, level by level; narrow[0] marks the reached nodes. Each
  // level, sorted, is ascending by id: the order of the answer.
  ScratchLease scratch;
  StampedSlots<uint32_t>& reached = scratch->narrow[0];
  reached.begin(view.size());
  reached.set(start, 0);
  std::vector<uint32_t>& level = scratch->list[0];
  std::vector<uint32_t>& next = scratch->list[1];
  level.assign(1, start);
  for (uint64_t d = 0; d < depth && !level.empty(); ++d) {
    next.clear();
    for (Index n : level) {
      const auto targets = view.out_nodes(n);
      const auto words = view.out_labels(n);
      for (size_t k = 0; k < targets.size(); ++k) {
        if (passes.passes(words[k]) && reached.insert(targets[k], 0)) next.push_back(targets[k]);
      }
    }
    std::sort(next.begin(), next.end());
    for (Index v : next) out.push_back(view.id(v));
    level.swap(next);
  }
  return out;
}

uint64_t reachability_step_bytes(const EdgeRecord& edge) {
  const uint64_t metadata = edge.metadata.is_null() ? 4 : json_dump(edge.metadata).size();
  return 64 + edge.label.size() + metadata;
}

namespace {

constexpr uint32_t kUnresolved = UINT32_MAX;

// How a node was first recorded: its parent and the stored edge of the hop
// (its source and its place in that source's list, or for a hop against the
// edge its label, the place being looked up only when needed).
struct Visit {
  Index node = 0;
  uint64_t depth = 0;
  uint64_t parent = 0;       // index of the parent's visit (the start: itself)
  Index edge_source = 0;     // the stored edge's source
  uint32_t position = 0;     // its place in the source's list, or kUnresolved
  uint32_t label = 0;        // its label word
  float weight = 0.0f;       // its weight
  uint64_t step_bytes = 0;   // report bytes of the steps from the start to here
  bool incoming = false;     // the hop went against the stored edge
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

struct Reported {
  uint64_t depth;
  Index node;
  uint64_t visit;
};

// The working lists of a search, kept by each thread between its searches:
// a search then allocates little beyond what it returns, which matters most
// when the call comes cold, after other work has churned the heap. Lists
// grown past kKeptEntries (at most a few MiB a thread) are let go after the
// search.
struct SearchBuffers {
  std::vector<Visit> visits;
  std::vector<Reported> reported;
  std::vector<Candidate> candidates, merge;
  std::unordered_map<uint32_t, uint32_t> label_slot;
  bool in_use = false;
};

constexpr size_t kKeptEntries = size_t{1} << 14;  // a search of the default budgets fits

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
    empty_kept(buffers_->reported);
    empty_kept(buffers_->candidates);
    empty_kept(buffers_->merge);
    buffers_->label_slot.clear();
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
  StampedSlots<uint32_t>& visit_of = scratch->narrow[0];  // node -> index into `visits`
  visit_of.begin(view.size());
  BufferLease buffers;
  std::vector<Visit>& visits = buffers->visits;
  visit_of.set(start_index, 0);
  visits.push_back(Visit{start_index, 0, 0, start_index, 0, 0, 0.0f, 0, false});
  std::vector<uint32_t>& queue = scratch->list[0];  // visit indexes; [head, size) are waiting
  queue.assign(1, 0);
  size_t head = 0;
  std::vector<Reported>& reported = buffers->reported;  // in recording order
  uint64_t report_bytes = 0;
  uint64_t examined = 0;
  uint64_t peak = 1;
  uint64_t depth_reached = 0;
  bool truncated = false;

  if (request.min_depth == 0) {
    reported.push_back({0, start_index, 0});
    report_bytes = 16;
  }

  auto budget_error = [&](TraversalBudgetKind kind, uint64_t depth) {
    return DatabaseError(
        err::GraphTraversalBudgetExceeded{kind, static_cast<uint64_t>(visits.size()), examined, peak, depth});
  };

  CandidateBuilder candidates(view, request, buffers->candidates, buffers->merge);
  while (head < queue.size() && !truncated) {
    const uint32_t here = queue[head++];
    const Index n = visits[here].node;
    const uint64_t d = visits[here].depth;
    if (d >= request.max_depth) continue;
    const uint64_t d2 = d + 1;
    for (const Candidate& c : candidates.build(n)) {
      if (examined >= request.max_edges) {
        if (!request.allow_partial) throw budget_error(TraversalBudgetKind::ExaminedEdges, depth_reached);
        truncated = true;
        break;
      }
      ++examined;
      if (visit_of.has(c.to)) continue;
      if (visits.size() >= request.max_visited_nodes) {
        if (!request.allow_partial) throw budget_error(TraversalBudgetKind::VisitedNodes, depth_reached);
        truncated = true;
        break;
      }
      const uint32_t label = c.label & FlatAdjacency::kLabelMask;
      uint64_t hop_bytes = 64 + view.label_text(label).size() + 4;
      uint32_t position = c.position;
      if ((c.label & FlatAdjacency::kMetadataBit) != 0) {
        if (position == kUnresolved) position = *view.out_position(c.edge_source, c.edge_target, label);
        hop_bytes = reachability_step_bytes(view.out_record(c.edge_source, position));
      }
      const uint64_t step_bytes = saturating_add(visits[here].step_bytes, hop_bytes);
      const uint64_t index = visits.size();
      visit_of.set(c.to, static_cast<uint32_t>(index));
      visits.push_back(Visit{c.to, d2, here, c.edge_source, position, c.label, c.weight, step_bytes, c.incoming});
      depth_reached = std::max(depth_reached, d2);
      if (d2 >= request.min_depth) {
        const uint64_t result_bytes = saturating_add(saturating_mul(16, saturating_add(d2, 1)), step_bytes);
        if (reported.size() >= request.max_results || saturating_add(report_bytes, result_bytes) > report_byte_limit) {
          truncated = true;
          break;
        }
        reported.push_back({d2, c.to, index});
        report_bytes += result_bytes;
      }
      if (queue.size() - head >= request.max_frontier) {
        if (!request.allow_partial) throw budget_error(TraversalBudgetKind::FrontierSize, depth_reached);
        truncated = true;
        break;
      }
      queue.push_back(static_cast<uint32_t>(index));
      peak = std::max<uint64_t>(peak, queue.size() - head);
    }
  }

  // Recording order is by depth already; within a depth, by target (index
  // order is id order). Each node is reported once, so no two keys are
  // equal and a plain sort gives the one order there is.
  std::sort(reported.begin(), reported.end(), [](const Reported& a, const Reported& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.node < b.node;
  });

  ReachabilityTree tree;
  tree.visited_nodes = visits.size();
  tree.traversed_edges = examined;
  tree.peak_frontier_size = peak;
  tree.depth_reached = depth_reached;
  tree.truncated = truncated;
  tree.hops.resize(visits.size());
  for (size_t k = 0; k < visits.size(); ++k) {
    const Visit& v = visits[k];
    ReachabilityHop& h = tree.hops[k];
    h.id = view.id(v.node);
    h.parent = static_cast<uint32_t>(v.parent);
    h.label = kUnresolved;
    h.weight = v.weight;
    h.incoming = v.incoming;
  }
  tree.hops[0].id = start;
  tree.hops[0].label = 0;
  // Label text and metadata only for the hops on a reported path, each hop
  // once however many paths run through it. Walking up from a result stops
  // at the first hop already resolved: its ancestors are resolved too.
  std::unordered_map<uint32_t, uint32_t>& label_slot = buffers->label_slot;
  uint32_t last_label = kUnresolved;
  uint32_t last_slot = 0;
  tree.results.reserve(reported.size());
  for (const Reported& rep : reported) {
    tree.results.push_back({rep.depth, static_cast<uint32_t>(rep.visit)});
    for (uint64_t at = rep.visit; at != 0 && tree.hops[at].label == kUnresolved; at = visits[at].parent) {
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
        // Only metadata is not in the view: read from the stored record.
        uint32_t position = v.position;
        if (position == kUnresolved) {
          position = *view.out_position(v.edge_source, v.incoming ? visits[v.parent].node : v.node, label);
        }
        tree.hops[at].metadata = static_cast<uint32_t>(tree.metadata.size());
        tree.metadata.push_back(view.out_record(v.edge_source, position).metadata);
      }
    }
  }
  return tree;
}

ReachabilityReport expand_reachability_tree(const ReachabilityTree& tree) {
  ReachabilityReport report;
  report.visited_nodes = tree.visited_nodes;
  report.traversed_edges = tree.traversed_edges;
  report.peak_frontier_size = tree.peak_frontier_size;
  report.depth_reached = tree.depth_reached;
  report.truncated = tree.truncated;
  report.results.reserve(tree.results.size());
  const NodeId start = tree.hops[0].id;
  for (const ReachabilityTreeResult& rep : tree.results) {
    ReachabilityResult r;
    r.source_id = start;
    r.target_id = tree.hops[rep.hop].id;
    r.depth = rep.depth;
    r.path.resize(rep.depth + 1);
    r.steps.resize(rep.depth);
    uint32_t at = rep.hop;
    for (uint64_t i = rep.depth; i > 0; --i) {
      const ReachabilityHop& h = tree.hops[at];
      const NodeId from = tree.hops[h.parent].id;
      const NodeId to = h.id;
      r.path[i] = to;
      ReachabilityStep& s = r.steps[i - 1];
      s.from_id = from;
      s.to_id = to;
      s.edge_source = h.incoming ? to : from;
      s.edge_target = h.incoming ? from : to;
      s.label = tree.labels[h.label];
      s.weight = h.weight;
      if (h.metadata != kNoHopMetadata) s.metadata = tree.metadata[h.metadata];
      at = h.parent;
    }
    r.path[0] = start;
    report.results.push_back(std::move(r));
  }
  return report;
}

ReachabilityReport reachability_traverse(const MemTableBase& store, NodeId start, const TraversalRequest& request,
                                         uint64_t report_byte_limit) {
  return expand_reachability_tree(reachability_search(store, start, request, report_byte_limit));
}

}  // namespace zorvanedb
