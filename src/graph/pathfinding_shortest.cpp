// Batch shortest paths: one bidirectional breadth-first search per pair, on
// the flat adjacency.
#include "common/error.hpp"
#include "graph/index_sort.hpp"
#include "graph/neighbour_lists.hpp"
#include "graph/pathfinding.hpp"
#include "graph/pathfinding_pairs.hpp"
#include "graph/traversal_scratch.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <optional>

namespace zorvanedb {

namespace {

using Index = FlatAdjacency::Index;
constexpr uint32_t kNoParent = FlatAdjacency::kNone;
// How far ahead the search asks for memory it is about to read: a
// frontier node's neighbour list, a neighbour's marks in the two trees.
constexpr size_t kListAhead = 4;
constexpr size_t kMarkAhead = 8;

struct PairOutcome {
  std::optional<std::vector<NodeId>> path;
  uint64_t visited = 0;
  uint64_t examined = 0;
};

// A search tree: per reached node (depth << 32 | parent index).
class Tree {
 public:
  explicit Tree(StampedSlots<uint64_t>& slots) : slots_(slots) {}
  void begin(Index n, Index root) {
    slots_.begin(n);
    slots_.set(root, kNoParent);
  }
  bool contains(Index v) const { return slots_.has(v); }
  void prefetch(Index v) const { slots_.prefetch(v); }
  void add(Index v, uint64_t depth, Index parent) { slots_.set(v, (depth << 32) | parent); }
  uint64_t depth(Index v) const { return slots_.get(v) >> 32; }
  Index parent(Index v) const { return static_cast<Index>(slots_.get(v)); }

 private:
  StampedSlots<uint64_t>& slots_;
};

// One pair's search. Scratch: wide[0] and wide[1] are the two trees;
// list[0..3] the frontiers and the next level; neighbours and meetings are
// the searcher's own.
class PairSearch {
 public:
  PairSearch(const FlatAdjacency& view, const LabelSet& labels, const PathBudgets& budgets, TraversalScratch& s)
      : view_(view), labels_(labels), budgets_(budgets), scratch_(s), forward_(s.wide[0]), backward_(s.wide[1]) {}

