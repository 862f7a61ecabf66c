// The vector index kept in step with the data: the incremental insert and
// tombstone of the index, the store's upkeep of single writes (quarter
// rule), the pass after an atomic commit and its rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <set>
#include <thread>

#include "database/search/quiver_build_claims.hpp"
#include "common/platform.hpp"
#include "index/vector/quiver.hpp"
#include "index/vector/quiver_thread_search.hpp"
#include "quiver_test_util.hpp"

namespace zorvanedb {
namespace {

using test::seeded_vector;

// The level a store insert draws for `id` with M = 16.
uint64_t expected_level(uint64_t id) {
  // Unsigned arithmetic wraps modulo 2^64, so the product is well defined for large ids.
  // insert_into passes this same product as its seed, and the line below steps it once more before
  // the draw, so both functions must keep the same multiplier.
  uint64_t seed = id * 0x9E3779B97F4A7C15ull;
  seed = seed * 0x5851F42D4C957F2Dull + 0x14057B7EF767814Full;
  // The top 31 bits are scaled into [0, 1). The lower bound replaces a draw of 0, whose logarithm
  // is infinite and could not be cast to an integer; it yields level 12 (34.54 / 2.77 = 12.46).
  const double u = std::max(static_cast<double>(seed >> 33) * 0x1p-31, 1e-15);
  // A level is reached by draws sixteen times rarer than the one below it: u = 0.5 gives 0.25 and
  // level 0, u = 0.05 gives 1.08 and level 1, u = 0.003 gives 2.10 and level 2.
  return static_cast<uint64_t>(std::max(0.0, std::floor(-std::log(u) / std::log(16.0))));
}

// Inserts the seeded vector of `id` straight into the index, bypassing the store. The seed depends
// on the id alone, so tests can predict the node's level with expected_level.
void insert_into(QuiverIndex& index, uint64_t id) {
  uint64_t seed = id * 0x9E3779B97F4A7C15ull;
  index.insert(seeded_vector(index.dim, id), id, id, seed);
}

// Every row and list: degrees within their limit, no self link, no repeat,
// indices below n, empty slots after the degree.
void expect_graph_sound(const QuiverIndex& index) {
  const uint32_t n = static_cast<uint32_t>(index.size());
  for (uint32_t i = 0; i < n; ++i) {
    // Slot 0 of a row holds the degree, and the neighbours follow from slot 1.
    const auto row = index.layer0_row(i);
    // This has to be an ASSERT: the loop below trusts row[0] as its bound and would read past the
    // row if the degree were too large. It leaves this helper but not the calling test.
    ASSERT_LE(row[0], index.m0) << "row " << i;
    std::set<uint32_t> seen;
    for (uint64_t k = 1; k <= row[0]; ++k) {
      EXPECT_LT(row[k], n);
      EXPECT_NE(row[k], i);
      // The set refuses a second copy, so `second` is false for a repeated neighbour.
      EXPECT_TRUE(seen.insert(row[k]).second);
    }
    for (uint64_t k = row[0] + 1; k < row.size(); ++k) EXPECT_EQ(row[k], kQuiverEmptySlot);
    // Upper layers are numbered from 1, so an index with max_level 0 skips this loop.
    for (uint64_t level = 1; level <= index.max_level; ++level) {
      for (const uint32_t x : index.upper_list(level, i)) EXPECT_LT(x, n);
      EXPECT_LE(index.upper_list(level, i).size(), index.m);
    }
  }
  // The two ways of asking for the heap size must agree after any mix of inserts.
  EXPECT_EQ(index.heap_bytes(), index.memory_stats().heap_bytes);
}

TEST(QuiverInsertTest, FirstNodeBecomesTheEntryWithItsOwnLevel) {
  // An id whose level is above 0, so its layers exist from the start.
  uint64_t id = 1;
  while (expected_level(id) < 2) ++id;
  // The search above needs a draw of at most 1/256, so it ends after a few hundred ids on average.
  QuiverIndex index(16, QuiverBuildParams{});
  insert_into(index, id);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.entry_point, 0u);
  EXPECT_EQ(index.max_level, expected_level(id));
  // One stored layer per level above 0; the ASSERT also protects the walk over the layers below.
  ASSERT_EQ(index.upper_layers.size(), index.max_level);
  for (const auto& layer : index.upper_layers) {
    ASSERT_EQ(layer.size(), 1u);
    // The first node has nobody to link to, yet its list must exist on each of its layers.
    EXPECT_TRUE(layer[0].empty());
  }
  // A direct insert adds nothing to dirty_count; the tests on the store below see that count rise
  // with its own inserts.
  EXPECT_EQ(index.dirty_count, 0u);
  EXPECT_EQ(index.index_of(id), 0u);
}

TEST(QuiverInsertTest, ManyInsertsKeepEveryRowWithinM0) {
  QuiverIndex index(24, QuiverBuildParams{});
  for (uint64_t id = 1; id <= 2000; ++id) insert_into(index, id);
  ASSERT_EQ(index.size(), 2000u);
  EXPECT_EQ(index.dirty_count, 0u);
  expect_graph_sound(index);
  // Every node is reachable as its own nearest neighbour from the entry.
  uint64_t found = 0;
  // One bit per node, rounded up to whole words: 2000 nodes give (2000 + 63) / 64 = 32 words, or
  // 2048 bits. The buffer serves all the searches below and is not cleared here between them.
  std::vector<uint64_t> visited((index.size() + 63) / 64);
  for (uint64_t id = 1; id <= 2000; id += 97) {
    // The temporary vector lives until the end of this full expression, so the span stays valid
    // while the code is computed.
    const BqQueryCode q = encode_bq_query(std::span<const float>(seeded_vector(24, id)));
    // The descent through the upper layers, down to level 1, only supplies the start node for the
    // beam search on layer 0.
    const uint32_t start = index.greedy_descent(q, index.entry_point, index.max_level, 1);
    const auto hits = index.beam_search_layer0(q, start, 64, visited);
    for (const auto& h : hits) found += index.external_ids[h.index] == id;
  }
  // The ids tried are 1, 98, 195 and so on up to 1941, which makes 21; each must turn up among the
  // hits for its own vector.
  EXPECT_EQ(found, 21u);
}

TEST(QuiverInsertTest, MarkDeletedCountsOnce) {
  QuiverIndex index(8, QuiverBuildParams{});
  for (uint64_t id = 1; id <= 5; ++id) insert_into(index, id);
  index.mark_deleted(3);
  index.mark_deleted(3);
  // An id that was never inserted must be ignored, just like the repeated delete above.
  index.mark_deleted(99);
  EXPECT_EQ(index.dirty_count, 1u);
  // index_of still finds a tombstoned entry; the dereference relies on that.
  EXPECT_TRUE(index.is_deleted(*index.index_of(3)));
  EXPECT_FALSE(index.is_deleted(*index.index_of(4)));
}

// Starts each test with nodes 1 to 100 stored and indexed, and with log capture on, so that a test
// can check both the index counters and the events its own writes cause.
class QuiverUpkeepTest : public test::QuiverDatabaseTest<float> {
 protected:
  void SetUp() override {
    QuiverDatabaseTest::SetUp();
    db_ = open_db();
    insert_range(*db_, 1, 100);
    ASSERT_EQ(build_index(*db_), 100u);
    // Installed after the build, so the events of the set-up are not captured.
    log::install_capture_for_tests("debug");
  }
  void TearDown() override {
    (void)log::take_captured_for_tests();
    QuiverDatabaseTest::TearDown();
  }
  // This and dirty() dereference the index unchecked, so call them only while has_index holds.
  uint64_t n() { return with_index(*db_, [](const auto& q) { return q->size(); }); }
  uint64_t dirty() { return with_index(*db_, [](const auto& q) { return q->dirty_count; }); }
  // Takes the captured events away, so a second call sees only what was logged since the first.
  std::vector<std::string> memtable_debug() {
    return test::messages_at(log::take_captured_for_tests(), log::Level::Debug, log::kMemtable);
  }

