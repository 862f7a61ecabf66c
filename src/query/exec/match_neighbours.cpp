/*
 * Collects the nodes one edge away from a node, filtered by edge label and direction. Outgoing
 * neighbours come first, in edge list order, then incoming ones. Nothing is deduplicated: two
 * matching edges to the same target give that target twice.
 */
#include "query/exec/match_neighbours.hpp"

#include <algorithm>
#include <cstring>

namespace zorvanedb::zql {

namespace {

// The label test of one walk, set up once per neighbour list: most
// patterns name no label or exactly one, whose test is a length check and a
// byte compare, with no search over the list.
class LabelTest {
 public:
  explicit LabelTest(const std::vector<std::string>& labels)
      : labels_(labels), only_(labels.size() == 1 ? labels.front().data() : nullptr),
        only_size_(labels.size() == 1 ? labels.front().size() : 0) {}

  // With labels {"AB"}, "ABC" fails on length and "AC" on the bytes; an empty list passes every
  // label.
  bool passes(const std::string& label) const {
    if (only_ != nullptr) {
      return label.size() == only_size_ && (only_size_ == 0 || std::memcmp(label.data(), only_, only_size_) == 0);
    }
    return labels_.empty() || std::find(labels_.begin(), labels_.end(), label) != labels_.end();
  }

 private:
  // Borrowed, as is only_: the caller's list must outlive the test unchanged.
  const std::vector<std::string>& labels_;
  const char* only_;
  size_t only_size_;
};

}  // namespace

std::vector<NodeId> match_neighbours(const MemTableBase& store, NodeId node, const std::vector<std::string>& labels,
                                     EdgeDirection direction) {
  std::vector<NodeId> out;
  append_match_neighbours(out, store, node, labels, direction);
  return out;
}

// Adds to out without clearing it, so a caller can gather several nodes' neighbours in one vector.
void append_match_neighbours(std::vector<NodeId>& out, const MemTableBase& store, NodeId node,
                             const std::vector<std::string>& labels, EdgeDirection direction) {
  const LabelTest test(labels);
  if (direction == EdgeDirection::Outgoing || direction == EdgeDirection::Both) {
    if (const EdgeList* edges = store.out_edges(node)) {
      if (labels.empty()) {
        for (const EdgeRecord& e : *edges) out.push_back(e.target);
      } else {
        for (const EdgeRecord& e : *edges) {
          if (test.passes(e.label)) out.push_back(e.target);
        }
      }
    }
  }
  if (direction == EdgeDirection::Incoming || direction == EdgeDirection::Both) {
    // Labels are read from the source's own outgoing edges, so each source's list is scanned for
    // edges that end at node. A source listed twice would have its matches added twice.
    for (NodeId source : store.incoming_sources(node)) {
      const EdgeList* edges = store.out_edges(source);
      if (edges == nullptr) continue;
      for (const EdgeRecord& e : *edges) {
        if (e.target == node && test.passes(e.label)) out.push_back(source);
      }
    }
  }
}

}  // namespace zorvanedb::zql
