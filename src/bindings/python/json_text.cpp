#include "bindings/python/json_text.hpp"

#include "bindings/python/convert.hpp"
#include "common/json.hpp"
#include "index/text/text_tokenize.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace zorvanedb::py {

namespace {

using Byte = unsigned char;

// Thrown inside the conversion when it leaves a text to the full parser.
struct Decline {};

bool is_space(Byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(Byte c) { return c >= '0' && c <= '9'; }

// A str from UTF-8 bytes. Bytes Python does not accept as UTF-8 are left to
// the full parser (which refuses them); only an allocation failure raises.
PyRef unicode(std::string_view s) {
  PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (o) return PyRef::steal(o);
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PyErrSet{};
  PyErr_Clear();
  throw Decline{};
}

PyRef py_float(double d) { return check(PyFloat_FromDouble(d)); }

class TextToPy {
 public:
  explicit TextToPy(std::string_view text)
      : p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()) {}

  PyRef run() {
    PyRef v = value(0);
    skip_space();
    if (p_ != end_) throw Decline{};
    return v;
  }

 private:
  struct Member {
    size_t key_offset;  // in keys_
    size_t key_size;
    PyRef value;
  };

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  // `depth` counts the containers around the value.
  PyRef value(size_t depth) {
    skip_space();
    if (p_ == end_) throw Decline{};
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return unicode(string());
      case 't':
        literal("true");
        return PyRef::borrow(Py_True);
      case 'f':
        literal("false");
        return PyRef::borrow(Py_False);
      case 'n':
        literal("null");
        return PyRef::borrow(Py_None);
      default:
        return number();
    }
  }

