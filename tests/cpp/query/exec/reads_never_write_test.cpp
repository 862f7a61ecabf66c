/*
 * Runs a list of read statements against a small indexed database and checks that none of them
 * leaves a trace. The test fills and flushes the database, then takes a first snapshot of the
 * folder's files. Under one read lock it notes the table's counters and index descriptions,
 * executes the statements and compares those values again. The files are compared last, against
 * the first snapshot, while the database is still open.
 */
#include "common/locks.hpp"
#include "database/database.hpp"
#include "index/property/property_index_set.hpp"
#include "query/exec/zql_query.hpp"

#include "database_test_util.hpp"
#include "exec_test_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace zorvanedb::zql {
namespace {

using namespace exec_test;
namespace fs = std::filesystem;

// Every file of the folder with its bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  // Keyed by file name, so comparing two snapshots does not depend on the order in which the
  // directory is listed; an added, removed or altered file makes them differ.
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[e.path().filename().string()] = bytes.str();
  }
  return out;
}

class ReadsNeverWrite : public test::TempDirTest {};

TEST_F(ReadsNeverWrite, EveryStatementFormLeavesFilesCountersAndIndexesAlone) {
  OpenOptions options;
  options.dim = 2;
  std::unique_ptr<Database<float>> db = Database<float>::open(path("db"), options);
  const std::vector<std::pair<std::vector<float>, Json>> nodes = {
      {{1, 0}, {{"kind", "a"}, {"n", 1}, {"seed", 1}}}, {{0, 1}, {{"kind", "a"}, {"n", 2}, {"seed", 0}}},
      {{3, 4}, {{"kind", "b"}, {"n", 3}, {"seed", 0}}}, {{4, 3}, {{"kind", "b"}, {"n", 4}, {"seed", 1}}},
      {{-1, 0}, {{"kind", "a"}, {"n", 5}, {"seed", 0}}}};
  // The links below name nodes 1 to 5, so they rely on ids being given in insertion order, which
  // also makes each node's n equal its id.
  for (const auto& [vec, payload] : nodes) db->insert(vec, test::payload(payload));
  db->link(1, 2, "knows", 1.0f);
  db->link(2, 3, "knows", 1.0f);
  db->link(3, 5, "cites", 1.0f);
  db->link(4, 5, "knows", 1.0f);
  db->create_index("kind");
  db->create_ordered_index("n");
  db->create_composite_index({"kind", "seed"});
  db->create_bitmap_index("seed");
  // Must come before the snapshot: pending setup changes would otherwise make the later
  // has_unflushed_changes() check fail for reasons unrelated to the statements.
  db->flush();
  const std::map<std::string, std::string> before = files_of(dir_);

  const std::vector<std::string> statements = {
      "FIND {kind: 'a'} RETURN *",
      "FIND {n: {$gte: 2}} RETURN _.n ORDER BY _.n DESC LIMIT 2",
      "FIND {kind: 'b', seed: 1} RETURN count(*)",
      "FIND {seed: 0} RETURN DISTINCT _.kind",
      "FIND {missing: 1} RETURN *",
      "MATCH (a)-[:knows]->(b) RETURN a, b",
      "MATCH (a)-[*1..3]->(b) RETURN DISTINCT b.n",
      "OPTIONAL MATCH (a {kind: 'b'})-[]->(b) RETURN a.n, b.n",
      "MATCH (a)-[r:knows]->(b) RETURN r",
      "MATCH (a)-[]->(b) RANK a BY VECTOR [1, 0] TOP 2 RETURN a",
      "SEARCH VECTOR [1, 0] TOP 3 RETURN *",
      "SEARCH VECTOR [1, 0] TOP 2 EXPAND [*1..2] RETURN *",
      "FIND {seed: 1} WITH _ AS s EXPAND s [*1..2] AS n RETURN n.n, count(*)",
      "FIND {kind: 'a'} AS s WHERE s.n < 5 RANK s BY VECTOR [1, 0] TOP 5 RETURN s",
      "EXPLAIN MATCH (a)-[]->(b) RETURN a",
      "EXPLAIN ANALYZE FIND {kind: 'a'} RETURN *",
      "EXPLAIN ANALYZE FIND {seed: 1} WITH _ AS s EXPAND s [*1..2] AS n RETURN n",
  };
  {
    // One guard covers both readings of the counters and the statements between them, so a writer
    // that takes this lock cannot change the figures midway.
    ReadGuard lock = read_lock_recover(db->store()->lock);
    const MemTable<float>& store = *db->store()->table;
    const uint64_t mutations = store.mutation_count();
    const uint64_t vector_mutations = store.vector_mutation_count();
    const Json indexes = index_infos_to_json(store.property_indexes().index_infos());
    const bool quiver = store.quiver_index().has_value();
    for (const std::string& text : statements) {
      SCOPED_TRACE(text);
      // The rows are discarded; a statement only has to run without throwing, so that an early
      // failure cannot pass for a read that changed nothing.
      EXPECT_NO_THROW(execute_zql_query(parsed(text), store, QueryContext::default_context()));
    }
    EXPECT_EQ(store.mutation_count(), mutations);
    EXPECT_EQ(store.vector_mutation_count(), vector_mutations);
    EXPECT_FALSE(store.has_unflushed_changes());
    EXPECT_EQ(index_infos_to_json(store.property_indexes().index_infos()), indexes);
    EXPECT_EQ(store.quiver_index().has_value(), quiver);
  }
  EXPECT_EQ(files_of(dir_), before);
}

}  // namespace
}  // namespace zorvanedb::zql
