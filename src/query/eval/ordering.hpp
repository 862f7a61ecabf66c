// ORDER BY on statement rows (QueryRow) and on pipeline rows (CandidateRow).
//
// Each key is evaluated once per row (statement rows with
// eval_expr_on_query_row; pipeline rows with eval_expr_on_row after the key
// has been rewritten once through the WITH aliases), then the rows are
// sorted stably by sort_compare of the first key that tells them apart,
// reversed for a descending key (which so puts Null first). sort_compare is
// a total order that keeps every strict relation of order_values (numbers,
// NaN after them, texts, Bool and IdList, Null), so the sort never runs on a
// relation that is not a strict weak order. Rows whose keys are all equal
// keep their input order on statement rows and come in ascending node id on
// pipeline rows (input order among equal ids).
//
// Memory: every evaluated key is charged to the statement's budget (a text
// by its byte length, any other value kChargePerValue) and released when the
// sort ends. Only the key's sort position is kept of a Bool or IdList, so a
// path key costs no more than its charge.
//
// query_row_key_value(key, row): eval_expr_on_query_row(key, row), except
// that a property key (not "id") on a node cell reads the member through
// NodeView::member, which serves the members a deferred view read from its
// stored text without parsing it whole; the value is the same. The statement
// road's sorts evaluate their plain keys with it.
//
// The pairwise tests (query_row_order_less, candidate_row_order_less) give
// the same order for one pair; they evaluate the keys on every call.
//
// Threading: on the statement's thread; the pipeline form reads payloads
// through the store under the caller's read lock.
#pragma once

#include "query/eval/alias_resolution.hpp"
#include "query/eval/candidate_row.hpp"
#include "query/eval/memory_budget.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/projection.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace zorvanedb::zql {

// The value of key `k` on a row, for sorts whose keys are not plain
// expressions on the row (an ORDER BY naming a RETURN alias).
using ResultRowKeyValue = std::function<EvalValue(size_t k, const QueryRow& row)>;

// sort_result_rows with the keys' values from `key_value` (each evaluated
// once per row, charged and released the same way).
void sort_result_rows_by(std::vector<QueryRow>& rows, const std::vector<OrderKey>& keys, QueryMemoryBudget& budget,
                         const ResultRowKeyValue& key_value);

void sort_result_rows(std::vector<QueryRow>& rows, const std::vector<OrderKey>& keys, QueryMemoryBudget& budget);

void sort_candidate_rows(std::vector<CandidateRow>& rows, const std::vector<OrderKey>& keys, const AliasMap& aliases,
                         const MemTableBase& store, QueryMemoryBudget& budget);

EvalValue query_row_key_value(const Expression& key, const QueryRow& row);

bool query_row_order_less(const std::vector<OrderKey>& keys, const QueryRow& a, const QueryRow& b);

bool candidate_row_order_less(const std::vector<OrderKey>& keys, const AliasMap& aliases, const MemTableBase& store,
                              const CandidateRow& a, const CandidateRow& b);

}  // namespace zorvanedb::zql
