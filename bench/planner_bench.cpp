// Query planning on one large store, for bench/planner.py.
//
// Usage: planner_bench DIR [--statements N] [--cost-pipelines P] [--seed S]
//                         [--analyze A]
//   DIR/payloads.jsonl  one JSON object per node (node id = line number)
//   DIR/edges.txt       first line "n m", then m lines "src dst label"
//                       (0-based vertex indexes; label 0..3)
// The store: dim 32 f32 vectors (seeded), the payloads, the edges under the
// labels knows, likes, owns, cites, and indexes of every kind: hash (city,
// uid, tenant), ordered (n, ts), composite (bucket, city) and (status,
// tenant), bitmap (bucket, status, flag), n-gram (name).
//
// A seeded corpus of statements: FIND filters of every kind, MATCH paths of
// 1 to 50 nodes, pipelines of 1 to 200 steps. Timed per statement (the
// smallest of three runs; one run right after a write), on this thread:
//   find       candidate_ids_from_indexes
//   match      plan_match_candidates
//   opt_warm   cascades_optimize, statistics cached
//   opt_write  cascades_optimize right after a payload update (which empties
//              the statistics cache)
//   explain    the FIND statements written as ZQL text ("EXPLAIN FIND {...}
//              RETURN *"): parse_zql and build_explain_report; also the
//              report alone (the statement parsed beforehand) and the heap
//              allocations of each part (counted by the replaced global
//              operator new of this program, on one more run right after
//              the timed ones, as in a loop of EXPLAINs whose rows are
//              dropped before the next)
// Every statement also gets its equivalent SELECT over a JSON column in the
// sqlite3 and duckdb dialects, which the driver prepares with the peers.
//
// EXPLAIN ANALYZE: for the first A pipeline statements with a SEARCH VECTOR
// entry (their run needs no statement execution), the plain run
// (run_composable_pipeline, then OFFSET/LIMIT) and explain_analyze_statement
// of the same statement, the smallest of three each, in alternation.
//
// Cost check: on a 10,000-node store, P pipelines of up to 6 steps are
// planned under every combination of their memo groups' alternatives
// (PlanOverrides); the row holds best total cost / chosen plan's cost.
//
// Prints one JSON object. Not a Google Benchmark run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
#include <variant>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "query/exec/explain_measured_run.hpp"
#include "query/exec/explain_report.hpp"
#include "query/parse/statement_parser.hpp"
#include "query/plan/cascades.hpp"
#include "query/run/composable_pipeline.hpp"
#include "query/plan/start_paths.hpp"
#include "storage/memtable/memtable.hpp"

// Every allocation of the program is counted (relaxed: the timed work runs
// on one thread; the count is read around it on that thread).
namespace {
// A running total that is never reset. A reader loads it before and after a piece of work and
// takes the difference, so anything allocated between the two loads is part of the result.
std::atomic<uint64_t> g_allocations{0};

// Counts calls, not bytes. malloc(0) may return null, which the check below would take for
// exhausted memory, so a request for zero bytes asks for one.
void* counted_alloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}

void counted_free(void* p) { std::free(p); }
}  // namespace

// These replacements and the deletes below must stay matched: memory comes from malloc, so each
// delete form has to end in free. The array forms share the same counter. Over-aligned allocations
// use other overloads and are not counted.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The sized forms ignore the size, since free needs only the pointer.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace zorvanedb;
using namespace zorvanedb::zql;
using Clock = std::chrono::steady_clock;

// Both the stored vectors and the query vectors of random_vector use this length, and the two must
// agree.
constexpr uint64_t kDim = 32;
// The position is the label number of edges.txt. load and random_step index with % 4 and below(4),
// so adding or removing a label means changing those too.
const std::vector<std::string> kLabels = {"knows", "likes", "owns", "cites"};
// The random filters and predicates pick with below(5), which has to match the length of this
// list.
const std::vector<std::string> kStatuses = {"open", "active", "pending", "closed", "archived"};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One generator per purpose. Each draw shifts all that follow, so an extra draw in any random_
// function changes the rest of the corpus for the same seed.
struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  // Returns a value from 0 to n - 1. For n = 0 it returns 0 without a draw, so the generator does
  // not advance.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : gen() % n; }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen) < p; }
};

// ---- SQL equivalents ---------------------------------------------------------------

struct Dialect {
  // False selects sqlite3, true duckdb. Both expect tables whose JSON column is named doc.
  bool duck = false;
  // In duckdb json_extract yields a JSON value, so text needs the string variant and numbers need
  // a cast. In sqlite3 json_extract already yields a plain SQL value, so text and number give the
  // same expression there, such as json_extract(n0.doc, '$.city').
  std::string text(const std::string& alias, const std::string& field) const {
    return duck ? "json_extract_string(" + alias + ".doc, '$." + field + "')"
                : "json_extract(" + alias + ".doc, '$." + field + "')";
  }
  std::string number(const std::string& alias, const std::string& field) const {
    return duck ? "CAST(json_extract(" + alias + ".doc, '$." + field + "') AS DOUBLE)"
                : "json_extract(" + alias + ".doc, '$." + field + "')";
  }
  std::string id(const std::string& alias) const { return alias + (duck ? ".id" : ".rowid"); }
};

// Quotes inside a string are doubled, so it's becomes 'it''s'. Booleans become 1 and 0, which is
// how sqlite3 extracts JSON true and false. Numbers keep their JSON spelling.
std::string sql_literal(const Json& v) {
  if (v.is_string()) {
    std::string out = "'";
    for (char c : v.get_ref<const std::string&>()) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_null()) return "NULL";
  return json_dump(v);
}

