// Bounded simple-path enumeration: a depth-first search per pair, run on an
// explicit stack of frames whose candidate lists are indices into the stored
// out-edge lists.
#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "graph/pathfinding.hpp"
#include "graph/pathfinding_pairs.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <bit>
#include <span>

namespace zorvanedb {

namespace {

// Key of the IEEE 754 total order of a float, as a signed integer.
int32_t float_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// One enumerated path: its nodes live in the pair's flat id array.
struct PathRecord {
  size_t offset = 0;
  size_t length = 0;
  float product = 1.0f;
  float mean_weight = 1.0f;
};

// A node being expanded: its out-edge list and its sorted candidates
// (indices into that list), kept in the shared candidate array.
struct Frame {
  const EdgeList* edges = nullptr;
  size_t candidates_begin = 0;
  size_t candidates_end = 0;
  size_t next = 0;  // absolute position of the next candidate
};

struct Enumeration {
  std::vector<NodeId> ids;  // nodes of every path found, back to back
  std::vector<PathRecord> results;
  uint64_t visited = 1;
  uint64_t examined = 0;
  uint64_t peak_frontier = 1;
  uint64_t depth_reached = 0;
};

class PathEnumerator {
 public:
  PathEnumerator(const MemTableBase& store, const BoundedAllPathsStage& stage, const PathBudgets& budgets,
                 NodeId target, uint64_t hop_limit)
      : store_(store), stage_(stage), budgets_(budgets), target_(target), hop_limit_(hop_limit) {}

  Enumeration run(NodeId source) {
    nodes_.push_back(source);
    on_path_.insert(source);
    if (enter(source)) {
      while (!frames_.empty() && !stop_) step();
    }
    return std::move(state_);
  }

 private:
  DatabaseError budget_error(TraversalBudgetKind kind) const {
    return DatabaseError(err::GraphTraversalBudgetExceeded{kind, state_.visited, state_.examined,
                                                           state_.peak_frontier, state_.depth_reached});
  }

  // Enters the node at the end of the current path; true when it was pushed
  // as a frame to expand (false: a path ended here, or the hop limit).
  bool enter(NodeId p) {
    const uint64_t d = weights_.size();
    state_.depth_reached = std::max(state_.depth_reached, d);
    if (p == target_) {
      record_path();
      if (state_.results.size() >= stage_.max_paths) stop_ = true;
      return false;
    }
    if (d >= hop_limit_) return false;
    const EdgeList* edges = store_.out_edges(p);
    const size_t h = edges ? edges->size() : 0;
    Frame f;
    f.edges = edges;
    f.candidates_begin = candidates_.size();
    for (size_t i = 0; i < h; ++i) candidates_.push_back(static_cast<uint32_t>(i));
    f.candidates_end = candidates_.size();
    f.next = f.candidates_begin;
    std::stable_sort(candidates_.begin() + static_cast<ptrdiff_t>(f.candidates_begin), candidates_.end(),
                     [edges](uint32_t a, uint32_t b) {
                       const EdgeRecord& x = (*edges)[a];
                       const EdgeRecord& y = (*edges)[b];
                       if (x.target != y.target) return x.target < y.target;
                       if (x.label != y.label) return x.label < y.label;
                       return float_order_key(x.weight) < float_order_key(y.weight);
                     });
    state_.peak_frontier = std::max<uint64_t>(state_.peak_frontier, h);
    if (h > budgets_.max_frontier) throw budget_error(TraversalBudgetKind::FrontierSize);
    frames_.push_back(f);
    return true;
  }

  // Takes up the next candidate of the top frame, or leaves the frame.
  void step() {
    Frame& f = frames_.back();
    if (f.next == f.candidates_end) {
      candidates_.resize(f.candidates_begin);
      frames_.pop_back();
      if (!frames_.empty()) pop_node();  // the root (source) stays on the path
      return;
    }
    const EdgeRecord& e = (*f.edges)[candidates_[f.next++]];
    const uint64_t d = weights_.size();
    if (state_.examined >= budgets_.max_edges) throw budget_error(TraversalBudgetKind::ExaminedEdges);
    ++state_.examined;
    if (stage_.labels && (d >= stage_.labels->size() || e.label != (*stage_.labels)[d])) return;
    if (stage_.avoid.contains(e.target)) return;
    if (on_path_.contains(e.target)) return;
    if (state_.visited >= budgets_.max_visited_nodes) throw budget_error(TraversalBudgetKind::VisitedNodes);
    ++state_.visited;
    nodes_.push_back(e.target);
    weights_.push_back(e.weight);
    on_path_.insert(e.target);
    if (!enter(e.target)) pop_node();
  }

