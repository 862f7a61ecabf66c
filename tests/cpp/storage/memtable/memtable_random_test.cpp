// Randomized writes against the store, checking after every step that the
// incrementally kept statistics equal a rebuild from scratch and that every
// structural invariant holds, with a plain model of the edge set as the
// reference for what the graph should be.
#include "storage/memtable/memtable.hpp"

#include "common/error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

namespace zorvanedb {
namespace {

using EdgeKey = std::tuple<NodeId, NodeId, std::string>;

// Runs seeded random writes against a store and a plain model side by side and compares the two.
// The checker first matches slots, ids and the out-edge lists, then derives in-degrees, incoming
// sources, label pairs and totals afresh from those lists and holds the store's own indexes and
// statistics against them. It stops at the first mismatch, so later checks can build on earlier
// ones. In the write loops the model changes only after the store call has returned, because a
// refused call throws and must leave both sides as they were.
template <typename T>
::testing::AssertionResult check_invariants(const MemTable<T>& s, const std::set<NodeId>& live,
                                            const std::map<EdgeKey, float>& edges) {
  auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
  const uint64_t slots = s.slot_count();
  // The three per-slot arrays must have equal length before the loop below indexes them by the
  // same slot number.
  if (s.fast_tags().size() != slots || s.vec_pool().slot_count() != slots) return fail("slot counts differ");

  // Slots <-> ids, free slots.
  std::set<uint64_t> free(s.free_slots().begin(), s.free_slots().end());
  // The set drops repeats, so a smaller size means some slot is on the free stack twice and could
  // be handed to two nodes.
  if (free.size() != s.free_slots().size()) return fail("a slot is free twice");
  uint64_t occupied = 0;
  for (uint64_t slot = 0; slot < slots; ++slot) {
    const NodeId id = s.slot_to_id()[slot];
    if (id == 0) {
      if (!free.count(slot)) return fail("empty slot not on the free stack");
      auto v = s.vec_pool().slot(slot);
      if (!v) return fail("free slot does not resolve");
      for (const T& x : *v) {
        T zero{};
        // Comparing bytes works for every element type and is stricter than ==, which would accept
        // -0.0 as zero.
        if (std::memcmp(&x, &zero, sizeof(T)) != 0) return fail("free slot holds a non-zero vector");
      }
      continue;
    }
    ++occupied;
    if (free.count(slot)) return fail("occupied slot on the free stack");
    if (s.slot_of(id) != slot) return fail("id_to_slot disagrees with slot_to_id");
    if (s.fast_tags()[slot] != payload_signature(*s.payloads().get(id))) return fail("stale fast tag");
  }
  // Each occupied slot was matched to its own id above, so equal counts leave no room for ids that
  // map to a slot they do not hold.
  if (occupied != s.id_to_slot().size()) return fail("id_to_slot has extra entries");

  // Node table, node-id set, model.
  if (s.node_count() != live.size() || s.node_ids().cardinality() != live.size()) return fail("live counts differ");
  // The counts already agree, so finding every model id in the store means the two sets are equal.
  for (NodeId id : live) {
    if (!s.contains_node(id) || !s.node_ids().contains(id) || !s.slot_of(id)) return fail("live node missing");
  }

  // Edges against the model, and the derived structures against the edges.
  std::map<EdgeKey, float> stored;
  std::map<NodeId, uint64_t> in_degree;
  std::map<NodeId, std::set<NodeId>> incoming;
  std::map<std::string, std::set<NodePair>> labels;
  uint64_t edge_total = 0;
  for (const auto& [src, list] : s.out_edge_map()) {
    if (!live.count(src)) return fail("out-edge list of a dead node");
    for (const EdgeRecord& e : list) {
      // A failed emplace means the same source, target and label were stored twice, even if the
      // weights differ.
      if (!stored.emplace(EdgeKey{src, e.target, e.label}, e.weight).second) return fail("duplicate edge");
      ++in_degree[e.target];
      incoming[e.target].insert(src);
      labels[e.label].insert({src, e.target});
      ++edge_total;
    }
  }
  // Weights are part of this comparison, so an upsert that kept the old weight fails here.
  if (stored != edges) return fail("edges differ from the model");
  if (s.in_memory_edge_count() != edge_total) return fail("edge total drifted");
  for (const auto& [id, count] : s.in_degree_map()) {
    if (!live.count(id)) return fail("in-degree entry of a dead node");
    // A live node may keep an entry of zero after losing its edges; the count() test reads a
    // missing derived degree as 0 without adding it to the map.
    if (count != (in_degree.count(id) ? in_degree[id] : 0)) return fail("in-degree differs");
  }
  // The loop above only sees entries that exist; this one goes the other way and finds nodes with
  // incoming edges but no entry.
  for (const auto& [id, count] : in_degree) {
    if (s.in_degree(id) != count) return fail("in-degree missing");
  }
  for (const auto& [id, sources] : s.incoming_index()) {
    if (!live.count(id)) return fail("incoming entry of a dead node");
    if (std::set<NodeId>(sources.begin(), sources.end()).size() != sources.size()) return fail("source listed twice");
    const std::set<NodeId> expected = incoming.count(id) ? incoming[id] : std::set<NodeId>{};
    if (std::set<NodeId>(sources.begin(), sources.end()) != expected) return fail("incoming index differs");
  }
  uint64_t pair_total = 0;
  for (const auto& [label, list] : s.label_directory()) {
    const std::vector<NodePair> pairs = list.pairs();
    pair_total += pairs.size();
    const std::set<NodePair> got(pairs.begin(), pairs.end());
    if (got.size() != pairs.size()) return fail("pair listed twice");
    // A label whose edges are all gone may stay in the directory, but then its list must be empty.
    const std::set<NodePair> expected = labels.count(label) ? labels[label] : std::set<NodePair>{};
    if (got != expected) return fail("label directory differs for " + label);
  }
  if (s.label_pair_count() != pair_total) return fail("pair total drifted");
  // The other direction: every label used by an edge must be in the directory.
  for (const auto& [label, pairs] : labels) {
    if (!s.label_pairs(label)) return fail("label missing from the directory");
  }

  // Statistics: incremental equals rebuilt.
  const std::vector<NodeId> ids(live.begin(), live.end());
  // The rebuild reads only the live ids and their out-edge lists, so it shares no running totals
  // with the incremental tracker.
  const GraphStatsTracker rebuilt =
      rebuild_graph_stats_tracker(ids, [&](NodeId id) { return s.out_edges(id); });
  const bool equal = s.read_graph_stats([&](const GraphStatsTracker& t) { return t == rebuilt; });
  if (!equal) return fail("incremental statistics differ from a rebuild");
  return ::testing::AssertionSuccess();
}

template <typename T>
class MemTableRandomTest : public ::testing::Test {};

using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(MemTableRandomTest, ElementTypes);

// The op number from 0 to 99 sets the mix: 25 inserts, 12 node deletions, 35 edge writes, 12
// removals by label, 8 between two nodes, 4 payload and 3 vector updates, and 1 rebuild or repair.
TYPED_TEST(MemTableRandomTest, IncrementalStateMatchesRebuildAfterEveryStep) {
  constexpr uint64_t kDim = 3;
  const std::vector<std::string> label_pool{"a", "b", "c", "B", "long-label"};
  for (uint64_t seed : {1u, 2u, 3u}) {
    // The fixed seed makes a run repeatable; the failure message gives seed, step and op to find
    // the spot again.
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return rng() % n; };
    MemTable<TypeParam> s(kDim);
    std::set<NodeId> live;
    std::map<EdgeKey, float> edges;
    auto vector_for = [&](NodeId id) {
      std::vector<TypeParam> v(kDim);
      for (uint64_t k = 0; k < kDim; ++k) {
        if constexpr (std::is_same_v<TypeParam, F16>) {
          v[k] = F16{static_cast<uint16_t>(0x3C00 + id + k)};
        } else {
          // The values depend on id and position, for example 20, 21, 22 for id 2, so vectors of
          // different nodes differ.
          v[k] = static_cast<TypeParam>(id * 10 + k);
        }
      }
      return v;
    };

    for (int step = 0; step < 1000; ++step) {
      // With only 36 ids, inserts of live nodes, writes to missing ones, self-loops and repeated
      // edges all come up often.
      const NodeId a = 1 + pick(36);
      const NodeId b = 1 + pick(36);
      const std::string& label = label_pool[pick(label_pool.size())];
      const uint64_t op = pick(100);
      const bool a_live = live.count(a) != 0;
      try {
        if (op < 25) {
          s.insert_node(a, vector_for(a), Json{{"k", a % 4}, {"l", label}});
          // Reached only if the insert did not throw, so success on an id that was already live
          // fails the test.
          ASSERT_FALSE(a_live);
          live.insert(a);
        } else if (op < 37) {
          s.delete_node(a);
          ASSERT_TRUE(a_live);
          live.erase(a);
          // The model drops edges in both directions, mirroring the cascade of a node deletion.
          std::erase_if(edges, [a](const auto& kv) {
            return std::get<0>(kv.first) == a || std::get<1>(kv.first) == a;
          });
        } else if (op < 72) {
          const float w = static_cast<float>(pick(3));
          s.add_edge(a, b, label, w, nullptr);
          ASSERT_TRUE(a_live && live.count(b));
          edges[EdgeKey{a, b, label}] = w;
        } else if (op < 84) {
          s.remove_edge_label(a, b, label);
          // The edge may not exist; the store then succeeds without a change and this erase does
          // nothing either.
          edges.erase(EdgeKey{a, b, label});
        } else if (op < 92) {
          s.remove_edges_between(a, b);
          std::erase_if(edges, [a, b](const auto& kv) {
            return std::get<0>(kv.first) == a && std::get<1>(kv.first) == b;
          });
        } else if (op < 96) {
          s.update_payload(a, Json{{"k", step}});
          ASSERT_TRUE(a_live);
        } else if (op < 99) {
          // Using the vector of a + 1 ensures that the update brings values other than those
          // written at insertion.
          s.update_vector(a, vector_for(a + 1));
          ASSERT_TRUE(a_live);
        } else if (step % 2 == 0) {
          s.rebuild_graph_stats();
        } else {
          const EdgeRepairCounts counts = s.repair_edge_indexes();
          // The graph is consistent after each checked step, so a repair that removes anything has
          // dropped a valid edge.
          ASSERT_EQ(counts.removed_dangling + counts.removed_duplicates, 0u);
        }
      } catch (const DatabaseError& e) {
        // Only missing nodes and repeated inserts may be refused.
        const bool expected = e.kind() == ErrorKind::NodeNotFound || e.kind() == ErrorKind::NodeAlreadyExists;
        ASSERT_TRUE(expected) << e.message();
      }
      ASSERT_TRUE(check_invariants(s, live, edges)) << "seed " << seed << " step " << step << " op " << op;
    }
    // A run that ended with an empty store or graph would have tested little, so both must hold
    // something.
    EXPECT_GT(live.size(), 0u);
    EXPECT_GT(edges.size(), 0u);
  }
}

// Hubs whose out-edge lists grow long, written with few labels and with
// many: a new edge's (target, label) is then looked up in the label
// directory and the incoming index rather than by scanning the list, and
// the outcome must be the same.
TEST(MemTableRandomTest, LongListsKeepEdgesUniqueAndIndexesInStep) {
  for (size_t label_count : {2u, 5u, 12u}) {
    std::mt19937_64 rng(label_count);
    auto pick = [&](uint64_t n) { return rng() % n; };
    MemTable<float> s(1);
    std::set<NodeId> live;
    std::map<EdgeKey, float> edges;
    for (NodeId id = 1; id <= 150; ++id) {
      s.insert_node(id, std::vector<float>{0.0f}, Json::object());
      live.insert(id);
    }
    for (int step = 0; step < 3000; ++step) {
      // All edges start at nodes 1 to 3, which makes their lists long, while the 150 possible
      // targets keep both new edges and repeats coming.
      const NodeId a = 1 + pick(3);           // one of three hubs
      const NodeId b = 1 + pick(150);
      const std::string label = "l" + std::to_string(pick(label_count));
      const uint64_t op = pick(100);
      const float w = static_cast<float>(pick(4));
      if (op < 80) {
        // One write in five carries metadata, whose value differs from step to step. The model
        // tracks only the weight, so metadata is not compared.
        s.add_edge(a, b, label, w, pick(5) == 0 ? Json{{"m", step}} : Json());
        edges[EdgeKey{a, b, label}] = w;
      } else if (op < 92) {
        s.remove_edge_label(a, b, label);
        edges.erase(EdgeKey{a, b, label});
      } else if (op < 97) {
        s.remove_edges_between(a, b);
        std::erase_if(edges, [a, b](const auto& kv) { return std::get<0>(kv.first) == a && std::get<1>(kv.first) == b; });
      } else {
        s.delete_node(b);
        live.erase(b);
        std::erase_if(edges, [b](const auto& kv) { return std::get<0>(kv.first) == b || std::get<1>(kv.first) == b; });
        // Putting the same id back keeps 150 nodes live and makes the store reuse an id. When b is
        // 1, 2 or 3 a hub loses its whole list and starts again.
        s.insert_node(b, std::vector<float>{0.0f}, Json::object());
        live.insert(b);
      }
      // The full check walks the whole store, so it runs on every 50th step; 2999 is named because
      // it is not a multiple of 50 and the final state must be checked too.
      if (step % 50 == 0 || step == 2999) {
        ASSERT_TRUE(check_invariants(s, live, edges)) << label_count << " labels, step " << step;
      }
    }
    // Confirms that hub 1 really ended with a long list, so the long-list lookups were exercised.
    EXPECT_GT(s.out_edges(1)->size(), 64u);
  }
}

}  // namespace
}  // namespace zorvanedb
