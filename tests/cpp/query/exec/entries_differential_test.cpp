// FIND and MATCH give the same rows with and without every index kind: the
// statements run over one random store under several index sets, and the
// rows (and, under ORDER BY, the key order) must agree with the store
// without indexes. Running them changes nothing a flush would save.
#include "query/exec/find_entry.hpp"
#include "query/exec/match_entry.hpp"
#include "query/exec/search_entry.hpp"

#include "entry_test_util.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/eval_value.hpp"
#include "query/eval/memory_budget.hpp"
#include "query/eval/ordering.hpp"
#include "query/plan/start_paths.hpp"

#include <algorithm>
#include <functional>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

// 300 nodes whose fields mix integers, floats equal to integers, strings,
// booleans and gaps; 900 edges labelled L or M, parallel edges and loops
// included (every fourth edge has a parallel one with the other label).
void fill(MemTable<float>& store) {
  std::mt19937 rng(36);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* words[] = {"p", "q", "r", "s"};
  for (NodeId id = 1; id <= 300; ++id) {
    Json p = Json::object();
    if (const int a = pick(7); a < 5) p["a"] = a;
    else if (a == 5) p["a"] = 1.0;
    if (const int b = pick(6); b < 4) p["b"] = words[b];
    else if (b == 4) p["b"] = 1;
    if (const int c = pick(13); c < 10) p["c"] = c;
    else if (c == 10) p["c"] = "seven";
    else if (c == 11) p["c"] = true;
    const char* texts[] = {"alpha beta", "beta gamma", "gamma delta", "zeta"};
    p["t"] = texts[pick(4)];
    store.insert_node(id, std::vector<float>{1.0f}, std::move(p));
  }
  for (int e = 0; e < 900; ++e) {
    const NodeId src = 1 + static_cast<NodeId>(pick(300));
    const NodeId dst = pick(20) == 0 ? src : 1 + static_cast<NodeId>(pick(300));
    const bool l = pick(2) == 0;
    store.add_edge(src, dst, l ? "L" : "M", 1.0f, Json());
    if (pick(4) == 0) store.add_edge(src, dst, l ? "M" : "L", 1.0f, Json());  // a parallel edge
  }
}

struct IndexSet {
  const char* name;
  std::function<void(MemTable<float>&)> build;
};

std::vector<IndexSet> index_sets() {
  auto hash = [](MemTable<float>& s) {
    for (const char* f : {"a", "b", "c"}) s.property_indexes().build_hash_index(f, s.node_source());
  };
  auto ordered = [](MemTable<float>& s) {
    for (const char* f : {"a", "c"}) s.property_indexes().build_ordered_index(f, s.node_source());
  };
  auto composite = [](MemTable<float>& s) {
    s.property_indexes().build_composite_index({"a", "b"}, s.node_source());
    s.property_indexes().build_composite_index({"b", "c"}, s.node_source());
  };
  auto bitmap = [](MemTable<float>& s) {
    for (const char* f : {"a", "b"}) s.property_indexes().build_bitmap_index(f, s.node_source());
  };
  auto ngram = [](MemTable<float>& s) { s.property_indexes().build_ngram_index("t", s.node_source()); };
  return {
      {"hash", hash},
      {"ngram", ngram},
      {"ordered", ordered},
      {"composite", composite},
      {"bitmap", bitmap},
      {"all", [=](MemTable<float>& s) {
         hash(s);
         ordered(s);
         composite(s);
         bitmap(s);
         ngram(s);
       }},
  };
}

// FIND rows as the statement road leaves them: sorted by ORDER BY unless
// the index gave that order.
struct FindOutcome {
  std::vector<NodeId> ids;        // sorted
  std::vector<EvalValue> keys;    // ORDER BY key of each row, in row order
};

FindOutcome find(const MemTable<float>& store, const std::string& text) {
  const QueryStatement s = parse(text);
  FindEntryResult r = execute_find_entry(std::get<QueryEntry::Find>(s.entry.node).filter, s, store, kNoLimit, nullptr);
  QueryMemoryBudget budget;
  if (!r.ordered_by_index && !s.order_by.empty()) sort_result_rows(r.rows, s.order_by, budget);
  FindOutcome out;
  for (const QueryRow& row : r.rows) {
    EXPECT_EQ(row.size(), 1u);
    out.ids.push_back(row.empty() ? 0 : row.entries()[0].second.as_node().id);
    if (!s.order_by.empty()) out.keys.push_back(eval_expr_on_query_row(s.order_by[0].expr, row));
  }
  std::sort(out.ids.begin(), out.ids.end());
  return out;
}

