// Leiden communities: levels of local moving on the modularity gain, each
// followed by a refinement into connected parts and an aggregation of the
// parts into the nodes of the next level. Deterministic: nodes and
// communities are visited in index order, ties go to the lower community.
//
// Contract
// - leiden_communities never fails; every input yields a result. The graph
//   is undirected: an edge counts when both ends are among the nodes and its
//   weight is finite and > 0; the records of one pair (either direction)
//   count once, with the largest weight.
// - A node's own self-loop entries stay out of its community sums during
//   local moving (a self loop moves with its node), and aggregation adds one
//   of a self loop's two entries, so degrees and the total weight are the
//   same at every level.
// - max_iterations bounds the levels and the passes of each level (0 acts
//   as 1); both loops stop at the count whatever else happens.
// - Communities with fewer than min_community_size members are dropped; the
//   rest are numbered 1, 2, ... by their smallest member.
// Threading: runs on the calling thread; no state between calls.
#pragma once

#include "common/element.hpp"
#include "common/hash_map.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace zorvanedb {

class MemTableBase;

struct LeidenGraph {
  std::vector<NodeId> nodes;  // any order; repeats count once
  // Out-edges per node as (target, weight); entries outside `nodes` ignored.
  HashMap<NodeId, std::vector<std::pair<NodeId, float>>> adjacency;
};

struct LeidenConfig {
  uint64_t min_community_size = 3;
  uint64_t max_iterations = 15;
};

struct LeidenResult {
  HashMap<NodeId, uint32_t> node_community;
  std::map<uint32_t, uint64_t> community_sizes;
  std::map<uint32_t, std::vector<float>> centroids;
  uint32_t num_clusters = 0;
  // The kept communities in number order (number = position + 1), members
  // ascending.
  std::vector<std::vector<NodeId>> communities;
};

LeidenResult leiden_communities(const LeidenGraph& graph, const LeidenConfig& config);

// The graph of a store-wide run, already in the form the levels start from:
// the nodes ascending and, per unordered pair of node positions (a <= b) with
// at least one admitted record between them, the largest weight, ordered
// by (a, b).
struct LeidenPair {
  uint32_t a = 0;
  uint32_t b = 0;
  double w = 0.0;
};
struct LeidenInput {
  std::vector<NodeId> nodes;
  std::vector<LeidenPair> pairs;
};

// Every live node of the store and its out-edges, read from the flat
// adjacency (the caller holds the store read lock; the run below need not).
LeidenInput leiden_input(const MemTableBase& store);

// The same run as leiden_communities, on that input.
LeidenResult leiden_communities(LeidenInput input, const LeidenConfig& config);

// Fills `result.centroids`: per community the element-wise mean (summed in
// f64 over its members in ascending id, stored as f32) of the members that
// have a vector in `vectors`; elements beyond min(vector length, dim) are
// not read. A community without any member vector gets no centroid.
void leiden_community_centroids(LeidenResult& result, const HashMap<NodeId, std::vector<float>>& vectors,
                                uint64_t dim);

}  // namespace zorvanedb
