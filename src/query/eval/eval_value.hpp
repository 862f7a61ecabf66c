// EvalValue: the runtime value of ZQL expressions, and the value operations
// every evaluator shares: arithmetic, comparison, the ORDER BY order and the
// conversions from and to JSON.
//
// Rules
// - Arithmetic yields Float or Null: an operand that is not Int or Float, a
//   divisor whose magnitude is at most 2^-52 (or NaN) and an infinite or NaN
//   result give Null; 1 + 2 is Float 3.0.
// - Comparison: Int with Int exactly; a number with a Float by f64 value,
//   Eq and Ne with the absolute tolerance 2^-52 (neither holds with a NaN);
//   texts bytewise; Bool only by Eq and Ne; every other pair is false for
//   every operator, Ne included (null != x and 1 != '1' are false).
// - order_values: the ordering of ORDER BY as a relation (numbers, texts,
//   Null last, everything else equal). It is not a strict weak order (1, 'a'
//   and 0 are pairwise equal while 0 < 1), so nothing sorts with it; sorts
//   use sort_compare, a total order that keeps every strict relation of
//   order_values: numbers by exact value (an Int and a Float compared as
//   real numbers, NaN after every other number), then texts bytewise, then
//   Bool and IdList (all equal), then Null.
// - Unsigned integers above 2^63 - 1 (payload numbers, node ids, unsigned
//   row columns) read as the nearest Float, never as a negative Int.
//
// Threading: values are plain data; all functions are pure.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"
#include "query/parse/expression.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvanedb::zql {

class EvalValue {
 public:
  // Variant order is fixed: it is the order the evaluation rules list.
  enum class Kind : uint8_t { Int = 0, Float = 1, Str = 2, Bool = 3, IdList = 4, Null = 5 };

  EvalValue() : v_(std::monostate{}) {}
  static EvalValue integer(int64_t v) { return EvalValue(std::in_place_index<0>, v); }
  static EvalValue real(double v) { return EvalValue(std::in_place_index<1>, v); }
  static EvalValue text(std::string v) { return EvalValue(std::in_place_index<2>, std::move(v)); }
  static EvalValue boolean(bool v) { return EvalValue(std::in_place_index<3>, v); }
  static EvalValue ids(std::vector<NodeId> v) { return EvalValue(std::in_place_index<4>, std::move(v)); }
  static EvalValue null() { return EvalValue(); }
  // Int when it fits a signed 64-bit integer, else the nearest Float.
  static EvalValue unsigned_integer(uint64_t v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::Float; }
  int64_t as_int() const { return std::get<0>(v_); }
  double as_float() const { return std::get<1>(v_); }
  const std::string& as_str() const { return std::get<2>(v_); }
  std::string& as_str() { return std::get<2>(v_); }
  bool as_bool() const { return std::get<3>(v_); }
  const std::vector<NodeId>& as_ids() const { return std::get<4>(v_); }
  std::vector<NodeId>& as_ids() { return std::get<4>(v_); }
  // A number as f64 (an Int to the nearest f64). Only for numbers.
  double to_f64() const { return kind() == Kind::Int ? static_cast<double>(as_int()) : as_float(); }

  friend bool operator==(const EvalValue&, const EvalValue&) = default;

 private:
  template <size_t I, class V>
  EvalValue(std::in_place_index_t<I> i, V&& v) : v_(i, std::forward<V>(v)) {}

  std::variant<int64_t, double, std::string, bool, std::vector<NodeId>, std::monostate> v_;
};

// Both operands consumed; Float or Null.
EvalValue eval_binary_op(EvalValue left, BinaryOp op, EvalValue right);
bool compare_values(const EvalValue& left, CompareOp op, const EvalValue& right);

// The verdicts compare_values gives per kind pair, for callers that hold the
// plain values: Ints exactly, numbers with a Float by f64 within 2^-52 for Eq
// and Ne, texts bytewise, Bools by Eq and Ne only (any other operator false).
inline bool compare_ints(int64_t a, CompareOp op, int64_t b) {
  switch (op) {
    case CompareOp::Eq: return a == b;
    case CompareOp::Ne: return a != b;
    case CompareOp::Gt: return a > b;
    case CompareOp::Gte: return a >= b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Lte: return a <= b;
  }
  return false;
}

inline bool compare_f64(double a, CompareOp op, double b) {
  switch (op) {
    case CompareOp::Eq: return std::fabs(a - b) < 0x1p-52;
    case CompareOp::Ne: return std::fabs(a - b) >= 0x1p-52;
    case CompareOp::Gt: return a > b;
    case CompareOp::Gte: return a >= b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Lte: return a <= b;
  }
  return false;
}

inline bool compare_texts(std::string_view a, CompareOp op, std::string_view b) {
  const int c = a.compare(b);
  switch (op) {
    case CompareOp::Eq: return c == 0;
    case CompareOp::Ne: return c != 0;
    case CompareOp::Gt: return c > 0;
    case CompareOp::Gte: return c >= 0;
    case CompareOp::Lt: return c < 0;
    case CompareOp::Lte: return c <= 0;
  }
  return false;
}

inline bool compare_bools(bool a, CompareOp op, bool b) {
  if (op == CompareOp::Eq) return a == b;
  if (op == CompareOp::Ne) return a != b;
  return false;
}

enum class ValueOrder : int8_t { Less = -1, Equal = 0, Greater = 1 };
ValueOrder order_values(const EvalValue& left, const EvalValue& right);

// The total order of sorts: negative, 0 or positive.
int sort_compare(const EvalValue& left, const EvalValue& right);

// The value of a literal (or of a bound parameter).
EvalValue literal_value(const ParamValue& value);

// An integer as JSON: unsigned when not negative (the kind payloads hold).
inline Json int_to_json(int64_t v) { return v >= 0 ? Json(static_cast<uint64_t>(v)) : Json(v); }
// A float as JSON; null when not finite (no JSON value holds one).
Json float_to_json(double v);

// JSON string -> Str; unsigned integer -> Int up to 2^63 - 1, else Float;
// negative integer -> Int; float -> Float; boolean -> Bool; null, arrays and
// objects -> Null.
EvalValue json_to_eval_value(const Json& value);

// The JSON form of a value: Int -> integer (unsigned when not negative),
// Float -> float (null when not finite), Str -> string, Bool -> boolean,
// IdList -> array of unsigned integers, Null -> null.
Json eval_value_to_json(const EvalValue& value);

}  // namespace zorvanedb::zql
