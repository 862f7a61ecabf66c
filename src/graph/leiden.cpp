/*
 * Groups the nodes of a weighted undirected graph into numbered communities. Both ways in, a
 * LeidenGraph or a store, lead to one LeidenInput: sorted nodes plus one largest weight per pair,
 * ordered by (a, b), an order that build_lists depends on. The main run turns it into a Level and
 * repeats local_moving, refine and aggregate, each round handing a smaller Level to the next.
 * Member lists carry the original ids through every level, so the last Level alone yields the
 * result. Centroids are a separate step on a finished result.
 */
#include "graph/leiden.hpp"

#include "graph/traversal_scratch.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

namespace zorvanedb {

namespace {

using Index = uint32_t;

// One level: per node its (neighbour, weight) list, ascending by neighbour
// (a self loop stands twice), its degree, the total T and member lists.
struct Level {
  // Holds n + 1 offsets: the list of node i is entries[start[i]] up to but not including
  // entries[start[i + 1]], so an isolated node has two equal offsets.
  std::vector<uint64_t> start;
  std::vector<std::pair<Index, double>> entries;
  // Sum of the node's list. A self loop counts twice and every other pair once at each end, so the
  // total is twice the sum of the pair weights.
  std::vector<double> degree;
  double total = 0.0;
  std::vector<std::vector<NodeId>> members;

  size_t size() const { return degree.size(); }
  std::span<const std::pair<Index, double>> of(size_t i) const {
    return {entries.data() + start[i], entries.data() + start[i + 1]};
  }
};

using Pair = LeidenPair;

// Lists from pairs in ascending (a, b) order: (b, w) for a, then (a, w) for
// b, or a second (a, w) for a self loop. Taking the pairs in order leaves
// every list ascending by neighbour already.
void build_lists(Level& level, size_t n, const std::vector<Pair>& pairs) {
  std::vector<uint64_t> count(n, 0);
  for (const Pair& p : pairs) {
    ++count[p.a];
    ++count[p.b];
  }
  level.start.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) level.start[i + 1] = level.start[i] + count[i];
  level.entries.resize(level.start[n]);
  // Next free slot of each list, advanced as entries are written. It is a copy because start must
  // keep the list bounds for of().
  std::vector<uint64_t> fill(level.start.begin(), level.start.end() - 1);
  for (const Pair& p : pairs) {
    level.entries[fill[p.a]++] = {p.b, p.w};
    // For a self loop both writes advance the same cursor, which gives the two entries. Pairs
    // (0,0,1) and (0,1,2) give start 0, 3, 4, node 0 the list (0,1), (0,1), (1,2) with degree 4,
    // node 1 the list (0,2) with degree 2, and total 6.
    level.entries[fill[p.b]++] = {p.a, p.w};
  }
  level.degree.assign(n, 0.0);
  level.total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double k = 0.0;
    for (const auto& e : level.of(i)) k += e.second;
    level.degree[i] = k;
    level.total += k;
  }
}

// Gains closer than this count as equal, so rounding noise alone does not decide a move.
constexpr double kEpsilon = 1e-12;
constexpr double kMinTotal = 2.220446049250313e-16;

