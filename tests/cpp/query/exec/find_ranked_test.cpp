// FIND ... ORDER BY ... LIMIT builds only the rows that can reach the
// LIMIT: the rows, their order (ties in candidate order) and the payload
// counters must be those of sorting every matching row and cutting after,
// on random stores, with and without indexes, cached values and vectors
// for every node; the keys of the rows left out are charged to the memory
// budget as the sort would.
#include "exec_test_util.hpp"
#include "common/mmap.hpp"
#include "query/eval/memory_budget.hpp"
#include "query/exec/find_entry.hpp"
#include "query/exec/zql_query.hpp"
#include "storage/memtable/memtable.hpp"

#include <random>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;

// Sort keys of every kind: numbers (ties, -0.0, 1 and 1.0, past 2^53),
// strings, Booleans, null, missing members, arrays, repeated keys.
const std::vector<std::string> kN = {"1", "1.0", "-0.0", "0", "2", "9007199254740993", "9007199254740992",
                                     "\"b\"", "\"a\"", "true", "false", "null", "[1]", "-3.5", "2"};

std::string payload(std::mt19937_64& rng) {
  std::string text = "{\"s\": \"" + std::string(1, static_cast<char>('a' + rng() % 3)) + "\"";
  if (rng() % 8 != 0) text += ", \"n\": " + kN[rng() % kN.size()];
  if (rng() % 8 != 0) text += ", \"m\": " + std::to_string(rng() % 5);
  if (rng() % 10 == 0) text += ", \"n\": " + kN[rng() % kN.size()];  // a repeated key: the later wins
  return text + "}";
}

void fill(MemTable<float>& store, uint64_t seed, NodeId nodes) {
  std::mt19937_64 rng(seed);
  for (NodeId id = 1; id <= nodes; ++id) {
    store.insert_node(id, std::vector<float>{1.0f}, Json(nullptr));
    store.payloads().put_bytes(id, payload(rng));
  }
}

struct Case {
  std::string head;  // FIND ... RETURN ... ORDER BY ...
  uint64_t offset = 0;
  uint64_t limit = 0;
};

const std::vector<Case> kCases = {
    {R"(FIND {s: {$ne: "c"}} RETURN _.n, _.m ORDER BY _.n DESC)", 0, 10},
    {R"(FIND {s: {$ne: "c"}} RETURN _.n ORDER BY _.n)", 0, 1},
    {R"(FIND {s: "a"} RETURN _.m, _.n ORDER BY _.m, _.n DESC)", 3, 5},
    {R"(FIND {m: {$gte: 1}} RETURN _.s ORDER BY _.id DESC)", 2, 4},
    {R"(FIND {s: "b"} RETURN _.n AS x ORDER BY _.s, _.m DESC, _.n)", 0, 7},
    {R"(FIND {s: {$exists: true}} RETURN _.n ORDER BY _.missing, _.m)", 1, 12},
    {R"(FIND {m: 4} RETURN _.n, _.m ORDER BY _.n DESC)", 0, 500},
    {R"(FIND {s: "a", m: {$lt: 3}} RETURN _.m ORDER BY _.n)", 0, 0},
    // A range on one member, the top rows of another (mixed kinds, ties).
    {R"(FIND {m: {$gte: 1, $lt: 4}} RETURN _.m, _.s ORDER BY _.n DESC)", 0, 10},
};

class FindRankedTest : public test::TempDirTest {};

