// A FIND whose RETURN reads only properties of its node builds its result
// rows in the entry. Against the statement road (execute_zql_statement,
// then project_result_rows) on a twin store, the rows must be the same cell
// for cell (kind, exact value, column names and order), the errors the
// same, and the payload counters, cached values and cache recency the same
// after every statement.
#include "query/exec/find_cells_query.hpp"
#include "query/exec/find_entry.hpp"
#include "query/exec/result_projection.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/exec/zql_query.hpp"

#include "entry_test_util.hpp"

#include <bit>
#include <cstring>
#include <functional>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

// Texts as writers send them: white space, escaped and repeated keys (the
// later one wins), every number form (-0.0, 1.0, 1e0, 2^63, 2^64 - 1, 2^64,
// a negative limit, exponents), strings with escapes, nested values,
// non-object payloads, missing members.
const std::vector<std::string> kTexts = {
    R"({"n": 1, "s": "a", "t": 5, "w": "alpha beta"})",
    R"({"n":-0.0,"s":"b","t":18446744073709551615,"w":"beta"})",
    R"( { "n" : 2 , "s" : "a" , "n" : 7 , "w" : "gamma" } )",
    R"({"\u006e": 3, "s": "a\"b", "t": [1, {"x": null}], "w": "al\u0070ha"})",
    R"({"s": "a", "t": {"k": "v", "a": [1, 2]}})",
    R"([1, 2, 3])",
    R"("just text")",
    R"(7)",
    R"(null)",
    R"({"n": 1e308, "s": "\u00e9", "t": -9223372036854775808, "w": "tab\there"})",
    R"({"n": 2.5, "s": "a", "t": true, "u": null, "w": "alpine"})",
    R"({})",
    R"({"n": 18446744073709551616, "s": "c", "t": 9223372036854775808})",
    R"({"n": 1.0, "s": "a", "t": 1e0, "u": -1.5e-3})",
    R"({"n": 1E2, "s": "b", "t": false, "u": "x", "u": [true]})",
    R"({"n": 9223372036854775807, "s": "alpha", "t": -0, "w": ""})",
    R"({"n": -7, "s": "al", "t": 0.1, "w": "beta\\gamma"})",
};

void fill(MemTable<float>& store, size_t nodes) {
  std::mt19937_64 rng(53);
  for (NodeId id = 1; id <= nodes; ++id) {
    store.insert_node(id, std::vector<float>{1.0f}, Json(nullptr));
    store.payloads().put_bytes(id, kTexts[rng() % kTexts.size()]);
  }
}

// A cell exactly: its kind, and its value to the bit.
std::string cell_key(const ResultValue& cell) {
  std::string out = std::to_string(static_cast<int>(cell.kind())) + ":";
  switch (cell.kind()) {
    case ResultValue::Kind::Int:
      return out + std::to_string(cell.as_int());
    case ResultValue::Kind::Float:
      return out + std::to_string(std::bit_cast<uint64_t>(cell.as_float()));
    case ResultValue::Kind::Str:
      return out + cell.as_str();
    case ResultValue::Kind::Bool:
      return out + (cell.as_bool() ? "true" : "false");
    case ResultValue::Kind::JsonArray:
      return out + json_dump(Json(cell.as_array()));
    case ResultValue::Kind::NodeBinding:
      return out + std::to_string(cell.as_node().id) + "/" + std::to_string(cell.as_node().edge_count);
    case ResultValue::Kind::Null:
      return out;
    default:
      return out + json_dump(result_value_to_json(cell));
  }
}

std::vector<std::string> rows_key(const std::vector<QueryRow>& rows) {
  std::vector<std::string> out;
  for (const QueryRow& row : rows) {
    std::string text;
    for (const auto& [name, cell] : row.entries()) text += name + "=" + cell_key(cell) + " ";
    out.push_back(text);
  }
  return out;
}

// What a road leaves behind: rows (or the error) and the cache's state.
struct Outcome {
  std::vector<std::string> rows;
  std::string error;
  uint64_t lookups = 0, hits = 0, misses = 0, parsed_bytes = 0, cached_entries = 0, cached_bytes = 0;
  std::vector<NodeId> recency;
};

Outcome run(const std::function<std::vector<QueryRow>()>& road, const MemTable<float>& store) {
  Outcome out;
  try {
    out.rows = rows_key(road());
  } catch (const DatabaseError& e) {
    out.error = e.what();
  }
  const PayloadStoreStats s = store.payloads().stats();
  out.lookups = s.lookups;
  out.hits = s.hits;
  out.misses = s.misses;
  out.parsed_bytes = s.parsed_bytes;
  out.cached_entries = s.cached_entries;
  out.cached_bytes = s.cached_bytes;
  out.recency = store.payloads().cache_recency_order();
  return out;
}

