// The native hook's call paths with fake entry points: the invoke_v2 array
// (capacity, zero fill, count and status checks, dropped records), the
// legacy recall and re-rank entries, the hook points, and the loader's
// refusals that need no library of their own.
#include "hook/ffi_hook.hpp"

#include "common/error.hpp"
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace zorvanedb {
namespace {

// Non-finite scores stand for results a library must not get into the hit list; the tests feed
// them in beside valid records and expect those records to vanish.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// What the fake entry saw on its last call.
struct Seen {
  int calls = 0;
  uint32_t stage = 0;
  std::vector<float> query;
  // Kept apart from the copied query, because an empty vector looks the same whether the pointer
  // was null or merely had length 0.
  bool query_pointer_null = false;
  size_t capacity = 0;
  // The count as it stood on entry, read before the behaviour can overwrite it.
  size_t count_in = 0;
  std::vector<FfiHookHit> records;  // the whole array as handed over
};

// Shared by the tests that go through fake_invoke. A plain function pointer cannot carry state, so
// what it saw has to live in a global and be reset between cases.
Seen g_seen;
// Runs after the array has been recorded; may write records and the count.
std::function<int32_t(FfiHookHit*, size_t, size_t*)> g_behaviour;

// Matches the invoke_v2 signature. It copies the query and the whole array, up to capacity and not
// just up to the count, before the behaviour runs, so g_seen shows what the caller prepared and
// not what the library wrote. With no behaviour set it returns 0 and leaves records and count
// alone, which acts as a library that accepts the list unchanged.
int32_t fake_invoke(uint32_t stage, const float* query, size_t query_len, FfiHookHit* hits, size_t capacity,
                    size_t* count) {
  ++g_seen.calls;
  g_seen.stage = stage;
  g_seen.query_pointer_null = query == nullptr;
  g_seen.query.assign(query, query + query_len);
  g_seen.capacity = capacity;
  g_seen.count_in = *count;
  g_seen.records.assign(hits, hits + capacity);
  return g_behaviour ? g_behaviour(hits, capacity, count) : 0;
}

// Resets both globals before each test. Tests that loop over cases also call SetUp by hand, since
// the framework runs it just once per test and a later case would otherwise see the previous
// case's records and behaviour.
class FfiInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    g_behaviour = nullptr;
  }
};

