// Runs the ZQL case files (tests/zql/**/*.zqltest), one test per file.
//
// Each block names a directive; the table below maps it to a function that
// turns the block's statement into the text compared with the expected
// output. A mismatch is reported at the file and line of the expected text.
// Adding a directive is one table entry; per-file state that later
// directives need (an open database, prepared statements) belongs in
// CaseContext.
#include "common/error.hpp"
#include "common/statement_vector.hpp"
#include "query/exec/statement_execution.hpp"
#include "query/parse/lexer.hpp"
#include "query/parse/mutation_parser.hpp"
#include "query/parse/pipeline_parser.hpp"
#include "query/parse/prepared_zql.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/parse/statement_printer.hpp"
#include "query/run/composable_pipeline.hpp"
#include "query/exec/zql_query.hpp"
#include "query/explain_case.hpp"
#include "query/zql_mutation_case.hpp"
#include "query/zql_case_file.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <variant>

namespace zorvanedb::zql::testing {
namespace {

// The store a `load` block fills, of the element type it names.
struct CaseStore {
  std::variant<std::unique_ptr<MemTable<float>>, std::unique_ptr<MemTable<F16>>, std::unique_ptr<MemTable<uint64_t>>>
      table;
  template <class Fn>
  decltype(auto) visit(Fn&& fn) {
    return std::visit([&](auto& t) -> decltype(auto) { return fn(*t); }, table);
  }
};

// State shared by the blocks of one file, in file order.
struct CaseContext {
  std::optional<CaseStore> store;
  ExplainCaseState explain;
  MutationCaseState mutations;
};

struct Directive {
  std::string_view name;
  bool expects_output;
  std::function<std::string(CaseContext&, const ZqlCase&)> run;
};

// One token rendering per line, Eof included; a lexer failure prints as
// "error: <message>".
std::string run_tokens(CaseContext&, const ZqlCase& c) {
  ParseResult<std::vector<Token>> tokens = tokenize_zql(c.statement);
  if (!tokens) return "error: " + tokens.error;
  std::string out;
  for (const Token& t : *tokens.value) {
    if (!out.empty()) out.push_back('\n');
    append_token(out, t);
  }
  return out;
}

// The statement in one line; a failure prints as "error: <message>".
std::string run_parse(CaseContext&, const ZqlCase& c) {
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  return parsed ? print_statement(*parsed.value) : "error: " + parsed.error;
}

// The parse failure's message; a statement that parses prints as
// "parsed: <statement>".
std::string run_error(CaseContext&, const ZqlCase& c) {
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  return parsed ? "parsed: " + print_statement(*parsed.value) : parsed.error;
}

// "ok" when the statement parses (scope check included), else the message.
std::string run_check(CaseContext&, const ZqlCase& c) {
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  return parsed ? "ok" : parsed.error;
}

// The step groups alone: parse_pipeline_clauses from the first token, one
// step per line, then "next: <token>" for the token it left; a failure
// prints as "error: <message>". No scope check runs.
std::string run_steps(CaseContext&, const ZqlCase& c) {
  ParseResult<std::vector<Token>> tokens = tokenize_zql(c.statement);
  if (!tokens) return "error: " + tokens.error;
  Parser parser(std::move(*tokens.value));
  std::string out;
  try {
    for (const PipelineStep& step : parse_pipeline_clauses(parser)) out += print_step(step) + "\n";
  } catch (const ParseFailure& failure) {
    return "error: " + failure.message();
  }
  out += "next: ";
  append_token(out, parser.current());
  return out;
}

// The mutation entry's result; a failure prints as "error: <message>". A
// Read result must be the statement parse_zql gives for the same text.
std::string run_mutation(CaseContext&, const ZqlCase& c) {
  ParseResult<ParsedCommand> parsed = parse_zql_mutation(c.statement);
  if (!parsed) return "error: " + parsed.error;
  if (const auto* read = std::get_if<ParsedCommand::Read>(&parsed.value->node)) {
    ParseResult<QueryStatement> direct = parse_zql(c.statement);
    if (!direct || !(*direct.value == read->statement)) return "Read result differs from parse_zql";
  }
  return print_command(*parsed.value);
}

// The prepared statement's parameter names, ["a", "b"]; a parse failure
// prints as "error: <message>".
std::string run_prepare(CaseContext&, const ZqlCase& c) {
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  if (!parsed) return "error: " + parsed.error;
  const PreparedZql prepared(std::move(*parsed.value));
  std::string out = "[";
  for (const std::string& name : prepared.parameter_names()) {
    if (out.size() > 1) out += ", ";
    out += '"' + name + '"';
  }
  return out + "]";
}

// One value of a bind block's map: Int(30), Float(0.5), Float(inf),
// Float(-inf), Float(nan), Str(text), Bool(true), Null.
ParamValue parse_case_value(const std::string& text) {
  const size_t open = text.find('(');
  if (text == "Null") return ParamValue::null();
  if (open == std::string::npos || text.back() != ')') throw std::runtime_error("bad value " + text);
  const std::string kind = text.substr(0, open);
  const std::string inner = text.substr(open + 1, text.size() - open - 2);
  if (kind == "Int") return ParamValue::of_int(std::stoll(inner));
  if (kind == "Str") return ParamValue::of_str(inner);
  if (kind == "Bool" && (inner == "true" || inner == "false")) return ParamValue::of_bool(inner == "true");
  if (kind == "Float") {
    if (inner == "inf") return ParamValue::of_float(std::numeric_limits<double>::infinity());
    if (inner == "-inf") return ParamValue::of_float(-std::numeric_limits<double>::infinity());
    if (inner == "nan") return ParamValue::of_float(std::numeric_limits<double>::quiet_NaN());
    return ParamValue::of_float(std::strtod(inner.c_str(), nullptr));
  }
  throw std::runtime_error("bad value " + text);
}

// The directive's options are the map (name=Value, texts without spaces);
// prints the bound statement or the binding failure's message (without the
// query-execution prefix). The prepared statement must render the same
// before and after the binding.
std::string run_bind(CaseContext&, const ZqlCase& c) {
  ParameterMap values;
  for (const std::string& option : c.options) {
    const size_t eq = option.find('=');
    if (eq == std::string::npos) return "bad parameter " + option;
    values.insert_or_assign(option.substr(0, eq), parse_case_value(option.substr(eq + 1)));
  }
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  if (!parsed) return "error: " + parsed.error;
  const PreparedZql prepared(std::move(*parsed.value));
  const std::string before = print_statement(prepared.statement());
  std::string out;
  try {
    out = print_statement(prepared.bind(values));
  } catch (const DatabaseError& e) {
    const auto* failure = e.get_if<err::QueryExecution>();
    out = failure != nullptr ? failure->message : "unexpected error: " + e.message();
  }
  if (print_statement(prepared.statement()) != before) return "prepared statement changed by bind";
  return out;
}

// ---- load and query: a store, then statements run through the pipeline ----

CaseStore make_case_store(const std::string& type, uint64_t dim) {
  if (type == "f32") return CaseStore{std::make_unique<MemTable<float>>(dim)};
  if (type == "f16") return CaseStore{std::make_unique<MemTable<F16>>(dim)};
  if (type == "u64") return CaseStore{std::make_unique<MemTable<uint64_t>>(dim)};
  throw std::runtime_error("unknown element type " + type);
}

// The rest of `in` after skipping white space.
std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

template <typename T>
void load_line(MemTable<T>& store, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "node") {
    // node <id> <vector as a JSON array> [<payload JSON>]
    NodeId id = 0;
    in >> id;
    const std::string rest = rest_of(in);
    const size_t close = rest.find(']');
    if (close == std::string::npos) throw std::runtime_error("node without vector: " + line);
    const std::vector<double> values = Json::parse(rest.substr(0, close + 1)).get<std::vector<double>>();
    const std::string payload = rest.substr(close + 1);
    const bool none = payload.find_first_not_of(' ') == std::string::npos;
    store.insert_node(id, statement_vector_as<T>(values), none ? Json::object() : Json::parse(payload));
  } else if (word == "edge") {
    // edge <source> <target> [<label> [<weight>]]
    NodeId from = 0, to = 0;
    std::string label = "related";
    float weight = 1.0f;
    in >> from >> to;
    if (in >> label) in >> weight;
    store.add_edge(from, to, label, weight, nullptr);
  } else if (word == "index") {
    // index hash|ordered|bitmap <field> | index composite <a,b,...>
    std::string kind, field;
    in >> kind >> field;
    PropertyIndexSet& indexes = store.property_indexes();
    if (kind == "hash") {
      indexes.build_hash_index(field, store.node_source());
    } else if (kind == "ordered") {
      indexes.build_ordered_index(field, store.node_source());
    } else if (kind == "bitmap") {
      indexes.build_bitmap_index(field, store.node_source());
    } else if (kind == "composite") {
      FieldList fields;
      std::istringstream names(field);
      for (std::string f; std::getline(names, f, ',');) fields.push_back(f);
      indexes.build_composite_index(fields, store.node_source());
    } else {
      throw std::runtime_error("unknown index kind: " + line);
    }
    store.invalidate_search_caches();
  } else if (word == "text") {
    // text <id> <words to index>
    NodeId id = 0;
    in >> id;
    store.index_text(id, rest_of(in));
  } else if (word == "keyword") {
    // keyword <id> <keyword>
    NodeId id = 0;
    in >> id;
    store.index_keyword(id, rest_of(in));
  } else if (word == "quiver") {
    store.rebuild_quiver_index();
  } else {
    throw std::runtime_error("unknown load line: " + line);
  }
}

// Options dim=<n> (a new store; required for the file's first load) and
// type=f32|f16|u64 (default f32); every line of the block adds to the store.
std::string run_load(CaseContext& context, const ZqlCase& c) {
  std::optional<uint64_t> dim;
  std::string type = "f32";
  for (const std::string& option : c.options) {
    if (option.starts_with("dim=")) {
      dim = std::stoull(option.substr(4));
    } else if (option.starts_with("type=")) {
      type = option.substr(5);
    } else {
      throw std::runtime_error("unknown load option " + option);
    }
  }
  if (dim) context.store = make_case_store(type, *dim);
  if (!context.store) throw std::runtime_error("the first load block needs dim=");
  std::istringstream lines(c.statement);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    context.store->visit([&](auto& store) { load_line(store, line); });
  }
  // Indexed texts and keywords become searchable once the index is rebuilt.
  context.store->visit([](auto& store) { store.rebuild_text_index(); });
  return {};
}

