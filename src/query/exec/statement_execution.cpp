/*
 * Routes a read statement to one of four ends: a report, a measured run, the pipeline path or the
 * plain path. The plain path gets its rows through run_entry, which turns the result of each entry
 * kind into the common EntryRows. Two of the routes lead back into execute_zql_statement: the
 * measured run receives it as a callback, and the pipeline path reaches it through
 * entry_only_runner.
 */
#include "query/exec/statement_execution.hpp"

#include "common/error.hpp"
#include "query/exec/explain_measured_run.hpp"
#include "query/exec/find_entry.hpp"
#include "query/exec/match_entry.hpp"
#include "query/exec/explain_report.hpp"
#include "query/exec/pipeline_projection.hpp"
#include "query/exec/search_entry.hpp"
#include "query/exec/statement_core.hpp"

#include <variant>

namespace zorvanedb::zql {

namespace {

// The entries of plain statements, by the statement's entry clause.
template <typename T>
EntryRows run_entry(const QueryStatement& statement, const MemTable<T>& store, uint64_t fetch_count,
                    const std::shared_ptr<const CancelToken>& token) {
  // The visitor picks its branch at compile time for each entry type, so a new entry kind without
  // a branch of its own falls into the final else and throws.
  return std::visit(
      [&](const auto& entry) -> EntryRows {
        using E = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<E, QueryEntry::Match> || std::is_same_v<E, QueryEntry::OptionalMatch>) {
          // Both MATCH forms share one executor and differ only in this flag.
          constexpr bool optional = std::is_same_v<E, QueryEntry::OptionalMatch>;
          return EntryRows{execute_match_entry(entry.pattern, statement, store, fetch_count, optional, token.get()),
                           false, 0};
        } else if constexpr (std::is_same_v<E, QueryEntry::Find>) {
          FindEntryResult found = execute_find_entry(entry.filter, statement, store, fetch_count, token.get());
          // Only FIND fills all four fields; the other entries report unordered rows and no
          // charge, and leave the counted rows at their default of zero.
          return EntryRows{std::move(found.rows), found.ordered_by_index, found.ranked_out_charge,
                           found.counted_rows};
        } else if constexpr (std::is_same_v<E, QueryEntry::Search>) {
          return EntryRows{
              execute_search_entry(entry.vector, entry.top_k, entry.expand, statement.where, store, fetch_count),
              false, 0};
        } else {
          throw DatabaseError(err::QueryExecution{kTextEntryMessage});
        }
      },
      statement.entry.node);
}

template <typename T>
StatementEntry<T> statement_entries() {
  StatementEntry<T> entry;
  // Asks only whether candidates exist and discards them; the std::get relies on the caller having
  // checked that the entry is a FIND.
  entry.ordered_probe = [](const QueryStatement& statement, const MemTable<T>& store) {
    const auto& find = std::get<QueryEntry::Find>(statement.entry.node);
    return ordered_index_candidates(statement, find.filter, store).has_value();
  };
  entry.run = run_entry<T>;
  return entry;
}

}  // namespace

template <typename T>
EntryRunner entry_only_runner(const MemTable<T>& store) {
  // The store is captured by reference, so the runner must not outlive it. The copy it is given
  // must carry no pipeline steps, or the call would take the pipeline branch again.
  return [&store](const QueryStatement& entry_copy) {
    return execute_zql_statement<T>(entry_copy, store, QueryContext::default_context());
  };
}

template <typename T>
std::vector<QueryRow> execute_zql_statement(const QueryStatement& statement, const MemTable<T>& store,
                                            QueryContext context) {
  check_statement_start(statement, context);
  if (statement.explain) {
    if (!statement.analyze) return build_explain_report(statement, store, nullptr);
    // The function passes itself as the runner; a statement still marked EXPLAIN ANALYZE would
    // land in this branch again.
    return explain_analyze_statement<T>(statement, store, context, execute_zql_statement<T>);
  }
  // The context is not handed on here, so its limits apply to the plain path below but not to this
  // one.
  if (!statement.steps.empty()) return execute_node_result_query<T>(statement, store, entry_only_runner(store));
  return execute_plain_statement<T>(statement, store, std::move(context), statement_entries<T>());
}

#define ZV_STATEMENT_EXECUTION_INSTANCES(T)                                                                     \
  template std::vector<QueryRow> execute_zql_statement<T>(const QueryStatement&, const MemTable<T>&, QueryContext); \
  template EntryRunner entry_only_runner<T>(const MemTable<T>&);
// The templates are defined in this source file, so other sources can link only against the
// element types instantiated here.
ZV_STATEMENT_EXECUTION_INSTANCES(float)
ZV_STATEMENT_EXECUTION_INSTANCES(F16)
ZV_STATEMENT_EXECUTION_INSTANCES(uint64_t)
#undef ZV_STATEMENT_EXECUTION_INSTANCES

}  // namespace zorvanedb::zql
