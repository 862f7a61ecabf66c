/*
 * Renders a parsed statement tree as one line of text. The public print functions each start an
 * empty string and pass it by reference down through small helpers that only append to it, so the
 * output order is simply the order of the calls. Most helpers share the shape (string, value),
 * which lets list() and optional() take them as callbacks for their elements. Record supplies the
 * braces and commas of struct-like nodes, and two visitor structs cover the step and action
 * variants. The text depends on the order of the field calls, so reordering them changes the
 * printed form.
 */
#include "query/parse/statement_printer.hpp"

#include "common/json.hpp"
#include "query/parse/debug_float.hpp"
#include "query/parse/filter_render.hpp"
#include "query/parse/predicate_render.hpp"
#include "query/parse/quoted_text.hpp"

#include <string_view>

namespace zorvanedb::zql::testing {

namespace {

// Writes one struct record field by field: Name { a: .., b: .. }.
class Record {
 public:
  // Writes the opening at once, so a Record must be constructed at the point where its text
  // belongs.
  Record(std::string& out, std::string_view name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  // Writes the separator and the name, then hands back the output string so that the caller
  // appends the value next. The comma goes before each field but the first, which avoids a
  // trailing one: min 1 and max 3 in a HopRange give "HopRange { min: 1, max: 3 }".
  std::string& field(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return out_;
  }
  // No destructor writes the brace, so each user has to call this after the last field.
  // print_command returns its string while the record is still in scope, so the closing must come
  // before the return.
  void close() { out_ += " }"; }

 private:
  // Nested records append to this same string, while each keeps its own first_, so commas are
  // tracked per nesting level.
  std::string& out_;
  bool first_ = true;
};

void text(std::string& out, const std::string& value) { append_quoted_text(out, value); }
// Takes uint64_t, so one helper serves counts, ids and narrower unsigned fields.
void number(std::string& out, uint64_t value) { out += std::to_string(value); }
// A float argument widens to double before it is formatted: 0.1f arrives as about 0.10000000149,
// not as 0.1.
void real(std::string& out, double value) { append_debug_f64(out, value); }
void flag(std::string& out, bool value) { out += value ? "true" : "false"; }

// Separators depend on the index, so an empty vector gives "[]" and a single item gets no comma.
template <class T, class Fn>
void list(std::string& out, const std::vector<T>& items, Fn&& each) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    each(out, items[i]);
  }
  out.push_back(']');
}
// Template deduction does not convert a SharedList to a vector, so this overload unwraps it and
// hands over to the one above.
template <class T, class Fn>
void list(std::string& out, const SharedList<T>& items, Fn&& each) {
  list(out, items.list(), std::forward<Fn>(each));
}

// Keeps absence apart from emptiness: an unset label list prints None, while a set but empty one
// prints Some([]). The callback runs only when there is a value to dereference.
template <class T, class Fn>
void optional(std::string& out, const std::optional<T>& value, Fn&& each) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  each(out, *value);
  out.push_back(')');
}

// Whole-vector helpers have the callback shape too, so an optional list of labels can be printed
// with optional(.., texts).
void texts(std::string& out, const std::vector<std::string>& values) { list(out, values, text); }
void reals(std::string& out, const std::vector<double>& values) { list(out, values, real); }
void numbers(std::string& out, const std::vector<uint64_t>& values) { list(out, values, number); }

void filter(std::string& out, const PayloadFilter& f) { render_payload_filter(out, f); }

// Absent parts still appear, as None, so an anonymous node without a filter prints both fields.
void node_pattern(std::string& out, const NodePattern& node) {
  Record r(out, "NodePattern");
  // Arguments are evaluated before the callee's body runs, so field() has already written
  // "variable: " when optional() appends the value. The same holds for the other calls of this
  // form.
  optional(r.field("variable"), node.variable, text);
  optional(r.field("filter"), node.filter, filter);
  r.close();
}

