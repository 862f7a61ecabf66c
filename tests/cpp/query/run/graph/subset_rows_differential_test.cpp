// The subset stages' rows against a straightforward reference on random
// 5,000-node graphs: the public kernels run serially, each reported node's
// last input row looked up in a map (a bare row when none), the columns
// written as the stage contracts say, then the hit order. The stages run
// serially and on the pool (threads 1, 2, 8 with threshold 0), over inputs
// that take the in-place path (strictly ascending rows that are exactly the
// reported set) and the indexed one (shuffled, repeated, unknown ids, fewer
// reported than analysed).
#include "graph/workspace.hpp"
#include "query/run/graph/subset_algorithm_stage.hpp"
#include "query/run/graph/subset_scope.hpp"
#include "query/run/graph/subset_stages.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/set_combine.hpp"
#include "subset_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;
using Alg = SubsetAlgorithm;

// What the reference knows of one run: the sets and each id's last row.
struct Frame {
  // The analysed nodes are what the kernels compute over, the reported ones are those that may
  // give a row. Both lists are sorted by id.
  ResolvedSubset sets;
  std::map<NodeId, CandidateRow> last;
  // Its nodes must be the analysed set of this same frame, so that the kernels and the workspace
  // work on one list; the test sets them again after the frame is built.
  SubsetInput input;

  // Returns a copy, so a case can write its columns without changing the frame for the next case.
  // A reported node without an input row, as a widened scope can give, starts from a bare row.
  CandidateRow row(NodeId id) const {
    const auto it = last.find(id);
    return it == last.end() ? bare_candidate_row(id) : it->second;
  }
  bool reported(NodeId id) const {
    return std::binary_search(sets.reported.begin(), sets.reported.end(), id);
  }
};

// The same narrowing to float and the same grade go into each expected score; the dumps are
// compared exactly, with no tolerance.
Score high(double v) { return Score{static_cast<float>(v), ScoreGrade::High}; }

// One stage and its reference.
struct Case {
  // Must match the stage's own name, which the test asserts before it compares rows. That keeps a
  // reference from being paired with the wrong stage.
  std::string name;
  std::function<std::unique_ptr<PipelineStage>(std::optional<std::string>, SubsetScope)> make;
  // The workspace cases need the store as a separate argument to build their graph; the others
  // ignore it and use the one in the frame's input.
  std::function<NodeSet(const Frame&, const MemTable<float>&)> reference;
};

// The workspace stages: one row per reported node ascending with write()'s
// columns (false drops it), then the hit order.
template <class Kernel, class Write>
NodeSet workspace_rows(const Frame& f, const MemTable<float>& store, Kernel kernel, Write write) {
  // Built without edge or memory limits, so the reference cannot fail on a budget.
  const GraphWorkspace ws =
      build_graph_workspace(store, f.sets.analysed, f.input.label, kNoLimit, kNoLimit);
  // What the kernel returns varies: most give one value per workspace index, articulation_points
  // gives a list of ids. The vector is therefore passed whole to write, together with the index.
  const auto values = kernel(ws);
  NodeSet out;
  for (size_t i = 0; i < ws.size(); ++i) {
    const NodeId id = ws.id(static_cast<GraphWorkspace::Index>(i));
    // Analysed nodes outside the reported set take part in the computation but give no row.
    if (!f.reported(id)) continue;
    CandidateRow r = f.row(id);
    if (write(r, values, i)) out.push_back(std::move(r));
  }
  // Called without a condition, so rows lacking a similarity go through it as well and the
  // function itself decides what happens to them.
  normalize_hit_order(out);
  return out;
}

