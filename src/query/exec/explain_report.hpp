// build_explain_report: the answer to EXPLAIN and EXPLAIN ANALYZE. It plans
// the statement's start as execution would, runs the optimizer over its
// pipeline steps, adds the vector-search estimates and the store's index and
// graph statistics, and returns one row whose column "plan" binds node 0
// with the report (a JSON object) as its payload. It never runs the
// statement; the measurements of EXPLAIN ANALYZE come in `analysis`
// (explain_analyze.hpp), absent for plain EXPLAIN ("analyze": false).
//
// Report keys (serialised in byte order, as every Json object):
//   always: entry, detail, access_path, candidate_strategy, estimated_rows,
//     reversed, predicate, return, optimizations, total_nodes,
//     property_index_stats, analyze
//   with pipeline steps: optimizer, optimizer_status, memo_groups,
//     explored_expressions, pruned_expressions, total_estimated_cost,
//     pipeline_stages, cross_modal_stats, optimizer_rules,
//     exact_rerank_after
//   SEARCH VECTOR: industrial_access_path, estimated_candidates,
//     estimated_temp_bytes, estimated_vector_page_reads,
//     estimated_payload_page_reads, estimated_graph_page_reads,
//     temporary_spill
//   LIMIT / OFFSET / ORDER BY present: limit, offset, order_by_count
//   MATCH and OPTIONAL MATCH: graph_stats, traversal_budget
//
// Stability: the same statement over the same store content gives the same
// serialised bytes in any process and under any build order of the store:
// keys sort, numbers are json_dump's, cross-modal terms are sorted by field
// and value text, index statistics are listed in index_infos() order with
// composites of equal joined text in field-list order. The live ids are
// counted, never listed.
//
// Errors: none of its own (allocation only). Threading: runs on the calling
// thread under the caller's shared store lock; the graph statistics are
// read under the store's statistics lock; the field statistics use the
// store's cache. Each thread keeps the tree of its last report for the next
// one (explain_report_rows); no tree is shared between threads while it is
// written.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"
#include "query/eval/result_value.hpp"
#include "query/exec/explain_analysis.hpp"
#include "query/parse/statement.hpp"
#include "query/run/filter_stages.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvanedb::zql {

// "id_shortcut O(1)", "property_index (city)", ... "full_scan".
std::string candidate_strategy_text(const AccessPath& path);
void append_candidate_strategy_text(std::string& out, const AccessPath& path);

// The report itself, for a store whose vectors have `element_size` bytes
// per element, written over whatever `report` holds and reusing its storage
// (explain_slots.hpp); on an exception `report` is left for the caller to
// drop. explain_report_json builds the same report fresh.
void write_explain_report(Json& report, const QueryStatement& statement, const MemTableBase& store,
                          uint64_t element_size, const ExplainAnalysis* analysis);
Json explain_report_json(const QueryStatement& statement, const MemTableBase& store, uint64_t element_size,
                         const ExplainAnalysis* analysis);

// The report as the statement's one result row. Each thread keeps the tree
// of its last report and writes the next report over it, but only once no
// row shares it any more (a row keeps the report it was given, unchanged);
// a tree of more than 64 pipeline steps or 64 KiB of clause text is not
// kept.
std::vector<QueryRow> explain_report_rows(const QueryStatement& statement, const MemTableBase& store,
                                          uint64_t element_size, const ExplainAnalysis* analysis);

template <typename T>
std::vector<QueryRow> build_explain_report(const QueryStatement& statement, const MemTable<T>& store,
                                           const ExplainAnalysis* analysis) {
  return explain_report_rows(statement, store, ElementTraits<T>::width, analysis);
}

}  // namespace zorvanedb::zql
