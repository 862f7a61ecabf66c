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
#include "query/exec/pattern_matching.hpp"
#include "query/plan/start_paths.hpp"
#include "storage/memtable/payload_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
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
        EXPECT_EQ(figures(ours), figures(theirs)) << where;
        EXPECT_EQ(ours.payloads().cache_recency_order(), theirs.payloads().cache_recency_order()) << where;
      }
    }
  }
}

}  // namespace
}  // namespace zorvanedb::zql