// Builds one boolean SQL expression for a filter, calling itself for the children of a group. The
// alias names the docs row being tested, which lets match_sql apply filters to different nodes of
// one path.
std::string filter_sql(const PayloadFilter& f, const Dialect& d, const std::string& a) {
  // The type of the compared value, not of the stored field, decides between text and number
  // extraction. Booleans and null take the number form.
  auto side = [&](const Json& v) { return v.is_string() ? d.text(a, f.field) : d.number(a, f.field); };
  auto join = [&](const char* op) {
    // An empty AND is true and an empty OR is false, the neutral value of each operator, and the
    // result remains a valid expression.
    if (f.children.empty()) return std::string(std::strcmp(op, " AND ") == 0 ? "1=1" : "1=0");
    std::string out = "(";
    for (size_t i = 0; i < f.children.size(); ++i) out += (i ? op : "") + filter_sql(f.children[i], d, a);
    return out + ")";
  };
  auto list = [&]() {
    std::string out = "(";
    for (size_t i = 0; i < f.values.size(); ++i) out += (i ? ", " : "") + sql_literal(f.values[i]);
    return out + ")";
  };
  switch (f.kind) {
    case FilterKind::Eq: return side(f.value) + " = " + sql_literal(f.value);
    case FilterKind::Ne: return side(f.value) + " <> " + sql_literal(f.value);
    case FilterKind::Gt: return d.number(a, f.field) + " > " + json_dump(Json(f.bound));
    case FilterKind::Gte: return d.number(a, f.field) + " >= " + json_dump(Json(f.bound));
    case FilterKind::Lt: return d.number(a, f.field) + " < " + json_dump(Json(f.bound));
    case FilterKind::Lte: return d.number(a, f.field) + " <= " + json_dump(Json(f.bound));
    case FilterKind::Range: {
      // The table is indexed by the integer value of the operator, so its order has to follow
      // RangeOp. The same holds for the time table below and for both tables in zql_condition.
      static const char* ops[] = {" > ", " >= ", " < ", " <= "};
      const bool text = f.range.kind == RangeValue::Kind::String;
      return (text ? d.text(a, f.field) : d.number(a, f.field)) + ops[static_cast<int>(f.op)] +
             (text ? sql_literal(f.range.text) : json_dump(f.range.number));
    }
    case FilterKind::TimeRange: {
      static const char* ops[] = {" > ", " >= ", " < ", " <= "};
      // The instant is a fixed literal and f.instant is not read. random_filter draws just one
      // instant, so changing it there requires the same change here.
      return d.text(a, f.field) + ops[static_cast<int>(f.op)] + "'2024-06-01T00:00:00Z'";
    }
    // The first value chooses the extraction for the whole list, so a list should hold one type.
    // An empty list falls back to the text form.
    case FilterKind::In: return side(f.values.empty() ? Json("") : f.values[0]) + " IN " + list();
    case FilterKind::Nin: return side(f.values.empty() ? Json("") : f.values[0]) + " NOT IN " + list();
    case FilterKind::And: return join(" AND ");
    case FilterKind::Or: return join(" OR ");
    case FilterKind::Exists:
      // json_exists tests the path directly. In sqlite3 json_type gives SQL NULL for a missing
      // path but the text 'null' for a stored JSON null, so a stored null still counts as
      // existing.
      return d.duck ? std::string(f.wanted ? "" : "NOT ") + "json_exists(" + a + ".doc, '$." + f.field + "')"
                    : "json_type(" + a + ".doc, '$." + f.field + "') IS " + (f.wanted ? "NOT NULL" : "NULL");
    case FilterKind::Size:
      return "json_array_length(" + a + ".doc, '$." + f.field + "') = " + std::to_string(f.size);
    case FilterKind::All: {
      // Starting from 1=1 lets each value append its own AND term. The values t1 and t2 give two
      // separate membership tests, and an empty list leaves a condition that is true.
      std::string out = "(1=1";
      for (const Json& v : f.values) {
        out += d.duck ? " AND list_contains(CAST(json_extract(" + a + ".doc, '$." + f.field + "') AS VARCHAR[]), " +
                            sql_literal(v) + ")"
                      : " AND EXISTS (SELECT 1 FROM json_each(" + a + ".doc, '$." + f.field + "') WHERE value = " +
                            sql_literal(v) + ")";
      }
      return out + ")";
    }
    case FilterKind::TypeMatch:
      // The type name is fixed for each dialect and f.text is not read. random_filter asks only
      // for string, so another type there needs a mapping here.
      return "json_type(" + a + ".doc, '$." + f.field + "') = " + sql_literal(d.duck ? "VARCHAR" : "text");
    case FilterKind::StartsWith: return d.text(a, f.field) + " LIKE " + sql_literal(f.text + "%");
    case FilterKind::Contains: return d.text(a, f.field) + " LIKE " + sql_literal("%" + f.text + "%");
  }
  return "1=1";
}

// A MATCH path as joins (sqlite allows 64 tables in a join: paths are cut
// after 31 nodes).
std::string match_sql(const PathPattern& p, const Dialect& d) {
  // A path of k nodes joins k docs tables and k - 1 edges tables, so 31 nodes make 61 tables,
  // which fits the limit.
  const size_t nodes = std::min<size_t>(p.nodes.size(), 31);
  std::string from = "docs n0", where = "1=1";
  for (size_t i = 0; i < nodes; ++i) {
    const std::string n = "n" + std::to_string(i);
    if (i > 0) {
      const EdgePattern& e = p.edges[i - 1];
      const std::string ea = "e" + std::to_string(i - 1), prev = "n" + std::to_string(i - 1);
      // The join condition names the previous and the current node by id. Outgoing puts the
      // previous node at src, Incoming puts it at dst, and the remaining direction accepts either
      // through an OR.
      std::string on;
      if (e.direction == TraversalDirection::Outgoing) {
        on = ea + ".src = " + d.id(prev) + " AND " + ea + ".dst = " + d.id(n);
      } else if (e.direction == TraversalDirection::Incoming) {
        on = ea + ".dst = " + d.id(prev) + " AND " + ea + ".src = " + d.id(n);
      } else {
        on = "((" + ea + ".src = " + d.id(prev) + " AND " + ea + ".dst = " + d.id(n) + ") OR (" + ea +
             ".dst = " + d.id(prev) + " AND " + ea + ".src = " + d.id(n) + "))";
      }
      // An empty label list means any label, so no condition is added. The labels knows and owns
      // give IN ('knows', 'owns').
      if (!e.labels.empty()) {
        on += " AND " + ea + ".label IN (";
        for (size_t l = 0; l < e.labels.size(); ++l) on += (l ? ", '" : "'") + e.labels[l] + "'";
        on += ")";
      }
      // The node table is joined first, with a condition that is always true, because the
      // condition of the edge table refers to that node and may only name tables already joined.
      from += " JOIN docs " + n + " ON 1=1 JOIN edges " + ea + " ON " + on;
    }
    if (p.nodes[i].filter) where += " AND " + filter_sql(*p.nodes[i].filter, d, n);
  }
  return "SELECT " + d.id("n0") + " FROM " + from + " WHERE " + where;
}

