// The pieces of the FIND differentials that test a stored-text road against
// the filter's own: filters from text, twin stores, and what two roads of one
// statement must leave alike, as lines of text.
#pragma once

#include "common/error.hpp"
#include "common/json.hpp"
#include "filter/payload_filter.hpp"
#include "query/eval/result_value.hpp"
#include "query/exec/query_context.hpp"
#include "query/exec/result_projection.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/exec/zql_query.hpp"
#include "storage/memtable/memtable.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zorvanedb::zql::test {

// The filter a JSON text writes (a failure, and the empty filter, when it
// is not one).
inline PayloadFilter filter_of(const std::string& json) {
  FilterParseResult<PayloadFilter> parsed = PayloadFilter::parse(json_parse(json).value);
  if (!parsed) ADD_FAILURE() << json << ": " << parsed.error;
  return parsed ? std::move(*parsed.value) : PayloadFilter{};
}

// The statement's rows (every cell as compact JSON) or its error, then the
// store's payload counters and the cache's recency order. With
// `statement_road` the rows come from the statement execution and the
// projection, row by row, instead of the query entry. `ctx`: the context
// the statement runs in.
inline std::vector<std::string> find_outcome(const QueryStatement& st, const MemTable<float>& store,
                                             bool statement_road,
                                             const QueryContext& ctx = QueryContext::default_context()) {
  std::vector<std::string> out;
  try {
    const std::vector<QueryRow> rows = statement_road
                                           ? project_result_rows(st, execute_zql_statement<float>(st, store, ctx), store)
                                           : execute_zql_query<float>(st, store, ctx);
    for (const QueryRow& row : rows) {
      std::string line;
      for (const auto& [name, cell] : row.entries()) line += name + "=" + json_dump(result_value_to_json(cell)) + " ";
      out.push_back(line);
    }
  } catch (const DatabaseError& e) {
    out.push_back(std::string("error: ") + e.what());
  }
  const PayloadStoreStats stats = store.payloads().stats();
  out.push_back("lookups " + std::to_string(stats.lookups) + " hits " + std::to_string(stats.hits) + " misses " +
                std::to_string(stats.misses) + " parsed " + std::to_string(stats.parsed_bytes) + " cached " +
                std::to_string(stats.cached_entries) + "/" + std::to_string(stats.cached_bytes));
  for (NodeId id : store.payloads().cache_recency_order()) out.push_back("recent " + std::to_string(id));
  return out;
}

// A store for those comparisons: `nodes` nodes whose stored texts
// `make_text(rng)` writes from a generator seeded with `seed`; every 17th
// node from the 5th deleted and every 11th from the 3rd (if still there)
// rewritten to `rewritten`; then an empty cache of `budget` bytes, warmed
// with every third node (warmth 1) or every node (warmth 2 and above).
template <class MakeText>
void fill_find_store(MemTable<float>& s, NodeId nodes, uint64_t seed, MakeText make_text, const Json& rewritten,
                     uint64_t budget, int warmth) {
  std::mt19937_64 rng(seed);
  for (NodeId id = 1; id <= nodes; ++id) {
    s.insert_node(id, std::vector<float>{1.0f}, Json(nullptr));
    s.payloads().put_bytes(id, make_text(rng));
  }
  for (NodeId id = 5; id <= nodes; id += 17) s.delete_node(id);
  for (NodeId id = 3; id <= nodes; id += 11) {
    if (s.contains_node(id)) s.update_payload(id, rewritten);
  }
  s.payloads().set_cache_limits(0, kDefaultPayloadCacheEntryLimit);
  s.payloads().set_cache_limits(budget, kDefaultPayloadCacheEntryLimit);
  if (warmth > 0) {
    for (NodeId id = 1; id <= nodes; id += warmth == 1 ? 3 : 1) s.payloads().get(id);
  }
}

}  // namespace zorvanedb::zql::test
