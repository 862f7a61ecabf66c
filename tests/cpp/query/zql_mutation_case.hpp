// The `statement` and `prepared` blocks of the ZQL case files, run through
// the C++ core on f32 databases built from the JSON-lines store fixtures
// beside the files (the format of zql_store_fixture.hpp, read into a
// database: nodes, then edges, then indexes).
//
//   statement store=<fixture>   the mutation's result, compact JSON
//                               {"affected":n,"created_ids":[...]}, or
//                               "error: <message>"
//   prepared store=<fixture>    the statement, then a line "parameters
//                               <JSON object>"; one compact JSON object a
//                               row (keys sorted; node cells {"id",
//                               "num_edges","payload"}, edge cells {"label",
//                               "metadata","source","target","type",
//                               "weight"}), "(no rows)" for none, or
//                               "error: <message>"
//
// Blocks naming the same fixture share one database, in file order; the
// databases live in a temporary folder removed with the state. The Python
// runner (tests/python/test_zql_cases.py) runs the same blocks through the
// Python methods and must print the same.
#pragma once

#include "query/zql_case_file.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace zorvanedb {
template <typename T>
class Database;
}

namespace zorvanedb::zql::testing {

class MutationCaseState {
 public:
  MutationCaseState();
  ~MutationCaseState();
  MutationCaseState(const MutationCaseState&) = delete;
  MutationCaseState& operator=(const MutationCaseState&) = delete;

  // The database of the block's fixture, built on first use.
  Database<float>& database(const ZqlCase& c);

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::unique_ptr<Database<float>>> databases_;
};

std::string run_statement_case(MutationCaseState& state, const ZqlCase& c);
std::string run_prepared_case(MutationCaseState& state, const ZqlCase& c);

}  // namespace zorvanedb::zql::testing
