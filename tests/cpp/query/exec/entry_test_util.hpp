// Stores, statements and row digests shared by the statement entry tests.
#pragma once

#include "common/error.hpp"
#include "query/eval/result_value.hpp"
#include "query/parse/statement_parser.hpp"
#include "storage/memtable/memtable.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb::zql::test {

// Gives tests short ways to build float stores, parse query text and reduce result rows to strings
// or id lists. A typical test fills a store with put_node and link, passes the statement from
// parse to an entry, then compares what rows_text or ids_under returns. The digests keep row
// order, so a test that does not care about order has to sort them first.
inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();
inline const std::string kQueryError = "查询执行错误 (Query execution error): ";
inline const std::string kCancelled = "查询已取消 (Query cancelled)";
inline const std::string kBudgetError = kQueryError + "Query exceeded budget of 100000 steps";

inline QueryStatement parse(const std::string& text) {
  ParseResult<QueryStatement> parsed = parse_zql(text);
  // A parse failure is recorded without ending the test, and the caller goes on with a
  // default-constructed statement.
  if (!parsed) ADD_FAILURE() << text << ": " << parsed.error;
  return parsed ? std::move(*parsed.value) : QueryStatement{};
}

// Every cell of a row as "name=id", in row order.
inline std::string row_text(const QueryRow& row) {
  std::string out;
  for (const auto& [name, cell] : row.entries()) {
    if (!out.empty()) out += ' ';
    // Cells that hold no node all print as "?", so two digests can agree while such cells differ.
    out += name + "=" + (cell.kind() == ResultValue::Kind::NodeBinding ? std::to_string(cell.as_node().id) : "?");
  }
  return out;
}

inline std::vector<std::string> rows_text(const std::vector<QueryRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const QueryRow& r : rows) out.push_back(row_text(r));
  return out;
}

// The node ids bound under `name`, in row order (0 for a row without it).
inline std::vector<NodeId> ids_under(const std::vector<QueryRow>& rows, const std::string& name) {
  std::vector<NodeId> out;
  for (const QueryRow& r : rows) {
    const NodeView* v = r.node(name);
    out.push_back(v ? v->id : 0);
  }
  return out;
}

inline void put_node(MemTable<float>& store, NodeId id, Json payload) {
  // The vector takes its length from the store, so the helper fits a store of any dimension.
  store.insert_node(id, std::vector<float>(store.dim(), 1.0f), std::move(payload));
}

inline void link(MemTable<float>& store, NodeId src, NodeId dst, std::string label = "L") {
  store.add_edge(src, dst, std::move(label), 1.0f, Json());
}

using zorvanedb::test::message_of;

}  // namespace zorvanedb::zql::test
