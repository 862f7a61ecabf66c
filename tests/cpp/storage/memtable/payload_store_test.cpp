#include "storage/memtable/payload_store.hpp"

#include "common/error.hpp"
#include "storage/memtable/payload_meter.hpp"
#include "test_util.hpp"
#include "storage/memtable/payload_stats_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <tuple>

namespace zorvanedb {
namespace {

// The inner text of the CorruptedFile or InvalidInput a call throws, with the
// variant's name in front so a wrong kind fails the comparison.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const DatabaseError& e) {
    if (auto* c = e.get_if<err::CorruptedFile>()) return "CorruptedFile: " + c->message;
    if (auto* i = e.get_if<err::InvalidInput>()) return "InvalidInput: " + i->message;
    return "other: " + e.message();
  }
  return "no error";
}

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The directory of `entries` made ahead, as the sidecar reader makes it.
PayloadStore::MappedDirectory made_directory(const std::vector<PayloadRange>& entries) {
  return PayloadStore::make_mapped_directory(entries.size(), [&](uint64_t i) { return entries[i]; });
}

TEST(ValidatePayloadJsonTest, AcceptsOneValueWithTrailingWhitespace) {
  for (std::string text : {"{}", "{}  \r\n", " \t[1, 2]\n", "null", "\"x\"", "-0.5"}) {
    EXPECT_NO_THROW(validate_payload_json(text)) << text;
  }
}

TEST(ValidatePayloadJsonTest, RefusesWithTheRightMessage) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  const std::string invalid = "CorruptedFile: Payload JSON 无效: ";
  const std::string trailing = "CorruptedFile: Payload JSON 尾部无效: ";
  const Case cases[] = {
      {"", invalid},
      {"{", invalid},
      {"[1,]", invalid},
      {"\xEF\xBB\xBF{}", invalid},
      {std::string("[\0]", 3), invalid},
      {"{} a", trailing},
      {"{}{}", trailing},
      {"1 2", trailing},
      {std::string("{} \0", 4), trailing},
  };
  for (const Case& c : cases) {
    const std::string got = error_of([&] { validate_payload_json(c.text); });
    EXPECT_EQ(got.rfind(c.prefix, 0), 0u) << "text " << c.text << " gave " << got;
  }
}

TEST(ValidatePayloadJsonTest, DescribesLineAndColumn) {
  const std::string got = error_of([] { validate_payload_json("{}\n  x"); });
  EXPECT_NE(got.find("line 2, column 3"), std::string::npos) << got;
}

TEST(ValidatePayloadJsonTest, OneNestingLimitWithoutRecursion) {
  EXPECT_NO_THROW(validate_payload_json(nested_arrays(kMaxJsonDepth)));
  const std::string too_deep = std::string("InvalidInput: ") + kJsonTooDeepMessage;
  EXPECT_EQ(error_of([] { validate_payload_json(nested_arrays(kMaxJsonDepth + 1)); }), too_deep);
  // An 8 MiB opening run must not exhaust the stack.
  EXPECT_EQ(error_of([] { validate_payload_json(std::string(8u << 20, '[')); }), too_deep);
}

TEST(JsonValueHeapBytesTest, FixedFigures) {
  EXPECT_EQ(json_value_heap_bytes(Json(nullptr)), 32u);
  EXPECT_EQ(json_value_heap_bytes(Json(true)), 32u);
  EXPECT_EQ(json_value_heap_bytes(Json("abc")), 35u);
  EXPECT_EQ(json_value_heap_bytes(Json::array()), 32u);
  EXPECT_EQ(json_value_heap_bytes(Json::object()), 32u);
  EXPECT_EQ(json_value_heap_bytes(Json{{"a", 1}}), 65u);
  // A heap-allocated string counts its allocated capacity.
  Json long_string = std::string(100, 'x');
  const size_t cap = long_string.get_ref<const std::string&>().capacity();
  EXPECT_EQ(json_value_heap_bytes(long_string), 32u + cap);
  // An array counts 32 per allocated slot plus its elements.
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(4);
  arr.push_back(1);
  EXPECT_EQ(json_value_heap_bytes(arr), 32u + 4 * 32 + 32);
}

