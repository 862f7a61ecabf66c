/*
 * Folds the values of one group into a running double, a row count or a list, depending on the
 * function. admit only decides whether a value counts and adds nothing itself, so a passing value
 * still has to be handed to the method that suits the function. One finish method then ends the
 * group; both move the collected list out, so a group is finished once.
 */
#include "query/eval/aggregate_state.hpp"

#include <cmath>
#include <algorithm>
#include <limits>

namespace zorvanedb::zql {

AggregateAccumulator::AggregateAccumulator(AggregateFunction function, bool distinct, BudgetScope& scope)
    : function_(function), distinct_(distinct), scope_(scope) {
  scope_.charge(kChargePerValue);
  switch (function_) {
    case AggregateFunction::Min: fold_ = std::numeric_limits<double>::infinity(); break;
    case AggregateFunction::Max: fold_ = -std::numeric_limits<double>::infinity(); break;
    // -0.0 leaves every addend unchanged: -0.0 + -0.0 stays -0.0, while a start of +0.0 would give
    // +0.0.
    default: fold_ = -0.0; break;
  }
}

bool AggregateAccumulator::admit(const Json& value) {
  if (!distinct_) return true;
  if (value.is_null()) return false;
  text_.clear();
  json_dump_append(text_, value);
  if (seen_.contains(text_)) return false;
  // Charged before the insert, so a charge that throws leaves the text out of the set.
  scope_.charge(text_.size());
  seen_.insert(text_);
  return true;
}

void AggregateAccumulator::add_number(double x) {
  ++numbers_;
  switch (function_) {
    case AggregateFunction::Min:
      if (x < fold_) fold_ = x;
      break;
    case AggregateFunction::Max:
      if (x > fold_) fold_ = x;
      break;
    default: fold_ += x; break;
  }
}

void AggregateAccumulator::collect(Json value) {
  scope_.charge(collected_value_charge(value));
  collected_.push_back(std::move(value));
}

ResultValue AggregateAccumulator::finish_pipeline() {
  switch (function_) {
    case AggregateFunction::Count:
      // Clamped because the count is unsigned: a value above INT64_MAX would turn negative in the
      // cast.
      return ResultValue::integer(static_cast<int64_t>(std::min<uint64_t>(count_, INT64_MAX)));
    case AggregateFunction::Collect: return ResultValue::array(std::move(collected_));
    case AggregateFunction::Avg:
      return numbers_ == 0 ? ResultValue::null() : ResultValue::real(fold_ / static_cast<double>(numbers_));
    default: return numbers_ == 0 ? ResultValue::null() : ResultValue::real(fold_);
  }
}

Json AggregateAccumulator::finish_statement() {
  switch (function_) {
    case AggregateFunction::Count: return Json(count_);
    case AggregateFunction::Collect: return Json(std::move(collected_));
    case AggregateFunction::Sum: return float_to_json(fold_);
    case AggregateFunction::Avg:
      return numbers_ == 0 ? Json(nullptr) : float_to_json(fold_ / static_cast<double>(numbers_));
    // Min and Max without numbers still hold their infinite start value here, which becomes null.
    default: return float_to_json(fold_);
  }
}

}  // namespace zorvanedb::zql
