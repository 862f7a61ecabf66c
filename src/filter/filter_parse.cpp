// Building and parsing payload filter trees.
#include "filter/payload_filter.hpp"

#include "filter/rfc3339.hpp"

#include <fmt/format.h>

namespace zorvanedb {

namespace {

using ParseResult = FilterParseResult<PayloadFilter>;
using ListResult = FilterParseResult<std::vector<PayloadFilter>>;

// Sets only the kind and field; the rest keep the defaults of PayloadFilter, so each builder must
// fill in the members that its kind reads.
PayloadFilter leaf(FilterKind kind, std::string field) {
  PayloadFilter f;
  f.kind = kind;
  f.field = std::move(field);
  return f;
}

// An empty value is what makes the result test false, so callers can check it with a plain if
// before touching the value.
ParseResult failure(std::string text) { return ParseResult{std::nullopt, std::move(text)}; }

// An empty result means the name belongs to another group, which lets parse_operator go on to its
// next branch instead of failing.
std::optional<RangeOp> comparison_op(std::string_view op) {
  if (op == "$gt") return RangeOp::Gt;
  if (op == "$gte") return RangeOp::Gte;
  if (op == "$lt") return RangeOp::Lt;
  if (op == "$lte") return RangeOp::Lte;
  return std::nullopt;
}

// Time operators reuse RangeOp: $after is strict like Gt, and $beforeEq includes the instant
// itself like Lte.
std::optional<RangeOp> time_op(std::string_view op) {
  if (op == "$after") return RangeOp::Gt;
  if (op == "$afterEq") return RangeOp::Gte;
  if (op == "$before") return RangeOp::Lt;
  if (op == "$beforeEq") return RangeOp::Lte;
  return std::nullopt;
}

std::optional<FilterKind> list_kind(std::string_view op) {
  if (op == "$in") return FilterKind::In;
  if (op == "$nin") return FilterKind::Nin;
  if (op == "$all") return FilterKind::All;
  return std::nullopt;
}

// One operator entry of a field's operator object; appends its node or
// returns the error text.
std::optional<std::string> parse_operator(const std::string& field, const std::string& op, const Json& operand,
                                          std::vector<PayloadFilter>& out) {
  if (op == "$eq") {
    // Takes an operand of any JSON type. This is also how a field is compared with a whole object,
    // as in {"a": {"$eq": {"x": 1}}}, since a bare object is read as operators.
    out.push_back(PayloadFilter::eq(field, operand));
  } else if (op == "$ne") {
    out.push_back(PayloadFilter::ne(field, operand));
  } else if (auto cmp = comparison_op(op)) {
    RangeValue v;
    if (operand.is_number()) {
      v.kind = RangeValue::Kind::Number;
      // The JSON number is kept whole rather than turned into a double, so a large integer such as
      // 9007199254740993 is not rounded.
      v.number = operand;
    } else if (operand.is_string()) {
      v.kind = RangeValue::Kind::String;
      v.text = operand.get_ref<const std::string&>();
    } else {
      // Booleans, null, arrays and objects have no range comparison here and end the parse.
      return fmt::format("{} 需要数字或字符串", op);
    }
    out.push_back(PayloadFilter::range_of(field, *cmp, std::move(v)));
  } else if (auto kind = list_kind(op)) {
    if (!operand.is_array()) return fmt::format("{} 需要数组", op);
    out.push_back(PayloadFilter::list(*kind, field, operand.get_ref<const Json::array_t&>()));
  } else if (op == "$exists") {
    if (!operand.is_boolean()) return std::string("$exists 需要布尔值");
    out.push_back(PayloadFilter::exists(field, operand.get<bool>()));
  } else if (op == "$size") {
    // Non-negative integers are held unsigned; a C++-built value may be a
    // signed one that is not negative.
    if (operand.is_number_unsigned()) {
      out.push_back(PayloadFilter::size_of(field, operand.get<uint64_t>()));
    } else if (operand.is_number_integer() && operand.get<int64_t>() >= 0) {
      // The sign is tested before the cast because -1 would otherwise become 18446744073709551615.
      out.push_back(PayloadFilter::size_of(field, static_cast<uint64_t>(operand.get<int64_t>())));
    } else {
      return std::string("$size 需要正整数");
    }
  } else if (op == "$type" || op == "$startsWith" || op == "$contains") {
    if (!operand.is_string()) return fmt::format("{} 需要字符串", op);
    const FilterKind kind = op == "$type"         ? FilterKind::TypeMatch
                            : op == "$startsWith" ? FilterKind::StartsWith
                                                  : FilterKind::Contains;
    out.push_back(PayloadFilter::text_match(kind, field, operand.get_ref<const std::string&>()));
  } else if (auto top = time_op(op)) {
    if (!operand.is_string()) return fmt::format("{} 需要 RFC3339 字符串", op);
    const std::string& text = operand.get_ref<const std::string&>();
    const auto instant = parse_rfc3339_nanos(text);
    // The zone is required: "2024-01-01T00:00:00" fails, while the same text with Z or +08:00
    // parses. An instant that does not fit in 64-bit nanoseconds gives this error too.
    if (!instant) return fmt::format("{} 包含无效 RFC3339 时间: {}", op, text);
    out.push_back(PayloadFilter::time_range(field, *top, *instant));
  } else {
    // A plain nested object ends here as well: {"a": {"x": 1}} reports x as an unknown operator.
    return fmt::format("未知操作符: {}", op);
  }
  return std::nullopt;
}

// Declared early because the two parsers call each other: an object may hold a list under $or or
// $and, and each list element is again an object.
ListResult parse_list_unchecked(const Json::array_t& elements);

// The parse proper; the caller has checked the nesting depth.
ParseResult parse_unchecked(const Json& filter) {
  if (!filter.is_object()) return failure("过滤条件必须是 JSON 对象");
  std::vector<PayloadFilter> conditions;
  for (const auto& [key, value] : filter.get_ref<const Json::object_t&>()) {
    // These two keys are matched before field names, so a payload field called "$or" or "$and"
    // cannot be named in a filter.
    if (key == "$or" || key == "$and") {
      if (!value.is_array()) return failure(key == "$or" ? "$or 必须是数组" : "$and 必须是数组");
      ListResult children = parse_list_unchecked(value.get_ref<const Json::array_t&>());
      if (!children) return failure(std::move(children.error));
      conditions.push_back(key == "$or" ? PayloadFilter::any_of(std::move(*children.value))
                                        : PayloadFilter::all_of(std::move(*children.value)));
    } else if (value.is_object()) {
      for (const auto& [op, operand] : value.get_ref<const Json::object_t&>()) {
        // Nodes already appended are dropped with the local vector on an error, so a partial tree
        // never reaches the caller.
        if (auto error = parse_operator(key, op, operand, conditions)) return failure(std::move(*error));
      }
    } else {
      // Arrays and null count as plain values too: {"tags": ["a"]} compares the whole array and
      // does not look for a member.
      conditions.push_back(PayloadFilter::eq(key, value));
    }
  }
  // Reached for {} and also for {"a": {}}, whose operator object appends nothing.
  if (conditions.empty()) return failure("过滤条件不能为空");
  if (conditions.size() == 1) return ParseResult{std::move(conditions.front()), {}};
  // Several operators on one field become siblings: {"a": {"$gte": 2, "$lt": 5}, "b": 1} gives one
  // And with two Range nodes on a and an Eq on b.
  return ParseResult{PayloadFilter::all_of(std::move(conditions)), {}};
}

// Works on elements of a value whose depth was already measured as a whole, so it does not measure
// again at each level. Stops at the first element that fails.
ListResult parse_list_unchecked(const Json::array_t& elements) {
  std::vector<PayloadFilter> parsed;
  parsed.reserve(elements.size());
  for (const Json& element : elements) {
    ParseResult one = parse_unchecked(element);
    if (!one) return ListResult{std::nullopt, std::move(one.error)};
    parsed.push_back(std::move(*one.value));
  }
  return ListResult{std::move(parsed), {}};
}

}  // namespace

PayloadFilter PayloadFilter::eq(std::string field, Json value) {
  PayloadFilter f = leaf(FilterKind::Eq, std::move(field));
  f.value = std::move(value);
  return f;
}

PayloadFilter PayloadFilter::ne(std::string field, Json value) {
  PayloadFilter f = leaf(FilterKind::Ne, std::move(field));
  f.value = std::move(value);
  return f;
}

// The parser does not build these kinds; it turns $gt and the like into Range nodes. The bound is
// a double, so integers beyond 2^53 may lose precision on the way in.
PayloadFilter PayloadFilter::compare(FilterKind kind, std::string field, double bound) {
  PayloadFilter f = leaf(kind, std::move(field));
  f.bound = bound;
  return f;
}

PayloadFilter PayloadFilter::range_of(std::string field, RangeOp op, RangeValue operand) {
  PayloadFilter f = leaf(FilterKind::Range, std::move(field));
  f.op = op;
  f.range = std::move(operand);
  return f;
}

PayloadFilter PayloadFilter::time_range(std::string field, RangeOp op, int64_t instant) {
  PayloadFilter f = leaf(FilterKind::TimeRange, std::move(field));
  f.op = op;
  f.instant = instant;
  return f;
}

// The kind is stored unchecked, so the caller must pass In, Nin or All; another kind would leave
// the values unread.
PayloadFilter PayloadFilter::list(FilterKind kind, std::string field, std::vector<Json> values) {
  PayloadFilter f = leaf(kind, std::move(field));
  f.values = std::move(values);
  return f;
}

// Wraps whatever it is given, even one child or none; folding a single condition into itself is
// done only by the parser.
PayloadFilter PayloadFilter::all_of(std::vector<PayloadFilter> children) {
  PayloadFilter f;
  f.kind = FilterKind::And;
  f.children = std::move(children);
  return f;
}

PayloadFilter PayloadFilter::any_of(std::vector<PayloadFilter> children) {
  PayloadFilter f;
  f.kind = FilterKind::Or;
  f.children = std::move(children);
  return f;
}

PayloadFilter PayloadFilter::exists(std::string field, bool wanted) {
  PayloadFilter f = leaf(FilterKind::Exists, std::move(field));
  f.wanted = wanted;
  return f;
}

PayloadFilter PayloadFilter::size_of(std::string field, uint64_t size) {
  PayloadFilter f = leaf(FilterKind::Size, std::move(field));
  f.size = size;
  return f;
}

PayloadFilter PayloadFilter::text_match(FilterKind kind, std::string field, std::string text) {
  PayloadFilter f = leaf(kind, std::move(field));
  f.text = std::move(text);
  return f;
}

// The public entry, and the one place where depth is checked. The helpers recurse without a limit
// of their own, so new callers should come through here.
FilterParseResult<PayloadFilter> PayloadFilter::parse(const Json& filter) {
  // Measured without recursion before anything recurses over the value.
  if (json_depth(filter) > kMaxJsonDepth) return failure(std::string(kFilterTooDeepMessage));
  return parse_unchecked(filter);
}

// Each element goes through the full parse and is measured by itself, so the enclosing array does
// not count towards the depth limit. An empty array gives an empty list, not an error.
FilterParseResult<std::vector<PayloadFilter>> parse_filter_list(const Json::array_t& elements) {
  std::vector<PayloadFilter> parsed;
  parsed.reserve(elements.size());
  for (const Json& element : elements) {
    ParseResult one = PayloadFilter::parse(element);
    if (!one) return ListResult{std::nullopt, std::move(one.error)};
    parsed.push_back(std::move(*one.value));
  }
  return ListResult{std::move(parsed), {}};
}

}  // namespace zorvanedb
