// exact_vector_search, quiver_vector_search, exact_rerank and
// build_vector_search_stages, per element type where they differ.
#include "common/half.hpp"
#include "common/statement_vector.hpp"
#include "index/vector/bq_distance.hpp"
#include "index/vector/exact_similarity.hpp"
#include "index/vector/vector_recall.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/exact_vector_search.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/quiver_vector_search.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Takes doubles so that one literal such as {1, 0} can feed the float, F16 and uint64_t variants
// of a test; the conversion is the one used for statement vectors.
template <typename T>
std::vector<T> as(std::vector<double> v) {
  return statement_vector_as<T>(v);
}

std::vector<std::pair<NodeId, float>> hits_of(const NodeSet& rows) {
  std::vector<std::pair<NodeId, float>> out;
  // value() throws on a row without a similarity, so a stage that forgets to set the score fails
  // the test instead of comparing a default.
  for (const CandidateRow& r : rows) out.emplace_back(r.node_id, r.similarity.value().value);
  return out;
}

// Nodes 1..4 of dimension 2: (1,0), (0,1), (1,1), (0,0); node 5 equals node 1.
template <typename T>
void fill_small(MemTable<T>& store) {
  const std::vector<std::vector<double>> v = {{1, 0}, {0, 1}, {1, 1}, {0, 0}, {1, 0}};
  for (size_t i = 0; i < v.size(); ++i) store.insert_node(i + 1, as<T>(v[i]), Json::object());
}

template <typename T>
class ExactSearchTyped : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(ExactSearchTyped, ElementTypes);

// The expected list is scored with ExactScorer itself, so this test pins the order, the cut at k
// and the charge; the scores are pinned only by the few constants below.
TYPED_TEST(ExactSearchTyped, TopKByScoreThenIdAcrossTheCut) {
  using T = TypeParam;
  MemTable<T> store(2);
  fill_small(store);
  const std::vector<T> query = as<T>({1, 0});
  ExactScorer<T> score(query);
  // Every live node, best first: ties (1 and 5) by id.
  std::vector<std::pair<NodeId, float>> expected;
  for (NodeId id = 1; id <= 5; ++id) expected.emplace_back(id, score(*store.vector_of(id)));
  // The comparison looks at scores alone. The list was filled in ascending id order and the sort
  // is stable, so equal scores keep that order; std::sort would not guarantee it.
  std::stable_sort(expected.begin(), expected.end(), [](auto a, auto b) { return a.second > b.second; });
  if constexpr (std::is_same_v<T, uint64_t>) {
    EXPECT_EQ(expected[0].second, 128.0f);  // 64 x dimension for an equal vector
  } else {
    EXPECT_EQ(expected[0].second, 1.0f);
    EXPECT_EQ(score(*store.vector_of(4)), 0.0f);  // a zero vector scores 0
  }
  // Two cuts fall inside a tie: k = 1 separates nodes 1 and 5, and for uint64_t k = 3 separates
  // nodes 3 and 4, which both differ from the query in one bit (127 of 128). 1 << 62 shows that k
  // may far exceed the row count.
  for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{5}, uint64_t{1} << 62}) {
    PipelineContext ctx(store);
    ctx.max_vector_read_bytes = UINT64_MAX;
    const NodeSet rows = run_one(ExactVectorSearchStage<T>(query, k), ctx);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(k, 5));
    EXPECT_EQ(hits_of(rows), std::vector(expected.begin(), expected.begin() + n)) << k;
    // The charge covers the whole scan, 5 nodes of 2 elements, whatever k is: 40 bytes for float.
    EXPECT_EQ(ctx.vector_read_bytes, 5 * 2 * ElementTraits<T>::width);  // charged for k = 0 too
    for (const CandidateRow& r : rows) EXPECT_EQ(r.origin_ids.to_vector(), std::vector<NodeId>{r.node_id});
  }
}

