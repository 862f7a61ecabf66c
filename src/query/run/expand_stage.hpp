// The expand stages of a query pipeline: "expand" grows a NodeSet through
// the graph; "expand_exact_rerank" is an expansion followed by an exact
// rerank of its rows.
//
// ExpandStage::execute:
//   1. sources: the node id of every input row, in input order (a node
//      twice is expanded twice); an empty input gives an empty output
//      without any validation;
//   2. the TraversalRequest: the configured labels, min_depth and
//      min(max_depth, context max_depth); the context's visited, edge and
//      frontier budgets, max_rows as the result budget; allow_partial off;
//   3. mode (expand_stage_threads): the estimated work is the estimated
//      reach of one source times the source count (saturating); the
//      estimate multiplies r = 1 by max(average out-degree, 1) (the graph
//      statistics: edges / max(nodes, 1)), capped at the node count, for at
//      most min(max_depth, hop limit) rounds and no further once r stops
//      changing. Below kParallelReachThreshold of work, or with a depth
//      limit of 0, every source runs on the calling thread
//      (expand_from_source for each in turn): the pool's rounds cost more
//      than such expansions. From it on, the thread rule decides (its work:
//      the reach for one source, the source count for several); with more
//      than one thread one source expands level by level on the query pool
//      (expand_from_source_parallel), several run on the pool
//      (expand_sources_parallel over source-ordered chunks);
//   4. the visited and edge totals are added source by source in source
//      order; the first source that takes a total over its budget fails the
//      stage with QueryExecution
//      "多源图扩展超过全局遍历预算 (Multi-source expansion exceeds global traversal budget)",
//      unless an earlier source failed with an error of its own (validation:
//      NodeNotFound, the min/max and zero-budget InvalidInput texts; the
//      per-source kExpansion* budgets), which wins;
//   5. one row per reached node, ascending: origin_ids the distinct sources
//      that reached it, depth the smallest, graph_score 1 / max(depth, 1)
//      (High); with include_input the input rows come first and the whole
//      set is put through normalize_hit_order. The origin lists of the rows
//      reached from several sources are slices of one block per call (see
//      SharedIdList::slice). The sources' hits come from the kernel as flat
//      adjacency indices (which ascend with ids) and are put in node order
//      by one stable sort (sources ascending, a repeated source once); when
//      the sources ran on a pool and there are at least kPooledSortMinHits
//      hits, that sort runs on the same pool: the hits split into index
//      ranges, each range sorted alone (the same order as the serial sort).
// The rows are the same whichever mode ran.
//
// ExpandExactRerankStage<T>: ExpandStage's rows, then rerank_rows with the
// query and a limit of k.
#pragma once

#include "graph/reachability.hpp"
#include "query/run/pipeline_stage.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvanedb::zql {

inline constexpr const char* kMultiSourceBudgetMessage =
    "多源图扩展超过全局遍历预算 (Multi-source expansion exceeds global traversal budget)";

// Sources are expanded on the pool only from this estimated work (reach
// per source times sources) on.
inline constexpr uint64_t kParallelReachThreshold = 100000;

// With a pool in use, the hits are put in node order on it from this many
// hits (of the distinct sources) on; fewer are sorted on the calling thread
// (measured on a loaded machine: below about 100k hits the pool's three
// rounds cost more than they save).
inline constexpr size_t kPooledSortMinHits = size_t{1} << 17;

struct ExpandConfig {
  std::optional<std::vector<std::string>> labels;  // absent: every label
  uint64_t min_depth = 1;
  uint64_t max_depth = 1;
  bool include_input = false;
  TraversalDirection direction = TraversalDirection::Outgoing;
  friend bool operator==(const ExpandConfig&, const ExpandConfig&) = default;
};

// The bounded reach estimate of a single-source expansion (see above).
uint64_t estimate_single_source_reach(double average_out_degree, uint64_t node_count, uint64_t rounds);

// The thread count `source_count` sources run on with the depth limit
// `max_depth` (already min(max_depth, context max_depth)); 1: the calling
// thread (see step 3).
uint64_t expand_stage_threads(const MemTableBase& store, uint64_t source_count, uint64_t max_depth,
                              const PipelineContext& context);

namespace testing {
// While one lives (on any thread), several sources go by the thread rule
// alone, whatever their estimated work: the tests of the pooled forms run
// them on graphs too small to reach the work threshold.
class PooledMultiSourceExpansion {
 public:
  PooledMultiSourceExpansion();
  ~PooledMultiSourceExpansion();
  PooledMultiSourceExpansion(const PooledMultiSourceExpansion&) = delete;
  PooledMultiSourceExpansion& operator=(const PooledMultiSourceExpansion&) = delete;
};
}  // namespace testing

NodeSet expand_rows(const ExpandConfig& config, NodeSet rows, PipelineContext& context);

class ExpandStage final : public PipelineStage {
 public:
  explicit ExpandStage(ExpandConfig config) : config_(std::move(config)) {}
  std::string_view name() const override { return "expand"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override {
    return expand_rows(config_, std::move(rows), context);
  }
  const ExpandConfig& config() const { return config_; }

 private:
  ExpandConfig config_;
};

template <typename T>
class ExpandExactRerankStage final : public PipelineStage {
 public:
  ExpandExactRerankStage(std::vector<T> query, ExpandConfig expand, uint64_t k)
      : query_(std::move(query)), expand_(std::move(expand)), k_(k) {}
  std::string_view name() const override { return "expand_exact_rerank"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::vector<T>& query() const { return query_; }
  const ExpandConfig& expand() const { return expand_; }
  uint64_t k() const { return k_; }

 private:
  std::vector<T> query_;
  ExpandConfig expand_;
  uint64_t k_;
};

extern template class ExpandExactRerankStage<float>;
extern template class ExpandExactRerankStage<F16>;
extern template class ExpandExactRerankStage<uint64_t>;

}  // namespace zorvanedb::zql
