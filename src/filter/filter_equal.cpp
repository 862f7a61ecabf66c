// Structural equality of filter trees.
#include "filter/payload_filter.hpp"

namespace zorvanedb {

namespace {

// Compares two filter trees by shape, without asking whether they would match the same payloads.
// operator== checks the kind first, then either the children or the field and the operand that
// kind uses. JSON operands go through json_strict_equal, and value lists must agree in length and
// order, so In lists [1, 2] and [2, 1] differ.
bool values_equal(const std::vector<Json>& a, const std::vector<Json>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!json_strict_equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool operator==(const PayloadFilter& a, const PayloadFilter& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case FilterKind::And:
    // Vector equality calls this operator again for each pair of children, so the same conditions
    // in another order compare unequal.
    case FilterKind::Or: return a.children == b.children;
    default: break;
  }
  if (a.field != b.field) return false;
  switch (a.kind) {
    case FilterKind::Eq:
    case FilterKind::Ne: return json_strict_equal(a.value, b.value);
    case FilterKind::Gt:
    case FilterKind::Gte:
    case FilterKind::Lt:
    // Plain floating-point equality: 0.0 equals -0.0, and a NaN bound makes a filter unequal even
    // to itself.
    case FilterKind::Lte: return a.bound == b.bound;
    case FilterKind::Range:
      // Both range kinds must agree before the choice below, which looks only at a's kind to pick
      // number or text.
      if (a.op != b.op || a.range.kind != b.range.kind) return false;
      return a.range.kind == RangeValue::Kind::Number ? json_strict_equal(a.range.number, b.range.number)
                                                      : a.range.text == b.range.text;
    case FilterKind::TimeRange: return a.op == b.op && a.instant == b.instant;
    case FilterKind::In:
    case FilterKind::Nin:
    case FilterKind::All: return values_equal(a.values, b.values);
    case FilterKind::Exists: return a.wanted == b.wanted;
    case FilterKind::Size: return a.size == b.size;
    case FilterKind::TypeMatch:
    case FilterKind::StartsWith:
    case FilterKind::Contains: return a.text == b.text;
    case FilterKind::And:
    case FilterKind::Or: break;
  }
  return true;
}

}  // namespace zorvanedb
