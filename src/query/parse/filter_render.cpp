/*
 * Builds the text by appending to one caller-owned string, so nested pieces need no temporaries
 * and earlier content is kept. A filter writes its kind name and a parenthesis, then either
 * recurses through the list renderer (And, Or) or writes the quoted field and the operand its kind
 * selects. JSON operands go through the value renderer, which recurses the same way for arrays and
 * objects.
 */
#include "query/parse/filter_render.hpp"

#include "query/parse/debug_float.hpp"
#include "query/parse/quoted_text.hpp"

#include <charconv>

namespace zorvanedb::zql {

namespace {

// to_chars writes no terminating NUL, so r.ptr marks the end. 24 bytes hold any 64-bit value: the
// longest, -9223372036854775808, takes 20.
template <class Int>
void append_int(std::string& out, Int value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void render_json_list(std::string& out, const std::vector<Json>& values) {
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    // The separator goes before each element but the first, so an empty list gives "[]".
    if (i) out += ", ";
    render_json_value(out, values[i]);
  }
  out.push_back(']');
}

}  // namespace

void render_json_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "Null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += "Number(";
      json_dump_append(out, value);
      out.push_back(')');
      break;
    case Json::value_t::string:
      out += "String(";
      append_quoted_text(out, value.get_ref<const std::string&>());
      out.push_back(')');
      break;
    case Json::value_t::array:
      out += "Array ";
      render_json_list(out, value.get_ref<const Json::array_t&>());
      break;
    case Json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, element] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ", ";
        first = false;
        append_quoted_text(out, key);
        out += ": ";
        render_json_value(out, element);
      }
      out.push_back('}');
      break;
    }
    default: out += "Null"; break;  // binary and discarded values never occur
  }
}

void render_payload_filter_list(std::string& out, const std::vector<PayloadFilter>& filters) {
  out.push_back('[');
  for (size_t i = 0; i < filters.size(); ++i) {
    if (i) out += ", ";
    render_payload_filter(out, filters[i]);
  }
  out.push_back(']');
}

void render_payload_filter(std::string& out, const PayloadFilter& f) {
  out += filter_kind_name(f.kind);
  out.push_back('(');
  // These two kinds print children and no field, so they close their own parenthesis and return
  // before the field is written.
  if (f.kind == FilterKind::And || f.kind == FilterKind::Or) {
    render_payload_filter_list(out, f.children);
    out.push_back(')');
    return;
  }
  append_quoted_text(out, f.field);
  out += ", ";
  switch (f.kind) {
    case FilterKind::Eq:
    case FilterKind::Ne: render_json_value(out, f.value); break;
    case FilterKind::Gt:
    case FilterKind::Gte:
    case FilterKind::Lt:
    case FilterKind::Lte: append_debug_f64(out, f.bound); break;
    case FilterKind::Range:
      out += range_op_name(f.op);
      if (f.range.kind == RangeValue::Kind::Number) {
        // The JSON renderer adds its own Number(...), so a bound of 30 reads Number(Number(30)).
        // The parenthesis opened here is closed after the branch, the filter's own at the end of
        // the function.
        out += ", Number(";
        render_json_value(out, f.range.number);
      } else {
        out += ", String(";
        append_quoted_text(out, f.range.text);
      }
      out.push_back(')');
      break;
    case FilterKind::TimeRange:
      out += range_op_name(f.op);
      out += ", ";
      append_int(out, f.instant);
      break;
    case FilterKind::In:
    case FilterKind::Nin:
    case FilterKind::All: render_json_list(out, f.values); break;
    case FilterKind::Exists: out += f.wanted ? "true" : "false"; break;
    case FilterKind::Size: append_int(out, f.size); break;
    case FilterKind::TypeMatch:
    case FilterKind::StartsWith:
    case FilterKind::Contains: append_quoted_text(out, f.text); break;
    // Not reached, since both returned above; naming them keeps the switch complete without a
    // default.
    case FilterKind::And:
    case FilterKind::Or: break;
  }
  out.push_back(')');
}

}  // namespace zorvanedb::zql
