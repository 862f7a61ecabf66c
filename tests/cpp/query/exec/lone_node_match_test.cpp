// A MATCH of one node element is answered without the pattern walker; the
// rows, their order, their cells and every payload-cache figure must be
// those of the walker run start by start (the reference below is the entry's
// former loop). Statements cover filters, WHERE terms an index serves or
// not, RETURN shapes that need the node or not, OPTIONAL MATCH and fetch
// limits, over a warm, a cold and a tiny cache.
#include "query/exec/match_entry.hpp"

#include "entry_test_util.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/node_view.hpp"
#include "query/exec/member_views.hpp"
#include "query/exec/pattern_matching.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/plan/start_paths.hpp"
#include "common/mmap.hpp"
#include "storage/memtable/payload_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb::zql {
namespace {

using namespace test;

// The walker's rows for a pattern of one node, start by start.
std::vector<QueryRow> walker_rows(const PathPattern& pattern, const QueryStatement& statement,
                                  const MemTable<float>& store, uint64_t fetch_limit, bool optional) {
  MatchBinding binding;
  auto add_slot = [&binding](const std::string& name) {
    for (const auto& [var, slot] : binding.variables) {
      if (var == name) return;
    }
    binding.variables.emplace_back(name, binding.variables.size());
  };
  for (const NodePattern& node : pattern.nodes) {
    if (node.variable) add_slot(*node.variable);
  }
  const std::vector<std::string> needed = match_needed_variables(statement, pattern);
  for (const std::string& name : needed) add_slot(name);
  const Predicate* where = statement.where ? &*statement.where : nullptr;
  const MatchPlan plan = plan_match_candidates(pattern, store, optional, StartPathOverride::None, where);
  std::vector<QueryRow> rows;
  uint64_t steps = 0;
  MatchState<float> state(store, plan.pattern, where, needed, binding, rows, steps,
                          std::numeric_limits<uint64_t>::max(), fetch_limit);
  const NodePattern& first = pattern.nodes.front();
  const bool first_needed =
      first.variable && std::find(needed.begin(), needed.end(), *first.variable) != needed.end();
  auto start = [&](NodeId id) {
    if (rows.size() >= fetch_limit) return false;
    binding.slots.assign(binding.variables.size(), std::nullopt);
    const size_t before = rows.size();
    if (!match_pattern_step(state, 0, id)) return false;
    if (optional && rows.size() == before && (!first.filter || filter_matches_node(*first.filter, id, store))) {
      QueryRow row;
      if (first_needed) {
        if (PayloadRef payload = store.payloads().get(id)) {
          if (std::optional<NodeView> view = materialize_node_view(id, std::move(payload), store)) {
            row.insert(*first.variable, ResultValue::node(std::move(*view)));
          }
        }
      }
      rows.push_back(std::move(row));
      if (rows.size() >= fetch_limit) return false;
    }
    return true;
  };
  if (plan.candidates.scan_ids != nullptr) {
    for (NodeId id : *plan.candidates.scan_ids) {
      if (!start(id)) break;
    }
  } else {
    for (NodeId id : plan.candidates.ids) {
      if (!start(id)) break;
    }
  }
  return rows;
}

void fill(MemTable<float>& store) {
  std::mt19937 rng(37);
  for (NodeId id = 1; id <= 120; ++id) {
    Json p = Json::object();
    if (rng() % 5 != 0) p["u"] = static_cast<int>(rng() % 30);
    if (rng() % 3 == 0) p["u"] = 1.0;
    p["k"] = (rng() % 2 == 0) ? "a" : "b";
    if (rng() % 4 == 0) p["n"] = Json{{"x", 1}};
    put_node(store, id, std::move(p));
  }
  store.property_indexes().build_hash_index("u", store.node_source());
}

// Every cell of every row: the column, and the node's id, payload and edge
// count.
std::string digest(const std::vector<QueryRow>& rows) {
  std::string out;
  for (const QueryRow& row : rows) {
    out += "[";
    for (const auto& [name, cell] : row.entries()) {
      out += name + ":";
      if (cell.kind() == ResultValue::Kind::NodeBinding) {
        const NodeView& v = cell.as_node();
        out += std::to_string(v.id) + json_dump(v.payload_json()) + "/" + std::to_string(v.edge_count);
      }
      out += " ";
    }
    out += "]";
  }
  return out;
}

std::string figures(const MemTable<float>& store) {
  const PayloadStoreStats s = store.payloads().stats();
  return fmt::format("lookups {} hits {} misses {} parsed {} cached {} bytes {} evictions {}", s.lookups, s.hits,
                     s.misses, s.parsed_bytes, s.cached_entries, s.cached_bytes, s.evictions);
}

std::string counted_figures(const MemTable<float>& store) {
  const PayloadStoreStats s = store.payloads().stats();
  return fmt::format("lookups {} hits {} misses {} parsed {}", s.lookups, s.hits, s.misses, s.parsed_bytes);
}

// The cache after our run against the walker's. A sort of whole views holds
// the stored text of a node the cache lacks (a deferred view) and, like a
// member view, leaves the cache unfilled: the counted figures agree, and the
// cache holds what theirs holds but the whole values their walk added. Any
// other statement leaves both caches alike.
void expect_cache_as_walker(const QueryStatement& s, const MemTable<float>& ours, const MemTable<float>& theirs,
                            const std::string& where) {
  if (statement_deferred_fields(s)) {
    EXPECT_EQ(counted_figures(ours), counted_figures(theirs)) << where;
    std::vector<NodeId> kept;
    const std::vector<NodeId> held = ours.payloads().cache_recency_order();
    for (NodeId id : theirs.payloads().cache_recency_order()) {
      if (std::find(held.begin(), held.end(), id) != held.end()) kept.push_back(id);
    }
    EXPECT_EQ(held, kept) << where;
    return;
  }
  EXPECT_EQ(figures(ours), figures(theirs)) << where;
  EXPECT_EQ(ours.payloads().cache_recency_order(), theirs.payloads().cache_recency_order()) << where;
}

TEST(LoneNodeMatch, SameRowsAndCacheFiguresAsTheWalker) {
  const std::vector<std::string> statements = {
      "MATCH (n) RETURN n",
      "MATCH (n) WHERE n.u == 7 RETURN n",
      "MATCH (n) WHERE n.u == 1 RETURN *",
      "MATCH (n) WHERE n.u == 7 AND n.k == 'a' RETURN n",
      "MATCH (n) WHERE n.k == 'b' OR n.u > 20 RETURN n",
      "MATCH (n {k: 'a'}) WHERE n.u == 3 RETURN n",
      "MATCH (n {k: 'a'}) RETURN n.u",
      "MATCH (n) WHERE n.u == 9 RETURN count(n)",
      "MATCH (n) WHERE n.missing == 1 RETURN n",
      "MATCH (n) WHERE n.id == 5 RETURN n",
      "MATCH () RETURN *",
      "MATCH (n) WHERE n.u == 4 RETURN n ORDER BY n.k",
      "OPTIONAL MATCH (n {k: 'a'}) WHERE n.u == 2 RETURN n",
      "OPTIONAL MATCH (n) WHERE n.u == 100 RETURN n",
  };
  // Warm (every payload cached), cold (nothing cached, ample room) and a
  // cache too small for more than a few values.
  const std::vector<std::pair<const char*, uint64_t>> caches = {{"warm", 0}, {"cold", 1 << 20}, {"tiny", 200}};
  for (const auto& [cache, budget] : caches) {
    for (const std::string& text : statements) {
      for (const uint64_t limit : {kNoLimit, uint64_t{0}, uint64_t{1}, uint64_t{3}}) {
        MemTable<float> ours(1);
        MemTable<float> theirs(1);
        fill(ours);
        fill(theirs);
        if (budget != 0) {
          for (MemTable<float>* s : {&ours, &theirs}) {
            s->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
            s->payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
          }
        }
        const QueryStatement s = parse(text);
        const bool optional = std::holds_alternative<QueryEntry::OptionalMatch>(s.entry.node);
        const PathPattern& pattern = optional ? std::get<QueryEntry::OptionalMatch>(s.entry.node).pattern
                                              : std::get<QueryEntry::Match>(s.entry.node).pattern;
        ASSERT_TRUE(pattern.edges.empty()) << text;
        const std::vector<QueryRow> got = execute_match_entry(pattern, s, ours, limit, optional, nullptr);
        const std::vector<QueryRow> want = walker_rows(pattern, s, theirs, limit, optional);
        const std::string where = std::string(cache) + " " + text + " limit " + std::to_string(limit);
        EXPECT_EQ(digest(got), digest(want)) << where;
        expect_cache_as_walker(s, ours, theirs, where);
      }
    }
  }
}

// Stored texts as writers send them: white space, escaped and repeated keys
// (the later one wins), numbers of every form, nested values, missing
// fields and payloads that are no object.
const std::vector<std::string> kRunTexts = {
    R"({"u": 7, "k": "a"})",
    R"({"u":7.0,"k":"b","n":{"x":1}})",
    R"( { "u" : 3 , "k" : "a" , "u" : 7 } )",
    R"({"\u0075": 7, "k": "a\"b"})",
    R"({"u": -0.0, "k": "\u0061"})",
    R"({"u": 18446744073709551615, "k": "a"})",
    R"({"u": -9223372036854775808, "k": "b"})",
    R"({"u": 1e308, "k": "a", "u2": [1, 2]})",
    R"({"u": 7e0, "k": null})",
    R"({"u": "7", "k": "a"})",
    R"({"u": true, "k": "a"})",
    R"({"u": [7], "k": {"k": "a"}})",
    R"({"k": "a"})",
    R"({})",
    R"([7, "a"])",
    R"("a")",
    R"(7)",
    R"(null)",
};