// Compares the raw object bytes instead of the named fields, so a stray value in the reserved
// field or anywhere else in the record is noticed.
bool all_bytes_zero(const FfiHookHit& record) {
  unsigned char bytes[sizeof(FfiHookHit)];
  std::memcpy(bytes, &record, sizeof bytes);
  for (unsigned char b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// Ids start at 1 because a record with id 0 is dropped on the way back. Scores fall as 1, 1/2,
// 1/3, and each payload holds its index, so a test can tell an untouched list from one rebuilt out
// of records, whose payloads are null.
std::vector<SearchHit> hits_with_ids(size_t n) {
  std::vector<SearchHit> hits;
  for (size_t i = 0; i < n; ++i) hits.push_back({i + 1, 1.0f / static_cast<float>(i + 1), Json{{"i", i}}});
  return hits;
}

// The capacity is the largest of the hit count, the hint and 1, then limited to 1,000,000. So 3
// hits with hint 1 give 3, 2 hits with hint 10 give 10, and nothing at all still gives 1. The
// largest size_t as a hint checks that the limit holds before any array is sized from it.
TEST_F(FfiInvokeTest, CapacityIsTheLargerOfHitsAndHintClampedToOneMillion) {
  struct Case {
    size_t hits;
    size_t hint;
    size_t capacity;
  };
  const Case cases[] = {
      {0, 0, 1},          {0, 1, 1},       {3, 1, 3},
      {2, 10, 10},        {0, 5'000'000, 1'000'000},
      {0, std::numeric_limits<size_t>::max(), 1'000'000},
      {1'000'003, 0, 1'000'000},
  };
  for (const Case& c : cases) {
    SetUp();
    std::vector<SearchHit> hits(c.hits);
    // Ids must be non-zero here: hits left at id 0 would be dropped on return and the size check
    // below would fail for a reason unrelated to capacity.
    for (size_t i = 0; i < c.hits; ++i) hits[i].id = i + 1;
    HookContext ctx;
    ffi_hook_invoke(fake_invoke, 3, {}, hits, c.hint, ctx);
    EXPECT_EQ(g_seen.capacity, c.capacity) << c.hits << " hits, hint " << c.hint;
    // With 1,000,003 hits the count handed over is 1,000,000, so the count never exceeds the array
    // it describes. With 0 hits and a large hint it stays 0.
    EXPECT_EQ(g_seen.count_in, std::min(c.hits, c.capacity));
    // The library kept the count: the list comes back cut to the capacity.
    EXPECT_EQ(hits.size(), std::min(c.hits, c.capacity));
    EXPECT_FALSE(ctx.hook_error.has_value());
  }
}

// Two hits with a hint of 6 give six records: positions 0 and 1 carry id and score with reserved
// at 0, and positions 2 to 5 must be zero in every byte, so a library sees no leftover memory past
// the count.
TEST_F(FfiInvokeTest, ArrayHoldsTheHitsThenZeroedRecordsReservedBytesIncluded) {
  std::vector<SearchHit> hits = {{7, 0.5f, Json()}, {9, -0.25f, Json()}};
  HookContext ctx;
  const std::vector<float> query = {1.0f, 2.0f};
  ffi_hook_invoke(fake_invoke, 2, query, hits, 6, ctx);
  ASSERT_EQ(g_seen.records.size(), 6u);
  EXPECT_EQ(g_seen.stage, 2u);
  EXPECT_EQ(g_seen.query, query);
  EXPECT_EQ(g_seen.records[0].id, 7u);
  EXPECT_EQ(g_seen.records[0].score, 0.5f);
  EXPECT_EQ(g_seen.records[0].reserved, 0u);
  EXPECT_EQ(g_seen.records[1].id, 9u);
  EXPECT_EQ(g_seen.records[1].score, -0.25f);
  EXPECT_EQ(g_seen.records[1].reserved, 0u);
  for (size_t i = 2; i < 6; ++i) EXPECT_TRUE(all_bytes_zero(g_seen.records[i])) << i;
}

// A call is refused on a non-zero status of either sign, or on a count above the capacity even
// when the status is 0. The third case returns 11 for an array of 10, just one past the limit. In
// each case the caller's list must survive as it was, payloads included.
TEST_F(FfiInvokeTest, RefusedCallsRecordTheirTextAndLeaveTheHits) {
  struct Case {
    int32_t status;
    size_t count_out;
    const char* error;
  };
  const Case cases[] = {
      {-7, 1, "FFI Hook v2 阶段 3 返回错误码 -7"},
      {42, 0, "FFI Hook v2 阶段 3 返回错误码 42"},
      {0, 11, "FFI Hook v2 阶段 3 返回数量 11 超过容量 10"},
  };
  for (const Case& c : cases) {
    SetUp();
    // Captures the loop's case by reference, so it may only run within this iteration; the next
    // SetUp clears it.
    g_behaviour = [&](FfiHookHit* records, size_t, size_t* count) {
      // Overwrites the first record before failing. If the array were copied back despite the
      // refusal, hits[0] would show id 99 instead of 1.
      records[0] = FfiHookHit{99, 9.0f, 0};
      *count = c.count_out;
      return c.status;
    };
    std::vector<SearchHit> hits = hits_with_ids(10);
    HookContext ctx;
    // An error already pending is replaced by the new text, not kept and not joined to it.
    ctx.hook_error = "earlier";
    ffi_hook_invoke(fake_invoke, 3, {}, hits, 10, ctx);
    EXPECT_EQ(ctx.hook_error, std::optional<std::string>(c.error));
    ASSERT_EQ(hits.size(), 10u);
    EXPECT_EQ(hits[0].id, 1u);
    EXPECT_EQ(hits[0].payload, (Json{{"i", 0}}));
  }
}

// Of six records written, four are dropped: one for id 0 and three for scores that are NaN or
// infinite. Ids 5 and 9 remain in the order written, and the negative score of 9 is no reason to
// drop it.
TEST_F(FfiInvokeTest, ReturnedRecordsBecomeHitsWithoutTheDroppedOnes) {
  g_behaviour = [](FfiHookHit* records, size_t capacity, size_t* count) {
    const FfiHookHit written[] = {{5, 0.5f, 0}, {0, 1.0f, 0}, {6, kNaN, 0}, {7, kInf, 0}, {8, -kInf, 0}, {9, -0.25f, 0}};
    // The copy below needs room for six records; the six input hits provide it.
    EXPECT_GE(capacity, std::size(written));
    std::copy(std::begin(written), std::end(written), records);
    *count = std::size(written);
    return 0;
  };
  std::vector<SearchHit> hits = hits_with_ids(6);
  HookContext ctx;
  ffi_hook_invoke(fake_invoke, 6, {}, hits, 6, ctx);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 5u);
  EXPECT_EQ(hits[0].score, 0.5f);
  // Id 5 was also among the input hits, with a payload. It comes back null because records carry
  // no payload and none is looked up again by id.
  EXPECT_TRUE(hits[0].payload.is_null());
  EXPECT_EQ(hits[1].id, 9u);
  EXPECT_EQ(hits[1].score, -0.25f);
  EXPECT_FALSE(ctx.hook_error.has_value());
}

// The minimum capacity of 1 lets a library add a hit to an empty list: it writes record 0 and
// raises the count from 0 to 1.
TEST_F(FfiInvokeTest, AnEmptyListGivesRoomForOneAddedHit) {
  g_behaviour = [](FfiHookHit* records, size_t capacity, size_t* count) {
    EXPECT_EQ(capacity, 1u);
    records[0] = FfiHookHit{12, 0.75f, 0};
    *count = 1;
    return 0;
  };
  std::vector<SearchHit> hits;
  HookContext ctx;
  ffi_hook_invoke(fake_invoke, 3, {}, hits, 0, ctx);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 12u);
  // An empty query arrives as a null pointer with length 0, so an entry has to check the length
  // before it reads.
  EXPECT_TRUE(g_seen.query_pointer_null);
}

