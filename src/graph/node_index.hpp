// NodeIndex: position of a node id within an ascending id list, for the
// per-edge membership tests of the graph kernels.
//
// Contract: built from ascending, duplicate-free ids; find(id) gives the
// position or nothing. Ids close together (the usual case: ids are assigned
// from 1 upwards) use a direct table over [first, last] of at most 4 entries
// of 4 bytes per id, else an open-addressing map. Either way the answer is
// the same and no result depends on the choice.
// Threading: read-only after construction; any number of readers.
#pragma once

#include "common/element.hpp"
#include "common/hash_map.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace zorvanedb {

class NodeIndex {
 public:
  explicit NodeIndex(std::span<const NodeId> ids) {
    if (ids.empty()) return;
    first_ = ids.front();
    const uint64_t range = ids.back() - ids.front();
    if (range < ids.size() * 4) {
      direct_.assign(range + 1, kNone);
      for (size_t i = 0; i < ids.size(); ++i) direct_[ids[i] - first_] = static_cast<uint32_t>(i);
      return;
    }
    map_.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) map_.emplace(ids[i], static_cast<uint32_t>(i));
  }

  std::optional<uint32_t> find(NodeId id) const {
    if (!direct_.empty()) {
      if (id < first_ || id - first_ >= direct_.size()) return std::nullopt;
      const uint32_t i = direct_[id - first_];
      return i == kNone ? std::nullopt : std::optional(i);
    }
    auto it = map_.find(id);
    return it == map_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  NodeId first_ = 0;
  std::vector<uint32_t> direct_;
  HashMap<NodeId, uint32_t> map_;
};

}  // namespace zorvanedb