// Node `id` with `text` stored as it is written, its fast tag the signature
// of the value the text reads as: what the store's writes keep, and what a
// scan may rule nodes out by.
void put_text_node(MemTable<float>& store, NodeId id, std::string_view text) {
  put_node(store, id, Json(nullptr));
  store.payloads().put_bytes(id, text);
  const PayloadRef value = store.payloads().get(id);
  ASSERT_TRUE(value) << text;
  store.update_payload(id, Json(*value));
  store.payloads().put_bytes(id, text);
}

void fill_texts(MemTable<float>& store, size_t nodes) {
  std::mt19937_64 rng(41);
  for (NodeId id = 1; id <= nodes; ++id) put_text_node(store, id, kRunTexts[rng() % kRunTexts.size()]);
}

// A cache state of a test store: its budget, and `warm` of every 4 nodes
// read into the cache beforehand.
struct CacheState {
  const char* name;
  uint64_t budget;
  int warm;
};

// Empties the cache of `s`, gives it `cache`'s budget and warms it.
void set_cache(MemTable<float>& s, const CacheState& cache, NodeId nodes) {
  s.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
  s.payloads().set_cache_limits(cache.budget, kDefaultPayloadCacheEntryLimit);
  for (NodeId id = 1; id <= nodes; ++id) {
    if (static_cast<int>(id % 4) < cache.warm) s.payloads().get(id);
  }
}