// A null entry is neither a failure nor an empty result: the list stays and no error is recorded.
TEST_F(FfiInvokeTest, WithoutTheEntryNothingChanges) {
  std::vector<SearchHit> hits = hits_with_ids(2);
  HookContext ctx;
  ffi_hook_invoke(nullptr, 3, {}, hits, 2, ctx);
  EXPECT_EQ(hits.size(), 2u);
  EXPECT_FALSE(ctx.hook_error.has_value());
}

// ---- the hook points ------------------------------------------------------------

TEST_F(FfiInvokeTest, HookPointsPassStagesAndCapacities) {
  // The entries are given directly, so no library has to be opened. Their order is invoke_v2,
  // recall, rerank; with the first one set, recall and re-rank go through it too, as stages 2 and
  // 5.
  FfiHook hook(DynamicLibrary(), FfiHook::Entries{fake_invoke, nullptr, nullptr});
  HookContext ctx;
  SearchConfig options;
  options.top_k = 3;

  std::vector<float> query = {0.5f, 0.25f};
  g_behaviour = [](FfiHookHit* records, size_t, size_t* count) {
    records[0] = FfiHookHit{4, 1.0f, 0};
    *count = 1;
    return 0;
  };
  hook.on_pre_search(query, options, ctx);
  EXPECT_EQ(g_seen.stage, 1u);
  // This point has no hit list to pass, so the entry gets the minimum array of one record.
  EXPECT_EQ(g_seen.capacity, 1u);
  EXPECT_EQ(g_seen.query, query);
  EXPECT_EQ(query, (std::vector<float>{0.5f, 0.25f}));  // records written at stage 1 are not used

  std::optional<std::vector<SearchHit>> recalled = hook.on_custom_recall(query, options, ctx);
  EXPECT_EQ(g_seen.stage, 2u);
  // Recall starts from an empty list and asks for room for twice top_k: 2 x 3 = 6.
  EXPECT_EQ(g_seen.capacity, 6u);
  ASSERT_TRUE(recalled.has_value());
  ASSERT_EQ(recalled->size(), 1u);
  EXPECT_EQ((*recalled)[0].id, 4u);

  // A failed recall still returns its (empty) list; the error waits for the
  // pipeline's checkpoint.
  g_behaviour = [](FfiHookHit*, size_t, size_t*) { return -1; };
  recalled = hook.on_custom_recall(query, options, ctx);
  ASSERT_TRUE(recalled.has_value());
  EXPECT_TRUE(recalled->empty());
  EXPECT_EQ(ctx.hook_error, std::optional<std::string>("FFI Hook v2 阶段 2 返回错误码 -1"));
  // Cleared so the failure just checked is not still pending in the later calls.
  ctx.hook_error.reset();

  // From here the fake accepts the array as it is, so the sizes that come back are those passed
  // in.
  g_behaviour = nullptr;
  const std::vector<SearchHit> expanded = hits_with_ids(4);
  std::optional<std::vector<SearchHit>> reranked = hook.on_rerank(expanded, ctx);
  EXPECT_EQ(g_seen.stage, 5u);
  EXPECT_EQ(g_seen.capacity, 4u);
  ASSERT_TRUE(reranked.has_value());
  EXPECT_EQ(reranked->size(), 4u);
  // The payload is lost even though the library changed nothing, because the list is rebuilt from
  // the records. The legacy re-rank entry differs: it keeps the candidates' payloads.
  EXPECT_TRUE((*reranked)[0].payload.is_null());

  std::vector<SearchHit> list = hits_with_ids(2);
  hook.on_post_recall(list, ctx);
  EXPECT_EQ(g_seen.stage, 3u);
  // The points after recall are not given the query, so the entry sees length 0.
  EXPECT_TRUE(g_seen.query.empty());
  hook.on_pre_graph_expand(list, ctx);
  EXPECT_EQ(g_seen.stage, 4u);
  hook.on_post_search(list, ctx);
  EXPECT_EQ(g_seen.stage, 6u);
  // Six hook points, with custom recall called twice, make seven calls: each point enters the
  // library exactly once.
  EXPECT_EQ(g_seen.calls, 7);
}