TYPED_TEST(ExactSearchTyped, BudgetAndDimensionChecks) {
  using T = TypeParam;
  MemTable<T> store(2);
  fill_small(store);
  const uint64_t need = 5 * 2 * ElementTraits<T>::width;
  PipelineContext exact(store);
  // The limit is inclusive: a budget of precisely the bytes needed passes, and one byte less,
  // below, fails.
  exact.max_vector_read_bytes = need;
  EXPECT_EQ(run_one(ExactVectorSearchStage<T>(as<T>({0, 1}), 2), exact).size(), 2u);

  PipelineContext short_budget(store);
  short_budget.max_vector_read_bytes = need - 1;
  EXPECT_EQ(message_of([&] { run_one(ExactVectorSearchStage<T>(as<T>({0, 1}), 2), short_budget); }),
            kQueryError + fmt::format("管线向量读取 {} 字节超过预算 {} (Pipeline vector reads {} bytes exceed budget {})",
                                      need, need - 1, need, need - 1));
  // The counter holds the full need even though the stage threw, so the charge is recorded before
  // the limit is enforced.
  EXPECT_EQ(short_budget.vector_read_bytes, need);

  PipelineContext wrong(store);
  // With an unlimited budget the only error left to raise is the one about the dimension.
  wrong.max_vector_read_bytes = UINT64_MAX;
  // The store has dimension 2; the queries have 3, 3 and 1 elements, so both too long and too
  // short are covered.
  const StageList wrong_length = stage_list(std::make_unique<ExactVectorSearchStage<T>>(as<T>({1, 0, 0}), 2),
                                            std::make_unique<QuiverVectorSearchStage<T>>(as<T>({1, 0, 0}), 2, 8),
                                            std::make_unique<ExactRerankStage<T>>(2, as<T>({1})));
  for (const auto& stage : wrong_length) {
    const DatabaseError e = error_of([&] { run_one(*stage, wrong, {row_of(1)}); });
    EXPECT_EQ(e.kind(), ErrorKind::DimensionMismatch) << stage->name();
  }
  EXPECT_EQ(message_of([&] { run_one(ExactRerankStage<T>(2, as<T>({1})), wrong, {row_of(1)}); }),
            "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1");
  // Still zero after four failed runs on this context: the length check comes before any charge.
  EXPECT_EQ(wrong.vector_read_bytes, 0u);

  // With no nodes the need is 5 x 0 bytes in effect, so the context can keep its initial budget.
  MemTable<T> empty(2);
  PipelineContext none(empty);
  EXPECT_TRUE(run_one(ExactVectorSearchStage<T>(as<T>({1, 0}), 3), none).empty());
  EXPECT_EQ(none.vector_read_bytes, 0u);
}

TEST(ExactSearchTest, NaNScoresKeepTheirTotalOrderPlace) {
  // Squares of these elements overflow: the cosine is NaN, which the
  // search keeps (ordered by its sign) where a finite-score scan would not.
  MemTable<float> store(2);
  // 3e38 squared is about 9e76, beyond the float maximum of about 3.4e38, so dot product and norms
  // become infinite and their quotient is NaN. Node 2 keeps a finite score against the same query.
  store.insert_node(1, std::vector<float>{3e38f, 3e38f}, Json::object());
  store.insert_node(2, std::vector<float>{1.0f, 0.0f}, Json::object());
  PipelineContext ctx(store);
  ctx.max_vector_read_bytes = UINT64_MAX;
  const std::vector<float> query = {3e38f, 3e38f};
  const NodeSet rows = run_one(ExactVectorSearchStage<float>(query, 5), ctx);
  ASSERT_EQ(rows.size(), 2u);
  const float nan_score = ExactScorer<float>(query)(*store.vector_of(1));
  ASSERT_TRUE(std::isnan(nan_score));
  // The sign of a NaN produced by arithmetic depends on the platform, so it is read rather than
  // assumed. In the total order a NaN with the sign bit set sorts below every number and one
  // without it above, hence last or first here.
  EXPECT_EQ(ids_of(rows), std::signbit(nan_score) ? (std::vector<NodeId>{2, 1}) : (std::vector<NodeId>{1, 2}));
}

