#include "storage/memtable/graph_stats.hpp"

#include "common/block_lookup.hpp"
#include "common/error.hpp"
#include "common/hash_prefetch.hpp"
#include "common/radix_sort.hpp"
#include "common/roaring_count.hpp"
#include "storage/memtable/edge_list.hpp"
#include "storage/memtable/edge_record.hpp"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <utility>

#include <limits>

namespace zorvanedb {

namespace {

constexpr u128 kU128Max = ~static_cast<u128>(0);

uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t sub_floor0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Takes one off *count when it is not 0; tells whether it went from 1 to 0.
bool lower_one(uint64_t& count) {
  if (count == 0) return false;
  return --count == 0;
}

size_t bucket_index(uint64_t degree) {
  if (degree < 2) return static_cast<size_t>(degree);
  if (degree == 2) return 2;
  if (degree < 5) return 3;
  if (degree < 9) return 4;
  if (degree < 17) return 5;
  if (degree < 65) return 6;
  return 7;
}

std::array<DegreeBucket, kDegreeBucketCount> fold_histogram(const DegreeHistogram& histogram) {
  std::array<DegreeBucket, kDegreeBucketCount> buckets{};
  for (size_t i = 0; i < kDegreeBucketCount; ++i) buckets[i].upper_bound = kDegreeBucketBounds[i];
  histogram.for_each([&](uint64_t degree, uint64_t count) {
    DegreeBucket& b = buckets[bucket_index(degree)];
    b.node_count = sat_add_u64(b.node_count, count);
  });
  return buckets;
}

}  // namespace

DegreeHistogram::DegreeHistogram(std::initializer_list<std::pair<uint64_t, uint64_t>> entries) {
  for (const auto& [degree, n] : entries) add(degree, n);
}

uint64_t DegreeHistogram::count(uint64_t degree) const {
  if (degree < kDenseDegrees) return degree < dense_.size() ? dense_[degree] : 0;
  auto it = sparse_.find(degree);
  return it == sparse_.end() ? 0 : it->second;
}

uint64_t DegreeHistogram::max_degree() const {
  if (!sparse_.empty()) return sparse_.rbegin()->first;
  for (size_t d = dense_.size(); d > 0; --d) {
    if (dense_[d - 1] != 0) return d - 1;
  }
  return 0;
}

void DegreeHistogram::add(uint64_t degree, uint64_t n) {
  if (n == 0) return;
  if (degree >= kDenseDegrees) {
    sparse_[degree] += n;
    return;
  }
  if (degree >= dense_.size()) dense_.resize(std::max<size_t>(degree + 1, std::min<size_t>(2 * dense_.size(), kDenseDegrees)));
  if (dense_[degree] == 0) ++dense_nonzero_;
  dense_[degree] += n;
}

void DegreeHistogram::set(uint64_t degree, uint64_t n) {
  if (degree >= kDenseDegrees) {
    if (n == 0) {
      sparse_.erase(degree);
    } else {
      sparse_[degree] = n;
    }
    return;
  }
  if (degree >= dense_.size()) {
    if (n == 0) return;
    dense_.resize(std::max<size_t>(degree + 1, std::min<size_t>(2 * dense_.size(), kDenseDegrees)));
  }
  if (dense_[degree] == 0 && n != 0) ++dense_nonzero_;
  if (dense_[degree] != 0 && n == 0) --dense_nonzero_;
  dense_[degree] = n;
}

void DegreeHistogram::lose_one(uint64_t degree) {
  if (degree < kDenseDegrees) {
    if (degree >= dense_.size() || dense_[degree] == 0) return;
    if (--dense_[degree] == 0) --dense_nonzero_;
    return;
  }
  auto it = sparse_.find(degree);
  if (it == sparse_.end()) return;
  if (it->second <= 1) {
    sparse_.erase(it);
  } else {
    --it->second;
  }
}

bool operator==(const DegreeHistogram& a, const DegreeHistogram& b) {
  if (a.dense_nonzero_ != b.dense_nonzero_ || a.sparse_ != b.sparse_) return false;
  const size_t n = std::max(a.dense_.size(), b.dense_.size());
  for (size_t d = 0; d < n; ++d) {
    if (a.count(d) != b.count(d)) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const DegreeHistogram& h) {
  os << '{';
  bool first = true;
  h.for_each([&](uint64_t degree, uint64_t n) {
    os << (first ? "" : ", ") << '{' << degree << ", " << n << '}';
    first = false;
  });
  return os << '}';
}

void degree_histogram_move(DegreeHistogram& histogram, uint64_t old_degree, uint64_t new_degree) {
  histogram.lose_one(old_degree);
  histogram.add(new_degree, 1);
}

namespace {

// One end (as source or as target) of a label's per-node counts.
using EndCount = uint64_t LabelEndCounts::*;

uint64_t end_count_of(const HashMap<NodeId, LabelEndCounts>& nodes, NodeId id, EndCount end) {
  auto it = nodes.find(id);
  return it == nodes.end() ? 0 : it->second.*end;
}

void add_to_end(HashMap<NodeId, LabelEndCounts>& nodes, uint64_t& distinct, NodeId id, uint64_t n, EndCount end) {
  if (n == 0) return;
  uint64_t& count = nodes[id].*end;
  if (count == 0) ++distinct;
  count += n;
}

void lower_end(HashMap<NodeId, LabelEndCounts>& nodes, uint64_t& distinct, NodeId id, EndCount end) {
  auto it = nodes.find(id);
  if (it == nodes.end()) return;
  if (lower_one(it->second.*end)) --distinct;
  if (it->second == LabelEndCounts{}) nodes.erase(it);
}

}  // namespace

uint64_t TrackedLabelStats::source_count_of(NodeId id) const {
  return end_count_of(nodes, id, &LabelEndCounts::as_source);
}
uint64_t TrackedLabelStats::target_count_of(NodeId id) const {
  return end_count_of(nodes, id, &LabelEndCounts::as_target);
}
void TrackedLabelStats::add_source(NodeId id, uint64_t n) {
  add_to_end(nodes, distinct_sources, id, n, &LabelEndCounts::as_source);
}
void TrackedLabelStats::add_target(NodeId id, uint64_t n) {
  add_to_end(nodes, distinct_targets, id, n, &LabelEndCounts::as_target);
}
void TrackedLabelStats::lower_source(NodeId id) { lower_end(nodes, distinct_sources, id, &LabelEndCounts::as_source); }
void TrackedLabelStats::lower_target(NodeId id) { lower_end(nodes, distinct_targets, id, &LabelEndCounts::as_target); }

uint64_t GraphStatsTracker::out_degree_of(NodeId id) const {
  auto it = degrees_.find(id);
  return it == degrees_.end() ? 0 : it->second.out;
}

uint64_t GraphStatsTracker::in_degree_of(NodeId id) const {
  auto it = degrees_.find(id);
  return it == degrees_.end() ? 0 : it->second.in;
}

void GraphStatsTracker::add_node(NodeId id) {
  if (!nodes_.addChecked(id)) return;
  ++node_count_;
  ++isolated_node_count_;
  out_degree_histogram_.add(0, 1);
  in_degree_histogram_.add(0, 1);
}

void GraphStatsTracker::add_nodes(std::span<const NodeId> ids) {
  if (ids.empty()) return;
  // The set tells how many ids were new; counting per id would cost a
  // checked insert each.
  const uint64_t before = roaring64_cardinality(nodes_);
  nodes_.addMany(ids.size(), ids.data());
  const uint64_t added = roaring64_cardinality(nodes_) - before;
  if (added == 0) return;
  node_count_ += added;
  isolated_node_count_ += added;
  out_degree_histogram_.add(0, added);
  in_degree_histogram_.add(0, added);
}

void GraphStatsTracker::expect_edge(NodeId src, NodeId dst, std::string_view label) const {
  hash_prefetch(degrees_, src);
  hash_prefetch(degrees_, dst);
  if (auto it = label_stats_.find(label); it != label_stats_.end()) {
    hash_prefetch(it->second.nodes, src);
    hash_prefetch(it->second.nodes, dst);
  }
}

void GraphStatsTracker::add_edge(NodeId src, NodeId dst, std::string_view label) {
  // Both records end up with a non-zero degree, so they are created (at 0)
  // up front. Creating the second may move the first: it is looked up again.
  auto dst_it = degrees_.try_emplace(dst).first;
  auto [src_it, src_new] = degrees_.try_emplace(src);
  if (src_new) dst_it = degrees_.find(dst);
  NodeDegrees& s = src_it->second;
  NodeDegrees& d = dst_it->second;  // the same record as s for a self loop
  const uint64_t e = s.out;
  const uint64_t f = d.in;
  uint64_t left_isolation = 0;
  if (e == 0 && s.in == 0) ++left_isolation;
  if (dst != src && f == 0 && d.out == 0) ++left_isolation;

  degree_histogram_move(out_degree_histogram_, e, e + 1);
  degree_histogram_move(in_degree_histogram_, f, f + 1);
  if (e == 0) ++out_entries_;
  if (f == 0) ++in_entries_;
  s.out = e + 1;
  d.in = f + 1;
  ++edge_count_;

  // 2e + 1 in 64 bits, saturating; then the 128-bit sum, saturating.
  uint64_t twice = e > (UINT64_MAX / 2) ? UINT64_MAX : 2 * e;
  const uint64_t growth = sat_add_u64(twice, 1);
  sum_sq_out_degree_ =
      kU128Max - sum_sq_out_degree_ < growth ? kU128Max : sum_sq_out_degree_ + growth;

  isolated_node_count_ = sub_floor0(isolated_node_count_, left_isolation);

  auto label_it = label_stats_.find(label);
  if (label_it == label_stats_.end()) {
    label_it = label_stats_.emplace(std::string(label), TrackedLabelStats{}).first;
  }
  TrackedLabelStats& ls = label_it->second;
  ++ls.edge_count;
  ls.add_source(src, 1);
  ls.add_target(dst, 1);
}

namespace {

// A distinct node of a batch with its number of edges as source and as
// target.
struct EndRun {
  NodeId node = 0;
  uint64_t as_source = 0;
  uint64_t as_target = 0;
};

// The distinct nodes of two sorted lists (a batch's sources and targets),
// ascending, each with its number of repeats in either list.
void collect_end_runs(std::span<const NodeId> sources, std::span<const NodeId> targets, std::vector<EndRun>& runs) {
  runs.clear();
  size_t i = 0;
  size_t j = 0;
  while (i < sources.size() || j < targets.size()) {
    const NodeId v = j == targets.size() || (i < sources.size() && sources[i] < targets[j]) ? sources[i] : targets[j];
    EndRun run{v, 0, 0};
    while (i < sources.size() && sources[i] == v) {
      ++i;
      ++run.as_source;
    }
    while (j < targets.size() && targets[j] == v) {
      ++j;
      ++run.as_target;
    }
    runs.push_back(run);
  }
}

constexpr auto kRunNode = [](const EndRun& r) { return r.node; };

// What `k` single edges add to the sum of squared out-degrees of a node
// whose out-degree was `from`: the terms 2e + 1 for e = from .. from + k - 1,
// each saturating at 64 bits as add_edge takes it, summed saturating at 128
// bits (all terms are positive, so one saturating sum of the exact total is
// the chain's result). The closed form k (2 from + k) holds while no term
// saturates and the product fits; otherwise the terms are added one by one.
u128 out_degree_square_growth(uint64_t from, uint64_t k) {
  if (from < (uint64_t{1} << 61) && k < (uint64_t{1} << 61)) {
    return static_cast<u128>(k) * (2 * static_cast<u128>(from) + k);
  }
  u128 total = 0;
  for (uint64_t j = 0; j < k; ++j) {
    const uint64_t e = from + j;
    const uint64_t twice = e > (UINT64_MAX / 2) ? UINT64_MAX : 2 * e;
    const uint64_t growth = sat_add_u64(twice, 1);
    total = kU128Max - total < growth ? kU128Max : total + growth;
  }
  return total;
}

}  // namespace

void GraphStatsTracker::add_edges(std::span<const CountedEdge> edges, std::span<const std::string> labels) {
  if (edges.empty()) return;
  std::vector<NodeId> targets;
  targets.reserve(edges.size());
  for (const CountedEdge& e : edges) targets.push_back(e.dst);
  std::vector<NodeId> scratch;
  radix_sort_by_key(targets, scratch, [](NodeId v) { return v; });
  add_edges(edges, labels, targets);
}

void GraphStatsTracker::add_edges(std::span<const CountedEdge> edges, std::span<const std::string> labels,
                                  std::vector<NodeId>& sorted_targets) {
  if (edges.empty()) return;
  std::vector<NodeId>& targets = sorted_targets;
  std::vector<NodeId> sources;
  sources.reserve(edges.size());
  for (const CountedEdge& e : edges) sources.push_back(e.src);
  std::vector<NodeId> scratch;
  const auto id = [](NodeId v) { return v; };
  radix_sort_by_key(sources, scratch, id);

  // One pass over the batch's distinct nodes in id order, each node's
  // degree record looked up once. A node leaves isolation at its first
  // edge of the batch exactly when it had no edge before the batch: its
  // degrees are read before this batch moves them. The floor at 0 gives the
  // same figure whether applied per node or once. Per node the same chain
  // of histogram moves and squared-degree growths as one add_edge per edge;
  // moves of different nodes commute, and the saturating sum does not
  // depend on the order of its terms.
  uint64_t left_isolation = 0;
  std::vector<EndRun> runs;
  collect_end_runs(sources, targets, runs);
  update_in_blocks(degrees_, std::span<const EndRun>(runs), kRunNode, [&](const EndRun& run, NodeDegrees& d) {
    const uint64_t out = d.out;
    const uint64_t in = d.in;
    if (out == 0 && in == 0) ++left_isolation;
    if (run.as_source != 0) {
      // The chain of moves out -> out + 1 -> ... leaves every bucket in
      // between as it was: one node leaves bucket `out`, one enters the
      // last. (A high-degree bucket is a tree entry; moving through each
      // one would free and allocate one per edge.)
      degree_histogram_move(out_degree_histogram_, out, out + run.as_source);
      const u128 growth = out_degree_square_growth(out, run.as_source);
      sum_sq_out_degree_ = kU128Max - sum_sq_out_degree_ < growth ? kU128Max : sum_sq_out_degree_ + growth;
      if (out == 0) ++out_entries_;
      d.out = out + run.as_source;
    }
    if (run.as_target != 0) {
      degree_histogram_move(in_degree_histogram_, in, in + run.as_target);
      if (in == 0) ++in_entries_;
      d.in = in + run.as_target;
    }
  });
  edge_count_ += edges.size();
  isolated_node_count_ = sub_floor0(isolated_node_count_, left_isolation);

  // Per label: its edge count and its per-node counts. One label (the
  // common case) reuses the sorted endpoint lists and their runs.
  const bool one_label = std::all_of(edges.begin(), edges.end(),
                                     [&](const CountedEdge& e) { return e.label == edges.front().label; });
  for (size_t l = 0; l < labels.size(); ++l) {
    if (one_label && l != edges.front().label) continue;
    if (!one_label) {
      sources.clear();
      targets.clear();
      for (const CountedEdge& e : edges) {
        if (e.label != l) continue;
        sources.push_back(e.src);
        targets.push_back(e.dst);
      }
      if (sources.empty()) continue;
      radix_sort_by_key(sources, scratch, id);
      radix_sort_by_key(targets, scratch, id);
      collect_end_runs(sources, targets, runs);
    }
    auto label_it = label_stats_.find(labels[l]);
    if (label_it == label_stats_.end()) label_it = label_stats_.emplace(labels[l], TrackedLabelStats{}).first;
    TrackedLabelStats& ls = label_it->second;
    ls.edge_count += sources.size();
    update_in_blocks(ls.nodes, std::span<const EndRun>(runs), kRunNode, [&](const EndRun& run, LabelEndCounts& c) {
      if (run.as_source != 0 && c.as_source == 0) ++ls.distinct_sources;
      if (run.as_target != 0 && c.as_target == 0) ++ls.distinct_targets;
      c.as_source += run.as_source;
      c.as_target += run.as_target;
    });
  }
}

namespace {

// The degree histogram of `degrees` with the nodes not listed (degree 0)
// added to bucket 0, built from counts rather than one move per edge.
void fill_histogram(DegreeHistogram& histogram, std::span<const DegreeEntry> degrees, uint64_t node_count) {
  std::array<uint64_t, 64> small{};  // degrees below 64, the common ones
  uint64_t moved = 0;
  for (const DegreeEntry& e : degrees) {
    if (e.degree == 0) continue;
    ++moved;
    if (e.degree < small.size()) {
      ++small[e.degree];
    } else {
      histogram.add(e.degree, 1);
    }
  }
  for (size_t d = 1; d < small.size(); ++d) histogram.add(d, small[d]);
  histogram.set(0, sub_floor0(node_count, moved));
}

void check_registered(const Roaring64Map& registered, std::span<const DegreeEntry> degrees) {
  for (const DegreeEntry& e : degrees) {
    if (!registered.contains(e.id)) internal_failure("loaded edge count for an unregistered node");
  }
}

}  // namespace

void GraphStatsTracker::add_loaded_edges(std::span<const DegreeEntry> out_degrees,
                                         std::span<const DegreeEntry> in_degrees, LabelStatsMap labels) {
  if (edge_count_ != 0 || !label_stats_.empty() || !degrees_.empty()) {
    internal_failure("bulk edge count on a tracker with edges");
  }
  // Checked before anything changes, so a refused count leaves the tracker
  // as it was.
  check_registered(nodes_, out_degrees);
  check_registered(nodes_, in_degrees);
  // No node is listed twice in one list, and the records start empty: each
  // listed non-zero degree is set once.
  degrees_.reserve(std::max(out_degrees.size(), in_degrees.size()));
  for (const DegreeEntry& e : out_degrees) {
    if (e.degree == 0) continue;
    degrees_[e.id].out = e.degree;
    ++out_entries_;
  }
  for (const DegreeEntry& e : in_degrees) {
    if (e.degree == 0) continue;
    degrees_[e.id].in = e.degree;
    ++in_entries_;
  }
  // Out of all nodes' histograms of bucket 0: every node starts there.
  fill_histogram(out_degree_histogram_, out_degrees, node_count_);
  fill_histogram(in_degree_histogram_, in_degrees, node_count_);

  // add_edge raises the squared sum by 2e + 1 for e = 0 .. d - 1, d^2 in all.
  uint64_t edges = 0;
  uint64_t left_isolation = 0;
  for (const DegreeEntry& e : out_degrees) {
    if (e.degree == 0) continue;
    edges += e.degree;
    const u128 square = static_cast<u128>(e.degree) * e.degree;
    sum_sq_out_degree_ = kU128Max - sum_sq_out_degree_ < square ? kU128Max : sum_sq_out_degree_ + square;
    ++left_isolation;
  }
  for (const DegreeEntry& e : in_degrees) {
    if (e.degree != 0 && out_degree_of(e.id) == 0) ++left_isolation;
  }
  edge_count_ = edges;
  isolated_node_count_ = sub_floor0(isolated_node_count_, left_isolation);
  for (auto it = labels.begin(); it != labels.end();) {
    it = it->second.edge_count == 0 ? labels.erase(it) : std::next(it);
  }
  label_stats_ = std::move(labels);
}

void GraphStatsTracker::remove_edge(NodeId src, NodeId dst, std::string_view label) {
  // Only nodes with a non-zero degree have a record.
  auto src_it = degrees_.find(src);
  auto dst_it = degrees_.find(dst);
  if (src_it == degrees_.end() || dst_it == degrees_.end()) return;
  NodeDegrees& s = src_it->second;
  NodeDegrees& t = dst_it->second;  // the same record as s for a self loop
  const uint64_t d = s.out;
  const uint64_t g = t.in;
  if (d == 0 || g == 0) return;

  degree_histogram_move(out_degree_histogram_, d, d - 1);
  degree_histogram_move(in_degree_histogram_, g, g - 1);
  s.out = d - 1;
  t.in = g - 1;
  if (d == 1) --out_entries_;
  if (g == 1) --in_entries_;

  edge_count_ = sub_floor0(edge_count_, 1);

  const uint64_t twice = d > (UINT64_MAX / 2) ? UINT64_MAX : 2 * d;
  const u128 shrink = twice - 1;  // twice >= 2 because d >= 1
  sum_sq_out_degree_ = sum_sq_out_degree_ > shrink ? sum_sq_out_degree_ - shrink : 0;

  uint64_t became_isolated = 0;
  if (d == 1 && s.in == 0) ++became_isolated;
  if (dst != src && g == 1 && t.out == 0) ++became_isolated;
  isolated_node_count_ = sat_add_u64(isolated_node_count_, became_isolated);
  // Records left at zero go (an erase moves no other record; the second is
  // erased by its id all the same).
  const bool drop_src = s == NodeDegrees{};
  const bool drop_dst = dst != src && t == NodeDegrees{};
  if (drop_src) degrees_.erase(src_it);
  if (drop_dst) degrees_.erase(dst);

  auto label_it = label_stats_.find(label);
  if (label_it == label_stats_.end()) return;
  TrackedLabelStats& ls = label_it->second;
  ls.edge_count = sub_floor0(ls.edge_count, 1);
  ls.lower_source(src);
  ls.lower_target(dst);
  if (ls.edge_count == 0) label_stats_.erase(label_it);
}

void GraphStatsTracker::remove_node(NodeId id) {
  nodes_.remove(id);
  uint64_t q = 0;
  uint64_t r = 0;
  if (auto it = degrees_.find(id); it != degrees_.end()) {
    q = it->second.out;
    r = it->second.in;
    degrees_.erase(it);
  }
  if (q != 0) --out_entries_;
  if (r != 0) --in_entries_;
  if (q == 0 && r == 0) isolated_node_count_ = sub_floor0(isolated_node_count_, 1);
  out_degree_histogram_.lose_one(q);
  in_degree_histogram_.lose_one(r);
  node_count_ = sub_floor0(node_count_, 1);
}

GraphStatsTracker rebuild_graph_stats_tracker(std::span<const NodeId> node_ids,
                                              const OutEdgeLookup& out_edges_of) {
  GraphStatsTracker tracker;
  tracker.add_nodes(node_ids);
  for (NodeId id : node_ids) {
    const EdgeList* edges = out_edges_of(id);
    if (edges == nullptr) continue;
    for (const EdgeRecord& e : *edges) tracker.add_edge(id, e.target, e.label);
  }
  return tracker;
}

GraphStats compute_graph_stats(const GraphStatsTracker& tracker) {
  GraphStats s;
  s.node_count = tracker.node_count();
  s.edge_count = tracker.edge_count();
  s.isolated_node_count = tracker.isolated_node_count();
  s.label_count = tracker.label_stats().size();
  const auto& out_h = tracker.out_degree_histogram();
  const auto& in_h = tracker.in_degree_histogram();
  s.max_out_degree = out_h.max_degree();
  s.max_in_degree = in_h.max_degree();
  for (const auto& [label, ls] : tracker.label_stats()) {
    s.label_stats.emplace_hint(s.label_stats.end(), label,
                               LabelStats{ls.edge_count, ls.distinct_sources, ls.distinct_targets});
  }
  s.out_degree_histogram = fold_histogram(out_h);
  s.in_degree_histogram = fold_histogram(in_h);
  const double denominator = static_cast<double>(s.node_count > 1 ? s.node_count : 1);
  s.avg_out_degree = static_cast<double>(s.edge_count) / denominator;
  s.avg_in_degree = s.avg_out_degree;
  return s;
}

}  // namespace zorvanedb
