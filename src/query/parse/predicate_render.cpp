/*
 * Turns predicate and expression trees into text by appending to one string that the caller owns.
 * append_expression and append_predicate visit a node with a writer that holds only a reference to
 * that string, and the writers call these functions again for child nodes, so the text nests
 * exactly as the tree does. Predicates reach expressions through Compare. The append functions
 * keep what the string already holds, while the render functions start from an empty one.
 */
#include "query/parse/predicate_render.hpp"

#include "query/parse/debug_float.hpp"
#include "query/parse/filter_render.hpp"
#include "query/parse/quoted_text.hpp"

#include <charconv>

namespace zorvanedb::zql {

namespace {

// Name { var: "v" }
void var_node(std::string& out, std::string_view name, const std::string& var) {
  out += name;
  out += " { var: ";
  append_quoted_text(out, var);
  out += " }";
}

// std::visit needs a call operator for each alternative of the node, so a new expression variant
// without a matching overload here does not compile.
struct ExpressionWriter {
  std::string& out;

  void operator()(const Expression::Variable& v) {
    out += "Variable(";
    append_quoted_text(out, v.name);
    out.push_back(')');
  }
  void operator()(const Expression::Parameter& p) {
    out += "Parameter(";
    append_quoted_text(out, p.name);
    out.push_back(')');
  }
  void operator()(const Expression::Binary& b) {
    out += "Binary { left: ";
    append_expression(out, *b.left);
    out += ", op: ";
    out += binary_op_name(b.op);
    out += ", right: ";
    append_expression(out, *b.right);
    out += " }";
  }
  void operator()(const Expression::Coalesce& c) {
    out += "Coalesce([";
    for (size_t i = 0; i < c.exprs.size(); ++i) {
      // The separator goes before each element except the first, so an empty list gives
      // Coalesce([]) and two elements give Coalesce([a, b]).
      if (i) out += ", ";
      append_expression(out, c.exprs[i]);
    }
    out += "])";
  }
  void operator()(const Expression::IsNull& n) {
    out += "IsNull { expr: ";
    append_expression(out, *n.expr);
    out += n.negated ? ", negated: true }" : ", negated: false }";
  }
  void operator()(const Expression::Property& p) {
    out += "Property { var: ";
    append_quoted_text(out, p.var);
    out += ", field: ";
    append_quoted_text(out, p.field);
    out += " }";
  }
  void operator()(const Expression::GraphMetric& m) {
    out += "GraphMetric { var: ";
    append_quoted_text(out, m.var);
    out += ", metric: ";
    append_quoted_text(out, m.metric);
    out += " }";
  }
  // One overload serves the whole RowValue family: the tag is known only as a template argument,
  // and it selects the printed name.
  template <int Tag>
  void operator()(const Expression::RowValue<Tag>& r) {
    var_node(out, expression_variant_name(Tag), r.var);
  }
  void operator()(const Expression::Literal& l) {
    out += "Literal(";
    append_param_value(out, l.value);
    out.push_back(')');
  }
};

struct PredicateWriter {
  std::string& out;

  void operator()(const Predicate::Compare& c) {
    out += "Compare { left: ";
    append_expression(out, c.left);
    out += ", op: ";
    out += compare_op_name(c.op);
    out += ", right: ";
    append_expression(out, c.right);
    out += " }";
  }
  void operator()(const Predicate::DocFilter& d) {
    out += "DocFilter { var: ";
    if (d.var) {
      out += "Some(";
      append_quoted_text(out, *d.var);
      out.push_back(')');
    } else {
      out += "None";
    }
    out += ", filter: ";
    // The filter is dereferenced unconditionally, so unlike var it must be present.
    render_payload_filter(out, *d.filter);
    out += " }";
  }
  void operator()(const Predicate::And& a) { pair("And(", *a.left, *a.right); }
  void operator()(const Predicate::Or& o) { pair("Or(", *o.left, *o.right); }
  void operator()(const Predicate::Not& n) {
    out += "Not(";
    append_predicate(out, *n.inner);
    out.push_back(')');
  }

  // Each node closes its own parenthesis, so an And over an Or needs no precedence rules:
  // And(Or(a, b), c).
  void pair(std::string_view open, const Predicate& left, const Predicate& right) {
    out += open;
    append_predicate(out, left);
    out += ", ";
    append_predicate(out, right);
    out.push_back(')');
  }
};

}  // namespace

void append_param_value(std::string& out, const ParamValue& value) {
  // kind() must agree with the alternative held in value, since std::get throws on a mismatch.
  // There is no default case, so a kind without one would append nothing.
  switch (value.kind()) {
    case ParamValue::Kind::Int: {
      // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room. It writes no terminator, hence the append up to r.ptr.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(value.value));
      out += "Int(";
      out.append(buf, r.ptr);
      out.push_back(')');
      break;
    }
    case ParamValue::Kind::Float:
      out += "Float(";
      append_debug_f64(out, std::get<double>(value.value));
      out.push_back(')');
      break;
    case ParamValue::Kind::Str:
      out += "Str(";
      append_quoted_text(out, std::get<std::string>(value.value));
      out.push_back(')');
      break;
    case ParamValue::Kind::Bool: out += std::get<bool>(value.value) ? "Bool(true)" : "Bool(false)"; break;
    case ParamValue::Kind::Null: out += "Null"; break;
  }
}

void append_expression(std::string& out, const Expression& expression) {
  std::visit(ExpressionWriter{out}, expression.node);
}

void append_predicate(std::string& out, const Predicate& predicate) {
  std::visit(PredicateWriter{out}, predicate.node);
}

std::string render_expression(const Expression& expression) {
  std::string out;
  append_expression(out, expression);
  return out;
}

std::string render_predicate(const Predicate& predicate) {
  std::string out;
  append_predicate(out, predicate);
  return out;
}

}  // namespace zorvanedb::zql
