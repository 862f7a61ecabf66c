// Helpers of the statement execution tests: statements from text, node
// cells, and a row dump that shows ids and payloads.
#pragma once

#include "query/eval/result_value.hpp"
#include "query/parse/statement_parser.hpp"
#include "storage/memtable/payload_store.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zorvanedb::zql::exec_test {

inline const std::string kQueryError = "查询执行错误 (Query execution error): ";

inline QueryStatement parsed(const std::string& text) {
  ParseResult<QueryStatement> p = parse_zql(text);
  if (!p) throw std::runtime_error("parse failed: " + text + ": " + p.error);
  return std::move(*p.value);
}

inline NodeView view_of(NodeId id, Json payload = Json::object(), uint64_t edges = 0) {
  return NodeView{id, std::make_shared<const Json>(std::move(payload)), edges};
}

// A statement row binding each (variable, id).
inline QueryRow bind(std::vector<std::pair<std::string, NodeId>> cells) {
  QueryRow row;
  for (auto& [var, id] : cells) row.insert(var, ResultValue::node(view_of(id)));
  return row;
}

// "name=cell" per column in row order: a node as "#id", scalars as JSON.
inline std::string dump_row(const QueryRow& row) {
  std::string out;
  for (const auto& [name, cell] : row.entries()) {
    if (!out.empty()) out += ' ';
    out += name + "=";
    if (cell.kind() == ResultValue::Kind::NodeBinding) {
      out += "#" + std::to_string(cell.as_node().id);
    } else {
      out += json_dump(result_value_to_json(cell));
    }
  }
  return out;
}

inline std::vector<std::string> dump_rows(const std::vector<QueryRow>& rows) {
  std::vector<std::string> out;
  for (const QueryRow& r : rows) out.push_back(dump_row(r));
  return out;
}

using zorvanedb::test::error_of;
using zorvanedb::test::message_of;

// The payload reads of two runs agree: the lookups, hits, misses and parsed
// bytes between each store's `before` and `after` counters.
inline void expect_same_reads(const PayloadStoreStats& before, const PayloadStoreStats& after,
                              const PayloadStoreStats& twin_before, const PayloadStoreStats& twin_after,
                              const std::string& where) {
  EXPECT_EQ(after.lookups - before.lookups, twin_after.lookups - twin_before.lookups) << where;
  EXPECT_EQ(after.hits - before.hits, twin_after.hits - twin_before.hits) << where;
  EXPECT_EQ(after.misses - before.misses, twin_after.misses - twin_before.misses) << where;
  EXPECT_EQ(after.parsed_bytes - before.parsed_bytes, twin_after.parsed_bytes - twin_before.parsed_bytes) << where;
}

}  // namespace zorvanedb::zql::exec_test
