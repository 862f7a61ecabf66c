/*
 * Sets the limit for a statement's sort and aggregation memory, counts charges against it and
 * sizes collected values.
 */
#include "query/eval/memory_budget.hpp"

#include "common/error.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorvanedb::zql {

uint64_t effective_query_memory_limit(uint64_t database_limit) {
  return database_limit == 0 ? kSortAggregationBudgetBytes : std::min(kSortAggregationBudgetBytes, database_limit);
}

std::string sort_budget_message(uint64_t limit) {
  return fmt::format("排序或聚合内存超过预算 {} 字节 (Sort or aggregation memory exceeds budget of {} bytes)", limit,
                     limit);
}

void QueryMemoryBudget::charge(uint64_t bytes) {
  // Testing by subtraction cannot overflow, and the first test keeps limit_ - bytes from wrapping.
  // With limit 100 and 90 used, 10 passes (90 > 90 is false) and 11 throws.
  if (bytes > limit_ || used_ > limit_ - bytes) throw DatabaseError(err::QueryExecution{sort_budget_message(limit_)});
  used_ += bytes;
}

uint64_t collected_value_charge(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>().size();
    case Json::value_t::array:
    case Json::value_t::object: return json_dump(value).size();
    default: return kChargePerValue;
  }
}

}  // namespace zorvanedb::zql
