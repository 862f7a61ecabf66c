// Weighted shortest paths: the weight check, the bounded search shared by
// every weighted kernel, single-pair paths, Yen's k shortest paths and
// harmonic centrality.
//
// The search keeps only what it reached: a distance and a predecessor link
// per reached node (a node never reached is at +inf), in arrays the thread
// keeps between searches and resets through the list of touched nodes. The
// selection order (distance, then path compared element by element) is kept
// by a queue whose entries are (distance, node, predecessor, path key): a
// predecessor is settled when the entry is made, so its path is final and
// the entry's path never changes. The queue is a radix heap on the
// distances (see BoundedSearch), each distance's entries sorted by their
// keys, so a search costs O(examined edges + 64 per entry) plus the sorting
// of entries that share a distance.
#include "graph/analytics.hpp"

#include "graph/algorithm_errors.hpp"
#include "graph/traversal_scratch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>

namespace zorvanedb {

namespace {

using Index = GraphWorkspace::Index;
constexpr Index kNone = std::numeric_limits<Index>::max();
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Exclusions as workspace indices.
struct IndexExclusions {
  std::vector<Index> nodes;                       // sorted
  std::vector<std::pair<Index, Index>> edges;     // sorted
  bool node(Index v) const { return std::binary_search(nodes.begin(), nodes.end(), v); }
  bool edge(Index u, Index v) const { return std::binary_search(edges.begin(), edges.end(), std::pair{u, v}); }
};

// A path's key: the path spelled from its source as fields packed from
// the highest bit down, one per edge x -> y: y's position in x's out list
// plus one, in bit_width(out-degree of x) bits. Out lists are sorted by id
// and two paths that agree up to a node give its next edge fields of one
// width at one offset, so comparing keys as integers compares the paths
// element by element as ids; a path that ends has zeros where a longer
// one has a field, so a proper prefix comes first. Bit 0 marks a key cut
// short (the next field did not fit): two paths that agree on every field
// are cut at the same point, so keys that differ order their paths, and
// equal keys are equal paths unless cut (then the paths are walked).
using PathKey = unsigned __int128;

// A queued entry: a node with the distance and predecessor of the link that
// queued it.
struct Queued {
  double dist;
  Index node;
  Index pred;
  PathKey key;  // of path(pred) + [node]
};

// A search's arrays, indexed by workspace index and kept by the thread
// between searches (a stage or a benchmark runs one search per pair): every
// index not listed in `touched` holds the unreached state (distance +inf, no
// predecessor, not settled), which each run restores for the listed ones
// before it starts. Grown to the largest workspace searched; the other
// arrays hold values only for reached nodes.
struct SearchMemory {
  std::vector<double> dist;
  std::vector<Index> pred;
  std::vector<PathKey> key;      // key of the node's current link; set with pred
  std::vector<uint8_t> used;     // bits that key uses
  std::vector<uint32_t> depth;   // edges from the source; set when a node is settled
  std::vector<char> settled;
  std::array<std::vector<Queued>, 65> buckets;  // bucket 0: sorted by path, taken from head
  std::vector<Queued> late;      // a heap by path
  std::vector<Index> touched, order;
  std::vector<Index> left, right;

  void grow(size_t n) {
    if (dist.size() >= n) return;
    dist.resize(n, kInf);
    pred.resize(n, kNone);
    key.resize(n);
    used.resize(n);
    depth.resize(n);
    settled.resize(n, 0);
  }
  // Arrays for more nodes than this (about 34 bytes a node) are let go when
  // the search ends, so that a thread does not hold a large graph's worth
  // for the rest of its life; smaller ones stay for the next search.
  static constexpr size_t kKeptNodes = size_t{1} << 20;
  void let_go_if_large() {
    if (dist.size() > kKeptNodes) *this = SearchMemory{};
  }
};

class BoundedSearch {
 public:
  explicit BoundedSearch(const GraphWorkspace& ws)
      : ws_(ws) {
    kept_->grow(ws.size());
  }
  ~BoundedSearch() { kept_->let_go_if_large(); }
  // The heap order holds a pointer back to the search.
  BoundedSearch(const BoundedSearch&) = delete;
  BoundedSearch& operator=(const BoundedSearch&) = delete;