void set_metric(CandidateRow& r, GraphMetricKind kind, float v) {
  // A second call on the same row replaces graph_score while the first metric stays in its own
  // column.
  r.graph_metrics.set(kind, Score{v, ScoreGrade::High});
  r.graph_score = Score{v, ScoreGrade::High};
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"subset_pagerank",
                 [](auto label, auto scope) {
                   return std::make_unique<SubsetPageRankStage>(label, scope, kPageRank);
                 },
                 [](const Frame& f, const MemTable<float>&) {
                   // The scores are put into a map by id because the rows are built in the order
                   // of the reported set. The lookup with at() throws if a reported node has no
                   // score, where operator[] would quietly give 0.
                   std::map<NodeId, double> rank;
                   for (const auto& [id, v] : subset_pagerank(f.input, kPageRank, nullptr).scores) rank[id] = v;
                   NodeSet rows;
                   for (NodeId id : f.sets.reported) {
                     rows.push_back(f.row(id));
                     // The rank is written twice, as the general score and as the PageRank metric.
                     rows.back().graph_score = high(rank.at(id));
                     rows.back().graph_metrics.set(kMetricPageRank, high(rank.at(id)));
                   }
                   return rows;
                 }});
  out.push_back({"subset_degree_centrality",
                 [](auto label, auto scope) { return std::make_unique<SubsetDegreeCentralityStage>(label, scope); },
                 [](const Frame& f, const MemTable<float>&) {
                   NodeSet rows;
                   // The kernel already returns its records in degree order, so the loop filters
                   // without sorting and the rows keep that order. Only graph_score is set, no
                   // metric.
                   for (const DegreeCentralityRow& r : subset_degree_centrality(f.input, nullptr)) {
                     if (!f.reported(r.node_id)) continue;
                     rows.push_back(f.row(r.node_id));
                     rows.back().graph_score = high(r.centrality);
                   }
                   return rows;
                 }});
  out.push_back({"subset_wcc",
                 [](auto label, auto scope) { return std::make_unique<SubsetWccStage>(label, scope); },
                 [](const Frame& f, const MemTable<float>&) {
                   std::map<NodeId, uint64_t> number;
                   const WccResult wcc = subset_wcc(f.input, nullptr);
                   for (size_t c = 0; c < wcc.components.size(); ++c) {
                     // Components are numbered from 1 in the order the kernel lists them: {{1, 4},
                     // {2}} gives nodes 1 and 4 number 1 and node 2 number 2.
                     for (NodeId id : wcc.components[c]) number[id] = c + 1;
                   }
                   NodeSet rows;
                   for (NodeId id : f.sets.reported) {
                     rows.push_back(f.row(id));
                     rows.back().community = number.at(id);
                   }
                   return rows;
                 }});
  out.push_back({"deterministic_label_propagation",
                 [](auto label, auto scope) {
                   return std::make_unique<LabelPropagationStage>(label, scope, kPropagation);
                 },
                 [](const Frame& f, const MemTable<float>&) {
                   NodeSet rows;
                   // The rows follow the order of the communities. A node that has none is not in
                   // the list and so gives no row, even if it is reported.
                   for (const auto& [id, c] : subset_label_propagation(f.input, kPropagation, nullptr).communities) {
                     if (!f.reported(id)) continue;
                     rows.push_back(f.row(id));
                     rows.back().community = c;
                   }
                   return rows;
                 }});
  // Makes the factory for one algorithm. The value is captured by copy because the factory is
  // stored in the case and used after this function has returned; the HITS settings are passed
  // whichever algorithm is chosen.
  auto algorithm = [](Alg a) {
    return [a](std::optional<std::string> label, SubsetScope scope) {
      return std::make_unique<SubsetAlgorithmStage>(label, scope, kHits, a);
    };
  };
  out.push_back({"subset_scc", algorithm(Alg::Scc), [](const Frame& f, const MemTable<float>& s) {
                   return workspace_rows(f, s, strongly_connected_components, [](CandidateRow& r, auto& v, size_t i) {
                     // The component is identified by the node id of its root, read at the node's
                     // workspace index.
                     r.community = v[i];
                     return true;
                   });
                 }});
  out.push_back({"subset_k_core", algorithm(Alg::KCore), [](const Frame& f, const MemTable<float>& s) {
                   return workspace_rows(f, s, k_core_numbers, [](CandidateRow& r, auto& v, size_t i) {
                     set_metric(r, kMetricCoreNumber, static_cast<float>(v[i]));
                     return true;
                   });
                 }});
  out.push_back({"subset_articulation_points", algorithm(Alg::ArticulationPoints),
                 [](const Frame& f, const MemTable<float>& s) {
                   return workspace_rows(f, s, articulation_points, [](CandidateRow& r, auto& v, size_t) {
                     // Here the values are a sorted list of cut nodes, so the index is unused and
                     // the row's id is searched instead. False drops the row, leaving the cut
                     // nodes with their input columns unchanged.
                     return std::binary_search(v.begin(), v.end(), r.node_id);
                   });
                 }});
  out.push_back({"subset_triangle_count", algorithm(Alg::TriangleCount), [](const Frame& f, const MemTable<float>& s) {
                   // The kernel takes an edge budget as a second argument; the wrapper fixes it to
                   // no limit and gives workspace_rows the one-argument form it calls.
                   auto kernel = [](const GraphWorkspace& ws) { return triangle_counts(ws, kNoLimit); };
                   return workspace_rows(f, s, kernel, [](CandidateRow& r, auto& v, size_t i) {
                     set_metric(r, kMetricTriangleCount, static_cast<float>(v[i].triangle_count));
                     // Written last so that the coefficient, not the count, is left in
                     // graph_score.
                     set_metric(r, kMetricClusteringCoefficient, static_cast<float>(v[i].clustering_coefficient));
                     return true;
                   });
                 }});
  out.push_back({"subset_hits", algorithm(Alg::Hits), [](const Frame& f, const MemTable<float>& s) {
                   auto kernel = [](const GraphWorkspace& ws) { return hits_scores(ws, kHits, kNoLimit); };
                   return workspace_rows(f, s, kernel, [](CandidateRow& r, auto& v, size_t i) {
                     set_metric(r, kMetricAuthorityScore, static_cast<float>(v[i].authority));
                     // The hub score comes second and is therefore the one left in graph_score.
                     set_metric(r, kMetricHubScore, static_cast<float>(v[i].hub));
                     return true;
                   });
                 }});
  return out;
}

