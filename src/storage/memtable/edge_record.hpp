// EdgeRecord: one directed edge in a node's out-edge list.
//
// The same four fields are stored in log entries, graph blocks and the main
// file. An edge is identified by (source, target, label), labels compared
// byte for byte; weights are finite; metadata is any JSON value (null when
// the edge has none).
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"

#include <string>

namespace zorvanedb {

struct EdgeRecord {
  std::string label;
  Json metadata;
  NodeId target = 0;
  float weight = 1.0f;
};

// Longest label, in UTF-8 bytes, that any file format can hold.
inline constexpr size_t kMaxEdgeLabelBytes = 65535;

}  // namespace zorvanedb