// The bound must hold for whatever either reader builds: the store's
// one-pass reader (through get) and the full parser. The shapes that use
// the most heap per byte of text: one-byte elements (two slots each after
// doubling), empty containers and strings, nesting, escapes, short keys.
TEST(JsonHeapBytesBoundTest, HoldsForTheCostliestShapes) {
  std::vector<std::string> texts = {"0", "\"\"", "[]", "{}", "true", "null", "-0", "1e2",
                                    "18446744073709551616", "123456789012345678901234567890"};
  auto repeat = [](std::string_view item, size_t k) {
    std::string out;
    for (size_t i = 0; i < k; ++i) out += (i ? "," : "") + std::string(item);
    return out;
  };
  for (size_t k : {1, 2, 3, 5, 9, 17, 33, 65, 129, 1000}) {
    for (std::string_view item : {"0", "[]", "{}", "\"\"", "[0]", "\"\\u00e9\"", "\"\\n\""}) {
      texts.push_back("[" + repeat(item, k) + "]");
    }
    std::string members;
    for (size_t i = 0; i < k; ++i) members += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    texts.push_back("{" + members + "}");
    texts.push_back("{\"\":[" + repeat("0", k) + "]}");
    texts.push_back("\"" + std::string(k, 'x') + "\"");
    texts.push_back("\"" + repeat("\\u00e9", k) + "\"");
  }
  for (size_t depth = 1; depth <= kMaxJsonDepth; ++depth) texts.push_back(nested_arrays(depth));
  PayloadStore store;
  NodeId id = 0;
  for (const std::string& text : texts) {
    store.put_bytes(++id, text);
    const PayloadRef stored = store.get(id);
    ASSERT_NE(stored, nullptr) << text;
    EXPECT_LE(json_value_heap_bytes(*stored), json_heap_bytes_bound(text.size())) << text;
    const JsonParseResult parsed = json_parse(text);
    ASSERT_EQ(parsed.status, JsonParseStatus::Ok) << text;
    EXPECT_LE(json_value_heap_bytes(parsed.value), json_heap_bytes_bound(text.size())) << text;
  }
  EXPECT_EQ(json_heap_bytes_bound(UINT64_MAX / 64), UINT64_MAX);  // saturates
}

// A peek that missed and then count_repeat_read give the counters of two
// get() calls (and the same meter figures) whenever it decides; when it
// cannot, it counts nothing and the caller's get_peeked and get() complete
// the same figures. Only the cache fill differs: the repeat fills nothing.
TEST(PayloadStoreRepeatReadTest, CountsWhatASecondGetCounts) {
  const std::string small = R"({"a":1})";
  const std::string wide = "{\"a\":\"" + std::string(200, 'x') + "\"}";
  struct Case {
    uint64_t budget, limit;
    const std::string* text;
    bool decided, hit;
  };
  const Case cases[] = {
      {kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit, &small, true, true},
      {kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit, &wide, true, true},
      {0, kDefaultPayloadCacheEntryLimit, &wide, true, false},
      {kDefaultPayloadCacheBudget, 31, &small, true, false},
      {31, kDefaultPayloadCacheEntryLimit, &small, true, false},
      {20000, kDefaultPayloadCacheEntryLimit, &small, true, true},
      {20000, kDefaultPayloadCacheEntryLimit, &wide, false, true},
      {300, kDefaultPayloadCacheEntryLimit, &small, false, true},
      {kDefaultPayloadCacheBudget, 32, &small, false, false},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.budget) + "/" + std::to_string(c.limit) + " " + *c.text;
    PayloadStore ours, ref;
    PayloadMeter our_meter, ref_meter;
    for (PayloadStore* s : {&ours, &ref}) {
      s->set_cache_limits(c.budget, c.limit);
      s->put_bytes(1, *c.text);
      s->put_bytes(2, "[1]");
      s->get(2);  // another entry the reference's fill may push out
    }
    {
      PayloadMeterScope scope(&ref_meter);
      ref.get(1);
      ref.get(1);
    }
    bool decided = false;
    {
      PayloadMeterScope scope(&our_meter);
      const std::optional<PayloadPeek> peek = ours.peek(1);
      ASSERT_TRUE(peek && !peek->value) << what;
      const PayloadStoreStats before = ours.stats();
      decided = ours.count_repeat_read(peek->text);
      ASSERT_EQ(decided, c.decided) << what;
      if (!decided) {
        const PayloadStoreStats after = ours.stats();
        EXPECT_EQ(after.lookups, before.lookups) << what;
        EXPECT_EQ(after.parsed_bytes, before.parsed_bytes) << what;
        ours.get_peeked(1, peek->text);
        ours.get(1);
      }
    }
    const PayloadStoreStats x = ours.stats();
    const PayloadStoreStats y = ref.stats();
    test::expect_same_read_counts(x, y, what);
    EXPECT_EQ(our_meter.lookups(), ref_meter.lookups()) << what;
    EXPECT_EQ(our_meter.parsed_bytes(), ref_meter.parsed_bytes()) << what;
    EXPECT_EQ(y.hits, c.hit ? 1u : 0u) << what;  // the case table itself is right
    if (decided) {
      EXPECT_EQ(x.cached_entries, y.cached_entries - (c.hit ? 1u : 0u)) << what;
    }
  }
}