void edge_pattern(std::string& out, const EdgePattern& edge) {
  Record r(out, "EdgePattern");
  optional(r.field("variable"), edge.variable, text);
  texts(r.field("labels"), edge.labels);
  // Enum names are appended bare through the returned string, unlike texts, which are quoted.
  r.field("direction") += direction_name(edge.direction);
  // The lambda receives the same string that field() returned, so the inner record lands inside
  // Some(..): a range of 1 to 3 prints Some(HopRange { min: 1, max: 3 }).
  optional(r.field("hop_range"), edge.hop_range, [](std::string& o, const HopRange& h) {
    Record hr(o, "HopRange");
    number(hr.field("min"), h.min);
    number(hr.field("max"), h.max);
    hr.close();
  });
  r.close();
}

// Nodes and edges come out as two separate lists, not interleaved along the path. A path of two
// nodes joined by one edge prints both nodes first, then the edge.
void path_pattern(std::string& out, const PathPattern& path) {
  Record r(out, "PathPattern");
  list(r.field("nodes"), path.nodes, node_pattern);
  list(r.field("edges"), path.edges, edge_pattern);
  r.close();
}

// Shared by the Search entry and the Expand and Iterate steps, so a change here alters the text of
// all three.
void expand_spec(std::string& out, const ExpandSpec& spec) {
  Record r(out, "ExpandSpec");
  texts(r.field("labels"), spec.labels);
  number(r.field("min_hops"), spec.min_hops);
  number(r.field("max_hops"), spec.max_hops);
  r.field("direction") += direction_name(spec.direction);
  r.close();
}

// Serves both the statement's own rank clause and the Rank pipeline step.
void rank_clause(std::string& out, const RankClause& rank) {
  Record r(out, "RankClause");
  text(r.field("variable"), rank.variable);
  reals(r.field("vector"), rank.vector);
  number(r.field("top_k"), rank.top_k);
  r.close();
}

// Tries the alternatives by type, so their order in the variant does not matter here. The last
// branch assumes Text: std::get throws std::bad_variant_access for an alternative that has no
// branch of its own, so a new entry kind needs one above it.
void entry(std::string& out, const QueryEntry& e) {
  if (const auto* m = std::get_if<QueryEntry::Match>(&e.node)) {
    Record r(out, "Match");
    path_pattern(r.field("pattern"), m->pattern);
    r.close();
  } else if (const auto* om = std::get_if<QueryEntry::OptionalMatch>(&e.node)) {
    Record r(out, "OptionalMatch");
    path_pattern(r.field("pattern"), om->pattern);
    r.close();
  } else if (const auto* f = std::get_if<QueryEntry::Find>(&e.node)) {
    Record r(out, "Find");
    filter(r.field("filter"), f->filter);
    r.close();
  } else if (const auto* s = std::get_if<QueryEntry::Search>(&e.node)) {
    Record r(out, "Search");
    reals(r.field("vector"), s->vector);
    list(r.field("params"), s->params, [](std::string& o, const VectorParam& p) {
      Record pr(o, "VectorParam");
      number(pr.field("index"), p.index);
      text(pr.field("name"), p.name);
      pr.close();
    });
    number(r.field("top_k"), s->top_k);
    optional(r.field("expand"), s->expand, expand_spec);
    r.close();
  } else {
    const auto& t = std::get<QueryEntry::Text>(e.node);
    Record r(out, "Text");
    text(r.field("query"), t.query);
    r.field("kind") += text_recall_kind_name(t.kind);
    number(r.field("top_k"), t.top_k);
    real(r.field("k1"), t.k1);
    real(r.field("b"), t.b);
    real(r.field("ac_weight"), t.ac_weight);
    r.close();
  }
}

// Variable and Scalar use the tuple form, Property and Aggregate the struct form. Aggregate calls
// this function again for its argument, and the recursion ends at one of the other three.
void return_expr(std::string& out, const ReturnExpr& e) {
  if (const auto* v = std::get_if<ReturnExpr::Variable>(&e.node)) {
    out += "Variable(";
    text(out, v->name);
    out.push_back(')');
  } else if (const auto* s = std::get_if<ReturnExpr::Scalar>(&e.node)) {
    out += "Scalar(";
    append_expression(out, s->expr);
    out.push_back(')');
  } else if (const auto* p = std::get_if<ReturnExpr::Property>(&e.node)) {
    Record r(out, "Property");
    text(r.field("var"), p->var);
    text(r.field("field"), p->field);
    r.close();
  } else {
    const auto& a = std::get<ReturnExpr::Aggregate>(e.node);
    Record r(out, "Aggregate");
    r.field("func") += aggregate_function_name(a.func);
    // The argument is dereferenced without a check, so an aggregate must hold one. A count over
    // everything carries it as the variable "*", as the syntax tree test builds it.
    return_expr(r.field("arg"), *a.arg);
    r.close();
  }
}