// Each branch returns a single column named id. pipeline_sql relies on that name, since every
// later step reads id from the step before it.
std::string entry_sql(const QueryEntry& entry, const Dialect& d) {
  if (const auto* f = std::get_if<QueryEntry::Find>(&entry.node)) {
    return "SELECT " + d.id("n0") + " AS id FROM docs n0 WHERE " + filter_sql(f->filter, d, "n0");
  }
  if (const auto* m = std::get_if<QueryEntry::Match>(&entry.node)) {
    std::string s = match_sql(m->pattern, d);
    // match_sql leaves its column unnamed, so the alias is inserted at the first " FROM ", six
    // characters long. That is the one of the outer SELECT, as filter text comes later: SELECT
    // n0.rowid FROM docs becomes SELECT n0.rowid AS id FROM docs.
    return s.replace(s.find(" FROM "), 6, " AS id FROM ");
  }
  // A vector search has no direct counterpart over the JSON column, so ordering by the score field
  // with the same row limit takes its place. The limit is 10 if the entry is not a Search.
  const auto* s = std::get_if<QueryEntry::Search>(&entry.node);
  return "SELECT " + d.id("n0") + " AS id FROM docs n0 ORDER BY " + d.number("n0", "score") + " DESC LIMIT " +
         std::to_string(s ? s->top_k : 10);
}

// Walks the predicate tree and returns a boolean expression. Document filters are handed to
// filter_sql with the same alias, so both kinds of condition test the same row.
std::string predicate_sql(const Predicate& p, const Dialect& d, const std::string& a) {
  return std::visit(
      [&](const auto& n) -> std::string {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Predicate::Compare>) {
          static const char* ops[] = {" = ", " <> ", " > ", " >= ", " < ", " <= "};
          // A property cannot tell by itself whether to be read as text or number, so it looks at
          // the opposite operand: a string literal there selects text. This is why the call below
          // passes the two operands in both orders.
          auto expr = [&](const Expression& e, const Expression& other) -> std::string {
            if (const auto* prop = std::get_if<Expression::Property>(&e.node)) {
              const auto* lit = std::get_if<Expression::Literal>(&other.node);
              const bool text = lit && std::holds_alternative<std::string>(lit->value.value);
              return text ? d.text(a, prop->field) : d.number(a, prop->field);
            }
            if (const auto* lit = std::get_if<Expression::Literal>(&e.node)) {
              if (const auto* s = std::get_if<std::string>(&lit->value.value)) return sql_literal(*s);
              if (const auto* i = std::get_if<int64_t>(&lit->value.value)) return std::to_string(*i);
              if (const auto* x = std::get_if<double>(&lit->value.value)) return json_dump(Json(*x));
              return "NULL";
            }
            return d.number(a, "score");  // similarity(): a score column stands in
          };
          return expr(n.left, n.right) + ops[static_cast<int>(n.op)] + expr(n.right, n.left);
        } else if constexpr (std::is_same_v<N, Predicate::DocFilter>) {
          return filter_sql(*n.filter, d, a);
        } else if constexpr (std::is_same_v<N, Predicate::Not>) {
          return "NOT (" + predicate_sql(*n.inner, d, a) + ")";
        } else {
          // What remains here is And or Or, which both have a left and a right side. A new
          // predicate type needs its own branch above, or it would be written as OR. The
          // parentheses keep nested groups intact.
          const char* op = std::is_same_v<N, Predicate::And> ? " AND " : " OR ";
          return "(" + predicate_sql(*n.left, d, a) + op + predicate_sql(*n.right, d, a) + ")";
        }
      },
      p.node);
}

// The pipeline as one CTE per step: EXPAND joins the edges, WHERE filters,
// RANK orders by a score column and cuts; other steps pass their rows on.
std::string pipeline_sql(const QueryStatement& s, const Dialect& d) {
  // Step i reads s<i> and writes s<i+1>, so two steps give s0, s1 and s2, and the final SELECT
  // reads s2. Without steps it reads the entry, s0.
  std::string out = "WITH s0 AS (" + entry_sql(s.entry, d) + ")";
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const std::string prev = "s" + std::to_string(i), cur = "s" + std::to_string(i + 1);
    std::string body = "SELECT id FROM " + prev;
    if (const auto* e = std::get_if<PipelineStep::Expand>(&s.steps[i].node)) {
      // DISTINCT keeps a node reached over several edges as one row. The label test can be
      // appended with AND because the text ends inside the ON clause. Reading the first label is
      // enough for this corpus, as random_step adds at most one.
      body = "SELECT DISTINCT e.dst AS id FROM " + prev + " JOIN edges e ON e.src = " + prev + ".id";
      if (!e->spec.labels.empty()) body += " AND e.label = '" + e->spec.labels[0] + "'";
    } else if (const auto* w = std::get_if<PipelineStep::Where>(&s.steps[i].node)) {
      // The step results carry only ids, so docs is joined again to reach the JSON fields. The
      // alias n0 must match the one given to predicate_sql.
      body = "SELECT p.id FROM " + prev + " p JOIN docs n0 ON " + d.id("n0") + " = p.id WHERE " +
             predicate_sql(w->predicate, d, "n0");
    } else if (const auto* r = std::get_if<PipelineStep::Rank>(&s.steps[i].node)) {
      body = "SELECT p.id FROM " + prev + " p JOIN docs n0 ON " + d.id("n0") + " = p.id ORDER BY " +
             d.number("n0", "score") + " DESC LIMIT " + std::to_string(r->clause.top_k);
    }
    out += ", " + cur + " AS (" + body + ")";
  }
  return out + " SELECT id FROM s" + std::to_string(s.steps.size());
}

// ---- the corpus -----------------------------------------------------------------------

struct Corpus {
  // Filled by load in insertion order. The id relation is used to write a node's own payload back
  // in main.
  std::vector<Json> payloads;  // index = id - 1
  const Json& any(Rng& r) const { return payloads[r.below(payloads.size())]; }
};

