// Source lowering: the first stage or stages of a composable pipeline, made
// from the statement's entry under the optimizer's first operator.
//
// lower_source<T>(statement, plan, run_entry), in this order:
//   1. TEXT: one text_search_source (text, TOP, k1, b, ac_weight copied;
//      BM25 unless the mode is Ac, keywords unless it is Bm25), whatever
//      the first operator is;
//   2. SEARCH VECTOR: with a quiver_vector_search first operator, one
//      quiver_vector_search (the vector converted to T, TOP,
//      ef max(64, 8 x TOP) saturating) and, with expansion options, the
//      expand stage build_vector_search_stages makes for them; otherwise
//      exactly build_vector_search_stages(vector, TOP, options);
//   3. FIND: an Eq root under a property_hash_lookup first operator gives
//      property_lookup (field, value copied); a node_scan first operator
//      gives filtered_node_scan (the whole filter copied);
//   4. anything else (MATCH, OPTIONAL MATCH, the other FINDs): the entry-only
//      run. run_entry gets entry_only_statement(statement); its error passes
//      unchanged; the node ids bound in its rows (row order, then binding
//      order; each id once, at its first occurrence) seed one node_ids stage.
//      More than kPipelineMaxRows distinct ids fail at once with the NodeSet
//      budget error (kPipelineMaxRows + 1 ids, kCandidateRowBytes each).
// The first operator is the plan's first PhysicalOperator; a plan without
// operators is read as having neither a QuIVer, a hash-lookup nor a scan
// operator. Source stages carry no step index. No parameter is checked here:
// the stages check their own when they run.
//
// entry_only_statement: a copy without pipeline steps, final WHERE, RANK,
// ORDER BY, LIMIT and OFFSET, returning * (all variables), EXPLAIN and
// ANALYZE cleared, so running it can never come back into the driver.
//
// Threading: pure apart from run_entry, which is called at most once, on
// the calling thread.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/parse/statement.hpp"
#include "query/plan/cascades.hpp"
#include "query/run/pipeline_stage.hpp"

#include <functional>
#include <span>
#include <vector>

namespace zorvanedb::zql {

// Runs the entry-only copy of a statement (statement execution under its
// default query context); throws DatabaseError.
using EntryRunner = std::function<std::vector<QueryRow>(const QueryStatement& entry_copy)>;

QueryStatement entry_only_statement(const QueryStatement& statement);

// The distinct node ids bound in `rows` (see step 4 above); throws the NodeSet
// budget error once they pass max_rows.
std::vector<NodeId> entry_node_ids(std::span<const QueryRow> rows, uint64_t max_rows);

// ef of a QuIVer source: max(64, 8 x top_k), saturating.
uint64_t quiver_source_ef(uint64_t top_k);

template <typename T>
StageList lower_source(const QueryStatement& statement, const CascadesPlan& plan, const EntryRunner& run_entry);

extern template StageList lower_source<float>(const QueryStatement&, const CascadesPlan&, const EntryRunner&);
extern template StageList lower_source<F16>(const QueryStatement&, const CascadesPlan&, const EntryRunner&);
extern template StageList lower_source<uint64_t>(const QueryStatement&, const CascadesPlan&, const EntryRunner&);

}  // namespace zorvanedb::zql
