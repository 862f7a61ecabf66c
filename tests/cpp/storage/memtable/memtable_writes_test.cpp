// Node writes of the store over all three element types: construction, the
// dry-run checks in their order, inserts, slot reuse, next_id, vector and
// payload updates, replayed inserts, sign signatures and the planner's
// field statistics.
#include "storage/memtable/memtable.hpp"

#include "common/error.hpp"
#include "common/half.hpp"
#include "common/siphash.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace zorvanedb {
namespace {

// The primary template has no body, so an element type without one of the specializations below
// fails at link time. Values start as double so that one literal such as 1 or 9 can serve each
// element type.
template <typename T>
T el(double x);
template <>
float el<float>(double x) { return static_cast<float>(x); }
// The value is narrowed twice, double to float and float to half, which is exact for the small
// whole numbers used here.
template <>
F16 el<F16>(double x) { return F16{float_to_half(static_cast<float>(x))}; }
template <>
uint64_t el<uint64_t>(double x) { return static_cast<uint64_t>(x); }

// Fills every element with the same value. A dim of 0 gives an empty vector, which the
// wrong-length cases rely on.
template <typename T>
std::vector<T> vec(uint64_t dim, double x) { return std::vector<T>(dim, el<T>(x)); }

// A vector whose second element is NaN (f32, f16) or the all-ones word (u64).
template <typename T>
std::vector<T> nan_vec(uint64_t dim) {
  // The write to v[1] needs dim to be at least 2; the shortest vector asked for here has 3
  // elements.
  std::vector<T> v = vec<T>(dim, 1);
  if constexpr (std::is_same_v<T, uint64_t>) {
    // An unsigned word has no NaN, so the u64 runs use this value to show that the finiteness
    // check lets any bit pattern through.
    v[1] = UINT64_MAX;
  } else {
    v[1] = el<T>(std::numeric_limits<double>::quiet_NaN());
  }
  return v;
}

// Compares bytes, not numbers: a NaN matches an identical NaN, while 0.0 and -0.0 differ. The size
// test comes first so that memcmp cannot read past the shorter buffer.
template <typename T>
bool same(std::span<const T> a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

using test::message_of;

const std::string kNotFinite = std::string("非法向量 (Invalid vector): ") + kVectorNotFinite;

// GoogleTest builds a new fixture object for each test, so every test starts with an empty store
// of dimension 4. The temporary-directory base supplies write_file, which the base-slot test
// needs.
template <typename T>
class MemTableWritesTest : public test::TempDirTest {
 protected:
  static constexpr uint64_t kDim = 4;
  MemTable<T> store{kDim};

  // The payload defaults to an empty object rather than null; tests that want a null payload call
  // insert_node directly.
  void insert(NodeId id, double x = 1, Json payload = Json::object()) {
    store.insert_node(id, vec<T>(kDim, x), std::move(payload));
  }
};

using ElementTypes = ::testing::Types<float, F16, uint64_t>;
TYPED_TEST_SUITE(MemTableWritesTest, ElementTypes);

TYPED_TEST(MemTableWritesTest, NewStore) {
  auto& s = this->store;
  EXPECT_EQ(s.next_id(), 1u);
  EXPECT_EQ(s.node_count(), 0u);
  EXPECT_EQ(s.slot_count(), 0u);
  EXPECT_EQ(s.vec_pool().slot_count(), 0u);
  EXPECT_TRUE(s.auto_build_quiver());
  EXPECT_FALSE(s.quiver_upkeep_deferred());
  EXPECT_FALSE(s.sign_signatures_stale());
  EXPECT_EQ(s.graph_blocks(), nullptr);
  // The counters are unsigned, so a sum of 0 stands for all four being 0 without four separate
  // lines.
  EXPECT_EQ(s.mutation_count() + s.vector_mutation_count() + s.cache_generation() + s.graph_stats_version(), 0u);
  // The default budget is 64 * 1024 * 1024 bytes, and the entry limit on the next line is an
  // eighth of it, 8 * 1024 * 1024.
  EXPECT_EQ(s.payloads().cache_budget_bytes(), 67108864u);
  EXPECT_EQ(s.payloads().cache_entry_limit_bytes(), 8388608u);
  EXPECT_FALSE(s.contains_node(0));
  EXPECT_EQ(message_of([&] { s.check_node_exists(0); }), "节点不存在 (Node not found): 0");
}

TYPED_TEST(MemTableWritesTest, EdgeEndpointChecksNameTheFirstMissingNode) {
  this->insert(1);
  auto& s = this->store;
  EXPECT_EQ(message_of([&] { s.check_edge_endpoints(7, 8); }), "节点不存在 (Node not found): 7");
  EXPECT_EQ(message_of([&] { s.check_edge_endpoints(1, 8); }), "节点不存在 (Node not found): 8");
  // A node may be both endpoints of an edge: the check asks for existence, not for two different
  // nodes.
  EXPECT_EQ(message_of([&] { s.check_edge_endpoints(1, 1); }), "no error");
}

// The order pinned here is reserved id 0, existing id, vector length, finiteness, then exhausted
// id space. Reordering the checks changes which message a caller sees when an input breaks several
// rules at once.
TYPED_TEST(MemTableWritesTest, CheckInsertRunsItsChecksInOrder) {
  using T = TypeParam;
  constexpr uint64_t d = TestFixture::kDim;
  this->insert(5);
  const bool floats = !std::is_same_v<T, uint64_t>;
  struct Case {
    NodeId id;
    std::vector<T> v;
    std::string expected;
  };
  // Several rows break more than one rule, so that the message reveals which check ran first. For
  // example, id 0 comes with a vector of 3 elements holding a NaN, yet the reserved id is
  // reported. With UINT64_MAX and a NaN, the float types stop at finiteness, while u64 passes it
  // and reaches the id-space check.
  const Case cases[] = {
      {0, nan_vec<T>(d - 1), "无效输入 (Invalid input): 节点 ID 0 为内部保留值"},
      {5, vec<T>(d + 1, 1), "节点已存在 (Node already exists): 5"},
      {6, nan_vec<T>(d + 1), "向量维度不匹配 (Vector dimension mismatch): 期望 4，实际 5"},
      {6, vec<T>(0, 1), "向量维度不匹配 (Vector dimension mismatch): 期望 4，实际 0"},
      {UINT64_MAX, nan_vec<T>(d), floats ? kNotFinite : "无效输入 (Invalid input): 节点 ID 空间已耗尽"},
      {UINT64_MAX, vec<T>(d, 1), "无效输入 (Invalid input): 节点 ID 空间已耗尽"},
      {6, nan_vec<T>(d), floats ? kNotFinite : "no error"},
      {6, vec<T>(d, 1), "no error"},
  };
  for (const Case& c : cases) {
    // All rows share one store, so the check must not store anything. For u64 the last two rows
    // both accept id 6; had the first of them inserted it, the second would report an existing
    // node.
    EXPECT_EQ(message_of([&] { this->store.check_insert(c.id, c.v); }), c.expected) << "id " << c.id;
  }
}

// Here the vector is judged before the id: length, finiteness, then existence. That differs from
// an insert, which looks for the id before it measures the vector.
TYPED_TEST(MemTableWritesTest, CheckUpdateVectorRunsItsChecksInOrder) {
  using T = TypeParam;
  constexpr uint64_t d = TestFixture::kDim;
  this->insert(5);
  const bool floats = !std::is_same_v<T, uint64_t>;
  struct Case {
    NodeId id;
    std::vector<T> v;
    std::string expected;
  };
  const Case cases[] = {
      {9, nan_vec<T>(d + 2), "向量维度不匹配 (Vector dimension mismatch): 期望 4，实际 6"},
      {9, nan_vec<T>(d), floats ? kNotFinite : "节点不存在 (Node not found): 9"},
      {9, vec<T>(d, 2), "节点不存在 (Node not found): 9"},
      {5, vec<T>(d, 2), "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of([&] { this->store.check_update_vector(c.id, c.v); }), c.expected);
    // The real update must fail with the same message as the dry run. The accepted row does write
    // to node 5, which is harmless as it comes last.
    EXPECT_EQ(message_of([&] { this->store.update_vector(c.id, c.v); }), c.expected);
  }
}

TYPED_TEST(MemTableWritesTest, FiniteTestsOfEachElementType) {
  using T = TypeParam;
  std::vector<T> v = vec<T>(TestFixture::kDim, 1);
  if constexpr (std::is_same_v<T, uint64_t>) {
    v[0] = UINT64_MAX;  // any word is a valid u64 element
    EXPECT_NO_THROW(this->store.insert_node(1, v, nullptr));
  } else if constexpr (std::is_same_v<T, F16>) {
    v[0] = F16{0x7C00};  // half-precision infinity
    EXPECT_EQ(message_of([&] { this->store.insert_node(1, v, nullptr); }), kNotFinite);
    v[0] = F16{0x7BFF};  // largest finite half
    // Reusing id 1 works because the refused insert above left nothing behind; otherwise this
    // would fail as an existing node.
    EXPECT_NO_THROW(this->store.insert_node(1, v, nullptr));
  } else {
    v[0] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(message_of([&] { this->store.insert_node(1, v, nullptr); }), kNotFinite);
    v[0] = std::numeric_limits<float>::max();
    EXPECT_NO_THROW(this->store.insert_node(1, v, nullptr));
  }
}

// The free function takes the expected dimension as an argument and needs no store. The same
// two-element vector fails on length against 3 and on its NaN against 2.
TEST(CheckVectorF32Test, LengthBeforeFiniteness) {
  const std::vector<float> v{1.0f, NAN};
  EXPECT_EQ(message_of([&] { check_vector_f32(3, v); }),
            "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2");
  EXPECT_EQ(message_of([&] { check_vector_f32(2, v); }), kNotFinite);
}

TYPED_TEST(MemTableWritesTest, RefusedInsertChangesNothing) {
  this->insert(3);
  auto& s = this->store;
  // The tuple holds copies of the values, so it stays a snapshot while the store is used further.
  const auto counters = std::tuple(s.next_id(), s.mutation_count(), s.vector_mutation_count(),
                                   s.cache_generation(), s.graph_stats_version(), s.slot_count());
  const GraphStats stats = s.graph_stats_snapshot();
  // The three inserts fail for different reasons: id already present, 3 elements instead of 4, and
  // no id left after UINT64_MAX. Had the second moved next_id, it would be 10 instead of 4.
  EXPECT_ANY_THROW(s.insert_node(3, vec<TypeParam>(4, 1), nullptr));
  EXPECT_ANY_THROW(s.insert_node(9, vec<TypeParam>(3, 1), nullptr));
  EXPECT_ANY_THROW(s.insert_node(UINT64_MAX, vec<TypeParam>(4, 1), nullptr));
  Json deep = Json::array();
  // Starting from one empty array, each pass wraps another around it, which ends at kMaxJsonDepth
  // + 1 nested arrays, one level too many.
  for (size_t i = 0; i < kMaxJsonDepth; ++i) deep = Json::array({std::move(deep)});
  // Id and vector are valid here, so the payload depth alone causes the refusal.
  EXPECT_EQ(message_of([&] { s.insert_node(9, vec<TypeParam>(4, 1), deep); }),
            std::string("无效输入 (Invalid input): ") + kJsonTooDeepMessage);
  EXPECT_EQ(counters, std::tuple(s.next_id(), s.mutation_count(), s.vector_mutation_count(),
                                 s.cache_generation(), s.graph_stats_version(), s.slot_count()));
  EXPECT_EQ(s.graph_stats_snapshot().node_count, stats.node_count);
  EXPECT_FALSE(s.contains_node(9));
  // The pool still holds just the vector of node 3. A vector left behind by the payload refusal
  // would make this 2 and put pool slots out of step with node slots.
  EXPECT_EQ(s.vec_pool().slot_count(), 1u);
}

TYPED_TEST(MemTableWritesTest, NextIdRules) {
  this->insert(5);
  this->insert(3);
  // next_id is the larger of its old value and id + 1: inserting 5 gives 6, and inserting 3 would
  // give 4, so 6 stays.
  EXPECT_EQ(this->store.next_id(), 6u);
  MemTable<TypeParam> other(TestFixture::kDim);
  other.insert_node(3, vec<TypeParam>(4, 1), nullptr);
  EXPECT_EQ(other.next_id(), 4u);
  other.delete_node(3);
  EXPECT_EQ(other.next_id(), 4u);  // deletion never lowers it
  other.insert_node(UINT64_MAX - 1, vec<TypeParam>(4, 1), nullptr);
  // UINT64_MAX - 1 is the highest id an insert accepts, because one more would make id + 1 wrap to
  // 0.
  EXPECT_EQ(other.next_id(), UINT64_MAX);
}

TYPED_TEST(MemTableWritesTest, InsertRecordsEverything) {
  auto& s = this->store;
  const Json payload = Json{{"status", "active"}, {"n", 3}};
  s.insert_node(7, vec<TypeParam>(4, 2), payload);
  EXPECT_TRUE(s.contains_node(7));
  EXPECT_TRUE(s.node_ids().contains(uint64_t{7}));
  EXPECT_EQ(s.slot_of(7), 0u);
  EXPECT_EQ(s.slot_to_id()[0], 7u);
  EXPECT_EQ(s.fast_tags()[0], payload_signature(payload));
  EXPECT_TRUE(same(*s.vector_of(7), vec<TypeParam>(4, 2)));
  auto at = s.vector_at_slot(0);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->first, 7u);
  EXPECT_EQ(*s.payloads().get(7), payload);
  // The stored text is compact with its keys sorted, so "n" comes before "status" although the
  // payload was written the other way round.
  EXPECT_EQ(*s.payloads().raw_bytes(7), R"({"n":3,"status":"active"})");
  EXPECT_EQ(s.mutation_count(), 1u);
  EXPECT_EQ(s.vector_mutation_count(), 1u);
  EXPECT_EQ(s.cache_generation(), 1u);
  EXPECT_EQ(s.graph_stats_version(), 1u);
  const GraphStats stats = s.graph_stats_snapshot();
  EXPECT_EQ(stats.node_count, 1u);
  // A node without edges counts as isolated from the moment it is inserted.
  EXPECT_EQ(stats.isolated_node_count, 1u);
  EXPECT_FALSE(s.vec_pool().flat_valid());
}

TYPED_TEST(MemTableWritesTest, FreedSlotsAreReusedLastInFirstOut) {
  auto& s = this->store;
  for (NodeId id = 1; id <= 4; ++id) this->insert(id, static_cast<double>(id));
  s.delete_node(2);
  s.delete_node(4);
  // Ids 1 to 4 sit in slots 0 to 3, so deleting 2 and then 4 pushes slots 1 and 3. The next insert
  // takes from the back of this list.
  EXPECT_EQ(std::vector<uint64_t>(s.free_slots().begin(), s.free_slots().end()), (std::vector<uint64_t>{1, 3}));
  EXPECT_FALSE(s.vector_of(4).has_value());
  EXPECT_FALSE(s.vector_at_slot(3).has_value());
  this->insert(10, 10);
  EXPECT_EQ(s.slot_of(10), 3u);  // freed last, reused first
  this->insert(11, 11);
  EXPECT_EQ(s.slot_of(11), 1u);
  EXPECT_EQ(s.slot_count(), 4u);
  EXPECT_TRUE(same(*s.vector_of(10), vec<TypeParam>(4, 10)));
  this->insert(12, 12);
  // Both freed slots are taken again by now, so this insert has to append slot 4.
  EXPECT_EQ(s.slot_of(12), 4u);
  EXPECT_EQ(s.slot_count(), 5u);
  EXPECT_EQ(s.vec_pool().slot_count(), 5u);
  // Node slots, vector pool and tags are indexed by the same slot number and must grow together.
  EXPECT_EQ(s.fast_tags().size(), 5u);
}

TYPED_TEST(MemTableWritesTest, VectorUpdateOfABaseSlot) {
  using T = TypeParam;
  auto& s = this->store;
  std::string bytes;
  for (int i = 0; i < 2; ++i) {
    auto v = vec<T>(4, i + 1);
    bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }
  // The file is the raw elements of two vectors, back to back: 2 * 4 * sizeof(T) bytes, or 32 for
  // f32. The base goes in before the nodes are appended, so that slots 0 and 1 have vectors to
  // resolve to.
  s.vec_pool().install_base(MappedFile::open_copy_on_write(this->write_file("v.vec", bytes)), 2);
  s.append_loaded_node(1, R"({"a":1})");
  s.append_loaded_node(2, "null");
  s.set_next_id(3);
  EXPECT_EQ(s.fast_tags()[0], ~uint64_t{0});  // loaded nodes pass every signature test
  EXPECT_EQ(s.graph_stats_snapshot().node_count, 2u);
  ASSERT_TRUE(same(*s.vector_of(2), vec<T>(4, 2)));

  const uint64_t tag = s.fast_tags()[0];
  const uint64_t generation = s.cache_generation();
  s.update_vector(1, vec<T>(4, 9));
  EXPECT_TRUE(s.vec_pool().base_dirty());
  EXPECT_TRUE(s.sign_signatures_stale());
  // The tag and the cache generation follow payload changes, so a new vector leaves both alone.
  EXPECT_EQ(s.fast_tags()[0], tag);
  EXPECT_EQ(s.cache_generation(), generation);
  // A count of 1 also shows that loading the two nodes was not counted as a mutation.
  EXPECT_EQ(s.mutation_count(), 1u);
  EXPECT_EQ(s.vector_mutation_count(), 1u);
  EXPECT_TRUE(same(*s.vector_of(1), vec<T>(4, 9)));

  // A freed base slot is zeroed in place and reused by the next insert.
  s.delete_node(2);
  EXPECT_TRUE(same(*s.vec_pool().slot(1), vec<T>(4, 0)));
  this->insert(3, 5);
  EXPECT_EQ(s.slot_of(3), 1u);
  EXPECT_TRUE(same(*s.vector_of(3), vec<T>(4, 5)));
  // The update and the insert both wrote into base slots, so nothing was appended to the delta
  // part.
  EXPECT_EQ(s.vec_pool().delta().size(), 0u);
}

TYPED_TEST(MemTableWritesTest, LoadedNodeTextIsValidated) {
  auto& s = this->store;
  // rfind with position 0 is a starts-with test; the parser's own detail after the prefix is left
  // unpinned.
  EXPECT_EQ(message_of([&] { s.append_loaded_node(1, "{} x"); }).rfind("文件损坏 (Corrupted file): Payload JSON 尾部无效: ", 0), 0u);
  EXPECT_FALSE(s.contains_node(1));
  EXPECT_EQ(s.slot_count(), 0u);
  s.append_loaded_free_slot();
  EXPECT_EQ(s.slot_count(), 1u);
  // Id 0 marks a slot without a node, which works because an insert refuses that id.
  EXPECT_EQ(s.slot_to_id()[0], 0u);
  EXPECT_EQ(std::vector<uint64_t>(s.free_slots().begin(), s.free_slots().end()), (std::vector<uint64_t>{0}));
}

TYPED_TEST(MemTableWritesTest, PayloadUpdate) {
  auto& s = this->store;
  this->insert(1, 1, Json{{"a", 1}});
  const auto before = std::tuple(s.vector_mutation_count(), s.graph_stats_version());
  const uint64_t mutations = s.mutation_count();
  const uint64_t generation = s.cache_generation();
  s.update_payload(1, Json{{"a", 2}});
  // The tag is replaced, not merged: just the bit for "a:2" is set, and nothing of the old value 1
  // remains.
  EXPECT_EQ(s.fast_tags()[0], filter_signature_bit("a:2"));
  EXPECT_EQ(*s.payloads().get(1), (Json{{"a", 2}}));
  EXPECT_EQ(s.mutation_count(), mutations + 1);
  EXPECT_EQ(s.cache_generation(), generation + 1);
  EXPECT_EQ(before, std::tuple(s.vector_mutation_count(), s.graph_stats_version()));
  EXPECT_EQ(message_of([&] { s.update_payload(2, nullptr); }), "节点不存在 (Node not found): 2");
  // The refused update of node 2 must not move the counter.
  EXPECT_EQ(s.mutation_count(), mutations + 1);
}

TYPED_TEST(MemTableWritesTest, ReplayInsert) {
  using T = TypeParam;
  auto& s = this->store;
  s.replay_insert(0, vec<T>(4, 1), nullptr);          // skipped, next_id unchanged (0 + 1 = 1)
  // The node is dropped but its id stays used up: next_id becomes 8 + 1 = 9, so the id is not
  // handed out again.
  s.replay_insert(8, vec<T>(3, 1), nullptr);          // wrong length: skipped, next_id moves
  EXPECT_FALSE(s.contains_node(8));
  EXPECT_EQ(s.next_id(), 9u);
  s.replay_insert(4, nan_vec<T>(4), Json{{"x", 1}});  // no finiteness test during replay
  EXPECT_TRUE(s.contains_node(4));
  EXPECT_EQ(s.next_id(), 9u);
  EXPECT_EQ(s.fast_tags()[0], filter_signature_bit("x:1"));
  // Of the three replays so far, just the one that stored a node is counted.
  EXPECT_EQ(s.mutation_count(), 1u);
  EXPECT_EQ(s.vector_mutation_count(), 1u);
  EXPECT_EQ(s.graph_stats_snapshot().node_count, 1u);
  s.replay_insert(4, vec<T>(4, 2), nullptr);  // already live: left alone
  EXPECT_EQ(*s.payloads().get(4), (Json{{"x", 1}}));
  // Replay takes the id that insert_node refuses. Its id + 1 wraps to 0, which is below 9, so
  // next_id stays.
  s.replay_insert(UINT64_MAX, vec<T>(4, 2), nullptr);
  EXPECT_TRUE(s.contains_node(UINT64_MAX));
  EXPECT_EQ(s.next_id(), 9u);  // id + 1 wraps
}

TYPED_TEST(MemTableWritesTest, SignRecordsAndFreshness) {
  using T = TypeParam;
  // With 70 elements a record spills into a second word: element i is bit i % 64 of word i / 64.
  MemTable<T> s(70);
  EXPECT_TRUE(s.sign_signatures_fresh());
  s.insert_node(1, vec<T>(70, 1), nullptr);
  std::vector<T> mixed = vec<T>(70, 0);
  mixed[3] = el<T>(2);
  mixed[69] = el<T>(1);
  // Negative elements must leave their bit clear, as zeros do. u64 is left out because converting
  // -1.0 to an unsigned type is undefined behaviour.
  if constexpr (!std::is_same_v<T, uint64_t>) mixed[4] = el<T>(-1);
  s.insert_node(2, mixed, nullptr);
  EXPECT_FALSE(s.sign_signatures_fresh());  // one record short per slot
  // The result tells whether there was work to do, so the second call in a row returns false.
  EXPECT_TRUE(s.refresh_sign_signatures());
  EXPECT_FALSE(s.refresh_sign_signatures());
  ASSERT_EQ(s.sign_signatures().size(), 2u);
  SignRecord all{};
  all[0] = ~uint64_t{0};
  // Elements 64 to 69 are the low six bits of the second word, hence 0x3F.
  all[1] = 0x3F;
  EXPECT_EQ(s.sign_signatures()[0], all);
  SignRecord some{};
  some[0] = uint64_t{1} << 3;
  // Element 69 lands on bit 69 - 64 = 5 of the second word.
  some[1] = uint64_t{1} << 5;
  EXPECT_EQ(s.sign_signatures()[1], some);

  s.update_vector(1, vec<T>(70, 0));
  // The number of slots has not changed, so comparing table sizes is not enough; the stale flag
  // has to report the update.
  EXPECT_FALSE(s.sign_signatures_fresh());
  EXPECT_TRUE(s.refresh_sign_signatures());
  EXPECT_FALSE(s.sign_signatures_stale());
  EXPECT_EQ(s.sign_signatures()[0], SignRecord{});
  s.delete_node(2);
  EXPECT_TRUE(s.sign_signatures_stale());
  EXPECT_TRUE(s.refresh_sign_signatures());
  EXPECT_EQ(s.sign_signatures()[1], SignRecord{});  // the freed slot is zeroed

  // An insert into the freed slot keeps the slot count: the table must
  // still learn that the slot's record changed.
  s.insert_node(3, mixed, nullptr);
  ASSERT_EQ(s.slot_of(3), 1u);
  EXPECT_FALSE(s.sign_signatures_fresh());
  EXPECT_TRUE(s.refresh_sign_signatures());
  EXPECT_EQ(s.sign_signatures()[1], some);
}

TYPED_TEST(MemTableWritesTest, SignRecordsCoverTheFirst3072Elements) {
  using T = TypeParam;
  // 5000 elements exceed the 3072 a record covers, which fill 48 words of 64 bits, so every word
  // must come out full.
  MemTable<T> s(5000);
  s.insert_node(1, vec<T>(5000, 1), nullptr);
  s.rebuild_sign_signatures(1);
  for (uint64_t w : s.sign_signatures()[0]) EXPECT_EQ(w, ~uint64_t{0});
  // A slot that does not resolve gives an all-zero record.
  s.rebuild_sign_signatures(2);
  EXPECT_EQ(s.sign_signatures()[1], SignRecord{});
}

TYPED_TEST(MemTableWritesTest, FieldStatisticsAreCachedUntilTheStoreChanges) {
  auto& s = this->store;
  for (NodeId id = 1; id <= 3; ++id) this->insert(id, 1, Json{{"c", "x"}});
  s.add_edge(1, 2, "e", 1.0f, nullptr);
  s.add_edge(1, 3, "e", 1.0f, nullptr);
  int lookups = 0;
  // Stands in for an index and counts its calls. It returns node 1 alone although all three nodes
  // match, which is why sampled is 1 below.
  auto lookup = [&]() -> std::optional<std::vector<NodeId>> {
    ++lookups;
    return std::vector<NodeId>{1};
  };
  const auto first = s.field_statistics("c", Json("x"), lookup);
  ASSERT_TRUE(first.has_value());
  // Node 1 has out-degree 2 against a mean of 2/3.
  EXPECT_DOUBLE_EQ(first->degree_skew, 3.0);
  EXPECT_EQ(first->sampled, 1u);
  EXPECT_EQ(first->generation, s.mutation_count());
  // An equal result with the call count still at 1 shows that the second request came from the
  // cache.
  EXPECT_EQ(s.field_statistics("c", Json("x"), lookup), first);
  EXPECT_EQ(lookups, 1);
  // Any store change outdates the entry, even one that touches no payload, since the skew depends
  // on the edges.
  s.add_edge(2, 3, "e", 1.0f, nullptr);
  s.field_statistics("c", Json("x"), lookup);
  EXPECT_EQ(lookups, 2);
  s.update_payload(3, Json{{"c", "y"}});
  s.field_statistics("c", Json("x"), lookup);
  EXPECT_EQ(lookups, 3);

  // No index answer, or no match: nothing, and nothing cached.
  EXPECT_FALSE(s.field_statistics("c", Json("z"), [] { return std::optional<std::vector<NodeId>>(); }));
  EXPECT_FALSE(s.field_statistics("c", Json("z"), [] { return std::optional(std::vector<NodeId>{}); }));
  EXPECT_EQ(s.field_stats_cache().size(), 1u);

  // Through the store's own hash index.
  EXPECT_FALSE(s.field_statistics("c", Json("y")));
  s.property_indexes().build_hash_index("c", s.node_source());
  // The entry cached from the lookup above would otherwise be able to answer for "x" in place of
  // the new index.
  s.invalidate_search_caches();
  const auto indexed = s.field_statistics("c", Json("x"));
  ASSERT_TRUE(indexed.has_value());
  // Node 3 was changed to "y", which leaves nodes 1 and 2.
  EXPECT_EQ(indexed->sampled, 2u);
}

TYPED_TEST(MemTableWritesTest, ScanPayloadFieldEqIsKindSensitive) {
  auto& s = this->store;
  this->insert(9, 1, Json{{"a", 1}});
  this->insert(2, 1, Json{{"a", 1.0}});
  this->insert(5, 1, Json{{"a", 1}, {"b", true}});
  this->insert(3, 1, Json::array({Json{{"a", 1}}}));
  this->insert(4, 1, Json{{"b", Json{{"a", 1}}}});
  // Ids come back in ascending order, not insertion order (9 went in before 5). The array payload
  // and the "a" nested under "b" do not match, because only a top-level field of an object counts.
  EXPECT_EQ(s.scan_payload_field_eq("a", Json(1)), (std::vector<NodeId>{5, 9}));
  // Integer 1 and floating-point 1.0 are different kinds here, so each query finds just its own.
  EXPECT_EQ(s.scan_payload_field_eq("a", Json(1.0)), (std::vector<NodeId>{2}));
  // An object value is compared as a whole; node 5 also has a "b", but its value is true.
  EXPECT_EQ(s.scan_payload_field_eq("b", Json{{"a", 1}}), (std::vector<NodeId>{4}));
}

}  // namespace
}  // namespace zorvanedb