PayloadFilter random_filter(Rng& r, const Corpus& c, int depth = 0) {
  // Values are taken from a payload that exists, so an equality on one of its fields matches at
  // least that node.
  const Json& p = c.any(r);
  auto eq = [&](const char* f) { return PayloadFilter::eq(f, p[f]); };
  // At depth 0 all 20 cases are open. Deeper calls draw from the first 16 and cannot reach the
  // default case, the only one that recurses, so random groups nest one level. random_path passes
  // depth 1 and therefore gets no such groups.
  switch (r.below(depth > 0 ? 16 : 20)) {
    case 0: return eq("uid");
    case 1: return eq("city");
    case 2: return eq("bucket");
    case 3: return PayloadFilter::all_of({eq("bucket"), eq("city")});
    case 4: {  // a narrow or a wide range on n
      // Half of the bounds fall in 999000 to 999999, the others anywhere in 0 to 999999. As the
      // filter asks for larger values, a higher bound leaves fewer matches.
      const double bound = r.chance(0.5) ? 999000.0 + static_cast<double>(r.below(1000)) : static_cast<double>(r.below(1000000));
      return PayloadFilter::compare(r.chance(0.5) ? FilterKind::Gt : FilterKind::Gte, "n", bound);
    }
    case 5: {
      RangeValue v;
      v.number = Json(r.below(2000));
      return PayloadFilter::range_of("n", RangeOp::Lt, std::move(v));
    }
    // Takes the first 3 to 6 characters of a stored name, so the search text occurs in at least
    // one node. A shorter name is used whole.
    case 6: return PayloadFilter::text_match(FilterKind::Contains, "name", p["name"].get<std::string>().substr(0, 3 + r.below(4)));
    case 7: return PayloadFilter::any_of({eq("bucket"), PayloadFilter::eq("status", kStatuses[r.below(5)])});
    case 8: return PayloadFilter::list(FilterKind::In, "bucket", {p["bucket"], Json(r.below(100))});
    case 9: return PayloadFilter::ne("status", kStatuses[r.below(5)]);
    case 10: return PayloadFilter::list(FilterKind::Nin, "status", {Json(kStatuses[r.below(5)])});
    case 11: return PayloadFilter::all_of({eq("tenant"), PayloadFilter::compare(FilterKind::Lt, "score", 0.01)});
    case 12: return PayloadFilter::time_range("ts", RangeOp::Gt, 1717200000000000000);
    case 13: return PayloadFilter::exists("score", true);
    case 14: return PayloadFilter::text_match(FilterKind::StartsWith, "name", "ab");
    case 15: return PayloadFilter::size_of("tags", 1 + r.below(5));
    case 16: return PayloadFilter::list(FilterKind::All, "tags", {Json("t1"), Json("t2")});
    case 17: return PayloadFilter::text_match(FilterKind::TypeMatch, "name", "string");
    case 18: return PayloadFilter::eq("score", p["score"]);
    default: {
      std::vector<PayloadFilter> children;
      // One to three children, each drawn from a payload of its own, so an all_of group may well
      // match nothing.
      for (uint64_t i = 1 + r.below(3); i > 0; --i) children.push_back(random_filter(r, c, depth + 1));
      return r.chance(0.5) ? PayloadFilter::all_of(std::move(children)) : PayloadFilter::any_of(std::move(children));
    }
  }
}

PathPattern random_path(Rng& r, const Corpus& c, size_t max_nodes) {
  PathPattern p;
  // Six in ten paths have at most 5 nodes and the rest spread up to max_nodes. Long paths thus
  // occur without dominating the corpus, and a path has at least one node.
  const size_t nodes = r.chance(0.6) ? 1 + r.below(std::min<size_t>(5, max_nodes)) : 1 + r.below(max_nodes);
  for (size_t i = 0; i < nodes; ++i) {
    // The two ends carry a filter four times as often as inner nodes. A path of one node counts as
    // an end.
    const double chance = (i == 0 || i + 1 == nodes) ? 0.4 : 0.1;
    std::optional<PayloadFilter> f;
    if (r.chance(chance)) f = random_filter(r, c, 1);
    p.nodes.push_back(NodePattern{"v" + std::to_string(i), std::move(f)});
  }
  for (size_t i = 0; i + 1 < nodes; ++i) {
    EdgePattern e;
    for (const std::string& l : kLabels) {
      // Each label is added on its own with probability 0.3, so about a quarter of the edges (0.7
      // to the fourth power, 0.24) have none and accept any label.
      if (r.chance(0.3)) e.labels.push_back(l);
    }
    // The cast relies on TraversalDirection having the values 0 to 2. random_step makes the same
    // assumption, and there the algorithm kind is cast from 0 to 11.
    e.direction = static_cast<TraversalDirection>(r.below(3));
    if (r.chance(0.1)) e.hop_range = HopRange{1, 1 + r.below(3)};
    p.edges.push_back(std::move(e));
  }
  return p;
}

// Components are thousandths from 0 to 0.999.
std::vector<double> random_vector(Rng& r) {
  std::vector<double> v(kDim);
  for (double& x : v) x = static_cast<double>(r.below(1000)) / 1000.0;
  return v;
}

// Builds a comparison of a field of the variable n with a literal, the shape that predicate_sql
// turns into one column test.
Predicate compare(const char* field, CompareOp op, ParamValue v) {
  return Predicate::Compare{Expression::Property{"n", field}, op, Expression::Literal{std::move(v)}};
}

// City and bucket values come from an existing payload. In case 4 both come from the same one, so
// the conjunction matches at least that node. Case 5 pairs a city with an independently drawn
// status and may match nothing.
Predicate random_predicate(Rng& r, const Corpus& c) {
  const Json& p = c.any(r);
  switch (r.below(7)) {
    case 0: return compare("city", CompareOp::Eq, ParamValue::of_str(p["city"].get<std::string>()));
    case 1: return compare("status", CompareOp::Eq, ParamValue::of_str(kStatuses[r.below(5)]));
    case 2: return compare("bucket", CompareOp::Eq, ParamValue::of_int(p["bucket"].get<int64_t>()));
    case 3: return compare("n", CompareOp::Gt, ParamValue::of_int(static_cast<int64_t>(r.below(1000000))));
    case 4:
      return Predicate::And{compare("bucket", CompareOp::Eq, ParamValue::of_int(p["bucket"].get<int64_t>())),
                            compare("city", CompareOp::Eq, ParamValue::of_str(p["city"].get<std::string>()))};
    case 5:
      return Predicate::And{compare("status", CompareOp::Eq, ParamValue::of_str(kStatuses[r.below(5)])),
                            compare("city", CompareOp::Eq, ParamValue::of_str(p["city"].get<std::string>()))};
    default:
      return Predicate::Compare{Expression::Similarity{"n"}, CompareOp::Gt, Expression::Literal{ParamValue::of_float(0.3)}};
  }
}