// A WHERE that always reads the node's payload first has the starts'
// payloads looked up a run at a time; runs must not change rows, their
// order, the cache's figures or its recency, whatever the cache holds and
// wherever the fetch limit or a miss cuts a run.
TEST(LoneNodeMatch, LookupRunsKeepTheFiguresOfTheWalker) {
  const std::vector<std::string> statements = {
      "MATCH (n) WHERE n.u == 7 RETURN n",
      "MATCH (n) WHERE n.u == 7 RETURN *",
      "MATCH (n) WHERE n.u == 7 RETURN count(n)",
      "MATCH (n) WHERE n.u != 7 RETURN n.k",
      "MATCH (n) WHERE n.k == 'a' AND n.u >= 3 RETURN n",
      "MATCH (n) WHERE n.k == 'b' OR n.u < 0 RETURN n",
      "MATCH (n) WHERE NOT n.u == 7 RETURN n",
      "MATCH (n) WHERE n.u + 1 == 8 RETURN n",
      "MATCH (n) WHERE n.id + n.u == 8 RETURN n",
      "MATCH (n) WHERE coalesce(n.u IS NULL, false) == true RETURN n",
      "MATCH (n) WHERE coalesce(n.u, n.k) == 'a' RETURN n",
      "MATCH (n) WHERE {k: 'a'} RETURN n",
      "MATCH (n) WHERE n.missing == 1 RETURN n",
      // A filter of one member and no WHERE: its one read is the first.
      "MATCH (n {u: 7}) RETURN n",
      "MATCH (n {k: 'a'}) RETURN *",
      "MATCH (n {u: 7}) RETURN count(n)",
      "MATCH (n {k: 'a'}) RETURN n.u",
      "MATCH (n {missing: 1}) RETURN n",
      // Not always read first: the start-by-start road on both sides.
      "MATCH (n) WHERE n.id > 40 AND n.u == 7 RETURN n",
      "MATCH (n) WHERE n.id == 5 RETURN n",
      "MATCH (n {k: 'a'}) WHERE n.u == 7 RETURN n",
      "MATCH (n {id: 5}) RETURN n",
      "MATCH (n {k: 'a', u: 7}) RETURN n",
  };
  // A statement whose node views hold only the members it reads is not the
  // walker's (the walker returns whole payloads and caches them on a miss):
  // its reference is the start-by-start road of the entry itself, reached
  // through a first conjunct that reads no payload.
  const std::map<std::string, std::string> start_by_start = {
      {"MATCH (n) WHERE n.u != 7 RETURN n.k", "MATCH (n) WHERE n.id >= 0 AND n.u != 7 RETURN n.k"},
      {"MATCH (n {k: 'a'}) RETURN n.u", "MATCH (n {k: 'a'}) WHERE n.id >= 0 RETURN n.u"},
  };
  constexpr size_t kNodes = 300;
  // Budgets: everything, a few values, nothing.
  const std::vector<CacheState> caches = {
      {"warm", kDefaultPayloadCacheBudget, 4}, {"mixed", kDefaultPayloadCacheBudget, 2},
      {"cold", kDefaultPayloadCacheBudget, 0}, {"tiny", 300, 3},
      {"none", 0, 4},
  };
  for (const CacheState& cache : caches) {
    for (const std::string& text : statements) {
      for (const uint64_t limit : {kNoLimit, uint64_t{0}, uint64_t{1}, uint64_t{5}, uint64_t{63}, uint64_t{64},
                                   uint64_t{65}, uint64_t{257}}) {
        MemTable<float> ours(1);
        MemTable<float> theirs(1);
        for (MemTable<float>* s : {&ours, &theirs}) {
          fill_texts(*s, kNodes);
          set_cache(*s, cache, kNodes);
        }
        const QueryStatement s = parse(text);
        const PathPattern& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
        const std::vector<QueryRow> got = execute_match_entry(pattern, s, ours, limit, false, nullptr);
        std::vector<QueryRow> want;
        if (auto it = start_by_start.find(text); it != start_by_start.end()) {
          const QueryStatement r = parse(it->second);
          want = execute_match_entry(std::get<QueryEntry::Match>(r.entry.node).pattern, r, theirs, limit, false,
                                     nullptr);
        } else {
          want = walker_rows(pattern, s, theirs, limit, false);
        }
        const std::string where = std::string(cache.name) + " " + text + " limit " + std::to_string(limit);
        EXPECT_EQ(digest(got), digest(want)) << where;
        expect_cache_as_walker(s, ours, theirs, where);
      }
    }
  }
}

