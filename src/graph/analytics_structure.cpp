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
  // Peeling by levels. At level k every node left has a degree (among the
  // nodes left) of at least k; those at exactly k are taken with core number
  // k, and taking one lowers each neighbour still above k by one, a
  // neighbour lowered to k being taken at this level too. The next level is
  // the smallest degree left. A node's degree when it is taken is its core
  // number. The nodes left are kept in one compacted array, scanned once per
  // level: a node is scanned at most once per distinct core number up to
  // its own, which is at most its degree, so the scans total O(n + m).
  // Per neighbour the work is a branch-free update of a 32-bit degree
  // (degrees are below n, which fits an Index). The lists are walked in
  // the order the nodes are taken, which is known ahead: their offsets and
  // first entries are fetched some nodes in advance, since each list start
  // is otherwise a cache miss.
  constexpr size_t kFetchList = 16;
  constexpr size_t kFetchOffsets = 32;
  constexpr uint32_t kNoLevel = std::numeric_limits<uint32_t>::max();
  const size_t n = ws.size();
  const GraphWorkspace::Lists lists = ws.undirected_lists();
  const uint64_t* const start = lists.start.data();
  const Index* const list = lists.list.data();
  std::vector<uint32_t> degree(n);
  std::vector<Index> left(n);   // nodes not taken, ascending
  // This level's nodes in the order taken; one more slot, as the walk
  // writes a candidate behind the last one before counting it.
  std::vector<Index> taken(n + 1);
  uint32_t* const deg = degree.data();
  Index* const queue = taken.data();
  uint32_t next_level = kNoLevel;
  for (Index i = 0; i < n; ++i) {
    deg[i] = static_cast<uint32_t>(start[i + 1] - start[i]);
    left[i] = i;
    next_level = std::min(next_level, deg[i]);
  }
  size_t left_size = n;
  while (left_size > 0) {
    const uint32_t k = next_level;
    next_level = kNoLevel;
    // Those at k are taken, those above kept; those below were taken at
    // an earlier level.
    size_t kept = 0, tail = 0;
    for (size_t p = 0; p < left_size; ++p) {
      const Index v = left[p];
      const uint32_t d = deg[v];
      queue[tail] = v;
      tail += d == k ? 1 : 0;
      left[kept] = v;
      kept += d > k ? 1 : 0;
      next_level = std::min(next_level, d > k ? d : kNoLevel);
    }
    left_size = kept;
    for (size_t head = 0; head < tail; ++head) {
      if (head + kFetchOffsets < tail) __builtin_prefetch(start + queue[head + kFetchOffsets]);
      if (head + kFetchList < tail) __builtin_prefetch(list + start[queue[head + kFetchList]]);
      const Index v = queue[head];
      for (const Index* p = list + start[v], *end = list + start[v + 1]; p != end; ++p) {
        const Index u = *p;
        uint32_t d = deg[u];
        const bool above = d > k;
        d -= above ? 1 : 0;
        deg[u] = d;
        queue[tail] = u;
        tail += above && d == k ? 1 : 0;
        next_level = std::min(next_level, d > k ? d : kNoLevel);
      }
    }
  }
  return std::vector<uint64_t>(degree.begin(), degree.end());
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
