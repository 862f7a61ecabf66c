// What two roads of one FIND statement must leave alike, as lines of text.
#pragma once

#include "common/error.hpp"
#include "common/json.hpp"
#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/exec/result_projection.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/exec/zql_query.hpp"
#include "storage/memtable/memtable.hpp"

#include <string>
#include <vector>

namespace zorvanedb::zql::test {

// The statement's rows (every cell as compact JSON) or its error, then the
// store's payload counters and the cache's recency order. With
// `statement_road` the rows come from the statement execution and the
// projection, row by row, instead of the query entry. `ctx`: the context
// the statement runs in.
inline std::vector<std::string> find_outcome(const QueryStatement& st, const MemTable<float>& store,
                                             bool statement_road,
                                             const QueryContext& ctx = QueryContext::default_context()) {
  std::vector<std::string> out;
  try {
    const std::vector<QueryRow> rows = statement_road
                                           ? project_result_rows(st, execute_zql_statement<float>(st, store, ctx), store)
                                           : execute_zql_query<float>(st, store, ctx);
    for (const QueryRow& row : rows) {
      std::string line;
      for (const auto& [name, cell] : row.entries()) line += name + "=" + json_dump(result_value_to_json(cell)) + " ";
      out.push_back(line);
    }
  } catch (const DatabaseError& e) {
    out.push_back(std::string("error: ") + e.what());
  }
  const PayloadStoreStats stats = store.payloads().stats();
  out.push_back("lookups " + std::to_string(stats.lookups) + " hits " + std::to_string(stats.hits) + " misses " +
                std::to_string(stats.misses) + " parsed " + std::to_string(stats.parsed_bytes) + " cached " +
                std::to_string(stats.cached_entries) + "/" + std::to_string(stats.cached_bytes));
  for (NodeId id : store.payloads().cache_recency_order()) out.push_back("recent " + std::to_string(id));
  return out;
}

}  // namespace zorvanedb::zql::test
