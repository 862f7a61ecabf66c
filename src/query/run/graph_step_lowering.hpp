// Graph step lowering: the stages of EXPAND, ITERATE, ALL_PATHS,
// SHORTEST_PATHS, WEIGHTED_PATHS, YEN_PATHS, NODE_SIMILARITY, the graph
// algorithm steps and SA_PPR_CONFIG, under the frame of step_lowering.hpp
// (input check first, step index on every stage, output name last).
//
// EXPAND at i (labels: none when the list is empty; include_sources off):
//   - operator of i expand_exact_rerank and step i+1 a RANK: one
//     expand_exact_rerank (the RANK's vector converted to T, its TOP); the
//     RANK then builds nothing; exact_rerank_after is not consulted;
//   - else one expand; then, with i in exact_rerank_after, exact_rerank
//     without TOP over the SEARCH VECTOR entry's vector, or QueryExecution
//     "当前管线没有查询向量，不能计算 similarity() (Pipeline has no query
//     vector for similarity())" for any other entry.
//
// Graph algorithm steps (input check, then the scope as written: mode, and
// direction, hops and labels for expand and boundary only): pagerank ->
// subset_pagerank (damping 0.85, 100 iterations, tolerance 1e-6, all f64);
// wcc, degree -> subset_wcc, subset_degree_centrality;
// label_propagation -> deterministic_label_propagation (32 iterations,
// minimum community size 1); scc, k_core, articulation_points,
// triangle_count, hits, harmonic_centrality -> the subset algorithm stage of
// that algorithm (HITS 20 iterations, tolerance 1e-6). The edge label is
// copied to every one of them.
//
// leiden -> leiden_modularity (the scope; minimum community size 1, 32
// iterations; no label); sa_ppr -> sa_ppr_depth_bounded with every label,
// depth 4, 64 edges, alpha 0.15f, minimum weight 0 (scope, label and hops of
// the step ignored).
//
// SA_PPR_CONFIG (no input check): sa_ppr_depth_bounded with the step's
// labels, depth, max_edges, alpha and min_weight. ALL_PATHS:
// bounded_all_paths (targets as written, labels absent / present as
// written, depth, paths, the avoid ids as an ordered set, the aggregation).
// SHORTEST_PATHS, WEIGHTED_PATHS, YEN_PATHS: batch_shortest_paths,
// weighted_dijkstra, yen_k_shortest_paths (targets as written, the label,
// k). NODE_SIMILARITY: node_similarity (label, TOP, cutoff). ITERATE:
// bounded_iterate over one expand built as EXPAND's plain expansion (the
// optimizer not consulted), the step's times and fixed flag.
//
// lower_graph_step<T> handles exactly the step kinds above and returns
// false for every other kind (nothing changed then).
#pragma once

#include "query/run/step_lowering.hpp"

namespace zorvanedb::zql {

template <typename T>
bool lower_graph_step(const QueryStatement& statement, const CascadesPlan& plan, uint64_t index,
                      StepLowering& state);

extern template bool lower_graph_step<float>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);
extern template bool lower_graph_step<F16>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);
extern template bool lower_graph_step<uint64_t>(const QueryStatement&, const CascadesPlan&, uint64_t, StepLowering&);

}  // namespace zorvanedb::zql
