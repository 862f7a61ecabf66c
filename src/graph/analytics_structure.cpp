// Strongly connected components, core numbers and articulation points.
#include "graph/analytics.hpp"

#include <algorithm>
#include <limits>

namespace zorvanedb {

using Index = GraphWorkspace::Index;

std::vector<NodeId> strongly_connected_components(const GraphWorkspace& ws) {
  // One depth-first pass over the out-lists (Tarjan): a node whose lowest
  // reachable discovery number is its own closes a component, whose members
  // are the nodes above it on the member stack. The in-lists are not read.
  // Index order is id order, so the smallest member index gives the
  // component's id.
  constexpr Index kUnvisited = std::numeric_limits<Index>::max();
  const size_t n = ws.size();
  std::vector<Index> discovery(n, kUnvisited);
  std::vector<Index> low(n);
  std::vector<char> open(n, 0);  // on the member stack
  std::vector<NodeId> component(n, 0);
  std::vector<Index> members;
  // (node, next out-list position) per open call of the search.
  std::vector<std::pair<Index, size_t>> calls;
  Index next = 0;
  auto enter = [&](Index v) {
    discovery[v] = low[v] = next++;
    open[v] = 1;
    members.push_back(v);
    calls.emplace_back(v, 0);
  };
  for (Index r = 0; r < n; ++r) {
    if (discovery[r] != kUnvisited) continue;
    enter(r);
    while (!calls.empty()) {
      const Index u = calls.back().first;
      const std::span<const Index> out = ws.out(u);
      size_t& pos = calls.back().second;
      if (pos < out.size()) {
        const Index v = out[pos++];
        if (discovery[v] == kUnvisited) {
          enter(v);  // invalidates pos; not used below
        } else if (open[v]) {
          low[u] = std::min(low[u], discovery[v]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) {
        const Index parent = calls.back().first;
        low[parent] = std::min(low[parent], low[u]);
      }
      if (low[u] != discovery[u]) continue;
      // u closes its component: the members from u up.
      size_t first = members.size();
      Index smallest = u;
      do {
        --first;
        smallest = std::min(smallest, members[first]);
      } while (members[first] != u);
      const NodeId id = ws.id(smallest);
      for (size_t k = first; k < members.size(); ++k) {
        component[members[k]] = id;
        open[members[k]] = 0;
      }
      members.resize(first);
    }
  }
  return component;
}

std::vector<uint64_t> k_core_numbers(const GraphWorkspace& ws) {
  // Bucket peeling in linear time: nodes sit in an array ordered by current
  // degree; taking the next one lowers each neighbour of higher degree by
  // one (moving it to the front of its bucket). A node's degree when it is
  // taken is its core number, as with the smallest-degree-first scan.
  const size_t n = ws.size();
  std::vector<uint64_t> degree(n);
  uint64_t max_degree = 0;
  for (Index i = 0; i < n; ++i) {
    degree[i] = ws.undirected(i).size();
    max_degree = std::max(max_degree, degree[i]);
  }
  std::vector<uint64_t> bin(max_degree + 1, 0);
  for (Index i = 0; i < n; ++i) ++bin[degree[i]];
  uint64_t start = 0;
  for (uint64_t& b : bin) {
    const uint64_t count = b;
    b = start;
    start += count;
  }
  std::vector<Index> order(n);
  std::vector<uint64_t> position(n);
  {
    std::vector<uint64_t> fill = bin;
    for (Index i = 0; i < n; ++i) {
      position[i] = fill[degree[i]]++;
      order[position[i]] = i;
    }
  }
  for (size_t p = 0; p < n; ++p) {
    const Index v = order[p];
    for (Index u : ws.undirected(v)) {
      if (degree[u] <= degree[v]) continue;
      const uint64_t du = degree[u];
      const uint64_t pu = position[u];
      const uint64_t pw = bin[du];
      const Index w = order[pw];
      if (u != w) {
        position[u] = pw;
        order[pu] = w;
        position[w] = pu;
        order[pw] = u;
      }
      ++bin[du];
      --degree[u];
    }
  }
  return degree;
}

std::vector<NodeId> articulation_points(const GraphWorkspace& ws) {
  constexpr Index kNone = std::numeric_limits<Index>::max();
  const size_t n = ws.size();
  std::vector<uint64_t> disc(n, 0), low(n, 0);
  std::vector<Index> parent(n, kNone);
  std::vector<char> is_cut(n, 0);
  std::vector<std::pair<Index, size_t>> stack;
  uint64_t time = 0;
  for (Index r = 0; r < n; ++r) {
    if (disc[r] != 0) continue;
    disc[r] = low[r] = ++time;
    uint64_t root_children = 0;
    stack.assign(1, {r, 0});
    while (!stack.empty()) {
      auto& [u, pos] = stack.back();
      auto list = ws.undirected(u);
      if (pos < list.size()) {
        const Index v = list[pos++];
        if (disc[v] == 0) {
          parent[v] = u;
          disc[v] = low[v] = ++time;
          if (u == r) ++root_children;
          stack.emplace_back(v, 0);  // invalidates u and pos; not used below
        } else if (v != parent[u]) {
          low[u] = std::min(low[u], disc[v]);
        }
        continue;
      }
      const Index done = u;
      stack.pop_back();
      const Index p = parent[done];
      if (p == kNone) continue;
      low[p] = std::min(low[p], low[done]);
      if (p != r && disc[p] <= low[done]) is_cut[p] = 1;
    }
    if (root_children > 1) is_cut[r] = 1;
  }
  std::vector<NodeId> cuts;
  for (Index i = 0; i < n; ++i) {
    if (is_cut[i]) cuts.push_back(ws.id(i));
  }
  return cuts;
}

}  // namespace zorvanedb
