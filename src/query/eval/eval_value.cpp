/*
 * Does arithmetic, comparison and ordering on EvalValue and converts it from and to JSON, choosing
 * the path by the kinds of the operands. Two orders live side by side: order_values compares an
 * Int with a Float after rounding the Int to f64, while sort_compare ranks values by sort_block
 * first and then compares numbers exactly. A failed operation is reported as a value, Null or
 * false, and not by an exception.
 */
#include "query/eval/eval_value.hpp"

#include <cmath>
#include <limits>

namespace zorvanedb::zql {

namespace {

// Divisors at most this large in magnitude give Null, and numbers closer
// than this are equal.
constexpr double kEpsilon = 0x1p-52;

template <class A>
int three_way(const A& a, const A& b) {
  // A NaN would come out as 0 here because both tests fail, so callers must keep NaN away.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Exact comparison of an integer with a (non-NaN) double, as real numbers.
int compare_int_double(int64_t i, double d) {
  // Every int64_t is below 2^63 and none is below -2^63, so these two tests settle infinities and
  // large doubles. They also keep the cast below in range, where it would otherwise be undefined
  // behaviour.
  if (d >= 0x1p63) return -1;
  if (d < -0x1p63) return 1;
  const double t = std::trunc(d);
  const auto ti = static_cast<int64_t>(t);
  // Comparing as integers avoids rounding i: 2^53 + 1 against 2^53 gives 1, though both are the
  // same number as f64.
  if (i != ti) return i < ti ? -1 : 1;
  const double frac = d - t;
  // With equal whole parts the fraction decides: for -2 and -2.5 it is -0.5, so the integer is the
  // greater and the result is 1.
  return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

// Exact order of two non-NaN numbers.
int compare_numbers(const EvalValue& a, const EvalValue& b) {
  using K = EvalValue::Kind;
  if (a.kind() == K::Int && b.kind() == K::Int) return three_way(a.as_int(), b.as_int());
  if (a.kind() == K::Int) return compare_int_double(a.as_int(), b.as_float());
  // The helper takes the integer first, so the swapped operands need the sign turned round.
  if (b.kind() == K::Int) return -compare_int_double(b.as_int(), a.as_float());
  return three_way(a.as_float(), b.as_float());
}

// Blocks of the sort order.
int sort_block(const EvalValue& v) {
  switch (v.kind()) {
    case EvalValue::Kind::Int: return 0;
    // NaN gets a block of its own, which keeps it out of compare_numbers and gives it a fixed
    // place in the order.
    case EvalValue::Kind::Float: return std::isnan(v.as_float()) ? 1 : 0;
    case EvalValue::Kind::Str: return 2;
    case EvalValue::Kind::Bool:
    case EvalValue::Kind::IdList: return 3;
    case EvalValue::Kind::Null: return 4;
  }
  return 4;
}

}  // namespace

EvalValue EvalValue::unsigned_integer(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return integer(static_cast<int64_t>(v));
  return real(static_cast<double>(v));
}

EvalValue eval_binary_op(EvalValue left, BinaryOp op, EvalValue right) {
  if (!left.is_number() || !right.is_number()) return EvalValue::null();
  // Ints are rounded to f64 before the operation, so beyond 2^53 the result can lose low digits:
  // 9007199254740993 + 0 is 9007199254740992.0.
  const double a = left.to_f64();
  const double b = right.to_f64();
  double r = 0;
  switch (op) {
    case BinaryOp::Add: r = a + b; break;
    case BinaryOp::Subtract: r = a - b; break;
    case BinaryOp::Multiply: r = a * b; break;
    case BinaryOp::Divide:
      if (std::isnan(b) || std::fabs(b) <= kEpsilon) return EvalValue::null();
      r = a / b;
      break;
  }
  // Overflow ends here too: 1e308 * 10 is infinite in f64 and becomes Null.
  if (!std::isfinite(r)) return EvalValue::null();
  return EvalValue::real(r);
}

bool compare_values(const EvalValue& left, CompareOp op, const EvalValue& right) {
  using K = EvalValue::Kind;
  // Must come before the general number test, which would round large Ints and call 2^53 and 2^53
  // + 1 equal.
  if (left.kind() == K::Int && right.kind() == K::Int) return compare_ints(left.as_int(), op, right.as_int());
  if (left.is_number() && right.is_number()) return compare_f64(left.to_f64(), op, right.to_f64());
  if (left.kind() == K::Str && right.kind() == K::Str) return compare_texts(left.as_str(), op, right.as_str());
  if (left.kind() == K::Bool && right.kind() == K::Bool) return compare_bools(left.as_bool(), op, right.as_bool());
  return false;
}

ValueOrder order_values(const EvalValue& left, const EvalValue& right) {
  using K = EvalValue::Kind;
  auto of = [](int c) { return c < 0 ? ValueOrder::Less : (c > 0 ? ValueOrder::Greater : ValueOrder::Equal); };
  if (left.kind() == K::Int && right.kind() == K::Int) return of(three_way(left.as_int(), right.as_int()));
  if (left.is_number() && right.is_number()) {
    const double a = left.to_f64(), b = right.to_f64();
    // A NaN is Equal to every number here, unlike in sort_compare, where it follows them.
    if (std::isnan(a) || std::isnan(b)) return ValueOrder::Equal;
    return of(three_way(a, b));
  }
  if (left.kind() == K::Str && right.kind() == K::Str) return of(left.as_str().compare(right.as_str()));
  const bool ln = left.is_null(), rn = right.is_null();
  // By this point at least one operand may be Null with any other kind beside it; Null is Greater
  // than a value and Equal to Null.
  if (ln || rn) return ln && rn ? ValueOrder::Equal : (ln ? ValueOrder::Greater : ValueOrder::Less);
  return ValueOrder::Equal;
}

int sort_compare(const EvalValue& left, const EvalValue& right) {
  const int bl = sort_block(left), br = sort_block(right);
  // Values of different blocks never reach a value comparison: 'a' against 5 is block 2 against 0,
  // so 1.
  if (bl != br) return bl < br ? -1 : 1;
  if (bl == 0) return compare_numbers(left, right);
  if (bl == 2) {
    const int c = left.as_str().compare(right.as_str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Blocks 1, 3 and 4 hold values that all tie, such as two NaNs or a Bool and an IdList.
  return 0;
}

EvalValue json_to_eval_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return EvalValue::text(value.get_ref<const std::string&>());
    case Json::value_t::number_unsigned: return EvalValue::unsigned_integer(value.get<uint64_t>());
    case Json::value_t::number_integer: return EvalValue::integer(value.get<int64_t>());
    case Json::value_t::number_float: return EvalValue::real(value.get<double>());
    case Json::value_t::boolean: return EvalValue::boolean(value.get<bool>());
    default: return EvalValue::null();
  }
}

EvalValue literal_value(const ParamValue& value) {
  switch (value.kind()) {
    // std::get throws std::bad_variant_access if kind() and the held alternative disagree, so the
    // two must stay in step.
    case ParamValue::Kind::Int: return EvalValue::integer(std::get<int64_t>(value.value));
    case ParamValue::Kind::Float: return EvalValue::real(std::get<double>(value.value));
    case ParamValue::Kind::Str: return EvalValue::text(std::get<std::string>(value.value));
    case ParamValue::Kind::Bool: return EvalValue::boolean(std::get<bool>(value.value));
    case ParamValue::Kind::Null: return EvalValue::null();
  }
  return EvalValue::null();
}

Json float_to_json(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json eval_value_to_json(const EvalValue& value) {
  switch (value.kind()) {
    case EvalValue::Kind::Int: return int_to_json(value.as_int());
    case EvalValue::Kind::Float: return float_to_json(value.as_float());
    case EvalValue::Kind::Str: return Json(value.as_str());
    case EvalValue::Kind::Bool: return Json(value.as_bool());
    case EvalValue::Kind::IdList: {
      Json arr = Json::array();
      // Filling the underlying array directly lets one reserve cover all the ids.
      auto& a = arr.get_ref<Json::array_t&>();
      a.reserve(value.as_ids().size());
      for (NodeId id : value.as_ids()) a.emplace_back(id);
      return arr;
    }
    case EvalValue::Kind::Null: return Json(nullptr);
  }
  return Json(nullptr);
}

}  // namespace zorvanedb::zql