void return_item(std::string& out, const ReturnItem& item) {
  Record r(out, "ReturnItem");
  optional(r.field("alias"), item.alias, text);
  return_expr(r.field("expr"), item.expr);
  flag(r.field("distinct"), item.distinct);
  r.close();
}

// Star has no content and prints its bare name. Variables wraps a list of quoted names, Items a
// list of full ReturnItem records.
void return_clause(std::string& out, const ReturnClause& clause) {
  if (std::holds_alternative<ReturnClause::Star>(clause.node)) {
    out += "Star";
  } else if (const auto* v = std::get_if<ReturnClause::Variables>(&clause.node)) {
    out += "Variables(";
    texts(out, v->names);
    out.push_back(')');
  } else {
    out += "Items(";
    list(out, std::get<ReturnClause::Items>(clause.node).items, return_item);
    out.push_back(')');
  }
}

void order_key(std::string& out, const OrderKey& key) {
  Record r(out, "OrderKey");
  append_expression(r.field("expr"), key.expr);
  flag(r.field("descending"), key.descending);
  r.close();
}

// Indexed by the enum's integer value, so the names must stand in enumerator order, starting at 0
// with no gaps: value 10 prints "Hits". A new enumerator needs its name at the matching position.
constexpr std::string_view kAlgorithmNames[] = {
    "Pagerank", "Wcc", "Degree", "LabelPropagation", "Leiden", "SaPpr",
    "Scc", "KCore", "ArticulationPoints", "TriangleCount", "Hits", "HarmonicCentrality",
};
// This table and the two below follow the same rule: position equals enumerator value.
constexpr std::string_view kAggregationNames[] = {"MaxProduct", "SumProduct", "AverageWeight"};
constexpr std::string_view kSetOperationNames[] = {"Union", "Intersect", "Except"};
constexpr std::string_view kSubsetModeNames[] = {"Induced", "Expand", "Boundary"};

void subset_scope(std::string& out, const SubsetScope& scope) {
  Record r(out, "SubsetScope");
  r.field("mode") += kSubsetModeNames[static_cast<size_t>(scope.mode)];
  r.field("direction") += direction_name(scope.direction);
  number(r.field("hops"), scope.hops);
  // None and Some([]) stay distinct here, so a scope without a label list does not look like one
  // with an empty list.
  optional(r.field("labels"), scope.labels, texts);
  r.close();
}

// Visitor with one call operator per step alternative. std::visit has to accept each alternative,
// so a step kind without a matching overload stops the build, whereas the std::get_if chains above
// would only throw at run time.
struct StepWriter {
  std::string& out;