  PairOutcome run(Index source, Index target) {
    forward_.begin(view_.size(), source);
    backward_.begin(view_.size(), target);
    std::vector<Index>& forward_frontier = scratch_.list[0];
    std::vector<Index>& backward_frontier = scratch_.list[1];
    std::vector<Index>& next = scratch_.list[2];
    forward_frontier.assign(1, source);
    backward_frontier.assign(1, target);
    uint64_t visited = 2, examined = 0, peak = 2, depth_reached = 0;
    std::optional<std::pair<uint64_t, Index>> best;  // (total length, meeting node)

    auto budget_error = [&](TraversalBudgetKind kind) {
      return DatabaseError(err::GraphTraversalBudgetExceeded{kind, visited, examined, peak, depth_reached});
    };

    while (!forward_frontier.empty() && !backward_frontier.empty()) {
      const uint64_t level_sum = forward_.depth(forward_frontier.front()) + backward_.depth(backward_frontier.front());
      if (best && level_sum >= best->first) break;
      if (level_sum >= budgets_.max_depth) throw budget_error(TraversalBudgetKind::Depth);
      const bool go_forward = forward_frontier.size() <= backward_frontier.size();
      Tree& own = go_forward ? forward_ : backward_;
      const Tree& other = go_forward ? backward_ : forward_;
      std::vector<Index>& own_frontier = go_forward ? forward_frontier : backward_frontier;
      const std::vector<Index>& other_frontier = go_forward ? backward_frontier : forward_frontier;
      const TraversalDirection direction = go_forward ? TraversalDirection::Outgoing : TraversalDirection::Incoming;

      next.clear();
      meetings_.clear();
      // Under every label, and without in-edge sources beyond the records,
      // a node's distinct neighbours are its sorted run read in place,
      // repeats (parallel edges) skipped.
      const bool in_place = labels_.all() && (go_forward || !view_.has_source_only());
      for (size_t k = 0; k < own_frontier.size(); ++k) {
        const Index u = own_frontier[k];
        // The frontier's nodes lie anywhere in the view: the list of the
        // node a few places ahead is asked for now, so that reading it
        // overlaps the work on this one.
        if (k + kListAhead < own_frontier.size()) {
          const Index ahead = own_frontier[k + kListAhead];
          __builtin_prefetch((go_forward ? view_.out_nodes(ahead) : view_.in_nodes(ahead)).data());
        }
        const uint64_t d = own.depth(u) + 1;
        auto visit = [&](Index v) __attribute__((always_inline)) {
          if (examined >= budgets_.max_edges) throw budget_error(TraversalBudgetKind::ExaminedEdges);
          ++examined;
          if (!own.contains(v)) {
            if (visited >= budgets_.max_visited_nodes) throw budget_error(TraversalBudgetKind::VisitedNodes);
            own.add(v, d, u);
            depth_reached = std::max(depth_reached, d);
            next.push_back(v);
            ++visited;
          }
          if (other.contains(v)) meetings_.push_back(v);
        };
        if (in_place) {
          Index previous = FlatAdjacency::kNone;
          const auto list = go_forward ? view_.out_nodes(u) : view_.in_nodes(u);
          for (size_t j = 0; j < list.size(); ++j) {
            // Both trees' marks of a neighbour a few places ahead, which
            // lie anywhere too.
            if (j + kMarkAhead < list.size()) {
              own.prefetch(list[j + kMarkAhead]);
              other.prefetch(list[j + kMarkAhead]);
            }
            const Index v = list[j];
            if (v == previous) continue;
            previous = v;
            visit(v);
          }
        } else {
          neighbour_indices(view_, u, direction, labels_, neighbours_, scratch_.list[3]);
          for (Index v : neighbours_) visit(v);
        }
      }
      for (Index m : meetings_) {
        const uint64_t length = forward_.depth(m) + backward_.depth(m);
        if (!best || length < best->first || (length == best->first && m < best->second)) best.emplace(length, m);
      }
      // Each node enters `next` once (when first reached); sorted, the level
      // is ascending by id.
      sort_indices(next.data(), next.data() + next.size(), view_.size(), sort_buffer_);
      const uint64_t frontier = next.size() + other_frontier.size();
      peak = std::max(peak, frontier);
      if (frontier > budgets_.max_frontier) throw budget_error(TraversalBudgetKind::FrontierSize);
      own_frontier.swap(next);
    }
    PairOutcome out;
    out.visited = visited;
    out.examined = examined;
    if (best) out.path = trace(best->second);
    return out;
  }

 private:
  std::vector<NodeId> trace(Index meeting) const {
    std::vector<NodeId> path{view_.id(meeting)};
    for (Index n = meeting; forward_.parent(n) != kNoParent;) {
      n = forward_.parent(n);
      path.push_back(view_.id(n));
    }
    std::reverse(path.begin(), path.end());
    for (Index n = meeting; backward_.parent(n) != kNoParent;) {
      n = backward_.parent(n);
      path.push_back(view_.id(n));
    }
    return path;
  }

  const FlatAdjacency& view_;
  const LabelSet& labels_;
  const PathBudgets& budgets_;
  TraversalScratch& scratch_;
  Tree forward_;
  Tree backward_;
  std::vector<Index> neighbours_, meetings_, sort_buffer_;
};

}  // namespace

std::vector<PathRow> batch_shortest_paths(const MemTableBase& store, const BatchShortestPathsStage& stage,
                                          const std::vector<PathSource>& sources, const PathBudgets& budgets) {
  pathfinding::GlobalBudget global(budgets, kShortestPathsGlobal);
  pathfinding::ResultRows rows;
  if (sources.empty() || stage.targets.empty()) return rows.take();
  const FlatAdjacency& view = store.flat_adjacency();
  const LabelSet labels(view, stage.label ? std::optional<std::string_view>(*stage.label) : std::nullopt);
  ScratchLease scratch;
  PairSearch search(view, labels, budgets, *scratch);
  for (const PathSource& row : sources) {
    for (NodeId target : stage.targets) {
      pathfinding::check_pair(store, budgets, row.id, target);
      PairOutcome pair;
      if (row.id == target) {
        pair.path = std::vector<NodeId>{target};
        pair.visited = 1;
      } else {
        pair = search.run(view.find(row.id), view.find(target));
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