class PayloadStoreTest : public test::TempDirTest {
 protected:
  static Json value_of(const std::string& tag) { return Json{{"k", tag}}; }
  static uint64_t size_of(const std::string& tag) { return json_value_heap_bytes(value_of(tag)); }
};

TEST_F(PayloadStoreTest, ZeroBudgetCachesNothing) {
  PayloadStore store;
  store.set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
  store.put_bytes(1, R"({"a":1})");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(*store.get(1), (Json{{"a", 1}}));
  const PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.lookups, 3u);
  EXPECT_EQ(s.misses, 3u);
  EXPECT_EQ(s.parsed_bytes, 3u * 7);
  EXPECT_EQ(s.cached_entries, 0u);
  EXPECT_EQ(s.hits, 0u);
}

TEST_F(PayloadStoreTest, MissingIdCountsLookupAndMissOnly) {
  PayloadStore store;
  EXPECT_EQ(store.get(5), nullptr);
  const PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.lookups, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.parsed_bytes, 0u);
  EXPECT_FALSE(store.raw_bytes(5).has_value());
}

TEST_F(PayloadStoreTest, CopyForReaderCountsLikeGetButNeverFills) {
  PayloadStore store;
  store.put_bytes(1, R"({"a":1})");
  store.put_json(2, Json{{"b", 2}});  // cached by the write
  EXPECT_FALSE(store.copy_for_reader(3).has_value());

  const std::optional<PayloadCopy> miss = store.copy_for_reader(1);
  ASSERT_TRUE(miss.has_value());
  EXPECT_EQ(miss->value, nullptr);
  EXPECT_EQ(miss->text, R"({"a":1})");
  const std::optional<PayloadCopy> hit = store.copy_for_reader(2);
  ASSERT_TRUE(hit.has_value());
  ASSERT_NE(hit->value, nullptr);
  EXPECT_EQ(*hit->value, (Json{{"b", 2}}));
  EXPECT_TRUE(hit->text.empty());

  PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.lookups, 3u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.parsed_bytes, 7u);
  EXPECT_EQ(s.cached_entries, 1u);  // the miss left the cache as it was
  EXPECT_EQ(store.cache_recency_order(), (std::vector<NodeId>{2}));

  // get() still fills the cache on a miss.
  ASSERT_NE(store.get(1), nullptr);
  s = store.stats();
  EXPECT_EQ(s.cached_entries, 2u);
  ASSERT_NE(store.copy_for_reader(1)->value, nullptr);
}

TEST_F(PayloadStoreTest, OversizedValuesAreServedButNeverCached) {
  PayloadStore store;
  const uint64_t size = size_of("a");
  store.set_cache_limits(1 << 20, size - 1);  // per-entry limit too small
  store.put_json(1, value_of("a"));
  EXPECT_EQ(*store.get(1), value_of("a"));
  EXPECT_EQ(*store.get(1), value_of("a"));
  store.set_cache_limits(size - 1, 1 << 20);  // budget too small
  EXPECT_EQ(*store.get(1), value_of("a"));
  const PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.cached_entries, 0u);
  EXPECT_EQ(s.hits, 0u);
  EXPECT_EQ(s.misses, 3u);
}

