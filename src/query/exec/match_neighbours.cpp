#include "query/exec/match_neighbours.hpp"

#include <algorithm>

namespace zorvanedb::zql {

namespace {

bool label_passes(const std::vector<std::string>& labels, const std::string& label) {
  return labels.empty() || std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

std::vector<NodeId> match_neighbours(const MemTableBase& store, NodeId node, const std::vector<std::string>& labels,
                                     EdgeDirection direction) {
  std::vector<NodeId> out;
  append_match_neighbours(out, store, node, labels, direction);
  return out;
}

void append_match_neighbours(std::vector<NodeId>& out, const MemTableBase& store, NodeId node,
                             const std::vector<std::string>& labels, EdgeDirection direction) {
  if (direction == EdgeDirection::Outgoing || direction == EdgeDirection::Both) {
    if (const EdgeList* edges = store.out_edges(node)) {
      for (const EdgeRecord& e : *edges) {
        if (label_passes(labels, e.label)) out.push_back(e.target);
      }
    }
  }
  if (direction == EdgeDirection::Incoming || direction == EdgeDirection::Both) {
    for (NodeId source : store.incoming_sources(node)) {
      const EdgeList* edges = store.out_edges(source);
      if (edges == nullptr) continue;
      for (const EdgeRecord& e : *edges) {
        if (e.target == node && label_passes(labels, e.label)) out.push_back(source);
      }
    }
  }
}

}  // namespace zorvanedb::zql
