// Reachability of a QuIVer index's layer 0 (declared in quiver.hpp).
//
// The neighbour selection keeps few links per row and the final pass of a
// build trims rows again, so a node can lose every in-edge it had: no walk
// over layer 0 reaches it, and no search returns it, not even for its own
// vector. link_unreachable_nodes gives each such node an in-edge again.
// A node left with a few in-edges from far nodes only is reachable, yet a
// walk toward it can stop before it expands any of them;
// link_hard_to_find_nodes checks such nodes with the walk of a default
// search and links the ones it misses.
//
// Both repairs run in rounds, and both stop once a round no longer makes
// progress. On normal data the counts fall to zero at once (a few hundred
// links, then one, then none). Where most codes are equal (dimensions 2 to
// 8), nodes with one code run one walk and all get their link from one
// source; a full row keeps one of them and evicts an earlier link, which
// cuts other nodes off, and the next round links as many again: the rounds
// never settle, and each costs a walk per checked node. So
// link_hard_to_find_nodes stops after a round that linked no fewer nodes
// than the round before, and link_unreachable_nodes stops when a round
// starts with no fewer nodes unreached than the round before did. A run
// whose counts fall strictly to zero never meets either rule and gives the
// graph it always gave. After a stalled run (or the last round) the nodes
// still unreached get links that evict nothing (link_without_eviction): a
// node is skipped only when neither a reached node near it nor the node
// linked last has a free slot, and builds fill M0 of a row's slots.
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>

#include "index/vector/bq_distance.hpp"
#include "index/vector/quiver.hpp"

