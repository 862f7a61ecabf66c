// The store's maps are open-addressing tables whose iteration order depends
// on their capacity and on per-table hashing: two stores given the same
// writes iterate differently. Nothing they report or write may show it.
#include "storage/files/graph_blocks.hpp"
#include "storage/files/main_file_writer.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/files/payload_sidecar.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace zorvanedb {
namespace {

using test::TempDirTest;

constexpr uint64_t kDim = 4;
constexpr NodeId kNodes = 400;

void fill(MemTable<float>& s) {
  for (NodeId id = 1; id <= kNodes; ++id) {
    const float x = static_cast<float>(id);
    s.insert_node(id, std::vector<float>{x, -x, 0.5f, 1.0f},
                  Json{{"i", id}, {"k", "v" + std::to_string(id % 7)}});
  }
  const char* labels[] = {"a", "b", "knows", ""};
  uint64_t r = 12345;
  for (int e = 0; e < 3000; ++e) {
    r = r * 6364136223846793005ull + 1442695040888963407ull;
    const NodeId src = 1 + (r >> 33) % kNodes;
    const NodeId dst = 1 + (r >> 13) % kNodes;
    s.add_edge(src, dst, labels[(r >> 5) % 4], static_cast<float>(e % 9) * 0.25f, Json());
  }
  for (NodeId id = 5; id <= kNodes; id += 37) s.delete_node(id);
  for (NodeId id = 2; id <= kNodes; id += 29) s.remove_edges_between(id, id + 1);
}

template <class Map>
std::vector<NodeId> key_order(const Map& map) {
  std::vector<NodeId> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

using EdgeKey = std::tuple<NodeId, NodeId, std::string, float>;

std::vector<EdgeKey> incoming_of(const MemTable<float>& s, NodeId id) {
  std::vector<EdgeKey> out;
  for (const IncomingEdge& e : s.incoming_edges(id)) out.emplace_back(e.source_id, e.target_id, e.label, e.weight);
  return out;
}

class HashOrderTest : public TempDirTest {
 protected:
  // Everything a caller can read back, in the order it is given.
  void expect_same_results(const MemTable<float>& a, const MemTable<float>& b) {
    EXPECT_EQ(a.sorted_node_ids(), b.sorted_node_ids());
    EXPECT_EQ(a.payloads().sorted_ids(), b.payloads().sorted_ids());
    for (NodeId id = 1; id <= kNodes + 1; ++id) {
      const auto sa = a.incoming_sources(id);
      const auto sb = b.incoming_sources(id);
      ASSERT_EQ(std::vector<NodeId>(sa.begin(), sa.end()), std::vector<NodeId>(sb.begin(), sb.end())) << id;
      ASSERT_EQ(incoming_of(a, id), incoming_of(b, id)) << id;
      ASSERT_EQ(a.in_degree(id), b.in_degree(id)) << id;
    }
    for (const char* label : {"a", "b", "knows", ""}) {
      const LabelPairList* pa = a.label_pairs(label);
      const LabelPairList* pb = b.label_pairs(label);
      ASSERT_EQ(pa == nullptr, pb == nullptr);
      if (pa != nullptr) {
        EXPECT_EQ(pa->pairs(), pb->pairs()) << label;
      }
    }
    const GraphStats ga = a.graph_stats_snapshot();
    const GraphStats gb = b.graph_stats_snapshot();
    EXPECT_EQ(std::tie(ga.node_count, ga.edge_count, ga.isolated_node_count, ga.max_out_degree, ga.max_in_degree),
              std::tie(gb.node_count, gb.edge_count, gb.isolated_node_count, gb.max_out_degree, gb.max_in_degree));
    EXPECT_EQ(ga.label_stats, gb.label_stats);
    EXPECT_EQ(ga.out_degree_histogram, gb.out_degree_histogram);
    EXPECT_EQ(ga.in_degree_histogram, gb.in_degree_histogram);
  }

  // The bytes of every file a flush writes from the store.
  std::vector<std::string> files_of(MemTable<float>& s, const std::string& name) {
    const std::string main = path(name);
    write_main_file(s, main, s.slot_count(), false);
    write_graph_block_sidecar(s, main);
    write_payload_sidecar(main + ".pld", 1, s.payloads().sorted_ids(),
                          [&s](NodeId id) { return s.payloads().raw_bytes(id); });
    return {read_file(main), read_file(main + ".pld"), read_file(graph_block_sidecar_path(main))};
  }
};

TEST_F(HashOrderTest, ResultsAndFilesDoNotFollowIterationOrder) {
  MemTable<float> a(kDim);
  MemTable<float> b(kDim);
  b.reserve_capacity(20000);  // other capacities: other positions in the tables
  fill(a);
  fill(b);
  // The premise: the two stores do iterate their maps differently.
  EXPECT_NE(key_order(a.id_to_slot()), key_order(b.id_to_slot()));
  EXPECT_NE(key_order(a.out_edge_map()), key_order(b.out_edge_map()));
  EXPECT_NE(key_order(a.incoming_index()), key_order(b.incoming_index()));

  expect_same_results(a, b);
  EXPECT_EQ(files_of(a, "a"), files_of(b, "b"));

  // The repair rebuilds the derived maps by walking the out-edge lists.
  const EdgeRepairCounts ra = a.repair_edge_indexes();
  const EdgeRepairCounts rb = b.repair_edge_indexes();
  EXPECT_EQ(std::tie(ra.removed_dangling, ra.removed_duplicates), std::tie(rb.removed_dangling, rb.removed_duplicates));
  expect_same_results(a, b);
  EXPECT_EQ(files_of(a, "a2"), files_of(b, "b2"));
}

}  // namespace
}  // namespace zorvanedb
