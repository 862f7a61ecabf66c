// The entries on several threads under a shared lock while another thread
// writes under the exclusive lock, as statement execution runs them: every
// read sees the rows of the part of the store the writer never touches.
#include "query/exec/find_entry.hpp"
#include "query/exec/match_entry.hpp"
#include "query/exec/search_entry.hpp"

#include "entry_test_util.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace zorvanedb::zql {
namespace {

using namespace test;

TEST(EntriesThreads, ReadersBesideAWriter) {
  MemTable<float> store(2);
  for (NodeId id = 1; id <= 200; ++id) {
    store.insert_node(id, std::vector<float>{1.0f, static_cast<float>(id % 7)}, Json{{"g", id % 2 ? "a" : "b"}});
  }
  for (NodeId id = 1; id < 200; ++id) store.add_edge(id, id + 1, "L", 1.0f, Json());
  store.property_indexes().build_hash_index("g", store.node_source());
  std::shared_mutex lock;

  const QueryStatement find = parse("FIND {g: 'a'} RETURN *");
  const QueryStatement walk = parse("MATCH (x {g: 'a'})-[:L*1..2]->(y) WHERE y.g == 'a' RETURN x, y");
  const QueryStatement search = parse("SEARCH VECTOR [1, 3] TOP 5 WHERE {g: 'a'} RETURN *");
  auto run_all = [&] {
    std::shared_lock guard(lock);
    const auto& f = std::get<QueryEntry::Find>(find.entry.node).filter;
    const auto& p = std::get<QueryEntry::Match>(walk.entry.node).pattern;
    const auto& s = std::get<QueryEntry::Search>(search.entry.node);
    return std::array<size_t, 3>{
        execute_find_entry(f, find, store, kNoLimit, nullptr).rows.size(),
        execute_match_entry(p, walk, store, kNoLimit, false, nullptr).size(),
        execute_search_entry(std::span<const double>(s.vector), s.top_k, s.expand, search.where, store, kNoLimit)
            .size()};
  };
  const std::array<size_t, 3> want = run_all();
  EXPECT_EQ(want, (std::array<size_t, 3>{100, 99, 5}));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // New nodes are "b" nodes joined among themselves: no read above sees them.
    for (NodeId id = 1000; id < 1300 && !stop; ++id) {
      std::unique_lock guard(lock);
      store.insert_node(id, std::vector<float>{1.0f, 3.0f}, Json{{"g", "b"}});
      if (id > 1000) store.add_edge(id - 1, id, "L", 1.0f, Json());
      store.update_payload(id, Json{{"g", "b"}, {"n", id}});
    }
  });
  std::vector<std::thread> readers;
  std::atomic<size_t> mismatches{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (run_all() != want) ++mismatches;
      }
    });
  }
  for (std::thread& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(mismatches.load(), 0u);
}

}  // namespace
}  // namespace zorvanedb::zql