// An equality with a literal rules out a cached node by its fast tag, found
// by the slot after the last one when slots follow id order and through the
// id table otherwise. Slots in id order, in id order but for freed slots
// taken again by other ids, and in no order at all (the id table asked
// until the tags are given up), over warm and mixed caches: the rows, cache
// figures and recency must be the walker's, which reads every payload.
TEST(LoneNodeMatch, FastTagsRuleOutNodesAsTheWalkerDecides) {
  const std::vector<std::string> statements = {
      "MATCH (n) WHERE n.u == 7 RETURN n",
      "MATCH (n) WHERE n.u == 7 RETURN *",
      "MATCH (n) WHERE n.u == 1 RETURN n",
      "MATCH (n) WHERE n.u == 0 RETURN count(n)",
      "MATCH (n) WHERE n.k == 'a' RETURN n",
      "MATCH (n) WHERE n.u == true RETURN n",
      "MATCH (n) WHERE n.u == 9007199254740992 RETURN n",
      "MATCH (n) WHERE n.u == 7.0 RETURN n",
  };
  constexpr NodeId kNodes = 400;
  enum class Slots { InIdOrder, Reused, Shuffled };
  auto build = [&](MemTable<float>& s, Slots slots, const CacheState& cache) {
    std::mt19937_64 rng(43);
    std::vector<std::string> texts;
    for (NodeId id = 1; id <= kNodes; ++id) texts.push_back(kRunTexts[rng() % kRunTexts.size()]);
    std::vector<NodeId> order;
    for (NodeId id = 1; id <= kNodes; ++id) order.push_back(id);
    if (slots == Slots::Shuffled) std::shuffle(order.begin(), order.end(), rng);
    for (NodeId id : order) put_text_node(s, id, texts[id - 1]);
    if (slots == Slots::Reused) {
      // Freed slots are taken by later ids, and later ids by fresh slots.
      for (NodeId id = 20; id <= kNodes; id += 37) s.delete_node(id);
      for (NodeId id = kNodes + 1; id <= kNodes + 30; ++id) put_text_node(s, id, texts[id % kNodes]);
    }
    set_cache(s, cache, kNodes + 30);
  };
  const std::vector<CacheState> caches = {{"warm", kDefaultPayloadCacheBudget, 4},
                                          {"mixed", kDefaultPayloadCacheBudget, 2}};
  for (const Slots slots : {Slots::InIdOrder, Slots::Reused, Slots::Shuffled}) {
    for (const CacheState& cache : caches) {
      for (const std::string& text : statements) {
        MemTable<float> ours(1);
        MemTable<float> theirs(1);
        build(ours, slots, cache);
        build(theirs, slots, cache);
        const QueryStatement s = parse(text);
        const PathPattern& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
        const std::vector<QueryRow> got = execute_match_entry(pattern, s, ours, kNoLimit, false, nullptr);
        const std::vector<QueryRow> want = walker_rows(pattern, s, theirs, kNoLimit, false);
        const std::string where = fmt::format("slots {} {} {}", static_cast<int>(slots), cache.name, text);
        EXPECT_EQ(digest(got), digest(want)) << where;
        EXPECT_EQ(figures(ours), figures(theirs)) << where;
        EXPECT_EQ(ours.payloads().cache_recency_order(), theirs.payloads().cache_recency_order()) << where;
      }
    }
  }
}

