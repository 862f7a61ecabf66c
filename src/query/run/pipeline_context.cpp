/*
 * Keeps the vector-read accounting of a run: one function derives the budget and another adds each
 * charge to the context's running total and compares it with the limit. Thread counts are
 * delegated to the shared pool rule, using the context's own settings.
 */
#include "query/run/pipeline_context.hpp"

#include "common/saturating.hpp"
#include "query/run/pipeline_pools.hpp"

#include <fmt/format.h>

namespace zorvanedb::zql {

uint64_t PipelineContext::stage_threads(uint64_t work) const {
  return query_thread_count(work, parallel_threshold, threads);
}

uint64_t pipeline_vector_read_budget(uint64_t node_count, uint64_t dimension, uint64_t element_size,
                                     uint64_t factor) {
  // Saturation turns a product too large for 64 bits into the largest possible budget, which the
  // saturating total can never exceed.
  return saturating_mul(saturating_mul(saturating_mul(node_count, dimension), element_size), factor);
}

void charge_vector_reads(PipelineContext& context, uint64_t count, uint64_t dimension, uint64_t element_size) {
  uint64_t elements = 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, dimension, &elements) || __builtin_mul_overflow(elements, element_size, &bytes)) {
    throw error_pipeline_vector_read_overflow();
  }
  // The total is raised before the test, so a failed charge also fails later ones: with a budget
  // of 1000 and 900 used, a charge of 200 throws and leaves 1100.
  context.vector_read_bytes = saturating_add(context.vector_read_bytes, bytes);
  if (context.vector_read_bytes > context.max_vector_read_bytes) {
    throw DatabaseError(err::QueryExecution{
        fmt::format("管线向量读取 {} 字节超过预算 {} (Pipeline vector reads {} bytes exceed budget {})",
                    context.vector_read_bytes, context.max_vector_read_bytes, context.vector_read_bytes,
                    context.max_vector_read_bytes)});
  }
}

DatabaseError pipeline_no_query_vector_error() {
  return err::QueryExecution{"当前管线没有查询向量，不能计算 similarity() (Pipeline has no query vector for similarity())"};
}

DatabaseError error_pipeline_vector_read_overflow() { return err::QueryExecution{kPipelineVectorReadOverflow}; }

}  // namespace zorvanedb::zql
