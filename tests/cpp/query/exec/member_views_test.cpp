// Views of just the members a statement reads, built from the stored text,
// against views of the whole parsed payload. Random payload texts carry the
// cases where reading a member from the text could go wrong: integers and
// floats (2^63 - 1, 2^64 - 1, 2^64, -0.0, 1e308), escaped strings and keys,
// repeated keys (the later wins), nested values, missing members and
// payloads that are no object. Each statement's rows go through the whole
// statement tail (grouping, ORDER BY, OFFSET / LIMIT, projection) on both
// sides; the results, the payload cache's counted figures and the outcome
// under tight memory budgets must be the same.
#include "query/exec/member_views.hpp"

#include "entry_test_util.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/node_view.hpp"
#include "query/eval/paging.hpp"
#include "query/eval/statement_aggregation.hpp"
#include "query/exec/match_entry.hpp"
#include "query/exec/result_ordering.hpp"
#include "query/exec/result_projection.hpp"
#include "query/exec/zql_query.hpp"
#include "storage/memtable/payload_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb::zql {
namespace {

using namespace test;

constexpr NodeId kNodes = 240;

// One member's key as written: plain, or with an escaped first letter.
std::string key_text(const std::string& key, std::mt19937_64& rng) {
  if (rng() % 4 != 0) return "\"" + key + "\"";
  return fmt::format("\"\\u{:04x}{}\"", static_cast<unsigned>(key[0]), key.substr(1));
}

std::string pick(const std::vector<std::string>& values, std::mt19937_64& rng) {
  return values[rng() % values.size()];
}

std::string random_text(std::mt19937_64& rng) {
  switch (rng() % 12) {
    case 0: return "[1, 2, 3]";
    case 1: return "\"text\"";
    case 2: return " 7 ";
    default: break;
  }
  const std::vector<std::string> s = {R"("a")", R"("b")", R"("a\"b")", R"("\u00e9t\u00e9")", R"("a\/b")", "1",
                                      "null", "true"};
  const std::vector<std::string> x = {"0", "1", "-3", "2.5", "-0.0", "0.125", "9223372036854775807",
                                      "18446744073709551615", "18446744073709551616", "1e308", "-1e-300",
                                      "\"3\"", "true", "null", "[1]", "{\"v\": 1}"};
  const std::vector<std::string> t = {"[1, \"x\", null]", "{\"k\": [true]}", "4", "\"t\"", "[]", "{}", "false"};
  std::vector<std::pair<std::string, std::string>> members;
  if (rng() % 6 != 0) members.emplace_back("s", pick(s, rng));
  if (rng() % 6 != 0) members.emplace_back("x", pick(x, rng));
  if (rng() % 3 != 0) members.emplace_back("t", pick(t, rng));
  if (rng() % 2 == 0) members.emplace_back("pad", "\"" + std::string(rng() % 40, 'p') + "\"");
  // A repeated key: the earlier value is overridden.
  if (!members.empty() && rng() % 4 == 0) {
    const auto& [key, value] = members[rng() % members.size()];
    members.emplace(members.begin(), key, key == "x" ? "\"early\"" : "12345");
  }
  std::shuffle(members.begin(), members.end(), rng);
  const char* space = rng() % 3 == 0 ? " " : "";
  std::string text = std::string(space) + "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ",";
    text += space + key_text(members[i].first, rng) + space + ":" + space + members[i].second;
  }
  return text + space + "}";
}

void fill(MemTable<float>& store, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (NodeId id = 1; id <= kNodes; ++id) {
    store.insert_node(id, std::vector<float>{1.0f}, Json(nullptr));
    store.payloads().put_bytes(id, random_text(rng));
  }
}