  // Makes the following runs end once every node of `targets` is settled
  // (repeats count once). A run ended there has settled the same nodes in
  // the same order, with the same links, as one run on past it.
  void stop_once_settled(std::span<const Index> targets) {
    is_target_.assign(ws_.size(), 0);
    target_count_ = 0;
    for (Index t : targets) {
      if (!is_target_[t]) {
        is_target_[t] = 1;
        ++target_count_;
      }
    }
  }

  // Runs one search; afterwards touched() lists the reached nodes, settled
  // ones first in settle order.
  // With stop_at_budget the search ends where the budget would throw
  // (exhausted() then holds) instead of throwing.
  void run(Index source, bool stop_at_target, Index target, const IndexExclusions* excl, uint64_t& work,
           uint64_t budget, bool stop_at_budget = false) {
    reset();
    if (excl && excl->node(source)) return;
    dist_[source] = 0.0;
    pred_[source] = kNone;
    key_[source] = 0;
    used_[source] = 0;
    touch(source);
    uint64_t targets_left = target_count_;
    push(Queued{0.0, source, kNone, 0});
    for (;;) {
      const Queued next = pop();
      if (next.node == kNone) break;
      const Index u = next.node;
      const double d = dist_[u];
      const Index p = pred_[u];
      settled_[u] = 1;
      const uint32_t depth = p == kNone ? 0 : depth_[p] + 1;
      depth_[u] = depth;
      order_.push_back(u);
      if (stop_at_target && u == target) break;
      if (targets_left != 0 && is_target_[u] && --targets_left == 0) break;
      const auto targets = ws_.out(u);
      const auto weights = ws_.out_weights(u);
      // Every entry made here extends u's path, whose key the popped entry
      // holds.
      const PathKey base = next.key;
      const uint32_t base_used = used_[u];
      const size_t count = targets.size();
      // The work checks of the loop below, made once when none of them can
      // fire for these edges (work only grows by one per edge).
      const bool within = work <= budget && count <= budget - work;
      for (size_t k = 0; k < count; ++k) {
        if (!within) {
          if (work == kMax) throw graph_error(GraphError::WeightedPathWorkOverflow);
          if (work >= budget) {
            ++work;
            if (!stop_at_budget) throw graph_error(GraphError::WeightedPathWorkBudget);
            exhausted_ = true;
            return;
          }
        }
        ++work;
        const Index v = targets[k];
        const double candidate = weights[k] + d;
        // A settled node's distance is at most d, so a longer candidate
        // needs no further look; neither does one that is shorter, for a
        // node that is not settled.
        const double known = dist_[v];
        if (candidate > known) continue;
        if (excl && (excl->node(v) || excl->edge(u, v))) continue;
        if (candidate < known) {
          if (settled_[v]) continue;  // only below a negative weight
          if (known == kInf) touch(v);
          uint32_t used = base_used;
          const PathKey key = extend(base, used, k, count);
          link(v, candidate, u, key, used);
        } else if (candidate == known && !settled_[v]) {
          uint32_t used = base_used;
          const PathKey key = extend(base, used, k, count);
          if (compare_entries(key, u, v, key_[v], pred_[v], v) < 0) link(v, candidate, u, key, used);
        }
      }
    }
  }

  // Reached nodes: settled in settle order, then the tentative ones.
  std::vector<Index> reached() const {
    std::vector<Index> out = order_;
    for (Index v : touched_) {
      if (!settled_[v]) out.push_back(v);
    }
    return out;
  }
  const std::vector<Index>& touched() const { return touched_; }
  bool settled(Index v) const { return settled_[v] != 0; }
  bool exhausted() const { return exhausted_; }
  double distance(Index v) const { return dist_[v]; }
  Index predecessor(Index v) const { return pred_[v]; }