// Point reads through an index: a prepared equality bound to random values
// (present and absent integers, floats equal to them or not, strings,
// booleans, null, a large integer) against the same statement with the
// value written in its text and against the walker. The values hold one
// node, a few or many (the listed starts of a point read share their
// hits; longer lists borrow them), over nodes without the member, nodes
// deleted after the index was built and slots taken again. Rows, cells,
// cache figures and recency must agree, whatever the cache holds.
TEST(LoneNodeMatch, IndexedPointReadsAsTheTextAndTheWalker) {
  constexpr NodeId kNodes = 240;
  auto build = [&](MemTable<float>& s, const CacheState& cache) {
    std::mt19937_64 rng(47);
    for (NodeId id = 1; id <= kNodes; ++id) {
      Json p = Json::object();
      const uint64_t pick = rng() % 16;
      if (pick == 0) {
        // no member "u"
      } else if (pick == 1) {
        p["u"] = static_cast<double>(id % 9);
      } else if (pick == 2) {
        p["u"] = std::to_string(id % 9);
      } else if (pick == 3) {
        p["u"] = (id % 2) == 0;
      } else if (pick < 8) {
        p["u"] = static_cast<int64_t>(id % 9);  // a few nodes per value
      } else if (pick < 11) {
        p["u"] = static_cast<int64_t>(100);  // many nodes
      } else {
        p["u"] = static_cast<int64_t>(1000 + id);  // one node
      }
      p["k"] = (rng() % 2 == 0) ? "a" : "b";
      put_node(s, id, std::move(p));
    }
    s.property_indexes().build_hash_index("u", s.node_source());
    for (NodeId id = 7; id <= kNodes; id += 23) s.delete_node(id);
    for (NodeId id = kNodes + 1; id <= kNodes + 6; ++id) put_node(s, id, Json{{"u", 1000 + id - 200}, {"k", "a"}});
    set_cache(s, cache, kNodes + 6);
  };
  std::vector<std::pair<ParamValue, std::string>> values = {
      {ParamValue::null(), "null"}, {ParamValue::of_bool(true), "true"}, {ParamValue::of_str("3"), "'3'"},
      {ParamValue::of_float(3.0), "3.0"}, {ParamValue::of_float(3.5), "3.5"}, {ParamValue::of_int(0), "0"},
      {ParamValue::of_int(100), "100"}, {ParamValue::of_float(100.0), "100.0"},
      {ParamValue::of_int(9007199254740993), "9007199254740993"}, {ParamValue::of_int(-5), "-5"},
  };
  std::mt19937_64 rng(53);
  for (int i = 0; i < 24; ++i) {
    const int64_t v = static_cast<int64_t>(rng() % 1300);  // present, deleted and absent ids alike
    values.emplace_back(ParamValue::of_int(v), std::to_string(v));
  }
  const std::vector<std::string> statements = {
      "MATCH (n) WHERE n.u == $u RETURN n",
      "MATCH (n) WHERE n.u == $u RETURN *",
      "MATCH (n) WHERE n.u == $u RETURN count(n)",
      "MATCH (n) WHERE n.u == $u RETURN n.k AS k, n",
  };
  const std::vector<CacheState> caches = {{"warm", kDefaultPayloadCacheBudget, 4},
                                          {"mixed", kDefaultPayloadCacheBudget, 2},
                                          {"cold", kDefaultPayloadCacheBudget, 0},
                                          {"tiny", 300, 3}};
  for (const CacheState& cache : caches) {
    for (const std::string& text : statements) {
      const PreparedZql prepared(parse(text));
      MemTable<float> bound_store(1);
      MemTable<float> text_store(1);
      MemTable<float> walker_store(1);
      for (MemTable<float>* s : {&bound_store, &text_store, &walker_store}) build(*s, cache);
      // One store per road, read again and again: each read starts from the
      // cache the reads before it left.
      for (const auto& [value, literal] : values) {
        ParameterMap map;
        map.emplace("u", value);
        const QueryStatement bound = prepared.bind(map);
        std::string written = text;
        written.replace(written.find("$u"), 2, literal);
        const QueryStatement s = parse(written);
        const PathPattern& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
        const std::vector<QueryRow> got = execute_match_entry(std::get<QueryEntry::Match>(bound.entry.node).pattern,
                                                              bound, bound_store, kNoLimit, false, nullptr);
        const std::vector<QueryRow> from_text = execute_match_entry(pattern, s, text_store, kNoLimit, false, nullptr);
        const std::vector<QueryRow> want = walker_rows(pattern, s, walker_store, kNoLimit, false);
        const std::string where = std::string(cache.name) + " " + written;
        EXPECT_EQ(digest(got), digest(want)) << where;
        EXPECT_EQ(digest(from_text), digest(want)) << where;
        EXPECT_EQ(figures(bound_store), figures(walker_store)) << where;
        EXPECT_EQ(figures(text_store), figures(walker_store)) << where;
        EXPECT_EQ(bound_store.payloads().cache_recency_order(), walker_store.payloads().cache_recency_order())
            << where;
      }
    }
  }
}

