// The subset stages against their former row paths, kept here as the
// reference: the scope always resolved into copied sets, the rows always
// through InputRowIndex (in place or taken), the degree scores read from the
// records inside the gather. Random graphs with self loops, parallel records
// under two labels and isolated nodes; inputs ascending (induced: the rows
// are written where they stand) and not (every other path), rows with and
// without metrics below, between and above the stages' kinds and with and
// without similarity; node, edge and memory budgets at their edges; threads
// 1, 2 and 8. Rows, their order, every column and every error text must be
// the same.
#include "common/check.hpp"
#include "common/error.hpp"
#include "graph/algorithm_errors.hpp"
#include "graph/workspace_reuse.hpp"
#include "query/run/graph/subset_algorithm_stage.hpp"
#include "query/run/graph/subset_frame.hpp"
#include "query/run/graph/subset_scope.hpp"
#include "query/run/graph/subset_stages.hpp"
#include "query/run/hit_order.hpp"
#include "query/run/set_combine.hpp"
#include "subset_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;
using Alg = SubsetAlgorithm;

// The view points into the caller's string, so the label has to outlive whatever holds the view; a
// temporary argument would leave it dangling once the full expression ends. No label stays
// nullopt, which is different from an empty label.
std::optional<std::string_view> label_view(const std::optional<std::string>& label) {
  return label ? std::optional<std::string_view>(*label) : std::nullopt;
}

// ---- the former row paths -------------------------------------------------------------

void old_set_metric(CandidateRow& row, GraphMetricKind kind, float value) {
  // One score goes both to the metric column and to graph_score. When a row gets two metrics, the
  // second call overwrites graph_score, so the order of the calls is part of the expected result.
  const Score s{value, ScoreGrade::High};
  row.graph_metrics.set(kind, s);
  row.graph_score = s;
}

NodeSet old_algorithm(Alg algorithm, const std::optional<std::string>& label, const SubsetScope& scope,
                      NodeSet rows, PipelineContext& context) {
  // The ids are taken out before the rows are moved away below; both the scope resolution and the
  // row gathering still need them in input order.
  const std::vector<NodeId> ids = row_ids(rows);
  const ResolvedSubset sets = resolve_subset_ids(ids, scope, context);
  // The node budget counts the analysed nodes, not the input rows, and the limit itself still
  // passes: with max_rows 10, ten analysed nodes run and eleven throw. The check stands before the
  // workspace is built, so this error comes ahead of the edge and memory ones; the tests compare
  // error texts, which makes that order matter.
  if (sets.analysed.size() > context.max_rows) throw graph_error(GraphError::SubsetNodeBudget);
  // The shared pointer stays in scope to the end of the function because ws below is a plain
  // reference into what it holds.
  const std::shared_ptr<const GraphWorkspace> shared = shared_graph_workspace(
      context.store, sets.analysed, label_view(label), context.max_edges, context.max_nodeset_bytes);
  const GraphWorkspace& ws = *shared;
  // Written through the capture in rows_from while rows are gathered, so it means something only
  // after that call has returned.
  bool every_similarity = true;
  // Moves the input rows out, so it can run once per call of old_algorithm; each switch branch
  // calls it exactly once.
  auto rows_from = [&](auto&& write) {
    return reported_rows_at(std::move(rows), ids, sets.analysed, sets.reported,
                            [&](CandidateRow& row, size_t position) {
                              // A dropped row leaves before the similarity test, so a row that is
                              // not in the output cannot switch the final ordering off.
                              if (!write(row, position)) return false;
                              every_similarity = every_similarity && row.similarity.has_value();
                              return true;
                            });
  };
  NodeSet out;
  switch (algorithm) {
    case Alg::Scc: {
      const std::vector<NodeId> root = strongly_connected_components(ws);
      // The position counts within the analysed set, the same index the workspace kernels use for
      // their results, so root[i] belongs to this row's node. The community is the id of the
      // component's root node.
      out = rows_from([&](CandidateRow& row, size_t i) {
        row.community = root[i];
        return true;
      });
      break;
    }
    case Alg::KCore: {
      const std::vector<uint64_t> core = k_core_numbers(ws);
      out = rows_from([&](CandidateRow& row, size_t i) {
        old_set_metric(row, kMetricCoreNumber, static_cast<float>(core[i]));
        return true;
      });
      break;
    }
    case Alg::ArticulationPoints: {
      const std::vector<NodeId> cut = articulation_points(ws);
      out = rows_from([&](CandidateRow&, size_t i) {
        // The kernel gives a sorted list of ids rather than one value per index, so the position
        // is first turned back into a node id. Rows of other nodes are dropped, and the kept ones
        // get no new column.
        return std::binary_search(cut.begin(), cut.end(), ws.id(static_cast<GraphWorkspace::Index>(i)));
      });
      break;
    }
    case Alg::TriangleCount: {
      const std::vector<TriangleStats> stats = triangle_counts(ws, context.max_edges);
      out = rows_from([&](CandidateRow& row, size_t i) {
        // The coefficient is written second and so ends up as graph_score: a node with 3 triangles
        // and coefficient 0.5 keeps both metrics but has graph_score 0.5. Swapping the two lines
        // would change the expected rows.
        old_set_metric(row, kMetricTriangleCount, static_cast<float>(stats[i].triangle_count));
        old_set_metric(row, kMetricClusteringCoefficient, static_cast<float>(stats[i].clustering_coefficient));
        return true;
      });
      break;
    }
    case Alg::Hits: {
      const std::vector<HitsScore> scores = hits_scores(ws, kHits, context.max_edges);
      out = rows_from([&](CandidateRow& row, size_t i) {
        // Authority first, hub second: graph_score ends as the hub score.
        old_set_metric(row, kMetricAuthorityScore, static_cast<float>(scores[i].authority));
        old_set_metric(row, kMetricHubScore, static_cast<float>(scores[i].hub));
        return true;
      });
      break;
    }
    case Alg::HarmonicCentrality: {
      const std::vector<double> harmonic = harmonic_centrality(ws, context.max_edges);
      out = rows_from([&](CandidateRow& row, size_t i) {
        old_set_metric(row, kMetricHarmonicCentrality, static_cast<float>(harmonic[i]));
        return true;
      });
      break;
    }
  }
  // The hit order is applied when each kept row has a similarity. The flag is also still true for
  // an empty result, and a single row has nothing to sort, hence the size test.
  if (every_similarity && out.size() >= 2) normalize_hit_order(out);
  return out;
}

