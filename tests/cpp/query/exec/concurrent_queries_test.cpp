#include "common/locks.hpp"
#include "database/database.hpp"
#include "query/exec/zql_query.hpp"

#include "database_test_util.hpp"
#include "exec_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;

class ConcurrentQueries : public test::TempDirTest {};

// Readers run every road under the store read lock while a writer inserts
// and links: each reader sees a count that never shrinks, and in the end
// every write.
TEST_F(ConcurrentQueries, ReadersSeeWholeWritesWhileAWriterRuns) {
  OpenOptions options;
  options.dim = 2;
  std::unique_ptr<Database<float>> db = Database<float>::open(path("db"), options);
  db->insert(std::vector<float>{1, 0}, test::payload(Json{{"kind", "a"}, {"n", 0}}));
  db->create_index("kind");
  constexpr int kWrites = 150;
  const QueryStatement count = parsed("FIND {kind: 'a'} RETURN count(*) AS c");
  const std::vector<QueryStatement> others = {
      parsed("MATCH (a)-[:next]->(b) RETURN a.n, b.n ORDER BY b.n DESC LIMIT 3"),
      parsed("MATCH (a)-[r:next]->(b) RETURN r LIMIT 2"),
      parsed("SEARCH VECTOR [1, 0] TOP 3 RETURN *"),
      parsed("FIND {kind: 'a'} WITH _ AS s EXPAND s [:next*1..2] AS n RETURN count(*) AS c"),
      parsed("MATCH (a) RANK a BY VECTOR [0, 1] TOP 2 RETURN a"),
  };
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::atomic<int> failures{0};
  auto reader = [&] {
    int64_t last = 0;
    do {
      // The store lock may favour readers: after each run a reader waits
      // for the next write, so the writer is never starved.
      const int seen = written.load();
      while (written.load() == seen && !done.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
      ReadGuard lock = read_lock_recover(db->store()->lock);
      const MemTable<float>& store = *db->store()->table;
      try {
        const int64_t c = execute_zql_query(count, store, QueryContext{})[0].find("c")->as_int();
        if (c < last) ++failures;
        last = c;
        for (const QueryStatement& st : others) execute_zql_query(st, store, QueryContext{});
      } catch (const DatabaseError&) {
        ++failures;
      }
    } while (!done.load());
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (int i = 1; i <= kWrites; ++i) {
    const NodeId id = db->insert(std::vector<float>{static_cast<float>(i % 5), 1}, test::payload(Json{{"kind", "a"}, {"n", i}}));
    db->link(id - 1, id, "next", 1.0f);
    ++written;
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  ReadGuard lock = read_lock_recover(db->store()->lock);
  EXPECT_EQ(execute_zql_query(count, *db->store()->table, QueryContext{})[0].find("c")->as_int(), kWrites + 1);
}

}  // namespace
}  // namespace zorvanedb::zql
