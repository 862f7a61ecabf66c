// Small stores for the graph-algorithm tests.
#pragma once

#include "storage/memtable.hpp"

#include <string>
#include <tuple>
#include <vector>

namespace zorvanedb::test {

struct TestEdge {
  NodeId src;
  NodeId dst;
  float weight = 1.0f;
  std::string label = "e";
};

// A store (dim 1) holding `nodes` and `edges`, in the order given.
inline void fill_graph(MemTable<float>& s, const std::vector<NodeId>& nodes, const std::vector<TestEdge>& edges) {
  for (NodeId id : nodes) s.insert_node(id, std::vector<float>{0.0f}, Json::object());
  for (const TestEdge& e : edges) s.add_edge(e.src, e.dst, e.label, e.weight, nullptr);
}

inline std::vector<NodeId> id_range(NodeId first, NodeId last) {
  std::vector<NodeId> out;
  for (NodeId id = first; id <= last; ++id) out.push_back(id);
  return out;
}

}  // namespace zorvanedb::test