// Unlike the other reference paths, this one gives its rows in degree order. It sorts record
// positions first and then moves the rows into that order, either where they stand or by taking
// them one at a time from the index.
NodeSet old_degree(const std::optional<std::string>& label, const SubsetScope& scope, NodeSet rows,
                   PipelineContext& context) {
  const std::vector<NodeId> ids = row_ids(rows);
  const ResolvedSubset sets = resolve_subset_ids(ids, scope, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const std::vector<DegreeCentralityRow> records =
      subset_degree_records(subset_input(context, sets.analysed, label), pool.get());
  const size_t n = sets.analysed.size();
  // The reported nodes are among the analysed ones, so equal sizes mean equal sets and a position
  // in one is a position in the other.
  const bool all_reported = sets.reported.size() == n;
  // Holds positions into records, and records[p] describes sets.analysed[p]; the rows themselves
  // are not touched yet.
  std::vector<uint32_t> order = degree_order(records);
  std::vector<uint32_t> rank;
  std::vector<uint32_t> analysed_at;
  // Two maps link the numberings: analysed_at goes from reported to analysed position, rank goes
  // back. With analysed {1, 2, 3, 4} and reported {2, 4}, analysed_at is {1, 3} and rank is {none,
  // 0, none, 1}.
  if (!all_reported) {
    constexpr uint32_t kUnreported = UINT32_MAX;
    rank.assign(n, kUnreported);
    analysed_at.resize(sets.reported.size());
    AnalysedCursor cursor(sets.analysed);
    for (size_t r = 0; r < sets.reported.size(); ++r) {
      analysed_at[r] = static_cast<uint32_t>(cursor.at(sets.reported[r]));
      rank[analysed_at[r]] = static_cast<uint32_t>(r);
    }
    // Erasing keeps the relative order of what remains, so the degree order survives: with the
    // sets above, {3, 0, 1, 2} becomes {3, 1}.
    std::erase_if(order, [&](uint32_t p) { return rank[p] == kUnreported; });
  }
  InputRowIndex index(std::move(rows), ids, sets.reported);
  if (index.in_place()) {
    NodeSet& out = index.rows();
    // In place, row r stands for reported node r, so the order has to name as many positions as
    // there are rows before anything is permuted.
    ZV_CHECK(order.size() == out.size(), "subset_degree_centrality: one record per reported node");
    if (all_reported) {
      // Analysed and row positions coincide here, so p serves both the row permutation and the
      // record lookup.
      gather_in_place(out, std::move(order), [&](CandidateRow& row, size_t, size_t p) {
        row.graph_score = high_score(records[p].centrality);
      });
    } else {
      // The gather permutes rows, so analysed positions have to become row positions first: {3, 1}
      // turns into {1, 0} in the example above. Left as they are, they could point past the end of
      // the rows. The record is then found by going back through analysed_at.
      for (uint32_t& p : order) p = rank[p];
      gather_in_place(out, std::move(order), [&](CandidateRow& row, size_t, size_t r) {
        row.graph_score = high_score(records[analysed_at[r]].centrality);
      });
    }
    // out is a reference to the index's rows, so a plain return would copy them; the move hands
    // them over.
    return std::move(out);
  }
  NodeSet out;
  out.reserve(order.size());
  // The input does not line up with the reported set here, so each row is fetched by node id. The
  // walk is in degree order, which makes the appended rows come out sorted, and p still indexes
  // records directly.
  for (const uint32_t p : order) {
    out.push_back(index.take(sets.analysed[p]));
    out.back().graph_score = high_score(records[p].centrality);
  }
  return out;
}

NodeSet old_pagerank(const std::optional<std::string>& label, const SubsetScope& scope, NodeSet rows,
                     PipelineContext& context) {
  const std::vector<NodeId> ids = row_ids(rows);
  const ResolvedSubset sets = resolve_subset_ids(ids, scope, context);
  // The pool is chosen by the number of analysed nodes, which is the size of the kernel's work and
  // can differ from the number of input rows.
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const PageRankRanks result =
      subset_pagerank_ranks(subset_input(context, sets.analysed, label), kPageRank, pool.get());
  return reported_rows_at(std::move(rows), ids, sets.analysed, sets.reported,
                          [&](CandidateRow& row, size_t position) {
                            // The rank is indexed by analysed position, so no lookup by node id is
                            // needed.
                            set_pagerank_score(row, result.rank[position]);
                            return true;
                          });
}

NodeSet old_wcc(const std::optional<std::string>& label, const SubsetScope& scope, NodeSet rows,
                PipelineContext& context) {
  const std::vector<NodeId> ids = row_ids(rows);
  const ResolvedSubset sets = resolve_subset_ids(ids, scope, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const WccNumbers result = subset_wcc_numbers(subset_input(context, sets.analysed, label), pool.get());
  return reported_rows_at(std::move(rows), ids, sets.analysed, sets.reported,
                          [&](CandidateRow& row, size_t position) {
                            // The kernel's component number is copied as it is; this stage writes
                            // no score or metric.
                            row.community = result.number[position];
                            return true;
                          });
}

NodeSet old_label_propagation(const std::optional<std::string>& label, const SubsetScope& scope, NodeSet rows,
                              PipelineContext& context) {
  const std::vector<NodeId> ids = row_ids(rows);
  const ResolvedSubset sets = resolve_subset_ids(ids, scope, context);
  const auto pool = subset_stage_pool(context, sets.analysed.size());
  const LabelPropagationResult result =
      subset_label_propagation(subset_input(context, sets.analysed, label), kPropagation, pool.get());
  // One iterator runs through the communities alongside the gathered rows. It only moves forward,
  // so the result depends on the callback being called with ascending positions and on the
  // communities being sorted by node id.
  auto community = result.communities.begin();
  return reported_rows_at(std::move(rows), ids, sets.analysed, sets.reported,
                          [&](CandidateRow& row, size_t position) {
                            const NodeId id = sets.analysed[position];
                            while (community != result.communities.end() && community->first < id) ++community;
                            // A node without a community is dropped. With analysed {1, 2, 3} and
                            // communities for 1 and 3, position 1 moves the iterator on to node 3,
                            // finds that it is not node 2 and returns false; position 2 then
                            // matches without a further step.
                            if (community == result.communities.end() || community->first != id) return false;
                            row.community = community->second;
                            return true;
                          });
}

// ---- the cases ------------------------------------------------------------------------

using OldPath = std::function<NodeSet(const std::optional<std::string>&, const SubsetScope&, NodeSet,
                                      PipelineContext&)>;

// Pairs a factory for the stage under test with the function that computes the rows expected from
// it. The name is used for failure traces.
struct Case {
  std::string name;
  std::function<std::unique_ptr<PipelineStage>(std::optional<std::string>, SubsetScope)> make;
  OldPath old;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"pagerank",
                 [](auto label, auto scope) { return std::make_unique<SubsetPageRankStage>(label, scope, kPageRank); },
                 old_pagerank});
  out.push_back({"degree",
                 [](auto label, auto scope) { return std::make_unique<SubsetDegreeCentralityStage>(label, scope); },
                 old_degree});
  out.push_back({"wcc", [](auto label, auto scope) { return std::make_unique<SubsetWccStage>(label, scope); },
                 old_wcc});
  out.push_back({"label_propagation",
                 [](auto label, auto scope) {
                   return std::make_unique<LabelPropagationStage>(label, scope, kPropagation);
                 },
                 old_label_propagation});
  // These six share one stage class and one reference function, told apart by the algorithm value.
  // Both lambdas capture it by copy because they are kept in the returned vector and outlive the
  // loop variable.
  for (const Alg a : {Alg::Scc, Alg::KCore, Alg::ArticulationPoints, Alg::TriangleCount, Alg::Hits,
                      Alg::HarmonicCentrality}) {
    out.push_back({std::string(subset_algorithm_name(a)),
                   [a](auto label, auto scope) { return std::make_unique<SubsetAlgorithmStage>(label, scope, kHits, a); },
                   [a](const std::optional<std::string>& label, const SubsetScope& scope, NodeSet rows,
                       PipelineContext& context) { return old_algorithm(a, label, scope, std::move(rows), context); }});
  }
  return out;
}

