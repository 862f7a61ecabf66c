/*
 * Tests the construction of the QuIVer graph from its small pieces up to search quality. Level
 * draws, random candidates, lock slots and neighbour selection are pinned to fixed values first.
 * Whole builds are then compared with ReferenceBuild, a plain one-thread construction over the
 * same codes, followed by the two repairs in the order the build uses. Further tests cover the
 * validator's messages, the profiler's log events and recall against exact cosine. Counters such
 * as last_build_find_links describe the latest build, so they have to be read before the next one;
 * environment switches are set through ScopedEnv around a build.
 */
#include "index/vector/quiver_build.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "index/vector/cosine.hpp"
#include "index/vector/quiver.hpp"
#include "index/vector/quiver_profile.hpp"
#include "index/vector/quiver_thread_search.hpp"
#include "index/vector/vector_switches.hpp"

namespace zorvanedb {
namespace {

const QuiverBuildParams kParams{};

// Seeded clustered Gaussian vectors: `clusters` standard-normal centres, each
// point its centre plus standard-normal noise.
std::vector<float> clustered(uint64_t n, uint64_t dim, uint64_t clusters, uint32_t seed) {
  // The centres are drawn first and the points after them from one generator, so points from a
  // single call share their clusters. A second call with another seed would have other centres.
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * dim);
  for (auto& c : centres) c = g(rng);
  std::uniform_int_distribution<uint64_t> pick(0, clusters - 1);
  std::vector<float> out(n * dim);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t c = pick(rng);
    for (uint64_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + g(rng);
  }
  return out;
}

// Ids start at 1, so an id never equals its node's index and a mix-up of the two shows.
std::vector<uint64_t> ids_for(uint64_t n) {
  std::vector<uint64_t> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = i + 1;
  return ids;
}

// Slots are multiples of 3, which sets them apart from both index and id for nodes after the
// first.
std::vector<uint64_t> slots_for(uint64_t n) {
  std::vector<uint64_t> slots(n);
  for (uint64_t i = 0; i < n; ++i) slots[i] = i * 3;
  return slots;
}

// The vector count follows from the length, so the input must hold whole vectors of dim floats.
QuiverIndex build(const std::vector<float>& vectors, uint64_t dim) {
  const uint64_t n = vectors.size() / dim;
  QuiverIndex index(dim, kParams);
  index.build_from_vectors(vectors, ids_for(n), slots_for(n));
  return index;
}

// Restores an environment variable on scope exit.
class ScopedEnv {
 public:
  // A null value means the variable is removed for the scope. The old value is copied into a
  // string before the change, because setenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the saved value, or removes the variable if it was unset before. The environment
  // belongs to the whole process, so no other thread should read or change it meanwhile.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass constants.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(QuiverBuildPieces, LevelDraws) {
  const auto levels = draw_build_levels(60, 1.0 / std::log(16.0));
  std::vector<uint64_t> ones;
  for (uint64_t i = 0; i < levels.size(); ++i) {
    EXPECT_LE(levels[i], 1u) << i;
    if (levels[i] == 1) ones.push_back(i);
  }
  // The exact positions pin the random sequence: a different generator, seed or order of draws
  // would move them and change the levels of built indexes.
  EXPECT_EQ(ones, (std::vector<uint64_t>{20, 31, 32, 43, 47, 55}));
  // The same prefix for every build size.
  const auto longer = draw_build_levels(1000, 1.0 / std::log(16.0));
  EXPECT_TRUE(std::equal(levels.begin(), levels.end(), longer.begin()));
}

TEST(QuiverBuildPieces, RandomCandidatesAndLocks) {
  // The arguments are node, node count and number of draws. Two nodes give unrelated lists, and a
  // repeated call for the same node must give the same one.
  EXPECT_EQ(build_random_candidates(1, 1000, 5), (std::vector<uint32_t>{849, 446, 268, 506, 488}));
  EXPECT_EQ(build_random_candidates(2, 1000, 5), (std::vector<uint32_t>{783, 736, 812, 483, 975}));
  // Draws equal to the node itself are dropped (with n = 1 every draw is 0).
  EXPECT_TRUE(build_random_candidates(0, 1, 128).empty());

  const NodeLockTable locks(100, 32);
  EXPECT_EQ(locks.size(), 2048u);
  // The expected slots agree with node * 1045 modulo the table size of 2048: node 2 gives 2090 -
  // 2048 = 42, and node 3 gives 3135 - 2048 = 1087. Neighbouring nodes thus land far apart.
  EXPECT_EQ(locks.slot(0), 0u);
  EXPECT_EQ(locks.slot(1), 1045u);
  EXPECT_EQ(locks.slot(2), 42u);
  EXPECT_EQ(locks.slot(3), 1087u);
  // In these samples the size is the next power of two, held between 2048 and 65536: 100 is raised
  // to 2048, 5000 becomes 8192, and a million nodes stay at 65536.
  EXPECT_EQ(NodeLockTable::size_for(100, 32), 2048u);
  EXPECT_EQ(NodeLockTable::size_for(2049, 32), 4096u);
  EXPECT_EQ(NodeLockTable::size_for(5000, 32), 8192u);
  EXPECT_EQ(NodeLockTable::size_for(1000000, 32), 65536u);
}

TEST(QuiverBuildPieces, SelectNeighborsAlpha) {
  // dim 64, every strong bit set, so bq_distance = 8 * sign Hamming distance:
  // base 0 (no sign bit), s = 1 (bit 0), c = 2 (bits 0, 1), e = 3 (bits 10..12),
  // f = 4 (bits 10..15).
  // D(0,s) = 8, D(0,c) = 16, D(0,e) = 24, D(0,f) = 48, D(c,s) = 8, D(e,s) = 32,
  // D(f,s) = 56.
  const Bq2Store store =
      Bq2Store::from_planes({0, 0b1, 0b11, 0x1C00, 0xFC00}, std::vector<uint64_t>(5, ~uint64_t{0}), 1);
  // Turns a list of node numbers into candidates carrying their distance to base 0. The order of
  // the list is kept, because selection walks it as given.
  auto cand = [&](std::vector<uint32_t> list) {
    std::vector<BqCandidate> out;
    for (uint32_t c : list) out.push_back({bq_distance(store, 0, c, 64), c});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> list;
    uint64_t limit;
    float alpha;
    std::vector<uint32_t> expected;
  };
  // Wherever the limit allows a choice, s comes first: it is the first candidate that is not the
  // base, and nothing is selected yet that could reject it. The later entries are then judged
  // against s and whatever followed it.
  const Case cases[] = {
      {"limit 0", {1, 2}, 0, 1.2f, {}},
      {"base never selected", {0, 1, 0}, 3, 1.2f, {1}},
      {"alpha * d equal to the distance is accepted", {1, 2, 3}, 2, 0.5f, {1, 2}},  // 16 * 0.5 == 8
      {"strictly greater is rejected", {1, 2, 3}, 2, 0.75f, {1, 3}},                // 12 > 8; 18 < 32
      {"fill pass adds the rejected in list order", {1, 2, 3}, 3, 0.75f, {1, 3, 2}},
      {"stops at the limit", {1, 2, 3}, 1, 1.2f, {1}},
      // 48 * 1.2 > 56 rejects f in the alpha pass, but f is no farther from
      // the base than from s (48 <= 56), so it comes before the fill; c is
      // closer to s than to the base and only fills.
      {"alpha above 1: undominated candidates before the fill", {1, 2, 4}, 3, 1.2f, {1, 4, 2}},
      {"alpha above 1: the plain pass stops at the limit", {1, 2, 4}, 2, 1.2f, {1, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_neighbors_alpha(store, 0, cand(c.list), c.limit, 64, c.alpha), c.expected) << c.name;
  }
}

TEST(QuiverBuild, OneAndTwoNodes) {
  QuiverIndex one(4, kParams);
  one.build_from_vectors(std::vector<float>{1, 2, 3, 4}, std::vector<uint64_t>{42}, std::vector<uint64_t>{7});
  ASSERT_EQ(one.size(), 1u);
  // The first word of a row is its neighbour count. A single node has nobody to link to, so the
  // count is 0.
  EXPECT_EQ(one.layer0_row(0)[0], 0u);
  EXPECT_EQ(one.entry_point, 0u);
  EXPECT_EQ(one.index_of(42), 0u);
  EXPECT_EQ(one.slot_indices, (std::vector<uint64_t>{7}));

  QuiverIndex two(4, kParams);
  two.build_from_vectors(std::vector<float>{1, 2, 3, 4, -1, 2, 0, 1}, std::vector<uint64_t>{5, 6},
                         std::vector<uint64_t>{0, 1});
  // Inserting node 1 links it to node 0, and the reverse edge fills the row of node 0, so each
  // sees the other.
  EXPECT_EQ(std::vector<uint32_t>(two.layer0_neighbors(1).begin(), two.layer0_neighbors(1).end()),
            (std::vector<uint32_t>{0}));
  EXPECT_EQ(std::vector<uint32_t>(two.layer0_neighbors(0).begin(), two.layer0_neighbors(0).end()),
            (std::vector<uint32_t>{1}));
  // The row of node 0 reads count 1, neighbour 1, then the empty marker: unused slots must not
  // look like a link to a node.
  EXPECT_EQ(two.layer0_row(0)[2], kQuiverEmptySlot);
}

TEST(QuiverBuild, StateAfterBuild) {
  const auto vectors = clustered(700, 32, 5, 1);
  QuiverIndex index(32, kParams);
  // Pre-existing junk is replaced entirely.
  index.upper_layers.assign(2, {});
  // Stale values that a build adding to existing state, instead of resetting it, would leave
  // behind.
  index.max_level = 2;
  index.dirty_count = 9;
  std::vector<uint64_t> ids = ids_for(700);
  // Positions 0 and 699 now share id 1. Both nodes stay in the graph, and the lookup by id leads
  // to the later one.
  ids[699] = 1;  // a repeated id keeps its last position
  index.build_from_vectors(vectors, ids, slots_for(700));
  EXPECT_EQ(index.size(), 700u);
  EXPECT_EQ(index.max_level, 0u);
  EXPECT_TRUE(index.upper_layers.empty());
  EXPECT_EQ(index.dirty_count, 0u);
  EXPECT_EQ(index.entry_point, 0u);
  EXPECT_EQ(index.index_of(1), 699u);
  // The drawn levels are still recorded per node although no upper layer is built: max_level stays
  // 0 and upper_layers stays empty.
  EXPECT_EQ(index.node_max_layer, draw_build_levels(700, index.level_multiplier));
  EXPECT_EQ(index.codes.size(), 700u);
  EXPECT_EQ(std::count(index.tombstones.begin(), index.tombstones.end(), 0), 700);
  // At most M0 per row, but for the in-edges the two repairs added.
  uint64_t above = 0;
  // Adds up what each row holds beyond m0. Taking the maximum first keeps the unsigned subtraction
  // from wrapping: with m0 = 32, a count of 20 adds 0 and a count of 35 adds 3.
  for (uint32_t i = 0; i < 700; ++i) above += std::max<uint64_t>(index.layer0_row(i)[0], index.m0) - index.m0;
  EXPECT_LE(above, last_build_find_links() + last_build_reach_links());
  EXPECT_TRUE(index.unreachable_live_nodes().empty());
  EXPECT_FALSE(layer0_fault(index.size(), index.layer0_stride, index.layer0).has_value());
}

TEST(QuiverBuild, FiveThousandNodesPassValidation) {
  // The switch has to be set before the build and stay set during it. The test then runs the same
  // check itself, so it would notice a fault even if the build let it pass.
  ScopedEnv validate(kLayer0ValidateEnv, "1");
  const QuiverIndex index = build(clustered(5000, 48, 20, 2), 48);
  const auto fault = layer0_fault(index.size(), index.layer0_stride, index.layer0);
  EXPECT_FALSE(fault.has_value()) << *fault;
  // Counts the nodes with at least one neighbour; being sound is not enough, since a graph of
  // empty rows would pass the check above.
  uint64_t linked = 0;
  for (uint32_t i = 0; i < index.size(); ++i) linked += index.layer0_row(i)[0] > 0;
  EXPECT_EQ(linked, index.size());
}

TEST(QuiverBuild, ValidationReportsTheReachabilityRepair) {
  ScopedEnv validate(kLayer0ValidateEnv, "1");
  // Capturing starts before the build, and the events already held are thrown away, so the counts
  // below belong to this build alone.
  log::install_capture_for_tests("zorvanedb::index::quiver=info");
  (void)log::take_captured_for_tests();
  const QuiverIndex index = build(clustered(3000, 16, 30, 16), 16);
  const std::string expected =
      "QuIVer 第0层可达性修复 (QuIVer layer 0 reachability repair): " + std::to_string(last_build_reach_links()) +
      " 条入边";
  const std::string expected_find = "QuIVer 第0层可查找性修复 (QuIVer layer 0 findability repair): " +
                                    std::to_string(last_build_find_links()) + " 条入边";
  // Both repair lines are expected exactly once, with the counts of this build, and nothing may be
  // logged as a warning.
  uint64_t reports = 0, find_reports = 0, warnings = 0;
  for (const auto& e : log::take_captured_for_tests()) {
    reports += e.message == expected;
    find_reports += e.message == expected_find;
    warnings += e.level == log::Level::Warn;
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(find_reports, 1u);
  EXPECT_EQ(warnings, 0u);
  EXPECT_TRUE(index.unreachable_live_nodes().empty());
}

// ---- the one-thread build against a plain reference ---------------------------------

// The documented build on one thread, written plainly: rows as vectors,
// ordered sets for the heaps, the portable weighted kernel for every
// distance, neighbour selection pass by pass. Returns layer 0 as the index
// stores it (before the reachability repair).
class ReferenceBuild {
 public:
  // The codes are held by reference and must outlive the object. Members are initialised in
  // declaration order, so n_ has to stay declared before rows_, which is sized from it.
  ReferenceBuild(const Bq2Store& codes, uint64_t dim, uint64_t m0, uint64_t ef, float alpha)
      : codes_(codes), dim_(dim), m0_(m0), ef_(ef), alpha_(alpha), n_(codes.size()), rows_(n_) {}

  // Inserts the nodes in index order: search, add random candidates, select, then add reverse
  // edges. A final pass trims long rows, and the result is laid out as flat words.
  std::vector<uint32_t> run() {
    // Rows may grow to twice m0 before they are cut back, so a row is not reselected at each new
    // in-edge. With m0 = 32 the limit is 64.
    const uint64_t capacity = 2 * m0_;
    // Node 0 is the start of every search and has nothing to link to yet; it gets its edges as
    // reverse edges from later nodes.
    for (uint32_t i = 1; i < n_; ++i) {
      std::vector<BqCandidate> list;
      for (const uint32_t r : search(i)) {
        // Random candidates come from the whole index range, so an earlier node may have linked to
        // i already and the search can then meet i itself.
        if (r != i) list.push_back({d(i, r), r});
      }
      // At least twice m0 draws, otherwise ef capped at 128. With m0 = 80 that is 160, whatever ef
      // is.
      const uint64_t draws = std::max<uint64_t>(std::min<uint64_t>(ef_, 128), 2 * m0_);
      for (const uint32_t c : build_random_candidates(i, n_, draws)) list.push_back({d(i, c), c});
      dedup_sort(list);
      if (list.empty()) list.push_back({d(i, 0), 0});
      // The row is replaced, not extended: an in-edge an earlier node left here survives only if
      // the selection picks that node again.
      rows_[i] = select(i, list);
      // Selection never returns the base, so s differs from i and changing row s leaves the row
      // being iterated alone.
      for (const uint32_t s : rows_[i]) {
        std::vector<uint32_t>& row = rows_[s];
        if (std::find(row.begin(), row.end(), i) != row.end()) continue;
        if (row.size() < capacity) {
          row.push_back(i);
          continue;
        }
        // The full row and the newcomer compete for at most m0 places, so the row shrinks and i
        // itself may be turned down.
        reselect(s, i);
      }
    }
    for (uint32_t i = 0; i < n_; ++i) {
      // Rows that ended between m0 and the capacity are cut to m0. No reverse edges are added
      // here, so the order of the nodes does not matter.
      if (rows_[i].size() > m0_) reselect(i, std::nullopt);
    }
    // A row is one count word followed by capacity slots, preset to the empty marker. With a
    // capacity of 64 the stride is 65, and row 2 starts at word 130.
    std::vector<uint32_t> words(n_ * (capacity + 1), kQuiverEmptySlot);
    for (uint64_t i = 0; i < n_; ++i) {
      words[i * (capacity + 1)] = static_cast<uint32_t>(rows_[i].size());
      std::copy(rows_[i].begin(), rows_[i].end(), words.begin() + static_cast<ptrdiff_t>(i * (capacity + 1) + 1));
    }
    return words;
  }

 private:
  uint32_t d(uint32_t a, uint32_t b) const {
    return bq_distance_portable(codes_.sign(a), codes_.strong(a), codes_.sign(b), codes_.strong(b), dim_);
  }

  // Layer-0 beam search from node 0 by the weighted distance to node q.
  std::vector<uint32_t> search(uint32_t q) const {
    // The beam holds at least one result and no more than there are nodes: an ef of 200 over 2
    // nodes gives a width of 2.
    const size_t width = std::min<uint64_t>(std::max<uint64_t>(ef_, 1), n_);
    std::vector<bool> seen(n_);
    // Pairs sort by distance and then by index, so equal distances are settled by the lower index
    // and the walk is repeatable.
    std::set<std::pair<float, uint32_t>> candidates, results;
    seen[0] = true;
    candidates.insert({static_cast<float>(d(0, q)), 0});
    results.insert({static_cast<float>(d(0, q)), 0});
    while (!candidates.empty()) {
      const auto c = *candidates.begin();
      candidates.erase(candidates.begin());
      // Once the beam is full, a nearest open candidate farther than the worst result ends the
      // walk. One at the same distance is still expanded.
      if (results.size() >= width && c.first > results.rbegin()->first) break;
      for (const uint32_t x : rows_[c.second]) {
        if (seen[x]) continue;
        // Marked before its distance is tested, so a node turned down here is not looked at again
        // from another row.
        seen[x] = true;
        const float dx = static_cast<float>(d(x, q));
        // A full beam takes strictly closer nodes only; at an equal distance the newcomer is
        // dropped even if its index is lower.
        if (results.size() >= width && !(dx < results.rbegin()->first)) continue;
        candidates.insert({dx, x});
        results.insert({dx, x});
        // Only the results are trimmed. The evicted node stays among the candidates until it is
        // expanded or the stop test ends the walk.
        if (results.size() > width) results.erase(std::prev(results.end()));
      }
    }
    std::vector<uint32_t> out;
    for (const auto& r : results) out.push_back(r.second);
    return out;
  }

  static void dedup_sort(std::vector<BqCandidate>& list) {
    // Duplicates arise when a random candidate was also found by the search. They carry the same
    // distance to the same base, so it does not matter which is kept.
    std::map<uint32_t, uint32_t> by_index;
    for (const BqCandidate& c : list) by_index.emplace(c.index, c.distance);
    list.clear();
    for (const auto& [index, distance] : by_index) list.push_back({distance, index});
    // Index breaks ties, which makes the order total and independent of how the list was put
    // together.
    std::sort(list.begin(), list.end(), [](const BqCandidate& a, const BqCandidate& b) {
      return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
    });
  }

  std::vector<uint32_t> select(uint32_t base, const std::vector<BqCandidate>& list) const {
    std::vector<uint32_t> selected;
    auto taken = [&](uint32_t x) { return std::find(selected.begin(), selected.end(), x) != selected.end(); };
    auto dominated = [&](const BqCandidate& c, float scale) {
      for (const uint32_t s : selected) {
        // A selected neighbour s rejects c when c, scaled, is farther from the base than from s.
        // With distance 16 to the base, 8 to s and scale 0.75, 12 > 8 rejects; with 0.5 both sides
        // are 8 and c stays.
        if (static_cast<float>(c.distance) * scale > static_cast<float>(d(c.index, s))) return true;
      }
      return false;
    };
    // Walks the list in order and tests each candidate against everything selected so far,
    // including the picks of an earlier pass.
    auto pass = [&](float scale) {
      for (const BqCandidate& c : list) {
        if (selected.size() >= m0_) break;
        if (c.index != base && !taken(c.index) && !dominated(c, scale)) selected.push_back(c.index);
      }
    };
    pass(alpha_);
    // With alpha at or below 1 this pass could add nothing: a candidate that passes at factor 1
    // has already passed at the smaller one.
    if (alpha_ > 1.0f) pass(1.0f);
    // Places still free go to rejected candidates, nearest first, so a row stays short of m0 only
    // when the list runs out.
    for (const BqCandidate& c : list) {
      if (selected.size() >= m0_) break;
      if (c.index != base && !taken(c.index)) selected.push_back(c.index);
    }
    return selected;
  }

  // Row s chosen again from its entries (and `extra`).
  void reselect(uint32_t s, std::optional<uint32_t> extra) {
    std::vector<uint32_t> entries = rows_[s];
    // The newcomer is added once, so a row that already lists it does not grow.
    if (extra && std::find(entries.begin(), entries.end(), *extra) == entries.end()) entries.push_back(*extra);
    std::vector<BqCandidate> list;
    for (const uint32_t x : entries) {
      if (x != s) list.push_back({d(s, x), x});
    }
    dedup_sort(list);
    rows_[s] = select(s, list);
  }

  const Bq2Store& codes_;
  uint64_t dim_, m0_, ef_;
  float alpha_;
  uint64_t n_;
  // Neighbours per node while building, without count word or padding; run() adds those at the
  // end.
  std::vector<std::vector<uint32_t>> rows_;
};

// On one thread the build is the reference, word for word, and then the
// two repairs. Rows of the default M hold up to 64 entries; an M of 32 fills
// rows of 128, the longest the search's batched row test takes, and an M of
// 40 gives rows of up to 160, which it leaves to the plain marking.
TEST(QuiverBuild, OneThreadBuildIsTheReferenceThenTheRepair) {
  struct Case {
    uint64_t n, dim, clusters, m;
  };
  const uint64_t m = kParams.m;
  for (const Case& c : {Case{1, 8, 1, m}, Case{2, 8, 1, m}, Case{300, 16, 4, m}, Case{1200, 70, 10, m},
                        Case{900, 128, 12, m}, Case{700, 384, 8, m}, Case{600, 768, 6, m}, Case{800, 100, 10, 32},
                        Case{700, 128, 6, 40}}) {
    const auto vectors = clustered(c.n, c.dim, c.clusters, static_cast<uint32_t>(c.dim + c.n));
    // One worker makes the order of insertions fixed. With more, a search could read rows in a
    // different state from run to run, and no word-for-word comparison would hold.
    tbb::task_arena arena(1);
    arena.execute([&] {
      QuiverBuildParams params = kParams;
      params.m = c.m;
      QuiverIndex built(c.dim, params);
      built.build_from_vectors(vectors, ids_for(c.n), slots_for(c.n));
      // The copy brings codes, ids and parameters along. Only its layer 0 is replaced by the
      // reference, and the index's own repairs are then run on it.
      QuiverIndex expected = built;
      const std::vector<uint32_t> reference =
          ReferenceBuild(built.codes, c.dim, built.m0, built.ef_construction, built.alpha).run();
      expected.layer0.assign(reference.begin(), reference.end());
      // Findability comes first, then reachability. The second repair works on the edges the first
      // one added, so swapping them could give other counts and other rows.
      const uint64_t find_links = expected.link_hard_to_find_nodes();
      EXPECT_EQ(find_links, last_build_find_links()) << c.dim;
      const uint64_t links = expected.link_unreachable_nodes();
      EXPECT_EQ(links, last_build_reach_links()) << c.dim;
      EXPECT_EQ(built.layer0, expected.layer0) << c.n << " x " << c.dim << " M " << c.m;
    });
  }
}

TEST(QuiverBuild, OneThreadIsAFunctionOfTheInput) {
  const uint64_t dim = 40, n = 1500;
  const auto vectors = clustered(n, dim, 8, 3);
  tbb::task_arena arena(1);
  arena.execute([&] {
    const QuiverIndex a = build(vectors, dim);
    const QuiverIndex b = build(vectors, dim);
    EXPECT_EQ(a.layer0, b.layer0);
    // The entry over ready-made codes gives the same index.
    Bq2Store codes(bq_words_per_code(dim));
    // Codes are pushed in node order, since position i of the store has to belong to ids[i].
    for (uint64_t i = 0; i < n; ++i) codes.push(std::span<const float>(vectors).subspan(i * dim, dim));
    QuiverIndex c(dim, kParams);
    c.build_from_signatures(ids_for(n), slots_for(n), std::move(codes));
    EXPECT_EQ(a.layer0, c.layer0);
    EXPECT_EQ(a.codes.sign_plane(), c.codes.sign_plane());
    EXPECT_EQ(a.codes.strong_plane(), c.codes.strong_plane());
    EXPECT_EQ(a.node_max_layer, c.node_max_layer);
    EXPECT_EQ(a.external_ids, c.external_ids);
  });
}

TEST(QuiverBuild, EagerModeLeavesTheFinalPassNothing) {
  const auto vectors = clustered(2000, 32, 3, 4);
  {
    // The inner block ends the eager setting before the second build reads the variable. In this
    // mode rows are kept short while building, so the final pass has none to reselect.
    ScopedEnv eager(kEagerPruneEnv, "1");
    const QuiverIndex index = build(vectors, 32);
    EXPECT_EQ(last_build_final_pass_reselects(), 0u);
    EXPECT_FALSE(layer0_fault(index.size(), index.layer0_stride, index.layer0).has_value());
  }
  // The default mode lets rows grow to 64 and trims them at the end.
  ScopedEnv eager(kEagerPruneEnv, "true");
  // The word true does not turn eager mode on, so rows grow past m0 and the final pass has work.
  build(vectors, 32);
  EXPECT_GT(last_build_final_pass_reselects(), 0u);
}

TEST(QuiverBuild, LengthChecksStop) {
  // Two ids at dimension 4 need 8 floats, and 7 are given. The expected text is a regular
  // expression, hence the escaped star.
  EXPECT_DEATH(
      {
        QuiverIndex index(4, kParams);
        index.build_from_vectors(std::vector<float>(7), std::vector<uint64_t>{1, 2}, std::vector<uint64_t>{0, 1});
      },
      "not n \\* dim floats");
  EXPECT_DEATH(
      {
        QuiverIndex index(4, kParams);
        index.build_from_vectors(std::vector<float>(8), std::vector<uint64_t>{1, 2}, std::vector<uint64_t>{0});
      },
      "differ in length");
  // The store holds one code for two ids; building from ready-made codes has to check their number
  // because no vectors are there to compare.
  EXPECT_DEATH(
      {
        QuiverIndex index(4, kParams);
        Bq2Store store(1);
        store.push(std::vector<float>{1, 2, 3, 4});
        index.build_from_signatures(std::vector<uint64_t>{1, 2}, std::vector<uint64_t>{0, 1}, std::move(store));
      },
      "Bq2Store 长度必须与 ids 长度一致");
}

TEST(QuiverBuild, AdjacencySizeOverflowStops) {
  EXPECT_EQ(concurrent_adjacency_words(1000, 65), 65000u);
  // 2^60 rows of 65 words come to about 7.5e19, beyond the 64-bit limit of about 1.8e19. A wrapped
  // product would lead to a far too small table.
  EXPECT_DEATH(concurrent_adjacency_words(uint64_t{1} << 60, 65), "并发邻接表容量溢出");
}

TEST(QuiverValidation, FaultTexts) {
  const uint64_t stride = 5;
  auto rows = [&](std::vector<std::vector<uint32_t>> r) {
    std::vector<uint32_t> words;
    for (auto& row : r) {
      // Pads a row to the stride with the empty marker, so a case spells out only its count and
      // the slots that matter.
      row.resize(stride, kQuiverEmptySlot);
      words.insert(words.end(), row.begin(), row.end());
    }
    return words;
  };
  const uint32_t E = kQuiverEmptySlot;
  struct Case {
    std::vector<std::vector<uint32_t>> rows;
    const char* expected;  // nullptr: sound
  };
  // A stride of 5 is one count word and four slots, so a count of 5 is already too large. In the
  // last case the count is 1 but the second slot still holds a node, which is reported as well.
  const Case cases[] = {
      {{{1, 1}, {1, 0}, {0}}, nullptr},
      {{{0}, {5}}, "L0 节点 1 度数 5 超过 stride 5"},
      {{{2, 1, E}, {0}}, "L0 节点 0 有效邻居区出现空槽"},
      {{{1, 3}, {0}}, "L0 节点 0 邻居 3 越界，n=2"},
      {{{0}, {1, 1}}, "L0 节点 1 出现自环"},
      {{{0}, {0}, {2, 0, 0}}, "L0 节点 2 出现重复邻居 0"},
      {{{1, 1, 0}, {0}}, "L0 节点 0 无效邻居区出现非空槽"},
  };
  for (const auto& c : cases) {
    const auto words = rows(c.rows);
    const auto fault = layer0_fault(c.rows.size(), stride, words);
    if (c.expected == nullptr) {
      EXPECT_FALSE(fault.has_value()) << *fault;
    } else {
      // If no fault is found, the placeholder makes the failure message readable.
      EXPECT_EQ(fault.value_or("<sound>"), c.expected);
    }
  }
}

TEST(QuiverValidation, StopsWithTheText) {
  std::vector<uint32_t> layer0(8 * 65, kQuiverEmptySlot);
  for (int i = 0; i < 8; ++i) layer0[i * 65] = 0;
  // Word 7 * 65 = 455 is the count of the last row. A row holds 64 neighbours, so 65 must stop the
  // process.
  layer0[7 * 65] = 65;
  EXPECT_DEATH(validate_layer0(8, 65, layer0), "L0 节点 7 度数 65 超过 stride 65");
  layer0[7 * 65] = 2;
  layer0[7 * 65 + 1] = 5;
  layer0[7 * 65 + 2] = 5;
  EXPECT_DEATH(validate_layer0(8, 65, layer0), "L0 节点 7 出现重复邻居 5");
}

// ---- profiler ------------------------------------------------------------------

std::vector<log::CapturedEvent> profiled_build(const char* value, uint64_t n) {
  // A null value builds with the variable unset. The returned events are those of this build,
  // since earlier ones are drained just before it.
  ScopedEnv profile(kBuildProfileEnv, value);
  log::install_capture_for_tests("zorvanedb::index::quiver=info");
  log::take_captured_for_tests();
  build(clustered(n, 16, 2, 5), 16);
  return log::take_captured_for_tests();
}

// Returns the first field of that name. The placeholder for an absent field fails a text
// comparison, and std::stod would throw on it.
std::string field(const log::CapturedEvent& e, const std::string& name) {
  for (const auto& [k, v] : e.fields) {
    if (k == name) return v;
  }
  return "<missing>";
}

TEST(QuiverProfile, EventsWhenOn) {
  const auto events = profiled_build("1", 300);
  // One summary event followed by five stage events in a fixed order, so stage p is found at
  // events[p + 1].
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "zorvanedb::index::quiver");
  EXPECT_EQ(events[0].message, "构图性能探针完成 (Graph build profiler completed)");
  std::vector<std::string> names;
  for (const auto& [k, v] : events[0].fields) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"nodes", "threads", "wall_seconds", "total_cpu_ms"}));
  // 300 nodes are reported as 299, in line with node 0 being the start point and needing no
  // insertion.
  EXPECT_EQ(field(events[0], "nodes"), "299");
  const char* stages[] = {"Bitset分配/allocate", "束搜索寻路/beam search", "前向选边/forward select",
                          "反向剪枝锁等待/reverse wait", "反向剪枝工作/reverse work"};
  for (size_t p = 0; p < 5; ++p) {
    const auto& e = events[p + 1];
    EXPECT_EQ(e.message, "构图阶段性能 (Graph build stage profile)");
    EXPECT_EQ(e.target, "zorvanedb::index::quiver");
    std::vector<std::string> keys;
    for (const auto& [k, v] : e.fields) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"stage", "cpu_ms", "percent", "per_node_ns"}));
    EXPECT_EQ(field(e, "stage"), stages[p]);
  }
  EXPECT_GT(std::stod(field(events[2], "cpu_ms")), 0.0);  // beam search took time
}