TEST(StatementVectorTest, U64WordsKeepEveryBitBelowTwoToThe53) {
  // Negative numbers and NaN become 0, too large values saturate and fractions are cut off, so 2.9
  // gives 2. 16777217 is 2^24 + 1, the first positive integer a float cannot hold; a detour
  // through float would turn it into 16777216, as the next check shows.
  EXPECT_EQ(statement_vector_as<uint64_t>(std::vector<double>{16777217.0, -3.0, std::nan(""), 1e30, 2.9}),
            (std::vector<uint64_t>{16777217, 0, 0, UINT64_MAX, 2}));
  EXPECT_EQ(statement_vector_as<float>(std::vector<double>{16777217.0}), std::vector<float>{16777216.0f});
  // The largest finite half is 65504, so 1e6 becomes infinity.
  EXPECT_EQ(statement_vector_as<F16>(std::vector<double>{1e6})[0].bits, float_to_half(INFINITY));
  // This double is 2^64, one above UINT64_MAX. UINT64_MAX itself rounds to the same double, so a
  // bound tested with > instead of >= would let it through to an undefined cast.
  EXPECT_EQ(saturating_u64_from_double(18446744073709551616.0), UINT64_MAX);

  // [16777217] finds the node that stores 16777217, not 16777216.
  MemTable<uint64_t> store(1);
  store.insert_node(1, std::vector<uint64_t>{16777216}, Json::object());
  store.insert_node(2, std::vector<uint64_t>{16777217}, Json::object());
  // The two stored words differ in their lowest bit, so the right node scores 64 and the other 63.
  // Had the query been rounded through float, node 1 would win with 64.
  const StageList stages = build_vector_search_stages<uint64_t>(std::vector<double>{16777217.0}, 1, std::nullopt);
  ASSERT_EQ(stages.size(), 1u);
  PipelineContext ctx(store);
  ctx.max_vector_read_bytes = pipeline_vector_read_budget(store, 1);
  EXPECT_EQ(hits_of(run_stage_chain(ctx, stages)), (std::vector<std::pair<NodeId, float>>{{2, 64.0f}}));
}

TEST(BuildVectorSearchStagesTest, ExpansionOptionsAddAnExpandKeepingTheHits) {
  const StageList plain = build_vector_search_stages<float>(std::vector<double>{1.0, 2.0}, 4, std::nullopt);
  ASSERT_EQ(plain.size(), 1u);
  // The casts check the concrete stage type; a null result means the builder chose another stage.
  const auto* search = dynamic_cast<const ExactVectorSearchStage<float>*>(plain[0].get());
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->query(), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(search->k(), 4u);

  const StageList any = build_vector_search_stages<F16>(std::vector<double>{1.0}, 2,
                                                        ExpandSpec{{}, 1, 3, TraversalDirection::Both});
  ASSERT_EQ(any.size(), 2u);
  const auto* expand = dynamic_cast<const ExpandStage*>(any[1].get());
  ASSERT_NE(expand, nullptr);
  // An empty label list in the spec becomes nullopt rather than an empty list. The spec has no
  // value for the fourth field; the builder sets it to true.
  EXPECT_EQ(expand->config(), (ExpandConfig{std::nullopt, 1, 3, true, TraversalDirection::Both}));
  const StageList labelled =
      build_vector_search_stages<float>(std::vector<double>{1.0}, 2, ExpandSpec{{"knows"}, 0, 2, {}});
  EXPECT_EQ(dynamic_cast<const ExpandStage*>(labelled[1].get())->config().labels,
            std::optional(std::vector<std::string>{"knows"}));
}

// ---- QuIVer --------------------------------------------------------------------

template <typename T>
void fill_clusters(MemTable<T>& store, uint64_t n, uint64_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (NodeId id = 1; id <= n; ++id) {
    std::vector<double> v(dim);
    // Nodes with the same id modulo 8 form a cluster: in dimension 16, node 1 has its ones at d =
    // 7 and d = 15. For uint64_t the noise mostly vanishes in the conversion, where 1.03 gives 1
    // but 0.98 gives 0, so many vectors are equal and ties are common.
    for (uint64_t d = 0; d < dim; ++d) v[d] = ((d + id) % 8 == 0 ? 1.0 : 0.0) + noise(rng);
    store.insert_node(id, statement_vector_as<T>(v), Json::object());
  }
}

template <typename T>
class QuiverTyped : public ::testing::Test {};
TYPED_TEST_SUITE(QuiverTyped, ElementTypes);

TYPED_TEST(QuiverTyped, WithoutAnIndexItIsTheExactSearch) {
  using T = TypeParam;
  MemTable<T> store(16);
  fill_clusters(store, 300, 16, 5);
  ASSERT_FALSE(store.quiver_index().has_value());
  const std::vector<T> query = as<T>(std::vector<double>(16, 0.25));
  // The scan needs 300 x 16 elements, far more than 10 bytes, so the second budget makes both
  // stages fail; they must then agree on the message and on the bytes counted.
  for (uint64_t budget : {UINT64_MAX, uint64_t{10}}) {
    // Each stage gets its own context because the byte counter accumulates in it.
    PipelineContext a(store), b(store);
    a.max_vector_read_bytes = b.max_vector_read_bytes = budget;
    const std::string exact = message_of([&] { hits_of(run_one(ExactVectorSearchStage<T>(query, 7), a)); }, "ok");
    const std::string quiver = message_of([&] { hits_of(run_one(QuiverVectorSearchStage<T>(query, 7, 1), b)); }, "ok");
    EXPECT_EQ(quiver, exact);
    EXPECT_EQ(b.vector_read_bytes, a.vector_read_bytes);
  }
  // The loop above compares only the outcome, so the rows are compared here. The recall size of 1,
  // below k = 7, must not narrow the exact search.
  PipelineContext a(store), b(store);
  a.max_vector_read_bytes = b.max_vector_read_bytes = UINT64_MAX;
  EXPECT_EQ(dump_rows(run_one(QuiverVectorSearchStage<T>(query, 7, 1), b)),
            dump_rows(run_one(ExactVectorSearchStage<T>(query, 7), a)));
}