  // The path source .. v as indices (v reached).
  void path_into(Index v, std::vector<Index>& out) const {
    out.clear();
    for (Index x = v; x != kNone; x = pred_[x]) out.push_back(x);
    std::reverse(out.begin(), out.end());
  }

 private:
  static constexpr uint32_t kKeyBits = 127;  // above the cut mark
  static constexpr PathKey kCut = 1;
  // The key of path(u) + [out(u)[k]], where path(u) has key `base` using
  // `used` bits and u has `count` out entries; `used` becomes the new key's.
  static PathKey extend(PathKey base, uint32_t& used, size_t k, size_t count) {
    const uint32_t width = static_cast<uint32_t>(std::bit_width(count));
    if (used + width > kKeyBits) {
      used = kKeyBits;
      return base | kCut;
    }
    used += width;
    return base | (static_cast<PathKey>(k + 1) << (128 - used));
  }

  void touch(Index v) { touched_.push_back(v); }
  void reset() {
    for (Index v : touched_) {
      dist_[v] = kInf;
      pred_[v] = kNone;
      settled_[v] = 0;
    }
    touched_.clear();
    order_.clear();
    for (std::vector<Queued>& b : buckets_) b.clear();
    head_ = 0;
    late_.clear();
    filled_ = 0;
    last_key_ = 0;
    exhausted_ = false;
  }

  // The queue: an entry made whenever a node gets a better link; an entry whose node has been
  // settled or relinked since is stale and skipped. pop() yields the
  // smallest live entry by (distance, path).
  //
  // Distances taken from the queue never decrease and none is negative
  // (not even -0.0: a sum with the source's +0.0 is +0.0), so their bit
  // patterns order like the values and the queue is a radix heap on them:
  // bucket 0 holds the entries at the last distance taken, bucket b >= 1
  // those whose highest bit differing from it is bit b - 1. Taking the
  // smallest distance of the lowest non-empty bucket as the new last one
  // spreads that bucket over lower ones; every entry moves down at most 64
  // times, by a scan, with no comparison of entries on the way.
  //
  // link: links v to u at `candidate` (the new path's key and the bits it
  // uses) and queues the entry.
  void link(Index v, double candidate, Index u, PathKey key, uint32_t used) {
    dist_[v] = candidate;
    pred_[v] = u;
    key_[v] = key;
    used_[v] = static_cast<uint8_t>(used);
    push(Queued{candidate, v, u, key});
  }
  static uint64_t key_of(double d) { return std::bit_cast<uint64_t>(d); }
  size_t bucket_of(uint64_t key) const {
    return key == last_key_ ? 0 : 64 - static_cast<size_t>(std::countl_zero(key ^ last_key_));
  }
  void push(const Queued& q) {
    const size_t b = bucket_of(key_of(q.dist));
    if (b != 0) {
      buckets_[b].push_back(q);
      filled_ |= uint64_t{1} << (b - 1);
    } else {
      late_.push_back(q);
      std::push_heap(late_.begin(), late_.end(), later_);
    }
  }
  // An entry that is not live never becomes live again: a node's distance
  // only falls, its link at one distance only moves to a smaller path, and
  // a settled node stays settled.
  bool live(const Queued& q) const { return !settled_[q.node] && q.dist == dist_[q.node] && q.pred == pred_[q.node]; }
  // The smallest live entry (node kNone when none is left). Live entries
  // name distinct nodes, so (distance, path) orders them totally.
  //
  // The entries at the last distance taken are those spread into bucket 0,
  // sorted by path once (with small integer weights thousands share one
  // distance) and taken from the front, and those queued at that distance
  // afterwards (through zero weights), which wait in a heap by path (late_).
  // An entry's path is final when it is made (its predecessor is settled),
  // so neither order changes under it; the smaller head of the two comes
  // out. Stale entries are dropped when spread or when they surface.
  Queued pop() {
    std::vector<Queued>& here = buckets_[0];
    for (;;) {
      while (head_ < here.size() || !late_.empty()) {
        Queued out;
        if (late_.empty() || (head_ < here.size() && later_(late_.front(), here[head_]))) {
          out = here[head_++];
        } else {
          std::pop_heap(late_.begin(), late_.end(), later_);
          out = late_.back();
          late_.pop_back();
        }
        if (live(out)) return out;
      }
      here.clear();
      head_ = 0;
      if (filled_ == 0) return Queued{0.0, kNone, kNone, 0};
      const size_t b = static_cast<size_t>(std::countr_zero(filled_)) + 1;
      filled_ &= filled_ - 1;
      std::vector<Queued>& from = buckets_[b];
      // The smallest distance among the live entries (there may be none).
      uint64_t smallest = kMax;
      size_t kept = 0;
      for (const Queued& q : from) {
        if (!live(q)) continue;
        smallest = std::min(smallest, key_of(q.dist));
        from[kept++] = q;
      }
      from.resize(kept);
      if (kept == 0) continue;
      last_key_ = smallest;
      for (const Queued& q : from) {
        const size_t to = bucket_of(key_of(q.dist));
        buckets_[to].push_back(q);
        if (to != 0) filled_ |= uint64_t{1} << (to - 1);
      }
      from.clear();
      std::sort(here.begin(), here.end(), [this](const Queued& x, const Queued& y) { return later_(y, x); });
    }
  }

