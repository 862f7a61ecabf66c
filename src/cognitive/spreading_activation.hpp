// Spreading-activation graph expansion (`sa_ppr_expand`).
//
// The candidate hits seed a personalised-PageRank-like spread over the
// labelled, weighted edges of the store for a bounded number of hops: at each
// hop a share `teleport_alpha` of every active node's activation returns to
// the seeds (by seed weight) and the rest flows to its neighbours in
// proportion to |edge weight|. Edges labelled "inhibition" or of negative
// weight carry negative flow; negative activation never spreads. Optional
// refinements: in-degree damping of neighbours, a sigmoid gate from a
// diffusion bias vector, and the store's refractory fatigue (nodes among the
// first results of an earlier fatigue-enabled expansion count 0.15 when met,
// and are then reset).
//
// Contract
// - Never fails. depth 0 or no hits returns the hits unchanged without
//   reading the store. More than kMaxExpandDepth hops are never run.
// - The result lists every node that received activation and has a payload
//   (payloads always from the store), score = accumulated activation, in the
//   ranking order; nothing is cut or filtered by score.
// - Deterministic: all iteration runs in ascending node id, every sum in a
//   fixed order, compiled without floating-point contraction, so equal
//   inputs give bit-identical outputs whatever the maps' hash key.
// - Bounded restart work: a hop whose frontier size times seed count passes
//   2^20 sums its sources' restart amounts (in source order) and sends the
//   sum to the seeds once, after the neighbour flow, instead of visiting
//   every seed per source; its activations equal the per-source ones up to
//   f32 rounding.
// - Non-finite seed scores count as 0; only finite positive activation
//   spreads.
//
// Threading: the caller holds the store's read lock for the whole call. With
// fatigue enabled the caller also serialises fatigue-enabled expansions of
// one store (the database's refractory mutex); the state itself is locked
// per lookup and per write section.
#pragma once

#include "cognitive/search_config.hpp"
#include "cognitive/search_hit.hpp"
#include "storage/memtable/memtable.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorvanedb {

// Factor of a fatigued node, and how many of the first results become
// fatigued after a fatigue-enabled expansion.
inline constexpr float kFatigueFactor = 0.15f;
inline constexpr size_t kFatigueMarkCount = 15;

template <typename T>
std::vector<SearchHit> sa_ppr_expand(const MemTable<T>& store, std::vector<SearchHit> hits, uint64_t depth,
                                     float teleport_alpha, bool enable_degree_damping,
                                     uint64_t max_frontier_per_hop, bool enable_refractory_fatigue,
                                     std::optional<std::span<const float>> diffusion_bias,
                                     std::optional<std::span<const std::string>> expand_labels,
                                     uint64_t max_edges_per_node, float min_edge_weight, uint8_t edge_direction);

// The same spread from payload-free seeds (id and score): the result holds
// the same nodes and activations in the same order, a node listed only when
// PayloadStore::get finds its payload, but no payload is copied. depth 0 or
// no seeds returns the seeds unchanged.
template <typename T>
std::vector<RecallHit> sa_ppr_expand(const MemTable<T>& store, std::vector<RecallHit> seeds, uint64_t depth,
                                     float teleport_alpha, bool enable_degree_damping,
                                     uint64_t max_frontier_per_hop, bool enable_refractory_fatigue,
                                     std::optional<std::span<const float>> diffusion_bias,
                                     std::optional<std::span<const std::string>> expand_labels,
                                     uint64_t max_edges_per_node, float min_edge_weight, uint8_t edge_direction);

// The pipeline's call: every input but the hits from the options of the
// same name (`expand_depth` as the depth).
template <typename T>
std::vector<SearchHit> sa_ppr_expand(const MemTable<T>& store, std::vector<SearchHit> hits,
                                     const SearchConfig& config);

}  // namespace zorvanedb
