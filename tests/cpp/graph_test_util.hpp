// A small in-memory graph for the traversal tests: a MemTable whose nodes
// have 1-element vectors and empty payloads.
#pragma once

#include "storage/memtable.hpp"

#include <initializer_list>
#include <string>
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

}  // namespace zorvanedb::test
