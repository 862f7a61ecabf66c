#include "query/exec/match_neighbours.hpp"

namespace zorvanedb::zql {

NeighbourCursor::NeighbourCursor(const MemTableBase& store, NodeId node, const std::vector<std::string>& labels,
                                 EdgeDirection direction)
    : store_(&store), labels_(&labels), node_(node) {
  if (direction == EdgeDirection::Outgoing || direction == EdgeDirection::Both) {
    if (const EdgeList* edges = store.out_edges(node)) {
      edge_ = edges->data();
      edge_end_ = edge_ + edges->size();
    }
  }
  incoming_ = direction == EdgeDirection::Incoming || direction == EdgeDirection::Both;
}

bool NeighbourCursor::label_passes(const EdgeRecord& edge) const {
  if (labels_->empty()) return true;
  for (const std::string& label : *labels_) {
    if (edge.label == label) return true;
  }
  return false;
}

bool NeighbourCursor::next(NodeId& out) {
  for (;;) {
    while (edge_ != edge_end_) {
      const EdgeRecord& e = *edge_++;
      if (!on_incoming_) {
        if (label_passes(e)) {
          out = e.target;
          return true;
        }
      } else if (e.target == node_ && label_passes(e)) {
        out = source_;
        return true;
      }
    }
    if (!incoming_) return false;
    if (!on_incoming_) {
      // The incoming side starts once the out-edges are done.
      on_incoming_ = true;
      sources_ = store_->incoming_sources(node_);
    }
    if (sources_.empty()) {
      incoming_ = false;
      return false;
    }
    source_ = sources_.front();
    sources_ = sources_.subspan(1);
    edge_ = edge_end_ = nullptr;
    if (const EdgeList* edges = store_->out_edges(source_)) {
      edge_ = edges->data();
      edge_end_ = edge_ + edges->size();
    }
  }
}

std::vector<NodeId> match_neighbours(const MemTableBase& store, NodeId node, const std::vector<std::string>& labels,
                                     EdgeDirection direction) {
  std::vector<NodeId> out;
  NeighbourCursor cursor(store, node, labels, direction);
  for (NodeId next = 0; cursor.next(next);) out.push_back(next);
  return out;
}

}  // namespace zorvanedb::zql