  void operator()(const PipelineStep::With& s) {
    Record r(out, "With");
    list(r.field("items"), s.items, [](std::string& o, const WithItem& item) {
      Record ir(o, "WithItem");
      text(ir.field("alias"), item.alias);
      append_expression(ir.field("expr"), item.expr);
      ir.close();
    });
    r.close();
  }
  void operator()(const PipelineStep::Expand& s) {
    Record r(out, "Expand");
    text(r.field("input"), s.input);
    expand_spec(r.field("spec"), s.spec);
    text(r.field("output"), s.output);
    r.close();
  }
  void operator()(const PipelineStep::Where& s) {
    Record r(out, "Where");
    append_predicate(r.field("predicate"), s.predicate);
    r.close();
  }
  // The clause is nested as its own record: Rank { clause: RankClause { .. } }.
  void operator()(const PipelineStep::Rank& s) {
    Record r(out, "Rank");
    rank_clause(r.field("clause"), s.clause);
    r.close();
  }
  void operator()(const PipelineStep::Diversify& s) {
    Record r(out, "Diversify");
    text(r.field("input"), s.input);
    number(r.field("top_k"), s.top_k);
    real(r.field("quality_weight"), s.quality_weight);
    text(r.field("output"), s.output);
    r.close();
  }
  void operator()(const PipelineStep::Residual& s) {
    Record r(out, "Residual");
    text(r.field("input"), s.input);
    reals(r.field("vector"), s.vector);
    number(r.field("top_k"), s.top_k);
    real(r.field("lambda"), s.lambda);
    real(r.field("threshold"), s.threshold);
    number(r.field("iterations"), s.iterations);
    text(r.field("output"), s.output);
    r.close();
  }
  void operator()(const PipelineStep::Topics& s) {
    Record r(out, "Topics");
    text(r.field("input"), s.input);
    number(r.field("k"), s.k);
    number(r.field("iterations"), s.iterations);
    text(r.field("output"), s.output);
    r.close();
  }
  void operator()(const PipelineStep::SaPprConfig& s) {
    Record r(out, "SaPprConfig");
    text(r.field("input"), s.input);
    number(r.field("depth"), s.depth);
    real(r.field("alpha"), s.alpha);
    number(r.field("max_edges"), s.max_edges);
    real(r.field("min_weight"), s.min_weight);
    optional(r.field("labels"), s.labels, texts);
    text(r.field("output"), s.output);
    r.close();
  }
  void operator()(const PipelineStep::GraphAlgorithm& s) {
    Record r(out, "GraphAlgorithm");
    r.field("algorithm") += kAlgorithmNames[static_cast<size_t>(s.algorithm)];
    text(r.field("input"), s.input);
    subset_scope(r.field("scope"), s.scope);
    optional(r.field("label"), s.label, text);
    text(r.field("output"), s.output);
    r.close();
  }
  void operator()(const PipelineStep::AllPaths& s) {
    Record r(out, "AllPaths");
    text(r.field("input"), s.input);
    numbers(r.field("targets"), s.targets);
    number(r.field("max_depth"), s.max_depth);
    number(r.field("max_paths"), s.max_paths);
    r.field("aggregation") += kAggregationNames[static_cast<size_t>(s.aggregation)];
    optional(r.field("labels"), s.labels, texts);
    numbers(r.field("avoid"), s.avoid);
    text(r.field("output"), s.output);
    r.close();
  }
  // Common body for step types that have exactly these four fields. The record name is passed in
  // because the template cannot derive it from the type.
  template <class Paths>
  void paths(std::string_view name, const Paths& s) {
    Record r(out, name);
    text(r.field("input"), s.input);
    numbers(r.field("targets"), s.targets);
    optional(r.field("label"), s.label, text);
    text(r.field("output"), s.output);
    r.close();
  }
  void operator()(const PipelineStep::ShortestPaths& s) { paths("ShortestPaths", s); }
  void operator()(const PipelineStep::WeightedPaths& s) { paths("WeightedPaths", s); }
  // Carries k between targets and label, so it cannot go through paths() without losing that
  // field.
  void operator()(const PipelineStep::YenPaths& s) {
    Record r(out, "YenPaths");
    text(r.field("input"), s.input);
    numbers(r.field("targets"), s.targets);
    number(r.field("k"), s.k);
    optional(r.field("label"), s.label, text);
    text(r.field("output"), s.output);
    r.close();
  }
  void operator()(const PipelineStep::NodeSimilarity& s) {
    Record r(out, "NodeSimilarity");
    text(r.field("input"), s.input);
    number(r.field("top_k"), s.top_k);
    real(r.field("cutoff"), s.cutoff);
    optional(r.field("label"), s.label, text);
    text(r.field("output"), s.output);
    r.close();
  }
  void operator()(const PipelineStep::SetOperation& s) {
    Record r(out, "SetOperation");
    r.field("op") += kSetOperationNames[static_cast<size_t>(s.op)];
    text(r.field("input"), s.input);
    numbers(r.field("ids"), s.ids);
    text(r.field("output"), s.output);
    r.close();
  }
  void operator()(const PipelineStep::Iterate& s) {
    Record r(out, "Iterate");
    text(r.field("input"), s.input);
    expand_spec(r.field("spec"), s.spec);
    number(r.field("max_iterations"), s.max_iterations);
    flag(r.field("fixed"), s.fixed);
    text(r.field("output"), s.output);
    r.close();
  }
};

// Wraps the visitor in a plain function, so that statement() can pass it to list() for each
// pipeline step.
void step(std::string& out, const PipelineStep& s) { std::visit(StepWriter{out}, s.node); }

}  // namespace