// Input rows over ids 1..5000 (a few unknown ids in the shuffled form).
struct Input {
  std::string name;
  NodeSet rows;
  bool unknown_ids = false;  // only the induced scope takes them
};

std::vector<Input> inputs(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Input> out;
  // Every third node, ascending, each with a similarity (the hit order then
  // sorts the workspace stages' rows by it).
  NodeSet thirds;
  // The ids 1, 4, 7 and so on to 4999 make 1667 rows, more than the 1000 possible similarities, so
  // some must be equal and the order among ties is tested too.
  for (NodeId id = 1; id <= 5000; id += 3) thirds.push_back(marked_row(id, static_cast<float>(rng() % 1000) / 999.0f));
  out.push_back({"ascending with similarity", thirds});
  // A random half, ascending, some rows bare.
  NodeSet half;
  for (NodeId id = 1; id <= 5000; ++id) {
    if (rng() % 2 == 0) continue;
    // About a quarter of the kept rows are bare, so this input mixes rows with and without a
    // similarity, unlike the one before.
    half.push_back(rng() % 4 == 0 ? row_of(id) : marked_row(id, static_cast<float>(id % 13)));
  }
  out.push_back({"ascending half", half});
  // The half shuffled, with repeats (the later row wins), then with ids of
  // no stored node too.
  NodeSet shuffled = half;
  // The value -1 lies outside the 0 to 12 used in the half, so the dump shows which of two rows
  // with one id was used. The shuffle comes afterwards, so a repeat can land before or after its
  // original, and both orders occur across 200 draws in all likelihood.
  for (size_t i = 0; i < 200; ++i) shuffled.push_back(marked_row(half[rng() % half.size()].node_id, -1.0f));
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  out.push_back({"shuffled with repeats", shuffled});
  // One unknown id goes near the front and one to the very end, the first bare and the second with
  // a similarity. The stored ids stop at 5000.
  shuffled.insert(shuffled.begin() + 17, row_of(6001));
  shuffled.push_back(marked_row(7000, 0.5f));
  out.push_back({"shuffled with unknown ids", shuffled, true});
  return out;
}

TEST(SubsetRowsDifferentialTest, StagesEqualTheReferenceAtEveryThreadCount) {
  for (const uint64_t seed : {uint64_t{5}, uint64_t{6}}) {
    SCOPED_TRACE(seed);
    MemTable<float> store(1);
    fill_graph(store, id_range(1, 5000), random_edges(5000, 15000, seed));
    const std::vector<std::pair<std::optional<std::string>, SubsetScope>> scopes = {
        {std::nullopt, induced()}, {std::string("e"), induced()}, {std::nullopt, boundary(1)},
        {std::string("e"), expanded(1)}};
    for (const Input& in : inputs(seed)) {
      SCOPED_TRACE(in.name);
      for (const auto& [label, scope] : scopes) {
        // Skips the pairs of unknown ids and a scope other than induced.
        if (in.unknown_ids && scope.mode != SubsetMode::Induced) continue;
        SCOPED_TRACE(static_cast<int>(scope.mode));
        // The scope expansion is not under test: its sets feed the reference.
        PipelineContext ctx(store);
        const ResolvedSubset sets = resolve_subset_scope(in.rows, scope, ctx);
        Frame f{sets, {}, SubsetInput{store, kNoLimit, sets.analysed,
                                      label ? std::optional<std::string_view>(*label) : std::nullopt}};
        // Points the input at the frame's own copy of the analysed set, so the reference does not
        // depend on the local sets above.
        f.input.nodes = f.sets.analysed;
        // Overwriting on a repeated id leaves the last row of the input in the map, which is the
        // rule that the later row wins; a plain insert would keep the first.
        for (const CandidateRow& r : in.rows) f.last.insert_or_assign(r.node_id, r);
        for (const Case& c : cases()) {
          SCOPED_TRACE(c.name);
          // Computed once, without a pool, and then used for the serial run and the three pooled
          // ones. That checks the stage against the reference and its thread counts against each
          // other.
          const std::string expected = dump_rows(c.reference(f, store));
          const auto stage = c.make(label, scope);
          ASSERT_EQ(std::string(stage->name()), c.name);
          // Leaves the threshold at its default, whereas the pooled runs set it to 0; one thread
          // is therefore tried under both settings.
          const Knobs serial{.threads = 1, .max_edges = kNoLimit};
          EXPECT_EQ(dump_rows(run_stage(*stage, store, in.rows, serial)), expected);
          for (const uint64_t threads : {1, 2, 8}) {
            SCOPED_TRACE(threads);
            const Knobs pooled{.threads = threads, .threshold = 0, .max_edges = kNoLimit};
            EXPECT_EQ(dump_rows(run_stage(*stage, store, in.rows, pooled)), expected);
          }
        }
      }
    }
  }
}