TEST_F(PayloadStoreTest, EvictsLeastRecentlyUsed) {
  PayloadStore store;
  ASSERT_EQ(size_of("a"), size_of("d"));
  store.set_cache_limits(2 * size_of("a"), kDefaultPayloadCacheEntryLimit);
  const NodeId A = 1, B = 2, C = 3, D = 4;
  for (auto [id, tag] : {std::pair{A, "a"}, {B, "b"}, {C, "c"}, {D, "d"}}) {
    store.put_bytes(id, json_dump(value_of(tag)));  // stored, not cached
  }
  store.get(A);
  store.get(B);
  store.get(C);
  EXPECT_EQ(store.cache_recency_order(), (std::vector<NodeId>{B, C}));
  EXPECT_EQ(store.stats().evictions, 1u);
  store.get(B);  // refreshes B, so C is now the oldest
  store.get(D);
  EXPECT_EQ(store.cache_recency_order(), (std::vector<NodeId>{B, D}));
  const PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.evictions, 2u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.cached_bytes, 2 * size_of("a"));
}

// Replacing a cached value swaps it in its entry; the cache must end up as
// dropping the old entry and caching the new value would leave it: the same
// recency order, bytes, evictions and counters after every step, also when
// the new value is too large to cache or pushes others out.
TEST_F(PayloadStoreTest, ReplacingAValueLeavesTheCacheAsDropAndInsert) {
  PayloadStore swapped;
  PayloadStore reference;  // drops the entry first
  const uint64_t budget = 5 * size_of("aaaa");
  const uint64_t entry_limit = 2 * size_of("aaaa");
  for (PayloadStore* s : {&swapped, &reference}) s->set_cache_limits(budget, entry_limit);
  auto value_sized = [](uint64_t round) {
    // Mostly small values, now and then a long one or one over the entry limit.
    if (round % 7 == 3) return Json{{"k", std::string(200, 'x')}};
    if (round % 5 == 1) return Json{{"k", std::string(40, 'y')}, {"j", round}};
    return Json{{"k", round}};
  };
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (NodeId id = 1; id <= 12; ++id) {
    for (PayloadStore* s : {&swapped, &reference}) s->put_json(id, value_sized(id));
  }
  for (uint64_t round = 0; round < 400; ++round) {
    const NodeId id = 1 + next() % 12;
    if (next() % 2 == 0) {
      ASSERT_EQ(*swapped.get(id), *reference.get(id));
    } else {
      const Json v = value_sized(round);
      swapped.put_json(id, v);
      reference.evict_cached(id);
      reference.put_json(id, v);
    }
    ASSERT_EQ(swapped.cache_recency_order(), reference.cache_recency_order()) << round;
    const PayloadStoreStats a = swapped.stats();
    const PayloadStoreStats b = reference.stats();
    ASSERT_EQ(std::tie(a.cached_bytes, a.cached_entries, a.evictions, a.hits, a.misses, a.lookups, a.parsed_bytes),
              std::tie(b.cached_bytes, b.cached_entries, b.evictions, b.hits, b.misses, b.lookups, b.parsed_bytes))
        << round;
    ASSERT_EQ(*swapped.raw_bytes(id), *reference.raw_bytes(id));
  }
  EXPECT_GT(swapped.stats().evictions, 0u);
  EXPECT_GT(swapped.stats().hits, 0u);
}

TEST_F(PayloadStoreTest, PutJsonCachesAtOnce) {
  PayloadStore store;
  store.put_json(1, Json{{"b", 2}, {"a", 1}});
  EXPECT_EQ(*store.raw_bytes(1), R"({"a":1,"b":2})");
  EXPECT_EQ(*store.get(1), (Json{{"a", 1}, {"b", 2}}));
  const PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.parsed_bytes, 0u);
}

