// dpp_diversify, fista_residual_recall and nmf_topics.
#include "cognitive/dpp.hpp"
#include "cognitive/nmf.hpp"
#include "common/statement_vector.hpp"
#include "query/run/dpp_diversify.hpp"
#include "query/run/fista_residual_recall.hpp"
#include "query/run/nmf_topics.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

// n nodes of dimension 4 with seeded vectors; node ids 1..n.
template <typename T = float>
void fill_random(MemTable<T>& store, NodeId n, uint32_t seed) {
  // A fixed seed gives the same vectors on each run, so a test can read them back from the store
  // and compute its expected result from them.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (NodeId id = 1; id <= n; ++id) {
    std::vector<double> v(store.dim());
    for (double& x : v) x = u(rng);
    store.insert_node(id, statement_vector_as<T>(v), Json::object());
  }
}

// Both ends are included, and a last id below the first gives an empty set: bare_rows(1, 0) is how
// the cases below pass zero rows.
NodeSet bare_rows(NodeId first, NodeId last) {
  NodeSet rows;
  for (NodeId id = first; id <= last; ++id) rows.push_back(row_of(id));
  return rows;
}

// Gives the error message, or an empty string when the stage succeeds. The output rows are
// dropped, but ctx stays with the caller, who can still check the bytes charged.
std::string run_error(const PipelineStage& stage, PipelineContext& ctx, NodeSet rows) {
  return message_of([&] { run_one(stage, ctx, std::move(rows)); }, "");
}

// ---- DPP ----------------------------------------------------------------------------

