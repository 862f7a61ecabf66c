/*
 * Decides before a statement runs how many rows its entry may deliver, and afterwards what happens
 * when there are too many. statement_limits combines LIMIT, the context's row cap and the memory
 * limit into a row cap, then asks the entry for one row more. apply_row_overflow reads that extra
 * row as the sign of overflow and cuts, warns or throws.
 */
#include "query/exec/statement_limits.hpp"

#include "common/error.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace zorvanedb::zql {

namespace {

// Compares by subtraction, so the test never relies on a sum that has already wrapped.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kUnlimitedRows - b ? kUnlimitedRows : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // A zero b would divide by zero on the next line.
  if (a == 0 || b == 0) return 0;
  return a > kUnlimitedRows / b ? kUnlimitedRows : a * b;
}

bool has_aggregate_or_distinct(const ReturnClause& clause) {
  const auto* items = std::get_if<ReturnClause::Items>(&clause.node);
  if (items == nullptr) return false;
  return std::any_of(items->items.begin(), items->items.end(), [](const ReturnItem& item) {
    return item.distinct || std::holds_alternative<ReturnExpr::Aggregate>(item.expr.node);
  });
}

bool is_hop_match(const QueryEntry& entry) {
  if (const auto* m = std::get_if<QueryEntry::Match>(&entry.node)) return !m->pattern.edges.empty();
  if (const auto* m = std::get_if<QueryEntry::OptionalMatch>(&entry.node)) return !m->pattern.edges.empty();
  return false;
}

}  // namespace

// These statements need every input row before LIMIT means anything: a count(*) with LIMIT 1 must
// still count them all, and an unsorted prefix need not hold the first rows of the order.
bool needs_full_materialisation(const QueryStatement& statement, bool ordered_by_index) {
  if (statement.rank) return true;
  if (!statement.order_by.empty() && !ordered_by_index) return true;
  return has_aggregate_or_distinct(statement.return_clause);
}

// An explicit setting wins over the hop default, and an explicit 0 lifts the cap even for a hop
// MATCH.
uint64_t context_row_cap(const QueryStatement& statement, const QueryContext& context) {
  if (context.max_query_rows) return *context.max_query_rows == 0 ? kUnlimitedRows : *context.max_query_rows;
  return is_hop_match(statement.entry) ? kHopMatchRowCap : kUnlimitedRows;
}

// The division rounds down, so a limit smaller than the cost of one row gives a cap of 0, while a
// limit of 0 means no cap.
uint64_t memory_row_cap(uint64_t memory_limit_bytes, uint64_t dim, uint64_t element_size) {
  if (memory_limit_bytes == 0) return kUnlimitedRows;
  return memory_limit_bytes / saturating_add(saturating_mul(dim, element_size), kRowCostOverhead);
}

StatementLimits statement_limits(const QueryStatement& statement, const QueryContext& context, uint64_t dim,
                                 uint64_t element_size, bool ordered_by_index) {
  StatementLimits out;
  out.full_materialisation = needs_full_materialisation(statement, ordered_by_index);
  out.limit_pushdown = statement.limit.has_value() && !out.full_materialisation;
  const uint64_t memory_cap = memory_row_cap(context.memory_limit_bytes, dim, element_size);
  if (out.limit_pushdown) {
    const uint64_t offset = statement.offset.value_or(0);
    const uint64_t limit = *statement.limit;
    // OFFSET 20 LIMIT 10 needs 30 rows, so a memory cap of 25 throws before anything is read. The
    // first test keeps the sum in the second from overflowing. The context's row cap plays no part
    // once LIMIT is pushed down.
    if (offset > kUnlimitedRows - limit || offset + limit > memory_cap) {
      throw DatabaseError(err::QueryRowBudgetExceeded{memory_cap});
    }
    out.row_cap = offset + limit;
  } else {
    out.row_cap = std::min(context_row_cap(statement, context), memory_cap);
  }
  // With a cap of 30 the entry is asked for 31: getting 30 means all rows fitted, getting 31 means
  // there were more. The unlimited value is passed on as it is, without the extra row.
  out.fetch_count = out.row_cap == kUnlimitedRows ? kUnlimitedRows : out.row_cap + 1;
  return out;
}

std::string row_limit_message(uint64_t row_cap) {
  return fmt::format("ZQL 结果超过 {} 行上限 (ZQL result exceeds row limit {})", row_cap, row_cap);
}

void apply_row_overflow(std::vector<QueryRow>& rows, const StatementLimits& limits, RowOverflow policy) {
  uint64_t counted = 0;
  apply_row_overflow(rows, counted, limits, policy);
}

void apply_row_overflow(std::vector<QueryRow>& rows, uint64_t& counted, const StatementLimits& limits,
                        RowOverflow policy) {
  // The subtraction is safe only because the first test has shown that the rows fit. With a cap of
  // 10, 4 rows and 8 counted overflow, and the count is cut to 6.
  if (rows.size() <= limits.row_cap && counted <= limits.row_cap - rows.size()) return;
  if (rows.size() > limits.row_cap) rows.resize(static_cast<size_t>(limits.row_cap));
  counted = limits.row_cap - rows.size();
  // Under a pushed-down LIMIT the surplus row was never wanted, so it is cut silently.
  if (limits.limit_pushdown) return;
  std::string message = row_limit_message(limits.row_cap);
  // Full materialisation throws under either policy, because sorting or aggregating a cut input
  // would give a wrong answer rather than a partial one.
  if (policy == RowOverflow::Throw || limits.full_materialisation) {
    throw DatabaseError(err::QueryExecution{std::move(message)});
  }
  log::emit(log::Level::Warn, kZqlExecutorTarget, fmt::format("{}；返回明确的部分结果", message));
}

}  // namespace zorvanedb::zql