  // The path order of bucket 0 and late_: true when `a` comes out after `b`.
  struct Later {
    BoundedSearch* search;
    bool operator()(const Queued& a, const Queued& b) const {
      return search->compare_entries(a.key, a.pred, a.node, b.key, b.pred, b.node) > 0;
    }
  };

  // Compares path(pa) + [va] with path(pb) + [vb], whose keys are ka and kb:
  // by the keys when they differ, else (both keys cut short) by the walk of
  // compare().
  int compare_entries(PathKey ka, Index pa, Index va, PathKey kb, Index pb, Index vb) {
    if (ka != kb) return ka < kb ? -1 : 1;
    if ((ka & kCut) == 0) return 0;  // equal whole keys: equal paths
    return compare(pa, va, pb, vb);
  }

  // Compares path(pa) + [va] with path(pb) + [vb] element by element as ids
  // (index order is id order); a proper prefix is the smaller. pa and pb are
  // settled or kNone (then the path is [va] alone).
  //
  // The settled nodes' predecessor links form a tree rooted at the source,
  // so two paths through settled nodes agree up to their lowest common
  // ancestor and first differ just below it: walking up from pa and pb to
  // that ancestor (depths tell which side to walk) finds the deciding pair
  // of elements without building either path. When those two are equal (one
  // path's last element lies on the other's) the whole paths are compared.
  int compare(Index pa, Index va, Index pb, Index vb) {
    if (pa == pb) return va < vb ? -1 : (va > vb ? 1 : 0);
    if (pa != kNone && pb != kNone) {
      Index x = pa, cx = va, y = pb, cy = vb;
      while (depth_[x] > depth_[y]) {
        cx = x;
        x = pred_[x];
      }
      while (depth_[y] > depth_[x]) {
        cy = y;
        y = pred_[y];
      }
      while (x != y) {
        cx = x;
        x = pred_[x];
        cy = y;
        y = pred_[y];
      }
      if (cx != cy) return cx < cy ? -1 : 1;
    }
    return compare_whole(pa, va, pb, vb);
  }
  int compare_whole(Index pa, Index va, Index pb, Index vb) {
    build(pa, va, left_);
    build(pb, vb, right_);
    if (std::lexicographical_compare(left_.begin(), left_.end(), right_.begin(), right_.end())) return -1;
    if (std::lexicographical_compare(right_.begin(), right_.end(), left_.begin(), left_.end())) return 1;
    return 0;
  }
  void build(Index p, Index v, std::vector<Index>& out) const {
    out.clear();
    out.push_back(v);
    for (Index x = p; x != kNone; x = pred_[x]) out.push_back(x);
    std::reverse(out.begin(), out.end());
  }

