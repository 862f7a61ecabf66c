#include "common/json.hpp"

#include "common/shortest_digits.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorvanedb {

namespace {

// ---- parsing ------------------------------------------------------------------

// Line and column (both from 1) of a byte offset, for messages about bytes the
// library never gets to see.
std::string position_text(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

// Builds the value from the events of the library's iterative event parser.
// The parser keeps its own nesting state in a heap vector and this builder
// keeps a stack of open containers, so no input recurses on the call stack.
// A container that would open beyond the depth limit stops the parse at once,
// before anything deeper is read.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(std::string_view text, Json& root, size_t max_depth)
      : text_(text), root_(root), max_depth_(max_depth) {}

  bool null() { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return place(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) {
    // The parser reports a signed integer only for text with a minus sign, so
    // 0 here is the text "-0": kept as the float negative zero, since signed
    // integers stand for negative values only.
    if (v == 0) return place(Json(-0.0)) != nullptr;
    return place(Json(v)) != nullptr;
  }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {
    return place(Json(v)) != nullptr;
  }
  bool string(Json::string_t& v) { return place(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t& /*v*/) { return false; }  // never produced by JSON text

  bool start_object(size_t /*len*/) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    // Members were appended as read; sorting once here keeps a large object
    // linear to build and lets a later duplicate replace the earlier one.
    open_.back()->get_ref<Json::object_t&>().settle();
    open_.pop_back();
    return true;
  }
  bool start_array(size_t /*len*/) { return open(Json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(size_t position, const std::string& /*last_token*/,
                   const Json::exception& ex) {
    // The library's texts start with an "[json.exception....] " tag that
    // names it; callers only need the description with line and column,
    // which a few texts (number overflow) lack.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    if (what.find(" at line ") == std::string_view::npos) {
      message_ = "parse error at " + position_text(text_, std::min(position, text_.size())) + ": ";
    }
    message_.append(what);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::string& message() { return message_; }

 private:
  bool open(Json&& container) {
    if (open_.size() >= max_depth_) {
      too_deep_ = true;
      message_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }

  // Stores a value at the current position and returns where it now lives.
  // Pointers to the open containers stay valid: a container only grows while
  // it is the innermost open one, and an object is sorted only once closed.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = open_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& obj = top->get_ref<Json::object_t&>();
    // A later duplicate key replaces the earlier value (when the object is
    // settled at its end).
    Json* placed = &obj.append_unordered(std::move(key_), std::move(v));
    key_.clear();
    return placed;
  }

  std::string_view text_;
  Json& root_;
  size_t max_depth_;
  std::vector<Json*> open_;
  std::string key_;
  std::string message_;
  bool too_deep_ = false;
};

// ---- writing ------------------------------------------------------------------

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_escaped(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run_start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run_start, i - run_start);
    run_start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(s, run_start, s.size() - run_start);
  out.push_back('"');
}

void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_unsigned: append_u64(out, v.get<Json::number_unsigned_t>()); break;
    case Json::value_t::number_integer: append_i64(out, v.get<Json::number_integer_t>()); break;
    case Json::value_t::number_float: format_f64_append(out, v.get<double>()); break;
    case Json::value_t::string: append_escaped(out, v.get_ref<const Json::string_t&>()); break;
    default: out += "null"; break;  // null; binary and discarded never occur
  }
}

// The two kinds of integer are one kind of value: a signed integer holds only
// negative values, but compare mathematically in case one ever holds more.
bool integers_equal(const Json& a, const Json& b) {
  bool a_unsigned = a.is_number_unsigned();
  bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) {
    return a.get<Json::number_unsigned_t>() == b.get<Json::number_unsigned_t>();
  }
  if (!a_unsigned && !b_unsigned) {
    return a.get<Json::number_integer_t>() == b.get<Json::number_integer_t>();
  }
  const Json& s = a_unsigned ? b : a;
  const Json& u = a_unsigned ? a : b;
  int64_t sv = s.get<Json::number_integer_t>();
  return sv >= 0 && static_cast<uint64_t>(sv) == u.get<Json::number_unsigned_t>();
}

}  // namespace

JsonParseResult json_parse(std::string_view text, size_t max_depth) {
  JsonParseResult result;
  // The library stops at a NUL byte as if the text ended there and skips a
  // leading byte order mark; neither is JSON, so both are refused here.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    result.status = JsonParseStatus::Syntax;
    result.message = "parse error at " + position_text(text, nul) + ": unexpected NUL byte";
    return result;
  }
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    result.status = JsonParseStatus::Syntax;
    result.message = "parse error at line 1, column 1: unexpected byte order mark";
    return result;
  }

  DepthLimitedBuilder builder(text, result.value, max_depth);
  const char* begin = text.data();
  const char* end = begin + text.size();
  bool ok = Json::sax_parse(begin, end, &builder, Json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    result.status = builder.too_deep() ? JsonParseStatus::TooDeep : JsonParseStatus::Syntax;
    result.message = std::move(builder.message());
    result.value = Json();  // drop the partial value
  }
  return result;
}

size_t json_depth(const Json& value) {
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> todo;
  todo.emplace_back(&value, 0);
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_array()) {
      ++depth;
      for (const Json& child : v->get_ref<const Json::array_t&>()) todo.emplace_back(&child, depth);
    } else if (v->is_object()) {
      ++depth;
      for (const auto& [k, child] : v->get_ref<const Json::object_t&>()) todo.emplace_back(&child, depth);
    }
    if (depth > deepest) deepest = depth;
  }
  return deepest;
}

