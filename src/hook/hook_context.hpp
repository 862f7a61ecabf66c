// HookContext: what one search records about itself and what its hooks
// report back.
//
// The caller of the pipeline creates one empty context per search and keeps
// it afterwards. The pipeline appends timings, counts and observations in
// the order it runs its steps (names may repeat; entries are never merged or
// removed); hooks may set `hook_error` (a later text replaces an earlier
// one), `custom_data` (never read by the pipeline) and `aborted` (only the
// pre-search point makes it count).
//
// `checkpoint` is the pipeline's test after the pre-search, rerank and
// post-search points: a pending hook error is taken out (the field is left
// absent) and thrown as HookExecution with its text.
//
// Threading: one context belongs to one search on one thread.
#pragma once

#include "common/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb {

struct HookTiming {
  std::string stage;
  uint64_t seconds = 0;
  uint32_t nanos = 0;  // below 1e9
  uint64_t total_nanos() const;
};

struct HookRecord {
  std::string name;
  uint64_t value = 0;
};

struct HookContext {
  std::vector<HookTiming> timings;
  std::vector<HookRecord> counts;
  std::vector<HookRecord> observations;
  std::optional<std::string> hook_error;
  Json custom_data;  // null
  bool aborted = false;

  // Appends a timing; a negative duration (a clock read earlier at the end)
  // counts as zero.
  void record_timing(std::string_view stage, std::chrono::nanoseconds duration);
  void record_count(std::string_view name, uint64_t value);
  void record_observation(std::string_view name, uint64_t value);
  // Throws HookExecution with a pending hook error, taking it out.
  void checkpoint();
};

}  // namespace zorvanedb
