// Batch shortest paths: one bidirectional breadth-first search per pair.
#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "graph/pathfinding.hpp"
#include "graph/pathfinding_pairs.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <cassert>
#include <optional>

namespace zorvanedb {

namespace {

constexpr NodeId kNoParent = 0;  // node ids are never 0

struct TreeEntry {
  uint64_t depth = 0;
  NodeId parent = kNoParent;
};
using Tree = HashMap<NodeId, TreeEntry>;

struct PairOutcome {
  std::optional<std::vector<NodeId>> path;
  uint64_t visited = 0;
  uint64_t examined = 0;
};

bool label_passes(const std::optional<std::string>& label, const EdgeRecord& e) {
  return !label || e.label == *label;
}

// Forward: targets of u's out-edges; backward: sources of u's in-coming
// edges. Both filtered by the label, ascending, each once.
void neighbours_of(const MemTableBase& store, NodeId u, bool forward, const std::optional<std::string>& label,
                   std::vector<NodeId>& out) {
  out.clear();
  if (forward) {
    if (const EdgeList* edges = store.out_edges(u)) {
      for (const EdgeRecord& e : *edges) {
        if (label_passes(label, e)) out.push_back(e.target);
      }
    }
  } else if (!label) {
    // The store lists a source exactly while it has an edge to the node.
    const std::span<const NodeId> sources = store.incoming_sources(u);
    out.assign(sources.begin(), sources.end());
  } else {
    for (NodeId source : store.incoming_sources(u)) {
      const EdgeList* edges = store.out_edges(source);
      if (edges == nullptr) continue;
      for (const EdgeRecord& e : *edges) {
        if (e.target == u && label_passes(label, e)) {
          out.push_back(source);
          break;
        }
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

std::vector<NodeId> trace_parent_path(NodeId meeting, const Tree& forward, const Tree& backward) {
  std::vector<NodeId> path{meeting};
  for (NodeId n = meeting;;) {
    auto it = forward.find(n);
    assert(it != forward.end());
    if (it->second.parent == kNoParent) break;
    n = it->second.parent;
    path.push_back(n);
  }
  std::reverse(path.begin(), path.end());
  for (NodeId n = meeting;;) {
    auto it = backward.find(n);
    assert(it != backward.end());
    if (it->second.parent == kNoParent) break;
    n = it->second.parent;
    path.push_back(n);
  }
  return path;
}

PairOutcome search_pair(const MemTableBase& store, NodeId source, NodeId target,
                        const std::optional<std::string>& label, const PathBudgets& budgets) {
  Tree forward{{source, TreeEntry{}}};
  Tree backward{{target, TreeEntry{}}};
  std::vector<NodeId> forward_frontier{source};
  std::vector<NodeId> backward_frontier{target};
  std::vector<NodeId> next, neighbours, meetings;
  uint64_t visited = 2, examined = 0, peak = 2, depth_reached = 0;
  std::optional<std::pair<uint64_t, NodeId>> best;  // (total length, meeting node)

  auto budget_error = [&](TraversalBudgetKind kind) {
    return DatabaseError(err::GraphTraversalBudgetExceeded{kind, visited, examined, peak, depth_reached});
  };

  while (!forward_frontier.empty() && !backward_frontier.empty()) {
    const uint64_t level_sum =
        forward.find(forward_frontier.front())->second.depth + backward.find(backward_frontier.front())->second.depth;
    if (best && level_sum >= best->first) break;
    if (level_sum >= budgets.max_depth) throw budget_error(TraversalBudgetKind::Depth);
    const bool go_forward = forward_frontier.size() <= backward_frontier.size();
    Tree& own = go_forward ? forward : backward;
    const Tree& other = go_forward ? backward : forward;
    std::vector<NodeId>& own_frontier = go_forward ? forward_frontier : backward_frontier;
    const std::vector<NodeId>& other_frontier = go_forward ? backward_frontier : forward_frontier;

    next.clear();
    meetings.clear();
    for (NodeId u : own_frontier) {
      const uint64_t d = own.find(u)->second.depth + 1;
      neighbours_of(store, u, go_forward, label, neighbours);
      for (NodeId v : neighbours) {
        if (examined >= budgets.max_edges) throw budget_error(TraversalBudgetKind::ExaminedEdges);
        ++examined;
        if (!own.contains(v)) {
          if (visited >= budgets.max_visited_nodes) throw budget_error(TraversalBudgetKind::VisitedNodes);
          own.emplace(v, TreeEntry{d, u});
          depth_reached = std::max(depth_reached, d);
          next.push_back(v);
          ++visited;
        }
        if (other.contains(v)) meetings.push_back(v);
      }
    }
    for (NodeId m : meetings) {
      const uint64_t length = forward.find(m)->second.depth + backward.find(m)->second.depth;
      if (!best || length < best->first || (length == best->first && m < best->second)) best.emplace(length, m);
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    const uint64_t frontier = next.size() + other_frontier.size();
    peak = std::max(peak, frontier);
    if (frontier > budgets.max_frontier) throw budget_error(TraversalBudgetKind::FrontierSize);
    own_frontier.swap(next);
  }
  PairOutcome out;
  out.visited = visited;
  out.examined = examined;
  if (best) out.path = trace_parent_path(best->second, forward, backward);
  return out;
}

}  // namespace

std::vector<PathRow> batch_shortest_paths(const MemTableBase& store, const BatchShortestPathsStage& stage,
                                          const std::vector<PathSource>& sources, const PathBudgets& budgets) {
  pathfinding::GlobalBudget global(budgets, kShortestPathsGlobal);
  pathfinding::ResultRows rows;
  for (const PathSource& row : sources) {
    for (NodeId target : stage.targets) {
      pathfinding::check_pair(store, budgets, row.id, target);
      PairOutcome pair;
      if (row.id == target) {
        pair.path = std::vector<NodeId>{target};
        pair.visited = 1;
      } else {
        pair = search_pair(store, row.id, target, stage.label, budgets);
      }
      global.add(pair.visited, pair.examined);
      if (!pair.path) continue;
      PathRow out;
      out.node_id = target;
      out.depth = pair.path->size() - 1;
      out.path = std::move(*pair.path);
      out.path_count = 1;
      out.score = 1.0f / static_cast<float>(std::max<uint64_t>(out.depth, 1));
      out.source_ids = {row.id};
      out.named_value = row.named_value;
      rows.add(std::move(out));
    }
  }
  return rows.take();
}

}  // namespace zorvanedb