// A commit's writes fill the cache while it has room and never evict; the
// room left over (a value's own old entry included) is judged exactly.
TEST_F(PayloadStoreTest, WritesWithinRoomNeverEvict) {
  using Fill = PayloadStore::CacheFill;
  PayloadStore store;
  ASSERT_EQ(size_of("a"), size_of("d"));
  const uint64_t size = size_of("a");
  store.set_cache_limits(2 * size, kDefaultPayloadCacheEntryLimit);
  store.put_checked_json(1, value_of("a"), Fill::WithinRoom);
  store.put_checked_json(2, value_of("b"), Fill::WithinRoom);
  store.put_checked_json(3, value_of("c"), Fill::WithinRoom);  // full: stored, not cached
  EXPECT_EQ(store.cache_recency_order(), (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(store.stats().evictions, 0u);
  EXPECT_EQ(*store.raw_bytes(3), R"({"k":"c"})");

  // Replacing a cached value frees its own room first.
  store.put_checked_json(1, value_of("d"), Fill::WithinRoom);
  EXPECT_EQ(store.cache_recency_order(), (std::vector<NodeId>{2, 1}));
  EXPECT_EQ(*store.get(1), value_of("d"));

  // Other writes still evict the least recently used value.
  store.put_checked_json(3, value_of("c"));
  EXPECT_EQ(store.cache_recency_order(), (std::vector<NodeId>{1, 3}));
  const PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.evictions, 1u);
  EXPECT_EQ(s.cached_bytes, 2 * size);
}

TEST_F(PayloadStoreTest, RemoveAndShrinkAccounting) {
  PayloadStore store;
  for (NodeId id = 1; id <= 3; ++id) store.put_json(id, value_of(std::to_string(id)));
  const uint64_t each = size_of("1");
  EXPECT_EQ(store.stats().cached_bytes, 3 * each);
  store.remove(2);
  PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.cached_bytes, 2 * each);
  EXPECT_EQ(s.evictions, 0u);
  EXPECT_FALSE(store.contains(2));
  store.set_cache_limits(each, kDefaultPayloadCacheEntryLimit);
  s = store.stats();
  EXPECT_EQ(s.cached_entries, 1u);
  EXPECT_EQ(s.evictions, 1u);
  EXPECT_EQ(store.cache_recency_order(), (std::vector<NodeId>{3}));
}

TEST_F(PayloadStoreTest, SharedEntriesCountsHeldValues) {
  PayloadStore store;
  store.put_json(1, value_of("a"));
  store.put_json(2, value_of("b"));
  PayloadRef held = store.get(1);
  EXPECT_EQ(store.stats().shared_entries, 1u);
  held.reset();
  EXPECT_EQ(store.stats().shared_entries, 0u);
}

TEST_F(PayloadStoreTest, NestingLimitOnWriteMatchesRead) {
  PayloadStore store;
  store.put_bytes(1, nested_arrays(kMaxJsonDepth));
  ASSERT_NE(store.get(1), nullptr);
  EXPECT_EQ(json_depth(*store.get(1)), kMaxJsonDepth);
  EXPECT_EQ(error_of([&] { store.put_bytes(2, nested_arrays(kMaxJsonDepth + 1)); }),
            std::string("InvalidInput: ") + kJsonTooDeepMessage);
  Json deep = Json::array();
  for (size_t i = 0; i < kMaxJsonDepth; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(error_of([&] { store.put_json(3, deep); }), std::string("InvalidInput: ") + kJsonTooDeepMessage);
  EXPECT_FALSE(store.contains(2));
  EXPECT_FALSE(store.contains(3));
}

TEST_F(PayloadStoreTest, BadTextLeavesTheStoreUnchanged) {
  PayloadStore store;
  store.put_json(1, value_of("a"));
  EXPECT_EQ(error_of([&] { store.put_bytes(1, "{} x"); }).rfind("CorruptedFile: Payload JSON 尾部无效: ", 0), 0u);
  EXPECT_EQ(*store.raw_bytes(1), R"({"k":"a"})");
  EXPECT_EQ(store.stats().cached_entries, 1u);
}

TEST_F(PayloadStoreTest, AttachSidecarServesMappedTextsAndResetsTheCache) {
  PayloadStore store;
  store.set_cache_limits(4096, 1024);
  store.put_json(9, value_of("old"));
  store.get(9);
  store.get(42);
  const std::string file = write_file("p.pld", R"(xx{"a":1} [2] "s")");
  auto map = std::make_shared<const MappedFile>(MappedFile::open_read(file));
  store.attach_sidecar(map, {{3, 2, 9}, {5, 10, 13}, {8, 14, 17}});

  EXPECT_FALSE(store.contains(9));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(*store.raw_bytes(5), "[2]");
  PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.lookups + s.hits + s.misses + s.evictions + s.parsed_bytes, 0u);
  EXPECT_EQ(s.cached_entries, 0u);
  EXPECT_EQ(s.inline_bytes, 0u);
  EXPECT_EQ(s.mapped_bytes, map->size());
  EXPECT_EQ(store.cache_budget_bytes(), 4096u);
  EXPECT_EQ(store.cache_entry_limit_bytes(), 1024u);
  EXPECT_EQ(*store.get(3), (Json{{"a", 1}}));

  // Writing over a mapped entry makes it inline; the map stays attached.
  store.put_bytes(5, "[7]");
  s = store.stats();
  EXPECT_EQ(s.inline_bytes, 3u);
  EXPECT_EQ(s.mapped_bytes, map->size());
  EXPECT_EQ(*store.get(5), Json::array({7}));
  EXPECT_EQ(*store.get(8), Json("s"));
}