// The case labels set the weights out of 12: WHERE has 3, EXPAND and RANK have 2 each, and the
// other five kinds have 1 each. Adding a kind means raising the bound of the draw as well.
PipelineStep random_step(Rng& r, const Corpus& c) {
  switch (r.below(12)) {
    case 0: return PipelineStep::With{{WithItem{r.chance(0.5) ? "n" : "m", Expression::Variable{"n"}}}};
    case 1: case 2: {
      ExpandSpec spec;
      if (r.chance(0.6)) spec.labels.push_back(kLabels[r.below(4)]);
      spec.min_hops = 1;
      spec.max_hops = 1 + r.below(2);
      spec.direction = static_cast<TraversalDirection>(r.below(3));
      return PipelineStep::Expand{"_", spec, "_"};
    }
    case 3: case 4: case 5: return PipelineStep::Where{random_predicate(r, c)};
    case 6: case 7: return PipelineStep::Rank{RankClause{"n", random_vector(r), 1 + r.below(50)}};
    case 8: return PipelineStep::Diversify{"_", 1 + r.below(10), 1.0f, "_"};
    case 9: {
      PipelineStep::GraphAlgorithm g;
      g.algorithm = static_cast<GraphAlgorithmKind>(r.below(12));
      g.input = g.output = "_";
      return g;
    }
    case 10: {
      PipelineStep::ShortestPaths s;
      // Node ids start at 1, so the draw is shifted to cover 1 up to the number of payloads.
      s.targets = {1 + r.below(c.payloads.size())};
      s.input = s.output = "_";
      return s;
    }
    default: {
      PipelineStep::Topics t;
      t.k = 2 + r.below(4);
      t.input = t.output = "_";
      t.iterations = 10;
      return t;
    }
  }
}

// The three entry kinds are equally likely. MATCH entries have at most 4 nodes, far shorter than
// the 50 of the standalone MATCH statements.
QueryEntry random_entry(Rng& r, const Corpus& c) {
  switch (r.below(3)) {
    case 0: return QueryEntry::Find{random_filter(r, c)};
    case 1: return QueryEntry::Match{random_path(r, c, 4)};
    default: {
      QueryEntry::Search s;
      s.vector = random_vector(r);
      s.top_k = 1 + r.below(100);
      return s;
    }
  }
}

QueryStatement pipeline_statement(Rng& r, const Corpus& c, size_t max_steps) {
  QueryStatement s;
  s.entry = random_entry(r, c);
  // Seven in ten pipelines have at most 10 steps and the rest reach up to max_steps. With the cost
  // check's limit of 6 both branches draw from 1 to 6.
  const size_t steps = r.chance(0.7) ? 1 + r.below(std::min<size_t>(10, max_steps)) : 1 + r.below(max_steps);
  for (size_t i = 0; i < steps; ++i) s.steps.push_back(random_step(r, c));
  return s;
}

// ---- ZQL text of the FIND filters ---------------------------------------------------

// One condition of a ZQL document filter ("field: value" or "$or: [...]");
// nothing for a filter this writer has no text for.
std::optional<std::string> zql_condition(const PayloadFilter& f) {
  auto value = [](const Json& v) { return json_dump(v); };
  auto values = [&]() {
    std::string out = "[";
    for (size_t i = 0; i < f.values.size(); ++i) out += (i ? ", " : "") + value(f.values[i]);
    return out + "]";
  };
  // Writes the form "n": {$gt: 5}. The field name is quoted as a JSON string, while the operator
  // is left bare.
  auto op = [&](const char* name, const std::string& operand) {
    return json_dump(Json(f.field)) + ": {" + name + ": " + operand + "}";
  };
  static const char* range_ops[] = {"$gt", "$gte", "$lt", "$lte"};
  static const char* time_ops[] = {"$after", "$afterEq", "$before", "$beforeEq"};
  switch (f.kind) {
    case FilterKind::Eq: return json_dump(Json(f.field)) + ": " + value(f.value);
    case FilterKind::Ne: return op("$ne", value(f.value));
    case FilterKind::Gt: return op("$gt", json_dump(Json(f.bound)));
    case FilterKind::Gte: return op("$gte", json_dump(Json(f.bound)));
    case FilterKind::Lt: return op("$lt", json_dump(Json(f.bound)));
    case FilterKind::Lte: return op("$lte", json_dump(Json(f.bound)));
    case FilterKind::Range:
      return op(range_ops[static_cast<int>(f.op)], f.range.kind == RangeValue::Kind::String
                                                        ? json_dump(Json(f.range.text))
                                                        : json_dump(f.range.number));
    // Time bounds are written as the plain integer instant, unlike in filter_sql, which uses a
    // text literal.
    case FilterKind::TimeRange: return op(time_ops[static_cast<int>(f.op)], std::to_string(f.instant));
    case FilterKind::In: return op("$in", values());
    case FilterKind::Nin: return op("$nin", values());
    case FilterKind::All: return op("$all", values());
    case FilterKind::Exists: return op("$exists", f.wanted ? "true" : "false");
    case FilterKind::Size: return op("$size", std::to_string(f.size));
    case FilterKind::TypeMatch: return op("$type", json_dump(Json(f.text)));
    case FilterKind::StartsWith: return op("$startsWith", json_dump(Json(f.text)));
    case FilterKind::Contains: return op("$contains", json_dump(Json(f.text)));
    case FilterKind::And:
    case FilterKind::Or: {
      if (f.children.empty()) return std::nullopt;
      std::string out = f.kind == FilterKind::And ? "$and: [" : "$or: [";
      for (size_t i = 0; i < f.children.size(); ++i) {
        // One child without a text form makes the whole group untranslatable, because leaving it
        // out would change what the filter selects. Two equality children give $or: [{"bucket":
        // 3}, {"status": "open"}].
        const std::optional<std::string> child = zql_condition(f.children[i]);
        if (!child) return std::nullopt;
        out += (i ? ", {" : "{") + *child + "}";
      }
      return out + "]";
    }
    default: return std::nullopt;
  }
}

// ---- loading ----------------------------------------------------------------------

