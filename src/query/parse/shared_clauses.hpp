// Clause records shared by the statement and its pipeline steps: RankClause
// (the statement's RANK and the RANK step) and ExpandSpec (the SEARCH
// entry's EXPAND and the EXPAND and ITERATE steps).
//
// Contract: plain values owning their lists. ExpandSpec keeps
// min_hops <= max_hops and its labels in written order (empty: every
// label); its direction uses TraversalDirection's numbers, Outgoing when
// none is written. RankClause keeps its query vector as written.
// Threading: plain values.
#pragma once

#include "graph/reachability.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace zorvanedb::zql {

struct RankClause {
  std::string variable;
  std::vector<double> vector;
  uint64_t top_k = 0;
  friend bool operator==(const RankClause&, const RankClause&) = default;
};

struct ExpandSpec {
  std::vector<std::string> labels;
  uint64_t min_hops = 0;
  uint64_t max_hops = 0;
  TraversalDirection direction = TraversalDirection::Outgoing;
  friend bool operator==(const ExpandSpec&, const ExpandSpec&) = default;
};

}  // namespace zorvanedb::zql