// With no entries, recall and re-rank return no list at all, which differs from the empty list of
// a failed v2 recall. The other points leave their arguments as they were.
TEST_F(FfiInvokeTest, ALibraryWithoutEntriesDoesNothing) {
  FfiHook hook(DynamicLibrary(), FfiHook::Entries{});
  HookContext ctx;
  SearchConfig options;
  options.top_k = 2;
  std::vector<float> query = {1.0f};
  hook.on_pre_search(query, options, ctx);
  EXPECT_FALSE(hook.on_custom_recall(query, options, ctx).has_value());
  EXPECT_FALSE(hook.on_rerank(hits_with_ids(2), ctx).has_value());
  std::vector<SearchHit> hits = hits_with_ids(2);
  hook.on_post_search(hits, ctx);
  EXPECT_EQ(hits.size(), 2u);
  EXPECT_FALSE(ctx.hook_error.has_value());
}

// ---- legacy entries --------------------------------------------------------------

std::function<int32_t(FfiHookHit*, size_t)> g_rerank_behaviour;
// The behaviour is not reset by any fixture, and calling an empty std::function throws, so each
// test has to set it before this runs.
int32_t fake_rerank(FfiHookHit* hits, size_t count) { return g_rerank_behaviour(hits, count); }

// The legacy entry rewrites scores in place, and record i always belongs to candidate i. Here
// candidate 1 gets 0.1, candidate 2 is dropped for id 0, and candidate 3 gets 0.95. Sorting by
// falling score then puts 3 before 1, each with its own payload.
TEST(FfiLegacyRerankTest, PairsByPositionDropsAndSortsStably) {
  const std::vector<SearchHit> candidates = {
      {1, 0.9f, Json{{"n", 1}}}, {2, 0.8f, Json{{"n", 2}}}, {3, 0.7f, Json{{"n", 3}}}};
  g_rerank_behaviour = [](FfiHookHit* records, size_t count) {
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(records[1].id, 2u);
    EXPECT_EQ(records[1].score, 0.8f);
    records[0] = {1, 0.1f, 0};
    records[1] = {0, 0.5f, 0};
    records[2] = {3, 0.95f, 0};
    return 0;
  };
  FfiHook hook(DynamicLibrary(), FfiHook::Entries{nullptr, nullptr, fake_rerank});
  HookContext ctx;
  std::optional<std::vector<SearchHit>> result = hook.on_rerank(candidates, ctx);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].id, 3u);
  EXPECT_EQ((*result)[0].score, 0.95f);
  EXPECT_EQ((*result)[0].payload, (Json{{"n", 3}}));
  EXPECT_EQ((*result)[1].id, 1u);
  EXPECT_EQ((*result)[1].score, 0.1f);
  EXPECT_EQ((*result)[1].payload, (Json{{"n", 1}}));

  // The record's id is only tested against 0: a different id keeps the
  // candidate's own; equal scores keep candidate order; non-finite drops.
  g_rerank_behaviour = [](FfiHookHit* records, size_t) {
    records[0] = {77, 0.5f, 0};
    records[1] = {2, kNaN, 0};
    records[2] = {3, 0.5f, 0};
    return 0;
  };
  result = hook.on_rerank(candidates, ctx);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[0].id, 1u);
  EXPECT_EQ((*result)[1].id, 3u);
  EXPECT_FALSE(ctx.hook_error.has_value());
}

