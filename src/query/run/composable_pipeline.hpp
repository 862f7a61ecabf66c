// run_composable_pipeline: runs a read statement that has pipeline steps as
// one stage chain, and returns its final NodeSet with the NodeSet's name and
// the WITH aliases.
//
// One call, in this order:
//   1. cascades_optimize(statement, store, kPipelineOptimizerLimits, profile);
//   2. source stages (source_lowering.hpp): the only place that may run
//      anything before the chain, through `run_entry` (the entry-only run;
//      its error passes unchanged);
//   3. the step stages, then the statement's own WHERE and RANK
//      (step_lowering.hpp); a lowering error ends the call before any stage
//      ran;
//   4. a PipelineContext with the run's budgets (pipeline_context.hpp):
//      max_vector_read_bytes = node count x dimension x element size x
//      (steps + 1, every written step counted), each product saturating;
//      profile as given;
//   5. run_stage_chain over the whole list from an empty NodeSet; its error
//      passes unchanged and no rows are returned.
// The result holds the chain's rows, the current NodeSet name after the last
// step ("_" when none renamed it), the alias map, and with `profile` the
// plan (with its planning timing) and one StageActual per executed stage.
// The query's row limit, memory limit and cancellation handle never reach
// the driver: the caller checks cancellation before the call, and
// `run_entry` decides how the entry-only copy runs (statement execution
// under QueryContext::default_context()).
//
// lower_pipeline and run_planned_pipeline are the same phases with a plan
// given by the caller (tests and benchmarks hand-build plans; EXPLAIN uses
// its own): lower_pipeline stops after phase 3.
//
// Errors: DatabaseError (QueryExecution for the lowering's own texts).
// Threading: runs on the calling thread under the store read lock the
// caller holds; stages may use the query pools inside. Nothing is kept
// between calls.
#pragma once

#include "common/saturating.hpp"
#include "query/eval/alias_resolution.hpp"
#include "query/eval/candidate_row.hpp"
#include "query/parse/statement.hpp"
#include "query/plan/cascades.hpp"
#include "query/run/pipeline_context.hpp"
#include "query/run/pipeline_profile.hpp"
#include "query/run/pipeline_stage.hpp"
#include "query/run/source_lowering.hpp"
#include "storage/memtable/memtable.hpp"

#include <optional>
#include <string>

namespace zorvanedb::zql {

// The optimizer limits of a pipeline run (the same as EXPLAIN's).
inline constexpr OptimizerLimits kPipelineOptimizerLimits{128, 512, 67108864};

struct PipelineOutput {
  NodeSet rows;
  std::string nodeset_name;
  AliasMap aliases;
  std::optional<PipelineProfile> profile;
};

struct LoweredPipeline {
  StageList stages;
  std::string nodeset_name;
  AliasMap aliases;
};

// The run's max_vector_read_bytes (phase 4).
template <typename T>
uint64_t composable_vector_read_budget(const MemTable<T>& store, const QueryStatement& statement) {
  return pipeline_vector_read_budget(store, saturating_add(static_cast<uint64_t>(statement.steps.size()), 1));
}

template <typename T>
LoweredPipeline lower_pipeline(const QueryStatement& statement, const CascadesPlan& plan,
                               const EntryRunner& run_entry);

template <typename T>
PipelineOutput run_planned_pipeline(const QueryStatement& statement, CascadesPlan plan, const MemTable<T>& store,
                                    bool profile, const EntryRunner& run_entry);

template <typename T>
PipelineOutput run_composable_pipeline(const QueryStatement& statement, const MemTable<T>& store, bool profile,
                                       const EntryRunner& run_entry);

#define ZV_PIPELINE_DRIVER_EXTERN(T)                                                                               \
  extern template LoweredPipeline lower_pipeline<T>(const QueryStatement&, const CascadesPlan&, const EntryRunner&); \
  extern template PipelineOutput run_planned_pipeline<T>(const QueryStatement&, CascadesPlan, const MemTable<T>&,  \
                                                         bool, const EntryRunner&);                                \
  extern template PipelineOutput run_composable_pipeline<T>(const QueryStatement&, const MemTable<T>&, bool,       \
                                                            const EntryRunner&);
ZV_PIPELINE_DRIVER_EXTERN(float)
ZV_PIPELINE_DRIVER_EXTERN(F16)
ZV_PIPELINE_DRIVER_EXTERN(uint64_t)
#undef ZV_PIPELINE_DRIVER_EXTERN

}  // namespace zorvanedb::zql