void load(MemTable<float>& store, Corpus& corpus, const std::string& dir, uint64_t max_nodes, bool fold_edges) {
  // Returns before any file is opened and before any index is built, which leaves store and corpus
  // empty.
  if (max_nodes == 0) return;
  std::ifstream payloads(dir + "/payloads.jsonl");
  std::string line;
  // A fixed seed of its own, so the stored vectors stay the same whatever --seed is.
  Rng r(11);
  std::vector<float> v(kDim);
  while (std::getline(payloads, line) && corpus.payloads.size() < max_nodes) {
    corpus.payloads.push_back(Json::parse(line));
    // The small offset keeps each component above zero, so no node gets an all-zero vector.
    for (float& x : v) x = static_cast<float>(r.below(1000)) / 1000.0f + 0.001f;
    // The payload has just been appended, so the size of the corpus is the id of this node: the
    // first line becomes node 1.
    store.insert_node(corpus.payloads.size(), v, corpus.payloads.back());
  }
  std::ifstream edges(dir + "/edges.txt");
  uint64_t n = 0, m = 0;
  edges >> n >> m;
  uint64_t s = 0, t = 0, label = 0;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> folded;
  // Ends after m edges, or earlier if the file runs out or a number cannot be read.
  for (uint64_t i = 0; i < m && (edges >> s >> t >> label); ++i) {
    if (fold_edges) {
      // A small store folds the first edges onto its nodes.
      if (folded.size() >= max_nodes * 10) break;
      // With 10,000 nodes, vertex 10,003 becomes 3. The limit above then allows 100,000 distinct
      // edges.
      s %= max_nodes;
      t %= max_nodes;
      // Folding can turn an edge into a loop or repeat one already taken. Neither is added, and
      // neither counts toward the limit, since only new triples enter the set.
      if (s == t || !folded.emplace(s, t, label).second) continue;
    } else if (s >= max_nodes || t >= max_nodes) {
      continue;
    }
    // The file counts vertices from 0 and the store's ids start at 1.
    store.add_edge(s + 1, t + 1, kLabels[label % 4], 1.0f, nullptr);
  }
  PropertyIndexSet& set = store.property_indexes();
  // The indexes are built from the nodes already stored, so this has to come after the insert
  // loop.
  const NodeSource nodes = store.node_source();
  set.build_hash_index("city", nodes);
  set.build_hash_index("uid", nodes);
  set.build_hash_index("tenant", nodes);
  set.build_ordered_index("n", nodes);
  set.build_ordered_index("ts", nodes);
  set.build_composite_index({"bucket", "city"}, nodes);
  set.build_composite_index({"status", "tenant"}, nodes);
  set.build_bitmap_index("bucket", nodes);
  set.build_bitmap_index("status", nodes);
  set.build_bitmap_index("flag", nodes);
  set.build_ngram_index("name", nodes);
  store.invalidate_search_caches();
}

// ---- output ----------------------------------------------------------------------

struct Sample {
  // main initializes samples with the first five fields by position: class, seconds, candidates,
  // then the two SQL texts. Reordering these fields would break those initializers.
  std::string cls;
  double seconds = 0;
  uint64_t candidates = 0;  // the start's estimated rows (FIND, MATCH; the entry's for pipelines)
  std::string sqlite, duck;
  // explain only: the report without the parse, and the allocations of the
  // parse and of the report (rows included).
  double report_seconds = 0;
  uint64_t parse_allocations = 0, report_allocations = 0;
};

// Both times are in seconds. rows is the count after the statement's limit is applied.
struct AnalyzeSample {
  double plain = 0;
  double analyze = 0;
  uint64_t rows = 0;
};

template <class F>
double best_of_three(F&& f) {
  // Starts above any real duration, so the first run replaces it. The callable runs three times
  // and must therefore leave the state it measures unchanged.
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

// Called outside the timed sections. FIND and MATCH ask the same planning functions that their own
// classes time, while a search is taken to start from top_k rows.
uint64_t entry_candidates(const QueryStatement& s, const MemTable<float>& store) {
  if (const auto* f = std::get_if<QueryEntry::Find>(&s.entry.node)) {
    return candidate_ids_from_indexes(f->filter, store).candidate_count;
  }
  if (const auto* m = std::get_if<QueryEntry::Match>(&s.entry.node)) {
    return plan_match_candidates(m->pattern, store, false).candidates.candidate_count;
  }
  return std::get<QueryEntry::Search>(s.entry.node).top_k;
}

// Best total cost over every combination of alternatives, by a walk that
// fixes one group at a time (later groups' alternatives depend on earlier
// choices).
// `best_plan` receives the cheapest plan found.
double best_total_cost(const QueryStatement& s, const MemTable<float>& store, PlanOverrides& o, uint64_t group,
                       uint64_t& plans, CascadesPlan& best_plan) {
  // Plans with the choices made so far, and groups not yet fixed keep the optimizer's own choice.
  // The plan is computed anew at every level because the groups and their alternatives can change
  // with each choice.
  CascadesPlan plan = cascades_optimize(s, store, OptimizerLimits{}, false, &o);
  // Counts every optimizer call, not just complete combinations. If the two groups to walk have 2
  // and 3 alternatives, there are 1 + 2 + 6 = 9 calls for 6 complete plans.
  ++plans;
  if (group >= plan.memo.groups.size()) {
    const double cost = plan.total_estimated_cost;
    // An empty stage list marks that no plan has been kept yet. The cost is copied beforehand
    // because the plan may be moved away here.
    if (best_plan.pipeline_stages.empty() || cost < best_plan.total_estimated_cost) best_plan = std::move(plan);
    return cost;
  }
  double best = 1e308;
  for (size_t a = 0; a < plan.memo.groups[group].alternatives.size(); ++a) {
    o.group_alternative[group] = a;
    best = std::min(best, best_total_cost(s, store, o, group + 1, plans, best_plan));
  }
  // The overrides are shared by the whole recursion. Without this erase, the last choice for this
  // group would still apply when the caller tries its next alternative, and that plan would start
  // from a stale choice.
  o.group_alternative.erase(group);
  return best;
}

// One line per operator: kind, rows, cost.
std::string describe_plan(const CascadesPlan& plan) {
  std::ostringstream out;
  // An operator without a stage index belongs to the entry and is labelled so.
  for (const PhysicalOperator& op : plan.pipeline_stages) {
    out << "  " << (op.stage_index ? std::to_string(*op.stage_index) : std::string("entry")) << " "
        << physical_operator_name(op.op) << " rows " << op.estimated_rows << " cost " << op.estimated_cost << "\n";
  }
  return out.str();
}

// Writes a JSON string, escaping quotes, backslashes and newlines. Quotes do occur, since JSON
// values can be embedded in the SQL text.
void print_string(const std::string& s) {
  std::putchar('"');
  for (char c : s) {
    if (c == '"' || c == '\\') std::putchar('\\');
    if (c == '\n') {
      std::fputs("\\n", stdout);
      continue;
    }
    std::putchar(c);
  }
  std::putchar('"');
}

}  // namespace