// The legacy function takes no hook context, so a failing status shows only as a warning and an
// absent list, unlike the v2 path, which records an error for the checkpoint.
TEST(FfiLegacyRerankTest, AFailingStatusLogsAndReturnsNoList) {
  log::install_capture_for_tests("zorvanedb::hook=warn");
  g_rerank_behaviour = [](FfiHookHit*, size_t) { return 5; };
  HookContext ctx;
  EXPECT_FALSE(ffi_legacy_rerank(fake_rerank, std::vector<SearchHit>{{1, 0.5f, Json()}}).has_value());
  const std::vector<log::CapturedEvent> events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "zorvanedb::hook");
  EXPECT_EQ(events[0].message, "FFI rerank 函数返回错误码 (FFI rerank returned error code): 5");
  EXPECT_FALSE(ctx.hook_error.has_value());
}

// The legacy recall signature passes no capacity, so only top_k is recorded and the array length
// has to be derived from it.
struct RecallSeen {
  int calls = 0;
  size_t top_k = 0;
  std::vector<FfiHookHit> array;
};
RecallSeen g_recall_seen;
std::function<int32_t(FfiHookHit*, size_t*)> g_recall_behaviour;

int32_t fake_recall(const float*, size_t, size_t top_k, FfiHookHit* out, size_t* count) {
  ++g_recall_seen.calls;
  g_recall_seen.top_k = top_k;
  // Reads 2 x top_k records, the size the caller must have allocated, and does so before the
  // behaviour writes, so the copy shows the initial contents.
  g_recall_seen.array.assign(out, out + 2 * top_k);
  return g_recall_behaviour(out, count);
}

