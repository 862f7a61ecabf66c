// The SEARCH VECTOR entry of a statement without pipeline steps: the exact
// nearest nodes to the statement's vector, optionally narrowed first by the
// property indexes or widened by EXPAND, then WHERE, as one-cell rows.
//
// execute_search_entry<T>(query, k, expansion, where, store, fetch limit):
//   1. stages: exact_vector_search of the query (statement_vector_as: u64
//      words exact below 2^53, truncated and saturated), then expand with
//      the EXPAND clause (build_vector_search_stages);
//   2. index prefilter, only without EXPAND and for a WHERE that is a
//      document filter made of equalities on fields other than "id" (an Eq,
//      or a non-empty And of such): the equality pairs (filter_field_names);
//      one pair: the field's hash index; more: a composite index covering
//      every one of its fields with them, else the pairs' bitmap indexes.
//      When an index answers (an empty answer included) the stages become
//      node_ids of the answer, filter with the WHERE filter, exact_rerank
//      with k: the k nearest of the MATCHING nodes, whatever superset the
//      index gave. No index: the stages of step 1, so the k nearest nodes
//      are found first and WHERE then removes rows;
//   3. the stages run on a fresh PipelineContext (defaults; vector-read
//      budget live nodes x dim x element size; max depth the EXPAND maximum,
//      else 1); payload reads of the filter stage count on its meter;
//   4. the rows in stage order: WHERE (eval_predicate_on_node) must hold,
//      the payload must be readable and the view materialise; each row
//      binds "_"; rows stop at the fetch limit (skipped rows do not count).
// Errors of the stages and their budgets pass unchanged (DimensionMismatch
// for a query of the wrong length, QueryExecution, PayloadQueryBudgetExceeded);
// no rows then. Reads only: builds, drops and saves nothing.
//
// filter_field_names(filter, out): appends the (field, value) pairs of the
// Eq leaves on fields other than "id", depth first through And nodes.
//
// Threading: on the statement's thread under the store read lock;
// parallelism, where any, is inside the stages.
#pragma once

#include "filter/payload_filter.hpp"
#include "index/property/property_index_set.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/expression.hpp"
#include "query/parse/shared_clauses.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorvanedb::zql {

void filter_field_names(const PayloadFilter& filter, std::vector<EqualityCondition>& out);

template <typename T>
std::vector<QueryRow> execute_search_entry(std::span<const double> query, uint64_t k,
                                           const std::optional<ExpandSpec>& expansion,
                                           const std::optional<Predicate>& where, const MemTable<T>& store,
                                           uint64_t fetch_limit);

extern template std::vector<QueryRow> execute_search_entry(std::span<const double>, uint64_t,
                                                           const std::optional<ExpandSpec>&,
                                                           const std::optional<Predicate>&, const MemTable<float>&,
                                                           uint64_t);
extern template std::vector<QueryRow> execute_search_entry(std::span<const double>, uint64_t,
                                                           const std::optional<ExpandSpec>&,
                                                           const std::optional<Predicate>&, const MemTable<F16>&,
                                                           uint64_t);
extern template std::vector<QueryRow> execute_search_entry(std::span<const double>, uint64_t,
                                                           const std::optional<ExpandSpec>&,
                                                           const std::optional<Predicate>&,
                                                           const MemTable<uint64_t>&, uint64_t);

}  // namespace zorvanedb::zql