// Runs the classes in sequence and prints the collected results at the end. Progress and
// diagnostics go to stderr, so stdout holds nothing but the JSON object.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [--statements N] [--cost-pipelines P] [--seed S]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  uint64_t statements = 10000, cost_pipelines = 1000, seed = 42, analyze = 200;
  // Options are read as pairs, and a last flag without a value is ignored. An unknown flag is
  // skipped too, but its value must still be a number, as std::stoull throws otherwise.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const uint64_t value = std::stoull(argv[i + 1]);
    if (flag == "--statements") statements = value;
    else if (flag == "--cost-pipelines") cost_pipelines = value;
    else if (flag == "--seed") seed = value;
    else if (flag == "--analyze") analyze = value;
  }
  const Dialect sqlite{false}, duck{true};

  auto t_load = Clock::now();
  MemTable<float> store(kDim);
  Corpus corpus;
  // --statements 0 runs the cost check alone.
  load(store, corpus, dir, statements == 0 ? 0 : UINT64_MAX, false);
  std::fprintf(stderr, "loaded %zu nodes in %.1f s\n", corpus.payloads.size(), seconds_since(t_load));

  // FIND, MATCH and pipeline statements draw from this generator in turn, so changing the number
  // of one class changes the statements of the classes after it. The other parts use seeds of
  // their own, from seed + 1 to seed + 4.
  Rng r(seed);
  std::vector<Sample> samples;
  const uint64_t finds = statements * 4 / 10, matches = statements * 3 / 10;
  // Pipelines take the remainder, so the classes add up exactly: 10,000 gives 4,000, 3,000 and
  // 3,000, while 7 gives 2, 2 and 3.
  const uint64_t pipelines = statements - finds - matches;
  for (uint64_t i = 0; i < finds; ++i) {
    const PayloadFilter f = random_filter(r, corpus);
    Sample s{"find", 0, 0, entry_sql(QueryEntry::Find{f}, sqlite), entry_sql(QueryEntry::Find{f}, duck)};
    s.seconds = best_of_three([&] { s.candidates = candidate_ids_from_indexes(f, store).candidate_count; });
    samples.push_back(std::move(s));
  }
  // The same FIND filters as ZQL text under EXPLAIN (a separate generator, so
  // the other classes keep their corpus).
  Rng er(seed + 3);
  uint64_t explain_skipped = 0;
  for (uint64_t i = 0; i < finds; ++i) {
    const PayloadFilter f = random_filter(er, corpus);
    const std::optional<std::string> condition = zql_condition(f);
    if (!condition) {
      ++explain_skipped;
      continue;
    }
    const std::string text = "EXPLAIN FIND {" + *condition + "} RETURN *";
    // A trial parse outside the timing. A text that the parser refuses is counted as skipped, so
    // the runs below can use the parsed value without a check.
    if (!parse_zql(text)) {
      ++explain_skipped;
      continue;
    }
    Sample s{"explain", 0, 0, entry_sql(QueryEntry::Find{f}, sqlite), entry_sql(QueryEntry::Find{f}, duck)};
    s.candidates = candidate_ids_from_indexes(f, store).candidate_count;
    s.seconds = best_of_three([&] {
      // Parsing is part of the timed work here, as is releasing the statement and the rows at the
      // end of each run.
      ParseResult<QueryStatement> parsed = parse_zql(text);
      const std::vector<QueryRow> rows = build_explain_report(*parsed.value, store, nullptr);
      if (rows.size() != 1) std::abort();
    });
    {
      // Three readings split the count: up to parsed_at belongs to the parse, the rest to the
      // report. No other work may be placed between them, or its allocations would be added.
      const uint64_t before = g_allocations.load(std::memory_order_relaxed);
      ParseResult<QueryStatement> parsed = parse_zql(text);
      const uint64_t parsed_at = g_allocations.load(std::memory_order_relaxed);
      {
        const std::vector<QueryRow> rows = build_explain_report(*parsed.value, store, nullptr);
        if (rows.size() != 1) std::abort();
      }
      // Read before the timed reports below, which would otherwise be included. Releasing the rows
      // does not lower the count, since frees are not recorded.
      s.report_allocations = g_allocations.load(std::memory_order_relaxed) - parsed_at;
      s.parse_allocations = parsed_at - before;
      // Uses the statement parsed above, so this time covers the report without the parse.
      s.report_seconds = best_of_three([&] {
        const std::vector<QueryRow> rows = build_explain_report(*parsed.value, store, nullptr);
        if (rows.size() != 1) std::abort();
      });
    }
    samples.push_back(std::move(s));
  }
  for (uint64_t i = 0; i < matches; ++i) {
    const PathPattern p = random_path(r, corpus, 50);
    Sample s{"match", 0, 0, match_sql(p, sqlite), match_sql(p, duck)};
    s.seconds = best_of_three([&] { s.candidates = plan_match_candidates(p, store, false).candidates.candidate_count; });
    samples.push_back(std::move(s));
  }
  Rng writes(seed + 1);
  // Where the time after a write goes: statistics gathering against the
  // whole run (profiled; the timing adds a few clock reads).
  std::vector<double> write_stats_us, write_total_us;
  for (uint64_t i = 0; i < pipelines; ++i) {
    const QueryStatement q = pipeline_statement(r, corpus, 200);
    // Both samples of this statement share the candidate count and the SQL texts, which are
    // prepared before any timing.
    const uint64_t candidates = entry_candidates(q, store);
    const std::string sq = pipeline_sql(q, sqlite), dk = pipeline_sql(q, duck);
    cascades_optimize(q, store, OptimizerLimits{}, false);  // warm the statistics
    Sample warm{"opt_warm", 0, candidates, sq, dk};
    warm.seconds = best_of_three([&] { cascades_optimize(q, store, OptimizerLimits{}, false); });
    samples.push_back(std::move(warm));
    const NodeId id = 1 + writes.below(corpus.payloads.size());
    // Writes back the payload the node already has. The update takes effect as a write, yet the
    // data stay the same and the corpus still matches the store.
    store.update_payload(id, corpus.payloads[id - 1]);
    Sample after{"opt_write", 0, candidates, sq, dk};
    const auto t = Clock::now();
    const CascadesPlan plan = cascades_optimize(q, store, OptimizerLimits{}, true);
    // Timed once only: this run gathers the statistics again, so a second one would find them
    // cached and measure the warm case.
    after.seconds = seconds_since(t);
    samples.push_back(std::move(after));
    if (plan.planning_timing) {
      write_stats_us.push_back(static_cast<double>(plan.planning_timing->stats_ns) / 1e3);
      write_total_us.push_back(static_cast<double>(plan.planning_timing->total_ns) / 1e3);
    }
  }
  if (!write_total_us.empty()) {
    std::sort(write_stats_us.begin(), write_stats_us.end());
    std::sort(write_total_us.begin(), write_total_us.end());
    // Both indexes stay below the size for any non-empty list: 3,000 entries give 1,500 and 2,970.
    // The two lists are sorted separately, so a statistics figure and a total at the same rank may
    // come from different statements.
    const size_t mid = write_total_us.size() / 2, p99 = write_total_us.size() * 99 / 100;
    std::fprintf(stderr, "after a write: statistics p50 %.1f us, p99 %.1f us; whole optimizer p50 %.1f us, p99 %.1f us\n",
                 write_stats_us[mid], write_stats_us[p99], write_total_us[mid], write_total_us[p99]);
  }

  // EXPLAIN ANALYZE against the plain run, SEARCH VECTOR pipelines only.
  std::vector<AnalyzeSample> analyzed;
  uint64_t analyze_failed = 0;
  // The entries kept below are vector searches, which should not need a runner. If one is called
  // after all, the exception is caught in the loop and the statement counts as failed.
  const StatementRunner<float> no_statement_run = [](const QueryStatement&, const MemTable<float>&,
                                                     QueryContext) -> std::vector<QueryRow> {
    throw std::runtime_error("no statement execution in this benchmark");
  };
  const EntryRunner no_entry_run = [](const QueryStatement&) -> std::vector<QueryRow> {
    throw std::runtime_error("no statement execution in this benchmark");
  };
  Rng ar(seed + 4);
  // About one statement in three has a search entry, so many tries are discarded. The cap, 10,000
  // tries for 200 samples, ends the loop even if too few statements qualify or succeed.
  for (uint64_t tries = 0; analyzed.size() < analyze && tries < analyze * 50; ++tries) {
    QueryStatement q = pipeline_statement(ar, corpus, 20);
    if (!std::holds_alternative<QueryEntry::Search>(q.entry.node)) continue;
    if (ar.chance(0.5)) q.limit = 1 + ar.below(20);
    // Copied after the limit is set, so both variants run the same statement. Only the copy
    // carries the explain flags.
    QueryStatement explained = q;
    explained.explain = true;
    explained.analyze = true;
    AnalyzeSample a;
    try {
      a.plain = best_of_three([&] {
        const PipelineOutput out = run_composable_pipeline<float>(q, store, false, no_entry_run);
        const uint64_t n = out.rows.size();
        // The pipeline run does not apply the limit itself, so the reported count is cut here: 35
        // rows with a limit of 20 count as 20.
        a.rows = q.limit ? std::min<uint64_t>(n, *q.limit) : n;
      });
      a.analyze = best_of_three([&] {
        const std::vector<QueryRow> rows = explain_analyze_statement<float>(explained, store, QueryContext{},
                                                                            no_statement_run);
        if (rows.size() != 1) std::abort();
      });
    } catch (const std::exception&) {
      ++analyze_failed;  // a budget of the run, or an entry that needs statement execution
      // The sample is stored only when both measurements succeed, so a failure in the second drops
      // the first as well.
      continue;
    }
    analyzed.push_back(a);
  }

  // The cost check on a small store.
  MemTable<float> small(kDim);
  Corpus small_corpus;
  // Takes the first 10,000 payloads and folds the edges onto them, giving a store with the same
  // kinds of index as the large one.
  load(small, small_corpus, dir, 10000, true);
  Rng cr(seed + 2);
  std::vector<double> ratios;
  uint64_t plans = 0;
  for (uint64_t i = 0; i < cost_pipelines; ++i) {
    // Six steps at most, because the number of combinations multiplies with each group that offers
    // alternatives.
    const QueryStatement q = pipeline_statement(cr, small_corpus, 6);
    const CascadesPlan chosen_plan = cascades_optimize(q, small, OptimizerLimits{}, false);
    const double chosen = chosen_plan.total_estimated_cost;
    PlanOverrides o;
    CascadesPlan best_plan;
    // The walk starts at group 1, so group 0 keeps the optimizer's choice in every plan compared.
    const double best = best_total_cost(q, small, o, 1, plans, best_plan);
    // 1 means that no combination was cheaper than the chosen plan. A best cost of 80 against a
    // chosen 100 gives 0.8, which falls under the threshold below and prints both plans. A chosen
    // cost of zero counts as 1, avoiding the division.
    ratios.push_back(chosen > 0 ? best / chosen : 1.0);
    if (ratios.back() < 0.9) {
      std::fprintf(stderr, "cost ratio %.4f: chosen\n%sbest\n%s", ratios.back(), describe_plan(chosen_plan).c_str(),
                   describe_plan(best_plan).c_str());
    }
  }

  std::printf("{\n  \"nodes\": %zu,\n  \"plans_for_cost\": %llu,\n  \"cost_ratios\": [", corpus.payloads.size(),
              static_cast<unsigned long long>(plans));
  // Seventeen significant digits let a reader recover each double exactly.
  for (size_t i = 0; i < ratios.size(); ++i) std::printf("%s%.17g", i ? ", " : "", ratios[i]);
  std::printf("],\n  \"explain_skipped\": %llu,\n  \"analyze_failed\": %llu,\n  \"analyze\": [",
              static_cast<unsigned long long>(explain_skipped), static_cast<unsigned long long>(analyze_failed));
  for (size_t i = 0; i < analyzed.size(); ++i) {
    std::printf("%s{\"plain\": %.9g, \"analyze\": %.9g, \"rows\": %llu}", i ? ", " : "", analyzed[i].plain,
                analyzed[i].analyze, static_cast<unsigned long long>(analyzed[i].rows));
  }
  std::printf("],\n  \"samples\": [\n");
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    std::printf("    {\"class\": \"%s\", \"seconds\": %.9g, \"candidates\": %llu, ", s.cls.c_str(), s.seconds,
                static_cast<unsigned long long>(s.candidates));
    // Only this class fills the three extra fields, so the keys are left out for the others.
    if (s.cls == "explain") {
      std::printf("\"report_seconds\": %.9g, \"parse_allocations\": %llu, \"report_allocations\": %llu, ",
                  s.report_seconds, static_cast<unsigned long long>(s.parse_allocations),
                  static_cast<unsigned long long>(s.report_allocations));
    }
    std::printf("\"sqlite\": ");
    print_string(s.sqlite);
    std::printf(", \"duckdb\": ");
    print_string(s.duck);
    // JSON allows no comma after the last element.
    std::printf("}%s\n", i + 1 == samples.size() ? "" : ",");
  }
  std::printf("  ]\n}\n");
  return 0;
}