// With top_k 5 the array holds 10 records, so a reported count of 25 is cut to 10 instead of being
// refused as in v2. Two of those are dropped, ids 4 and 5 at positions 3 and 4, which leaves 8
// hits running from id 1 to id 10.
TEST(FfiLegacyRecallTest, ReadsAtMostTwiceTopKRecords) {
  g_recall_seen = {};
  g_recall_behaviour = [](FfiHookHit* out, size_t* count) {
    for (size_t i = 0; i < 10; ++i) out[i] = {i + 1, 1.0f - 0.05f * static_cast<float>(i), 0};
    out[3].id = 0;
    out[4].score = kNaN;
    *count = 25;  // more than the array holds
    return 0;
  };
  const std::vector<float> query = {1.0f, 0.0f};
  std::optional<std::vector<SearchHit>> hits = ffi_legacy_recall(fake_recall, query, 5);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(g_recall_seen.top_k, 5u);
  ASSERT_EQ(hits->size(), 8u);
  EXPECT_EQ(hits->front().id, 1u);
  EXPECT_EQ(hits->back().id, 10u);
  for (const SearchHit& hit : *hits) EXPECT_TRUE(hit.payload.is_null());
}

// For top_k 3 the library is handed six zeroed records. A count of 0 gives an empty list, not a
// missing one: the call succeeded and found nothing.
TEST(FfiLegacyRecallTest, ZeroFilledArrayOfTwiceTopK) {
  g_recall_seen = {};
  g_recall_behaviour = [](FfiHookHit*, size_t* count) {
    *count = 0;
    return 0;
  };
  std::optional<std::vector<SearchHit>> hits = ffi_legacy_recall(fake_recall, {}, 3);
  ASSERT_TRUE(hits.has_value());
  EXPECT_TRUE(hits->empty());
  ASSERT_EQ(g_recall_seen.array.size(), 6u);
  for (const FfiHookHit& record : g_recall_seen.array) EXPECT_TRUE(all_bytes_zero(record));
}

