/*
 * Collects what a search measures as append-only lists, and turns an error text left by a hook
 * into an exception when checkpoint is called.
 */
#include "hook/hook_context.hpp"

#include "common/error.hpp"

#include <utility>

namespace zorvanedb {

uint64_t HookTiming::total_nanos() const {
  constexpr uint64_t kBillion = 1'000'000'000;
  // Tests by division so the product cannot wrap: with nanos 0, 18446744073 seconds still fits and
  // 18446744074 saturates.
  if (seconds > (UINT64_MAX - nanos) / kBillion) return UINT64_MAX;
  return seconds * kBillion + nanos;
}

void HookContext::record_timing(std::string_view stage, std::chrono::nanoseconds duration) {
  // 1500000000 ns is stored as 1 second and 500000000 nanos.
  const int64_t ns = duration.count() < 0 ? 0 : duration.count();
  timings.push_back({std::string(stage), static_cast<uint64_t>(ns / 1'000'000'000),
                     static_cast<uint32_t>(ns % 1'000'000'000)});
}

void HookContext::record_count(std::string_view name, uint64_t value) { counts.push_back({std::string(name), value}); }

void HookContext::record_observation(std::string_view name, uint64_t value) {
  observations.push_back({std::string(name), value});
}

void HookContext::checkpoint() {
  if (!hook_error) return;
  std::string text = std::move(*hook_error);
  // Moving the text out leaves the optional engaged, so without this reset the next checkpoint
  // would throw again.
  hook_error.reset();
  throw DatabaseError(err::HookExecution{std::move(text)});
}

}  // namespace zorvanedb