template <typename T>
class QuiverIndexed : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, F16>;
TYPED_TEST_SUITE(QuiverIndexed, FloatTypes);

TYPED_TEST(QuiverIndexed, SearchesTheIndexAndChargesTheRowsReturned) {
  using T = TypeParam;
  MemTable<T> store(16);
  fill_clusters(store, 400, 16, 9);
  ASSERT_GT(store.rebuild_quiver_index(), 0u);
  // The ones at 0 and 8 match the nodes whose id is a multiple of 8. There are 50 of them, more
  // than the 10 asked for.
  const std::vector<T> query = statement_vector_as<T>(std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});

  PipelineContext ctx(store);
  // Just enough for the ten rows returned. An exact scan of all 400 nodes would need forty times
  // as much, so a silent fallback would fail on this budget.
  ctx.max_vector_read_bytes = 10 * 16 * ElementTraits<T>::width;
  const NodeSet rows = run_one(QuiverVectorSearchStage<T>(query, 10, 64), ctx);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(ctx.vector_read_bytes, 10 * 16 * ElementTraits<T>::width);
  for (size_t i = 1; i < rows.size(); ++i) {
    const Score a = *rows[i - 1].similarity, b = *rows[i].similarity;
    EXPECT_TRUE(a.value > b.value || (a.value == b.value && rows[i - 1].node_id < rows[i].node_id));
  }
  // ef below k acts as k.
  PipelineContext narrow(store), wide(store);
  narrow.max_vector_read_bytes = wide.max_vector_read_bytes = UINT64_MAX;
  EXPECT_EQ(dump_rows(run_one(QuiverVectorSearchStage<T>(query, 10, 1), narrow)),
            dump_rows(run_one(QuiverVectorSearchStage<T>(query, 10, 10), wide)));

  PipelineContext tight(store);
  tight.max_vector_read_bytes = 10 * 16 * ElementTraits<T>::width - 1;
  EXPECT_EQ(error_of([&] { run_one(QuiverVectorSearchStage<T>(query, 10, 64), tight); }).kind(),
            ErrorKind::QueryExecution);

  PipelineContext zero(store);
  // Unlike the exact search, which charges its full scan for k = 0, the indexed search charges by
  // rows returned and so nothing here.
  EXPECT_TRUE(run_one(QuiverVectorSearchStage<T>(query, 0, 64), zero).empty());
  EXPECT_EQ(zero.vector_read_bytes, 0u);

  // An index without entries: no rows, nothing charged, no exact fallback.
  store.install_quiver_index(QuiverIndex(16, QuiverBuildParams{}));
  PipelineContext empty(store);
  EXPECT_TRUE(run_one(QuiverVectorSearchStage<T>(query, 5, 64), empty).empty());
  EXPECT_EQ(empty.vector_read_bytes, 0u);
}

TYPED_TEST(QuiverIndexed, SkipsTombstonesAndSlotsTakenByAnotherNode) {
  using T = TypeParam;
  MemTable<T> store(16);
  fill_clusters(store, 200, 16, 3);
  ASSERT_GT(store.rebuild_quiver_index(), 0u);
  // Copied before the deletion below, because vector_of only gives a view into the store.
  const std::vector<T> query(store.vector_of(17)->begin(), store.vector_of(17)->end());
  store.delete_node(17);  // tombstoned by the upkeep
  // Node 18's slot is given to node 1000 while the index lags behind.
  store.set_quiver_upkeep_deferred(true);
  store.delete_node(18);
  // Node 1000 holds the query vector itself, so it would rank first if the stage matched the stale
  // index entry to whatever node now occupies the slot.
  store.insert_node(1000, std::vector<T>(query.begin(), query.end()), Json::object());
  store.set_quiver_upkeep_deferred(false);
  PipelineContext ctx(store);
  ctx.max_vector_read_bytes = UINT64_MAX;
  // The recall size of 400 exceeds the 200 nodes indexed, which gives the walk every chance to
  // reach the stale entries.
  const NodeSet rows = run_one(QuiverVectorSearchStage<T>(query, 50, 400), ctx);
  for (const CandidateRow& r : rows) {
    EXPECT_NE(r.node_id, 17u);
    EXPECT_NE(r.node_id, 18u);
    EXPECT_NE(r.node_id, 1000u);  // not in the index yet; its slot's old entry is stale
  }
  // Without this an empty result would pass the loop above unchecked.
  EXPECT_FALSE(rows.empty());
}

