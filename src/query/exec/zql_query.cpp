/*
 * Routes a parsed read statement to the executor that answers it and hands back that executor's
 * rows. The tests run in a fixed order and each taken branch returns or throws, so later code can
 * rely on what earlier tests excluded: past the pipeline test, for example, the statement has no
 * steps.
 */
#include "query/exec/zql_query.hpp"

#include "common/error.hpp"
#include "query/exec/distinct_end_query.hpp"
#include "query/exec/edge_projection.hpp"
#include "query/exec/find_cells_query.hpp"
#include "query/exec/pipeline_projection.hpp"
#include "query/exec/result_projection.hpp"
#include "query/exec/statement_core.hpp"
#include "query/exec/statement_execution.hpp"

#include <algorithm>
#include <variant>

namespace zorvanedb::zql {

template <typename T>
std::vector<QueryRow> execute_zql_query(const QueryStatement& statement, const MemTable<T>& store,
                                        QueryContext context) {
  check_statement_start(statement, context);
  if (statement.explain) return execute_zql_statement<T>(statement, store, std::move(context));
  if (!statement.steps.empty()) return project_pipeline_rows<T>(statement, store, entry_only_runner<T>(store));
  if (const auto* match = std::get_if<QueryEntry::Match>(&statement.entry.node)) {
    const std::vector<EdgePattern>& hops = match->pattern.edges;
    if (std::any_of(hops.begin(), hops.end(), [](const EdgePattern& e) { return e.variable.has_value(); })) {
      // One hop with a range is refused just like two hops of which one names a variable; a
      // pattern whose hops name none skips this block and goes on below.
      if (hops.size() != 1 || hops[0].hop_range.has_value()) {
        throw DatabaseError(err::QueryExecution{kEdgeVariableHopsMessage});
      }
      return project_edge_rows<T>(statement, store, std::move(context), execute_zql_statement<T>);
    }
  }
  // An empty optional means this road declines, so the context is passed without std::move: the
  // roads after it still need it.
  if (std::optional<std::vector<QueryRow>> rows = execute_distinct_end_query<T>(statement, store, context)) {
    return std::move(*rows);
  }
  if (std::optional<std::vector<QueryRow>> rows = execute_find_cells_query<T>(statement, store, context)) {
    return std::move(*rows);
  }
  std::vector<QueryRow> rows = execute_zql_statement<T>(statement, store, std::move(context));
  return project_result_rows(statement, std::move(rows), store);
}

// The template body lives in this source file, so a caller using an element type not instantiated
// here fails at link time.
template std::vector<QueryRow> execute_zql_query<float>(const QueryStatement&, const MemTable<float>&, QueryContext);
template std::vector<QueryRow> execute_zql_query<F16>(const QueryStatement&, const MemTable<F16>&, QueryContext);
template std::vector<QueryRow> execute_zql_query<uint64_t>(const QueryStatement&, const MemTable<uint64_t>&,
                                                           QueryContext);

}  // namespace zorvanedb::zql
