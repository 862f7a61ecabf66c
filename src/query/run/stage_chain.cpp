/*
 * Feeds one NodeSet through the stages in turn, moving each stage's output into the next one's
 * input, and checks the budgets after each of them. The counters live in the context rather than
 * in locals, so another chain on the same context continues from the totals the first one left. A
 * broken limit leaves by exception, so the caller never receives a partial NodeSet.
 */
#include "query/run/stage_chain.hpp"

#include "common/saturating.hpp"
#include "query/run/hit_order.hpp"

#include <fmt/format.h>

#include <chrono>

namespace zorvanedb::zql {
namespace {

uint64_t elapsed_ns_since(std::chrono::steady_clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // Clamped before the cast, since a negative count would become a value near 2^64.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

NodeSet run_stage_chain(PipelineContext& context, const StageList& stages) {
  PayloadMeterScope meter_scope(&context.payload_meter);
  NodeSet rows;
  for (const std::unique_ptr<PipelineStage>& stage : stages) {
    // Saturating, because a counter that wrapped to 0 would pass the check again. With max_stages
    // 3, the fourth stage raises the count to 4 and throws without executing.
    context.stages_run = saturating_add(context.stages_run, 1);
    if (context.stages_run > context.max_stages) {
      throw DatabaseError(err::QueryExecution{fmt::format("管线阶段数超过预算 {} (Pipeline stage count exceeds budget {})",
                                                          context.max_stages, context.max_stages)});
    }
    const auto start = std::chrono::steady_clock::now();
    const uint64_t input_rows = rows.size();
    rows = stage->execute(std::move(rows), context);
    normalize_hit_order(rows);

    const uint64_t bytes = node_set_bytes(rows);
    if (rows.size() > context.max_rows || bytes > context.max_nodeset_bytes) {
      // Read before clear(), or the message would report 0 nodes.
      const uint64_t count = rows.size();
      rows.clear();
      throw DatabaseError(err::QueryExecution{fmt::format(
          "管线 NodeSet 超过预算：{} 个节点，{} 字节 (Pipeline NodeSet exceeds budget: {} nodes, {} bytes)", count, bytes,
          count, bytes)});
    }

    const uint64_t lookups = context.payload_meter.lookups();
    const uint64_t parsed = context.payload_meter.parsed_bytes();
    if (lookups > context.max_payload_lookups) {
      throw DatabaseError(err::PayloadQueryBudgetExceeded{"lookups", lookups, context.max_payload_lookups});
    }
    if (parsed > context.max_payload_parsed_bytes) {
      throw DatabaseError(err::PayloadQueryBudgetExceeded{"parsed_bytes", parsed, context.max_payload_parsed_bytes});
    }

    if (context.profile) {
      context.stage_actuals.push_back(StageActual{stage->name(), stage->step_index(), input_rows, rows.size(),
                                                  elapsed_ns_since(start), bytes, context.vector_read_bytes, lookups,
                                                  parsed});
    }
  }
  return rows;
}

}  // namespace zorvanedb::zql