// The token is consulted before the same starts as one start at a time:
// a cancelled token stops the walk before its first start, and a walk of
// more than 256 starts with a live token runs to the end.
TEST(LoneNodeMatch, LookupRunsConsultTheToken) {
  MemTable<float> store(1);
  fill_texts(store, 600);
  const QueryStatement s = parse("MATCH (n) WHERE n.u == 7 RETURN n");
  const PathPattern& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
  const std::shared_ptr<CancelToken> token = CancelToken::make();
  MemTable<float> reference(1);
  fill_texts(reference, 600);
  EXPECT_EQ(digest(execute_match_entry(pattern, s, store, kNoLimit, false, token.get())),
            digest(walker_rows(pattern, s, reference, kNoLimit, false)));
  const uint64_t lookups = store.payloads().stats().lookups;
  token->cancel();
  EXPECT_EQ(message_of([&] { execute_match_entry(pattern, s, store, kNoLimit, false, token.get()); }), kCancelled);
  EXPECT_EQ(store.payloads().stats().lookups, lookups);
}

// A scan of many starts whose WHERE is one member comparison looks its
// starts up at once, split over threads, when the cache holds every one of
// them and no row cap cuts the scan; otherwise it walks them in runs. Either
// way the rows, their order, the cache's figures and its recency must be the
// walker's: over a warm cache (split), a cache missing a few payloads (the
// split undone, then the runs), and row caps below and at the start count.
TEST(LoneNodeMatch, SplitScansKeepTheFiguresOfTheWalker) {
  const std::vector<std::string> statements = {
      "MATCH (n) WHERE n.u == 7 RETURN n",
      "MATCH (n) WHERE n.u == 7 RETURN *",
      "MATCH (n) WHERE n.u == 7 RETURN count(n)",
      "MATCH (n) WHERE n.k == 'a' RETURN n",
      "MATCH (n) WHERE n.u == 0 RETURN n",
      "MATCH (n) WHERE n.u != 7 RETURN n",
      "MATCH (n) WHERE n.u > 3 RETURN count(n)",
  };
  constexpr size_t kNodes = 20000;
  // Every payload cached, and all but every 997th.
  const std::vector<std::pair<const char*, NodeId>> caches = {{"warm", 0}, {"holes", 997}};
  MemTable<float> base(1);
  fill_texts(base, kNodes);
  for (const auto& [cache, hole] : caches) {
    for (const std::string& text : statements) {
      for (const uint64_t limit : {kNoLimit, uint64_t{kNodes}, uint64_t{kNodes - 1}, uint64_t{300}}) {
        MemTable<float> ours(1);
        MemTable<float> theirs(1);
        for (MemTable<float>* s : {&ours, &theirs}) {
          fill_texts(*s, kNodes);
          s->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
          s->payloads().set_cache_limits(kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
          // Read in an order of its own (even ids descending, then odd ids
          // ascending), so that recency is not id order.
          auto read = [&, hole = hole](NodeId id) {
            if (hole == 0 || id % hole != 0) s->payloads().get(id);
          };
          for (NodeId id = kNodes; id >= 2; id -= 2) read(id);
          for (NodeId id = 1; id <= kNodes; id += 2) read(id);
        }
        const QueryStatement s = parse(text);
        const PathPattern& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
        const std::vector<QueryRow> got = execute_match_entry(pattern, s, ours, limit, false, nullptr);
        const std::vector<QueryRow> want = walker_rows(pattern, s, theirs, limit, false);
        const std::string where = fmt::format("{} {} limit {}", cache, text, limit);
        EXPECT_EQ(got.size(), want.size()) << where;
        EXPECT_EQ(digest(got), digest(want)) << where;
        EXPECT_EQ(figures(ours), figures(theirs)) << where;
        EXPECT_EQ(ours.payloads().cache_recency_order(), theirs.payloads().cache_recency_order()) << where;
      }
    }
  }
  // A cancelled token stops the scan before any lookup.
  const QueryStatement s = parse("MATCH (n) WHERE n.u == 7 RETURN n");
  const PathPattern& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
  const std::shared_ptr<CancelToken> token = CancelToken::make();
  token->cancel();
  const uint64_t lookups = base.payloads().stats().lookups;
  EXPECT_EQ(message_of([&] { execute_match_entry(pattern, s, base, kNoLimit, false, token.get()); }), kCancelled);
  EXPECT_EQ(base.payloads().stats().lookups, lookups);
}

// A split scan sweeps its starts in pieces of 65,536: the rows, figures and
// recency stay the walker's when every piece is swept, and when a later
// piece misses a payload (the pieces before it swept, the rest walked).
TEST(LoneNodeMatch, SplitScansInPiecesKeepTheFiguresOfTheWalker) {
  constexpr size_t kNodes = 70000;
  const QueryStatement s = parse("MATCH (n) WHERE n.u == 7 RETURN n");
  const PathPattern& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
  // Every payload cached; one missing in the first piece (every start
  // walked); one in the second (the first swept, the rest walked).
  for (const NodeId hole : {NodeId{0}, NodeId{30001}, NodeId{66001}}) {
    MemTable<float> ours(1);
    MemTable<float> theirs(1);
    for (MemTable<float>* t : {&ours, &theirs}) {
      fill_texts(*t, kNodes);
      t->payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
      t->payloads().set_cache_limits(kDefaultPayloadCacheBudget, kDefaultPayloadCacheEntryLimit);
      for (NodeId id = kNodes; id >= 1; --id) {
        if (id != hole) t->payloads().get(id);
      }
    }
    const std::vector<QueryRow> got = execute_match_entry(pattern, s, ours, kNoLimit, false, nullptr);
    const std::vector<QueryRow> want = walker_rows(pattern, s, theirs, kNoLimit, false);
    EXPECT_EQ(got.size(), want.size()) << hole;
    EXPECT_EQ(digest(got), digest(want)) << hole;
    EXPECT_EQ(figures(ours), figures(theirs)) << hole;
    EXPECT_EQ(ours.payloads().cache_recency_order(), theirs.payloads().cache_recency_order()) << hole;
  }
}

// Stored texts built from members around the byte strings an equality with
// a string requires: the string as a value of another member, as a key, in
// a nested object or an array, after a repeated key, escaped (the text then
// holds a backslash and is always tested), in raw UTF-8, next to numbers in
// every spelling, and payloads that are no object.
std::string needle_text(std::mt19937_64& rng) {
  static const std::vector<std::string> kKeys = {"k", "x", "v", "é", "\\u006b"};
  static const std::vector<std::string> kValues = {
      R"("v")",         R"("w")",       R"("vé")",          R"("é")",      R"("\u0076")", R"("v\"")",
      R"("")",          R"("k")",       R"({"k": "v"})",    R"(["v"])",    R"(5)",        R"(5.0)",
      R"(0.5e1)",       R"(50E-1)",     R"(4.99999999999999999999)",       R"(-0)",       R"(1e0)",
      R"(null)",        R"(true)",      R"("v w")",         R"("\\")",     R"("A")",      R"("\u0041")",
      R"(-5)",          R"(5e0)",       R"(0)",             R"(-0.0)",     R"(1234567890123456789)",
      R"(500000000000000000)",          R"(6)",             R"([5])",
  };
  const size_t shape = rng() % 16;
  if (shape == 0) return kValues[rng() % kValues.size()];
  std::string out = "{";
  const size_t members = rng() % 4;
  for (size_t i = 0; i < members; ++i) {
    if (i != 0) out += rng() % 2 == 0 ? "," : " , ";
    out += '"' + kKeys[rng() % kKeys.size()] + '"' + (rng() % 2 == 0 ? ":" : " : ") + kValues[rng() % kValues.size()];
  }
  return out + "}";
}