TEST_F(FindRankedTest, RowsAndReadsAreThoseOfTheFullSort) {
  constexpr NodeId kNodes = 400;
  // Vectors in memory, else in a mapped file of one float a slot that
  // holds all but the last quarter of the slots (their nodes have no view,
  // so no row).
  const std::string short_vectors = write_file("vectors", std::string(4 * (kNodes - kNodes / 4), '\0'));
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    for (int indexes = 0; indexes < 2; ++indexes) {
      for (uint64_t budget : {uint64_t{0}, uint64_t{300}, kDefaultPayloadCacheBudget}) {
        for (const bool mapped : {false, true}) {
          MemTable<float> store{1};
          MemTable<float> twin{1};
          fill(store, seed, kNodes);
          fill(twin, seed, kNodes);
          for (MemTable<float>* s : {&store, &twin}) {
            if (mapped) s->vec_pool().install_base(MappedFile::open_copy_on_write(short_vectors), s->slot_count());
            ASSERT_EQ(s->every_slot_has_vector(), !mapped);
            s->payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
            if (indexes == 1) s->property_indexes().build_hash_index("s", s->node_source());
            if (indexes == 1) s->property_indexes().build_ordered_index("m", s->node_source());
            for (NodeId id = 1; id <= kNodes; id += 5) s->payloads().get(id);
          }
          for (const Case& c : kCases) {
            const std::string limited =
                c.head + " LIMIT " + std::to_string(c.limit) + " OFFSET " + std::to_string(c.offset);
            const std::string where = limited + " (seed " + std::to_string(seed) + ", indexes " +
                                      std::to_string(indexes) + ", budget " + std::to_string(budget) +
                                      (mapped ? ", a quarter without vectors)" : ")");
            const PayloadStoreStats before = store.payloads().stats();
            const PayloadStoreStats twin_before = twin.payloads().stats();
            const std::vector<std::string> got =
                dump_rows(execute_zql_query(parsed(limited), store, QueryContext::default_context()));
            std::vector<std::string> all =
                dump_rows(execute_zql_query(parsed(c.head), twin, QueryContext::default_context()));
            ASSERT_GT(all.size(), c.offset + 1) << where;
            all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(c.offset));
            if (all.size() > c.limit) all.resize(c.limit);
            EXPECT_EQ(got, all) << where;
            const PayloadStoreStats after = store.payloads().stats();
            const PayloadStoreStats twin_after = twin.payloads().stats();
            expect_same_reads(before, after, twin_before, twin_after, where);
            EXPECT_EQ(store.payloads().cache_recency_order(), twin.payloads().cache_recency_order()) << where;
          }
        }
      }
    }
  }
}

// The entry hands back what the sort would have charged for the keys of
// the rows it left out: a number kChargePerValue, a string its length; the
// sort charges nothing for fewer than two rows.
TEST_F(FindRankedTest, KeysOfRowsLeftOutAreCharged) {
  MemTable<float> store{1};
  const std::vector<std::string> texts = {R"({"k": 5, "t": "abc"})", R"({"k": 1, "t": "de"})",
                                          R"({"k": 3, "t": "f"})", R"({"k": 2, "t": "ghij"})",
                                          R"({"k": 4})"};
  for (NodeId id = 1; id <= texts.size(); ++id) {
    store.insert_node(id, std::vector<float>{1.0f}, Json(nullptr));
    store.payloads().put_bytes(id, texts[id - 1]);
  }
  struct Charge {
    std::string statement;
    uint64_t rows;
    uint64_t charge;
  };
  const std::vector<Charge> table = {
      // Rows k 1, 2 kept; 3, 4, 5 left out: 16 each.
      {"FIND {k: {$gte: 0}} RETURN _.k ORDER BY _.k LIMIT 2", 2, 3 * kChargePerValue},
      // Strings by their length: null (no t) and "ghij" come first under
      // DESC and are kept; "f", "de" and "abc" are left out.
      {"FIND {k: {$gte: 0}} RETURN _.k ORDER BY _.t DESC LIMIT 1 OFFSET 1", 2, 1 + 2 + 3},
      // One row kept: the sort charges nothing, so every row is charged here
      // (five numbers, four strings and a null).
      {"FIND {k: {$gte: 0}} RETURN _.k ORDER BY _.k, _.t LIMIT 1", 1, 6 * kChargePerValue + 3 + 2 + 1 + 4},
      // Nothing left out; a single match charges nothing.
      {"FIND {k: {$gte: 0}} RETURN _.k ORDER BY _.k LIMIT 9", 5, 0},
      {"FIND {k: 4} RETURN _.k ORDER BY _.k LIMIT 1", 1, 0},
  };
  for (const Charge& c : table) {
    const QueryStatement s = parsed(c.statement);
    const FindEntryResult r = execute_find_entry(std::get<QueryEntry::Find>(s.entry.node).filter, s, store,
                                                 std::numeric_limits<uint64_t>::max(), nullptr);
    EXPECT_EQ(r.rows.size(), c.rows) << c.statement;
    EXPECT_EQ(r.ranked_out_charge, c.charge) << c.statement;
  }
}

}  // namespace
}  // namespace zorvanedb::zql
