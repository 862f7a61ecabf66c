/*
 * Fills small databases of f32, f16 and u64 vectors, runs the exact scan over the slots of their
 * stores and compares the ranked entries with scores computed one by one or by hand. The fixture's
 * scan helper carries a query from the database to its store and sorts what comes back, so the
 * tests compare ranked lists. They cover agreement between one thread and many, ties, signed
 * zeros, NaN scores, deleted nodes and a cancelled enclosing task. Entries are compared by exact
 * score, without a tolerance.
 */
#include "database/search/exact_search.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <bit>
#include <cmath>
#include <limits>

#include "cognitive/small_top_k.hpp"
#include "index/vector/cosine.hpp"
#include "vector_index_test_util.hpp"

namespace zorvanedb {
namespace {

using test::open_database;
using test::random_vectors;
using test::with_store;
using Entries = std::vector<TopKHeap::Entry>;

class ExactSearchScan : public test::TempDirTest {
 protected:
  // The hits are sorted here, so no test depends on the order in which search_exact_scan returns
  // them. T cannot be deduced from a std::vector argument, which is why callers wrap their queries
  // in a std::span.
  template <typename T>
  static Entries scan(Database<T>& db, std::span<const T> query, uint64_t k) {
    Entries hits = with_store(db, [&](const MemTable<T>& store) {
      return search_exact_scan(store, query, k, store.slot_count());
    });
    sort_by_rank(hits);
    return hits;
  }
  static PayloadArg empty() { return PayloadArg{Json::object(), false}; }
  static std::vector<NodeId> ids(const Entries& hits) {
    std::vector<NodeId> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }
};

TEST_F(ExactSearchScan, OneThreadAndTheWholePoolAgreeWithTheExactRanking) {
  auto db = open_database<float>(path("db"), 24);
  const auto vectors = random_vectors(12000, 24, 31);
  for (const auto& v : vectors) db->insert(v, empty());
  for (NodeId id = 3; id <= 12000; id += 97) db->delete_node(id);  // free slots to skip
  const auto query = random_vectors(1, 24, 32)[0];

  Entries all;
  // The reference ranking scores each vector directly, without the scan. Looking up vectors[id -
  // 1] relies on ids being handed out from 1 in insertion order.
  for (const NodeId id : db->all_node_ids()) all.push_back({id, cosine_similarity(query, vectors[id - 1])});
  sort_by_rank(all);

  // Summing every vector's norm, then from the pool's kept norms: the same
  // scores bit for bit. k on either side of the small collector's capacity
  // (its pieces kept sorted in place) and the heap's.
  for (const bool norms : {false, true}) {
    if (norms) test::keep_vector_norms(*db);
    for (const uint64_t k : {uint64_t{1}, uint64_t{25}, kSmallTopK, kSmallTopK + 1, uint64_t{300}}) {
      // k must not exceed the live count, or the slice would run past the end of all. The
      // deletions take 124 of the 12000 nodes and leave 11876, well above the largest k.
      const Entries expected(all.begin(), all.begin() + static_cast<ptrdiff_t>(k));
      const Entries pooled = scan(*db, std::span<const float>(query), k);
      Entries single;
      // An arena with a concurrency of 1 keeps the scan's parallel work on the calling thread.
      // execute returns after the lambda has finished, so single is complete when it is compared.
      tbb::task_arena one(1);
      one.execute([&] { single = scan(*db, std::span<const float>(query), k); });
      EXPECT_EQ(pooled, expected) << norms << " k " << k;
      EXPECT_EQ(single, expected) << norms << " k " << k;
    }
  }
}

TEST_F(ExactSearchScan, KAboveTheLiveCountReturnsEveryLiveNode) {
  auto db = open_database<float>(path("db"), 3);
  const std::vector<float> zero{0, 0, 0};
  const NodeId a = db->insert(std::vector<float>{1, 0, 0}, empty());
  const NodeId b = db->insert(std::vector<float>{0, 1, 0}, empty());
  const NodeId z = db->insert(zero, empty());  // a zero vector scores 0 and still ranks
  const NodeId gone = db->insert(std::vector<float>{1, 1, 0}, empty());
  db->delete_node(gone);
  const std::vector<float> query{1, 0.5f, 0};
  // k is 100 but three nodes are live. The deleted (1, 1, 0) would have come first with about
  // 0.949, ahead of a (0.894) and b (0.447).
  const Entries hits = scan(*db, std::span<const float>(query), 100);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, a);
  EXPECT_EQ(hits[1].id, b);
  EXPECT_EQ(hits[2], (TopKHeap::Entry{z, 0.0f}));
}

TEST_F(ExactSearchScan, EqualScoresGoToTheSmallerId) {
  auto db = open_database<float>(path("db"), 2);
  const std::vector<float> v{3, 4};
  // Slot order 7, 3, 5: the id decides, not the slot.
  for (const NodeId id : {7u, 3u, 5u}) db->insert_with_id(id, v, empty());
  // The smallest id has the lower score, (-9 + 16) / 25 = 0.28, so it must stay out of both
  // results: ids decide only between equal scores.
  db->insert_with_id(1, std::vector<float>{-3, 4}, empty());
  // Node 7 ties at 1.0 and fills the first slot, yet it is the one dropped when two places go to
  // three equal scores.
  EXPECT_EQ(scan(*db, std::span<const float>(v), 2), (Entries{{3, 1.0f}, {5, 1.0f}}));
  EXPECT_EQ(scan(*db, std::span<const float>(v), 1), (Entries{{3, 1.0f}}));
}

TEST_F(ExactSearchScan, NegativeZeroRanksBelowPositiveZero) {
  auto db = open_database<float>(path("db"), 2);
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::vector<float> query{1, 0};
  const std::vector<float> neg{-tiny, 100};  // dot -denorm_min, divided by 100: -0.0
  const std::vector<float> pos{0, 100};      // dot +0.0
  // The bits are compared because -0.0f == 0.0f holds, so a plain float comparison could not tell
  // the two scores apart.
  ASSERT_EQ(std::bit_cast<uint32_t>(cosine_similarity(query, neg)), 0x80000000u);
  ASSERT_EQ(std::bit_cast<uint32_t>(cosine_similarity(query, pos)), 0x00000000u);
  const NodeId n = db->insert(neg, empty());  // the smaller id
  const NodeId p = db->insert(pos, empty());
  // If the zeros counted as equal, n would win through its smaller id. Getting p shows that the
  // sign is ranked before the id.
  EXPECT_EQ(ids(scan(*db, std::span<const float>(query), 1)), std::vector<NodeId>{p});
  EXPECT_EQ(ids(scan(*db, std::span<const float>(query), 2)), (std::vector<NodeId>{p, n}));
}

TEST_F(ExactSearchScan, NonFiniteScoresAreSkipped) {
  auto db = open_database<float>(path("db"), 2);
  // The query's squared norm overflows: a large stored vector scores
  // inf / inf = NaN, a small one finite / inf = 0.
  const std::vector<float> query{1e38f, 1e38f};
  db->insert(std::vector<float>{3e38f, 3e38f}, empty());
  const NodeId small = db->insert(std::vector<float>{1, 1}, empty());
  ASSERT_TRUE(std::isnan(cosine_similarity(query, std::vector<float>{3e38f, 3e38f})));
  // With room for 10 hits, the large vector is absent because its NaN score was skipped and not
  // because k cut it off. The small one has the finite dot product 2e38, which divided by infinity
  // gives 0.
  EXPECT_EQ(scan(*db, std::span<const float>(query), 10), (Entries{{small, 0.0f}}));
}

TEST_F(ExactSearchScan, U64ScoresEqualBitsOfEveryWord) {
  auto db = open_database<uint64_t>(path("db"), 3);
  const std::vector<uint64_t> q{0xdeadbeefcafef00dull, 0, ~uint64_t{0}};
  const std::vector<uint64_t> inverse{~q[0], ~q[1], ~q[2]};
  const std::vector<uint64_t> half{q[0], ~q[1], q[2]};
  const NodeId self = db->insert(q, empty());
  const NodeId inv = db->insert(inverse, empty());
  const NodeId mid = db->insert(half, empty());
  // Three words make 192 bits. The node mid differs from q in the whole middle word and keeps 128
  // equal bits, while inv differs in every bit and still ranks with 0.
  EXPECT_EQ(scan(*db, std::span<const uint64_t>(q), 5),
            (Entries{{self, 192.0f}, {mid, 128.0f}, {inv, 0.0f}}));
}

TEST_F(ExactSearchScan, F16ScoresTheWidenedVectors) {
  auto db = open_database<F16>(path("db"), 4);
  const std::vector<F16> a{F16{0x3c00}, F16{0x4000}, F16{0}, F16{0xbc00}};  // 1, 2, 0, -1
  const std::vector<F16> b{F16{0x3c00}, F16{0}, F16{0}, F16{0}};            // 1, 0, 0, 0
  const NodeId ia = db->insert(a, empty());
  const NodeId ib = db->insert(b, empty());
  // The same values as floats give the expected scores: a with itself is 6 / 6 = 1, and a with b
  // is 1 / sqrt(6), about 0.408.
  const std::vector<float> wa{1, 2, 0, -1}, wb{1, 0, 0, 0};
  EXPECT_EQ(scan(*db, std::span<const F16>(a), 2),
            (Entries{{ia, cosine_similarity(wa, wa)}, {ib, cosine_similarity(wa, wb)}}));
  // The second scan can use kept norms and must return exactly the same scores.
  test::keep_vector_norms(*db);
  EXPECT_EQ(scan(*db, std::span<const F16>(a), 2),
            (Entries{{ia, cosine_similarity(wa, wa)}, {ib, cosine_similarity(wa, wb)}}));
}

TEST_F(ExactSearchScan, NothingForKZeroOrNoSlots) {
  auto db = open_database<float>(path("db"), 2);
  const std::vector<float> q{1, 0};
  // The database has no slots yet, so this covers an empty store with a valid k; the scan after
  // the insert covers k = 0 with a slot present.
  EXPECT_TRUE(scan(*db, std::span<const float>(q), 10).empty());
  db->insert(q, empty());
  EXPECT_TRUE(scan(*db, std::span<const float>(q), 0).empty());
}

// A scan started inside a task whose group is being cancelled (a sibling
// failed) must still see every slot: a cut-short scan would pass a partial
// top-k off as the exact answer.
TEST_F(ExactSearchScan, ACancelledEnclosingTaskDoesNotCutTheScanShort) {
  auto db = open_database<float>(path("db"), 4);
  const auto vectors = random_vectors(3000, 4, 41);
  for (const auto& v : vectors) db->insert(v, empty());
  // The query is the last vector inserted, so its best match is node 3000 itself. A scan that
  // stopped early would be likely to miss it.
  const std::vector<float> query = vectors[2999];
  const Entries expected = scan(*db, std::span<const float>(query), 3);
  ASSERT_EQ(expected.front().id, 3000u);
  Entries inside;
  oneapi::tbb::task_group group;
  group.run([&] {
    // Cancelling before the scan starts means that parallel work bound to this task's context
    // would already count as cancelled. The running lambda itself is not interrupted and goes on
    // to the scan.
    group.cancel();
    inside = scan(*db, std::span<const float>(query), 3);
  });
  // The wait has to finish before inside is read, because the task may write it on another thread.
  group.wait();
  EXPECT_EQ(inside, expected);
}

}  // namespace
}  // namespace zorvanedb
