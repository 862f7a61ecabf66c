/*
 * Drives a composable statement from plan to rows: the optimizer picks a plan, the plan is lowered
 * to a list of stages, and the chain is run against the store. run_composable_pipeline does all
 * three, while run_planned_pipeline starts from a plan the caller already has. Lowering needs no
 * store, so lower_pipeline can be called without running anything.
 */
#include "query/run/composable_pipeline.hpp"

#include "query/run/pipeline_context.hpp"
#include "query/run/stage_chain.hpp"
#include "query/run/step_lowering.hpp"

namespace zorvanedb::zql {

template <typename T>
LoweredPipeline lower_pipeline(const QueryStatement& statement, const CascadesPlan& plan,
                               const EntryRunner& run_entry) {
  StepLowering state;
  // The source's stages must be in place before lower_steps continues on the same state; the
  // current name and the aliases are read from it only after that.
  state.stages = lower_source<T>(statement, plan, run_entry);
  lower_steps<T>(statement, plan, state);
  return LoweredPipeline{std::move(state.stages), std::move(state.current), std::move(state.aliases)};
}

// The plan is taken by value because a profiled run hands it on to the output; lowering only reads
// it.
template <typename T>
PipelineOutput run_planned_pipeline(const QueryStatement& statement, CascadesPlan plan, const MemTable<T>& store,
                                    bool profile, const EntryRunner& run_entry) {
  LoweredPipeline lowered = lower_pipeline<T>(statement, plan, run_entry);
  PipelineContext context(store);
  // The read budget and the profile flag are set before the chain runs, since the stages work from
  // this context.
  context.max_vector_read_bytes = composable_vector_read_budget(store, statement);
  context.profile = profile;
  PipelineOutput out;
  out.rows = run_stage_chain(context, lowered.stages);
  out.nodeset_name = std::move(lowered.nodeset_name);
  out.aliases = std::move(lowered.aliases);
  // Moved out last, once lowering has read the plan and the chain has finished with the context.
  // Without profiling, out.profile is not assigned.
  if (profile) out.profile = PipelineProfile{std::move(plan), std::move(context.stage_actuals)};
  return out;
}

template <typename T>
PipelineOutput run_composable_pipeline(const QueryStatement& statement, const MemTable<T>& store, bool profile,
                                       const EntryRunner& run_entry) {
  CascadesPlan plan = cascades_optimize(statement, store, kPipelineOptimizerLimits, profile);
  return run_planned_pipeline<T>(statement, std::move(plan), store, profile, run_entry);
}

// The template bodies live in this source file, so each element type a caller uses needs an
// explicit instantiation here or the program fails to link.
#define ZV_PIPELINE_DRIVER_INSTANTIATE(T)                                                                   \
  template LoweredPipeline lower_pipeline<T>(const QueryStatement&, const CascadesPlan&, const EntryRunner&); \
  template PipelineOutput run_planned_pipeline<T>(const QueryStatement&, CascadesPlan, const MemTable<T>&, bool, \
                                                  const EntryRunner&);                                      \
  template PipelineOutput run_composable_pipeline<T>(const QueryStatement&, const MemTable<T>&, bool,       \
                                                     const EntryRunner&);
ZV_PIPELINE_DRIVER_INSTANTIATE(float)
ZV_PIPELINE_DRIVER_INSTANTIATE(F16)
ZV_PIPELINE_DRIVER_INSTANTIATE(uint64_t)
#undef ZV_PIPELINE_DRIVER_INSTANTIATE

}  // namespace zorvanedb::zql