std::vector<std::string> match(const MemTable<float>& store, const std::string& text) {
  const QueryStatement s = parse(text);
  std::vector<QueryRow> rows;
  if (const auto* m = std::get_if<QueryEntry::Match>(&s.entry.node)) {
    rows = execute_match_entry(m->pattern, s, store, kNoLimit, false, nullptr);
  } else {
    rows = execute_match_entry(std::get<QueryEntry::OptionalMatch>(s.entry.node).pattern, s, store, kNoLimit, true,
                               nullptr);
  }
  std::vector<std::string> out = rows_text(rows);
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kFinds = {
    "FIND {a: 1} RETURN *",
    "FIND {b: 'q'} RETURN *",
    "FIND {a: 2, b: 'p'} RETURN *",
    "FIND {b: 'r', c: 4} RETURN *",
    "FIND {c: {$gt: 4}} RETURN *",
    "FIND {c: {$gte: 3}, b: 'r'} RETURN *",
    "FIND {b: 'p', c: {$lt: 5}} RETURN *",
    "FIND {$or: [{a: 1}, {b: 's'}]} RETURN *",
    "FIND {a: {$in: [1, 3]}} RETURN *",
    "FIND {a: {$ne: 2}} RETURN *",
    "FIND {t: {$contains: 'eta'}} RETURN *",
    "FIND {t: {$contains: 'gamma'}, a: 1} RETURN *",
    "FIND {a: 1} WHERE n.c > 3 RETURN n",
    "FIND {c: {$gt: 2}} RETURN * ORDER BY n.c",
    "FIND {c: {$gt: 2}} RETURN * ORDER BY n.c DESC",
    "FIND {b: 'q'} RETURN * ORDER BY n.c",
    "FIND {b: {$in: ['p', 'q']}} RETURN * ORDER BY n.a DESC",
    "FIND {a: {$gte: 1}} RETURN * ORDER BY n.a",
    "FIND {c: {$gte: 2, $lt: 6}} RETURN *",
    "FIND {a: {$gt: 0, $lte: 1}} RETURN *",
    "FIND {c: {$gt: 3, $lt: 3}} RETURN *",
    "FIND {b: 'p', c: {$gt: 1, $lte: 8}} RETURN *",
    "FIND {c: {$lte: 8, $gt: 6}} WHERE n.a > 1 RETURN n",
    // Ranges whose bounds differ in kind or fall between keys: the ordered
    // index walks keys of every kind between them.
    "FIND {c: {$gt: 1, $lt: 'z'}} RETURN *",
    "FIND {c: {$gt: 'a', $lt: 'z'}} RETURN *",
    "FIND {c: {$gte: 1.5, $lt: 7}} RETURN *",
    "FIND {a: {$gt: 0.5, $lt: 1.5}} RETURN *",
    "FIND {c: {$gt: -1, $lte: 100}} RETURN *",
};

// Each MATCH with the statement that gives its rows without any start
// choice: an end-node filter moved into WHERE is never walked backwards.
const std::vector<std::pair<std::string, std::string>> kMatches = {
    {"MATCH (x {b: 'p'})-[:L]->(y) RETURN x, y", ""},
    {"MATCH (x)-[:L]->(y {a: 1}) RETURN x, y", "MATCH (x)-[:L]->(y) WHERE y MATCHES {a: 1} RETURN x, y"},
    {"MATCH (x)-[]->(y {b: 'q', a: 2}) RETURN x, y",
     "MATCH (x)-[]->(y) WHERE y MATCHES {b: 'q', a: 2} RETURN x, y"},
    {"MATCH (x)-[]->(y {a: 1}) RETURN x, y", "MATCH (x)-[]->(y) WHERE y MATCHES {a: 1} RETURN x, y"},
    {"MATCH (x)-[]-(y {a: 4}) RETURN y, x", "MATCH (x)-[]-(y) WHERE y MATCHES {a: 4} RETURN y, x"},
    {"MATCH (x {c: {$gt: 7}})<-[:M]-(y) RETURN x, y", ""},
    {"MATCH (x)<-[:M]-(y {c: {$gt: 7}}) RETURN x, y", "MATCH (x)<-[:M]-(y) WHERE y MATCHES {c: {$gt: 7}} RETURN x, y"},
    {"MATCH (x {a: 3})-[*1..2]->(y) RETURN x, y", ""},
    {"MATCH (x)-[:M]-(y {c: 2}) RETURN x, y", "MATCH (x)-[:M]-(y) WHERE y MATCHES {c: 2} RETURN x, y"},
    {"MATCH (x)-[:L]->(y)-[:M]->(z {a: 0}) RETURN x, z",
     "MATCH (x)-[:L]->(y)-[:M]->(z) WHERE z MATCHES {a: 0} RETURN x, z"},
    {"OPTIONAL MATCH (x {b: 's'})-[:M]->(y) RETURN x, y", ""},
    {"MATCH (x {a: 1}) RETURN x", ""},
};


TEST(EntriesDifferential, SameRowsWithAndWithoutEachIndexKind) {
  MemTable<float> plain(1);
  fill(plain);
  std::vector<FindOutcome> find_want;
  for (const std::string& t : kFinds) find_want.push_back(find(plain, t));
  std::vector<std::vector<std::string>> match_want;
  for (const auto& [t, reference] : kMatches) match_want.push_back(match(plain, reference.empty() ? t : reference));
  // The fixture must exercise something.
  size_t non_empty = 0;
  for (const auto& w : match_want) non_empty += w.empty() ? 0 : 1;
  EXPECT_GE(non_empty, kMatches.size() - 1);

  std::vector<IndexSet> sets = index_sets();
  sets.insert(sets.begin(), IndexSet{"none", [](MemTable<float>&) {}});
  for (const IndexSet& set : sets) {
    SCOPED_TRACE(set.name);
    MemTable<float> store(1);
    fill(store);
    set.build(store);
    // Reads never write: nothing the flush would save changes.
    store.mark_flushed();
    const uint64_t mutations = store.mutation_count();
    const std::vector<PropertyIndexInfo> infos = store.property_indexes().index_infos();
    for (size_t i = 0; i < kFinds.size(); ++i) {
      SCOPED_TRACE(kFinds[i]);
      const FindOutcome got = find(store, kFinds[i]);
      EXPECT_EQ(got.ids, find_want[i].ids);
      ASSERT_EQ(got.keys.size(), find_want[i].keys.size());
      for (size_t k = 0; k < got.keys.size(); ++k) {
        EXPECT_EQ(sort_compare(got.keys[k], find_want[i].keys[k]), 0) << "row " << k;
      }
    }
    size_t reversed = 0;
    for (size_t i = 0; i < kMatches.size(); ++i) {
      SCOPED_TRACE(kMatches[i].first);
      EXPECT_EQ(match(store, kMatches[i].first), match_want[i]);
      const QueryStatement s = parse(kMatches[i].first);
      if (const auto* m = std::get_if<QueryEntry::Match>(&s.entry.node)) {
        reversed += plan_match_candidates(m->pattern, store, false).reversed ? 1 : 0;
      }
    }
    size_t searched = 0;
    for (const char* text : {"SEARCH VECTOR [1] TOP 5 WHERE {b: 'p'} RETURN *",
                             "SEARCH VECTOR [1] TOP 5 WHERE {a: 1, b: 'p'} RETURN *",
                             "SEARCH VECTOR [1] TOP 2 EXPAND [*1..2] RETURN *"}) {
      const QueryStatement s = parse(text);
      const auto& e = std::get<QueryEntry::Search>(s.entry.node);
      searched +=
          execute_search_entry(std::span<const double>(e.vector), e.top_k, e.expand, s.where, store, kNoLimit).size();
    }
    EXPECT_GT(searched, 0u);
    EXPECT_FALSE(store.has_unflushed_changes());
    EXPECT_EQ(store.mutation_count(), mutations);
    const std::vector<PropertyIndexInfo> after = store.property_indexes().index_infos();
    ASSERT_EQ(after.size(), infos.size());
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].fields, infos[i].fields);
      EXPECT_EQ(after[i].entry_count, infos[i].entry_count);
    }
    // Scans or indexes on the end node's fields turn some walks around.
    if (std::string(set.name) != "ordered") {
      EXPECT_GE(reversed, 3u);
    }
  }
}