  std::unique_ptr<Database<float>> db_;
};

// The index goes once four times the dirty count exceeds its entries: 25 deletes give 100 against
// 100 and it stays, the 26th gives 104 and it is discarded.
TEST_F(QuiverUpkeepTest, DeletesKeepTheIndexUpToAQuarter) {
  for (NodeId id = 1; id <= 25; ++id) db_->delete_node(id);
  ASSERT_TRUE(has_index(*db_));
  // Deleted nodes keep their entries as tombstones, so the size does not shrink.
  EXPECT_EQ(n(), 100u);
  EXPECT_EQ(dirty(), 25u);
  EXPECT_TRUE(memtable_debug().empty());
  db_->delete_node(26);
  EXPECT_FALSE(has_index(*db_));
  EXPECT_EQ(memtable_debug(), std::vector<std::string>{test::kDegradedDiscardText});
}

// Inserts raise both sides of the quarter rule. After 33 of them there are 133 entries against 4 x
// 33 = 132, so the index stays; the 34th makes it 134 against 136.
TEST_F(QuiverUpkeepTest, InsertsCountDirtyUntilTheQuarterRuleDiscards) {
  insert_range(*db_, 101, 126);
  ASSERT_TRUE(has_index(*db_));
  EXPECT_EQ(n(), 126u);
  EXPECT_EQ(dirty(), 26u);
  insert_range(*db_, 127, 133);
  ASSERT_TRUE(has_index(*db_));  // 133 < 132 is false
  EXPECT_TRUE(memtable_debug().empty());
  insert_range(*db_, 134, 134);  // 134 < 136
  EXPECT_FALSE(has_index(*db_));
  EXPECT_EQ(memtable_debug(), std::vector<std::string>{test::kDirtyDiscardText});
  // Without an index nothing is kept up.
  insert_range(*db_, 135, 140);
  EXPECT_FALSE(has_index(*db_));
}

TEST_F(QuiverUpkeepTest, VectorReplacementLeavesTwoEntriesWithTheSameLevel) {
  db_->update_vector(7, seeded_vector(kDim, 7000));
  with_index(*db_, [](const std::optional<QuiverIndex>& q) {
    EXPECT_EQ(q->size(), 101u);
    EXPECT_EQ(q->dirty_count, 1u);  // the tombstone; the insert adds none
    std::vector<uint32_t> entries;
    for (uint32_t i = 0; i < q->size(); ++i) {
      // Entries are gathered in index order, so the first is the old one and the second the
      // replacement.
      if (q->external_ids[i] == 7) entries.push_back(i);
    }
    EXPECT_EQ(entries.size(), 2u);
    // ASSERT macros need a function returning void, and this lambda returns a value, so it leaves
    // by hand before indexing a list of the wrong length.
    if (entries.size() != 2) return 0;
    EXPECT_TRUE(q->is_deleted(entries[0]));
    EXPECT_FALSE(q->is_deleted(entries[1]));
    EXPECT_EQ(q->index_of(7), entries[1]);
    // The mask compares the low byte; expected_level gives at most 12, so it loses nothing here.
    EXPECT_EQ(q->node_max_layer[entries[1]], expected_level(7) & 0xFF);
    // The new entry carries the new vector's code.
    const BqQueryCode code = encode_bq_query(std::span<const float>(seeded_vector(kDim, 7000)));
    EXPECT_EQ(q->codes.sign(entries[1])[0], code.sign[0]);
    EXPECT_EQ(q->codes.strong(entries[1])[0], code.strong[0]);
    return 0;
  });
  // Deleted and inserted again under the same id: the same level once more.
  db_->delete_node(7);
  db_->insert_with_id(7, seeded_vector(kDim, 7), PayloadArg{Json()});
  with_index(*db_, [](const std::optional<QuiverIndex>& q) {
    // The level follows from the id alone, so neither the new vector nor the earlier delete may
    // change it.
    EXPECT_EQ(q->node_max_layer[*q->index_of(7)], expected_level(7) & 0xFF);
    return 0;
  });
}

TEST_F(QuiverUpkeepTest, UpdateOfANodeOutsideTheIndexCountsNoDirtyChange) {
  // An index over nodes 1..99 only.
  {
    // The lock is confined to this block, so it is released before update_vector runs.
    WriteGuard lock = write_lock_recover(db_->store()->lock);
    std::vector<float> flat;
    std::vector<uint64_t> ids;
    for (uint64_t id = 1; id <= 99; ++id) {
      const auto v = seeded_vector(kDim, id);
      flat.insert(flat.end(), v.begin(), v.end());
      ids.push_back(id);
    }
    QuiverIndex partial(kDim, QuiverBuildParams{});
    partial.build_from_vectors(flat, ids, ids);
    // Replaces the index made in SetUp; node 100 stays in the store but has no entry.
    db_->store()->table->install_quiver_index(std::move(partial));
  }
  db_->update_vector(100, seeded_vector(kDim, 1234));
  EXPECT_EQ(n(), 100u);
  // There was no old entry to tombstone, so the update only adds one: 99 + 1 entries and no dirty
  // change.
  EXPECT_EQ(dirty(), 0u);
  EXPECT_TRUE(with_index(*db_, [](const auto& q) { return q->index_of(100).has_value(); }));
}

TEST_F(QuiverUpkeepTest, AHigherLevelBecomesTheEntryPointLinkedToTheOldOne) {
  // The build leaves every node on layer 0.
  ASSERT_EQ(with_index(*db_, [](const auto& q) { return q->max_level; }), 0u);
  // Starts well above the ids 1 to 100 that the fixture has already used.
  NodeId id = 1000;
  while (expected_level(id) < 2) ++id;
  // Read before the insert, which replaces the entry point.
  const uint32_t old_entry = with_index(*db_, [](const auto& q) { return q->entry_point; });
  db_->insert_with_id(id, seeded_vector(kDim, id), PayloadArg{Json()});
  with_index(*db_, [&](const std::optional<QuiverIndex>& q) {
    const uint32_t i = *q->index_of(id);
    EXPECT_EQ(q->entry_point, i);
    EXPECT_EQ(q->max_level, expected_level(id));
    for (uint64_t level = 1; level <= q->max_level; ++level) {
      // Above layer 0 the new node can link only to the former entry, and the link must run both
      // ways on every new level, or a search could not get from one to the other there.
      EXPECT_EQ(q->upper_list(level, i), std::vector<uint32_t>{old_entry}) << "level " << level;
      EXPECT_EQ(q->upper_list(level, old_entry), std::vector<uint32_t>{i}) << "level " << level;
    }
    expect_graph_sound(*q);
    return 0;
  });
}

TEST_F(QuiverUpkeepTest, TheEstimateFollowsTheIndexHeapBytes) {
  // Both figures are read while the index is still there, since the block below discards it.
  const uint64_t with = db_->estimated_memory();
  const uint64_t heap = with_index(*db_, [](const auto& q) { return q->memory_stats().heap_bytes; });
  {
    WriteGuard lock = write_lock_recover(db_->store()->lock);
    db_->store()->table->discard_quiver_index();
  }
  // The subtraction is unsigned: an estimate that rose would wrap to a huge number and fail too.
  EXPECT_EQ(with - db_->estimated_memory(), heap);
}

// ---- the pass after a commit ---------------------------------------------------------

constexpr const char* kAutoBuilt = "QuIVer 索引自动构建完成 (QuIVer index auto-built): {} 个节点，dim=8";

// Builds the expected log line by putting the count in place of the braces, so 140 gives "140
// 个节点". The dimension in the text is fixed at 8.
std::string auto_built(uint64_t nodes) {
  std::string s = kAutoBuilt;
  s.replace(s.find("{}"), 2, std::to_string(nodes));
  return s;
}

TEST_F(QuiverUpkeepTest, ACommitDefersTheUpkeepToItsPass) {
  {
    // The writes of a commit leave the index alone.
    WriteGuard lock = write_lock_recover(db_->store()->lock);
    MemTable<float>& table = *db_->store()->table;
    table.set_quiver_upkeep_deferred(true);
    table.insert_node(500, seeded_vector(kDim, 500), Json());
    table.delete_node(1);
    table.update_vector(2, seeded_vector(kDim, 222));
    EXPECT_EQ(table.quiver_index()->size(), 100u);
    EXPECT_EQ(table.quiver_index()->dirty_count, 0u);
    // Upkeep is switched back on before the pass, so that later writes are followed again.
    table.set_quiver_upkeep_deferred(false);
    // The pass then catches up with the same records.
    const std::vector<WalEntry<float>> entries = {wal::Insert<float>{500, seeded_vector(kDim, 500), "null"},
                                                  wal::Delete{1}, wal::UpdateVector<float>{2, seeded_vector(kDim, 222)}};
    table.maintain_quiver_after_commit(entries);
    // The insert and the update each add an entry, and the delete adds none: 100 + 2. All three
    // count as dirty, the update through the tombstone of its old entry.
    EXPECT_EQ(table.quiver_index()->size(), 102u);
    EXPECT_EQ(table.quiver_index()->dirty_count, 3u);
    EXPECT_TRUE(table.quiver_index()->is_deleted(0));
  }
  // 40 inserts in one commit pass the quarter rule only at the end: no
  // discard event, one rebuild over all 140 nodes.
  (void)log::take_captured_for_tests();
  std::vector<NodeId> ids;
  std::vector<std::vector<float>> vectors;
  std::vector<PayloadArg> payloads;
  for (NodeId id = 600; id < 640; ++id) {
    ids.push_back(id);
    vectors.push_back(seeded_vector(kDim, id));
    payloads.push_back(PayloadArg{Json()});
  }
  // The pass finds 102 + 40 = 142 entries and 3 + 40 = 43 dirty changes; 172 exceeds 142, so it
  // rebuilds. The live nodes are 100 + 1 - 1 + 40 = 140.
  db_->insert_batch_with_ids(ids, vectors, payloads);
  // Taken once into a variable, because both checks below need the same events.
  const auto events = log::take_captured_for_tests();
  EXPECT_TRUE(test::messages_at(events, log::Level::Debug, log::kMemtable).empty());
  EXPECT_EQ(test::messages_at(events, log::Level::Info, log::kMemtable), std::vector<std::string>{auto_built(140)});
  EXPECT_EQ(n(), 140u);
  EXPECT_EQ(dirty(), 0u);
}

TEST_F(QuiverUpkeepTest, ACommitDeletingOverAQuarterRebuildsOverTheLiveNodes) {
  db_->set_auto_build_quiver(false);  // the pass rebuilds whatever it says
  std::vector<NodeId> gone;
  for (NodeId id = 1; id <= 30; ++id) gone.push_back(id);
  // 30 tombstones among 100 entries break the quarter rule (120 against 100), so the pass rebuilds
  // over the 70 nodes left.
  EXPECT_EQ(db_->delete_many_atomic(gone), 30u);
  const auto events = log::take_captured_for_tests();
  EXPECT_EQ(test::messages_at(events, log::Level::Info, log::kMemtable), std::vector<std::string>{auto_built(70)});
  with_index(*db_, [](const std::optional<QuiverIndex>& q) {
    EXPECT_EQ(q->size(), 70u);
    EXPECT_EQ(q->dirty_count, 0u);
    EXPECT_EQ(q->memory_stats().tombstone_count, 0u);
    // Copied and sorted so that the check does not depend on the order in which the rebuild placed
    // the nodes.
    std::vector<uint64_t> ids = q->external_ids;
    std::sort(ids.begin(), ids.end());
    std::vector<uint64_t> live;
    for (uint64_t id = 31; id <= 100; ++id) live.push_back(id);
    EXPECT_EQ(ids, live);
    return 0;
  });
}

TEST_F(QuiverUpkeepTest, ACommitDeletingEveryNodeLeavesNoIndex) {
  std::vector<NodeId> all;
  for (NodeId id = 1; id <= 100; ++id) all.push_back(id);
  db_->delete_many_atomic(all);
  EXPECT_FALSE(has_index(*db_));
  // With no live node left the index is dropped without a rebuild, so no auto-built event appears.
  EXPECT_TRUE(test::messages_at(log::take_captured_for_tests(), log::Level::Info, log::kMemtable).empty());
}

TEST_F(QuiverUpkeepTest, ACommitIntoAStoreWithoutAnIndexBuildsNone) {
  {
    WriteGuard lock = write_lock_recover(db_->store()->lock);
    db_->store()->table->discard_quiver_index();
  }
  // Neither this commit nor the deletes after it may create an index: the pass keeps up an
  // existing one but does not start one.
  db_->insert_batch_with_ids({700, 701}, {seeded_vector(kDim, 700), seeded_vector(kDim, 701)},
                             {PayloadArg{Json()}, PayloadArg{Json()}});
  std::vector<NodeId> gone = {3, 4, 5};
  db_->delete_many_atomic(gone);
  EXPECT_FALSE(has_index(*db_));
}

// ---- u64 stores keep no index ----------------------------------------------------------

using QuiverU64Test = test::QuiverDatabaseTest<uint64_t>;

TEST_F(QuiverU64Test, NoIndexIsBuiltOrKept) {
  auto db = open_db();
  insert_range(*db, 1, 20);
  // The build reports how many nodes it indexed, which is none for this element type.
  EXPECT_EQ(build_index(*db), 0u);
  // One put there by hand goes at the next write.
  {
    WriteGuard lock = write_lock_recover(db->store()->lock);
    QuiverIndex index(kDim, QuiverBuildParams{});
    insert_into(index, 1);
    db->store()->table->install_quiver_index(std::move(index));
  }
  insert_range(*db, 21, 21);
  EXPECT_FALSE(has_index(*db));
}

// ---- build claims and the memory sample ----------------------------------------------

TEST(QuiverBuildClaimsTest, OneGuardPerKeyUntilItIsDropped) {
  auto claims = std::make_shared<QuiverBuildClaims>();
  std::optional<QuiverBuildGuard> first = try_claim_quiver_build(claims, 7);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(try_claim_quiver_build(claims, 7).has_value());
  EXPECT_TRUE(try_claim_quiver_build(claims, 8).has_value());  // dropped at once
  // Moving from an optional leaves it engaged with a moved-from guard inside, so the reset below
  // really runs that guard's destructor.
  std::optional<QuiverBuildGuard> moved = std::move(first);
  first.reset();  // a moved-from guard releases nothing
  EXPECT_FALSE(try_claim_quiver_build(claims, 7).has_value());
  moved.reset();
  EXPECT_TRUE(try_claim_quiver_build(claims, 7).has_value());
}

TEST(QuiverBuildClaimsTest, ConcurrentClaimsOfOneKeyGiveOneGuard) {
  auto claims = std::make_shared<QuiverBuildClaims>();
  std::atomic<int> granted{0};
  // Sized before the threads start: each writes its own element, and nothing reallocates
  // meanwhile.
  std::vector<std::optional<QuiverBuildGuard>> held(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < held.size(); ++t) {
    threads.emplace_back([&, t] {
      held[t] = try_claim_quiver_build(claims, 42);
      if (held[t]) granted.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 1);
  // A waiter wakes when the guard goes.
  std::thread waiter([&] {
    MutexGuard lock = lock_mutex_recover(claims->mutex);
    // The predicate is tested before sleeping, so the waiter also finishes if the guard went
    // before it got here.
    lock.wait(claims->released, [&] { return claims->running.count(42) == 0; });
  });
  // Destroys the one guard that was granted. It must come before the join, since the waiter cannot
  // finish while key 42 is running.
  held.clear();
  waiter.join();
  EXPECT_TRUE(claims->running.empty());
}

TEST(ProcessMemorySampleTest, ReportsResidentBytesAndFaults) {
  const auto before = sample_process_memory();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(before->resident_bytes, 0u);
  EXPECT_EQ(before->major_faults, 0u);
  // Touching fresh pages raises the fault count.
  std::vector<char> pages(64 << 20);
  // One write per 4096 bytes touches 16,384 places in the 64 MiB buffer. Both this loop and the
  // vector's zero fill fall between the two samples.
  for (size_t i = 0; i < pages.size(); i += 4096) pages[i] = 1;
  const auto after = sample_process_memory();
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->minor_faults, before->minor_faults);
  EXPECT_EQ(pages[4096], 1);
}

}  // namespace
}  // namespace zorvanedb

