// The edge road: a MATCH whose single fixed hop names an edge variable,
// (a)-[r:knows]->(b). Statement execution yields node bindings only, so the
// road runs the node pattern and then looks the matching edges up between
// every bound pair, one result row per edge.
//
// project_edge_rows(statement, store, context, run_statement):
// 1. Both node elements need a variable, else QueryExecution
//    kEdgeProjectionVariablesMessage.
// 2. A copy of the statement without LIMIT and OFFSET, returning the two
//    node variables, runs through `run_statement` with the context (row
//    cap, overflow policy, cancellation, WHERE, RANK and ORDER BY apply to
//    these node-pair rows; an ORDER BY key naming a RETURN item by its
//    alias sorts by the item's expression); its errors pass unchanged.
// 3. Per statement row in order: a row lacking either variable, or whose
//    (left id, right id) pair was seen before, is skipped. The directed
//    pairs follow the hop: outgoing (left, right), incoming (right, left),
//    both the two in that order. Each out-edge of the pair's source (the
//    in-memory list, else the sidecar's), in list order, whose target is
//    the pair's target and whose label is one of the hop's labels byte for
//    byte (any label without labels), gives one row: copies of the
//    statement row's node cells (only those the statement's own variable
//    list names, when RETURN is a variable list), then the edge cell
//    (source, target, label, weight, metadata) under the edge variable.
// 4. The statement's OFFSET, then LIMIT, on the edge rows.
// RETURN items are not evaluated on this road.
//
// Threading: the caller's thread, under the store read lock.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/memtable.hpp"

#include <functional>
#include <vector>

namespace zorvanedb::zql {

inline constexpr const char* kEdgeProjectionVariablesMessage =
    "边投影要求两端节点都有变量 (Edge projection requires variables on both nodes)";

template <typename T>
using NodeStatementRunner =
    std::function<std::vector<QueryRow>(const QueryStatement&, const MemTable<T>&, QueryContext context)>;

template <typename T>
std::vector<QueryRow> project_edge_rows(const QueryStatement& statement, const MemTable<T>& store,
                                        QueryContext context, const NodeStatementRunner<T>& run_statement);

}  // namespace zorvanedb::zql