bool json_too_deep(const Json& value) {
  if (!value.is_structured()) return false;
  // One frame per open container; never more than the limit are open. The
  // frames are constructed as they open: most values are shallow, and the
  // walk must cost them nothing like the whole stack.
  struct Frame {
    Json::const_iterator next;
    Json::const_iterator end;
  };
  static_assert(std::is_trivially_destructible_v<Frame>);
  alignas(Frame) std::byte storage[sizeof(Frame) * kMaxJsonDepth];
  Frame* const stack = reinterpret_cast<Frame*>(storage);
  size_t open = 0;
  new (&stack[open++]) Frame{value.cbegin(), value.cend()};
  while (open != 0) {
    Frame& top = stack[open - 1];
    if (top.next == top.end) {
      --open;
      continue;
    }
    const Json& child = *top.next;
    ++top.next;
    if (!child.is_structured()) continue;
    if (open == kMaxJsonDepth) return true;
    new (&stack[open++]) Frame{child.cbegin(), child.cend()};
  }
  return false;
}

bool json_strict_equal(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> todo;
  todo.emplace_back(&a, &b);
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_number_integer() && y->is_number_integer()) {
      if (!integers_equal(*x, *y)) return false;
      continue;
    }
    if (x->type() != y->type()) return false;
    switch (x->type()) {
      case Json::value_t::null:
        break;
      case Json::value_t::boolean:
        if (x->get<bool>() != y->get<bool>()) return false;
        break;
      case Json::value_t::number_float:
        if (x->get<double>() != y->get<double>()) return false;
        break;
      case Json::value_t::string:
        if (x->get_ref<const Json::string_t&>() != y->get_ref<const Json::string_t&>()) return false;
        break;
      case Json::value_t::array: {
        const auto& xa = x->get_ref<const Json::array_t&>();
        const auto& ya = y->get_ref<const Json::array_t&>();
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) todo.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Json::value_t::object: {
        const auto& xo = x->get_ref<const Json::object_t&>();
        const auto& yo = y->get_ref<const Json::object_t&>();
        if (xo.size() != yo.size()) return false;
        for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end(); ++xi, ++yi) {
          if (xi->first != yi->first) return false;
          todo.emplace_back(&xi->second, &yi->second);
        }
        break;
      }
      default:
        if (*x != *y) return false;
        break;
    }
  }
  return true;
}

std::string json_dump(const Json& value) {
  std::string out;
  json_dump_append(out, value);
  return out;
}

void json_dump_append(std::string& out, const Json& value) {
  // An explicit stack of open containers: values built in code are not bound
  // by the parser's depth limit, and writing them must not recurse either.
  struct Open {
    const Json* container;
    Json::array_t::const_iterator next_element;
    Json::object_t::const_iterator next_member;
  };
  std::vector<Open> open;
  const Json* current = &value;
  while (current != nullptr) {
    // Write the start of `current`: a whole scalar or empty container, or the
    // opening of a container whose first child becomes `current`.
    const Json* descend = nullptr;
    if (current->is_array()) {
      const auto& arr = current->get_ref<const Json::array_t&>();
      out.push_back('[');
      if (arr.empty()) {
        out.push_back(']');
      } else {
        open.push_back({current, std::next(arr.begin()), {}});
        descend = &arr.front();
      }
    } else if (current->is_object()) {
      const auto& obj = current->get_ref<const Json::object_t&>();
      out.push_back('{');
      if (obj.empty()) {
        out.push_back('}');
      } else {
        auto first = obj.begin();
        append_escaped(out, first->first);
        out.push_back(':');
        open.push_back({current, {}, std::next(first)});
        descend = &first->second;
      }
    } else {
      append_scalar(out, *current);
    }
    if (descend != nullptr) {
      current = descend;
      continue;
    }
    // `current` is complete: move to the next sibling, closing finished
    // containers on the way up.
    current = nullptr;
    while (!open.empty() && current == nullptr) {
      Open& top = open.back();
      if (top.container->is_array()) {
        if (top.next_element != top.container->get_ref<const Json::array_t&>().end()) {
          out.push_back(',');
          current = &*top.next_element++;
        } else {
          out.push_back(']');
          open.pop_back();
        }
      } else {
        if (top.next_member != top.container->get_ref<const Json::object_t&>().end()) {
          out.push_back(',');
          append_escaped(out, top.next_member->first);
          out.push_back(':');
          current = &top.next_member->second;
          ++top.next_member;
        } else {
          out.push_back('}');
          open.pop_back();
        }
      }
    }
  }
}

std::string format_f64(double value) {
  std::string out;
  format_f64_append(out, value);
  return out;
}

void format_f64_append(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const ShortestDigits d = shortest_digits(value);
  if (d.negative) out.push_back('-');
  const char* digits = d.digits;
  const int n = d.count;
  const int exp = d.exponent;

  // value = 0.d1d2...dn × 10^kk, so 10^(kk-1) <= |value| < 10^kk.
  const int kk = exp + 1;
  const int k = kk - n;
  if (k >= 0 && kk <= 16) {
    // Integral: all digits, the trailing zeros, then ".0".
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<size_t>(n - kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out.append(digits, static_cast<size_t>(n));
  } else {
    append_exponent_form(out, d);
  }
}

}  // namespace zorvanedb