// Defined outside the unnamed namespace to be callable from other files. A step printed alone
// reads the same as within a statement, since both go through step().
std::string print_step(const PipelineStep& s) {
  std::string out;
  step(out, s);
  return out;
}

namespace {

void json(std::string& out, const Json& value) { json_dump_append(out, value); }

// Declared ahead because print_command uses it before its definition. The unnamed namespace blocks
// of one translation unit are the same namespace, so the later definition matches this
// declaration.
void statement(std::string& out, const QueryStatement& s);

// Works like StepWriter, for the mutation actions: a new alternative needs an overload before the
// file compiles.
struct ActionWriter {
  std::string& out;

  void operator()(const MutationAction::Create& a) {
    Record r(out, "Create");
    list(r.field("nodes"), a.nodes, [](std::string& o, const CreateNode& n) {
      Record nr(o, "CreateNode");
      text(nr.field("variable"), n.variable);
      json(nr.field("properties"), n.properties);
      nr.close();
    });
    list(r.field("edges"), a.edges, [](std::string& o, const CreateEdge& e) {
      Record er(o, "CreateEdge");
      text(er.field("source"), e.source);
      text(er.field("target"), e.target);
      text(er.field("label"), e.label);
      real(er.field("weight"), e.weight);
      er.close();
    });
    r.close();
  }
  // Assigned values are written as JSON, while SetVector below prints its components as floats.
  void operator()(const MutationAction::Set& a) {
    Record r(out, "Set");
    list(r.field("assignments"), a.assignments, [](std::string& o, const SetAssignment& s) {
      Record sr(o, "SetAssignment");
      text(sr.field("variable"), s.variable);
      text(sr.field("field"), s.field);
      json(sr.field("value"), s.value);
      sr.close();
    });
    r.close();
  }
  void operator()(const MutationAction::SetVector& a) {
    Record r(out, "SetVector");
    text(r.field("variable"), a.variable);
    reals(r.field("vector"), a.vector);
    r.close();
  }
  void operator()(const MutationAction::Delete& a) {
    Record r(out, "Delete");
    texts(r.field("variables"), a.variables);
    flag(r.field("detach"), a.detach);
    r.close();
  }
};

}  // namespace

// A read is wrapped as Read(..) around the full statement. A mutation prints its record directly,
// with no Mutation(..) around it.
std::string print_command(const ParsedCommand& command) {
  std::string out;
  if (const auto* read = std::get_if<ParsedCommand::Read>(&command.node)) {
    out += "Read(";
    statement(out, read->statement);
    out.push_back(')');
    return out;
  }
  // Binds to the statement inside the command without copying it. std::get throws if the command
  // is neither a read nor a mutation.
  const MutationStatement& m = std::get<ParsedCommand::Mutation>(command.node).statement;
  Record r(out, "MutationStatement");
  optional(r.field("match_pattern"), m.match_pattern, path_pattern);
  optional(r.field("where_predicate"), m.where_predicate, append_predicate);
  // Building the visitor calls field() first, so "action: " is in the string before the chosen
  // overload appends its record.
  std::visit(ActionWriter{r.field("action")}, m.action.node);
  r.close();
  return out;
}

std::string print_statement(const QueryStatement& s) {
  std::string out;
  statement(out, s);
  return out;
}

namespace {

// Writes every field even when its clause is absent, so the text has the same field sequence for
// each statement: no steps give [], no where gives None.
void statement(std::string& out, const QueryStatement& s) {
  Record r(out, "QueryStatement");
  flag(r.field("explain"), s.explain);
  flag(r.field("analyze"), s.analyze);
  entry(r.field("entry"), s.entry);
  list(r.field("steps"), s.steps, step);
  optional(r.field("where"), s.where, append_predicate);
  optional(r.field("rank"), s.rank, rank_clause);
  return_clause(r.field("return_clause"), s.return_clause);
  list(r.field("order_by"), s.order_by, order_key);
  // A limit of 0 prints Some(0) and a missing one None, so the two cannot be confused.
  optional(r.field("limit"), s.limit, number);
  optional(r.field("offset"), s.offset, number);
  r.close();
}

}  // namespace

}  // namespace zorvanedb::zql::testing