// A WHERE of one equality of a member with a string has a stored text that
// misses the string's quoted bytes (and holds no backslash) fail before its
// member is looked for: the rows, their order, the cache's figures, its
// contents and recency must be those of the walker, which tests every text,
// over random texts and every cache state.
TEST(LoneNodeMatch, TextsMissingTheComparedStringFailAsTheWalkerDecides) {
  const std::vector<std::string> statements = {
      "MATCH (n) WHERE n.k == 'v' RETURN n",
      "MATCH (n) WHERE n.k == 'v' RETURN *",
      "MATCH (n) WHERE n.k == 'vé' RETURN count(n)",
      "MATCH (n) WHERE n.k == '' RETURN n",
      "MATCH (n) WHERE n.k == 'A' RETURN n",
      "MATCH (n) WHERE n.k == 'k' RETURN n",
      "MATCH (n) WHERE n.x == 'v w' RETURN n",
      "MATCH (n) WHERE n.k == 5 RETURN n",
      "MATCH (n) WHERE n.k == 5.0 RETURN n",
      "MATCH (n) WHERE n.k == 0 RETURN n",
      "MATCH (n) WHERE n.k == 6 RETURN n",
      "MATCH (n) WHERE n.k == -5 RETURN n",
      "MATCH (n) WHERE n.k == 1234567890123456789 RETURN n",
      "MATCH (n) WHERE n.x == 500000000000000000 RETURN n",
      "MATCH (n) WHERE n.k != 'v' RETURN n",
      "MATCH (n) WHERE n.k >= 'v' RETURN n",
      "MATCH (n) WHERE NOT n.k == 'v' RETURN n",
      "MATCH (n) WHERE n.k == 'v' AND n.x == 'w' RETURN n",
  };
  constexpr size_t kNodes = 400;
  const std::vector<CacheState> caches = {
      {"cold", kDefaultPayloadCacheBudget, 0}, {"mixed", kDefaultPayloadCacheBudget, 2},
      {"tiny", 300, 3}, {"none", 0, 4},
  };
  for (const uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> texts;
    for (size_t i = 0; i < kNodes; ++i) texts.push_back(needle_text(rng));
    for (const CacheState& cache : caches) {
      for (const std::string& text : statements) {
        for (const uint64_t limit : {kNoLimit, uint64_t{1}, uint64_t{64}, uint64_t{65}}) {
          MemTable<float> ours(1);
          MemTable<float> theirs(1);
          for (MemTable<float>* s : {&ours, &theirs}) {
            for (NodeId id = 1; id <= kNodes; ++id) put_text_node(*s, id, texts[id - 1]);
            set_cache(*s, cache, kNodes);
          }
          const QueryStatement s = parse(text);
          const PathPattern& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
          const std::vector<QueryRow> got = execute_match_entry(pattern, s, ours, limit, false, nullptr);
          const std::vector<QueryRow> want = walker_rows(pattern, s, theirs, limit, false);
          const std::string where = fmt::format("seed {} {} {} limit {}", seed, cache.name, text, limit);
          EXPECT_EQ(digest(got), digest(want)) << where;
          EXPECT_EQ(figures(ours), figures(theirs)) << where;
          EXPECT_EQ(ours.payloads().cache_recency_order(), theirs.payloads().cache_recency_order()) << where;
        }
      }
    }
  }
}

