// The parallel stages return exactly the serial rows at every thread count,
// and no stage output follows a hash order: the same chains give the same
// rows under two node-id hash keys and in another process.
#include "common/crc32.hpp"
#include "common/id_hash.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/exact_vector_search.hpp"
#include "query/run/expand_stage.hpp"
#include "query/run/property_lookup.hpp"
#include "query/run/set_combine.hpp"
#include "query/run/text_search_source.hpp"
#include "run_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Builds the same store on each call: all values come from a generator with a fixed start, so
// differences between runs can only come from the stages, the hash key or the process.
void fill(MemTable<float>& store) {
  uint64_t r = 7;
  auto next = [&] {
    r = r * 6364136223846793005ull + 1442695040888963407ull;
    return r >> 33;
  };
  for (NodeId i = 1; i <= 9000; ++i) {
    // 100003 is prime, so the 9000 ids are distinct, and they arrive out of order: i = 1 gives
    // 7920, i = 2 gives 15839, and i = 13 wraps round to 2945.
    const NodeId id = i * 7919 % 100003 + 1;
    std::vector<float> v(8);
    for (float& x : v) x = static_cast<float>(next() % 1000) / 250.0f - 2.0f;
    // 92 nodes share this vector and so have equal scores for a query. Their order must then come
    // from a fixed rule and not from which thread finished first.
    if (i % 97 == 0) v = {1, 1, 1, 1, 1, 1, 1, 1};  // ties
    store.insert_node(id, v, Json{{"k", next() % 3}, {"t", i % 11 == 0 ? "x" : "y"}});
  }
  const std::vector<NodeId> ids = store.sorted_node_ids();
  for (int e = 0; e < 40000; ++e) {
    store.add_edge(ids[next() % ids.size()], ids[next() % ids.size()], e % 5 == 0 ? "a" : "b", 1.0f, nullptr);
  }
  // One node in three gets text, and there are only two different texts, so large groups of nodes
  // tie on score.
  for (size_t i = 0; i < ids.size(); i += 3) store.index_text(ids[i], i % 2 ? "red fox" : "red hen and fox");
  store.rebuild_text_index();
}

// Runs the parallel stages alone and chained under `threads`.
std::string run_all(const MemTable<float>& store, uint64_t threads, uint64_t threshold) {
  // Lifts the budgets so that no run is stopped early. Only the thread count and the parallel
  // threshold then differ between calls.
  auto context = [&](PipelineContext& ctx) {
    ctx.threads = threads;
    ctx.parallel_threshold = threshold;
    ctx.max_vector_read_bytes = UINT64_MAX;
    ctx.max_visited_nodes = ctx.max_edges = ctx.max_frontier = UINT64_MAX;
    ctx.max_payload_lookups = UINT64_MAX;
  };
  const std::vector<float> query = {1, -1, 0.5f, 0, 2, 1, 1, -0.25f};
  std::string out;
  {
    PipelineContext ctx(store);
    context(ctx);
    out += dump_rows(run_one(ExactVectorSearchStage<float>(query, 300), ctx));
  }
  {
    PipelineContext ctx(store);
    context(ctx);
    out += dump_rows(run_one(PropertyLookupStage("k", 1), ctx));
  }
  {
    PipelineContext ctx(store);
    context(ctx);
    StageList stages;
    stages.push_back(std::make_unique<PropertyLookupStage>("t", "x"));
    stages.push_back(std::make_unique<ExpandStage>(ExpandConfig{std::nullopt, 1, 2, true, TraversalDirection::Both}));
    stages.push_back(std::make_unique<ExactRerankStage<float>>(std::nullopt, query));
    stages.push_back(std::make_unique<ExactRerankStage<float>>(5000, query));
    // These are the ids fill gives for i = 1 and i = 2, so both exist in the store.
    stages.push_back(std::make_unique<SetCombineStage>(std::vector<NodeId>{7920, 15839}, SetOperation::Union));
    out += dump_rows(run_stage_chain(ctx, stages));
  }
  {
    PipelineContext ctx(store);
    context(ctx);
    StageList stages;
    // All 3000 indexed texts contain both query words, so the cut at 2000 falls among equal
    // scores, where an unstable order would show up as different rows.
    stages.push_back(std::make_unique<TextSearchSourceStage>(TextSearchConfig{"red fox", 2000}));
    stages.push_back(std::make_unique<ExpandStage>(ExpandConfig{std::vector<std::string>{"a"}, 0, 1, false, {}}));
    out += dump_rows(run_stage_chain(ctx, stages));
  }
  return out;
}

// Shortens the dump to its length and checksum, so that a child process can pass it back on one
// printed line.
std::string digest(const std::string& text) {
  return std::to_string(text.size()) + ":" + std::to_string(crc32(text.data(), text.size()));
}

TEST(PipelineDeterminismTest, ParallelStagesEqualSerialAtEveryThreadCount) {
  MemTable<float> store(8);
  fill(store);
  const std::string serial = run_all(store, 1, kPipelineParallelThreshold);
  // Guards against a vacuous pass, since empty dumps would be equal at any thread count.
  ASSERT_GT(serial.size(), 100000u);
  // A threshold of 0 means no input is too small for the parallel path, so the thread count alone
  // decides. The baseline uses one thread.
  for (uint64_t threads : {1, 2, 8}) EXPECT_EQ(run_all(store, threads, 0), serial) << threads;
}

TEST(PipelineDeterminismTest, SameRowsUnderTwoHashKeys) {
  std::vector<std::string> runs;
  for (uint64_t key : {3, 11}) {
    // Declared before the store so that the key is in force while the store is filled and read,
    // and is released only after the store is destroyed.
    ScopedNodeIdHashKey scoped({key * 0x9E3779B97F4A7C15ull, ~key});
    MemTable<float> store(8);
    fill(store);
    runs.push_back(run_all(store, 8, 0));
  }
  EXPECT_EQ(runs[1], runs[0]);
}

// Does nothing in a normal run. The next test starts it in a child process with the variable set
// and reads the printed line.
TEST(PipelineDeterminismTest, PrintDigest) {
  if (std::getenv("ZORVANEDB_PIPELINE_DIGEST") == nullptr) GTEST_SKIP() << "run by SameRowsInAnotherProcess";
  MemTable<float> store(8);
  fill(store);
  std::printf("DIGEST %s\n", digest(run_all(store, 2, 0)).c_str());
}

TEST(PipelineDeterminismTest, SameRowsInAnotherProcess) {
  const std::string child =
      digest_of_child("ZORVANEDB_PIPELINE_DIGEST=1", "PipelineDeterminismTest.PrintDigest");
  MemTable<float> store(8);
  fill(store);
  // The child runs with two threads and threshold 0, while this side runs serially, so the
  // comparison crosses both the process and the thread count.
  EXPECT_EQ(child, digest(run_all(store, 1, kPipelineParallelThreshold)));
}

}  // namespace
}  // namespace zorvanedb::zql
