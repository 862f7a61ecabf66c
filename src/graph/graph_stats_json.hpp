// The JSON form of a GraphStats snapshot, as the statistics reports and the
// Python `graph_stats` method hand it out.
//
// Contract
// - graph_stats_to_json: an object with the eleven members of GraphStats
//   under their field names. Counts and degrees are unsigned integers (the
//   last histogram bound stays the exact integer 2^64 - 1), the averages
//   floats; "label_stats" maps each label to {"edge_count",
//   "distinct_source_count", "distinct_target_count"}; the two histograms
//   are arrays of eight {"upper_bound", "node_count"} objects in bucket
//   order. Keys iterate in ascending order, as every Json object's do.
// - Never fails (beyond allocation); the snapshot is only read.
#pragma once

#include "common/json.hpp"
#include "storage/memtable/graph_stats.hpp"

namespace zorvanedb {

Json graph_stats_to_json(const GraphStats& stats);

}  // namespace zorvanedb