  void literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        !std::equal(word.begin(), word.end(), reinterpret_cast<const char*>(p_))) {
      throw Decline{};
    }
    p_ += word.size();
  }

  // The decoded bytes of the string whose opening quote is at p_: a view of
  // the text when it has no escape, else of scratch_ (valid until the next
  // string).
  std::string_view string() {
    ++p_;
    const Byte* start = p_;
    while (p_ < end_) {
      const Byte c = *p_;
      if (c == '"') {
        std::string_view s(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
        ++p_;
        return s;
      }
      if (c == '\\') return escaped_string(start);
      if (c < 0x20) throw Decline{};
      ++p_;
    }
    throw Decline{};
  }

  std::string_view escaped_string(const Byte* start) {
    scratch_.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    while (p_ < end_) {
      const Byte c = *p_;
      if (c == '"') {
        ++p_;
        return scratch_;
      }
      if (c < 0x20) throw Decline{};
      if (c != '\\') {
        scratch_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (end_ - p_ < 2) throw Decline{};
      char plain;
      switch (p_[1]) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u':
          p_ += 2;
          append_escaped_code_point();
          continue;
        default:
          throw Decline{};
      }
      scratch_.push_back(plain);
      p_ += 2;
    }
    throw Decline{};
  }

  uint32_t hex4() {
    if (end_ - p_ < 4) throw Decline{};
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const Byte c = p_[i];
      uint32_t digit;
      if (is_digit(c)) {
        digit = c - '0';
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        digit = (c | 0x20) - 'a' + 10;
      } else {
        throw Decline{};
      }
      v = v * 16 + digit;
    }
    p_ += 4;
    return v;
  }

  // After "\u": one code point, a surrogate pair joined; a lone surrogate is
  // left to the parser (which refuses it).
  void append_escaped_code_point() {
    uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw Decline{};
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw Decline{};
      p_ += 2;
      const uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) throw Decline{};
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, static_cast<char32_t>(cp));
  }

  void digits() {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }

  // Integers keep their kind (unsigned from 0, signed below 0) unless they
  // do not fit 64 bits; "-0" is the float -0.0; then the kinds as Python
  // sees them (unsigned above 2^63-1 as floats).
  PyRef number() {
    const Byte* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) throw Decline{};
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      throw Decline{};
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) throw Decline{};
      digits();
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) throw Decline{};
      digits();
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integral) {
      if (!negative) {
        uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc()) {
          if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return py_float(static_cast<double>(u));
          }
          return check(PyLong_FromUnsignedLongLong(u));
        }
      } else {
        int64_t i = 0;
        if (std::from_chars(first, last, i).ec == std::errc()) {
          if (i == 0) return py_float(-0.0);
          return check(PyLong_FromLongLong(i));
        }
      }
      // Beyond 64 bits: read as a float, like any other number.
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    // Overflow and underflow are left to the parser, which decides them.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) throw Decline{};
    return py_float(d);
  }

  // At an opening bracket: steps over it; true (and over the closing one)
  // when the container is empty.
  bool open_empty(size_t depth, Byte close) {
    if (depth > kMaxJsonDepth) throw Decline{};
    ++p_;
    skip_space();
    if (p_ == end_ || *p_ != close) return false;
    ++p_;
    return true;
  }

  // After an item: true at the closing bracket, false at a comma (either
  // stepped over).
  bool item_ends(Byte close) {
    skip_space();
    if (p_ == end_) throw Decline{};
    const Byte c = *p_++;
    if (c == close) return true;
    if (c != ',') throw Decline{};
    return false;
  }

  PyRef array(size_t depth) {
    if (open_empty(depth, ']')) return check(PyList_New(0));
    const size_t base = items_.size();
    do {
      items_.push_back(value(depth));
    } while (!item_ends(']'));
    const size_t n = items_.size() - base;
    PyRef list = check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (size_t i = 0; i < n; ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items_[base + i].release());  // steals
    }
    items_.resize(base);
    return list;
  }

  std::string_view key_of(const Member& m) const { return std::string_view(keys_).substr(m.key_offset, m.key_size); }

  PyRef object(size_t depth) {
    if (open_empty(depth, '}')) return check(PyDict_New());
    const size_t base = members_.size();
    const size_t keys_base = keys_.size();
    do {
      skip_space();
      if (p_ == end_ || *p_ != '"') throw Decline{};
      const std::string_view key = string();
      const size_t offset = keys_.size();
      keys_.append(key);  // before the value, which may reuse scratch_
      skip_space();
      if (p_ == end_ || *p_ != ':') throw Decline{};
      ++p_;
      PyRef v = value(depth);
      members_.push_back({offset, key.size(), std::move(v)});
    } while (!item_ends('}'));
    // The value's order: keys ascending by bytes, a later duplicate key
    // replacing an earlier one. The store writes its keys sorted, so the
    // sort is rarely needed.
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    const auto last = members_.end();
    const auto by_key = [this](const Member& a, const Member& b) { return key_of(a) < key_of(b); };
    if (!std::is_sorted(first, last, by_key)) std::stable_sort(first, last, by_key);
    PyRef dict = check(PyDict_New());
    for (auto it = first; it != last; ++it) {
      if (it + 1 != last && key_of(*it) == key_of(*(it + 1))) continue;
      PyRef key = unicode(key_of(*it));
      if (PyDict_SetItem(dict.get(), key.get(), it->value.get()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PyErrSet{};
        PyErr_Clear();
        throw Decline{};
      }
    }
    members_.erase(first, last);
    keys_.resize(keys_base);
    return dict;
  }

  const Byte* p_;
  const Byte* end_;
  std::string scratch_;
  // Open arrays' items and open objects' members, innermost last.
  std::vector<PyRef> items_;
  std::vector<Member> members_;
  std::string keys_;
};

}  // namespace

PyRef json_text_to_py(std::string_view text) {
  try {
    return TextToPy(text).run();
  } catch (const Decline&) {
    return {};
  }
}

PyRef payload_text_to_py(std::string_view text) {
  if (PyRef v = json_text_to_py(text)) return v;
  JsonParseResult parsed = json_parse(text, kMaxJsonDepth);
  if (parsed.status != JsonParseStatus::Ok) return {};
  return json_to_py(parsed.value);
}

}  // namespace zorvanedb::py
