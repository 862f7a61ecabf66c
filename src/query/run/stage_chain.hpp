// run_stage_chain: runs a list of pipeline stages over one NodeSet under the
// budgets of a PipelineContext.
//
// The rows start empty. For every stage, in list order:
//   1. stages_run + 1 (saturating); above max_stages: QueryExecution
//      "管线阶段数超过预算 {} (Pipeline stage count exceeds budget {})"
//      (max_stages twice) before the stage runs;
//   2. execute (its error passes unchanged);
//   3. normalize_hit_order;
//   4. rows above max_rows or the NodeSet estimate (node_set_bytes) above
//      max_nodeset_bytes: QueryExecution
//      "管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)";
//   5. the run's payload reads (the context's payload_meter): lookups above
//      max_payload_lookups, then parsed bytes above max_payload_parsed_bytes,
//      PayloadQueryBudgetExceeded ("lookups" / "parsed_bytes", used, limit);
//   6. with profile on, one StageActual (elapsed from before the execution
//      to after step 5, its step index, the run totals after the stage).
// Equal to a budget passes. On any error the rows are dropped and nothing
// is recorded for the failing stage. The vector-read budget is the stages'
// own (charge_vector_reads).
//
// The context's payload meter is installed on the calling thread for the
// whole run, so every payload read the stages make (here and, carried by
// the stages, on pool threads) counts; reads of other queries do not.
// Several chains may run on one context one after another and share its
// budgets and counters.
//
// Threading: runs on the calling thread; stages may use query pools inside
// and return before the next stage starts.
#pragma once

#include "query/eval/candidate_row.hpp"
#include "query/run/pipeline_context.hpp"
#include "query/run/pipeline_stage.hpp"

namespace zorvanedb::zql {

NodeSet run_stage_chain(PipelineContext& context, const StageList& stages);

}  // namespace zorvanedb::zql
