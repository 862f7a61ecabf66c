#include "graph/reachability.hpp"

#include "common/hash_map.hpp"
#include "common/saturating.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>

namespace zorvanedb {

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

void append_neighbour_ids(const MemTableBase& store, NodeId node, const TraversalRequest& request,
                          std::vector<NodeId>& out) {
  if (request.labels && request.labels->empty()) return;
  if (request.direction != TraversalDirection::Incoming) {
    if (const EdgeList* edges = store.out_edges(node)) {
      for (const EdgeRecord& e : *edges) {
        if (traversal_label_passes(request.labels, e.label)) out.push_back(e.target);
      }
    }
  }
  if (request.direction != TraversalDirection::Outgoing) {
    const std::span<const NodeId> sources = store.incoming_sources(node);
    if (!request.labels) {
      // The store lists a source exactly while it has an edge to the node.
      out.insert(out.end(), sources.begin(), sources.end());
      return;
    }
    for (NodeId source : sources) {
      const EdgeList* edges = store.out_edges(source);
      if (edges == nullptr) continue;
      for (const EdgeRecord& e : *edges) {
        if (e.target == node && traversal_label_passes(request.labels, e.label)) {
          out.push_back(source);
          break;  // one id per source is enough: the list is de-duplicated
        }
      }
    }
  }
}

std::vector<NodeId> collect_neighbour_ids(const MemTableBase& store, NodeId node, const TraversalRequest& request) {
  std::vector<NodeId> out;
  append_neighbour_ids(store, node, request, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

uint64_t reachability_step_bytes(const EdgeRecord& edge) {
  const uint64_t metadata = edge.metadata.is_null() ? 4 : json_dump(edge.metadata).size();
  return 64 + edge.label.size() + metadata;
}

namespace {

// How a node was first recorded: its parent and the stored edge of the hop.
// Visits live in one dense array; the map only gives a node's index in it.
struct Visit {
  NodeId node = 0;
  uint64_t depth = 0;
  uint64_t parent = 0;               // index of the parent's visit (the start: itself)
  const EdgeRecord* edge = nullptr;  // null for the start node
  uint64_t step_bytes = 0;           // report bytes of the steps from the start to here
  bool incoming = false;             // the hop went against the stored edge
};

struct Candidate {
  NodeId to = 0;
  const EdgeRecord* edge = nullptr;
  NodeId edge_source = 0;
  NodeId edge_target = 0;
  bool incoming = false;
};

bool candidate_key_less(const Candidate& a, const Candidate& b) {
  if (a.to != b.to) return a.to < b.to;
  if (a.edge->label != b.edge->label) return a.edge->label < b.edge->label;
  if (a.edge_source != b.edge_source) return a.edge_source < b.edge_source;
  return a.edge_target < b.edge_target;
}

bool candidate_key_equal(const Candidate& a, const Candidate& b) {
  return a.to == b.to && a.edge_source == b.edge_source && a.edge_target == b.edge_target &&
         a.edge->label == b.edge->label;
}

void build_candidates(const MemTableBase& store, NodeId n, const TraversalRequest& request,
                      std::vector<Candidate>& out) {
  out.clear();
  if (request.labels && request.labels->empty()) return;
  if (request.direction != TraversalDirection::Incoming) {
    if (const EdgeList* edges = store.out_edges(n)) {
      for (const EdgeRecord& e : *edges) {
        if (traversal_label_passes(request.labels, e.label)) out.push_back({e.target, &e, n, e.target, false});
      }
    }
  }
  if (request.direction != TraversalDirection::Outgoing) {
    for (NodeId source : store.incoming_sources(n)) {
      const EdgeList* edges = store.out_edges(source);
      if (edges == nullptr) continue;
      for (const EdgeRecord& e : *edges) {
        if (e.target == n && traversal_label_passes(request.labels, e.label)) {
          out.push_back({source, &e, source, n, true});
        }
      }
    }
  }
  if (out.size() >= 2) {
    if (out.size() <= 16) {
      // Short lists (most of them): a stable insertion sort, no buffer.
      for (size_t i = 1; i < out.size(); ++i) {
        Candidate c = out[i];
        size_t j = i;
        for (; j > 0 && candidate_key_less(c, out[j - 1]); --j) out[j] = out[j - 1];
        out[j] = c;
      }
    } else {
      std::stable_sort(out.begin(), out.end(), candidate_key_less);
    }
    out.erase(std::unique(out.begin(), out.end(), candidate_key_equal), out.end());
  }
}

ReachabilityStep make_step(NodeId from, const Visit& v) {
  const NodeId to = v.node;
  ReachabilityStep s;
  s.from_id = from;
  s.to_id = to;
  s.edge_source = v.incoming ? to : from;
  s.edge_target = v.incoming ? from : to;
  s.label = v.edge->label;
  s.weight = v.edge->weight;
  s.metadata = v.edge->metadata;
  return s;
}

}  // namespace

ReachabilityReport reachability_traverse(const MemTableBase& store, NodeId start, const TraversalRequest& request,
                                         uint64_t report_byte_limit) {
  validate_traversal_request(store, start, request);

  HashMap<NodeId, uint64_t> index_of;  // node -> index into `visits`
  std::vector<Visit> visits;
  index_of.emplace(start, 0);
  visits.push_back(Visit{start, 0, 0, nullptr, 0, false});
  std::vector<uint64_t> queue{0};  // visit indexes; [head, size) are waiting
  size_t head = 0;
  struct Reported {
    uint64_t depth;
    NodeId node;
    uint64_t visit;
  };
  std::vector<Reported> reported;  // in recording order
  uint64_t report_bytes = 0;
  uint64_t examined = 0;
  uint64_t peak = 1;
  uint64_t depth_reached = 0;
  bool truncated = false;

  if (request.min_depth == 0) {
    reported.push_back({0, start, 0});
    report_bytes = 16;
  }

  auto budget_error = [&](TraversalBudgetKind kind, uint64_t depth) {
    return DatabaseError(
        err::GraphTraversalBudgetExceeded{kind, static_cast<uint64_t>(visits.size()), examined, peak, depth});
  };

  std::vector<Candidate> candidates;
  while (head < queue.size() && !truncated) {
    const uint64_t here = queue[head++];
    const NodeId n = visits[here].node;
    const uint64_t d = visits[here].depth;
    if (d >= request.max_depth) continue;
    build_candidates(store, n, request, candidates);
    const uint64_t d2 = d + 1;
    for (const Candidate& c : candidates) {
      if (examined >= request.max_edges) {
        if (!request.allow_partial) throw budget_error(TraversalBudgetKind::ExaminedEdges, depth_reached);
        truncated = true;
        break;
      }
      ++examined;
      // One probe both tests and records; a refused node is taken out again.
      const auto [slot, fresh] = index_of.try_emplace(c.to, visits.size());
      if (!fresh) continue;
      if (visits.size() >= request.max_visited_nodes) {
        index_of.erase(slot);
        if (!request.allow_partial) throw budget_error(TraversalBudgetKind::VisitedNodes, depth_reached);
        truncated = true;
        break;
      }
      const uint64_t step_bytes = saturating_add(visits[here].step_bytes, reachability_step_bytes(*c.edge));
      const uint64_t index = visits.size();
      visits.push_back(Visit{c.to, d2, here, c.edge, step_bytes, c.incoming});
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
      queue.push_back(index);
      peak = std::max<uint64_t>(peak, queue.size() - head);
    }
  }
  HashMap<NodeId, uint64_t>().swap(index_of);
  std::vector<uint64_t>().swap(queue);

  // Recording order is by depth already; within a depth, by target id.
  std::stable_sort(reported.begin(), reported.end(), [](const Reported& a, const Reported& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.node < b.node;
  });

  ReachabilityReport report;
  report.visited_nodes = visits.size();
  report.traversed_edges = examined;
  report.peak_frontier_size = peak;
  report.depth_reached = depth_reached;
  report.truncated = truncated;
  report.results.reserve(reported.size());
  for (const Reported& rep : reported) {
    ReachabilityResult r;
    r.source_id = start;
    r.target_id = rep.node;
    r.depth = rep.depth;
    r.path.resize(rep.depth + 1);
    r.steps.resize(rep.depth);
    uint64_t at = rep.visit;
    for (uint64_t i = rep.depth; i > 0; --i) {
      const Visit& v = visits[at];
      r.path[i] = v.node;
      r.steps[i - 1] = make_step(visits[v.parent].node, v);
      at = v.parent;
    }
    r.path[0] = start;
    report.results.push_back(std::move(r));
  }
  return report;
}

}  // namespace zorvanedb