// A row with metrics around the stages' kinds: `shape` 0 bare, 1 one metric
// below them (node similarity, 6), 2 one above (hub score, 11), 3 three
// (heap form: 0, 6 and 10), 4 similarity only, 5 similarity and metric 6.
CandidateRow shaped_row(NodeId id, int shape, float similarity) {
  // Shapes 2 and 3 also carry kinds that some stages write themselves, such as hub, authority and
  // PageRank, so overwriting an old value is covered as well as adding a new one.
  CandidateRow r = row_of(id);
  if (shape >= 4) r.similarity = Score{similarity, ScoreGrade::Medium};
  if (shape == 1 || shape == 3 || shape == 5) r.graph_metrics.set(kMetricNodeSimilarity, Score{0.5f, ScoreGrade::Low});
  if (shape == 2) r.graph_metrics.set(kMetricHubScore, Score{0.25f, ScoreGrade::Medium});
  if (shape == 3) {
    // Set after kind 6 although it is the lowest of the three, so the metrics are not handed over
    // in ascending order.
    r.graph_metrics.set(kMetricAuthorityScore, Score{0.75f, ScoreGrade::High});
    r.graph_metrics.set(kMetricPageRank, Score{0.125f, ScoreGrade::Medium});
    r.depth = 1;
  }
  return r;
}