void expect_same(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.lookups, want.lookups);
  EXPECT_EQ(got.hits, want.hits);
  EXPECT_EQ(got.misses, want.misses);
  EXPECT_EQ(got.parsed_bytes, want.parsed_bytes);
  EXPECT_EQ(got.cached_entries, want.cached_entries);
  EXPECT_EQ(got.cached_bytes, want.cached_bytes);
  EXPECT_EQ(got.recency, want.recency);
}

std::vector<QueryRow> statement_road(const QueryStatement& s, const MemTable<float>& store, QueryContext ctx) {
  return project_result_rows(s, execute_zql_statement<float>(s, store, std::move(ctx)), store);
}

// Every filter operator, each index kind's sources (equality through a hash
// index, one- and two-sided ranges, composites, the chooser's sets, scans),
// repeated and aliased column names, "id", members no payload has.
const std::vector<std::string> kStatements = {
    R"(FIND {s: "a"} RETURN _.n, _.t)",
    R"(FIND {s: "a"} RETURN _.n AS x, _.id, _.u, _.n AS x)",
    R"(FIND {s: "b"} RETURN _.t AS n, _.n, _.s AS n)",
    R"(FIND {n: 1} RETURN _.n, _.s, _.w)",
    R"(FIND {t: true} RETURN _.t, _.u)",
    R"(FIND {u: null} RETURN _.u, _.id)",
    R"(FIND {s: {$ne: "a"}} RETURN _.s, _.t, _.nothing)",
    R"(FIND {n: {$gt: 1}} RETURN _.n)",
    R"(FIND {n: {$gte: 1}} RETURN _.n, _.t)",
    R"(FIND {n: {$lt: 3}} RETURN _.n, _.s)",
    R"(FIND {n: {$lte: 2.5}} RETURN _.t)",
    R"(FIND {n: {$gte: 1, $lt: 3}} RETURN _.n, _.t)",
    R"(FIND {n: {$gt: -1, $lte: 100}} RETURN _.id, _.n)",
    R"(FIND {t: {$gt: 0, $lt: 10}} RETURN _.t, _.n)",
    R"(FIND {s: "a", n: {$gte: 1}} RETURN _.n, _.s)",
    R"(FIND {s: {$in: ["a", "b"]}, t: {$exists: true}} RETURN _.s, _.t)",
    R"(FIND {s: {$nin: ["a", "b"]}} RETURN _.s, _.n)",
    R"(FIND {n: {$exists: false}} RETURN _.s, _.n)",
    R"(FIND {u: {$exists: true}} RETURN _.u)",
    R"(FIND {w: {$startsWith: "al"}} RETURN _.w, _.n)",
    R"(FIND {s: {$startsWith: "al"}} RETURN _.s)",
    R"(FIND {w: {$contains: "eta"}} RETURN _.w)",
    R"(FIND {$or: [{t: true}, {n: {$lt: 2}}]} RETURN _.t, _.u)",
    R"(FIND {$and: [{s: "a"}, {n: {$ne: 7}}]} RETURN _.n)",
    R"(FIND {t: {$size: 2}} RETURN _.t)",
    R"(FIND {t: {$all: [1]}} RETURN _.t)",
    R"(FIND {s: {$type: "string"}} RETURN _.s)",
    R"(FIND {n: {$eq: 2}} RETURN _.n)",
    R"(FIND {s: "zz"} RETURN _.n)",
    R"(FIND {s: "a"} RETURN _.n LIMIT 3 OFFSET 2)",
    R"(FIND {s: {$ne: "zz"}} RETURN _.n LIMIT 0)",
    R"(FIND {s: {$ne: "zz"}} RETURN x.n, x.t)",
};

struct IndexKind {
  const char* name;
  std::function<void(MemTable<float>&)> build;
};