TEST(QuiverProfile, OneNodeBuild) {
  const auto events = profiled_build("1", 1);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(field(events[0], "nodes"), "1");
  // Starts at the search stage and leaves the allocation stage out: with a single node there is
  // nothing to search, select or link, so these times must be exactly zero.
  for (size_t p = 2; p < 6; ++p) EXPECT_EQ(std::stod(field(events[p], "cpu_ms")), 0.0) << p;
}

TEST(QuiverProfile, SilentForOtherValues) {
  for (const char* value : {"true", "01", "1 ", "", "0"}) {
    EXPECT_TRUE(profiled_build(value, 50).empty()) << "'" << value << "'";
  }
  EXPECT_TRUE(profiled_build(nullptr, 50).empty());
}

// ---- quality gate ------------------------------------------------------------------

// The graph must link its clusters to each other: a walk that starts in one
// cluster has to reach every other. Wider vectors separate clusters more, so
// the 384-wide case is the one that shows a graph made of islands. The
// parallel build, whose searches read rows while other workers change them,
// has to meet the same gate.
struct QualityCase {
  // Threads is the size of the task arena the build runs in; with more than one, rows change while
  // other workers search.
  uint64_t n, dim, clusters;
  int threads;
};

class QuiverQuality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(QuiverQuality, RecallAtTenOnClusteredVectors) {
  const auto [n, dim, clusters, threads] = GetParam();
  const uint64_t queries = 100, k = 10;
  // Queries come from the same clusters as the base vectors.
  auto base = clustered(n + queries, dim, clusters, 6);
  const std::vector<float> query_vectors(base.begin() + n * dim, base.end());
  base.resize(n * dim);
  tbb::task_arena arena(threads);
  arena.execute([&] {
    const QuiverIndex index = build(base, dim);
    EXPECT_FALSE(layer0_fault(index.size(), index.layer0_stride, index.layer0).has_value());
    EXPECT_TRUE(index.unreachable_live_nodes().empty());
    double recall = 0.0;
    std::span<const float> all(base);
    for (uint64_t q = 0; q < queries; ++q) {
      const auto qv = std::span<const float>(query_vectors).subspan(q * dim, dim);
      // True top k by exact cosine.
      std::vector<std::pair<float, uint32_t>> exact(n);
      // The cosine is negated so that ascending order puts the best match first, with equal scores
      // ordered by index.
      for (uint32_t i = 0; i < n; ++i) exact[i] = {-cosine_similarity(qv, all.subspan(i * dim, dim)), i};
      std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
      // Candidates, then exact re-rank.
      const auto cands = quiver_search_candidates(index, encode_bq_query(qv), 640);
      std::vector<std::pair<float, uint32_t>> ranked;
      for (const auto& c : cands) ranked.push_back({-cosine_similarity(qv, all.subspan(c.index * dim, dim)), c.index});
      std::sort(ranked.begin(), ranked.end());
      std::set<uint32_t> found;
      // The search may return fewer than k candidates; the missing ones count as misses because
      // the hits are still divided by k.
      for (size_t j = 0; j < std::min<size_t>(k, ranked.size()); ++j) found.insert(ranked[j].second);
      uint64_t hits = 0;
      for (size_t j = 0; j < k; ++j) hits += found.count(exact[j].second);
      recall += static_cast<double>(hits) / k;
    }
    recall /= queries;
    // The average over 100 queries must reach 0.9, which is at least 900 of the 1000 true
    // neighbours found.
    EXPECT_GE(recall, 0.9) << "n " << n << ", dim " << dim << ", clusters " << clusters << ", threads " << threads;
    std::printf("recall@10 at ef 640 (n %llu, dim %llu, %d threads): %.4f\n", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(dim), threads, recall);
  });
}

INSTANTIATE_TEST_SUITE_P(Clustered, QuiverQuality,
                         ::testing::Values(QualityCase{20000, 64, 50, 1}, QualityCase{10000, 384, 32, 1},
                                           QualityCase{20000, 128, 64, 1}, QualityCase{20000, 128, 64, 4},
                                           QualityCase{10000, 384, 32, 4}),
                         [](const ::testing::TestParamInfo<QualityCase>& info) {
                           // Names consist of letters, digits and underscores, as googletest
                           // requires, and must differ between cases. The thread count is needed
                           // for that, as some cases share everything else.
                           return "n" + std::to_string(info.param.n) + "_dim" + std::to_string(info.param.dim) +
                                  "_clusters" + std::to_string(info.param.clusters) + "_threads" +
                                  std::to_string(info.param.threads);
                         });

}  // namespace
}  // namespace zorvanedb
