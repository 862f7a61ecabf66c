// Diagnostics of the QuIVer build: the build profiler and the layer-0
// validation. Both are off by default and change nothing in the index.
//
// QuiverBuildProfile: five phase counters in nanoseconds (allocate, beam
// search, forward select, reverse wait, reverse work) summed over all worker
// threads with atomic additions, touched only when `enabled`; and the node
// count of completed insertion steps, kept always. report() writes, at INFO
// to target "zorvanedb::index::quiver", one summary event (nodes, threads,
// wall_seconds, total_cpu_ms) and one event per phase (stage, cpu_ms,
// percent, per_node_ns), nodes being max(node count, 1); nothing when
// disabled.
//
// Layer-0 validation: layer0_fault returns the first broken row invariant as
// its message, in row order (degree >= stride; an empty slot, an
// out-of-range neighbour or a self loop within the degree; a repeated
// neighbour; a filled slot past the degree); validate_layer0 stops the
// process with that message.
// Threading: the profile is shared by the workers of one build; report and
// the validation run on the calling thread after the workers are done.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zorvanedb {

enum class BuildPhase : uint8_t { Allocate, BeamSearch, ForwardSelect, ReverseWait, ReverseWork };
inline constexpr size_t kBuildPhaseCount = 5;

class QuiverBuildProfile {
 public:
  explicit QuiverBuildProfile(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  void add(BuildPhase phase, uint64_t nanos) {
    if (enabled_) phases_[static_cast<size_t>(phase)].fetch_add(nanos, std::memory_order_relaxed);
  }
  void count_node() { nodes_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t phase_nanos(BuildPhase phase) const { return phases_[static_cast<size_t>(phase)].load(); }
  uint64_t node_count() const { return nodes_.load(); }

  void report(double wall_seconds, unsigned threads) const;

  // Monotonic clock reading in nanoseconds.
  static uint64_t now_nanos() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

 private:
  bool enabled_;
  std::atomic<uint64_t> phases_[kBuildPhaseCount] = {};
  std::atomic<uint64_t> nodes_{0};
};

// The stage names of the phase events, in phase order.
extern const char* const kBuildPhaseNames[kBuildPhaseCount];

std::optional<std::string> layer0_fault(uint64_t n, uint64_t stride, std::span<const uint32_t> layer0);
void validate_layer0(uint64_t n, uint64_t stride, std::span<const uint32_t> layer0);

}  // namespace zorvanedb