TEST(FfiLegacyRecallTest, FailuresAndOversizedTopKLogAndReturnNoList) {
  log::install_capture_for_tests("zorvanedb::hook=warn");
  g_recall_seen = {};
  g_recall_behaviour = [](FfiHookHit*, size_t*) { return -3; };
  EXPECT_FALSE(ffi_legacy_recall(fake_recall, {}, 1).has_value());
  EXPECT_EQ(g_recall_seen.calls, 1);

  // 2 x top_k above one million: the library is not called at all.
  for (uint64_t top_k : {uint64_t{500'001}, std::numeric_limits<uint64_t>::max()}) {
    EXPECT_FALSE(ffi_legacy_recall(fake_recall, {}, top_k).has_value());
  }
  // Still 1 from the failing call above, which shows that both oversized requests were turned away
  // before the entry was reached.
  EXPECT_EQ(g_recall_seen.calls, 1);

  const std::vector<log::CapturedEvent> events = log::take_captured_for_tests();
  // One warning for the failing status and one for each skipped request, in call order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "FFI recall 函数返回错误码 (FFI recall returned error code): -3");
  EXPECT_EQ(events[1].message,
            "FFI recall 已跳过：top_k 500001 超过上限 500000 (FFI recall skipped: top_k 500001 exceeds 500000)");
  EXPECT_EQ(events[2].message,
            "FFI recall 已跳过：top_k 18446744073709551615 超过上限 500000 (FFI recall skipped: top_k "
            "18446744073709551615 exceeds 500000)");
  for (const log::CapturedEvent& e : events) {
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.target, "zorvanedb::hook");
  }

  // At the limit the library is called, with a full million records.
  g_recall_behaviour = [](FfiHookHit*, size_t* count) {
    *count = 0;
    return 0;
  };
  EXPECT_TRUE(ffi_legacy_recall(fake_recall, {}, 500'000).has_value());
  EXPECT_EQ(g_recall_seen.calls, 2);
  EXPECT_EQ(g_recall_seen.array.size(), 1'000'000u);
}

// ---- loading -----------------------------------------------------------------------

DatabaseError load_error(std::string_view path) {
  try {
    // Only the exception matters; a hook that does load is released at once and reported below.
    load_ffi_hook(path);
  } catch (const DatabaseError& e) {
    return e;
  }
  // ADD_FAILURE records the failure and carries on, which a function returning a value needs; the
  // error returned after it is just a filler for the caller.
  ADD_FAILURE() << "loaded " << path;
  return DatabaseError::other("");
}

// The message quotes the requested path in full and then gives the system loader's own reason,
// which is why the first check stops at the colon and the second searches for the reason
// separately.
TEST(FfiLoadTest, RefusedPathsKeepThePathWhole) {
  const std::string missing = "/nonexistent/dir/libhook.so";
  DatabaseError e = load_error(missing);
  EXPECT_EQ(e.kind(), ErrorKind::HookLoad);
  EXPECT_TRUE(e.message().starts_with("Hook 加载失败 (Hook load error): 无法加载外置 Hook 动态库 (Failed to load FFI "
                                      "Hook library) '/nonexistent/dir/libhook.so': "))
      << e.message();
  EXPECT_NE(e.message().find("libhook.so: cannot open shared object file"), std::string::npos) << e.message();

  // A NUL byte is refused as a whole path, never cut at the NUL (which would
  // load the library named by the part before it).
  const std::string with_nul = std::string("libm.so.6\0tail", 14);
  e = load_error(with_nul);
  EXPECT_EQ(e.message(), "Hook 加载失败 (Hook load error): 无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '" +
                             with_nul + "': 路径包含 NUL 字节 (Path contains a NUL byte)");
}

// Uses the C math library as one that a glibc system provides, so no library has to be built for
// the test. Calling cos through the looked-up address shows the symbol is usable and not just
// non-null.
TEST(DynamicLibraryTest, LoadsLooksUpAndReportsMissingSymbols) {
  std::string error;
  DynamicLibrary libm = DynamicLibrary::open("libm.so.6", error);
  ASSERT_TRUE(libm.loaded()) << error;
  auto* cosine = reinterpret_cast<double (*)(double)>(libm.symbol("cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(libm.symbol("zorvane_no_such_symbol"), nullptr);

  // Ownership of the handle moves, so the source reports itself as not loaded and answers lookups
  // with null instead of using the handle it gave up.
  DynamicLibrary moved = std::move(libm);
  EXPECT_FALSE(libm.loaded());  // NOLINT: the moved-from state is part of the contract
  EXPECT_TRUE(moved.loaded());
  EXPECT_EQ(libm.symbol("cos"), nullptr);

  DynamicLibrary none = DynamicLibrary::open("/nonexistent/libx.so", error);
  EXPECT_FALSE(none.loaded());
  // A failed open reports through the error string and an unloaded object; it does not throw.
  EXPECT_FALSE(error.empty());
}

// Missing exports are no reason to refuse a library: it loads with all three entries null, and the
// single info event tells which legacy entries were found.
TEST(FfiLoadTest, ALibraryWithoutHookExportsLoadsAndLogs) {
  log::install_capture_for_tests("zorvanedb::hook=info");
  std::shared_ptr<FfiHook> hook = load_ffi_hook("libm.so.6");
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->entries().invoke_v2, nullptr);
  EXPECT_EQ(hook->entries().recall, nullptr);
  EXPECT_EQ(hook->entries().rerank, nullptr);
  const std::vector<log::CapturedEvent> events = log::take_captured_for_tests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "zorvanedb::hook");
  EXPECT_EQ(events[0].message, "已加载外置 Hook 模块 (FFI Hook loaded): libm.so.6 (recall=false, rerank=false)");
}

}  // namespace
}  // namespace zorvanedb
