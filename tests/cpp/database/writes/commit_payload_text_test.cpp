// A commit's payload replacements store the text they log instead of
// dumping each value a second time. Random transactions of replacements
// (repeated ids within one commit, unicode, escapes, floats, nesting, values
// past the cache's entry limit) go through the commit on one database and,
// record by record, through the store's own replacement (which dumps the
// value) on a second one; cached reads come in between. Every stored text,
// every cache figure and the cache's recency order must match after every
// transaction, and the flushed files must be byte for byte the same.
#include "database/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "database/store_lock.hpp"
#include "storage/memtable/payload_store.hpp"
#include "database_test_util.hpp"

namespace zorvanedb {
namespace {

namespace fs = std::filesystem;
using test::kVec;

constexpr NodeId kNodes = 30;

Json random_payload(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return Json{{"k", static_cast<int64_t>(rng() % 100) - 50}, {"f", static_cast<double>(rng() % 1000) / 7.0}};
    case 1:
      return Json{{"name", "名字 \"q\" \\ \n" + std::to_string(rng() % 9)}, {"tags", Json::array({1, "x", nullptr})}};
    case 2:
      return Json{{"nested", Json{{"a", Json{{"b", Json::array({true, false, 1e300, -0.0})}}}}}};
    case 3:
      return Json(std::string(200 + rng() % 400, 'z'));  // past the small cache's entry limit
    case 4:
      return Json::object();
    default:
      return Json{{"uid", rng() % 100000}, {"kind", "doc"}, {"score", 0.1}};
  }
}

::testing::AssertionResult same_payloads(const MemTable<float>& got, const MemTable<float>& want) {
  auto fail = [](const std::string& what) { return ::testing::AssertionFailure() << what; };
  for (NodeId id = 1; id <= kNodes; ++id) {
    if (got.payloads().raw_bytes(id) != want.payloads().raw_bytes(id)) return fail("text of " + std::to_string(id));
  }
  const PayloadStoreStats a = got.payloads().stats();
  const PayloadStoreStats b = want.payloads().stats();
  if (a.inline_bytes != b.inline_bytes || a.cached_bytes != b.cached_bytes || a.cached_entries != b.cached_entries ||
      a.hits != b.hits || a.misses != b.misses || a.evictions != b.evictions || a.lookups != b.lookups ||
      a.parsed_bytes != b.parsed_bytes) {
    return fail("cache figures");
  }
  if (got.payloads().cache_recency_order() != want.payloads().cache_recency_order()) return fail("recency order");
  if (got.mutation_count() != want.mutation_count()) return fail("mutation count");
  return ::testing::AssertionSuccess();
}

class CommitPayloadTextTest : public test::TempDirTest,
                              public ::testing::WithParamInterface<uint64_t> {};

TEST_P(CommitPayloadTextTest, StoresTheLoggedTextAsTheDumpWould) {
  OpenOptions o;
  o.dim = 2;
  o.auto_build_quiver = false;
  o.payload_cache_bytes = GetParam();
  o.payload_cache_entry_bytes = GetParam() == 600 ? 512 : uint64_t{8} << 20;
  fs::create_directories(path("committed"));
  fs::create_directories(path("dumped"));
  auto committed = Database<float>::open(path("committed/db"), o);
  auto dumped = Database<float>::open(path("dumped/db"), o);
  for (auto* db : {committed.get(), dumped.get()}) {
    TxBuilder<float> setup;
    for (NodeId id = 1; id <= kNodes; ++id) setup.push(tx::InsertWithId<float>{id, kVec, Json{{"i", id}}});
    db->commit_tx(std::move(setup));
  }
  std::mt19937_64 rng(37);
  for (int round = 0; round < 120; ++round) {
    TxBuilder<float> builder;
    std::vector<tx::UpdatePayload> updates;
    const size_t n = 1 + rng() % 12;
    for (size_t i = 0; i < n; ++i) updates.push_back(tx::UpdatePayload{1 + rng() % kNodes, random_payload(rng)});
    for (const tx::UpdatePayload& u : updates) builder.push(u);
    committed->commit_tx(std::move(builder));
    {
      WriteGuard lock = lock_store_for_write(*dumped->store());
      for (const tx::UpdatePayload& u : updates) dumped->store()->table->update_payload(u.id, u.payload);
    }
    // Reads between commits move the cache's recency order and counters.
    for (int r = 0; r < 3; ++r) {
      const NodeId id = 1 + rng() % kNodes;
      const PayloadRef x = committed->get_payload(id);
      const PayloadRef y = dumped->get_payload(id);
      ASSERT_TRUE(x && y);
      ASSERT_EQ(*x, *y);
    }
    ASSERT_TRUE(same_payloads(*committed->store()->table, *dumped->store()->table)) << "round " << round;
  }
  committed->flush();
  dumped->flush();
  committed->close();
  dumped->close();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path("committed"))) {
    // The log differs by construction: one holds transactions, the other
    // nothing past the inserts.
    const std::string extension = entry.path().extension();
    if (entry.is_regular_file() && extension != ".wal" && extension != ".lock") {
      names.push_back(entry.path().filename());
    }
  }
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    EXPECT_EQ(read_file(path("committed/" + name)), read_file(path("dumped/" + name))) << name;
  }
}

// The default budget, a budget that refuses and evicts values, none.
INSTANTIATE_TEST_SUITE_P(CacheBudgets, CommitPayloadTextTest, ::testing::Values(uint64_t{64} << 20, 600, 0));

}  // namespace
}  // namespace zorvanedb
