// The rounds of the two reachability repairs stop once they stop making
// progress. Checked against a copy of the loops that ran every round until
// a round had nothing to link (at most kQuiverReachRounds): where the
// counts of those rounds fall strictly to zero, the repairs give the same
// graph; where they stall (equal codes at low dimensions), the repairs give
// the graph those loops had after the stalled round, and stop there.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "index/vector/bq_distance.hpp"
#include "index/vector/quiver.hpp"

namespace zorvanedb {
namespace {

// ---- the loops as they ran before the stall rules --------------------------------

std::vector<uint32_t> thin_live(const QuiverIndex& index) {
  const uint64_t n = index.node_count;
  std::vector<uint8_t> in_degree(n, 0);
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

// Runs at most `max_rounds` rounds; `added` receives each round's links.
uint64_t reference_find_links(QuiverIndex& index, uint64_t max_rounds, std::vector<uint64_t>& added_per_round) {
  if (index.node_count == 0) return 0;
  const std::vector<uint32_t> checked = thin_live(index);
  if (checked.empty()) return 0;
  std::vector<uint32_t> source(checked.size());
  QuiverSearchScratch s;
  uint64_t links = 0;
  for (uint64_t round = 0; round < max_rounds; ++round) {
    for (size_t k = 0; k < checked.size(); ++k) {
      const uint32_t u = checked[k];
      const BqQueryCode query = bq_query_from_store(index.codes, u);
      const uint32_t start = index.greedy_descent(query, index.entry_point, index.max_level, 1);
      const std::vector<QuiverCandidate> found = index.walk_layer0(query, start, kQuiverFindWidth, s);
      const bool returned =
          std::any_of(found.begin(), found.end(), [&](const QuiverCandidate& c) { return c.index == u; });
      source[k] = returned || found.empty() ? kQuiverEmptySlot : found.front().index;
    }
    uint64_t added = 0;
    for (size_t k = 0; k < checked.size(); ++k) {
      if (source[k] == kQuiverEmptySlot) continue;
      const auto row = index.layer0_neighbors(source[k]);
      if (std::find(row.begin(), row.end(), checked[k]) != row.end()) continue;
      index.add_layer0_in_edge(source[k], checked[k]);
      ++added;
    }
    if (added == 0) break;
    added_per_round.push_back(added);
    links += added;
  }
  return links;
}

// Runs at most `max_rounds` rounds; `unreached` receives the count each
// round started with, the last entry being 0 when the loop ran dry.
uint64_t reference_reach_links(QuiverIndex& index, uint64_t max_rounds, std::vector<uint64_t>& unreached_per_round) {
  if (index.node_count == 0) return 0;
  uint64_t links = 0;
  QuiverSearchScratch scratch;
  for (uint64_t round = 0; round < max_rounds; ++round) {
    const std::vector<uint32_t> unreached = index.unreachable_live_nodes();
    unreached_per_round.push_back(unreached.size());
    if (unreached.empty()) break;
    std::vector<std::pair<uint32_t, uint32_t>> edges;
    for (const uint32_t u : unreached) {
      const BqQueryCode query = bq_query_from_store(index.codes, u);
      const std::vector<QuiverCandidate> found =
          index.walk_layer0(query, index.entry_point, index.ef_construction, scratch);
      if (found.empty()) continue;
      edges.emplace_back(found.front().index, u);
    }
    for (const auto& [source, u] : edges) index.add_layer0_in_edge(source, u);
    links += edges.size();
  }
  return links;
}

// The rounds the stall rule lets run, from the counts of an unbounded run:
// up to and including the first round that linked no fewer than the one
// before.
uint64_t find_rounds_kept(const std::vector<uint64_t>& added) {
  for (size_t r = 1; r < added.size(); ++r) {
    if (added[r] >= added[r - 1]) return r + 1;
  }
  return added.size();
}

// Rounds that link, up to the first that starts with no fewer unreached
// nodes than the one before.
uint64_t reach_rounds_kept(const std::vector<uint64_t>& unreached) {
  for (size_t r = 0; r < unreached.size(); ++r) {
    if (unreached[r] == 0 || (r > 0 && unreached[r] >= unreached[r - 1])) return r;
  }
  return unreached.size();
}

bool strictly_falls(const std::vector<uint64_t>& counts) {
  for (size_t r = 1; r < counts.size(); ++r) {
    if (counts[r] >= counts[r - 1]) return false;
  }
  return true;
}

// ---- pre-repair graphs ---------------------------------------------------------

// Seeded Gaussian clusters; with `copies` > 1 each vector appears that many
// times in a row (duplicates, equal codes).
std::vector<float> clustered(uint64_t n, uint64_t dim, uint64_t clusters, float spread, uint64_t copies,
                             uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = g(rng);
  std::uniform_int_distribution<uint64_t> pick(0, clusters - 1);
  std::vector<float> out(n * dim);
  for (uint64_t i = 0; i < n; i += copies) {
    const uint64_t c = pick(rng);
    std::vector<float> v(dim);
    for (uint64_t j = 0; j < dim; ++j) v[j] = centres[c * dim + j] + spread * g(rng);
    for (uint64_t k = i; k < std::min(n, i + copies); ++k) std::copy(v.begin(), v.end(), out.begin() + k * dim);
  }
  return out;
}

// Nodes inserted one at a time with some deletes: inserts run no repair,
// so this is the graph a flush repairs.
QuiverIndex inserted(const std::vector<float>& vectors, uint64_t dim, uint32_t seed) {
  const uint64_t n = vectors.size() / dim;
  QuiverIndex index(dim, QuiverBuildParams{});
  std::mt19937_64 rng(seed);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t level_seed = (i + 1) * 0x9E3779B97F4A7C15ull;
    index.insert(std::span<const float>(vectors).subspan(i * dim, dim), i + 1, i, level_seed);
    if (i % 7 == 6) index.mark_deleted(1 + rng() % (i + 1));
  }
  return index;
}

// A built index that then loses in-edges: every sixth node (from a seeded
// offset) is taken out of every row and a few rows are cut to two entries,
// leaving nodes unreached and nodes thinly linked.
QuiverIndex damaged_build(const std::vector<float>& vectors, uint64_t dim, uint32_t seed) {
  const uint64_t n = vectors.size() / dim;
  std::vector<uint64_t> ids(n), slots(n);
  for (uint64_t i = 0; i < n; ++i) {
    ids[i] = i + 1;
    slots[i] = i;
  }
  QuiverIndex index(dim, QuiverBuildParams{});
  index.build_from_vectors(vectors, ids, slots);
  std::mt19937_64 rng(seed);
  const uint64_t offset = rng() % 6;
  for (uint64_t s = 0; s < n; ++s) {
    uint32_t* row = index.layer0.data() + s * index.layer0_stride;
    const uint64_t degree = std::min<uint64_t>(row[0], index.layer0_stride - 1);
    uint64_t kept = 0;
    for (uint64_t k = 1; k <= degree; ++k) {
      if (row[k] % 6 != offset || row[k] == index.entry_point) row[++kept] = row[k];
    }
    if (rng() % 10 == 0) kept = std::min<uint64_t>(kept, 2);
    for (uint64_t k = kept + 1; k <= degree; ++k) row[k] = kQuiverEmptySlot;
    row[0] = static_cast<uint32_t>(kept);
  }
  return index;
}

// ---- the comparison --------------------------------------------------------------

struct Outcome {
  std::vector<uint64_t> find_added;      // per round, unbounded loop
  std::vector<uint64_t> reach_unreached;  // per round start, unbounded loop
  uint64_t find_rounds_kept = 0;
  uint64_t reach_rounds_kept = 0;
  uint64_t unreached_after = 0;           // after the repairs
  uint64_t unreached_after_unbounded = 0;  // after the unbounded loops
};

// Runs both repairs on a copy of `before`, then the reference loops cut at
// the rounds the stall rules keep, and requires the same links and the same
// graph after each repair. Returns the counts; `repaired` receives the
// repaired index and `unbounded` the result of the unbounded loops.
Outcome compare_with_reference(const QuiverIndex& before, QuiverIndex& repaired, QuiverIndex& unbounded,
                               const std::string& label) {
  Outcome out;
  unbounded = before;
  reference_find_links(unbounded, kQuiverReachRounds, out.find_added);
  out.find_rounds_kept = find_rounds_kept(out.find_added);

  QuiverIndex expected = before;
  std::vector<uint64_t> ignored;
  const uint64_t expected_find = reference_find_links(expected, out.find_rounds_kept, ignored);
  repaired = before;
  EXPECT_EQ(repaired.link_hard_to_find_nodes(), expected_find) << label;
  EXPECT_EQ(repaired.layer0, expected.layer0) << label;

  QuiverIndex probe = expected;
  reference_reach_links(probe, kQuiverReachRounds, out.reach_unreached);
  out.reach_rounds_kept = reach_rounds_kept(out.reach_unreached);
  ignored.clear();
  const uint64_t expected_reach = reference_reach_links(expected, out.reach_rounds_kept, ignored);
  const uint64_t reach = repaired.link_unreachable_nodes();
  const bool ran_dry =
      out.reach_rounds_kept < out.reach_unreached.size() && out.reach_unreached[out.reach_rounds_kept] == 0;
  if (ran_dry) {
    EXPECT_EQ(reach, expected_reach) << label;
    EXPECT_EQ(repaired.layer0, expected.layer0) << label;
  } else {
    // Nodes were left: the last pass only appended links to the rows the
    // rounds left, at least one.
    EXPECT_GT(reach, expected_reach) << label;
    for (uint32_t s = 0; s < before.node_count; ++s) {
      const auto want = expected.layer0_neighbors(s);
      const auto got = repaired.layer0_neighbors(s);
      EXPECT_TRUE(got.size() >= want.size() && std::equal(want.begin(), want.end(), got.begin()))
          << label << " row " << s;
    }
  }
  // Every live node is reachable afterwards, whether the rounds settled or not.
  EXPECT_EQ(repaired.unreachable_live_nodes(), std::vector<uint32_t>{}) << label;

  ignored.clear();
  reference_reach_links(unbounded, kQuiverReachRounds, ignored);
  out.unreached_after = repaired.unreachable_live_nodes().size();
  out.unreached_after_unbounded = unbounded.unreachable_live_nodes().size();
  return out;
}

// What a default search's walk returns for each query code.
std::vector<std::vector<QuiverCandidate>> walks(const QuiverIndex& index, const std::vector<BqQueryCode>& queries) {
  QuiverSearchScratch s;
  std::vector<std::vector<QuiverCandidate>> out;
  for (const BqQueryCode& q : queries) {
    const uint32_t start = index.greedy_descent(q, index.entry_point, index.max_level, 1);
    out.push_back(index.walk_layer0(q, start, kQuiverFindWidth, s));
  }
  return out;
}

// At dimensions 8 to 128 the counts of both loops fall strictly to zero,
// so the repairs give exactly what the unbounded loops gave: rows, upper
// layers, entry and search results. Graphs from inserts and deletes and
// from damaged builds, on clustered data with and without duplicates.
TEST(QuiverReachRounds, ConvergingRepairsGiveTheGraphTheUnboundedLoopsGave) {
  struct Case {
    uint64_t dim, n, clusters, copies;
    float spread;
  };
  const Case cases[] = {{8, 2500, 20, 1, 0.3f},   {8, 2500, 20, 4, 0.3f},  {16, 3000, 30, 1, 0.35f},
                        {16, 3000, 30, 5, 0.2f},  {64, 2000, 20, 1, 0.3f}, {64, 2000, 10, 3, 0.1f},
                        {128, 1500, 15, 1, 0.3f}, {128, 1500, 8, 4, 0.2f}};
  bool several_rounds = false;
  tbb::task_arena arena(2);
  arena.execute([&] {
    for (const Case& c : cases) {
      for (const uint32_t seed : {1u, 2u, 3u}) {
        const auto vectors = clustered(c.n, c.dim, c.clusters, c.spread, c.copies, seed * 131 + c.dim);
        for (const bool from_inserts : {true, false}) {
          const std::string label = std::to_string(c.dim) + "/" + std::to_string(c.copies) + "/" +
                                    std::to_string(seed) + (from_inserts ? "/inserts" : "/damaged");
          const QuiverIndex before =
              from_inserts ? inserted(vectors, c.dim, seed) : damaged_build(vectors, c.dim, seed);
          QuiverIndex repaired(c.dim, QuiverBuildParams{});
          QuiverIndex reference(c.dim, QuiverBuildParams{});
          const Outcome o = compare_with_reference(before, repaired, reference, label);
          // Clustered data at dimension 8 and duplicates at 16 can stall too;
          // they are checked against the cut reference above. Every run whose
          // counts fall strictly must come out exactly as before.
          if (!strictly_falls(o.find_added) || !strictly_falls(o.reach_unreached)) continue;
          several_rounds = several_rounds || o.find_added.size() >= 2 || o.reach_unreached.size() >= 2;
          EXPECT_EQ(repaired.layer0, reference.layer0) << label;
          EXPECT_EQ(repaired.upper_layers, reference.upper_layers) << label;
          EXPECT_EQ(repaired.entry_point, reference.entry_point) << label;
          std::vector<BqQueryCode> queries;
          for (uint64_t i = 0; i < c.n; i += 97) queries.push_back(bq_query_from_store(reference.codes, i));
          EXPECT_EQ(walks(repaired, queries), walks(reference, queries)) << label;
        }
      }
    }
  });
  // Some converging case takes more than one round.
  EXPECT_TRUE(several_rounds);
}

// At dimensions 2 and 4 most codes are equal and neither repair settles:
// each stops at its stalled round, well before the unbounded loop's last,
// with the graph that loop had then (the unbounded loop left thousands of
// nodes unreached); the last pass then reaches every live node.
TEST(QuiverReachRounds, StalledRoundsStopEarlyAndLeaveNoNodeUnreached) {
  struct Case {
    uint64_t dim, n, clusters, copies;
    float spread;
  };
  const Case cases[] = {{2, 3000, 4, 1, 0.5f}, {2, 3000, 1, 3000, 0.0f}, {4, 4000, 10, 1, 1.0f},
                        {4, 3000, 3, 50, 0.3f}};
  tbb::task_arena arena(2);
  arena.execute([&] {
    for (const Case& c : cases) {
      const auto vectors = clustered(c.n, c.dim, c.clusters, c.spread, c.copies, static_cast<uint32_t>(c.n + c.dim));
      for (const bool from_inserts : {true, false}) {
        const std::string label =
            std::to_string(c.dim) + "/" + std::to_string(c.copies) + (from_inserts ? "/inserts" : "/damaged");
        const QuiverIndex before = from_inserts ? inserted(vectors, c.dim, 5) : damaged_build(vectors, c.dim, 5);
        QuiverIndex repaired(c.dim, QuiverBuildParams{});
        QuiverIndex unbounded(c.dim, QuiverBuildParams{});
        const Outcome o = compare_with_reference(before, repaired, unbounded, label);
        EXPECT_EQ(o.find_added.size(), kQuiverReachRounds) << label;
        EXPECT_LT(o.find_rounds_kept, o.find_added.size()) << label;
        EXPECT_LT(o.reach_rounds_kept, o.reach_unreached.size()) << label;
        EXPECT_GT(o.unreached_after_unbounded, 0u) << label;
        EXPECT_EQ(o.unreached_after, 0u) << label;
      }
    }
  });
}

}  // namespace
}  // namespace zorvanedb
