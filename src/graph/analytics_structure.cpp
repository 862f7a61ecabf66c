// Strongly connected components, core numbers and articulation points.
#include "graph/analytics.hpp"

#include <algorithm>
#include <limits>

namespace zorvanedb {

using Index = GraphWorkspace::Index;

std::vector<NodeId> strongly_connected_components(const GraphWorkspace& ws) {
  const size_t n = ws.size();
  // First pass over out-lists: finish order, with explicit (node, expanded) stack.
  std::vector<char> visited(n, 0);
  std::vector<Index> finish;
  finish.reserve(n);
  std::vector<std::pair<Index, bool>> stack;
  for (Index r = 0; r < n; ++r) {
    if (visited[r]) continue;
    stack.emplace_back(r, false);
    while (!stack.empty()) {
      auto [u, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        finish.push_back(u);
        continue;
      }
      if (visited[u]) continue;
      visited[u] = 1;
      stack.emplace_back(u, true);
      auto out = ws.out(u);
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (!visited[*it]) stack.emplace_back(*it, false);
      }
    }
  }
  // Second pass over in-lists, in reverse finish order. Index order is id
  // order, so the smallest member index gives the component's id.
  std::vector<NodeId> component(n, 0);
  std::vector<char> assigned(n, 0);
  std::vector<Index> todo, members;
  for (auto it = finish.rbegin(); it != finish.rend(); ++it) {
    const Index r = *it;
    if (assigned[r]) continue;
    assigned[r] = 1;
    todo.assign(1, r);
    members.clear();
    Index smallest = r;
    while (!todo.empty()) {
      const Index u = todo.back();
      todo.pop_back();
      members.push_back(u);
      smallest = std::min(smallest, u);
      auto in = ws.in(u);
      for (auto jt = in.rbegin(); jt != in.rend(); ++jt) {
        if (!assigned[*jt]) {
          assigned[*jt] = 1;
          todo.push_back(*jt);
        }
      }
    }
    for (Index m : members) component[m] = ws.id(smallest);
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