// Gaussian clusters as wide as the distances between them, where the walk
// over two-bit codes alone ranks the true neighbours poorly.
template <typename T>
void fill_gaussian_clusters(MemTable<T>& store, uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> unit(0.0, 1.0);
  const uint64_t dim = store.dim();
  std::vector<std::vector<double>> centres(16, std::vector<double>(dim));
  for (auto& c : centres) {
    for (double& x : c) x = unit(rng);
  }
  for (NodeId id = 1; id <= n; ++id) {
    std::vector<double> v = centres[rng() % centres.size()];
    // The noise is added to a copy of a random centre; with 6000 nodes over 16 centres a cluster
    // has about 375 members, well above the largest k searched.
    for (double& x : v) x += 0.35 * unit(rng);
    store.insert_node(id, statement_vector_as<T>(v), Json::object());
  }
}

// The stage searches as wide as the database's vector recall with the
// recall size the lowering passes (max(64, 8k)), so it finds the same
// nodes with the same scores: the first k of that recall.
TYPED_TEST(QuiverIndexed, FindsTheNodesOfTheDatabaseRecall) {
  using T = TypeParam;
  MemTable<T> store(48);
  fill_gaussian_clusters(store, 6000, 17);
  ASSERT_GT(store.rebuild_quiver_index(), 0u);
  std::mt19937 rng(5);
  std::uniform_int_distribution<NodeId> pick(1, 6000);
  for (int q = 0; q < 20; ++q) {
    const std::span<const T> near = *store.vector_of(pick(rng));
    const std::vector<T> query(near.begin(), near.end());
    for (uint64_t k : {uint64_t{1}, uint64_t{10}, uint64_t{40}}) {
      VectorRecallOptions options;
      options.top_k = k;
      // -1 is the lowest cosine, so no candidate is dropped for its score and the lists differ
      // from the stage only if the search does.
      options.min_score = -1.0f;
      std::vector<std::pair<NodeId, float>> recalled;
      vector_recall<T>(store, options, std::span<const T>(query), recalled);
      // Needed before the resize, which would otherwise pad a short list with pairs of zeros.
      ASSERT_GE(recalled.size(), k);
      recalled.resize(k);
      PipelineContext ctx(store);
      ctx.max_vector_read_bytes = UINT64_MAX;
      const std::unique_ptr<PipelineStage> stage =
          std::make_unique<QuiverVectorSearchStage<T>>(query, k, std::max<uint64_t>(64, 8 * k));
      EXPECT_EQ(hits_of(run_one(*stage, ctx)), recalled) << q << " " << k;
    }
  }
}

// The dimension-384 kernels can be switched off by the environment; a child
// process with the switch set searches through the general path and finds
// the same nodes.
std::string quiver_384_digest() {
  MemTable<float> store(384);
  fill_clusters(store, 600, 384, 21);
  if (store.rebuild_quiver_index() == 0) return "no index";
  // The prefix up to the colon names the distance path in use; what follows is the hits, as
  // id=score with five decimals. The caller checks the two parts separately.
  std::string out = use_bq_distance_384(384) ? "384:" : "general:";
  for (NodeId q : {3, 250, 599}) {
    PipelineContext ctx(store);
    ctx.max_vector_read_bytes = UINT64_MAX;
    const std::vector<float> query(store.vector_of(q)->begin(), store.vector_of(q)->end());
    for (const CandidateRow& r : run_one(QuiverVectorSearchStage<float>(query, 5, 64), ctx)) {
      out += fmt::format("{}={:.5f},", r.node_id, r.similarity->value);
    }
  }
  return out;
}