struct Input {
  std::string name;
  NodeSet rows;
};

// Nodes 1..n are stored; ids above n are not.
std::vector<Input> inputs(NodeId n, uint64_t seed) {
  // The inputs draw from one generator in turn, so adding or moving a draw changes the inputs
  // built after it, while the same seed repeats the same list.
  std::mt19937_64 rng(seed);
  std::vector<Input> out;
  out.push_back({"empty", {}});
  NodeSet all;
  for (NodeId id = 1; id <= n; ++id) all.push_back(row_of(id));
  out.push_back({"every node, bare", all});
  NodeSet mixed;
  for (NodeId id = 1; id <= n; ++id) {
    // Leaves out about a third of the ids, so the rows are ascending with gaps. The similarities
    // take 50 values from 0 to 1, which gives equal ones.
    if (rng() % 3 == 0) continue;
    mixed.push_back(shaped_row(id, static_cast<int>(rng() % 6), static_cast<float>(rng() % 50) / 49.0f));
  }
  out.push_back({"ascending, mixed columns", mixed});
  NodeSet similar;
  // Shapes 4 and 5 both have a similarity, so this input reaches the hit ordering. Its 750 rows
  // share seven values, 0 to 6, and ties are therefore common.
  for (NodeId id = 2; id <= n; id += 2) similar.push_back(shaped_row(id, 4 + static_cast<int>(rng() % 2), static_cast<float>(rng() % 7)));
  out.push_back({"ascending, every row with similarity", similar});
  NodeSet unknown = mixed;
  // Both ids lie above n and are appended in ascending order, so the sequence stays strictly
  // ascending and the unstored ids are its one new property.
  unknown.push_back(shaped_row(n + 5, 1, 0.5f));
  unknown.push_back(row_of(n + 9));
  out.push_back({"ascending with unstored ids", unknown});
  NodeSet one{shaped_row(n / 2, 3, 0.5f)};
  out.push_back({"one row", one});
  NodeSet repeated = mixed;
  // The new row goes directly before the existing row of the same id, so the ids ascend but no
  // longer strictly. The inserted row carries a hub score, which shows in the output if the wrong
  // one of the two is used.
  repeated.insert(repeated.begin() + static_cast<std::ptrdiff_t>(repeated.size() / 2),
                  shaped_row(repeated[repeated.size() / 2].node_id, 2, 0.0f));
  out.push_back({"ascending with a repeat", repeated});
  NodeSet shuffled = mixed;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  out.push_back({"shuffled", shuffled});
  return out;
}

