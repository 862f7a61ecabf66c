// Bounded simple-path enumeration: a depth-first search per pair, run on an
// explicit stack of frames over the flat adjacency's out ranges.
#include "common/error.hpp"
#include "graph/pathfinding.hpp"
#include "graph/pathfinding_pairs.hpp"
#include "graph/traversal_scratch.hpp"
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

// A node being expanded: its candidates, in order, kept in the shared
// candidate array as entry numbers of the view's out side.
struct Frame {
  size_t candidates_begin = 0;
  size_t candidates_end = 0;
  size_t next = 0;  // absolute position of the next candidate
};

using Index = FlatAdjacency::Index;

// The labels of the hops as label ids; a text the view does not know
// matches nothing.
std::vector<uint32_t> hop_labels(const FlatAdjacency& view, const std::vector<std::string>& texts) {
  std::vector<uint32_t> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(view.find_label(text).value_or(FlatAdjacency::kNone));
  return out;
}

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
  // Scratch: narrow[0] marks the nodes on the path, narrow[1] the avoided
  // ones (marked by the caller).
  PathEnumerator(const FlatAdjacency& view, const BoundedAllPathsStage& stage, const std::vector<uint32_t>& labels,
                 const PathBudgets& budgets, Index target, uint64_t hop_limit, TraversalScratch& scratch)
      : view_(view),
        stage_(stage),
        labels_(labels),
        budgets_(budgets),
        target_(target),
        hop_limit_(hop_limit),
        on_path_(scratch.narrow[0]),
        avoid_(scratch.narrow[1]) {}

  Enumeration run(Index source) {
    on_path_.begin(view_.size());
    nodes_.push_back(view_.id(source));
    path_.push_back(source);
    on_path_.set(source, 0);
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
  bool enter(Index p) {
    const uint64_t d = weights_.size();
    state_.depth_reached = std::max(state_.depth_reached, d);
    if (p == target_) {
      record_path();
      if (state_.results.size() >= stage_.max_paths) stop_ = true;
      return false;
    }
    if (d >= hop_limit_) return false;
    const FlatAdjacency::Range range = view_.out_range(p);
    const size_t h = range.size();
    Frame f;
    f.candidates_begin = candidates_.size();
    for (uint64_t k = range.begin; k < range.end; ++k) candidates_.push_back(k);
    f.candidates_end = candidates_.size();
    f.next = f.candidates_begin;
    order_repeats(p, f);
    state_.peak_frontier = std::max<uint64_t>(state_.peak_frontier, h);
    if (h > budgets_.max_frontier) throw budget_error(TraversalBudgetKind::FrontierSize);
    frames_.push_back(f);
    return true;
  }

  // The view orders a node's records by (target, label, stored position);
  // the candidates go by (target, label, weight in total order), then stored
  // position. The two differ only inside a run of records with one target
  // and one label (a damaged list), which is reordered here.
  void order_repeats(Index p, const Frame& f) {
    const auto nodes = view_.out_nodes(p);
    const auto labels = view_.out_labels(p);
    const auto weights = view_.out_weights(p);
    const uint64_t base = view_.out_range(p).begin;
    auto same = [&](size_t a, size_t b) {
      return nodes[a] == nodes[b] && (labels[a] & FlatAdjacency::kLabelMask) == (labels[b] & FlatAdjacency::kLabelMask);
    };
    for (size_t a = 0; a + 1 < nodes.size();) {
      size_t b = a + 1;
      while (b < nodes.size() && same(a, b)) ++b;
      if (b - a > 1) {
        std::stable_sort(candidates_.begin() + static_cast<std::ptrdiff_t>(f.candidates_begin + a),
                         candidates_.begin() + static_cast<std::ptrdiff_t>(f.candidates_begin + b),
                         [&](uint64_t x, uint64_t y) {
                           return float_order_key(weights[x - base]) < float_order_key(weights[y - base]);
                         });
      }
      a = b;
    }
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
    const uint64_t k = candidates_[f.next++];
    const Index target = view_.out_node_at(k);
    const uint64_t d = weights_.size();
    if (state_.examined >= budgets_.max_edges) throw budget_error(TraversalBudgetKind::ExaminedEdges);
    ++state_.examined;
    if (stage_.labels && (d >= labels_.size() || (view_.out_label_at(k) & FlatAdjacency::kLabelMask) != labels_[d])) {
      return;
    }
    if (avoid_.has(target)) return;
    if (on_path_.has(target)) return;
    if (state_.visited >= budgets_.max_visited_nodes) throw budget_error(TraversalBudgetKind::VisitedNodes);
    ++state_.visited;
    nodes_.push_back(view_.id(target));
    path_.push_back(target);
    weights_.push_back(view_.out_weight_at(k));
    on_path_.set(target, 0);
    if (!enter(target)) pop_node();
  }

  void pop_node() {
    on_path_.erase(path_.back());
    path_.pop_back();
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

  const FlatAdjacency& view_;
  const BoundedAllPathsStage& stage_;
  const std::vector<uint32_t>& labels_;
  const PathBudgets& budgets_;
  Index target_;
  uint64_t hop_limit_;
  StampedSlots<uint32_t>& on_path_;
  const StampedSlots<uint32_t>& avoid_;
  std::vector<NodeId> nodes_;
  std::vector<Index> path_;
  std::vector<float> weights_;
  std::vector<uint64_t> candidates_;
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
  if (sources.empty() || stage.targets.empty()) return rows.take();
  const FlatAdjacency& view = store.flat_adjacency();
  const std::vector<uint32_t> labels = stage.labels ? hop_labels(view, *stage.labels) : std::vector<uint32_t>{};
  ScratchLease scratch;
  StampedSlots<uint32_t>& avoid = scratch->narrow[1];
  avoid.begin(view.size());
  for (NodeId id : stage.avoid) {
    const Index i = view.find(id);
    if (i != FlatAdjacency::kNone) avoid.set(i, 0);
  }
  for (const PathSource& row : sources) {
    for (NodeId target : stage.targets) {
      pathfinding::check_pair(store, budgets, row.id, target);
      if (stage.max_paths == 0) throw DatabaseError::invalid_input(kMaxPathsZero);
      Enumeration found =
          PathEnumerator(view, stage, labels, budgets, view.find(target), hop_limit, *scratch).run(view.find(row.id));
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
