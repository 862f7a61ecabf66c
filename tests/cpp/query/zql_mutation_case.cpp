/*
 * Runs the mutation and prepared-query blocks of case files and turns each outcome into a string.
 * Both runners first ask the state object for the block's database, which is filled from its
 * fixture on the first request and then kept by name, so a later block sees what an earlier one
 * wrote. A DatabaseError raised while a block runs becomes part of the returned text, whereas a
 * fixture that cannot be read, or parameters that are not valid JSON, throw out of the runner as
 * std::runtime_error.
 */
#include "query/zql_mutation_case.hpp"

#include "common/json.hpp"
#include "database/database.hpp"
#include "database/writes/zql_mutation.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/exec/zql_query.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/statement_parser.hpp"

#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace zorvanedb::zql::testing {

namespace {

Json parse_line(const std::string& text, const std::string& where) {
  JsonParseResult parsed = json_parse(text);
  if (parsed.status != JsonParseStatus::Ok) throw std::runtime_error(where + ": " + parsed.message);
  return std::move(parsed.value);
}

// The four base values are cut or padded to dim: id 7 gives {2, 1, 0.5, 1, 0.25, 0.25} for dim 6
// and {2, 1} for dim 2.
std::vector<float> default_vector(NodeId id, uint64_t dim) {
  std::vector<float> v = {static_cast<float>(id % 5), 1.0f, 0.5f, static_cast<float>(id % 3)};
  v.resize(dim, 0.25f);
  return v;
}

// Parses the whole file before opening the database, then goes over the records once each for
// nodes, edges and indexes. The lines after the dimension may therefore come in any order, and an
// edge may be listed before its nodes.
std::unique_ptr<Database<float>> open_fixture(const std::string& fixture, const std::string& path) {
  std::ifstream in(fixture);
  if (!in) throw std::runtime_error("cannot open " + fixture);
  std::vector<Json> records;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before the skip below, so that error messages give the line's real position in the
    // file.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    records.push_back(parse_line(line, fixture + ":" + std::to_string(number)));
  }
  if (records.empty() || !records.front().contains("dim")) throw std::runtime_error(fixture + ": no dim line");
  OpenOptions options;
  options.dim = records.front()["dim"].get<uint64_t>();
  options.auto_build_quiver = false;
  auto db = Database<float>::open(path, options);
  std::vector<NodeId> ids;
  std::vector<std::vector<float>> vectors;
  std::vector<PayloadArg> payloads;
  // Keeps the three lists parallel: the same position in each describes the same node, which the
  // batch insert relies on.
  auto add = [&](NodeId id, std::vector<float> vector, Json payload) {
    ids.push_back(id);
    vectors.push_back(std::move(vector));
    payloads.push_back(PayloadArg{std::move(payload), false});
  };
  // Record 0 holds the settings, so this pass and the two after it start at 1.
  for (size_t i = 1; i < records.size(); ++i) {
    const Json& r = records[i];
    if (r.contains("node")) {
      const NodeId id = r["node"].get<NodeId>();
      add(id, r.contains("vector") ? r["vector"].get<std::vector<float>>() : default_vector(id, options.dim),
          r.contains("payload") ? r["payload"] : Json::object());
    } else if (r.contains("nodes")) {
      const Json& spec = r["nodes"];
      const NodeId from = spec["from"].get<NodeId>();
      // The upper bound is inclusive, so from 1 to 3 adds three nodes, and a "from" above "to"
      // adds none.
      for (NodeId id = from; id <= spec["to"].get<NodeId>(); ++id) {
        Json payload = spec.contains("payload") ? spec["payload"] : Json::object();
        if (spec.contains("cycle")) {
          // Overrides a payload field of the same name. With from 10 and three values, id 14 takes
          // index (14 - 10) % 3 = 1, the second value. A list needs at least one value, because
          // its size is the divisor.
          for (const auto& [key, values] : spec["cycle"].items()) payload[key] = values[(id - from) % values.size()];
        }
        add(id, default_vector(id, options.dim), std::move(payload));
      }
    }
  }
  if (!ids.empty()) db->insert_batch_with_ids(std::move(ids), std::move(vectors), std::move(payloads));
  for (size_t i = 1; i < records.size(); ++i) {
    const Json& r = records[i];
    if (r.contains("edge")) {
      const Json& e = r["edge"];
      db->link(e[0].get<NodeId>(), e[1].get<NodeId>(), e[2].get<std::string>(),
               r.contains("weight") ? r["weight"].get<float>() : 1.0f);
    }
  }
  // Indexes come last, when nodes and edges are already in. An unknown kind is therefore reported
  // only after the database has been filled.
  for (size_t i = 1; i < records.size(); ++i) {
    const Json& r = records[i];
    if (!r.contains("index")) continue;
    const std::string kind = r["index"].get<std::string>();
    if (kind == "hash") db->create_index(r["field"].get<std::string>());
    else if (kind == "ordered") db->create_ordered_index(r["field"].get<std::string>());
    else if (kind == "bitmap") db->create_bitmap_index(r["field"].get<std::string>());
    else if (kind == "ngram") db->create_ngram_index(r["field"].get<std::string>());
    else if (kind == "unique") db->create_unique_index(r["field"].get<std::string>());
    else if (kind == "composite") db->create_composite_index(r["fields"].get<std::vector<std::string>>());
    else if (kind == "unique_composite") db->create_unique_composite_index(r["fields"].get<std::vector<std::string>>());
    else throw std::runtime_error(fixture + ": unknown index kind " + kind);
  }
  return db;
}

