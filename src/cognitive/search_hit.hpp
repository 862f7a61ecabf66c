// SearchHit and RecallHit: the records a search ranks.
//
// A RecallHit is what the recall stages produce (id and score); a SearchHit
// adds a private copy of the node's payload, taken from the store when the
// hit enters a candidate or result list. A SharedHit holds a share of the
// payload value the store handed out instead (the payload cache's value, or
// one of its own when the cache keeps none): for a caller that only reads
// the payloads of the final hits, which then copies none of them.
//
// append_hit adds a hit of either kind from a payload the store handed out
// (never null): a SearchHit with a copy of it, a SharedHit with a share.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"

#include <memory>
#include <utility>
#include <vector>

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

struct SharedHit {
  NodeId id = 0;
  float score = 0.0f;
  std::shared_ptr<const Json> payload;
};

inline void append_hit(std::vector<SearchHit>& out, NodeId id, float score,
                       const std::shared_ptr<const Json>& payload) {
  out.push_back({id, score, *payload});
}

inline void append_hit(std::vector<SharedHit>& out, NodeId id, float score, std::shared_ptr<const Json> payload) {
  out.push_back({id, score, std::move(payload)});
}

}  // namespace zorvanedb
