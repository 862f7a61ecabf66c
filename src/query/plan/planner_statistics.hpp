// The statistics one optimizer run gathers, and only those its steps need:
// the graph statistics (any graph step), the secondary-index statistics by
// field (a property-only WHERE; only the fields WHERE predicates name, whose
// distinct counts are all an estimate reads) and distinct-value statistics of field
// pairs that a composite index holds together (a property-only WHERE naming
// two or more fields).
//
// Column pairs are bounded and cached:
// - Only pairs that some composite index holds and whose two fields are
//   both property names of one WHERE step are computed: the only pairs a
//   selectivity estimate reads.
// - One pass over at most kColumnPairSample live nodes reads each payload
//   once (PayloadStore::get): every live node when there are no more, else
//   kColumnPairSample distinct positions of the ascending live-id set drawn
//   by a generator with a fixed seed, so the sample is the same in every
//   process for the same live-id set. Values are compared by their compact
//   JSON text (1 and 1.0 differ); a node without an object payload or
//   without both fields is not counted.
// - The store's planner-sample slot (MemTableBase::planner_sample) keeps
//   the sampled ids and, per computed pair, each sampled node's two value
//   texts with the multisets they make. A later run at the same generation
//   reads no payload for those pairs, counts only missing pairs (one pass
//   over the sample) and keeps the union. When every generation raise since
//   was a payload replacement (the store's replacement log), the live-id set
//   and so the sample are unchanged: only the replaced nodes of the sample
//   are read and recounted, which gives exactly the figures of a fresh pass.
//   Any other change (an insert, a delete, an index change, a longer run of
//   replacements than the log keeps) starts a new sample.
//
// Graph statistics are kept in the same slot by graph-statistics version
// (node and edge writes raise it; payload writes do not), together with the
// tracker's node and edge counts: a run at the same version copies the
// summary instead of folding the degree histograms again.
//
// Threading: runs under the caller's shared store lock; takes the
// graph-statistics read lock and the planner-sample slot's lock briefly,
// never nested; two runs at once each work on a sample of their own.
#pragma once

#include "query/parse/statement.hpp"
#include "query/plan/predicate_analysis.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace zorvanedb::zql {

inline constexpr size_t kColumnPairSample = 1024;
inline constexpr uint64_t kColumnPairSeed = 0x5a0c6f1e2d3b4a59ULL;

struct StatisticsNeeds {
  bool graph = false;
  bool index = false;
  bool column_pairs = false;
  friend bool operator==(const StatisticsNeeds&, const StatisticsNeeds&) = default;
};

struct PlannerStatistics {
  std::optional<GraphStats> graph;
  IndexStatisticsMap index;
  ColumnPairMap column_pairs;
};

StatisticsNeeds summarize_pipeline_filters(const std::vector<PipelineStep>& steps);

PlannerStatistics gather_planner_statistics(const std::vector<PipelineStep>& steps, const MemTableBase& store,
                                            const StatisticsNeeds& needs);

// The positions (ascending, distinct, each below `count`) of the column-pair
// sample: all of them up to kColumnPairSample, else kColumnPairSample drawn
// with the fixed seed.
std::vector<uint64_t> column_pair_sample_positions(uint64_t count);

}  // namespace zorvanedb::zql
