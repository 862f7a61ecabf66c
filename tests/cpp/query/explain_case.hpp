// The `explain` directive of the ZQL case files: the EXPLAIN report of a
// statement over a store read from a JSON-lines fixture beside the case
// file (zql_store_fixture.hpp), printed one key per line.
//
// Options: store=<fixture file> (required; loaded once per case file),
// keys=<k1,k2,...> (print only these top-level keys), seed=<n> (build the
// store in the shuffled order n; the report must not change).
//
// EXPLAIN ANALYZE runs through explain_analyze_statement with a statement
// runner that fails: only pipeline statements whose source needs no
// entry-only run (SEARCH VECTOR, TEXT, some FIND starts) can be measured here.
//
// Printing: objects one key per line in key order, indented by two spaces
// per level; arrays of scalars and flat objects (whose values are scalars
// or arrays of scalars) on one line in json_dump's text; other arrays one
// element per line. Times ("elapsed_ms", "elapsed_ns", "total_ns",
// "stats_ns", "memo_ns") print as <time> when they are numbers.
#pragma once

#include "common/json.hpp"
#include "query/zql_case_file.hpp"
#include "storage/memtable/memtable.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace zorvanedb::zql::testing {

struct ExplainCaseState {
  // Stores by (fixture path, order seed).
  std::map<std::pair<std::string, uint64_t>, std::unique_ptr<MemTable<float>>> stores;
};

std::string print_report(const Json& report);

// The printed report, or "error: <message>" when the statement does not
// parse, is not an EXPLAIN, its measured run fails, or the report row is
// malformed.
std::string run_explain_case(ExplainCaseState& state, const ZqlCase& c);

}  // namespace zorvanedb::zql::testing