std::vector<IndexKind> index_kinds() {
  return {
      {"none", [](MemTable<float>&) {}},
      {"hash",
       [](MemTable<float>& s) {
         for (const char* f : {"s", "n", "t", "u"}) s.property_indexes().build_hash_index(f, s.node_source());
       }},
      {"ordered",
       [](MemTable<float>& s) {
         for (const char* f : {"n", "t"}) s.property_indexes().build_ordered_index(f, s.node_source());
       }},
      {"composite", [](MemTable<float>& s) { s.property_indexes().build_composite_index({"s", "n"}, s.node_source()); }},
      {"bitmap", [](MemTable<float>& s) { s.property_indexes().build_bitmap_index("s", s.node_source()); }},
      {"ngram", [](MemTable<float>& s) { s.property_indexes().build_ngram_index("w", s.node_source()); }},
  };
}

TEST(FindCellsTest, RowsAndCacheEqualThoseOfTheStatementRoad) {
  constexpr size_t kNodes = 120;
  size_t rows_seen = 0;
  for (const IndexKind& kind : index_kinds()) {
    // An empty cache, a cache holding some values (a few fit, the rest are
    // read from text), and one holding every value.
    for (const int warmth : {0, 1, 2}) {
      SCOPED_TRACE(std::string(kind.name) + " warmth " + std::to_string(warmth));
      MemTable<float> mine{1};
      MemTable<float> theirs{1};
      for (MemTable<float>* s : {&mine, &theirs}) {
        fill(*s, kNodes);
        kind.build(*s);
        s->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
        s->payloads().set_cache_limits(warmth == 1 ? 6000 : kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
        if (warmth == 1) {
          for (NodeId id = 1; id <= kNodes; id += 3) s->payloads().get(id);
        }
        if (warmth == 2) {
          for (NodeId id = 1; id <= kNodes; ++id) s->payloads().get(id);
        }
      }
      if (warmth == 1) {
        ASSERT_GT(mine.payloads().stats().cached_entries, 0u);
        ASSERT_LT(mine.payloads().stats().cached_entries, kNodes / 3);
      }
      // The statements one after another on each twin: the cache state one
      // leaves is what the next starts from.
      for (const std::string& text : kStatements) {
        SCOPED_TRACE(text);
        const QueryStatement s = parse(text);
        ASSERT_TRUE(find_result_cells(s));
        const Outcome got =
            run([&] { return execute_zql_query<float>(s, mine, QueryContext::default_context()); }, mine);
        const Outcome want = run([&] { return statement_road(s, theirs, QueryContext::default_context()); }, theirs);
        expect_same(got, want);
        rows_seen += got.rows.size();
      }
    }
  }
  EXPECT_GT(rows_seen, 1000u);
}

// The row cap and the overflow rule, the fetch count a LIMIT pushes down,
// and a cancelled token: the same rows, errors and counts as the statement
// road.
TEST(FindCellsTest, LimitsOverflowAndCancellationAsTheStatementRoad) {
  struct Case {
    std::string text;
    std::optional<uint64_t> max_rows;
    RowOverflow overflow;
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {R"(FIND {s: "a"} RETURN _.n)", 5, RowOverflow::Throw, false},
      {R"(FIND {s: "a"} RETURN _.n)", 5, RowOverflow::Break, false},
      {R"(FIND {s: {$ne: "zz"}} RETURN _.n, _.id)", 1000, RowOverflow::Throw, false},
      {R"(FIND {s: "a"} RETURN _.n LIMIT 4)", 2, RowOverflow::Throw, false},
      {R"(FIND {s: "a"} RETURN _.n LIMIT 4 OFFSET 3)", std::nullopt, RowOverflow::Throw, false},
      {R"(FIND {n: {$gte: 1, $lt: 3}} RETURN _.n)", 0, RowOverflow::Throw, false},
      {R"(FIND {s: "a"} RETURN _.n)", std::nullopt, RowOverflow::Throw, true},
  };
  for (const bool indexed : {false, true}) {
    MemTable<float> mine{1};
    MemTable<float> theirs{1};
    for (MemTable<float>* s : {&mine, &theirs}) {
      fill(*s, 80);
      if (indexed) {
        s->property_indexes().build_hash_index("s", s->node_source());
        s->property_indexes().build_ordered_index("n", s->node_source());
      }
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text + (indexed ? " (indexed)" : ""));
      QueryContext ctx = QueryContext::default_context();
      ctx.max_query_rows = c.max_rows;
      ctx.row_overflow = c.overflow;
      if (c.cancelled) {
        auto token = CancelToken::make();
        token->cancel();
        ctx.cancel_token = token;
      }
      const QueryStatement s = parse(c.text);
      const Outcome got = run([&] { return execute_zql_query<float>(s, mine, ctx); }, mine);
      const Outcome want = run([&] { return statement_road(s, theirs, ctx); }, theirs);
      expect_same(got, want);
    }
  }
}

