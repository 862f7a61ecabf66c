// The FIND entry of a statement without pipeline steps: where the candidate
// ids come from, the test of every candidate, and the one-cell rows.
//
// execute_find_entry<T>(filter, statement, store, fetch limit, token): the
// first candidate source that answers is used:
//   1. ordered_index_candidates: the ORDER BY order straight from an ordered
//      index (ordered_by_index is then true, and false otherwise). The rows
//      are exactly those, in exactly the order, that sorting would give:
//      the keyed nodes in key order (equal index keys, which join 1 and 1.0
//      and integers beyond 2^53, put in the exact value order, equal values
//      in ascending id), and, when the index is walked whole, the matching
//      nodes it holds no key for (a boolean, null, array or object value, or
//      no value) after them: booleans, then the rest, each in ascending id;
//      under DESC all of it reversed except that ties stay in ascending id.
//      A range on the ORDER BY field walks only the range (a node without a
//      key cannot pass a range term);
//   2. a top-level equality on a field other than "id" with a hash index:
//      its ids. Without WHERE the index answer is exact (hash keys are
//      type-strict), so the filter is not tested again and the lookup is
//      cut at the fetch limit;
//   3. a one-sided range: a composite index whose leading fields the
//      equalities bind and whose next field carries the range;
//   4. a range: the field's ordered index; bounded on both sides (an And
//      holding the opposite side on the same field), the ids within both
//      bounds in ascending id, else the one side's ids in ascending key;
//   5. candidate_ids_from_indexes, or the WHERE's equalities through a
//      hash index when those give fewer (find_start_candidates); a scan
//      walks the live ids ascending in place.
// Sources 3 to 5 (and 2 with WHERE) are never cut: every candidate is
// tested against the filter and WHERE, and the fetch limit counts accepted
// rows. Per candidate: the token is consulted when the count of examined
// candidates is a multiple of 256 (0 included), so a set token fails even a
// fetch limit of 0 once a candidate is drawn; once the rows reach the fetch
// limit the loop ends; the payload is read (none: skipped); the filter
// (unless waived) and WHERE (eval_predicate_on_node) must hold; the node
// view must materialise; the row binds it under find_binding_column.
// The filter is tested on the stored text of a payload the cache does not
// hold (PayloadFilter::matches_text, the verdict of matches), and only a
// passing node's text is parsed and offered to the cache, so a scan of
// more payloads than the cache holds does not evict what it holds; the
// cache's lookups, misses and parsed bytes count as one read per candidate.
// A stored text that lacks a byte string every passing text holds
// (TextNeedles) fails before its members are looked for.
// When the statement reads only named members of its views
// (statement_view_fields without WHERE: properties, and aggregates of "*"
// or a property), a passing node the cache does not hold gets a view whose
// payload holds only those members, read from its text, and nothing is
// parsed whole or cached.
// When every RETURN item is a plain count(*) (no ORDER BY, no RANK) the
// rows are only counted: a passing node's text is not parsed and its row
// (still only for a node with a view) holds no cell and is not made, only
// counted in `counted_rows`, and an exact hash answer without WHERE reads
// no payload at all.
// An ORDER BY ... LIMIT over such rows when none is grouped (every key a
// property, no aggregate item, an
// unlimited fetch, OFFSET + LIMIT at most 10,000) walks its candidates
// ranked: only the OFFSET + LIMIT rows that sort first (ties in the order
// drawn) are built and delivered, in the order drawn, so the statement's
// sort gives exactly the rows it gives over all of them. The keys the sort
// would have charged to the memory budget for the rows left out come back
// as `ranked_out_charge` (the sort charges nothing for fewer than two rows).
// Errors: QueryCancelled "查询已取消 (Query cancelled)"; no rows then.
//
// ordered_index_candidates(statement, filter, store): only for exactly one
// ORDER BY key, no RANK, the key a property access on a field other than
// "id" (the variable is not looked at; "id" reads the node id, which no
// payload index orders). A one-sided range of the filter on that field:
// the index range in the ORDER BY direction; otherwise the whole index in
// that direction. None when the field has no ordered index.
//
// With `result_cells` (only for a statement find_result_cells accepts)
// every row is its result row, as project_result_rows would make it of the
// row above: one cell per RETURN item under item_column_name (a later item
// of a name replacing the earlier cell in its place), the node id for "id",
// else the payload member (json_to_result_value), Null when it lacks it or
// is no object. The candidates, the reads and counts, the tests, the rows
// kept (a node without a vector has none) and their order are those of the
// rows above; only no member payload, node view or edge count is made.
//
// find_result_cells(statement): a FIND without EXPLAIN, pipeline steps,
// WHERE, RANK or ORDER BY whose RETURN is a non-empty item list, each item a
// property of the binding variable (find_binding_column) without DISTINCT.
//
// find_binding_column(clause): RETURN * -> "_"; a name list -> its first
// name (an empty list binds nothing: none); items -> the first item that
// names a variable (aggregates unwrapped; a property its variable; an
// expression its first variable), else "_".
//
// Threading: on the statement's thread under the store read lock; the
// token's flag may be set by any thread (read only here).
#pragma once

#include "filter/payload_filter.hpp"
#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/parse/statement.hpp"
#include "query/run/filter_stages.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvanedb::zql {

struct FindEntryResult {
  std::vector<QueryRow> rows;
  // Rows only counted (see above): as many empty rows as this follow `rows`.
  uint64_t counted_rows = 0;
  bool ordered_by_index = false;
  // The sort-key charge of the rows a ranked walk left out (see above).
  uint64_t ranked_out_charge = 0;
};

std::optional<std::string> find_binding_column(const ReturnClause& clause);

bool find_result_cells(const QueryStatement& statement);

std::optional<IndexCandidates> ordered_index_candidates(const QueryStatement& statement, const PayloadFilter& filter,
                                                        const MemTableBase& store);

template <typename T>
FindEntryResult execute_find_entry(const PayloadFilter& filter, const QueryStatement& statement,
                                   const MemTable<T>& store, uint64_t fetch_limit, const CancelToken* cancel,
                                   bool result_cells = false);

extern template FindEntryResult execute_find_entry(const PayloadFilter&, const QueryStatement&,
                                                   const MemTable<float>&, uint64_t, const CancelToken*, bool);
extern template FindEntryResult execute_find_entry(const PayloadFilter&, const QueryStatement&,
                                                   const MemTable<F16>&, uint64_t, const CancelToken*, bool);
extern template FindEntryResult execute_find_entry(const PayloadFilter&, const QueryStatement&,
                                                   const MemTable<uint64_t>&, uint64_t, const CancelToken*, bool);

}  // namespace zorvanedb::zql
