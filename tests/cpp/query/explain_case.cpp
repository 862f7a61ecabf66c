/*
 * Runs one explain case and turns its outcome into text, with each failure the code foresees given
 * as an "error: ..." string rather than an exception. run_explain_case finds or loads the store,
 * parses the statement, gets the report row either from a measured run or from the plain report
 * builder, checks its shape and hands the JSON to print_report. Printing works in two passes:
 * times are first swapped for a marker inside the JSON, then the marker's quoted form is replaced
 * in the finished text. The only state kept between calls is the store map in ExplainCaseState.
 */
#include "query/explain_case.hpp"

#include "common/error.hpp"
#include "query/exec/explain_measured_run.hpp"
#include "query/exec/explain_report.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/zql_store_fixture.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>

namespace zorvanedb::zql::testing {

namespace {

bool is_scalar(const Json& v) { return !v.is_array() && !v.is_object(); }

// Decides what may stay on one line. {"a": [1, 2], "b": 3} is flat, but {"a": {}} is not, since an
// object inside an object fails even when empty. An array holding another array is not flat
// either.
bool is_flat(const Json& v) {
  if (is_scalar(v)) return true;
  for (const Json& x : v) {
    if (is_scalar(x)) continue;
    if (v.is_object() && x.is_array() && std::all_of(x.begin(), x.end(), is_scalar)) continue;
    return false;
  }
  return true;
}

// The leading control character keeps the marker apart from ordinary report strings, which
// print_report would otherwise rewrite too.
constexpr const char* kTimeMask = "\x01time";

bool is_time_key(const std::string& key) {
  static const std::set<std::string> kTimes = {"elapsed_ms", "elapsed_ns", "total_ns", "stats_ns", "memo_ns"};
  return kTimes.contains(key);
}

// A copy with every time (a number under a time key) replaced by the text
// <time>, so that the printed report does not vary.
Json mask_times(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& x : v) out.push_back(mask_times(x));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (const auto& [key, value] : v.items()) {
    // Only a number directly under a time key is masked; an array or object there is walked
    // instead, so bare numbers in such an array stay as they are.
    out[key] = is_time_key(key) && value.is_number() ? Json(kTimeMask) : mask_times(value);
  }
  return out;
}

void print_value(std::string& out, const Json& v, int indent, bool top);

void print_object(std::string& out, const Json& v, int indent) {
  if (v.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  size_t i = 0;
  for (const auto& [key, value] : v.items()) {
    out.append(static_cast<size_t>(indent + 2), ' ');
    json_dump_append(out, Json(key));
    out += ": ";
    print_value(out, value, indent + 2, false);
    out += ++i < v.size() ? ",\n" : "\n";
  }
  out.append(static_cast<size_t>(indent), ' ');
  out += "}";
}

// `top` forces an object open even when it is flat. One nested or non-flat element sends the whole
// array to the second branch, so [{"a": 1}, {"b": {"c": 2}}] prints both objects expanded. Empty
// arrays fall through to the last branch.
void print_value(std::string& out, const Json& v, int indent, bool top) {
  if (v.is_object() && (top || !is_flat(v))) {
    print_object(out, v, indent);
  } else if (v.is_array() && !std::all_of(v.begin(), v.end(), [](const Json& x) { return is_scalar(x) || (x.is_object() && is_flat(x)); })) {
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out.append(static_cast<size_t>(indent + 2), ' ');
      print_value(out, v[i], indent + 2, true);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out.append(static_cast<size_t>(indent), ' ');
    out += "]";
  } else if (v.is_array() && !v.empty() && !std::all_of(v.begin(), v.end(), is_scalar)) {
    // Flat objects, one per line.
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out.append(static_cast<size_t>(indent + 2), ' ');
      json_dump_append(out, v[i]);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out.append(static_cast<size_t>(indent), ' ');
    out += "]";
  } else {
    json_dump_append(out, v);
  }
}

// The first matching option wins, and an absent option looks the same as one with an empty value.
std::string option_value(const ZqlCase& c, const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& option : c.options) {
    if (option.starts_with(prefix)) return option.substr(prefix.size());
  }
  return "";
}

}  // namespace

std::string print_report(const Json& report) {
  std::string out;
  print_value(out, mask_times(report), 0, true);
  // The masked times print bare.
  const std::string quoted = json_dump(Json(kTimeMask));
  // The search resumes at the same position after each replacement; it still ends because "<time>"
  // does not contain the quoted marker.
  for (size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at)) {
    out.replace(at, quoted.size(), "<time>");
  }
  return out;
}

std::string run_explain_case(ExplainCaseState& state, const ZqlCase& c) {
  const std::string fixture = option_value(c, "store");
  if (fixture.empty()) return "error: the explain directive needs store=<fixture>";
  const std::string seed_text = option_value(c, "seed");
  const uint64_t seed = seed_text.empty() ? 0 : std::stoull(seed_text);
  const std::string path = (std::filesystem::path(c.file).parent_path() / fixture).string();
  // operator[] inserts a null pointer for a new key, which is why a failed load erases the entry
  // before returning.
  auto& store = state.stores[{path, seed}];
  if (!store) {
    try {
      store = load_store_fixture(path, seed);
    } catch (const std::exception& e) {
      state.stores.erase({path, seed});
      return std::string("error: store fixture: ") + e.what();
    }
  }

  ParseResult<QueryStatement> parsed = parse_zql(c.statement);
  if (!parsed) return "error: " + parsed.error;
  if (!parsed.value->explain) return "error: not an EXPLAIN statement";
  std::vector<QueryRow> rows;
  if (parsed.value->analyze) {
    // Statement execution is not part of the case runner: ANALYZE runs
    // pipeline statements whose source needs no entry-only run.
    const StatementRunner<float> no_statement_run = [](const QueryStatement&, const MemTable<float>&,
                                                       QueryContext) -> std::vector<QueryRow> {
      // Thrown as a DatabaseError so that the catch below turns it into the case's error text.
      throw DatabaseError(err::QueryExecution{"statement execution is not part of the case runner"});
    };
    try {
      rows = explain_analyze_statement<float>(*parsed.value, *store, QueryContext{}, no_statement_run);
    } catch (const DatabaseError& e) {
      return "error: " + e.message();
    }
  } else {
    rows = build_explain_report(*parsed.value, *store, nullptr);
  }
  if (rows.size() != 1 || rows[0].size() != 1) return "error: the report is not one row of one column";
  const NodeView* plan = rows[0].node("plan");
  if (plan == nullptr || plan->id != 0 || plan->edge_count != 0) return "error: no node 0 under \"plan\"";
  const Json& report = plan->payload_json();

  const std::string keys = option_value(c, "keys");
  if (keys.empty()) return print_report(report);
  Json selected = Json::object();
  std::stringstream list(keys);
  std::string key;
  while (std::getline(list, key, ',')) {
    // A requested key the report lacks still prints, as "<absent>", so a case can pin down its
    // absence.
    selected[key] = report.contains(key) ? report[key] : Json("<absent>");
  }
  return print_report(selected);
}

}  // namespace zorvanedb::zql::testing