void append_score(std::string& out, const char* name, const std::optional<Score>& score) {
  if (score) out += fmt::format(" {}={}", name, score->value);
}
void append_count(std::string& out, const char* name, const std::optional<uint64_t>& value) {
  if (value) out += fmt::format(" {}={}", name, *value);
}
void append_ids(std::string& out, const char* name, const SharedIdList& ids) {
  if (ids.empty()) return;
  out += fmt::format(" {}=[{}]", name, fmt::join(ids.ids(), ","));
}

// One line per row: the node id, then every column that holds a value.
std::string print_candidate_rows(const NodeSet& rows) {
  static constexpr const char* kMetricNames[] = {"pagerank", "m1", "m2", "activation", "harmonic_centrality",
                                                 "weighted_distance", "node_similarity", "core_number",
                                                 "triangle_count", "clustering_coefficient", "authority_score",
                                                 "hub_score"};
  if (rows.empty()) return "(no rows)";
  std::string out;
  for (const CandidateRow& r : rows) {
    if (!out.empty()) out.push_back('\n');
    out += std::to_string(r.node_id);
    append_score(out, "similarity", r.similarity);
    append_score(out, "text_score", r.text_score);
    append_score(out, "property_score", r.extras().property_score);
    append_score(out, "graph_score", r.graph_score);
    append_score(out, "diversity_score", r.extras().diversity_score);
    append_score(out, "residual_score", r.extras().residual_score);
    append_score(out, "topic_score", r.extras().topic_score);
    append_score(out, "path_strength", r.extras().path_strength);
    append_count(out, "depth", r.depth);
    append_count(out, "topic", r.extras().topic);
    append_count(out, "community", r.community);
    append_count(out, "path_count", r.path_count);
    append_count(out, "path_rank", r.extras().path_rank);
    if (r.extras().path) append_ids(out, "path", *r.extras().path);
    if (r.extras().pair) out += fmt::format(" pair={}-{}", r.extras().pair->left, r.extras().pair->right);
    if (const auto& mp = r.extras().matched_property) out += fmt::format(" matched={}:{}", mp->field, mp->value.dump());
    for (const MetricEntry& e : r.graph_metrics.entries()) {
      out += fmt::format(" {}={}", e.kind < std::size(kMetricNames) ? kMetricNames[e.kind] : "metric", e.score.value);
    }
    append_ids(out, "origins", r.origin_ids);
  }
  return out;
}