// A FIND scan tests the filter on the stored text of payloads the cache
// does not hold and on the cached value of those it does: whatever the
// cache holds, the rows are those of testing every live node's parsed
// payload, in ascending id, and the cache sees one lookup per node.
TEST(EntriesDifferential, FindScanRowsDoNotDependOnWhatTheCacheHolds) {
  MemTable<float> store(1);
  fill(store);
  // Texts the one-pass reader handles differently from plain ones: escaped
  // keys and strings, nested values, a repeated key (the last one counts),
  // numbers written as 1.0, 1e0 and -0.
  const std::vector<std::string> odd = {
      R"({"a": 1.0, "b": "p\u0071", "c": [1, {"c": 2}]})",
      R"({"\u0061": 1, "b": "q", "c": 1e0})",
      R"({"a": 2, "a": 1, "b": "s", "c": -0})",
      R"({"a": 1, "b": "r\"x", "c": {"d": [true, null]}, "t": "beta\tgamma"})",
      R"([1, 2, 3])",
      R"("a string payload")",
  };
  NodeId next = 301;
  for (const std::string& text : odd) store.insert_node(next++, std::vector<float>{1.0f}, Json::parse(text));

  std::vector<std::string> finds;
  for (const std::string& t : kFinds) {
    if (t.find("ORDER BY") == std::string::npos) finds.push_back(t);
  }
  for (const char* extra : {"FIND {b: 'pq'} RETURN *", "FIND {b: 'r\"x'} RETURN *", "FIND {c: 0} RETURN *",
                            "FIND {c: {$exists: false}} RETURN *", "FIND {a: {$nin: [1, 2]}} RETURN *",
                            "FIND {t: {$startsWith: 'beta'}} RETURN *", "FIND {a: {$exists: true}} RETURN *"}) {
    finds.push_back(extra);
  }

  // The reference: every live node, its parsed payload, the filter and WHERE.
  auto reference = [&](const QueryStatement& s) {
    const PayloadFilter& filter = std::get<QueryEntry::Find>(s.entry.node).filter;
    std::vector<NodeId> ids;
    for (NodeId id : store.live_ids()) {
      const PayloadRef payload = store.payloads().get(id);
      if (!payload || !filter.matches(*payload)) continue;
      if (s.where && !eval_predicate_on_node(*s.where, id, store)) continue;
      ids.push_back(id);
    }
    return ids;
  };
  size_t matched = 0;
  // No cache, a cache of a few values, the default cache (all cached).
  for (const uint64_t budget : {uint64_t{0}, uint64_t{4096}, kDefaultPayloadCacheBudget}) {
    SCOPED_TRACE(budget);
    store.payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
    for (const std::string& text : finds) {
      SCOPED_TRACE(text);
      const QueryStatement s = parse(text);
      const std::vector<NodeId> want = reference(s);
      matched += want.size();
      const uint64_t lookups = store.payloads().stats().lookups;
      const FindEntryResult r =
          execute_find_entry(std::get<QueryEntry::Find>(s.entry.node).filter, s, store, kNoLimit, nullptr);
      std::vector<NodeId> got;
      for (const QueryRow& row : r.rows) got.push_back(row.entries()[0].second.as_node().id);
      EXPECT_EQ(got, want);
      // Each candidate looked up once, and a WHERE reads its node again.
      if (!s.where) {
        EXPECT_EQ(store.payloads().stats().lookups - lookups, store.node_count());
      }
      // Rows that are only counted leave their texts unparsed, and are not
      // made: as many.
      const size_t star = text.rfind("RETURN");
      const QueryStatement counted = parse(text.substr(0, star) + "RETURN count(*) AS c");
      const FindEntryResult only_counted =
          execute_find_entry(std::get<QueryEntry::Find>(counted.entry.node).filter, counted, store, kNoLimit, nullptr);
      EXPECT_TRUE(only_counted.rows.empty());
      EXPECT_EQ(only_counted.counted_rows, want.size());
    }
  }
  EXPECT_GT(matched, 0u);
}

}  // namespace
}  // namespace zorvanedb::zql