TEST(QuiverKernelSwitchTest, PrintDigest) {
  // In an ordinary run this test skips itself; it does its work only in the child process, where
  // the variable is set.
  if (std::getenv("ZORVANEDB_QUIVER_384_DIGEST") == nullptr) GTEST_SKIP() << "run by the child-process test";
  std::printf("DIGEST %s\n", quiver_384_digest().c_str());
}

TEST(QuiverKernelSwitchTest, DisabledKernelInAChildProcessFindsTheSameNodes) {
  const std::string child = digest_of_child("ZORVANE_DISABLE_384_KERNEL=1 ZORVANEDB_QUIVER_384_DIGEST=1",
                                            "QuiverKernelSwitchTest.PrintDigest");
  // Proves that the switch took effect in the child; otherwise the comparison below could match
  // one path against itself.
  ASSERT_EQ(child.rfind("general:", 0), 0u) << child;
  const std::string here = quiver_384_digest();
  // Cutting at the colon drops the path name, so only nodes and scores are compared.
  EXPECT_EQ(child.substr(child.find(':')), here.substr(here.find(':')));
}

// ---- exact rerank ------------------------------------------------------------------

template <typename T>
class RerankTyped : public ::testing::Test {};
TYPED_TEST_SUITE(RerankTyped, ElementTypes);

TYPED_TEST(RerankTyped, RescoresDropsRowsWithoutVectorsAndCutsAtK) {
  using T = TypeParam;
  MemTable<T> store(2);
  fill_small(store);
  store.delete_node(3);
  const std::vector<T> query = as<T>({1, 0});
  ExactScorer<T> score(query);
  NodeSet input;
  for (NodeId id : {4, 3, 5, 1, 2}) {
    // The incoming similarity of 9 is above any cosine, so a row that kept its old score would
    // stand out in the checks below.
    CandidateRow r = sim_row(id, 9.0f);
    r.depth = id;
    input.push_back(r);
  }
  // The live rows by score, ties (1 and 5) by id.
  std::vector<NodeId> ranked = {1, 2, 4, 5};
  std::stable_sort(ranked.begin(), ranked.end(), [&](NodeId a, NodeId b) {
    return score(*store.vector_of(a)) > score(*store.vector_of(b));
  });
  ASSERT_EQ(ranked[0], 1u);
  ASSERT_EQ(ranked[1], 5u);
  // No value means no cut. value_or(9) stands in for it below, and the minimum with 4, the number
  // of live rows, limits both that and k = 9.
  for (const std::optional<uint64_t> k : {std::optional<uint64_t>(), std::optional<uint64_t>(0),
                                          std::optional<uint64_t>(1), std::optional<uint64_t>(3),
                                          std::optional<uint64_t>(9)}) {
    PipelineContext ctx(store);
    ctx.max_vector_read_bytes = UINT64_MAX;
    const NodeSet rows = run_one(ExactRerankStage<T>(k, query), ctx, input);
    EXPECT_EQ(ids_of(rows), std::vector(ranked.begin(), ranked.begin() + std::min<uint64_t>(k.value_or(9), 4)));
    // The charge follows the five input rows, not the rows kept, and is the same for each k
    // including 0.
    EXPECT_EQ(ctx.vector_read_bytes, 5 * 2 * ElementTraits<T>::width);  // the deleted node too
    for (const CandidateRow& r : rows) {
      EXPECT_EQ(*r.similarity, (Score{score(*store.vector_of(r.node_id)), ScoreGrade::High}));
      EXPECT_EQ(r.depth, r.node_id);  // other columns pass through
    }
  }
}

TEST(RerankTest, U64CountsEqualBits) {
  MemTable<uint64_t> store(4);
  store.insert_node(1, std::vector<uint64_t>{1, 2, 3, 4}, Json::object());
  store.insert_node(2, std::vector<uint64_t>{~1ull, ~2ull, ~3ull, ~4ull}, Json::object());
  PipelineContext ctx(store);
  ctx.max_vector_read_bytes = UINT64_MAX;
  // Node 2 holds the complement of each query word and shares no bit with it, so it scores 0,
  // while node 1 scores 4 x 64 = 256. The input has the worse row first, so the stage must
  // reorder.
  EXPECT_EQ(hits_of(run_one(ExactRerankStage<uint64_t>(std::nullopt, {1, 2, 3, 4}), ctx, {row_of(2), row_of(1)})),
            (std::vector<std::pair<NodeId, float>>{{1, 256.0f}, {2, 0.0f}}));
}

}  // namespace
}  // namespace zorvanedb::zql