// The statement parsed, planned, lowered and run: the final rows, or
// "error: <message>" (parse failures without their prefix). The entry-only
// run of a MATCH entry is statement execution's (entry_only_runner).
std::string run_query(CaseContext& context, const ZqlCase& c) {
  if (!context.store) return "no store: a load block must come first";
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  if (!parsed) return "error: " + parsed.error;
  try {
    return context.store->visit([&](auto& store) {
      return print_candidate_rows(
          run_composable_pipeline(*parsed.value, store, false, entry_only_runner(store)).rows);
    });
  } catch (const DatabaseError& e) {
    return "error: " + e.message();
  }
}

// The EXPLAIN report over the store fixture named by the block
// (explain_case.hpp).
std::string run_explain(CaseContext& context, const ZqlCase& c) { return run_explain_case(context.explain, c); }

// ---- rows: statements run end to end through execute_zql_query ----

// A cell as JSON: a node {"id", "num_edges", "payload"}, every other cell
// as result_value_to_json gives it.
Json case_cell_json(const ResultValue& cell) {
  if (cell.kind() != ResultValue::Kind::NodeBinding) return result_value_to_json(cell);
  const NodeView& node = cell.as_node();
  return Json{{"id", node.id}, {"num_edges", node.edge_count}, {"payload", node.payload_json()}};
}