// The per-index kernel forms the stages call against the public kernels, and
// the counting sort of the degree order against a comparison sort, on random
// subsets (dense and sparse degrees, ties everywhere).
TEST(SubsetRowsDifferentialTest, PerIndexKernelFormsEqualThePublicKernels) {
  MemTable<float> store(1);
  fill_graph(store, id_range(1, 5000), random_edges(5000, 15000, 9));
  std::mt19937_64 rng(9);
  // Keeps about one node in 2, about one in 7, and with 1 the whole graph, since any number modulo
  // 1 is 0. Thinner subsets lose more edges, which lowers the degrees.
  for (const uint64_t keep : {uint64_t{2}, uint64_t{7}, uint64_t{1}}) {
    SCOPED_TRACE(keep);
    std::vector<NodeId> nodes;
    // The ids are added in ascending order, which the per-index comparison and the binary searches
    // below rely on.
    for (NodeId id = 1; id <= 5000; ++id) {
      if (rng() % keep == 0) nodes.push_back(id);
    }
    for (const uint64_t threads : {1, 2, 8}) {
      const auto pool = subset_pool(threads, 0, nodes.size());
      const SubsetInput in{store, kNoLimit, nodes, std::nullopt};
      std::vector<DegreeCentralityRow> sorted = subset_degree_records(in, pool.get());
      ASSERT_EQ(sorted.size(), nodes.size());
      // Checks that record i belongs to node i of the input, the rule that lets the stages use a
      // position in place of a search. It has to run before the sort, which destroys that order.
      for (size_t i = 0; i < nodes.size(); ++i) ASSERT_EQ(sorted[i].node_id, nodes[i]);
      // Higher degree first, then lower id. Ids are unique, so no two records compare equal and
      // the result is the same although std::sort is not stable: nodes 3, 5 and 7 with degrees 2,
      // 4 and 2 come out as 5, 3, 7.
      std::sort(sorted.begin(), sorted.end(), [](const DegreeCentralityRow& a, const DegreeCentralityRow& b) {
        return a.degree != b.degree ? a.degree > b.degree : a.node_id < b.node_id;
      });
      EXPECT_EQ(subset_degree_centrality(in, pool.get()), sorted);

      const PageRankRanks ranks = subset_pagerank_ranks(in, kPageRank, pool.get());
      const PageRankResult pagerank = subset_pagerank(in, kPageRank, pool.get());
      ASSERT_EQ(ranks.rank.size(), nodes.size());
      for (const auto& [id, v] : pagerank.scores) {
        // The public result is keyed by id, the other form by position in nodes, so the id is
        // turned into its position by binary search.
        const size_t i = static_cast<size_t>(std::lower_bound(nodes.begin(), nodes.end(), id) - nodes.begin());
        // The doubles are compared exactly, with no tolerance: both forms have to give the same
        // bits of the sum, not just a close value.
        EXPECT_EQ(ranks.rank[i], v) << id;
      }
      EXPECT_EQ(ranks.iterations, pagerank.iterations);

      const WccNumbers numbers = subset_wcc_numbers(in, pool.get());
      const WccResult wcc = subset_wcc(in, pool.get());
      // The counts are compared separately, as the loop below checks the numbers of listed nodes
      // but would not notice a wrong total.
      EXPECT_EQ(numbers.component_count, wcc.components.size());
      for (size_t c = 0; c < wcc.components.size(); ++c) {
        for (const NodeId id : wcc.components[c]) {
          const size_t i = static_cast<size_t>(std::lower_bound(nodes.begin(), nodes.end(), id) - nodes.begin());
          // Component c of the public list has to carry number c + 1, so the numbering itself is
          // tested and not just which nodes belong together.
          EXPECT_EQ(numbers.number[i], c + 1) << id;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