// Owned copies and mapped ranges side by side: after every step each id reads
// back its last text and inline_bytes counts exactly the owned copies (a copy
// freed twice, never freed or miscounted shows here, and under the address
// sanitizer's leak check).
TEST_F(PayloadStoreTest, OwnedAndMappedTextsThroughWritesRemovesAndAttach) {
  const std::string file = write_file("p.pld", R"({"m":1}[2,3]"mapped")");
  auto map = std::make_shared<const MappedFile>(MappedFile::open_read(file));
  PayloadStore store;
  std::map<NodeId, std::pair<std::string, bool>> expect;  // id -> text, owned
  auto check = [&](const std::string& step) {
    uint64_t owned_bytes = 0;
    for (const auto& [id, entry] : expect) {
      ASSERT_TRUE(store.raw_bytes(id).has_value()) << step << " id " << id;
      EXPECT_EQ(*store.raw_bytes(id), entry.first) << step << " id " << id;
      if (entry.second) owned_bytes += entry.first.size();
    }
    EXPECT_EQ(store.size(), expect.size()) << step;
    EXPECT_EQ(store.stats().inline_bytes, owned_bytes) << step;
  };
  auto put = [&](NodeId id, const std::string& text) {
    store.put_bytes(id, text);
    expect[id] = {text, true};
  };
  put(1, R"({"a":"first"})");
  put(2, "[1]");
  put(1, R"("replaced by a longer text than before")");
  store.put_json(3, value_of("json"));
  expect[3] = {R"({"k":"json"})", true};
  check("owned only");
  store.remove(2);
  expect.erase(2);
  store.remove(2);
  check("removed");

  store.attach_sidecar(map, {{4, 0, 7}, {5, 7, 12}, {6, 12, 20}});
  expect = {{4, {R"({"m":1})", false}}, {5, {"[2,3]", false}}, {6, {R"("mapped")", false}}};
  check("attached over owned texts");
  put(5, "true");
  put(7, "null");
  put(5, "false");
  check("owned over mapped");
  store.remove(5);
  store.remove(6);
  expect.erase(5);
  expect.erase(6);
  check("mixed removes");
  EXPECT_EQ(error_of([&] { store.put_bytes(4, "{"); }).rfind("CorruptedFile: ", 0), 0u);
  check("refused write");
}

