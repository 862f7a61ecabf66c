// A plain reference for payload filter evaluation, for differential tests:
// the verdict of PayloadFilter::matches computed the simplest way (the
// field found by the object's own search, every leaf kind written out
// directly, dates read by a straightforward character-by-character parser).
// The evaluator's shortcuts (remembered member positions, key lengths
// compared before bytes, fixed-position date reading) must agree with it on
// every payload and filter.
#pragma once

#include "common/json.hpp"
#include "filter/payload_filter.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb::filter_reference {

// ---- dates ------------------------------------------------------------------------

inline bool read_digits(std::string_view text, size_t& pos, int n, int64_t& out) {
  // The length is checked before text[pos + i] is read. Both pos and out change only on success,
  // so a failed call leaves them as they were. For "2024-05" with pos 5 and n 2, out becomes 5 and
  // pos 7.
  if (pos + n > text.size()) return false;
  int64_t v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Steps over one required separator. The end of the text counts as a mismatch, and pos stays put
// unless c was found.
inline bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// m must be 1 to 12 because it indexes kDays; parse_time tests the month earlier in the same
// condition. February has 28 days in 1900 and 29 in 2000.
inline int64_t days_in_month(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Counts days from 1970-01-01 in the proleptic Gregorian calendar. Years are shifted to start in
// March, so a leap day falls at the end and needs no special case. 1970-01-01 becomes year 1969
// with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
inline int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is lowered by 399 first. January of year 0
  // has y = -1, which gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// RFC 3339 to nanoseconds since the epoch, read left to right.
inline std::optional<int64_t> parse_time(std::string_view text) {
  // The helpers below move this one cursor, so the order of the calls is the grammar itself.
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is accepted for leap seconds and simply added, so 23:59:60 gives the same instant as
  // 00:00:00 of the next day.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is truncated, not rounded.
      if (digits < 9) fraction = fraction * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" is 5 with one digit, and eight
    // multiplications make it 500000000.
    for (int i = digits; i < 9; ++i) fraction *= 10;
  }
  int64_t offset = 0;
  // The zone is mandatory; a time without one names no instant.
  if (pos >= text.size()) return std::nullopt;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    int64_t oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The offset is subtracted because local time runs ahead of UTC for '+':
  // 2024-01-01T00:00:00+01:00 is 2023-12-31T23:00:00Z.
  int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  int64_t nanos = fraction;
  // Moves one second into nanos without changing the sum, so the product below does not overflow
  // for instants close to INT64_MIN. The smallest one is second -9223372037 plus 145224192 ns; it
  // becomes -9223372036 s and -854775808 ns, which adds up to exactly INT64_MIN.
  if (seconds < 0) {
    seconds += 1;
    nanos -= 1'000'000'000;
  }
  int64_t scaled, result;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &scaled)) return std::nullopt;
  if (__builtin_add_overflow(scaled, nanos, &result)) return std::nullopt;
  return result;
}

// ---- values -----------------------------------------------------------------------

inline double as_double(const Json& number) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values;
  // 18446744073709551615 read as int64_t would turn into -1.
  if (number.is_number_unsigned()) return static_cast<double>(number.get<uint64_t>());
  if (number.is_number_integer()) return static_cast<double>(number.get<int64_t>());
  return number.get<double>();
}

// Maps a double to an integer that sorts in IEEE total order. Flipping the lower 63 bits of
// negatives reverses their order, so -0.0 becomes -1 and sorts just below +0.0, which is 0.
inline int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<int64_t>(x);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Two integers compare exactly, since 9007199254740992 and 9007199254740993 would be equal as
// doubles. Once a float is involved, both sides go through as_double and the total order, so
// integer 0 is above -0.0.
inline int compare_numbers(const Json& x, const Json& y) {
  if (x.is_number_integer() && y.is_number_integer()) {
    const bool xu = x.is_number_unsigned(), yu = y.is_number_unsigned();
    if (xu && yu) return three_way(x.get<uint64_t>(), y.get<uint64_t>());
    if (!xu && !yu) return three_way(x.get<int64_t>(), y.get<int64_t>());
    if (xu) {
      const int64_t s = y.get<int64_t>();
      // A negative value is below any unsigned one and must be caught before the cast, which would
      // wrap it to a huge number.
      return s < 0 ? 1 : three_way(x.get<uint64_t>(), static_cast<uint64_t>(s));
    }
    const int64_t s = x.get<int64_t>();
    return s < 0 ? -1 : three_way(static_cast<uint64_t>(s), y.get<uint64_t>());
  }
  return three_way(total_order_key(as_double(x)), total_order_key(as_double(y)));
}

