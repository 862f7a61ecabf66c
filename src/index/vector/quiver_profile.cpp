/*
 * Logs where a graph build spent its time, and checks the neighbour table that the build leaves
 * behind. The table is flat, with `stride` words per node: the degree first, then that many
 * neighbours, then 0xFFFFFFFF in each unused slot. The check only reads the table and describes a
 * fault as text, so a caller can inspect the message or have validate_layer0 fail on it.
 */
#include "index/vector/quiver_profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/check.hpp"
#include "common/log.hpp"

namespace zorvanedb {

// Indexed by the BuildPhase value, so the order here must follow the enumerators.
const char* const kBuildPhaseNames[kBuildPhaseCount] = {
    "Bitset分配/allocate", "束搜索寻路/beam search", "前向选边/forward select", "反向剪枝锁等待/reverse wait",
    "反向剪枝工作/reverse work"};

void QuiverBuildProfile::report(double wall_seconds, unsigned threads) const {
  if (!enabled_) return;
  const uint64_t nodes = std::max<uint64_t>(node_count(), 1);
  double ms[kBuildPhaseCount];
  double total_cpu_ms = 0.0;
  for (size_t p = 0; p < kBuildPhaseCount; ++p) {
    ms[p] = static_cast<double>(phases_[p].load()) / 1e6;
    total_cpu_ms += ms[p];
  }
  log::emit(log::Level::Info, log::kQuiver, "构图性能探针完成 (Graph build profiler completed)",
            {{"nodes", fmt::format("{}", nodes)},
             {"threads", fmt::format("{}", threads)},
             {"wall_seconds", fmt::format("{}", wall_seconds)},
             {"total_cpu_ms", fmt::format("{}", total_cpu_ms)}});
  for (size_t p = 0; p < kBuildPhaseCount; ++p) {
    // A share of the time summed over threads, not of wall time; with nothing recorded it is 0
    // instead of 0/0.
    const double percent = total_cpu_ms > 0.0 ? ms[p] / total_cpu_ms * 100.0 : 0.0;
    const double per_node_ns = static_cast<double>(phases_[p].load()) / static_cast<double>(nodes);
    log::emit(log::Level::Info, log::kQuiver, "构图阶段性能 (Graph build stage profile)",
              {{"stage", kBuildPhaseNames[p]},
               {"cpu_ms", fmt::format("{}", ms[p])},
               {"percent", fmt::format("{}", percent)},
               {"per_node_ns", fmt::format("{}", per_node_ns)}});
  }
}

std::optional<std::string> layer0_fault(uint64_t n, uint64_t stride, std::span<const uint32_t> layer0) {
  ZV_CHECK(stride >= 1 && layer0.size() >= n * stride, "QuIVer layer 0 shorter than n rows");
  std::vector<uint32_t> sorted;
  for (uint64_t x = 0; x < n; ++x) {
    const uint32_t* row = layer0.data() + x * stride;
    const uint64_t degree = row[0];
    // Slot 0 holds the degree, so stride 33 allows at most 32 neighbours. Testing this first keeps
    // the loops below inside the row.
    if (degree >= stride) return fmt::format("L0 节点 {} 度数 {} 超过 stride {}", x, degree, stride);
    for (uint64_t s = 1; s <= degree; ++s) {
      const uint32_t v = row[s];
      // Tested before the range check, which would otherwise report the marker as an out-of-range
      // neighbour.
      if (v == 0xFFFFFFFFu) return fmt::format("L0 节点 {} 有效邻居区出现空槽", x);
      if (v >= n) return fmt::format("L0 节点 {} 邻居 {} 越界，n={}", x, v, n);
      if (v == x) return fmt::format("L0 节点 {} 出现自环", x);
    }
    // Sorting a copy puts repeats side by side and leaves the row's order alone.
    sorted.assign(row + 1, row + 1 + degree);
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 1; k < sorted.size(); ++k) {
      if (sorted[k] == sorted[k - 1]) return fmt::format("L0 节点 {} 出现重复邻居 {}", x, sorted[k]);
    }
    for (uint64_t s = degree + 1; s < stride; ++s) {
      if (row[s] != 0xFFFFFFFFu) return fmt::format("L0 节点 {} 无效邻居区出现非空槽", x);
    }
  }
  return std::nullopt;
}

void validate_layer0(uint64_t n, uint64_t stride, std::span<const uint32_t> layer0) {
  if (const auto fault = layer0_fault(n, stride, layer0)) check_failed(*fault);
}

}  // namespace zorvanedb
