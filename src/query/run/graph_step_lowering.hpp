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
