// The pipeline road: a read statement with pipeline steps runs as one stage
// chain (run_composable_pipeline, profiling off); its final rows are
// ordered, paged and projected here. The query context plays no part (the
// chain keeps its own budgets); the entry-only copy runs through
// `run_entry`.
//
// project_pipeline_rows(statement, store, run_entry):
// - RETURN items with an aggregate: the rows are grouped (aggregate_rows:
//   groups in ascending byte order of their keys), then ORDER BY sorts the
//   groups (result_ordering.hpp: a key naming an item reads that item's
//   cell, any other key is evaluated on the group's first pipeline row),
//   then OFFSET and LIMIT count groups.
// - Otherwise ORDER BY (keys naming RETURN aliases sort by the item), then
//   OFFSET and LIMIT on the pipeline rows, and only the rows left are
//   looked up: a node without payload or vector is QueryExecution
//   "管线节点 {id} 不存在 (Pipeline node {id} does not exist)". Cells:
//   - RETURN *: the node under the final NodeSet's name;
//   - a variable list: the NodeSet's name gives the node, a WITH alias its
//     expression on the row, any other name no column;
//   - items (DISTINCT not applied here): a variable naming the NodeSet the
//     node, one naming a WITH alias its expression, any other QueryExecution
//     "RETURN 节点变量 {v} 不是当前 NodeSet {set} (RETURN node variable {v}
//     is not current NodeSet {set})"; a scalar (WITH aliases resolved) under
//     its alias or expr_display; a property under its alias or the field
//     alone. A later cell of the same name replaces the earlier one.
//
// execute_node_result_query(statement, store, run_entry): the node-only
// answer statement execution gives a pipeline statement. A scalar RETURN
// item is refused before anything runs with QueryExecution "节点结果 API
// 无法承载标量列，请使用 zql_values (Node-only result API cannot carry
// scalar columns; use zql_values)"; then the chain runs, ORDER BY, OFFSET
// and LIMIT apply, and each row left becomes one cell under the final
// NodeSet's name; a node without payload or vector is skipped.
//
// One instance per element type. Threading: the caller's thread, under
// the store read lock; the stages may use the query pools.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/parse/statement.hpp"
#include "query/run/source_lowering.hpp"
#include "storage/memtable/memtable.hpp"

#include <vector>

namespace zorvanedb::zql {

inline constexpr const char* kNodeResultScalarMessage =
    "节点结果 API 无法承载标量列，请使用 zql_values (Node-only result API cannot carry scalar columns; use "
    "zql_values)";

template <typename T>
std::vector<QueryRow> project_pipeline_rows(const QueryStatement& statement, const MemTable<T>& store,
                                            const EntryRunner& run_entry);

template <typename T>
std::vector<QueryRow> execute_node_result_query(const QueryStatement& statement, const MemTable<T>& store,
                                                const EntryRunner& run_entry);

}  // namespace zorvanedb::zql
