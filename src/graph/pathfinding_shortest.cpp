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
// How far ahead the search asks for memory it is about to read: a frontier
// node's range in the view, then its neighbour list, and a neighbour's marks.
constexpr size_t kRangeAhead = 12;
constexpr size_t kListAhead = 4;
constexpr size_t kMarkAhead = 8;

struct PairOutcome {
  std::optional<std::vector<NodeId>> path;
  uint64_t visited = 0;
  uint64_t examined = 0;
};

// Both trees' entries of one node in 16 bytes: a neighbour's test in the
// tree being grown, its test in the other tree and its entry when it is new
// all read one line, where a stamp array and a value array per tree took up
// to four scattered lines, and the whole array is small enough to stay in
// the caches between the searches that walk the same hubs. Side 0 is the
// forward tree, side 1 the backward one. A key tells both whether the side
// holds the node and at what depth: a search takes keys from `base` up, its
// node at depth d keyed base + d, and every key below base is a former
// search's (or none).
struct NodeMarks {
  uint32_t key[2];
  Index parent[2];
};

// The marks of every node of the view and the searcher's lists, kept by each
// thread between calls. begin() makes room for a search over n nodes: every
// key it may write, base + n at most, must fit 32 bits, so the keys are
// cleared once (and base set back to 1) when they would not; a search then
// moves base past the deepest key it wrote (end()).
struct PairMemory {
  std::vector<NodeMarks> marks;
  uint32_t base = 1;
  std::vector<Index> frontier[2], next, neighbours, merge, meetings, sort_buffer;

  NodeMarks* begin(size_t n) {
    if (marks.size() < n) marks.resize(n, NodeMarks{});
    if (base > UINT32_MAX - n) {
      for (NodeMarks& m : marks) m.key[0] = m.key[1] = 0;
      base = 1;
    }
    return marks.data();
  }
  void end(uint64_t deepest) { base += static_cast<uint32_t>(deepest + 1); }
};

// One pair's search.
class PairSearch {
 public:
  PairSearch(const FlatAdjacency& view, const LabelSet& labels, const PathBudgets& budgets, PairMemory& memory)
      : view_(view), labels_(labels), budgets_(budgets), memory_(memory) {}

  PairOutcome run(Index source, Index target) {
    marks_ = memory_.begin(view_.size());
    base_ = memory_.base;
    // However the search ends, the next one takes keys above this one's.
    struct MoveBase {
      PairMemory& memory;
      const uint64_t& deepest;
      ~MoveBase() { memory.end(deepest); }
    } move_base{memory_, depth_reached_};
    depth_reached_ = 0;
    add(0, source, 0, kNoParent);
    add(1, target, 0, kNoParent);
    std::vector<Index>& forward_frontier = memory_.frontier[0];
    std::vector<Index>& backward_frontier = memory_.frontier[1];
    forward_frontier.assign(1, source);
    backward_frontier.assign(1, target);
    // Every node of a frontier lies at its side's level.
    uint64_t level[2] = {0, 0};
    visited_ = 2;
    examined_ = 0;
    peak_ = 2;
    std::optional<std::pair<uint64_t, Index>> best;  // (total length, meeting node)

    while (!forward_frontier.empty() && !backward_frontier.empty()) {
      const uint64_t level_sum = level[0] + level[1];
      if (best && level_sum >= best->first) break;
      if (level_sum >= budgets_.max_depth) throw budget_error(TraversalBudgetKind::Depth);
      const bool go_forward = forward_frontier.size() <= backward_frontier.size();
      const int side = go_forward ? 0 : 1;
      std::vector<Index>& own_frontier = memory_.frontier[side];
      const std::vector<Index>& other_frontier = memory_.frontier[1 - side];
      std::vector<Index>& next = memory_.next;
      next.clear();
      memory_.meetings.clear();
      const uint32_t d = static_cast<uint32_t>(level[side] + 1);
      if (go_forward) {
        expand_level<0>(own_frontier, d);
      } else {
        expand_level<1>(own_frontier, d);
      }
      ++level[side];
      for (Index m : memory_.meetings) {
        const uint64_t length = uint64_t{marks_[m].key[0] - base_} + (marks_[m].key[1] - base_);
        if (!best || length < best->first || (length == best->first && m < best->second)) best.emplace(length, m);
      }
      // Each node enters `next` once (when first reached). The trees, the
      // meetings and the level's counters do not depend on the order a
      // level is expanded in (a node's parent is the smallest frontier node
      // that reaches it); only where a budget stops a level does. So the
      // level is sorted (ascending by id) only while the edge or visited
      // budget left could run out before the whole view is read.
      if (!budgets_left_exceed_view()) {
        sort_indices(next.data(), next.data() + next.size(), view_.size(), memory_.sort_buffer);
      }
      const uint64_t frontier = next.size() + other_frontier.size();
      peak_ = std::max(peak_, frontier);
      if (frontier > budgets_.max_frontier) throw budget_error(TraversalBudgetKind::FrontierSize);
      own_frontier.swap(next);
    }
    PairOutcome out;
    out.visited = visited_;
    out.examined = examined_;
    if (best) out.path = trace(best->second);
    return out;
  }

 private:
  DatabaseError budget_error(TraversalBudgetKind kind) const {
    return DatabaseError(err::GraphTraversalBudgetExceeded{kind, visited_, examined_, peak_, depth_reached_});
  }