// Local moving: up to `passes` passes over the nodes; returns the community
// of every node.
std::vector<Index> local_moving(const Level& level, uint64_t passes) {
  const size_t n = level.size();
  std::vector<Index> community(n);
  // Degree sum of each community. Every node starts alone, so it begins as a copy of the degrees.
  std::vector<double> total(level.degree);
  for (size_t i = 0; i < n; ++i) community[i] = static_cast<Index>(i);
  // Without weight there is nothing to gain and T could not serve as a divisor; the negated test
  // also catches NaN. Every node then stays alone.
  if (!(level.total > kMinTotal)) return community;
  const double T = level.total;
  // Weight from the current node to each community. These arrays are indexed by community and
  // shared by all nodes, so touched records which slots to reset.
  std::vector<double> sums(n, 0.0);
  std::vector<char> present(n, 0);
  std::vector<Index> touched;
  for (uint64_t pass = 0; pass < passes; ++pass) {
    bool moved = false;
    for (size_t i = 0; i < n; ++i) {
      touched.clear();
      for (const auto& [j, w] : level.of(i)) {
        if (j == i) continue;  // the self loop moves with the node
        const Index c = community[j];
        if (!present[c]) {
          present[c] = 1;
          touched.push_back(c);
        }
        sums[c] += w;
      }
      const Index old = community[i];
      const double k = level.degree[i];
      // The node leaves its community before the gains are compared; otherwise its own degree
      // would count against staying but not against moving.
      total[old] -= k;
      Index best = old;
      if (!touched.empty()) {
        // Ascending order makes the outcome of near ties independent of the order in which
        // neighbours were met.
        std::sort(touched.begin(), touched.end());
        // Gain of staying, the mark to beat. With two nodes joined by weight 1, T is 2: node 0
        // gets 0 for staying and 1 - 1 * 1 / 2 = 0.5 for community 1, so it moves. Node 1 then
        // gets 0.5 for staying and does not move.
        double best_gain = (present[old] ? sums[old] : 0.0) - total[old] * k / T;
        for (Index c : touched) {
          const double gain = sums[c] - total[c] * k / T;
          if (gain > best_gain + kEpsilon) {
            best = c;
            best_gain = gain;
          } else if (std::abs(gain - best_gain) <= kEpsilon && c < best) {
            best = c;
            best_gain = gain;
          }
        }
      }
      community[i] = best;
      total[best] += k;
      if (best != old) moved = true;
      // Clearing just the touched slots keeps the cost per node tied to its neighbours, not to n.
      for (Index c : touched) {
        sums[c] = 0.0;
        present[c] = 0;
      }
    }
    if (!moved) break;
  }
  return community;
}

// Refinement: the connected pieces (over entries with w > 0) of every
// community, numbered in the order of their smallest node index.
std::vector<Index> refine(const Level& level, const std::vector<Index>& community, size_t& parts) {
  constexpr Index kNone = UINT32_MAX;
  const size_t n = level.size();
  std::vector<Index> part(n, kNone);
  std::vector<Index> stack;
  Index next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (part[i] != kNone) continue;
    // Marked when pushed, not when popped, so a node enters the stack at most once.
    part[i] = next;
    stack.assign(1, static_cast<Index>(i));
    while (!stack.empty()) {
      const Index j = stack.back();
      stack.pop_back();
      for (const auto& [x, w] : level.of(j)) {
        // The search never leaves the community of i. If a community holds 0, 1 and 2 but only 0
        // and 1 are joined, the parts are 0, 0, 1.
        if (w > 0.0 && community[x] == community[i] && part[x] == kNone) {
          part[x] = next;
          stack.push_back(x);
        }
      }
    }
    ++next;
  }
  parts = next;
  return part;
}

// The next level: part r becomes node r; pair weights summed in the order
// (a ascending, list order), one entry of each self loop.
Level aggregate(const Level& level, const std::vector<Index>& part, size_t parts) {
  // One pair weight between two parts. The running order breaks sort ties, because std::sort is
  // not stable and a floating-point sum depends on the order of its terms.
  struct Term {
    Index a, b;
    uint64_t order;
    double w;
  };
  std::vector<Term> terms;
  uint64_t order = 0;
  for (size_t a = 0; a < level.size(); ++a) {
    bool self_seen = false;
    for (const auto& [b, w] : level.of(a)) {
      // Each pair stands in the lists of both ends, so it is taken from the lower end only; the
      // flag below does the same for the two entries of a self loop.
      if (b < a) continue;
      if (b == a) {
        if (self_seen) continue;
        self_seen = true;
      }
      const Index pa = part[a], pb = part[b];
      // Part numbers need not follow node order, hence min and max. A pair inside one part becomes
      // a self loop: two nodes joined by weight 3 merge into a node whose two entries of 3 give
      // degree 6, the sum of the old degrees.
      terms.push_back({std::min(pa, pb), std::max(pa, pb), order++, w});
    }
  }
  std::sort(terms.begin(), terms.end(), [](const Term& x, const Term& y) {
    if (x.a != y.a) return x.a < y.a;
    if (x.b != y.b) return x.b < y.b;
    return x.order < y.order;
  });
  std::vector<Pair> pairs;
  for (const Term& t : terms) {
    if (!pairs.empty() && pairs.back().a == t.a && pairs.back().b == t.b) {
      pairs.back().w += t.w;
    } else {
      pairs.push_back({t.a, t.b, 0.0 + t.w});
    }
  }
  Level next;
  build_lists(next, parts, pairs);
  next.members.resize(parts);
  for (size_t c = 0; c < level.size(); ++c) {
    // Ids are appended by node order of the old level, so the lists are not sorted here; the main
    // run sorts them at the end.
    auto& into = next.members[part[c]];
    into.insert(into.end(), level.members[c].begin(), level.members[c].end());
  }
  return next;
}

}  // namespace

