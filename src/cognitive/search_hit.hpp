// SearchHit and RecallHit: the records a search ranks.
//
// A RecallHit is what the recall stages produce (id and score); a SearchHit
// adds a private copy of the node's payload, taken from the store when the
// hit enters a candidate or result list.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"

namespace zorvanedb {

struct RecallHit {
  NodeId id = 0;
  float score = 0.0f;
  friend bool operator==(const RecallHit&, const RecallHit&) = default;
};

struct SearchHit {
  NodeId id = 0;
  float score = 0.0f;
  Json payload;
};

}  // namespace zorvanedb
