// Graph validation and the report of graph index repair.
//
// The out-edge lists are the primary record of the in-memory graph; the
// incoming index, the in-degree map and the label directory are derived
// from them. validate_graph checks that every edge joins two live nodes,
// that no source repeats a (target, label) pair, and that each derived index
// holds exactly what the remaining edges imply. It changes nothing and never
// fails; the caller holds the store read lock.
//
// Rules of the comparison:
// - an edge whose source or target is not live is dangling; an edge that
//   repeats an earlier (target, label) of its source (labels compared byte
//   for byte) is a duplicate; neither contributes to the expected indexes;
// - incoming lists and label pair lists are compared as sets; an empty list
//   counts as absent; an in-degree entry whose count is 0 (entries stay at 0
//   after unlinks and deletes) counts as absent;
// - a store that reads its edges from the graph-block sidecar (read-only and
//   immutable handles) is compared like with like: the sidecar's lists for
//   the sources without an in-memory list, its incoming directory for the
//   targets without an in-memory entry, its label directory for the labels
//   without one.
// The repair itself is the store's (MemTableBase::repair_edge_indexes); the
// database wraps it with the read-only refusal, the gate and the flush.
#pragma once

#include "common/json.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>

namespace zorvanedb {

struct GraphValidationReport {
  uint64_t dangling_edges = 0;
  uint64_t duplicate_edges = 0;
  bool incoming_index_mismatch = false;
  bool degree_index_mismatch = false;
  bool label_index_mismatch = false;

  bool valid() const {
    return dangling_edges == 0 && duplicate_edges == 0 && !incoming_index_mismatch && !degree_index_mismatch &&
           !label_index_mismatch;
  }
  // {"dangling_edges", "degree_index_mismatches", "duplicate_edges",
  //  "incoming_index_mismatches", "label_index_mismatches", "valid"}; the
  // three mismatch members are the integers 0 or 1.
  Json to_json() const;
};

struct GraphRepairReport {
  uint64_t removed_dangling_edges = 0;
  uint64_t removed_duplicate_edges = 0;
  // {"rebuilt_indexes": true, "removed_dangling_edges", "removed_duplicate_edges"}.
  Json to_json() const;
};

GraphValidationReport validate_graph(const MemTableBase& store);

}  // namespace zorvanedb
