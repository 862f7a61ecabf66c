// Compares two stores' graphs node by node, for the link-commit tests that
// check a fast commit path against records applied one at a time.
#pragma once

#include "storage/memtable/memtable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zorvanedb {

// Every node 1..max_id: out-edges in order (target, label, weight,
// metadata), incoming sources and in-degree. The first difference fails.
inline ::testing::AssertionResult same_edges_per_node(const MemTable<float>& got, const MemTable<float>& want,
                                                      NodeId max_id) {
  auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
  for (NodeId id = 1; id <= max_id; ++id) {
    const EdgeList* a = got.out_edges(id);
    const EdgeList* b = want.out_edges(id);
    const size_t na = a == nullptr ? 0 : a->size();
    const size_t nb = b == nullptr ? 0 : b->size();
    if (na != nb) return fail("out-edge count of " + std::to_string(id));
    for (size_t k = 0; k < na; ++k) {
      const EdgeRecord& x = (*a)[k];
      const EdgeRecord& y = (*b)[k];
      if (x.target != y.target || x.label != y.label || x.weight != y.weight || x.metadata != y.metadata) {
        return fail("out-edge " + std::to_string(k) + " of " + std::to_string(id));
      }
    }
    const auto sa = got.incoming_sources(id);
    const auto sb = want.incoming_sources(id);
    if (!std::equal(sa.begin(), sa.end(), sb.begin(), sb.end())) return fail("incoming sources of " + std::to_string(id));
    if (got.in_degree(id) != want.in_degree(id)) return fail("in-degree of " + std::to_string(id));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zorvanedb