// c is the sign of the payload value compared with the bound, in that order.
inline bool apply(RangeOp op, int c) {
  switch (op) {
    case RangeOp::Gt: return c > 0;
    case RangeOp::Gte: return c >= 0;
    case RangeOp::Lt: return c < 0;
    case RangeOp::Lte: return c <= 0;
  }
  return false;
}

// An empty list gives false, so In then fails and Nin holds.
inline bool equals_any(const Json& x, const std::vector<Json>& values) {
  for (const Json& v : values) {
    if (json_strict_equal(x, v)) return true;
  }
  return false;
}

inline std::string_view type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number";
  return "";
}

// Expects a field that is present; matches settles the absent case beforehand.
inline bool leaf_holds(const PayloadFilter& f, const Json& x) {
  switch (f.kind) {
    case FilterKind::Eq: return json_strict_equal(x, f.value);
    case FilterKind::Ne: return !json_strict_equal(x, f.value);
    // Plain double comparison, unlike Range: -0.0 is not below 0.0 here, and a NaN bound makes all
    // four kinds false.
    case FilterKind::Gt: return x.is_number() && as_double(x) > f.bound;
    case FilterKind::Gte: return x.is_number() && as_double(x) >= f.bound;
    case FilterKind::Lt: return x.is_number() && as_double(x) < f.bound;
    case FilterKind::Lte: return x.is_number() && as_double(x) <= f.bound;
    case FilterKind::Range:
      if (f.range.kind == RangeValue::Kind::Number) return x.is_number() && apply(f.op, compare_numbers(x, f.range.number));
      // std::string compares bytes as unsigned, so "é" sorts after "b", and a prefix sorts before
      // the longer text.
      return x.is_string() && apply(f.op, x.get_ref<const std::string&>().compare(f.range.text));
    case FilterKind::TimeRange: {
      if (!x.is_string()) return false;
      const auto t = parse_time(x.get_ref<const std::string&>());
      return t && apply(f.op, three_way(*t, f.instant));
    }
    case FilterKind::In: return equals_any(x, f.values);
    case FilterKind::Nin: return !equals_any(x, f.values);
    case FilterKind::Exists: return f.wanted;
    case FilterKind::Size: return x.is_array() && x.size() == f.size;
    // Order and extra elements do not matter, and one element can satisfy repeated wanted values.
    // With no wanted values any array passes, but a non-array still fails.
    case FilterKind::All:
      if (!x.is_array()) return false;
      for (const Json& wanted : f.values) {
        bool found = false;
        for (const Json& e : x) found = found || json_strict_equal(e, wanted);
        if (!found) return false;
      }
      return true;
    case FilterKind::TypeMatch: return type_name(x) == f.text;
    case FilterKind::StartsWith: return x.is_string() && x.get_ref<const std::string&>().starts_with(f.text);
    case FilterKind::Contains:
      return x.is_string() && x.get_ref<const std::string&>().find(f.text) != std::string::npos;
    case FilterKind::And:
    case FilterKind::Or: break;
  }
  return false;
}

// The verdict PayloadFilter::matches must give.
inline bool matches(const PayloadFilter& f, const Json& payload) {
  // Groups are resolved before the payload's type is looked at, so an empty And holds even on a
  // string. An empty Or holds on nothing.
  if (f.kind == FilterKind::And) {
    for (const PayloadFilter& child : f.children) {
      if (!matches(child, payload)) return false;
    }
    return true;
  }
  if (f.kind == FilterKind::Or) {
    for (const PayloadFilter& child : f.children) {
      if (matches(child, payload)) return true;
    }
    return false;
  }
  // Stays null both for a payload that is no object and for an object without the field, so the
  // two get the same verdict.
  const Json* x = nullptr;
  if (payload.is_object()) {
    const auto& object = payload.get_ref<const Json::object_t&>();
    const auto it = object.find(f.field);
    if (it != object.end()) x = &it->second;
  }
  if (x == nullptr) return f.kind == FilterKind::Ne || f.kind == FilterKind::Nin || (f.kind == FilterKind::Exists && !f.wanted);
  return leaf_holds(f, *x);
}

}  // namespace zorvanedb::filter_reference