// Replaces ids by their rank in the sorted node list and reduces the adjacency to one entry per
// pair. The iteration order of the hash map has no effect, since the pairs are fully sorted before
// repeats are dropped.
LeidenResult leiden_communities(const LeidenGraph& graph, const LeidenConfig& config) {
  LeidenInput input;
  std::vector<NodeId>& ids = input.nodes;
  ids = graph.nodes;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto index_of = [&](NodeId id) -> std::optional<Index> {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return std::nullopt;
    return static_cast<Index>(it - ids.begin());
  };

  // Undirected pair weights: the largest admitted weight of each pair.
  std::vector<Pair>& pairs = input.pairs;
  for (const auto& [u, list] : graph.adjacency) {
    auto iu = index_of(u);
    if (!iu) continue;
    for (const auto& [v, w] : list) {
      if (!std::isfinite(w) || !(w > 0.0f)) continue;
      auto iv = index_of(v);
      if (!iv) continue;
      pairs.push_back({std::min(*iu, *iv), std::max(*iu, *iv), static_cast<double>(w)});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
    if (x.a != y.a) return x.a < y.a;
    if (x.b != y.b) return x.b < y.b;
    return x.w > y.w;  // the largest weight first
  });
  // unique keeps the first of each run, which the sort made the largest weight. Records 0.5 one
  // way and 0.9 the other become (0,1,0.9), (0,1,0.5), and 0.9 stays.
  pairs.erase(std::unique(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) { return x.a == y.a && x.b == y.b; }),
              pairs.end());
  return leiden_communities(std::move(input), config);
}

LeidenInput leiden_input(const MemTableBase& store) {
  const FlatAdjacency& view = store.flat_adjacency();
  LeidenInput input;
  // Positions of the live nodes among themselves (narrow[0]).
  ScratchLease scratch;
  StampedSlots<uint32_t>& position = scratch->narrow[0];
  position.begin(view.size());
  std::vector<FlatAdjacency::Index> live;
  for (FlatAdjacency::Index i = 0; i < view.size(); ++i) {
    // A skipped node gets no position, and the position test in each_admitted then drops every
    // edge that points to it.
    if (!view.live(i)) continue;
    position.set(i, static_cast<uint32_t>(live.size()));
    live.push_back(i);
    input.nodes.push_back(view.id(i));
  }
  // Pairs bucketed by their smaller end (a counting sort), then each bucket
  // by (b, largest weight first), one pair kept per (a, b).
  const size_t n = live.size();
  std::vector<uint64_t> start(n + 1, 0);
  // Run twice, first to count and then to place. Both runs must admit the same records, or the
  // second would write outside the buckets sized by the first.
  auto each_admitted = [&](auto&& f) {
    for (size_t a = 0; a < n; ++a) {
      const auto targets = view.out_nodes(live[a]);
      const auto weights = view.out_weights(live[a]);
      for (size_t k = 0; k < targets.size(); ++k) {
        if (!std::isfinite(weights[k]) || !(weights[k] > 0.0f) || !position.has(targets[k])) continue;
        const uint32_t b = position.get(targets[k]);
        f(std::min<uint32_t>(static_cast<uint32_t>(a), b), std::max<uint32_t>(static_cast<uint32_t>(a), b),
          static_cast<double>(weights[k]));
      }
    }
  };
  // Counts go one slot up so that the running sum turns them into bucket starts: counts 2, 0, 1
  // become 0, 2, 2, 3.
  each_admitted([&](uint32_t a, uint32_t, double) { ++start[a + 1]; });
  for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<Pair> bucketed(start[n]);
  {
    std::vector<uint64_t> fill(start.begin(), start.end() - 1);
    each_admitted([&](uint32_t a, uint32_t b, double w) { bucketed[fill[a]++] = {a, b, w}; });
  }
  input.pairs.reserve(bucketed.size());
  for (size_t a = 0; a < n; ++a) {
    auto first = bucketed.begin() + static_cast<std::ptrdiff_t>(start[a]);
    auto last = bucketed.begin() + static_cast<std::ptrdiff_t>(start[a + 1]);
    std::sort(first, last, [](const Pair& x, const Pair& y) { return x.b != y.b ? x.b < y.b : x.w > y.w; });
    for (auto it = first; it != last; ++it) {
      // Compares with the previous record in the bucket, kept or not, so a run of any length
      // leaves just its first and heaviest record.
      if (it != first && it->b == (it - 1)->b) continue;
      input.pairs.push_back(*it);
    }
  }
  return input;
}

