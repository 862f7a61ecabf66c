// The running state of one aggregate (Count, Sum, Avg, Min, Max, Collect)
// over the rows of one group, shared by the pipeline road and the statement
// road; the roads decide which argument values reach it and finish it by
// their own rules for empty input.
//
// - admit(value): the DISTINCT gate. Without DISTINCT every value passes.
//   With it, null values are dropped and a value whose compact JSON text was
//   seen before in this group is dropped (the first of each text is kept,
//   so 1 and 1.0 are distinct). The seen texts live in a hash set that is
//   only probed: nothing depends on its order.
// - count_one(), add_number(x), collect(value): what a passing value
//   contributes. Numbers are added one by one from -0.0 (Sum, Avg) or
//   folded from +infinity / -infinity (Min, Max; a NaN never replaces the
//   running value).
//
// Memory: the accumulator charges kChargePerValue when it is made, the byte
// length of every DISTINCT text it keeps and every collected value
// (collected_value_charge) to the statement's budget, through the caller's
// BudgetScope.
//
// Threading: used on the statement's thread only.
#pragma once

#include "common/hash_map.hpp"
#include "common/json.hpp"
#include "query/eval/memory_budget.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/expression.hpp"

#include <cstdint>
#include <string>

namespace zorvanedb::zql {

class AggregateAccumulator {
 public:
  AggregateAccumulator(AggregateFunction function, bool distinct, BudgetScope& scope);

  AggregateFunction function() const { return function_; }
  bool distinct() const { return distinct_; }

  // The DISTINCT gate (see above); always true without DISTINCT.
  bool admit(const Json& value);
  void count_one() { ++count_; }
  void add_number(double x);
  void collect(Json value);

  uint64_t count() const { return count_; }
  uint64_t numbers() const { return numbers_; }

  // Pipeline road: Count -> Int of the count; Collect -> JsonArray; Sum,
  // Avg, Min, Max -> Float, or Null without any number.
  ResultValue finish_pipeline();
  // Statement road: Count -> unsigned integer; Sum -> the float (-0.0
  // without numbers), null when not finite; Avg -> null without numbers,
  // else the quotient, null when not finite; Min, Max -> null when the
  // result is infinite (no numbers) or NaN; Collect -> array.
  Json finish_statement();

 private:
  AggregateFunction function_;
  bool distinct_;
  BudgetScope& scope_;
  uint64_t count_ = 0;
  uint64_t numbers_ = 0;
  double fold_ = 0;
  Json::array_t collected_;
  HashSet<std::string> seen_;
  std::string text_;  // scratch for DISTINCT texts
};

}  // namespace zorvanedb::zql