  const GraphWorkspace& ws_;
  ThreadKept<SearchMemory> kept_;
  std::vector<double>& dist_ = kept_->dist;
  std::vector<Index>& pred_ = kept_->pred;
  std::vector<PathKey>& key_ = kept_->key;
  std::vector<uint8_t>& used_ = kept_->used;
  std::vector<uint32_t>& depth_ = kept_->depth;
  std::vector<char>& settled_ = kept_->settled;
  std::array<std::vector<Queued>, 65>& buckets_ = kept_->buckets;
  size_t head_ = 0;  // next entry of bucket 0
  std::vector<Queued>& late_ = kept_->late;
  Later later_{this};
  uint64_t filled_ = 0;    // bit b - 1: bucket b >= 1 holds entries
  uint64_t last_key_ = 0;  // bits of the last distance taken
  std::vector<char> is_target_;  // stop_once_settled's nodes
  uint64_t target_count_ = 0;
  std::vector<Index>& touched_ = kept_->touched;
  std::vector<Index>& order_ = kept_->order;
  std::vector<Index>& left_ = kept_->left;
  std::vector<Index>& right_ = kept_->right;
  bool exhausted_ = false;
};

std::vector<NodeId> ids_of(const GraphWorkspace& ws, const std::vector<Index>& path) {
  std::vector<NodeId> out(path.size());
  for (size_t i = 0; i < path.size(); ++i) out[i] = ws.id(path[i]);
  return out;
}

}  // namespace

bool PathExclusions::excludes_node(NodeId v) const { return std::binary_search(nodes.begin(), nodes.end(), v); }
bool PathExclusions::excludes_edge(NodeId u, NodeId v) const {
  return std::binary_search(edges.begin(), edges.end(), std::pair{u, v});
}

std::optional<double> ShortestPathTree::distance(NodeId v) const {
  auto it = std::lower_bound(by_node_.begin(), by_node_.end(), v,
                             [this](size_t pos, NodeId id) { return reached_[pos].node < id; });
  if (it == by_node_.end() || reached_[*it].node != v) return std::nullopt;
  return reached_[*it].distance;
}

std::optional<std::vector<NodeId>> ShortestPathTree::path(NodeId v) const {
  auto find = [this](NodeId id) -> const Entry* {
    auto it = std::lower_bound(by_node_.begin(), by_node_.end(), id,
                               [this](size_t pos, NodeId x) { return reached_[pos].node < x; });
    return it == by_node_.end() || reached_[*it].node != id ? nullptr : &reached_[*it];
  };
  const Entry* e = find(v);
  if (!e) return std::nullopt;
  std::vector<NodeId> out;
  while (e) {
    out.push_back(e->node);
    e = e->predecessor ? find(*e->predecessor) : nullptr;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void check_edge_weights(const GraphWorkspace& ws) {
  // The workspace notes the answer when it is built: every weighted call
  // checks it, and a stage calls once per pair.
  if (!ws.weights_finite_nonnegative()) throw graph_error(GraphError::WeightedEdgeWeights);
}

namespace {

std::optional<IndexExclusions> to_indices(const GraphWorkspace& ws, const PathExclusions* excl) {
  if (!excl) return std::nullopt;
  IndexExclusions out;
  for (NodeId v : excl->nodes) {
    if (auto i = ws.index_of(v)) out.nodes.push_back(*i);
  }
  for (auto [u, v] : excl->edges) {
    auto iu = ws.index_of(u);
    auto iv = ws.index_of(v);
    if (iu && iv) out.edges.emplace_back(*iu, *iv);
  }
  std::sort(out.nodes.begin(), out.nodes.end());
  std::sort(out.edges.begin(), out.edges.end());
  return out;
}

}  // namespace

ShortestPathTree dijkstra_bounded(const GraphWorkspace& ws, NodeId source, bool stop_at_target, NodeId target,
                                  const PathExclusions* exclusions, uint64_t& work, uint64_t work_budget) {
  ShortestPathTree tree;
  auto s = ws.index_of(source);
  if (!s) return tree;
  if (exclusions && exclusions->excludes_node(source)) return tree;
  const std::optional<IndexExclusions> excl = to_indices(ws, exclusions);
  const Index t = ws.index_of(target).value_or(kNone);
  BoundedSearch search(ws);
  search.run(*s, stop_at_target, t, excl ? &*excl : nullptr, work, work_budget);
  for (Index v : search.reached()) {
    const Index p = search.predecessor(v);
    tree.reached_.push_back({ws.id(v), search.distance(v), p == kNone ? std::nullopt : std::optional(ws.id(p))});
  }
  tree.by_node_.resize(tree.reached_.size());
  for (size_t i = 0; i < tree.by_node_.size(); ++i) tree.by_node_[i] = i;
  std::sort(tree.by_node_.begin(), tree.by_node_.end(),
            [&](size_t a, size_t b) { return tree.reached_[a].node < tree.reached_[b].node; });
  return tree;
}

std::optional<WeightedPath> weighted_shortest_path(const GraphWorkspace& ws, NodeId source, NodeId target,
                                                   uint64_t work_budget) {
  check_edge_weights(ws);
  auto s = ws.index_of(source);
  auto t = ws.index_of(target);
  if (!s || !t) return std::nullopt;
  uint64_t work = 0;
  BoundedSearch search(ws);
  search.run(*s, true, *t, nullptr, work, work_budget);
  if (search.distance(*t) == kInf) return std::nullopt;
  std::vector<Index> path;
  search.path_into(*t, path);
  return WeightedPath{ids_of(ws, path), search.distance(*t)};
}

// A search stopped at its target settles the same nodes in the same order
// as the search run on past it, so one search answers every target: a target
// settled before the budget ran out has the path and distance its own search
// would give (having examined no more edges than the budget allows); one
// not settled is over budget when the search ran out, else unreachable.
std::vector<WeightedTargetPath> weighted_shortest_paths(const GraphWorkspace& ws, NodeId source,
                                                        std::span<const NodeId> targets, uint64_t work_budget) {
  std::vector<WeightedTargetPath> out(targets.size());
  if (targets.empty()) return out;
  check_edge_weights(ws);
  const auto s = ws.index_of(source);
  if (!s) return out;
  std::vector<std::optional<Index>> at(targets.size());
  std::vector<Index> known;
  known.reserve(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    at[i] = ws.index_of(targets[i]);
    if (at[i]) known.push_back(*at[i]);
  }
  uint64_t work = 0;
  BoundedSearch search(ws);
  // Once every target is settled nothing later changes an answer.
  search.stop_once_settled(known);
  search.run(*s, false, kNone, nullptr, work, work_budget, true);
  std::vector<Index> path;
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto t = at[i];
    if (!t) continue;
    if (search.settled(*t)) {
      search.path_into(*t, path);
      out[i].path = WeightedPath{ids_of(ws, path), search.distance(*t)};
    } else if (search.exhausted()) {
      out[i].over_budget = true;
    }
  }
  return out;
}

std::vector<WeightedPath> yen_paths_search(const GraphWorkspace& ws, NodeId source, NodeId target,
                                           const YenConfig& config) {
  uint64_t work = 0;
  return yen_paths_search(ws, source, target, config, work);
}

std::vector<WeightedPath> yen_paths_search(const GraphWorkspace& ws, NodeId source, NodeId target,
                                           const YenConfig& config, uint64_t& work) {
  check_edge_weights(ws);
  if (config.k == 0 || config.candidate_limit == 0) throw graph_error(GraphError::YenParameters);
  auto s = ws.index_of(source);
  auto t = ws.index_of(target);
  if (!s || !t) return {};
  BoundedSearch search(ws);
  search.run(*s, true, *t, nullptr, work, config.work_budget);
  if (search.distance(*t) == kInf) return {};

  std::vector<Index> first;
  search.path_into(*t, first);
  std::vector<std::vector<Index>> accepted{first};
  std::vector<double> accepted_weight{search.distance(*t)};
  std::set<std::vector<Index>> accepted_set{first};
  // Candidates: path -> weight, plus the selection order (weight, path).
  std::map<std::vector<Index>, double> candidates;
  std::set<std::pair<double, std::vector<Index>>> by_weight;
  uint64_t held_ids = first.size();

  IndexExclusions excl;
  std::vector<Index> spur_path;
  while (accepted.size() < config.k) {
    const std::vector<Index> last = accepted.back();
    for (size_t i = 0; i + 1 < last.size(); ++i) {
      excl.nodes.assign(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(i));
      std::sort(excl.nodes.begin(), excl.nodes.end());
      excl.edges.clear();
      for (const auto& q : accepted) {
        if (q.size() > i + 1 && std::equal(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(i + 1), q.begin())) {
          excl.edges.emplace_back(last[i], q[i + 1]);
        }
      }
      std::sort(excl.edges.begin(), excl.edges.end());
      excl.edges.erase(std::unique(excl.edges.begin(), excl.edges.end()), excl.edges.end());
      search.run(last[i], true, *t, &excl, work, config.work_budget);
      if (search.distance(*t) == kInf) continue;
      search.path_into(*t, spur_path);
      std::vector<Index> candidate(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(i));
      candidate.insert(candidate.end(), spur_path.begin(), spur_path.end());
      double weight = 0.0;
      for (size_t k = 0; k + 1 < candidate.size(); ++k) {
        auto w = ws.weight(candidate[k], candidate[k + 1]);
        if (!w) throw graph_error(GraphError::YenAcceptedInconsistent);
        weight += *w;
      }
      if (accepted_set.contains(candidate)) continue;
      if (candidates.emplace(candidate, weight).second) {
        held_ids += candidate.size();
        by_weight.emplace(weight, std::move(candidate));
      }
      if (candidates.size() > config.candidate_limit) throw graph_error(GraphError::YenCandidateBudget);
      if (held_ids > kMax / 8 || held_ids * 8 > config.temp_bytes) throw graph_error(GraphError::YenCandidateMemory);
    }
    if (by_weight.empty()) break;
    auto best = by_weight.begin();
    candidates.erase(best->second);
    accepted_weight.push_back(best->first);
    accepted_set.insert(best->second);
    accepted.push_back(best->second);
    by_weight.erase(best);
  }

  std::vector<WeightedPath> out;
  out.reserve(accepted.size());
  for (size_t i = 0; i < accepted.size(); ++i) out.push_back({ids_of(ws, accepted[i]), accepted_weight[i]});
  return out;
}

std::vector<double> harmonic_centrality(const GraphWorkspace& ws, uint64_t work_budget) {
  check_edge_weights(ws);
  std::vector<double> out(ws.size(), 0.0);
  uint64_t work = 0;
  BoundedSearch search(ws);
  std::vector<Index> reached;
  for (Index s = 0; s < ws.size(); ++s) {
    search.run(s, false, kNone, nullptr, work, work_budget);
    reached = search.touched();
    std::sort(reached.begin(), reached.end());
    double sum = 0.0;
    for (Index v : reached) {
      const double d = search.distance(v);
      if (v != s && d > 0.0 && d != kInf) sum += 1.0 / d;
    }
    out[s] = sum;
  }
  return out;
}

}  // namespace zorvanedb
