/*
 * Collects the neighbours of one node by copying each sorted side of the view without repeats and
 * then merging the sorted runs. Both helpers work in place on the tail of out, so the order of
 * steps matters: append a run, then merge it with what stood before.
 */
#include "graph/neighbour_lists.hpp"

#include <algorithm>

namespace zorvanedb {

namespace {

using Index = FlatAdjacency::Index;

// Appends the distinct nodes of a sorted side whose label passes.
void append_side(std::span<const Index> nodes, std::span<const uint32_t> words, const LabelSet& labels,
                 std::vector<Index>& out) {
  // Repeats are checked within this side only. An equal node from the other side is left for
  // merge_halves.
  const size_t start = out.size();
  if (labels.all()) {
    for (Index v : nodes) {
      if (out.size() == start || out.back() != v) out.push_back(v);
    }
    return;
  }
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (!labels.passes(words[k])) continue;
    if (out.size() == start || out.back() != nodes[k]) out.push_back(nodes[k]);
  }
}

// out = the sorted union of out[0, mid) and out[mid, end).
void merge_halves(std::vector<Index>& out, size_t mid, std::vector<Index>& merge) {
  // With one half empty, out is already the sorted union.
  if (mid == 0 || mid == out.size()) return;
  merge.clear();
  size_t x = 0, y = mid;
  while (x < mid || y < out.size()) {
    Index next;
    if (y == out.size() || (x < mid && out[x] < out[y])) {
      next = out[x++];
    } else if (x == mid || out[y] < out[x]) {
      next = out[y++];
    } else {
      // Equal heads advance both sides and are written once: {2, 5} and {5, 7} give {2, 5, 7}.
      next = out[x++];
      ++y;
    }
    merge.push_back(next);
  }
  out.swap(merge);
}

}  // namespace

void neighbour_indices(const FlatAdjacency& view, Index i, TraversalDirection direction, const LabelSet& labels,
                       std::vector<Index>& out, std::vector<Index>& merge) {
  out.clear();
  if (labels.none()) return;
  if (direction != TraversalDirection::Incoming) append_side(view.out_nodes(i), view.out_labels(i), labels, out);
  if (direction == TraversalDirection::Outgoing) return;
  const size_t mid = out.size();
  append_side(view.in_nodes(i), view.in_labels(i), labels, out);
  merge_halves(out, mid, merge);
  // These extra sources are added only when no label filter applies, as a third run merged into
  // the first two.
  if (labels.all() && view.has_source_only()) {
    const std::span<const Index> only = view.source_only(i);
    if (!only.empty()) {
      const size_t before = out.size();
      out.insert(out.end(), only.begin(), only.end());
      merge_halves(out, before, merge);
    }
  }
}

}  // namespace zorvanedb