// The query context of a rows block: options max_rows=<n>, overflow=break
// and memory=<bytes>; the default context otherwise.
QueryContext case_query_context(const ZqlCase& c) {
  QueryContext context = QueryContext::default_context();
  for (const std::string& option : c.options) {
    if (option.starts_with("max_rows=")) {
      context.max_query_rows = std::stoull(option.substr(9));
    } else if (option == "overflow=break") {
      context.row_overflow = RowOverflow::Break;
    } else if (option.starts_with("memory=")) {
      context.memory_limit_bytes = std::stoull(option.substr(7));
    } else if (option != "rowsort") {
      throw std::runtime_error("unknown rows option " + option);
    }
  }
  return context;
}

// One line per row, the row as compact JSON with its columns in byte order;
// "(no rows)" for none; "error: <message>" for a failure. Option rowsort
// sorts the lines (for statements whose row order is not defined).
std::string run_rows(CaseContext& context, const ZqlCase& c) {
  if (!context.store) return "no store: a load block must come first";
  const QueryContext query_context = case_query_context(c);
  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  if (!parsed) return "error: " + parsed.error;
  std::vector<std::string> lines;
  try {
    const std::vector<QueryRow> rows = context.store->visit(
        [&](auto& store) { return execute_zql_query(*parsed.value, store, query_context); });
    for (const QueryRow& row : rows) {
      Json object = Json::object();
      for (const auto& [name, cell] : row.entries()) object[name] = case_cell_json(cell);
      lines.push_back(json_dump(object));
    }
  } catch (const DatabaseError& e) {
    return "error: " + e.message();
  }
  if (lines.empty()) return "(no rows)";
  if (c.has_option("rowsort")) std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out.push_back('\n');
    out += line;
  }
  return out;
}

// Mutations and prepared reads on databases built from a store fixture
// (zql_mutation_case.hpp).
std::string run_statement(CaseContext& context, const ZqlCase& c) { return run_statement_case(context.mutations, c); }
std::string run_prepared(CaseContext& context, const ZqlCase& c) { return run_prepared_case(context.mutations, c); }

const Directive kDirectives[] = {
    {"tokens", true, run_tokens},
    {"parse", true, run_parse},
    {"error", true, run_error},
    {"check", true, run_check},
    {"steps", true, run_steps},
    {"mutation", true, run_mutation},
    {"prepare", true, run_prepare},
    {"bind", true, run_bind},
    {"load", false, run_load},
    {"query", true, run_query},
    {"explain", true, run_explain},
    {"rows", true, run_rows},
    {"statement", true, run_statement},
    {"prepared", true, run_prepared},
};

const Directive* find_directive(const std::string& name) {
  for (const Directive& d : kDirectives) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

class ZqlCaseFile : public ::testing::TestWithParam<std::string> {};

TEST_P(ZqlCaseFile, MatchesExpectedOutput) {
  std::vector<ZqlCase> cases;
  ASSERT_NO_THROW(cases = read_zql_case_file(GetParam()));
  ASSERT_FALSE(cases.empty()) << GetParam() << " holds no case";
  CaseContext context;
  for (const ZqlCase& c : cases) {
    const Directive* directive = find_directive(c.directive);
    if (directive == nullptr) {
      ADD_FAILURE_AT(c.file.c_str(), c.line) << "unknown directive '" << c.directive << "'";
      continue;
    }
    if (directive->expects_output != c.has_expected) {
      ADD_FAILURE_AT(c.file.c_str(), c.line)
          << "directive '" << c.directive << (c.has_expected ? "' takes no" : "' needs a") << " ---- section";
      continue;
    }
    const std::string actual = directive->run(context, c);
    if (directive->expects_output && actual != c.expected) {
      ADD_FAILURE_AT(c.file.c_str(), c.expected_line)
          << c.directive << " at line " << c.line << ":\n"
          << c.statement << "\nexpected:\n" << c.expected << "\nactual:\n" << actual;
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string path = info.param.substr(std::string_view(ZORVANEDB_ZQL_CASES_DIR).size() + 1);
  if (path.size() > 8 && path.ends_with(".zqltest")) path.resize(path.size() - 8);
  for (char& ch : path) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return path;
}

INSTANTIATE_TEST_SUITE_P(Files, ZqlCaseFile, ::testing::ValuesIn(find_zql_case_files(ZORVANEDB_ZQL_CASES_DIR)),
                         case_name);

}  // namespace
}  // namespace zorvanedb::zql::testing