// Rows that are only counted or built as result cells are made a few
// candidates after their test: at every fetch limit the entry still stops
// at the very candidate where the rows reach it, so it reads and counts the
// same payloads as the row-by-row walk of RETURN * does, and keeps as many
// rows (the first ones, in order).
TEST(FindCellsTest, EntryStopsAtTheFetchLimitAsTheRowByRowWalk) {
  for (const bool indexed : {false, true}) {
    MemTable<float> store{1};
    fill(store, 90);
    if (indexed) store.property_indexes().build_hash_index("s", store.node_source());
    // No value is ever cached: every walk reads the same way.
    store.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
    for (const std::string filter : {R"({s: "a"})", R"({n: {$gte: 1}})", R"({s: {$ne: "zz"}})"}) {
      const QueryStatement star = parse("FIND " + filter + " RETURN *");
      const QueryStatement counted = parse("FIND " + filter + " RETURN count(*) AS c");
      const QueryStatement cells = parse("FIND " + filter + " RETURN _.id, _.n");
      const PayloadFilter& f = std::get<QueryEntry::Find>(star.entry.node).filter;
      const size_t all = execute_find_entry(f, star, store, kNoLimit, nullptr).rows.size();
      ASSERT_GT(all, 20u);
      for (uint64_t limit = 0; limit <= all + 1; ++limit) {
        SCOPED_TRACE(filter + " limit " + std::to_string(limit) + (indexed ? " (indexed)" : ""));
        auto lookups_of = [&](const QueryStatement& s, bool result_cells, std::vector<QueryRow>& rows) {
          const uint64_t before = store.payloads().stats().lookups;
          FindEntryResult found = execute_find_entry(f, s, store, limit, nullptr, result_cells);
          // Rows only counted are empty rows not made.
          found.rows.resize(found.rows.size() + found.counted_rows);
          rows = std::move(found.rows);
          return store.payloads().stats().lookups - before;
        };
        std::vector<QueryRow> star_rows, counted_rows, cell_rows;
        const uint64_t want = lookups_of(star, false, star_rows);
        // (Counted rows of an exact hash answer read no payload at all.)
        const bool exact_hash = indexed && f.kind == FilterKind::Eq;
        EXPECT_EQ(lookups_of(counted, false, counted_rows), exact_hash ? 0 : want);
        EXPECT_EQ(lookups_of(cells, true, cell_rows), want);
        EXPECT_EQ(star_rows.size(), std::min<uint64_t>(limit, all));
        EXPECT_EQ(counted_rows.size(), star_rows.size());
        ASSERT_EQ(cell_rows.size(), star_rows.size());
        for (size_t r = 0; r < cell_rows.size(); ++r) {
          EXPECT_EQ(static_cast<NodeId>(cell_rows[r].entries()[0].second.as_int()), star_rows[r].node("_")->id);
        }
      }
    }
  }
}

// Statements the road leaves to the statement road: it reads and counts
// nothing for them.
TEST(FindCellsTest, OtherStatementsAreLeftAlone) {
  MemTable<float> store{1};
  fill(store, 20);
  const std::vector<std::string> others = {
      R"(FIND {s: "a"} RETURN *)",
      R"(FIND {s: "a"} RETURN _)",
      R"(FIND {s: "a"} RETURN _.n ORDER BY _.n)",
      R"(FIND {s: "a"} WHERE _.n > 1 RETURN _.n)",
      R"(FIND {s: "a"} RETURN count(*) AS c)",
      R"(FIND {s: "a"} RETURN DISTINCT _.n)",
      R"(FIND {s: "a"} RETURN _.n, y.n)",
      R"(FIND {s: "a"} RETURN _.n + 1 AS m)",
      R"(FIND {s: "a"} RANK _ BY VECTOR [1] TOP 5 RETURN _.n)",
      R"(EXPLAIN FIND {s: "a"} RETURN _.n)",
      R"(MATCH (x {s: "a"}) RETURN x.n)",
  };
  for (const std::string& text : others) {
    SCOPED_TRACE(text);
    const QueryStatement s = parse(text);
    EXPECT_FALSE(find_result_cells(s));
    const uint64_t lookups = store.payloads().stats().lookups;
    EXPECT_FALSE(execute_find_cells_query<float>(s, store, QueryContext::default_context()).has_value());
    EXPECT_EQ(store.payloads().stats().lookups, lookups);
  }
}

}  // namespace
}  // namespace zorvanedb::zql
