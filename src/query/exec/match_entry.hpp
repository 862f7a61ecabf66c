// The MATCH and OPTIONAL MATCH entry of a statement without pipeline steps:
// the variables a row must carry, the start nodes, and pattern matching
// under one step budget shared by every start.
//
// execute_match_entry<T>(pattern, statement, store, fetch limit, optional,
// token):
//   1. slots: the node elements' variables in written order, then every
//      needed variable (match_needed_variables) the pattern does not bind
//      (it stays empty);
//   2. starts: plan_match_starts with the statement's WHERE (which may
//      reverse the pattern, the walk then runs the plan's pattern, or start
//      from a hash index through a WHERE equality; the WHERE is still
//      tested on every row). The scan paths walk the live ids ascending in
//      place; otherwise the plan's ids in their order;
//   3. step budget 100000 (kMatchStepBudget) when the pattern has an edge,
//      else none; one counter for the whole call;
//   4. per start: the token is consulted before the first start and then
//      before every 256th (QueryCancelled "查询已取消 (Query cancelled)");
//      the walk stops once the rows reach the fetch limit (a limit of 0
//      gives no row); match_pattern_step with a fresh binding. OPTIONAL
//      MATCH only: a start that added no row but passes the first node
//      element's filter (any start without one) yields one row holding that
//      element's variable when it is needed and can be materialised, else
//      no cell;
//   5. the rows in the order they were made.
// Where the walk folds repeated end nodes (distinct_end_rows_suffice), the
// folded rows of an end node RETURN reads only through properties carry an
// edge count of 0: the statement's column pruning zeroes it anyway.
// A lone node (a pattern of one node and no edge) binds a view whose
// payload is the node's whole value, except when the statement reads only
// named members of its views (statement_view_fields, WHERE allowed: it is
// tested on the store before the view is built): a node the cache does not
// hold then gets a view of just those members read from its stored text,
// not parsed whole nor cached, its lookup counted as get() counts it. A
// statement that sorts whole views by named members
// (statement_deferred_fields) gets, for such a node, a deferred view
// holding the stored text with those members read from it: parsed whole
// only when a reader first needs the whole payload, never cached, its
// lookup counted the same way.
// A lone node whose WHERE is one equality of a member with a string or an
// integer literal has a stored text that the cache does not hold looked at
// first (text_needles.hpp): a text that cannot pass fails before its member
// is found, with the reads, counts, cache and recency of the full test.
// A lone node whose starts are a short list (a point read through an index)
// has their cache slots fetched while the walk is set up and takes shares
// of their hits, without fast tags: the same lookups, counts and recency as
// a borrowed run.
// A lone node whose WHERE is one comparison of a member of it, over at
// least 16384 starts that no row cap cuts, has its starts looked up at once
// when the payload cache holds every one of them and no other thread holds
// a lock of the cache (PayloadCache::Sweep): the lookups, fast tags and
// comparisons split over the query pool's threads, the rows made on the
// statement's thread in id order, the token consulted before the first
// start only. The rows, counts and recency are those of the runs with no
// other thread's lookup between two runs; otherwise the runs walk.
// On any error (cancellation, the step budget) no row is returned.
//
// match_return_variables(items): the variables RETURN items read, distinct,
// in order of first appearance: aggregates unwrapped; a bare variable its
// name; a property its variable; an expression EVERY variable it names,
// depth first, left to right (so a.x + b.y needs a and b).
//
// match_needed_variables(statement, pattern): the variables a row must bind
// so that everything after the entry can read them: RETURN * every variable
// of the pattern's node elements; a list of names those names; items
// match_return_variables; then the variables of every ORDER BY key and the
// RANK variable, each name once. The extra names come after the RETURN
// names, so a RETURN of bare variables keeps its own cells first.
//
// Threading: on the statement's thread under the store read lock (a split
// scan's pieces on the query pool's threads, which read the store and the
// cache's entries only); the token's flag may be set by any thread (read
// only here).
#pragma once

#include "query/eval/result_value.hpp"
#include "query/exec/pattern_matching.hpp"
#include "query/exec/query_context.hpp"
#include "query/parse/pattern.hpp"
#include "query/parse/projection.hpp"
#include "query/parse/statement.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvanedb::zql {

std::vector<std::string> match_return_variables(const std::vector<ReturnItem>& items);
std::vector<std::string> match_needed_variables(const QueryStatement& statement, const PathPattern& pattern);

// With `ends`: when the walk folds repeated end nodes, its rows come back in
// `ends` as records (used set; the returned rows are empty), else as rows.
template <typename T>
std::vector<QueryRow> execute_match_entry(const PathPattern& pattern, const QueryStatement& statement,
                                          const MemTable<T>& store, uint64_t fetch_limit, bool optional,
                                          const CancelToken* cancel, MatchEndRecords* ends = nullptr);

extern template std::vector<QueryRow> execute_match_entry(const PathPattern&, const QueryStatement&,
                                                          const MemTable<float>&, uint64_t, bool,
                                                          const CancelToken*, MatchEndRecords*);
extern template std::vector<QueryRow> execute_match_entry(const PathPattern&, const QueryStatement&,
                                                          const MemTable<F16>&, uint64_t, bool, const CancelToken*,
                                                          MatchEndRecords*);
extern template std::vector<QueryRow> execute_match_entry(const PathPattern&, const QueryStatement&,
                                                          const MemTable<uint64_t>&, uint64_t, bool,
                                                          const CancelToken*, MatchEndRecords*);

}  // namespace zorvanedb::zql