// Rows or the error text.
std::string outcome(const std::function<NodeSet()>& run) {
  // Turning an error into text lets one string comparison cover both results. Other exception
  // types pass through and fail the test.
  try {
    return dump_rows(run());
  } catch (const DatabaseError& e) {
    return std::string("error: ") + e.what();
  }
}

// Both paths under `k`: the same rows or the same error.
void expect_same(const Case& c, const std::optional<std::string>& label, const SubsetScope& scope,
                 const MemTable<float>& store, const NodeSet& rows, const Knobs& k) {
  // Each path gets a fresh context with the same knobs, so nothing one run leaves in its context
  // can affect the other. The reference takes its rows by value and may move them without harming
  // the second run.
  const auto stage = c.make(label, scope);
  const std::string expected = outcome([&] {
    PipelineContext ctx(store);
    apply_knobs(ctx, k);
    return c.old(label, scope, rows, ctx);
  });
  const std::string got = outcome([&] {
    PipelineContext ctx(store);
    apply_knobs(ctx, k);
    return run_one(*stage, ctx, rows);
  });
  EXPECT_EQ(got, expected);
}

// The smallest value of a budget under which the stage passes (found on the
// stage; the reference is then run at it and one below).
uint64_t passing_edge(const std::function<bool(uint64_t)>& passes) {
  // A binary search that needs passes to be monotone: once a value passes, larger ones pass too.
  // At each step high is known to pass and everything below low is known to fail.
  uint64_t low = 0, high = kNoLimit;
  // If even no limit fails, there is no edge to find and the limit itself is returned.
  if (!passes(high)) return high;
  while (low < high) {
    // Halving the distance instead of the sum keeps the step from overflowing when high is near
    // the top of the 64-bit range. If 5 is the least passing value and the search stood at 0 and
    // 16, it would try 8, 4, 6 and 5 and return 5.
    const uint64_t mid = low + (high - low) / 2;
    if (passes(mid)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

TEST(SubsetDirectRowsDifferentialTest, StagesEqualTheirFormerRowPaths) {
  constexpr NodeId kNodes = 1500;
  for (const uint64_t seed : {uint64_t{21}, uint64_t{22}}) {
    SCOPED_TRACE(seed);
    // Fewer edges than nodes: many nodes are isolated.
    MemTable<float> store(1);
    // Seed 21 gives 1800 edges and seed 22 gives 1200 over the same 1500 nodes, so the two rounds
    // differ in density as well as in the edges drawn.
    fill_graph(store, id_range(1, kNodes), random_edges(kNodes, 1200 + 600 * (seed % 2), seed));
    const std::vector<std::pair<std::optional<std::string>, SubsetScope>> scopes = {
        {std::nullopt, induced()}, {std::string("e"), induced()}, {std::nullopt, boundary(1)},
        {std::nullopt, expanded(1)}};
    for (const Input& in : inputs(kNodes, seed)) {
      SCOPED_TRACE(in.name);
      const bool unstored = std::any_of(in.rows.begin(), in.rows.end(), [](const CandidateRow& r) {
        return r.node_id > kNodes;
      });
      for (const auto& [label, scope] : scopes) {
        // Ids that are not stored are run with the induced scope alone.
        if (unstored && scope.mode != SubsetMode::Induced) continue;
        SCOPED_TRACE(static_cast<int>(scope.mode));
        for (const Case& c : cases()) {
          SCOPED_TRACE(c.name);
          for (const uint64_t threads : {1, 2, 8}) {
            SCOPED_TRACE(threads);
            // Threshold 0 lets the pool be used however small the input is, the empty and one-row
            // cases included. The edge limit is lifted so that this test compares rows rather than
            // budget errors.
            expect_same(c, label, scope, store, in.rows, Knobs{.threads = threads, .threshold = 0, .max_edges = kNoLimit});
          }
        }
      }
    }
  }
}

// Each budget the stages check at its edge: the least passing value and the
// one below it (node count, examined edges, workspace memory).
TEST(SubsetDirectRowsDifferentialTest, BudgetsAtTheirEdgesGiveTheFormerOutcome) {
  constexpr NodeId kNodes = 800;
  MemTable<float> store(1);
  fill_graph(store, id_range(1, kNodes), random_edges(kNodes, 1600, 31));
  std::mt19937_64 rng(31);
  NodeSet rows;
  for (NodeId id = 1; id <= kNodes; ++id) {
    if (rng() % 2 == 0) rows.push_back(shaped_row(id, static_cast<int>(rng() % 6), 0.5f));
  }
  // The starting point for the budget probes: the edge budget is lifted, the others keep the Knobs
  // defaults, and a probe then changes one of them.
  const Knobs roomy{.threads = 1, .max_edges = kNoLimit};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto stage = c.make(std::nullopt, induced());
    // Builds the predicate for the binary search from a setter. The setter is captured by copy
    // because it is a parameter of the outer lambda and is gone when the inner one runs; the rest
    // lives in the loop body and is held by reference.
    auto passes_with = [&](auto set) {
      return [&, set](uint64_t value) {
        Knobs k = roomy;
        set(k, value);
        PipelineContext ctx(store);
    apply_knobs(ctx, k);
        try {
          // The rows are thrown away; what counts is whether the budget raised a DatabaseError.
          // Any other exception escapes and fails the test.
          run_one(*stage, ctx, rows);
          return true;
        } catch (const DatabaseError&) {
          return false;
        }
      };
    };
    const std::vector<std::pair<std::string, std::function<void(Knobs&, uint64_t)>>> budgets = {
        {"max_rows", [](Knobs& k, uint64_t v) { k.max_rows = v; }},
        {"max_edges", [](Knobs& k, uint64_t v) { k.max_edges = v; }},
        {"max_nodeset_bytes", [](Knobs& k, uint64_t v) { k.max_nodeset_bytes = v; }},
    };
    for (const auto& [name, set] : budgets) {
      SCOPED_TRACE(name);
      // The edge is found on the stage with one thread. It merely picks the values to try:
      // expect_same compares the two outcomes without assuming that a value passes or fails, so
      // the test holds even if the edge lies elsewhere with more threads.
      const uint64_t edge = passing_edge(passes_with(set));
      // At edge 0 there is no value below, and subtracting one would wrap round to the largest
      // 64-bit number; 0 is then simply tried twice.
      for (const uint64_t value : {edge, edge == 0 ? edge : edge - 1}) {
        for (const uint64_t threads : {1, 2, 8}) {
          Knobs k = roomy;
          k.threads = threads;
          k.threshold = 0;
          set(k, value);
          expect_same(c, std::nullopt, induced(), store, rows, k);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
