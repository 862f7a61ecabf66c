// What the subset stages share around their kernels: the stage record's
// common fields, the row index over the input rows, and the score writers.
//
// InputRowIndex takes the stage's input rows over (they are released with
// it). Per node id it keeps the last input row carrying it. take(id) gives
// that row, moved out (each id is taken at most once), or a bare row for an
// id no input row carries: node_id only, every optional column absent, no
// path, empty origin_ids, empty metric map.
//
// Scores are narrowed from f64 to the nearest f32 (ties to even) and written
// with grade High; PageRank also writes metric kind 0 with the same value.
// Threading: plain values owned by one execute call.
#pragma once

#include "common/hash_map.hpp"
#include "graph/subset.hpp"
#include "query/eval/candidate_row.hpp"
#include "query/parse/pipeline_step.hpp"
#include "query/run/pipeline_context.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

class InputRowIndex {
 public:
  explicit InputRowIndex(NodeSet rows);
  CandidateRow take(NodeId id);

 private:
  NodeSet rows_;
  HashMap<NodeId, size_t> position_;
};

// The kernel input of an analysed set under the context's edge budget.
inline SubsetInput subset_input(const PipelineContext& context, const std::vector<NodeId>& analysed,
                                const std::optional<std::string>& label) {
  return {context.store, context.max_edges, analysed,
          label ? std::optional<std::string_view>(*label) : std::nullopt};
}

// The pool of the analysed set's size under the context's thread rule, or
// null for the serial path; throws the pool's creation failure.
std::shared_ptr<GraphPool> subset_stage_pool(const PipelineContext& context, size_t analysed);

inline Score high_score(double value) { return Score{static_cast<float>(value), ScoreGrade::High}; }

void set_pagerank_score(CandidateRow& row, double score);

}  // namespace zorvanedb::zql