  // True when no edge or visited budget can run out in the rest of the
  // search: each side expands a node at most once and examines at most n
  // distinct neighbours of it, and records a node at most once.
  bool budgets_left_exceed_view() const {
    const uint64_t n = view_.size();
    return budgets_.max_edges - examined_ >= 2 * n * n && budgets_.max_visited_nodes - visited_ >= 2 * n;
  }

  void add(int side, Index v, uint32_t depth, Index parent) {
    NodeMarks& m = marks_[v];
    m.key[side] = base_ + depth;
    m.parent[side] = parent;
  }

  // Grows side kSide's tree by one level from `frontier`, whose nodes lie at
  // depth d - 1: the new nodes go to `next`, every neighbour the other tree
  // holds to `meetings`.
  template <int kSide>
  void expand_level(const std::vector<Index>& frontier, uint32_t d) {
    constexpr bool kForward = kSide == 0;
    constexpr TraversalDirection kDirection = kForward ? TraversalDirection::Outgoing : TraversalDirection::Incoming;
    std::vector<Index>& next = memory_.next;
    std::vector<Index>& meetings = memory_.meetings;
    NodeMarks* const marks = marks_;
    const uint32_t base = base_;
    const uint32_t level_key = base_ + d;
    auto nodes_of = [&](Index u) { return kForward ? view_.out_nodes(u) : view_.in_nodes(u); };
    auto visit = [&](Index u, Index v) __attribute__((always_inline)) {
      if (examined_ >= budgets_.max_edges) throw budget_error(TraversalBudgetKind::ExaminedEdges);
      ++examined_;
      NodeMarks& m = marks[v];
      if (m.key[kSide] < base) {
        if (visited_ >= budgets_.max_visited_nodes) throw budget_error(TraversalBudgetKind::VisitedNodes);
        m.key[kSide] = level_key;
        m.parent[kSide] = u;
        depth_reached_ = std::max<uint64_t>(depth_reached_, d);
        next.push_back(v);
        ++visited_;
      } else if (m.key[kSide] == level_key && u < m.parent[kSide]) {
        // Met again in the level that reached it: the parent is the
        // smallest frontier node with an edge to it, as an ascending
        // frontier meets it first, whatever order the frontier is in.
        m.parent[kSide] = u;
      }
      if (m.key[1 - kSide] >= base) meetings.push_back(v);
    };
    // Under every label, and without in-edge sources beyond the records, a
    // node's distinct neighbours are its sorted run read in place, repeats
    // (parallel edges) skipped.
    const bool in_place = labels_.all() && (kForward || !view_.has_source_only());
    const size_t count = frontier.size();
    for (size_t k = 0; k < count; ++k) {
      const Index u = frontier[k];
      // The frontier's nodes lie anywhere in the view: where the list of a
      // node some places ahead lies is asked for first, then, nearer, the
      // list itself, so that reading both overlaps the work on this node.
      if (k + kRangeAhead < count) {
        const Index far = frontier[k + kRangeAhead];
        if (kForward) {
          view_.prefetch_out_range(far);
        } else {
          view_.prefetch_in_range(far);
        }
      }
      if (k + kListAhead < count) __builtin_prefetch(nodes_of(frontier[k + kListAhead]).data());
      if (in_place) {
        Index previous = FlatAdjacency::kNone;
        const auto list = nodes_of(u);
        const size_t size = list.size();
        for (size_t j = 0; j < size; ++j) {
          // A neighbour's marks, a few places ahead, lie anywhere too.
          if (j + kMarkAhead < size) __builtin_prefetch(marks + list[j + kMarkAhead]);
          const Index v = list[j];
          if (v == previous) continue;
          previous = v;
          visit(u, v);
        }
      } else {
        neighbour_indices(view_, u, kDirection, labels_, memory_.neighbours, memory_.merge);
        for (Index v : memory_.neighbours) visit(u, v);
      }
    }
  }

  std::vector<NodeId> trace(Index meeting) const {
    std::vector<NodeId> path{view_.id(meeting)};
    for (Index n = meeting; marks_[n].parent[0] != kNoParent;) {
      n = marks_[n].parent[0];
      path.push_back(view_.id(n));
    }
    std::reverse(path.begin(), path.end());
    for (Index n = meeting; marks_[n].parent[1] != kNoParent;) {
      n = marks_[n].parent[1];
      path.push_back(view_.id(n));
    }
    return path;
  }

  const FlatAdjacency& view_;
  const LabelSet& labels_;
  const PathBudgets& budgets_;
  PairMemory& memory_;
  NodeMarks* marks_ = nullptr;
  uint32_t base_ = 0;
  uint64_t visited_ = 0;
  uint64_t examined_ = 0;
  uint64_t peak_ = 0;
  uint64_t depth_reached_ = 0;
};

}  // namespace

std::vector<PathRow> batch_shortest_paths(const MemTableBase& store, const BatchShortestPathsStage& stage,
                                          const std::vector<PathSource>& sources, const PathBudgets& budgets) {
  pathfinding::GlobalBudget global(budgets, kShortestPathsGlobal);
  pathfinding::ResultRows rows;
  if (sources.empty() || stage.targets.empty()) return rows.take();
  const FlatAdjacency& view = store.flat_adjacency();
  const LabelSet labels(view, stage.label ? std::optional<std::string_view>(*stage.label) : std::nullopt);
  ThreadKept<PairMemory> memory;
  PairSearch search(view, labels, budgets, *memory);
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