class LoneNodeViews : public zorvanedb::test::TempDirTest {};

// A passing node's view holds its payload and out-edge count, and no view is
// made of a node without a vector. The walker asks the id table of every
// passing node; the runs skip that look for a cached payload when every
// live node has a vector. Vectors in memory, in a whole mapped file and in
// a file short of a quarter of the slots (whose nodes must have no view),
// nodes with and without out-edges, over warm, mixed and cold caches: the
// rows, cells, cache figures and recency must be the walker's.
TEST_F(LoneNodeViews, PassingNodesGetTheWalkersViewsWhereverTheVectorsLie) {
  struct Vectors {
    const char* what;
    bool mapped;
    uint64_t missing;  // the last slots / missing of the slots lack a vector (none when 0)
  };
  const std::vector<Vectors> vectors = {
      {"vectors in memory", false, 0},
      {"a whole mapped vector file", true, 0},
      {"a mapped vector file short of a quarter of the slots", true, 4},
  };
  const std::vector<std::string> statements = {
      "MATCH (n) WHERE n.u == 7 RETURN n",
      "MATCH (n) WHERE n.u == 7 RETURN *",
      "MATCH (n) WHERE n.k == 'a' RETURN n",
      "MATCH (n {u: 7}) RETURN n",
      "MATCH (n) WHERE n.u == 7 RETURN count(n)",
  };
  const std::vector<CacheState> caches = {
      {"warm", kDefaultPayloadCacheBudget, 4}, {"mixed", kDefaultPayloadCacheBudget, 2},
      {"cold", kDefaultPayloadCacheBudget, 0},
  };
  constexpr NodeId kNodes = 300;
  auto build = [&](MemTable<float>& s, const Vectors& v, const CacheState& cache) {
    fill_texts(s, kNodes);
    for (NodeId id = 1; id <= kNodes; id += 3) link(s, id, id % kNodes + 1);
    for (NodeId id = 2; id <= kNodes; id += 9) link(s, id, (id * 7) % kNodes + 1, "M");
    if (v.mapped) {
      const uint64_t slots = s.slot_count();
      const uint64_t kept = v.missing == 0 ? slots : slots - slots / v.missing;
      const std::string file = write_file("vectors", std::string(4 * kept, '\0'));
      s.vec_pool().install_base(MappedFile::open_copy_on_write(file), slots);
    }
    set_cache(s, cache, kNodes);
  };
  // Views made per vector placement: a node without a vector has none.
  std::vector<size_t> views(vectors.size(), 0);
  for (size_t i = 0; i < vectors.size(); ++i) {
    const Vectors& v = vectors[i];
    for (const CacheState& cache : caches) {
      for (const std::string& text : statements) {
        MemTable<float> ours(1);
        MemTable<float> theirs(1);
        build(ours, v, cache);
        build(theirs, v, cache);
        ASSERT_EQ(ours.every_slot_has_vector(), v.missing == 0) << v.what;
        const QueryStatement s = parse(text);
        const PathPattern& pattern = std::get<QueryEntry::Match>(s.entry.node).pattern;
        const std::vector<QueryRow> got = execute_match_entry(pattern, s, ours, kNoLimit, false, nullptr);
        const std::vector<QueryRow> want = walker_rows(pattern, s, theirs, kNoLimit, false);
        const std::string where = fmt::format("{} {} {}", v.what, cache.name, text);
        EXPECT_EQ(digest(got), digest(want)) << where;
        EXPECT_EQ(figures(ours), figures(theirs)) << where;
        EXPECT_EQ(ours.payloads().cache_recency_order(), theirs.payloads().cache_recency_order()) << where;
        for (const QueryRow& row : got) views[i] += row.node("n") != nullptr;
      }
    }
  }
  EXPECT_GT(views[0], 0u);
  EXPECT_EQ(views[1], views[0]);
  EXPECT_LT(views[2], views[0]);
}

}  // namespace
}  // namespace zorvanedb::zql