MatchRunner<float> statement_executor() {
  return [](const QueryStatement& statement, const MemTable<float>& store, QueryContext context) {
    return execute_zql_statement(statement, store, std::move(context));
  };
}

}  // namespace

MutationCaseState::MutationCaseState() {
  // mkdtemp replaces the X characters in place, hence the writable string; dir_ is set only once
  // the folder exists.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorvanedb-cases-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  dir_ = tmpl;
}

MutationCaseState::~MutationCaseState() {
  // Members are destroyed only after this body ends, so without this call the folder would be
  // deleted while the databases in it were still open.
  databases_.clear();
  // With an error code, remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Database<float>& MutationCaseState::database(const ZqlCase& c) {
  std::string name;
  for (const std::string& option : c.options) {
    // rfind with position 0 is a prefix test, and 6 is the length of "store=". If the option is
    // repeated, the last one wins.
    if (option.rfind("store=", 0) == 0) name = option.substr(6);
  }
  if (name.empty()) throw std::runtime_error(c.file + ": block without store=");
  // Creates an empty entry for a new name. If building the fixture throws, the entry stays null
  // and the next block with that name tries again. The key is the name as written, not the
  // resolved path.
  auto& db = databases_[name];
  if (!db) {
    const std::string fixture = (std::filesystem::path(c.file).parent_path() / name).string();
    db = open_fixture(fixture, (dir_ / (name + ".zdb")).string());
  }
  return *db;
}

std::string run_statement_case(MutationCaseState& state, const ZqlCase& c) {
  // Outside the try, so an error while building the fixture is not mistaken for the statement's
  // own result.
  Database<float>& db = state.database(c);
  try {
    const MutationResult result = database_zql_mut<float>(db, c.statement, statement_executor());
    return json_dump(Json{{"affected", result.affected}, {"created_ids", result.created_ids}});
  } catch (const DatabaseError& e) {
    return "error: " + e.message();
  }
}

std::string run_prepared_case(MutationCaseState& state, const ZqlCase& c) {
  Database<float>& db = state.database(c);
  // The last newline separates the statement, which may itself span several lines, from its
  // parameters.
  const size_t last = c.statement.rfind('\n');
  const std::string params_line = last == std::string::npos ? "" : c.statement.substr(last + 1);
  // Also catches a block without any newline, so below this point last is a valid position.
  if (params_line.rfind("parameters ", 0) != 0) return "block without a parameters line";
  try {
    ParseResult<QueryStatement> parsed = parse_zql(c.statement.substr(0, last));
    if (!parsed) return "error: " + DatabaseError(err::QueryParse{parsed.error}).message();
    const PreparedZql prepared(std::move(*parsed.value));
    ParameterMap values;
    // Skips the 11 characters of "parameters ", including the space.
    const Json parameters = parse_line(params_line.substr(11), c.file);
    for (const auto& [name, value] : parameters.items()) {
      // The JSON type picks the bound type, with integers tested before floats; an array or object
      // ends the block with a message.
      if (value.is_null()) values.insert_or_assign(name, ParamValue::null());
      else if (value.is_boolean()) values.insert_or_assign(name, ParamValue::of_bool(value.get<bool>()));
      else if (value.is_number_integer()) values.insert_or_assign(name, ParamValue::of_int(value.get<int64_t>()));
      else if (value.is_number_float()) values.insert_or_assign(name, ParamValue::of_float(value.get<double>()));
      else if (value.is_string()) values.insert_or_assign(name, ParamValue::of_str(value.get<std::string>()));
      else return "unsupported parameter " + name;
    }
    const QueryStatement bound = prepared.bind(values);
    QueryContext context = QueryContext::default_context();
    // The query below receives only the table, so the database's own limits have to be carried
    // over through the context.
    context.max_query_rows = db.max_query_rows();
    context.memory_limit_bytes = db.query_memory_limit_bytes();
    std::vector<QueryRow> rows;
    {
      // The inner block limits the read lock to the execution; the rows are rendered after it is
      // released.
      ReadGuard lock = read_lock_recover(db.store()->lock);
      rows = execute_zql_query(bound, *db.store()->table, context);
    }
    if (rows.empty()) return "(no rows)";
    std::string out;
    for (const QueryRow& row : rows) {
      Json object = Json::object();
      for (const QueryRow::Entry& entry : row.entries()) object[entry.first] = result_value_to_row_json(entry.second);
      // The newline goes before each row but the first, so the text has no trailing one.
      if (!out.empty()) out += '\n';
      out += json_dump(object);
    }
    return out;
  } catch (const DatabaseError& e) {
    return "error: " + e.message();
  }
}

}  // namespace zorvanedb::zql::testing