TEST_F(PayloadStoreTest, AttachSidecarRefusesBadDirectories) {
  const std::string file = write_file("p.pld", R"({}[]{x})");
  auto map = std::make_shared<const MappedFile>(MappedFile::open_read(file));
  struct Case {
    std::vector<PayloadRange> entries;
    std::string error;
  };
  const std::string bad_dir = "CorruptedFile: Payload 目录包含非法或重复 NodeId/范围";
  const Case cases[] = {
      {{{0, 0, 2}}, bad_dir},
      {{{1, 0, 2}, {2, 2, 4}, {1, 0, 2}}, bad_dir},
      {{{4, 0, 2}, {4, 2, 4}}, bad_dir},
      {{{1, 2, 1}}, bad_dir},
      {{{1, 0, 2}, {2, 4, 99}}, "CorruptedFile: Payload mmap 范围越界"},
  };
  // Each list also with its directory made ahead (the loader's form): the
  // same checks refuse it the same way.
  for (const bool made : {false, true}) {
    for (const Case& c : cases) {
      PayloadStore store;
      store.put_json(7, value_of("keep"));
      auto attach = [&] {
        if (!made) return store.attach_sidecar(map, c.entries);
        store.attach_sidecar(map, c.entries, false, made_directory(c.entries));
      };
      EXPECT_EQ(error_of(attach), c.error) << made;
      EXPECT_TRUE(store.contains(7));
      EXPECT_EQ(store.sidecar(), nullptr);
    }
    PayloadStore store;
    const std::vector<PayloadRange> not_json = {{1, 0, 2}, {2, 4, 7}};
    auto attach = [&] {
      if (!made) return store.attach_sidecar(map, not_json);
      store.attach_sidecar(map, not_json, false, made_directory(not_json));
    };
    EXPECT_EQ(error_of(attach).rfind("CorruptedFile: Payload JSON 无效: ", 0), 0u) << made;
  }
}

// A directory made ahead gives the store attach_sidecar builds itself:
// every id with its text, the same directory capacity and memory figures,
// on random lists (empty, one entry, sizes around the table's growth steps)
// and with owned texts to be replaced.
TEST_F(PayloadStoreTest, DirectoryMadeAheadMatchesTheOneAttachBuilds) {
  std::string bytes;
  for (int i = 0; i < 4000; ++i) bytes += "[" + std::to_string(i % 10) + "]";
  const std::string file = write_file("p.pld", bytes);
  auto map = std::make_shared<const MappedFile>(MappedFile::open_read(file));
  std::mt19937_64 rng(11);
  for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{14}, size_t{15}, size_t{896}, size_t{897},
                             size_t{1500}, size_t{4000}}) {
    SCOPED_TRACE(count);
    std::vector<PayloadRange> entries;
    NodeId id = 0;
    for (size_t i = 0; i < count; ++i) {
      id += 1 + rng() % 1000;
      entries.push_back({id, 3 * i, 3 * i + 3});
    }
    PayloadStore built;
    PayloadStore ahead;
    for (PayloadStore* s : {&built, &ahead}) s->put_bytes(entries.empty() ? 5 : entries[0].id, "\"owned\"");
    built.attach_sidecar(map, entries);
    ahead.attach_sidecar(map, entries, false, made_directory(entries));
    EXPECT_EQ(ahead.sorted_ids(), built.sorted_ids());
    for (const PayloadRange& e : entries) {
      ASSERT_TRUE(ahead.raw_bytes(e.id).has_value());
      EXPECT_EQ(*ahead.raw_bytes(e.id), *built.raw_bytes(e.id));
      EXPECT_EQ(*ahead.raw_bytes(e.id), bytes.substr(e.start, 3));
    }
    EXPECT_EQ(ahead.directory_capacity(), built.directory_capacity());
    EXPECT_EQ(ahead.memory_bytes(), built.memory_bytes());
    EXPECT_EQ(ahead.stats().inline_bytes, 0u);
    EXPECT_EQ(ahead.stats().directory_bytes, built.stats().directory_bytes);
  }
}

TEST_F(PayloadStoreTest, ParallelReadersKeepExactCounters) {
  PayloadStore store;
  store.set_cache_limits(3 * size_of("0"), kDefaultPayloadCacheEntryLimit);
  for (NodeId id = 1; id <= 8; ++id) store.put_bytes(id, json_dump(value_of(std::to_string(id % 10))));
  constexpr int kThreads = 4;
  constexpr int kReads = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReads; ++i) {
        const NodeId id = 1 + static_cast<NodeId>((i * 7 + t) % 8);
        PayloadRef v = store.get(id);
        if (!v || *v != value_of(std::to_string(id % 10))) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  const PayloadStoreStats s = store.stats();
  EXPECT_EQ(s.lookups, uint64_t{kThreads} * kReads);
  EXPECT_EQ(s.hits + s.misses, s.lookups);
  EXPECT_LE(s.cached_bytes, 3 * size_of("0"));
  EXPECT_EQ(s.cached_bytes, s.cached_entries * size_of("0"));
}

}  // namespace
}  // namespace zorvanedb