TEST(DppStageTest, BoundsWeightTemporaryBytesThenCharge) {
  MemTable<float> store(4);
  // More nodes than the 512 rows allowed, so that the 513-row case is refused for its size and not
  // for missing nodes.
  fill_random(store, 520, 1);
  const std::string bounds = kInvalidInput + "DPP 要求 1 <= TOP <= 候选数且候选池不超过 512 (DPP candidate bounds violated)";
  const std::string weight = kInvalidInput + "DPP quality_weight 无效";
  struct Case {
    uint64_t top;
    float w;
    NodeId rows;
    uint64_t max_bytes;
    std::string error;
  };
  // Cases with two faults fix the order of the checks: TOP 6 of 5 rows with weight -1 reports the
  // bounds, and a NaN weight with no memory reports the weight. The temporary bytes are TOP x rows
  // x 4, so 2 x 5 x 4 = 40 fits exactly and 39 fails.
  const std::vector<Case> cases = {
      {5, 1.0f, 512, kPipelineMaxNodeSetBytes, ""},
      {5, 1.0f, 513, kPipelineMaxNodeSetBytes, bounds},
      {1, 1.0f, 0, kPipelineMaxNodeSetBytes, bounds},
      {0, 1.0f, 5, kPipelineMaxNodeSetBytes, bounds},
      {6, 1.0f, 5, kPipelineMaxNodeSetBytes, bounds},
      {6, -1.0f, 5, kPipelineMaxNodeSetBytes, bounds},
      {2, 0.0f, 5, kPipelineMaxNodeSetBytes, ""},
      {2, 10.0f, 5, kPipelineMaxNodeSetBytes, ""},
      {2, 10.5f, 5, kPipelineMaxNodeSetBytes, weight},
      {2, NAN, 5, 0, weight},
      {2, 1.0f, 5, 40, ""},
      {2, 1.0f, 5, 39, kQueryError + "DPP 超过临时内存预算 (DPP exceeds temporary memory budget)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("top {} w {} rows {}", c.top, c.w, c.rows));
    PipelineContext ctx(store);
    // The read budget is lifted so that a failure can come only from the checks under test.
    ctx.max_vector_read_bytes = UINT64_MAX;
    ctx.max_nodeset_bytes = c.max_bytes;
    EXPECT_EQ(run_error(DppDiversifyStage<float>(c.top, c.w), ctx, bare_rows(1, c.rows)), c.error);
    // A vector is 4 floats, 16 bytes a row. A refused call must charge nothing, so the checks have
    // to come before the charge.
    EXPECT_EQ(ctx.vector_read_bytes, c.error.empty() ? c.rows * 16 : 0);
  }
}

TEST(DppStageTest, PicksByQualityAndDiversityAndRanksByPickPosition) {
  MemTable<float> store(4);
  fill_random(store, 9, 2);
  // Node 4 stays in the input below without a vector; the stage must skip it instead of failing.
  store.delete_node(4);
  NodeSet input;
  for (NodeId id : {9, 3, 4, 1, 7, 2, 5}) {
    CandidateRow r = row_of(id);
    // Ids 3 and 9 get similarity 0.3 and 0.9. Node 7 has two scores, and its text score 0.8 must
    // win over the graph score 0.2; 1 and 5 have none and count as 1.
    if (id % 3 == 0) r.similarity = Score{0.1f * static_cast<float>(id), ScoreGrade::High};
    if (id == 7) r.text_score = Score{0.8f, ScoreGrade::High};
    if (id == 7 || id == 2) r.graph_score = Score{0.2f, ScoreGrade::High};
    input.push_back(r);
  }
  // The kept rows in id order (4 has no vector) and their qualities.
  const std::vector<NodeId> kept = {1, 2, 3, 5, 7, 9};
  const std::vector<float> quality = {1.0f, 0.2f, 0.3f, 1.0f, 0.8f, 0.9f};
  std::vector<std::vector<float>> vectors;
  for (NodeId id : kept) vectors.emplace_back(store.vector_of(id)->begin(), store.vector_of(id)->end());
  for (uint64_t top : {3, 6}) {
    // The picks are positions in kept, not node ids, so vectors and quality must follow the same
    // order as kept.
    const std::vector<uint64_t> picks = dpp_select(vectors, quality, top, 1.5f);
    PipelineContext ctx(store);
    ctx.max_vector_read_bytes = UINT64_MAX;
    const NodeSet out = run_one(DppDiversifyStage<float>(top, 1.5f), ctx, input);
    ASSERT_EQ(out.size(), picks.size());
    for (size_t p = 0; p < picks.size(); ++p) {
      EXPECT_EQ(out[p].node_id, kept[picks[p]]);
      // The score encodes the pick position: 1 for the first pick, 0.5 for the second, a third for
      // the next.
      EXPECT_EQ(out[p].extras().diversity_score, (Score{1.0f / static_cast<float>(p + 1), ScoreGrade::Low}));
    }
    if (top == 6) {
      EXPECT_EQ(ids_of(out), kept);  // all rows: id order
    }
  }
}

// The rows as the stage made them before it kept its rows in place: a
// stable sort by id, the rows with a vector moved to a second array, and a
// copy of each picked row.
template <typename T>
NodeSet dpp_reference(const MemTable<T>& store, NodeSet rows, uint64_t top, float weight) {
  // Stable, so rows that share an id keep their input order; otherwise equal ids with different
  // columns could swap places and break the row comparison.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const CandidateRow& a, const CandidateRow& b) { return a.node_id < b.node_id; });
  NodeSet kept;
  std::vector<std::vector<float>> vectors;
  std::vector<float> qualities;
  for (CandidateRow& row : rows) {
    const auto v = store.vector_of(row.node_id);
    // A row without a vector takes no index, which keeps kept, vectors and qualities aligned
    // position by position.
    if (!v) continue;
    widen_to_f32(*v, vectors.emplace_back());
    // The first score present decides, in the order similarity, text, graph. Presence counts, not
    // size: a similarity of 0 is used as it is, and 1 applies only when none of the three is set.
    const std::optional<Score>& q = row.similarity ? row.similarity : (row.text_score ? row.text_score : row.graph_score);
    qualities.push_back(q ? q->value : 1.0f);
    kept.push_back(std::move(row));
  }
  NodeSet out;
  uint64_t position = 0;
  for (const uint64_t i : dpp_select(vectors, qualities, top, weight)) {
    ++position;
    CandidateRow row = kept.at(i);
    row.edit_extras().diversity_score = Score{1.0f / static_cast<float>(position), ScoreGrade::Low};
    out.push_back(std::move(row));
  }
  return out;
}

// Random rows (repeated ids, deleted nodes, rows with paths, origins,
// metrics and a matched property, in any order) through the stage and the
// reference, per element type: every column of every row, the error and the
// charged bytes equal, with the temporary-byte budget met exactly and missed
// by one.
template <typename T>
void expect_dpp_equals_reference(uint32_t seed) {
  MemTable<T> store(4);
  fill_random(store, 60, seed);
  std::mt19937_64 rng(seed);
  // Removes 1, 8, 15 and so on up to 57, so inputs mix stored nodes, deleted ones and ids that
  // never existed.
  for (NodeId id = 1; id <= 60; id += 7) store.delete_node(id);
  for (int q = 0; q < 40; ++q) {
    NodeSet input;
    for (uint64_t i = 0, n = 1 + rng() % 50; i < n; ++i) {
      CandidateRow r = row_of(1 + rng() % 64);  // 61..64 were never stored
      if (rng() % 2) r.similarity = Score{static_cast<float>(rng() % 100) / 50.0f, ScoreGrade::High};
      if (rng() % 3 == 0) r.text_score = Score{static_cast<float>(rng() % 10), ScoreGrade::Medium};
      if (rng() % 3 == 0) r.graph_score = Score{0.5f, ScoreGrade::High};
      if (rng() % 4 == 0) r.origin_ids = SharedIdList::of({r.node_id, r.node_id + 100});
      if (rng() % 5 == 0) r.edit_extras().path = SharedIdList::of({1, 2, r.node_id});
      if (rng() % 5 == 0) {
        r.edit_extras().matched_property = MatchedProperty{"k", Json(static_cast<int64_t>(rng() % 3))};
      }
      if (rng() % 4 == 0) r.graph_metrics.set(kMetricPageRank, Score{0.25f, ScoreGrade::High});
      input.push_back(std::move(r));
    }
    // TOP is drawn against the input size, before rows without vectors are dropped, so it can
    // exceed the number of rows left to pick from.
    const uint64_t top = 1 + rng() % input.size();
    const float weight = static_cast<float>(rng() % 4) * 0.5f;
    // UINT64_MAX is a marker for the normal budget, not an amount to subtract. The other two runs
    // give exactly the bytes needed and one byte less.
    for (const uint64_t slack : {UINT64_MAX, uint64_t{0}, uint64_t{1}}) {
      // The need counts input rows, including those without a vector. For TOP 3 of 10 rows it is 3
      // x 10 x 4 = 120 bytes, whatever the element type.
      const uint64_t need = top * input.size() * 4;
      const uint64_t max_bytes = slack == UINT64_MAX ? kPipelineMaxNodeSetBytes : need - slack;
      SCOPED_TRACE(fmt::format("seed {} query {} top {} rows {} budget {}", seed, q, top, input.size(), max_bytes));
      PipelineContext ctx(store);
      ctx.max_vector_read_bytes = UINT64_MAX;
      ctx.max_nodeset_bytes = max_bytes;
      NodeSet got;
      const std::string error = message_of([&] { got = run_one(DppDiversifyStage<T>(top, weight), ctx, input); }, "");
      if (slack == 1) {
        EXPECT_EQ(error, kQueryError + "DPP 超过临时内存预算 (DPP exceeds temporary memory budget)");
        EXPECT_EQ(ctx.vector_read_bytes, 0u);
        continue;
      }
      EXPECT_EQ(error, "");
      // The charge also counts repeated and missing ids: 4 elements x the element width for each
      // input row, so 10 rows cost 160 bytes in f32 and 320 in u64.
      EXPECT_EQ(ctx.vector_read_bytes, input.size() * 4 * ElementTraits<T>::width);
      EXPECT_EQ(dump_rows(got), dump_rows(dpp_reference(store, input, top, weight)));
    }
  }
}

TEST(DppStageTest, RowsEqualTheReferencePathOnRandomInputs) {
  expect_dpp_equals_reference<float>(11);
  expect_dpp_equals_reference<F16>(12);
  expect_dpp_equals_reference<uint64_t>(13);
}

// ---- FISTA --------------------------------------------------------------------------

TEST(FistaStageTest, ParameterAndGramChecks) {
  MemTable<float> store(4);
  fill_random(store, 520, 3);
  const std::string params = kInvalidInput + "FISTA 参数或候选预算无效";
  struct Case {
    NodeId rows;
    FistaConfig c;
    uint64_t max_bytes;
    std::string error;
  };
  // The smallest positive float: lambda only has to be finite and above zero, so even this value
  // must be accepted.
  const float subnormal = std::numeric_limits<float>::denorm_min();
  // Iterations run from 1 to 256 and rows from 1 to 512. A threshold of -0.0 passes as zero, but a
  // lambda of -0.0 is refused, as it is not above zero. The Gram matrix takes rows x rows x 4
  // bytes: 4 x 4 x 4 = 64 fits exactly, 63 does not.
  const std::vector<Case> cases = {
      {512, {3, 1, 0.1f, 0.0f}, kPipelineMaxNodeSetBytes, ""},
      {513, {3, 1, 0.1f, 0.0f}, kPipelineMaxNodeSetBytes, params},
      {0, {3, 1, 0.1f, 0.0f}, kPipelineMaxNodeSetBytes, params},
      {4, {0, 1, 0.1f, 0.0f}, kPipelineMaxNodeSetBytes, params},
      {4, {3, 256, 0.1f, -0.0f}, kPipelineMaxNodeSetBytes, ""},
      {4, {3, 257, 0.1f, 0.0f}, kPipelineMaxNodeSetBytes, params},
      {4, {3, 0, 0.1f, 0.0f}, kPipelineMaxNodeSetBytes, params},
      {4, {3, 1, 0.0f, 0.0f}, kPipelineMaxNodeSetBytes, params},
      {4, {3, 1, -0.0f, 0.0f}, kPipelineMaxNodeSetBytes, params},
      {4, {3, 1, subnormal, 0.0f}, kPipelineMaxNodeSetBytes, ""},
      {4, {3, 1, INFINITY, 0.0f}, kPipelineMaxNodeSetBytes, params},
      {4, {3, 1, 0.1f, NAN}, kPipelineMaxNodeSetBytes, params},
      {4, {3, 1, 0.1f, -1.0f}, kPipelineMaxNodeSetBytes, params},
      {4, {3, 1, 0.1f, 0.0f}, 64, ""},
      {4, {3, 1, 0.1f, 0.0f}, 63,
       kQueryError + "FISTA Gram 矩阵超过临时内存预算 (FISTA Gram matrix exceeds temporary memory budget)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("rows {} iterations {} lambda {}", c.rows, c.c.iterations, c.c.lambda));
    PipelineContext ctx(store);
    ctx.max_vector_read_bytes = UINT64_MAX;
    ctx.max_nodeset_bytes = c.max_bytes;
    EXPECT_EQ(run_error(FistaResidualRecallStage<float>({1, 0, 0, 0}, c.c), ctx, bare_rows(1, c.rows)), c.error);
    // The stage pays for its input rows and for a search over the whole store: with 4 rows, (520 +
    // 4) x 16 = 8,384 bytes. A refused call pays nothing.
    EXPECT_EQ(ctx.vector_read_bytes, c.error.empty() ? (520 + c.rows) * 16 : 0);
  }
}

TEST(FistaStageTest, RecallsWhatTheRowsDoNotExplain) {
  MemTable<float> store(3);
  store.insert_node(1, std::vector<float>{1, 0, 0}, Json::object());
  store.insert_node(2, std::vector<float>{0, 1, 0}, Json::object());
  store.insert_node(3, std::vector<float>{0, 0, 1}, Json::object());
  store.insert_node(4, std::vector<float>{0, 1, 0}, Json::object());
  store.insert_node(5, std::vector<float>{0.9f, 0.1f, 0}, Json::object());
  CandidateRow one = sim_row(1, 0.7f);
  one.depth = 3;
  // At most 2 rows, 50 iterations, lambda 0.5 and a threshold of 0.6 that the residual norm is
  // measured against.
  const FistaConfig base{2, 50, 0.5f, 0.6f};
  // Each call gets a fresh context, so bytes charged by one query do not carry over into the next.
  auto run = [&](std::vector<float> query, FistaConfig c, NodeSet rows) {
    PipelineContext ctx(store);
    ctx.max_vector_read_bytes = UINT64_MAX;
    return run_one(FistaResidualRecallStage<float>(std::move(query), c), ctx, std::move(rows));
  };
  // The query equals row 1's vector: the residual is lambda x query, norm 0.5.
  EXPECT_TRUE(run({1, 0, 0}, base, {one}).empty());
  FistaConfig low = base;
  // The residual norm 0.5 now lies above the threshold, so the recall goes ahead.
  low.threshold = 0.4f;
  const NodeSet near = run({1, 0, 0}, low, {one, row_of(3)});
  // The residual points along the first axis. Node 1 matches it fully and node 5 nearly (0.9 /
  // sqrt(0.82), about 0.994). Input row 3 is at a right angle to it and drops out: being an input
  // row does not earn a place in the result.
  ASSERT_EQ(ids_of(near), (std::vector<NodeId>{1, 5}));
  EXPECT_NEAR(near[0].extras().residual_score->value, 1.0f, 1e-6);
  EXPECT_EQ(near[0].similarity, one.similarity);  // an input row keeps its columns
  EXPECT_EQ(near[0].depth, 3u);
  EXPECT_EQ(near[1], [&] {
    CandidateRow r = row_of(5);
    r.edit_extras().residual_score = near[1].extras().residual_score;
    return r;
  }());  // a new row: its id and residual_score only
  // A zero query leaves nothing to explain.
  EXPECT_TRUE(run({0, 0, 0}, FistaConfig{2, 5, 0.5f, 0.0f}, {one}).empty());
  // Rows without vectors explain nothing: recall by the query itself, ties
  // (2 and 4) by id.
  store.delete_node(3);
  // Node 3 is gone, so the residual is the whole query. Nodes 2 and 4 equal it and tie, while node
  // 5 is far behind.
  EXPECT_EQ(ids_of(run({0, 1, 0}, FistaConfig{2, 5, 0.5f, 0.1f}, {row_of(3)})), (std::vector<NodeId>{2, 4}));
  // A query of another length than the store's vectors is accepted.
  EXPECT_EQ(run({0, 1, 0, 0, 0, 7}, FistaConfig{1, 5, 0.5f, 0.1f}, {row_of(2)}).size(), 1u);
  EXPECT_EQ(run({0, 1}, FistaConfig{1, 5, 0.5f, 0.1f}, {row_of(2)}).size(), 1u);
}

// ---- NMF ----------------------------------------------------------------------------

TEST(NmfStageTest, ParameterAndMatrixBudgetChecks) {
  const std::string params = kInvalidInput + "NMF 参数或矩阵预算无效";
  const std::string temp = kQueryError + "NMF 矩阵超过临时内存预算 (NMF matrices exceed temporary memory budget)";
  // The context keeps its zero read budget here, so reaching this error proves that the parameter
  // and matrix checks passed. The byte counts that follow differ by case, hence the comparison by
  // prefix.
  const std::string charge_prefix = kQueryError + "管线向量读取 ";
  struct Case {
    uint64_t dim;
    NodeId rows;
    uint64_t k;
    uint64_t iterations;
    std::string error;  // a prefix
  };
  // k must be 1 to 32 and no more than the rows: 33 of 40 breaks the first rule, 6 of 5 the
  // second. The last two cases overflow at different points: 512 x 2^60 elements do not fit in 64
  // bits, while 512 x 2^53 = 2^62 do, until they are multiplied by 4 bytes.
  const std::vector<Case> cases = {
      {13940, 512, 32, 1, charge_prefix},  // passes the matrix budget: fails on the (zero) read budget
      {13941, 512, 32, 1, temp},
      {4, 513, 2, 1, params},
      {4, 0, 1, 1, params},
      {4, 5, 0, 1, params},
      {4, 40, 33, 1, params},
      {4, 5, 6, 1, params},
      {4, 5, 5, 0, params},
      {4, 5, 5, 257, params},
      {4, 5, 5, 256, charge_prefix},
      {uint64_t{1} << 60, 512, 32, 1, kQueryError + "NMF 矩阵预算溢出"},
      {uint64_t{1} << 53, 512, 32, 1, kQueryError + "NMF 矩阵字节预算溢出"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("dim {} rows {} k {}", c.dim, c.rows, c.k));
    // The store stays empty, which is what makes a dimension of 2^60 possible. It also shows that
    // the checks and the read charge come before any node is looked up.
    MemTable<float> store(c.dim);
    PipelineContext ctx(store);
    const std::string error = run_error(NmfTopicsStage<float>(c.k, c.iterations), ctx, bare_rows(1, c.rows));
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
}

TEST(NmfStageTest, LabelsEveryRowInIdOrder) {
  MemTable<float> store(4);
  fill_random(store, 8, 4);
  const NodeSet input = {row_of(7), sim_row(2, 0.5f), row_of(5), row_of(1)};
  for (uint64_t k : {1, 3, 4}) {
    PipelineContext ctx(store);
    ctx.max_vector_read_bytes = UINT64_MAX;
    const NodeSet out = run_one(NmfTopicsStage<float>(k, 30), ctx, input);
    ASSERT_EQ(ids_of(out), (std::vector<NodeId>{1, 2, 5, 7}));
    std::vector<float> x;
    // Builds the matrix row by row in id order, the order the stage must use too, since the
    // factors depend on where each row stands.
    for (NodeId id : {1, 2, 5, 7}) x.insert(x.end(), store.vector_of(id)->begin(), store.vector_of(id)->end());
    const NmfFactors f = nmf_factorize(x, 4, 4, k, 30);
    for (size_t i = 0; i < out.size(); ++i) {
      // w holds k weights per row, so row i starts at i x k. max_element returns the first of
      // equal maxima, which gives a tie to the lowest topic number.
      const float* w = f.w.data() + i * k;
      const uint64_t best = static_cast<uint64_t>(std::max_element(w, w + k) - w);
      EXPECT_EQ(out[i].extras().topic, best);
      EXPECT_EQ(out[i].extras().topic_score, (Score{w[best], ScoreGrade::Low}));
    }
    // Node 2 happens to sit at position 1 both in the input and in the sorted output, so the same
    // index compares the same node.
    EXPECT_EQ(out[1].similarity, input[1].similarity);
  }
  store.delete_node(5);
  store.delete_node(2);
  PipelineContext ctx(store);
  ctx.max_vector_read_bytes = UINT64_MAX;
  // Unlike the other two stages, which pass over rows without a vector, this one fails. Nodes 2
  // and 5 are both missing, and the error names 2, the lower id.
  const DatabaseError e = error_of([&] { run_one(NmfTopicsStage<float>(2, 5), ctx, input); });
  EXPECT_EQ(e.kind(), ErrorKind::NodeNotFound);
  EXPECT_EQ(e.message(), "节点不存在 (Node not found): 2");
  // The charge is made before the lookup fails, so it covers all four input rows, deleted ones
  // included: 4 rows x 4 elements x 4 bytes = 64.
  EXPECT_EQ(ctx.vector_read_bytes, 4u * 4 * 4);
}

// u64 stores: the dense stages read each word as the float nearest its value.
TEST(DenseStagesTest, U64WordsAreTheirNumericValues) {
  MemTable<uint64_t> store(2);
  store.insert_node(1, std::vector<uint64_t>{1, 0}, Json::object());
  store.insert_node(2, std::vector<uint64_t>{0, 3}, Json::object());
  store.insert_node(3, std::vector<uint64_t>{5, 5}, Json::object());
  PipelineContext ctx(store);
  ctx.max_vector_read_bytes = UINT64_MAX;
  // Row 1 is at a right angle to the query and explains none of it, so the residual keeps the
  // direction (0, 9). Node 2 at (0, 3) matches that fully, ahead of node 3 at about 0.707, and
  // only one row is asked for.
  const NodeSet out = run_one(FistaResidualRecallStage<uint64_t>({0, 9}, FistaConfig{1, 5, 0.1f, 0.0f}), ctx,
                              {row_of(1)});
  EXPECT_EQ(ids_of(out), std::vector<NodeId>{2});
  EXPECT_NEAR(out[0].extras().residual_score->value, 1.0f, 1e-6);
}

}  // namespace
}  // namespace zorvanedb::zql