namespace zorvanedb {
namespace {

// Searches under the store read lock while commits change and rebuild the
// index under the write lock (run under the sanitizers too).
TEST_F(QuiverUpkeepTest, SearchesRunWhileCommitsRebuildTheIndex) {
  std::atomic<bool> done{false};
  std::atomic<uint64_t> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      uint64_t round = 0;
      while (!done.load()) {
        // The thread number is part of the seed, so the readers search for different vectors.
        const auto q = seeded_vector(kDim, 5000 + t * 1000 + round++);
        const BqQueryCode code = encode_bq_query(std::span<const float>(q));
        ReadGuard lock = read_lock_recover(db_->store()->lock);
        // A reference into the table, valid only while the read lock is held; a commit may replace
        // the index as soon as it is released.
        const auto& index = db_->store()->table->quiver_index();
        // Leaving the iteration here also releases the lock.
        if (!index || index->empty()) continue;
        const auto hits = quiver_search_candidates(*index, code, 32);
        for (const auto& h : hits) ASSERT_LT(h.index, index->size());
        searches.fetch_add(1);
      }
    });
  }
  for (NodeId round = 0; round < 6; ++round) {
    std::vector<NodeId> ids;
    std::vector<std::vector<float>> vectors;
    std::vector<PayloadArg> payloads;
    for (NodeId k = 0; k < 40; ++k) {
      // Ids run from 1000 to 1239 without overlap between rounds, as each round takes the next 40.
      ids.push_back(1000 + round * 40 + k);
      vectors.push_back(seeded_vector(kDim, ids.back()));
      payloads.push_back(PayloadArg{Json()});
    }
    // In the first round this makes 140 entries with 40 dirty, 160 against 140, so the index is
    // rebuilt while the readers run. The delete after it leaves 20 dirty, 80 against 140, and only
    // adds tombstones.
    db_->insert_batch_with_ids(ids, vectors, payloads);
    db_->delete_many_atomic(std::span<const NodeId>(ids.data(), 20));
  }
  done = true;
  // The readers use locals of this test by reference, so they must end before it returns.
  for (auto& r : readers) r.join();
  EXPECT_GT(searches.load(), 0u);
  EXPECT_TRUE(has_index(*db_));
}

}  // namespace
}  // namespace zorvanedb