LeidenResult leiden_communities(LeidenInput input, const LeidenConfig& config) {
  LeidenResult result;
  const std::vector<NodeId>& ids = input.nodes;
  if (ids.empty()) return result;
  const size_t n = ids.size();
  Level level;
  build_lists(level, n, input.pairs);
  input.pairs = {};
  level.members.resize(n);
  for (size_t i = 0; i < n; ++i) level.members[i] = {ids[i]};

  // One number bounds both the levels and the passes within a level, and 0 still gives one round.
  const uint64_t rounds = std::max<uint64_t>(config.max_iterations, 1);
  for (uint64_t round = 0; round < rounds; ++round) {
    const std::vector<Index> community = local_moving(level, rounds);
    size_t parts = 0;
    const std::vector<Index> part = refine(level, community, parts);
    // As many parts as nodes means nothing merged, so another round would start from the same
    // level.
    if (parts == level.size()) break;
    level = aggregate(level, part, parts);
    if (parts < 2) break;
  }

  std::vector<std::vector<NodeId>> kept;
  for (auto& members : level.members) {
    if (members.size() < config.min_community_size) continue;
    // Must come before the sort of kept, which reads front() as the smallest member. Every part
    // holds at least one node, so front() exists even when the minimum size is 0.
    std::sort(members.begin(), members.end());
    kept.push_back(std::move(members));
  }
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.front() < y.front(); });
  // Numbers start at 1 and equal the position plus 1, which the centroid step relies on to match
  // its keys.
  for (size_t c = 0; c < kept.size(); ++c) {
    const auto number = static_cast<uint32_t>(c + 1);
    result.community_sizes[number] = kept[c].size();
    for (NodeId id : kept[c]) result.node_community[id] = number;
  }
  result.num_clusters = static_cast<uint32_t>(kept.size());
  result.communities = std::move(kept);
  return result;
}

void leiden_community_centroids(LeidenResult& result, const HashMap<NodeId, std::vector<float>>& vectors,
                                uint64_t dim) {
  for (size_t c = 0; c < result.communities.size(); ++c) {
    std::vector<double> sum;
    uint64_t count = 0;
    for (NodeId id : result.communities[c]) {
      auto it = vectors.find(id);
      if (it == vectors.end()) continue;
      if (sum.empty()) sum.assign(dim, 0.0);
      const size_t len = std::min<size_t>(it->second.size(), dim);
      // A vector shorter than dim adds nothing to the remaining elements but still counts in the
      // divisor: with dim 3, (1,2,3) and (3) give (2, 1, 1.5).
      for (size_t i = 0; i < len; ++i) sum[i] += static_cast<double>(it->second[i]);
      ++count;
    }
    if (count == 0) continue;
    std::vector<float> centroid(sum.size());
    for (size_t i = 0; i < sum.size(); ++i) centroid[i] = static_cast<float>(sum[i] / static_cast<double>(count));
    result.centroids[static_cast<uint32_t>(c + 1)] = std::move(centroid);
  }
}

}  // namespace zorvanedb
