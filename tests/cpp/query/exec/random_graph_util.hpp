// Edges of the seeded random graphs that the pattern-walk tests build into a
// store and compare against.
#pragma once

#include "common/element.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb::zql::test {

struct Edge {
  NodeId from = 0;
  NodeId to = 0;
  std::string label;
};

// Appends `e` unless `edges` holds one with the same source, target and
// label: a store keeps one edge per (source, target, label), so a generator
// that drew it twice would describe a graph the store does not hold.
inline void add_edge_once(std::vector<Edge>& edges, Edge e) {
  const bool seen = std::any_of(edges.begin(), edges.end(), [&](const Edge& o) {
    return o.from == e.from && o.to == e.to && o.label == e.label;
  });
  if (!seen) edges.push_back(std::move(e));
}

}  // namespace zorvanedb::zql::test
