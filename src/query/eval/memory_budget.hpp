// The memory budget of one statement's sorts, DISTINCT passes, groupings and
// aggregates, on both roads.
//
// What is charged, as it is stored (nothing is reserved ahead from a row or
// group count):
// - a text (a text sort key, a DISTINCT key, a group key): its byte length;
// - a collected value (Collect): a string its byte length, an array or an
//   object the byte length of its compact JSON text, any other value
//   kChargePerValue;
// - any other value (a non-text sort key, an argument value kept for a
//   fold) and every accumulator: kChargePerValue.
// The limit is kSortAggregationBudgetBytes, or the database's query memory
// limit when that is not 0 and smaller (`effective_query_memory_limit`).
// Passing it throws QueryExecution "排序或聚合内存超过预算 {} 字节 (Sort or
// aggregation memory exceeds budget of {} bytes)" with the limit in both
// places; a charge that ends exactly at the limit passes.
//
// A phase that frees what it charged (a sort releasing its keys) gives the
// bytes back with `release`, or holds them in a `BudgetScope` that gives them
// back when it ends, so a later phase of the same statement has them again.
//
// Threading: one budget per statement, used on the statement's thread.
#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <string>

namespace zorvanedb::zql {

inline constexpr uint64_t kSortAggregationBudgetBytes = 268'435'456;
inline constexpr uint64_t kChargePerValue = 16;

// min(kSortAggregationBudgetBytes, database_limit) when database_limit is
// not 0, else kSortAggregationBudgetBytes.
uint64_t effective_query_memory_limit(uint64_t database_limit);

// The text of the budget error for `limit`.
std::string sort_budget_message(uint64_t limit);

class QueryMemoryBudget {
 public:
  explicit QueryMemoryBudget(uint64_t limit = kSortAggregationBudgetBytes) : limit_(limit) {}

  // Adds `bytes`; throws the budget error (and adds nothing) when the total
  // would pass the limit.
  void charge(uint64_t bytes);
  void release(uint64_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }
  uint64_t used() const { return used_; }
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
  uint64_t used_ = 0;
};

// The charge of one collected value (see above).
uint64_t collected_value_charge(const Json& value);

// Charges through a budget and releases everything it charged when it ends.
class BudgetScope {
 public:
  explicit BudgetScope(QueryMemoryBudget& budget) : budget_(budget) {}
  ~BudgetScope() { budget_.release(charged_); }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

  void charge(uint64_t bytes) {
    budget_.charge(bytes);
    charged_ += bytes;
  }
  uint64_t charged() const { return charged_; }

 private:
  QueryMemoryBudget& budget_;
  uint64_t charged_ = 0;
};

}  // namespace zorvanedb::zql