  void pop_node() {
    on_path_.erase(nodes_.back());
    nodes_.pop_back();
    weights_.pop_back();
  }

  void record_path() {
    PathRecord r;
    r.offset = state_.ids.size();
    r.length = nodes_.size();
    state_.ids.insert(state_.ids.end(), nodes_.begin(), nodes_.end());
    if (!weights_.empty()) {
      float product = 1.0f;
      float sum = -0.0f;
      for (float w : weights_) {
        product *= w;
        sum += w;
      }
      r.product = product;
      r.mean_weight = sum / static_cast<float>(weights_.size());
    }
    state_.results.push_back(r);
  }

  const MemTableBase& store_;
  const BoundedAllPathsStage& stage_;
  const PathBudgets& budgets_;
  NodeId target_;
  uint64_t hop_limit_;
  std::vector<NodeId> nodes_;
  std::vector<float> weights_;
  HashSet<NodeId> on_path_;
  std::vector<uint32_t> candidates_;
  std::vector<Frame> frames_;
  Enumeration state_;
  bool stop_ = false;
};

std::span<const NodeId> nodes_of(const Enumeration& e, const PathRecord& r) {
  return std::span<const NodeId>(e.ids).subspan(r.offset, r.length);
}

bool nodes_less(std::span<const NodeId> a, std::span<const NodeId> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

float aggregate(const std::vector<PathRecord>& paths, PathAggregate kind) {
  switch (kind) {
    case PathAggregate::MaxProduct: {
      float best = paths.front().product;
      for (size_t i = 1; i < paths.size(); ++i) {
        if (float_order_key(paths[i].product) >= float_order_key(best)) best = paths[i].product;
      }
      return best;
    }
    case PathAggregate::SumProduct: {
      float sum = -0.0f;
      for (const PathRecord& p : paths) sum += p.product;
      return sum;
    }
    case PathAggregate::AverageWeight: {
      float sum = -0.0f;
      for (const PathRecord& p : paths) sum += p.mean_weight;
      return sum / static_cast<float>(paths.size());
    }
  }
  return 0;
}

}  // namespace

std::vector<PathRow> bounded_all_paths(const MemTableBase& store, const BoundedAllPathsStage& stage,
                                       const std::vector<PathSource>& sources, const PathBudgets& budgets) {
  pathfinding::GlobalBudget global(budgets, kAllPathsGlobal);
  pathfinding::ResultRows rows;
  const uint64_t hop_limit = std::min(budgets.max_depth, stage.max_hops);
  for (const PathSource& row : sources) {
    for (NodeId target : stage.targets) {
      pathfinding::check_pair(store, budgets, row.id, target);
      if (stage.max_paths == 0) throw DatabaseError::invalid_input(kMaxPathsZero);
      Enumeration found = PathEnumerator(store, stage, budgets, target, hop_limit).run(row.id);
      std::vector<PathRecord>& paths = found.results;
      std::stable_sort(paths.begin(), paths.end(), [&](const PathRecord& a, const PathRecord& b) {
        return nodes_less(nodes_of(found, a), nodes_of(found, b));
      });
      global.add(found.visited, found.examined);
      if (paths.empty()) continue;
      const float score = aggregate(paths, stage.aggregate);
      size_t chosen = 0;
      for (size_t i = 1; i < paths.size(); ++i) {
        const int32_t key = float_order_key(paths[i].product);
        const int32_t best = float_order_key(paths[chosen].product);
        // Sorted by nodes: an equal product wins only with an identical list.
        if (key > best || (key == best && !nodes_less(nodes_of(found, paths[chosen]), nodes_of(found, paths[i])))) {
          chosen = i;
        }
      }
      const std::span<const NodeId> nodes = nodes_of(found, paths[chosen]);
      PathRow out;
      out.node_id = target;
      out.path.assign(nodes.begin(), nodes.end());
      out.depth = out.path.size() - 1;
      out.path_count = paths.size();
      out.score = score;
      out.source_ids = {row.id};
      out.named_value = row.named_value;
      std::vector<PathRecord>().swap(paths);
      std::vector<NodeId>().swap(found.ids);
      rows.add(std::move(out));
    }
  }
  return rows.take();
}

}  // namespace zorvanedb
