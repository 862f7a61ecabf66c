// PipelineContext: the budgets, counters and store handle every stage of a
// query pipeline run receives, with StageActual (the per-stage measurement
// of a profiled run) and the vector-read charge the vector stages share.
//
// Contract
// - A context is made for one store (its element type is recorded; the
//   typed stages reach the store through typed_store<T>(), which stops the
//   process on a mismatch: a stage list built for another element type is a
//   programming error). Every budget starts at the driver's value below;
//   callers change fields before the run.
// - Budgets (defaults): max_stages 16, max_rows 100000, max_nodeset_bytes
//   30400000 (max_rows x 304), max_payload_lookups 100000,
//   max_payload_parsed_bytes 256 MiB, max_visited_nodes, max_edges and
//   max_frontier 100000 each, max_depth 64, threads 0 (every processor),
//   parallel_threshold 4096, allow_partial false, profile false.
//   max_vector_read_bytes defaults to 0: whoever builds the context sets it
//   (pipeline_vector_read_budget).
// - Counters: stages_run and vector_read_bytes only grow, saturating.
//   payload_meter counts the payload reads of this context's runs only
//   (installed by run_stage_chain on its thread and carried by the stages
//   onto pool threads); another query's reads of the same store never count.
// - charge_vector_reads(context, count, dimension, element size): bytes =
//   count x dimension x element size; a product that overflows u64 is
//   QueryExecution "管线向量读取字节溢出" with nothing charged; otherwise the
//   bytes are added (saturating) and kept even when the new total exceeds
//   max_vector_read_bytes, which is QueryExecution
//   "管线向量读取 {} 字节超过预算 {} (Pipeline vector reads {} bytes exceed budget {})"
//   (total, budget, total, budget). A total equal to the budget passes.
// - stage_threads(work): the thread-count rule of every parallel stage
//   (query_thread_count): 1 below parallel_threshold or when the processors
//   or the setting give one thread, else min(threads or processors, 64).
//
// Threading: a context belongs to the thread running the chain; only that
// thread writes it. Pool threads of a parallel stage may read its limits
// and raise payload_meter (atomic).
#pragma once

#include "common/check.hpp"
#include "common/element.hpp"
#include "common/error.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/memtable/payload_meter.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

inline constexpr uint64_t kPipelineMaxStages = 16;
inline constexpr uint64_t kPipelineMaxRows = 100000;
inline constexpr uint64_t kPipelineMaxNodeSetBytes = 30400000;
inline constexpr uint64_t kPipelineMaxPayloadLookups = 100000;
inline constexpr uint64_t kPipelineMaxPayloadParsedBytes = 268435456;
inline constexpr uint64_t kPipelineTraversalBudget = 100000;
inline constexpr uint64_t kPipelineMaxDepth = 64;
inline constexpr uint64_t kPipelineParallelThreshold = 4096;

inline constexpr const char* kPipelineVectorReadOverflow = "管线向量读取字节溢出";

// The measurement run_stage_chain records for a completed stage of a
// profiled run. The vector and payload figures are run totals after the
// stage, not its own share.
struct StageActual {
  std::string_view stage_name;          // the stage's name() (static text)
  std::optional<uint64_t> step_index;   // the statement step it was lowered from
  uint64_t input_rows = 0;
  uint64_t output_rows = 0;
  uint64_t elapsed_ns = 0;
  uint64_t node_set_bytes = 0;
  uint64_t vector_read_bytes = 0;
  uint64_t payload_lookups = 0;
  uint64_t payload_parsed_bytes = 0;
  friend bool operator==(const StageActual&, const StageActual&) = default;
};

struct PipelineContext {
  template <typename T>
  explicit PipelineContext(const MemTable<T>& s) : store(s), element_type(ElementTraits<T>::type) {}
  PipelineContext(const PipelineContext&) = delete;
  PipelineContext& operator=(const PipelineContext&) = delete;

  std::vector<StageActual> stage_actuals;
  uint64_t threads = 0;
  uint64_t parallel_threshold = kPipelineParallelThreshold;
  uint64_t max_stages = kPipelineMaxStages;
  uint64_t max_rows = kPipelineMaxRows;
  uint64_t max_nodeset_bytes = kPipelineMaxNodeSetBytes;
  uint64_t max_vector_read_bytes = 0;
  uint64_t max_payload_lookups = kPipelineMaxPayloadLookups;
  uint64_t max_payload_parsed_bytes = kPipelineMaxPayloadParsedBytes;
  uint64_t max_visited_nodes = kPipelineTraversalBudget;
  uint64_t max_edges = kPipelineTraversalBudget;
  uint64_t max_frontier = kPipelineTraversalBudget;
  uint64_t max_depth = kPipelineMaxDepth;
  bool allow_partial = false;
  const MemTableBase& store;
  ElementType element_type;
  uint64_t stages_run = 0;
  uint64_t vector_read_bytes = 0;
  PayloadMeter payload_meter;
  bool profile = false;

  template <typename T>
  const MemTable<T>& typed_store() const {
    ZV_CHECK(element_type == ElementTraits<T>::type, "pipeline stage built for another element type");
    return static_cast<const MemTable<T>&>(store);
  }

  // Threads a parallel stage uses for `work` items (1: run serially).
  uint64_t stage_threads(uint64_t work) const;
};

// node count x dimension x element size x factor, saturating: the vector-read
// budget of a run (factor = pipeline steps + 1 for a composable statement,
// 1 for the SEARCH VECTOR entry).
uint64_t pipeline_vector_read_budget(uint64_t node_count, uint64_t dimension, uint64_t element_size,
                                     uint64_t factor);
template <typename T>
uint64_t pipeline_vector_read_budget(const MemTable<T>& store, uint64_t factor) {
  return pipeline_vector_read_budget(store.node_count(), store.dim(), ElementTraits<T>::width, factor);
}

void charge_vector_reads(PipelineContext& context, uint64_t count, uint64_t dimension, uint64_t element_size);

DatabaseError pipeline_no_query_vector_error();
DatabaseError error_pipeline_vector_read_overflow();

}  // namespace zorvanedb::zql