// The rows of a one-node MATCH as the entry built them with whole payloads:
// every node in ascending id, the node filter and the WHERE on the store,
// then a view of the value get() gives.
std::vector<QueryRow> parsed_rows(const QueryStatement& statement, const MemTable<float>& store) {
  const PathPattern& pattern = std::get<QueryEntry::Match>(statement.entry.node).pattern;
  const NodePattern& node = pattern.nodes.front();
  MatchBinding binding;
  binding.variables.emplace_back(*node.variable, 0);
  std::vector<QueryRow> rows;
  for (NodeId id = 1; id <= kNodes; ++id) {
    if (node.filter && !filter_matches_node(*node.filter, id, store)) continue;
    binding.slots = {id};
    if (statement.where && !eval_predicate_on_binding(*statement.where, binding, store)) continue;
    QueryRow row;
    if (PayloadRef payload = store.payloads().get(id)) {
      row.insert(*node.variable, ResultValue::node(*materialize_node_view(id, std::move(payload), store)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every cell of the rows as "name=JSON".
std::vector<std::string> dump(const std::vector<QueryRow>& rows) {
  std::vector<std::string> out;
  for (const QueryRow& row : rows) {
    std::string line;
    for (const auto& [name, cell] : row.entries()) line += name + "=" + json_dump(result_value_to_json(cell)) + " ";
    out.push_back(std::move(line));
  }
  return out;
}

// The statement's tail over entry rows, as statement execution runs it;
// the projected rows, or the error.
std::vector<std::string> finish(const QueryStatement& statement, std::vector<QueryRow> rows,
                                const MemTable<float>& store, uint64_t budget_limit) {
  try {
    QueryMemoryBudget budget(budget_limit);
    std::vector<QueryRow> first_rows;
    rows = project_statement_rows(statement.return_clause, std::move(rows), false, budget, &first_rows);
    if (!statement.order_by.empty()) order_statement_rows(rows, statement, store, budget, &first_rows);
    apply_offset_limit_rows(rows, statement.offset, statement.limit);
    return dump(project_result_rows(statement, std::move(rows), store));
  } catch (const DatabaseError& e) {
    return {"error: " + e.message()};
  }
}

std::string counted(const MemTable<float>& store) {
  const PayloadStoreStats s = store.payloads().stats();
  return fmt::format("lookups {} hits {} misses {} parsed {}", s.lookups, s.hits, s.misses, s.parsed_bytes);
}

// How the cache stands before the statement: every value cached, a random
// third of them with ample room, or nothing and room for a few values.
enum class Cache { Warm, Partial, Tiny };

void prepare(MemTable<float>& store, Cache cache, uint64_t seed) {
  PayloadStore& payloads = store.payloads();
  payloads.set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
  payloads.set_cache_limits(cache == Cache::Tiny ? 600 : kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
  std::mt19937_64 rng(seed);
  for (NodeId id = 1; id <= kNodes; ++id) {
    if (cache == Cache::Warm || (cache == Cache::Partial && rng() % 3 == 0)) payloads.get(id);
  }
}

TEST(MemberViews, StatementResultsAndCountsEqualThoseOfParsedPayloads) {
  const std::vector<std::string> statements = {
      "MATCH (n) RETURN n.s, count(*), sum(n.x), avg(n.x), min(n.x), max(n.x), collect(n.x), count(n.t)",
      "MATCH (n) WHERE n.x > 0 RETURN n.s, collect(n.t)",
      "MATCH (n) WHERE n.s == 'a' OR n.x < 1 RETURN n.x, n.id ORDER BY n.t",
      "MATCH (n) RETURN n.s, n.x ORDER BY n.x DESC, n.s",
      "MATCH (n) RETURN n.t, sum(n.x) ORDER BY n.t",
      "MATCH (n) RETURN count(*), collect(n.id), sum(n.x)",
      "MATCH (n {s: 'a'}) RETURN n.x, count(*), collect(n.pad)",
      "MATCH (n) RETURN n.x AS v, n.s ORDER BY n.x LIMIT 7 OFFSET 2",
      "MATCH (n) RETURN n.missing, collect(n.missing), sum(n.missing)",
  };
  // Where a budget cuts the statement, both sides must fail alike.
  const std::vector<uint64_t> budgets = {kSortAggregationBudgetBytes, 4000, 400, 40};
  uint64_t seed = 1;
  for (const std::string& text : statements) {
    const QueryStatement statement = parse(text);
    ASSERT_TRUE(statement_view_fields(statement, true).has_value()) << text;
    for (Cache cache : {Cache::Warm, Cache::Partial, Cache::Tiny}) {
      ++seed;
      MemTable<float> ours(1);
      MemTable<float> theirs(1);
      fill(ours, seed);
      fill(theirs, seed);
      prepare(ours, cache, seed);
      prepare(theirs, cache, seed);
      const std::string where = fmt::format("{} (cache {})", text, static_cast<int>(cache));
      const PathPattern& pattern = std::get<QueryEntry::Match>(statement.entry.node).pattern;
      const std::vector<QueryRow> got = execute_match_entry(pattern, statement, ours, kNoLimit, false, nullptr);
      const std::vector<QueryRow> want = parsed_rows(statement, theirs);
      EXPECT_EQ(counted(ours), counted(theirs)) << where;
      ASSERT_EQ(got.size(), want.size()) << where;
      for (uint64_t limit : budgets) {
        EXPECT_EQ(finish(statement, got, ours, limit), finish(statement, want, theirs, limit))
            << where << " budget " << limit;
      }
    }
  }
}

// The road is taken only where nothing reads more of a view than its
// named members.
TEST(MemberViews, FieldsOnlyWhenTheStatementReadsNamedMembers) {
  struct Case {
    const char* text;
    bool where_allowed;
    std::optional<std::vector<std::string_view>> fields;
  };
  using Fields = std::vector<std::string_view>;
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n.a, count(*), sum(n.b), collect(n.a) ORDER BY n.c", true, Fields{"c", "a", "b"}},
      {"MATCH (n) RETURN n.id, count(n.id)", true, Fields{}},
      {"MATCH (n) WHERE n.a > 1 RETURN n.b", true, Fields{"b"}},
      {"MATCH (n) WHERE n.a > 1 RETURN n.b", false, std::nullopt},
      {"MATCH (n) RETURN n", true, std::nullopt},
      {"MATCH (n) RETURN *", true, std::nullopt},
      {"MATCH (n) RETURN n.a ORDER BY n.a + 1", true, std::nullopt},
      {"MATCH (n) RETURN n.a + 1 AS b", true, std::nullopt},
      {"MATCH (n) RETURN DISTINCT n.a", true, std::nullopt},
      {"MATCH (n) RETURN count(n)", true, std::nullopt},
      {"MATCH (n) RETURN sum(n.a + 1)", true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statement_view_fields(parse(c.text), c.where_allowed), c.fields) << c.text;
  }
}

// member_payload holds exactly the named members of the parsed payload,
// and nothing of a payload that is no object.
TEST(MemberViews, MemberPayloadHoldsTheParsedMembers) {
  const std::vector<std::string_view> fields = {"x", "s", "gone"};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 400; ++i) {
    const std::string text = random_text(rng);
    const Json whole = json_parse(text).value;
    Json want = Json::object();
    if (whole.is_object()) {
      for (std::string_view f : fields) {
        if (whole.contains(f)) want[std::string(f)] = whole[std::string(f)];
      }
    }
    EXPECT_EQ(json_dump(*member_payload(text, fields)), json_dump(want)) << text;
  }
}

// FIND statements that group read members from the text too; their rows
// equal those of a store whose cache holds every value, one miss per
// candidate.
TEST(MemberViews, FindGroupingEqualsParsedPayloads) {
  const std::vector<std::string> statements = {
      "FIND {x: {$exists: true}} RETURN _.s, count(*), sum(_.x), avg(_.x), collect(_.t)",
      "FIND {x: {$gt: 0}} RETURN _.s, max(_.x) ORDER BY _.s",
      "FIND {s: {$ne: 'zz'}} RETURN _.t, count(*) ORDER BY _.t LIMIT 3",
  };
  for (const std::string& text : statements) {
    MemTable<float> cold(1);
    MemTable<float> warm(1);
    fill(cold, 99);
    fill(warm, 99);
    prepare(warm, Cache::Warm, 0);
    prepare(cold, Cache::Tiny, 0);
    const QueryStatement s = parse(text);
    const std::vector<QueryRow> got = execute_zql_query(s, cold, QueryContext::default_context());
    const std::vector<QueryRow> want = execute_zql_query(s, warm, QueryContext::default_context());
    EXPECT_EQ(dump(got), dump(want)) << text;
    EXPECT_FALSE(got.empty()) << text;
    const PayloadStoreStats stats = cold.payloads().stats();
    EXPECT_EQ(stats.lookups, stats.misses) << text;
    EXPECT_EQ(stats.cached_entries, 0u) << text;
  }
}

// FIND rows read from stored texts while few or many of the tested texts
// pass, and where that share turns within one statement (the text road
// then seeks the filter's members first, or all in one pass): the rows
// equal those of a store whose cache holds every value. Each payload is a
// random text with a member "k" holding its rank, so a range on k sets
// where the passing texts lie.
TEST(MemberViews, FindRowsAsThePassingShareTurns) {
  constexpr NodeId kMany = 1200;
  auto fill_ranked = [](MemTable<float>& store) {
    std::mt19937_64 rng(77);
    for (NodeId id = 1; id <= kMany; ++id) {
      std::string text = random_text(rng);
      const size_t open = text.find('{');
      if (open != std::string::npos) {
        const size_t next = text.find_first_not_of(' ', open + 1);
        const bool empty = text[next] == '}';
        text.insert(open + 1, fmt::format("\"k\": {}{}", id, empty ? "" : ","));
      }
      store.insert_node(id, std::vector<float>{1.0f}, Json(nullptr));
      store.payloads().put_bytes(id, text);
    }
  };
  const std::vector<std::string> statements = {
      "FIND {k: {$lt: 40}} RETURN _.x, _.s",                          // few pass, from the start
      "FIND {k: {$gte: 300}} RETURN _.x, _.s, _.k",                   // none, then all
      "FIND {k: {$lt: 200}, x: {$gt: 0}} RETURN _.s, _.t",            // some, then none
      "FIND {k: {$in: [5, 600, 601, 1100]}} RETURN _.k, _.pad",       // a few, scattered
      "FIND {x: {$gt: 0}} RETURN _.k, _.x",                           // a steady share
      "FIND {s: 'a'} RETURN _.x, _.t, _.k",
  };
  for (const std::string& text : statements) {
    MemTable<float> cold(1);
    MemTable<float> warm(1);
    fill_ranked(cold);
    fill_ranked(warm);
    for (NodeId id = 1; id <= kMany; ++id) (void)warm.payloads().get(id);
    cold.payloads().set_cache_limits(0, cold.payloads().cache_entry_limit_bytes());
    const QueryStatement s = parse(text);
    ASSERT_TRUE(statement_view_fields(s, false).has_value()) << text;
    const std::vector<QueryRow> got = execute_zql_query(s, cold, QueryContext::default_context());
    const std::vector<QueryRow> want = execute_zql_query(s, warm, QueryContext::default_context());
    EXPECT_EQ(dump(got), dump(want)) << text;
    EXPECT_FALSE(got.empty()) << text;
    EXPECT_EQ(cold.payloads().stats().lookups, cold.payloads().stats().misses) << text;
  }
}

// Deferred views: statements that sort whole views by their members hold
// the stored text of each node the cache lacks and parse it only when the
// whole payload is read. Against whole parsed views, through the statement
// tail: the same results (sort order, ties in input order, DESC, OFFSET /
// LIMIT, budget errors), the same counted figures, and the cache's recency
// order the same over the values it holds (a deferred view, like a member
// view, leaves the cache unfilled).
TEST(MemberViews, DeferredViewsEqualParsedPayloads) {
  struct Case {
    const char* text;
    std::optional<uint64_t> most_parsed;  // whole payloads read at most (LIMIT)
    bool reads_first = false;             // a WHERE or node filter reads payloads (and fills the cache) first
  };
  const std::vector<Case> cases = {
      {"MATCH (n) RETURN n ORDER BY n.x", std::nullopt},
      {"MATCH (n) RETURN n ORDER BY n.s DESC LIMIT 5 OFFSET 3", 5},
      {"MATCH (n) RETURN n, n.s ORDER BY n.t, n.x DESC LIMIT 20", 20},
      {"MATCH (n) WHERE n.x > 0 OR n.s == 'b' RETURN * ORDER BY n.s", std::nullopt, true},
      {"MATCH (n {s: 'a'}) RETURN n AS m, n.pad ORDER BY n.missing, n.x LIMIT 9", 9, true},
      {"MATCH (n) RETURN n.x, n ORDER BY n.id DESC LIMIT 4", 4},
      {"MATCH (n) RETURN n ORDER BY n.pad LIMIT 0", 0},
  };
  const std::vector<uint64_t> budgets = {kSortAggregationBudgetBytes, 3000, 300, 30};
  uint64_t seed = 500;
  for (const Case& c : cases) {
    const QueryStatement statement = parse(c.text);
    ASSERT_NE(statement_deferred_fields(statement), nullptr) << c.text;
    for (Cache cache : {Cache::Warm, Cache::Partial, Cache::Tiny}) {
      ++seed;
      MemTable<float> ours(1);
      MemTable<float> theirs(1);
      fill(ours, seed);
      fill(theirs, seed);
      prepare(ours, cache, seed);
      prepare(theirs, cache, seed);
      const std::vector<NodeId> held = ours.payloads().cache_recency_order();
      const std::string where = fmt::format("{} (cache {})", c.text, static_cast<int>(cache));
      const PathPattern& pattern = std::get<QueryEntry::Match>(statement.entry.node).pattern;
      const std::vector<QueryRow> got = execute_match_entry(pattern, statement, ours, kNoLimit, false, nullptr);
      const std::vector<QueryRow> want = parsed_rows(statement, theirs);
      EXPECT_EQ(counted(ours), counted(theirs)) << where;
      ASSERT_EQ(got.size(), want.size()) << where;
      // Deferred only where the cache missed; without earlier reads, exactly
      // there.
      std::vector<std::shared_ptr<const DeferredPayload>> deferred;
      for (const QueryRow& row : got) {
        for (const auto& entry : row.entries()) {
          const NodeView& view = entry.second.as_node();
          const bool was_cached = std::find(held.begin(), held.end(), view.id) != held.end();
          if (view.deferred) {
            EXPECT_FALSE(was_cached) << where << " node " << view.id;
          } else {
            EXPECT_TRUE(was_cached || c.reads_first) << where << " node " << view.id;
          }
          if (view.deferred) deferred.push_back(view.deferred);
        }
      }
      if (cache == Cache::Tiny && !c.reads_first) {
        EXPECT_EQ(deferred.size(), got.size()) << where;
      }
      for (uint64_t limit : budgets) {
        EXPECT_EQ(finish(statement, got, ours, limit), finish(statement, want, theirs, limit))
            << where << " budget " << limit;
      }
      EXPECT_EQ(counted(ours), counted(theirs)) << where;
      // The sort read members only: whole payloads were parsed for the
      // rows handed back.
      if (c.most_parsed) {
        const auto parsed = std::count_if(deferred.begin(), deferred.end(), [](const auto& d) { return d->parsed(); });
        EXPECT_LE(static_cast<uint64_t>(parsed), *c.most_parsed) << where;
      }
      // Recency over the values the cache held before: what both hold now
      // (earlier reads fill both caches alike, but what the whole views add
      // to theirs may push out of it what those reads added).
      if (c.reads_first) continue;
      std::vector<NodeId> theirs_order;
      for (NodeId id : theirs.payloads().cache_recency_order()) {
        if (std::find(held.begin(), held.end(), id) != held.end()) theirs_order.push_back(id);
      }
      EXPECT_EQ(ours.payloads().cache_recency_order(), theirs_order) << where;
    }
  }
}

// The road is taken only where a sort reads members of whole views and
// nothing reads the store after the entry.
TEST(MemberViews, DeferredFieldsOnlyForSortsOfWholeViews) {
  using Fields = std::vector<std::string>;
  const std::vector<std::pair<const char*, std::optional<Fields>>> cases = {
      {"MATCH (n) RETURN n ORDER BY n.score", Fields{"score"}},
      {"MATCH (n) WHERE n.a > 1 RETURN n, n.b, n.id ORDER BY n.c DESC, n.id, n.b", Fields{"c", "b"}},
      {"MATCH (n) RETURN * ORDER BY n.a", Fields{"a"}},
      {"MATCH (n) RETURN n ORDER BY n.id", Fields{}},
      {"MATCH (n) RETURN n", std::nullopt},                         // no sort
      {"MATCH (n) RETURN *", std::nullopt},                         // the pipeline's entry-only copy
      {"MATCH (n) RETURN n.a ORDER BY n.b", std::nullopt},          // member views serve it
      {"MATCH (n) RETURN n ORDER BY n.a + 1", std::nullopt},        // key not a property
      {"MATCH (n) RETURN n, n.a + 1 AS b ORDER BY n.a", std::nullopt},  // expressions read the store
      {"MATCH (n) RETURN n, count(*) ORDER BY n.a", std::nullopt},
      {"MATCH (n) RETURN DISTINCT n ORDER BY n.a", std::nullopt},
      {"MATCH (n) RANK n BY VECTOR [1] TOP 3 RETURN n ORDER BY n.a", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    ParseResult<QueryStatement> r = parse_zql(text);
    if (!r) {
      // A form the grammar does not take cannot reach the entry.
      EXPECT_FALSE(want.has_value()) << text << ": " << r.error;
      continue;
    }
    const std::shared_ptr<const DeferredPayload::Fields> got = statement_deferred_fields(*r.value);
    EXPECT_EQ(got ? std::optional<Fields>(*got) : std::nullopt, want) << text;
  }
}

}  // namespace
}  // namespace zorvanedb::zql
