// The syntax-tree types of MATCH paths: NodePattern, EdgePattern,
// EdgeDirection and PathPattern.
//
// Contract
// - Nodes carry no labels: a node pattern is an optional variable and an
//   optional payload filter; labels belong to edges.
// - A PathPattern has at least one node and exactly one edge fewer than
//   nodes; edge i joins node i and node i + 1. When the path has an edge,
//   every node has a variable.
// - Directions read left to right along the path and use the numbers of
//   TraversalDirection: Outgoing 0 (-[...]->), Incoming 1 (<-[...]-),
//   Both 2 (-[...]-).
// - Records own their texts and filters; a copy shares the node and edge
//   lists until one side changes them (see SharedList).
// Threading: plain values.
#pragma once

#include "filter/payload_filter.hpp"
#include "graph/reachability.hpp"
#include "query/parse/shared_list.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvanedb::zql {

using EdgeDirection = TraversalDirection;

// "Outgoing", "Incoming", "Both".
std::string_view direction_name(TraversalDirection direction);

struct NodePattern {
  std::optional<std::string> variable;
  std::optional<PayloadFilter> filter;
  friend bool operator==(const NodePattern&, const NodePattern&) = default;
};

// A variable-length step: min to max hops, min <= max.
struct HopRange {
  uint64_t min = 0;
  uint64_t max = 0;
  friend bool operator==(const HopRange&, const HopRange&) = default;
};

struct EdgePattern {
  std::optional<std::string> variable;
  std::vector<std::string> labels;  // written order; empty admits every label
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::optional<HopRange> hop_range;  // absent: exactly one hop
  friend bool operator==(const EdgePattern&, const EdgePattern&) = default;
};

struct PathPattern {
  SharedList<NodePattern> nodes;
  SharedList<EdgePattern> edges;
  friend bool operator==(const PathPattern&, const PathPattern&) = default;
};

}  // namespace zorvanedb::zql