namespace zorvanedb {
namespace {

// Marks in `reached` every node a breadth-first walk over layer 0 from
// `from` reaches that is not marked yet; a node already marked is not walked
// through again. `queue` is scratch.
void reach_from(const QuiverIndex& index, uint32_t from, std::vector<uint64_t>& reached,
                std::vector<uint32_t>& queue) {
  const uint64_t n = index.node_count;
  queue.assign(1, from);
  reached[from >> 6] |= uint64_t{1} << (from & 63);
  for (size_t head = 0; head < queue.size(); ++head) {
    for (const uint32_t x : index.layer0_neighbors(queue[head])) {
      if (x >= n) continue;
      uint64_t& w = reached[x >> 6];
      const uint64_t bit = uint64_t{1} << (x & 63);
      if (w & bit) continue;
      w |= bit;
      queue.push_back(x);
    }
  }
}

// The nodes a breadth-first walk over layer 0 from the entry point reaches,
// as a bitset of n bits.
std::vector<uint64_t> reached_from_entry(const QuiverIndex& index) {
  const uint64_t n = index.node_count;
  std::vector<uint64_t> reached(static_cast<size_t>((n + 63) / 64), 0);
  std::vector<uint32_t> queue;
  queue.reserve(static_cast<size_t>(n));
  reach_from(index, index.entry_point, reached, queue);
  return reached;
}

std::vector<uint32_t> live_outside(const QuiverIndex& index, const std::vector<uint64_t>& reached) {
  std::vector<uint32_t> out;
  for (uint64_t i = 0; i < index.node_count; ++i) {
    if (index.tombstones[i] == 0 && (reached[i >> 6] >> (i & 63) & 1) == 0) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

// Live nodes with fewer than kQuiverThinInDegree in-edges, ascending.
std::vector<uint32_t> thin_live_nodes(const QuiverIndex& index) {
  const uint64_t n = index.node_count;
  std::vector<uint8_t> in_degree(static_cast<size_t>(n), 0);
  for (uint64_t s = 0; s < n; ++s) {
    for (const uint32_t x : index.layer0_neighbors(static_cast<uint32_t>(s))) {
      if (x < n && in_degree[x] < kQuiverThinInDegree) ++in_degree[x];
    }
  }
  std::vector<uint32_t> out;
  for (uint64_t i = 0; i < n; ++i) {
    if (index.tombstones[i] == 0 && in_degree[i] < kQuiverThinInDegree) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

// The last resort of link_unreachable_nodes, for the nodes its rounds left:
// each node still unreached, ascending, is appended to the row of the
// nearest node a walk toward it returns that has a free slot (else to the
// row of the node this pass linked last, when that row has room). No link
// evicts another, so every node reached stays reached, and a node linked
// here brings along every node it reaches.
uint64_t link_without_eviction(QuiverIndex& index, const std::vector<uint32_t>& unreached,
                               QuiverSearchScratch& scratch) {
  const uint64_t capacity = index.layer0_stride - 1;
  const auto has_room = [&](uint32_t s) {
    return std::min<uint64_t>(index.layer0[static_cast<size_t>(s) * index.layer0_stride], capacity) < capacity;
  };
  std::vector<uint64_t> reached = reached_from_entry(index);
  std::vector<uint32_t> queue;
  uint32_t spare = kQuiverEmptySlot;
  uint64_t links = 0;
  for (const uint32_t u : unreached) {
    if (reached[u >> 6] >> (u & 63) & 1) continue;
    const BqQueryCode query = bq_query_from_store(index.codes, u);
    const std::vector<QuiverCandidate> found =
        index.walk_layer0(query, index.entry_point, index.ef_construction, scratch);
    uint32_t source = kQuiverEmptySlot;
    for (const QuiverCandidate& c : found) {
      if (c.index != u && has_room(c.index)) {
        source = c.index;
        break;
      }
    }
    if (source == kQuiverEmptySlot && spare != kQuiverEmptySlot && has_room(spare)) source = spare;
    if (source == kQuiverEmptySlot) continue;
    index.add_layer0_in_edge(source, u);
    ++links;
    if (has_room(u)) spare = u;
    reach_from(index, u, reached, queue);
  }
  return links;
}

}  // namespace

void QuiverIndex::add_layer0_in_edge(uint32_t source, uint32_t u) {
  uint32_t* row = layer0.data() + static_cast<size_t>(source) * layer0_stride;
  const uint64_t capacity = layer0_stride - 1;
  const uint64_t degree = std::min<uint64_t>(row[0], capacity);
  if (degree < capacity) {
    row[degree + 1] = u;
    row[0] = static_cast<uint32_t>(degree + 1);
    return;
  }
  uint64_t farthest = 1;
  uint32_t worst = 0;
  for (uint64_t k = 1; k <= degree; ++k) {
    const uint32_t x = row[k];
    const uint32_t d = x < node_count ? bq_distance(codes, source, x, dim) : UINT32_MAX;
    if (d >= worst) {
      worst = d;
      farthest = k;
    }
  }
  row[farthest] = u;
}

std::vector<uint32_t> QuiverIndex::unreachable_live_nodes() const {
  if (node_count == 0) return {};
  return live_outside(*this, reached_from_entry(*this));
}

uint64_t QuiverIndex::link_unreachable_nodes() {
  if (node_count == 0) return 0;
  uint64_t links = 0;
  QuiverSearchScratch scratch;
  uint64_t previous = UINT64_MAX;
  std::vector<uint32_t> unreached;
  for (uint64_t round = 0;; ++round) {
    unreached = live_outside(*this, reached_from_entry(*this));
    if (unreached.empty()) return links;
    // Out of rounds, or the last round's links reached no more nodes than
    // their evictions cut off.
    if (round == kQuiverReachRounds || unreached.size() >= previous) break;
    previous = unreached.size();
    // The sources of the whole round first, on the graph as the round found
    // it: a walk from the entry visits only reached nodes, and its nearest
    // result is the source.
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    edges.reserve(unreached.size());
    for (const uint32_t u : unreached) {
      const BqQueryCode query = bq_query_from_store(codes, u);
      const std::vector<QuiverCandidate> found = walk_layer0(query, entry_point, ef_construction, scratch);
      if (found.empty()) continue;
      edges.emplace_back(found.front().index, u);
    }
    for (const auto& [source, u] : edges) add_layer0_in_edge(source, u);
    links += edges.size();
  }
  return links + link_without_eviction(*this, unreached, scratch);
}

uint64_t QuiverIndex::link_hard_to_find_nodes() {
  if (node_count == 0) return 0;
  const std::vector<uint32_t> checked = thin_live_nodes(*this);
  if (checked.empty()) return 0;
  // The source of each checked node's link, or kQuiverEmptySlot when its
  // walk returned it (or returned nothing).
  std::vector<uint32_t> source(checked.size());
  tbb::enumerable_thread_specific<QuiverSearchScratch> scratch;
  uint64_t links = 0;
  uint64_t previous = UINT64_MAX;
  for (uint64_t round = 0; round < kQuiverReachRounds; ++round) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, checked.size()), [&](const tbb::blocked_range<size_t>& r) {
      QuiverSearchScratch& s = scratch.local();
      for (size_t k = r.begin(); k < r.end(); ++k) {
        const uint32_t u = checked[k];
        const BqQueryCode query = bq_query_from_store(codes, u);
        const uint32_t start = greedy_descent(query, entry_point, max_level, 1);
        const std::vector<QuiverCandidate> found = walk_layer0(query, start, kQuiverFindWidth, s);
        const bool returned =
            std::any_of(found.begin(), found.end(), [&](const QuiverCandidate& c) { return c.index == u; });
        source[k] = returned || found.empty() ? kQuiverEmptySlot : found.front().index;
      }
    });
    uint64_t added = 0;
    for (size_t k = 0; k < checked.size(); ++k) {
      if (source[k] == kQuiverEmptySlot) continue;
      // Already linked from there: the walk held more nodes at its own
      // code's distance than its width (equal codes), and no link helps.
      const auto row = layer0_neighbors(source[k]);
      if (std::find(row.begin(), row.end(), checked[k]) != row.end()) continue;
      add_layer0_in_edge(source[k], checked[k]);
      ++added;
    }
    if (added == 0) break;
    links += added;
    // The links of this round evicted as many as the last round's added.
    if (added >= previous) break;
    previous = added;
  }
  return links;
}

}  // namespace zorvanedb