namespace zorvanedb {
namespace {

// The planner's field statistics rest on the index's live sample (at most
// 256 nodes) when the index gives a spread ratio.
using FieldSpreadTest = test::QuiverDatabaseTest<float>;

TEST_F(FieldSpreadTest, TheSpreadSampleSizeBoundsSampled) {
  auto db = open_db();
  for (NodeId id = 1; id <= 300; ++id) db->insert_with_id(id, seeded_vector(kDim, id), PayloadArg{Json{{"g", 1}}});
  db->create_index("g");
  auto stats = [&] {
    ReadGuard lock = read_lock_recover(db->store()->lock);
    return db->store()->table->field_statistics("g", Json(1));
  };
  const auto without = stats();
  ASSERT_TRUE(without.has_value());
  // Without an index all 300 nodes are sampled and there is no spread ratio.
  EXPECT_EQ(without->sampled, 300u);
  EXPECT_FALSE(without->vector_density_skew.has_value());
  build_index(*db);
  db->insert_with_id(301, seeded_vector(kDim, 301), PayloadArg{Json{{"g", 2}}});  // a change clears the cache
  const auto with = stats();
  ASSERT_TRUE(with.has_value());
  // 301 nodes are stored by now, so this shows the cap and not the size of the store.
  EXPECT_EQ(with->sampled, 256u);
  ASSERT_TRUE(with->vector_density_skew.has_value());
  EXPECT_GE(*with->vector_density_skew, 0.25);
  EXPECT_LE(*with->vector_density_skew, 4.0);
}

}  // namespace
}  // namespace zorvanedb
