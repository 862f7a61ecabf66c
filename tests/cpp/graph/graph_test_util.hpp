// Small in-memory graphs for the traversal and graph-algorithm tests: stores
// whose nodes have 1-element vectors and empty payloads.
#pragma once

#include "storage/files/graph_blocks.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace zorvanedb::test {

class TestGraph {
 public:
  MemTable<float> store{1};

  void node(NodeId id) {
    if (!store.contains_node(id)) store.insert_node(id, std::vector<float>{0.0f}, Json::object());
  }
  void nodes(NodeId first, NodeId last) {
    for (NodeId id = first; id <= last; ++id) node(id);
  }
  // Adds the edge, creating missing endpoints.
  void edge(NodeId a, NodeId b, const std::string& label = "related", float weight = 1.0f, Json meta = nullptr) {
    node(a);
    node(b);
    store.add_edge(a, b, label, weight, std::move(meta));
  }
  // A chain first -> first+1 -> ... -> last.
  void chain(NodeId first, NodeId last, const std::string& label = "related") {
    for (NodeId id = first; id < last; ++id) edge(id, id + 1, label);
  }
};


// The prefix of every QueryExecution message, and "no budget".
inline const std::string kQueryExecution = "查询执行错误 (Query execution error): ";
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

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

// A store holding a node list and edges; the list stays for the kernels.
struct GraphStore {
  MemTable<float> store{1};
  std::vector<NodeId> nodes;
  GraphStore(std::vector<NodeId> ids, const std::vector<TestEdge>& edges) : nodes(std::move(ids)) {
    fill_graph(store, nodes, edges);
  }
};

inline std::vector<NodeId> id_range(NodeId first, NodeId last) {
  std::vector<NodeId> out;
  for (NodeId id = first; id <= last; ++id) out.push_back(id);
  return out;
}

// A random graph in `g`: `nodes` sparse ids (1, 4, 7, ...) inserted in
// shuffled order so slots and ids disagree, `edges` edges under labels "a",
// "b" and "c" with self-loops and parallel edges. Returns the ids in their
// insertion order.
inline std::vector<NodeId> random_labelled_graph(TestGraph& g, std::mt19937_64& rng, NodeId nodes, size_t edges) {
  std::vector<NodeId> ids(nodes);
  for (NodeId i = 0; i < nodes; ++i) ids[i] = 1 + i * 3;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (NodeId id : ids) g.node(id);
  const char* labels[] = {"a", "b", "c"};
  std::uniform_int_distribution<size_t> pick(0, ids.size() - 1);
  for (size_t i = 0; i < edges; ++i) {
    const NodeId a = ids[pick(rng)];
    const NodeId b = rng() % 17 == 0 ? a : ids[pick(rng)];
    g.edge(a, b, labels[rng() % 3], 1.0f);
    if (rng() % 5 == 0) g.edge(a, b, labels[rng() % 3], 2.0f);
  }
  return ids;
}

// A random directed graph over ids 1..n with non-dyadic weights, self loops,
// parallel records under two labels and two-way edges.
inline std::vector<TestEdge> random_edges(NodeId n, size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<NodeId> node(1, n);
  std::uniform_int_distribution<int> tenth(1, 30);
  std::vector<TestEdge> edges;
  for (size_t i = 0; i < count; ++i) {
    const NodeId a = node(rng);
    const NodeId b = i % 50 == 0 ? a : node(rng);
    edges.push_back({a, b, static_cast<float>(tenth(rng)) * 0.1f, i % 7 == 0 ? "x" : "e"});
  }
  return edges;
}

// Writes the graph-block sidecar of `from` beside `main_path` and makes `to`
// (a store with the same nodes and edges) read its edges from that file
// instead of memory. True when `to` now reads them from the file.
inline bool read_edges_from_sidecar(const MemTable<float>& from, MemTable<float>& to, const std::string& main_path) {
  write_graph_block_sidecar(from, main_path);
  to.attach_graph_blocks(main_path);
  return to.graph_blocks() != nullptr && to.out_edge_map().empty();
}

}  // namespace zorvanedb::test
