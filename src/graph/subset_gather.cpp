#include "graph/subset_gather.hpp"

#include "graph/traversal_scratch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvanedb::subset_detail {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
using ViewIndex = FlatAdjacency::Index;

// The analysed set on the view: per node its view index (kNone: no stored
// node) and, per view index in the set, the node's index in the set
// (narrow[0] of the caller's scratch).
struct SetOnView {
  std::vector<ViewIndex> in_view;
  const StampedSlots<uint32_t>* local = nullptr;
};

SetOnView place_set(const FlatAdjacency& view, std::span<const NodeId> nodes, StampedSlots<uint32_t>& local) {
  SetOnView set;
  set.in_view.resize(nodes.size());
  local.begin(view.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    set.in_view[i] = view.find(nodes[i]);
    if (set.in_view[i] != FlatAdjacency::kNone) local.set(set.in_view[i], static_cast<uint32_t>(i));
  }
  set.local = &local;
  return set;
}

// Reads every analysed node's records; `keep(node, out)` turns one node's
// records into its list. Budget as the header says.
template <class E, class Keep>
Lists<E> gather(const SubsetInput& input, const FlatAdjacency& view, const SetOnView& set, bool parallel,
                GraphError budget_error, uint64_t& examined, Keep keep) {
  const size_t n = input.nodes.size();
  std::vector<uint64_t> counts(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (set.in_view[i] != FlatAdjacency::kNone) counts[i] = view.out_range(set.in_view[i]).size();
  }
  examined = 0;
  if (!parallel) {
    // Record by record: fail as soon as the count passes the maximum.
    for (uint64_t c : counts) {
      const uint64_t room = input.max_edges - std::min(examined, input.max_edges);
      if (c > room) throw graph_error(budget_error);
      examined += c;
    }
  } else {
    for (uint64_t c : counts) examined = c > kMax - examined ? kMax : examined + c;
    if (examined > input.max_edges) throw graph_error(budget_error);
  }
  // Each list is at most its node's record count: fill in place, then
  // close the gaps.
  Lists<E> lists;
  lists.start.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) lists.start[i + 1] = lists.start[i] + counts[i];
  lists.entries.resize(lists.start[n]);
  std::vector<uint64_t> kept(n, 0);
  for_range(parallel, n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (set.in_view[i] == FlatAdjacency::kNone) continue;
      kept[i] = keep(set.in_view[i], lists.entries.data() + lists.start[i]);
    }
  });
  uint64_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t from = lists.start[i];
    if (at != from) std::copy(lists.entries.begin() + static_cast<std::ptrdiff_t>(from),
                              lists.entries.begin() + static_cast<std::ptrdiff_t>(from + kept[i]),
                              lists.entries.begin() + static_cast<std::ptrdiff_t>(at));
    lists.start[i] = at;
    at += kept[i];
  }
  lists.start[n] = at;
  lists.entries.resize(at);
  lists.entries.shrink_to_fit();
  return lists;
}

}  // namespace

OutLists gather_out_lists(const SubsetInput& input, bool parallel, GraphError budget_error) {
  const FlatAdjacency& view = input.store.flat_adjacency();
  const LabelSet labels(view, input.label);
  ScratchLease scratch;
  const SetOnView set = place_set(view, input.nodes, scratch->narrow[0]);
  OutLists result;
  result.out = gather<Index>(input, view, set, parallel, budget_error, result.examined, [&](ViewIndex u, Index* out) {
    // Targets come ascending, so the distinct ones are the changes.
    const auto targets = view.out_nodes(u);
    const auto words = view.out_labels(u);
    uint64_t kept = 0;
    for (size_t k = 0; k < targets.size(); ++k) {
      if (!labels.passes(words[k]) || !set.local->has(targets[k])) continue;
      const Index v = set.local->get(targets[k]);
      if (kept == 0 || out[kept - 1] != v) out[kept++] = v;
    }
    return kept;
  });
  return result;
}

WeightedLists gather_weighted_lists(const SubsetInput& input, bool parallel, GraphError budget_error) {
  const FlatAdjacency& view = input.store.flat_adjacency();
  const LabelSet labels(view, input.label);
  ScratchLease scratch;
  const SetOnView set = place_set(view, input.nodes, scratch->narrow[0]);
  using Entry = std::pair<Index, double>;
  WeightedLists result;
  result.out = gather<Entry>(input, view, set, parallel, budget_error, result.examined, [&](ViewIndex u, Entry* out) {
    const auto targets = view.out_nodes(u);
    const auto words = view.out_labels(u);
    const auto weights = view.out_weights(u);
    const auto positions = view.out_positions(u);
    uint64_t kept = 0;
    for (size_t k = 0; k < targets.size();) {
      // One target's records: summed in stored order (the view keeps them
      // by label; with three or more the order of the sum matters).
      size_t end = k + 1;
      while (end < targets.size() && targets[end] == targets[k]) ++end;
      if (set.local->has(targets[k])) {
        const Index v = set.local->get(targets[k]);
        size_t admitted[3];
        size_t count = 0;
        std::vector<size_t> many;
        for (size_t r = k; r < end; ++r) {
          if (!labels.passes(words[r]) || !std::isfinite(weights[r]) || !(weights[r] > 0.0f)) continue;
          if (count < 3) {
            admitted[count] = r;
          } else {
            if (many.empty()) many.assign(admitted, admitted + 3);
            many.push_back(r);
          }
          ++count;
        }
        if (count > 0) {
          double sum;
          if (count <= 2) {
            // a + b == b + a: the order of two does not matter.
            sum = static_cast<double>(weights[admitted[0]]);
            if (count == 2) sum += static_cast<double>(weights[admitted[1]]);
          } else {
            if (many.empty()) many.assign(admitted, admitted + 3);
            std::sort(many.begin(), many.end(), [&](size_t a, size_t b) { return positions[a] < positions[b]; });
            sum = static_cast<double>(weights[many[0]]);
            for (size_t r = 1; r < many.size(); ++r) sum += static_cast<double>(weights[many[r]]);
          }
          out[kept++] = {v, sum};
        }
      }
      k = end;
    }
    return kept;
  });
  return result;
}

Lists<Index> reverse_lists(const Lists<Index>& out, size_t n) {
  Lists<Index> in;
  in.start.assign(n + 1, 0);
  for (Index v : out.entries) ++in.start[v + 1];
  for (size_t i = 0; i < n; ++i) in.start[i + 1] += in.start[i];
  in.entries.resize(out.entries.size());
  std::vector<uint64_t> fill(in.start.begin(), in.start.end() - 1);
  for (size_t u = 0; u < n; ++u) {
    for (Index v : out.of(u)) in.entries[fill[v]++] = static_cast<Index>(u);
  }
  return in;
}

}  // namespace zorvanedb::subset_detail
