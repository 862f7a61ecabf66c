// The debug text of a filter tree.
#include "filter/payload_filter.hpp"

namespace zorvanedb {

namespace {

// Renders a filter tree as text for debugging. debug_text starts an empty string, and append_debug
// fills it in place, calling itself for the children of And and Or. A group prints as And([child,
// child]) and a leaf as its kind, quoted field and operand, such as Exists("a", true). Both name
// tables are indexed by the enum's numeric value, so their order must follow the declarations of
// FilterKind and RangeOp.
constexpr std::string_view kKindNames[] = {"Eq",  "Ne", "Gt",     "Gte",  "Lt",  "Lte",       "Range",
                                           "TimeRange", "In", "And", "Or", "Exists", "Nin", "Size",
                                           "All", "TypeMatch", "StartsWith", "Contains"};
constexpr std::string_view kOpNames[] = {"Gt", "Gte", "Lt", "Lte"};

// Going through the JSON dump also escapes quotes inside the text, so a field name cannot be
// mistaken for the syntax around it.
void quoted(std::string& out, const std::string& text) { json_dump_append(out, Json(text)); }

void values_list(std::string& out, const std::vector<Json>& values) {
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    json_dump_append(out, values[i]);
  }
  out.push_back(']');
}

void append_debug(std::string& out, const PayloadFilter& f) {
  out += filter_kind_name(f.kind);
  out.push_back('(');
  // Groups return early because their content is the child list, not a field and operand; one
  // without children prints as And([]) or Or([]).
  if (f.kind == FilterKind::And || f.kind == FilterKind::Or) {
    out.push_back('[');
    for (size_t i = 0; i < f.children.size(); ++i) {
      if (i) out += ", ";
      append_debug(out, f.children[i]);
    }
    out += "])";
    return;
  }
  quoted(out, f.field);
  out += ", ";
  switch (f.kind) {
    case FilterKind::Eq:
    case FilterKind::Ne: json_dump_append(out, f.value); break;
    case FilterKind::Gt:
    case FilterKind::Gte:
    case FilterKind::Lt:
    case FilterKind::Lte: format_f64_append(out, f.bound); break;
    case FilterKind::Range:
      out += range_op_name(f.op);
      // The tag keeps a number apart from a string: Gte 5 on "a" gives Range("a", Gte, Number(5)).
      if (f.range.kind == RangeValue::Kind::Number) {
        out += ", Number(";
        json_dump_append(out, f.range.number);
      } else {
        out += ", String(";
        quoted(out, f.range.text);
      }
      out.push_back(')');
      break;
    case FilterKind::TimeRange:
      out += range_op_name(f.op);
      out += ", ";
      out += std::to_string(f.instant);
      break;
    case FilterKind::In:
    case FilterKind::Nin:
    case FilterKind::All: values_list(out, f.values); break;
    case FilterKind::Exists: out += f.wanted ? "true" : "false"; break;
    case FilterKind::Size: out += std::to_string(f.size); break;
    case FilterKind::TypeMatch:
    case FilterKind::StartsWith:
    case FilterKind::Contains: quoted(out, f.text); break;
    case FilterKind::And:
    case FilterKind::Or: break;
  }
  out.push_back(')');
}

}  // namespace

std::string_view filter_kind_name(FilterKind kind) {
  const auto i = static_cast<size_t>(kind);
  // The bounds check turns a value past the table into "Unknown" instead of reading beyond its
  // end.
  return i < std::size(kKindNames) ? kKindNames[i] : std::string_view("Unknown");
}

std::string_view range_op_name(RangeOp op) {
  const auto i = static_cast<size_t>(op);
  return i < std::size(kOpNames) ? kOpNames[i] : std::string_view("Unknown");
}

std::string PayloadFilter::debug_text() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

}  // namespace zorvanedb
