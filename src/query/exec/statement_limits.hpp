// The row limits of one plain statement (no pipeline steps): the row cap,
// the memory row cap, the fetch count handed to the entry, LIMIT pushdown,
// and the overflow rule applied to what the entry delivered.
//
// - Full materialisation: a later step needs every entry row: a RANK clause;
//   ORDER BY keys, unless a FIND is served in key order by an ordered index
//   (`ordered_by_index`); an aggregate or a DISTINCT item.
// - LIMIT pushdown: LIMIT present and no full materialisation. The cap is
//   then OFFSET + LIMIT (the handle's row limit and the 5,000 default play no
//   part); a sum above 2^64 - 1 or above the memory row cap fails with
//   QueryRowBudgetExceeded carrying the memory row cap, before any row is
//   read.
// - Otherwise the cap is the handle's `max_query_rows` (0: unlimited), or,
//   when it is absent, unlimited except 5,000 for a MATCH or OPTIONAL MATCH
//   with a hop; then the smaller of that and the memory row cap.
// - Memory row cap: memory_limit_bytes / (dim x element size + 256), the
//   product and the sum saturating; unlimited when the limit is 0.
// - Fetch count: cap + 1 (the one extra row proves an overflow), 2^64 - 1
//   when the cap is unlimited. Nothing is ever reserved from these counts.
//
// Overflow rule (`apply_row_overflow`): rows beyond the cap are dropped
// (entry order kept). With pushdown that is all. Otherwise the overflow is
// QueryExecution "ZQL 结果超过 {cap} 行上限 (ZQL result exceeds row limit
// {cap})" under the Throw policy or with full materialisation; under Break
// a WARN event "{message}；返回明确的部分结果" goes to the target
// "zorvanedb::query::zql_executor" and the kept rows go on.
//
// Threading: pure functions but for the WARN event.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/parse/statement.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zorvanedb::zql {

inline constexpr uint64_t kUnlimitedRows = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kHopMatchRowCap = 5000;
inline constexpr uint64_t kRowCostOverhead = 256;
inline constexpr const char* kZqlExecutorTarget = "zorvanedb::query::zql_executor";

struct StatementLimits {
  uint64_t row_cap = kUnlimitedRows;
  uint64_t fetch_count = kUnlimitedRows;
  bool limit_pushdown = false;
  bool full_materialisation = false;
};

bool needs_full_materialisation(const QueryStatement& statement, bool ordered_by_index);

// The cap the context gives before the memory cap and pushdown.
uint64_t context_row_cap(const QueryStatement& statement, const QueryContext& context);

uint64_t memory_row_cap(uint64_t memory_limit_bytes, uint64_t dim, uint64_t element_size);

// Throws QueryRowBudgetExceeded (see above).
StatementLimits statement_limits(const QueryStatement& statement, const QueryContext& context, uint64_t dim,
                                 uint64_t element_size, bool ordered_by_index);

std::string row_limit_message(uint64_t row_cap);

// Truncates `rows` to the cap; throws or warns as described above.
void apply_row_overflow(std::vector<QueryRow>& rows, const StatementLimits& limits, RowOverflow policy);
// The same over `rows` followed by `counted` empty rows that are not made:
// the rows past the cap are cut from the counted ones first.
void apply_row_overflow(std::vector<QueryRow>& rows, uint64_t& counted, const StatementLimits& limits,
                        RowOverflow policy);

}  // namespace zorvanedb::zql
