// Payload filters: the JSON filter language over the top-level fields of a
// node payload, its evaluation and its signature mask.
//
// Grammar (PayloadFilter::parse): a JSON object whose entries are taken in
// key order. "$or" / "$and" (top level only) take an array of filter objects;
// a field whose value is an object takes operators ("$eq", "$ne", "$gt",
// "$gte", "$lt", "$lte", "$in", "$nin", "$all", "$exists", "$size", "$type",
// "$after", "$afterEq", "$before", "$beforeEq", "$startsWith", "$contains");
// any other value is an equality. One condition is the result as it is, two
// or more become one And in the order appended. Failures are plain UTF-8
// texts (Chinese only), returned, never thrown.
//
// Depth: parse refuses input nested deeper than kMaxJsonDepth JSON levels, so
// every parsed tree is at most that deep and matches, signature, the debug
// text and destruction recurse over it safely. Code that builds trees itself
// must keep the same bound.
//
// Semantics (matches): type-strict JSON equality (1 differs from 1.0; 0.0
// equals -0.0); comparisons of Range with two numbers are exact between
// integers and follow the IEEE total order otherwise (-0.0 < +0.0); strings
// compare by bytes; TimeRange compares instants parsed with
// parse_rfc3339_nanos. matches allocates nothing except when comparing whole
// arrays or objects for equality.
//
// Signature: the OR over an And of the bits of its Eq leaves on a string,
// boolean or number (filter_signature_bit of "field:text", the text as the
// payload signature writes it); every other kind gives 0, and so does an Eq
// on a float zero (0.0 equals -0.0 but their texts differ). A node can match
// only when its payload signature carries every bit.
//
// Ownership and threading: a tree owns all its strings, values and children,
// is built once and then only read; any number of threads may evaluate it.
#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb {

enum class FilterKind : uint8_t {
  Eq = 0,
  Ne = 1,
  Gt = 2,
  Gte = 3,
  Lt = 4,
  Lte = 5,
  Range = 6,
  TimeRange = 7,
  In = 8,
  And = 9,
  Or = 10,
  Exists = 11,
  Nin = 12,
  Size = 13,
  All = 14,
  TypeMatch = 15,
  StartsWith = 16,
  Contains = 17,
};

enum class RangeOp : uint8_t { Gt = 0, Gte = 1, Lt = 2, Lte = 3 };

// The operand of a Range: a number kept as given (unsigned, signed or
// float) or a string.
struct RangeValue {
  enum class Kind : uint8_t { Number, String };
  Kind kind = Kind::Number;
  Json number;       // Kind::Number
  std::string text;  // Kind::String
};

// Message of the nesting bound.
inline constexpr std::string_view kFilterTooDeepMessage = "过滤条件嵌套超过 128 层 (Filter nested deeper than 128 levels)";

class PayloadFilter;
struct FilterAdmission;

// A parsed value or the parser's error text.
template <class T>
struct FilterParseResult {
  std::optional<T> value;
  std::string error;  // set when value is empty
  explicit operator bool() const { return value.has_value(); }
};

// One node of a filter tree. Only the fields of its kind are meaningful.
class PayloadFilter {
 public:
  FilterKind kind = FilterKind::And;
  std::string field;                    // every leaf
  Json value;                           // Eq, Ne
  double bound = 0.0;                   // Gt, Gte, Lt, Lte
  RangeOp op = RangeOp::Gt;             // Range, TimeRange
  RangeValue range;                     // Range
  int64_t instant = 0;                  // TimeRange (ns since the epoch)
  std::vector<Json> values;             // In, Nin, All
  std::vector<PayloadFilter> children;  // And, Or
  bool wanted = false;                  // Exists
  uint64_t size = 0;                    // Size
  std::string text;                     // TypeMatch type name, StartsWith prefix, Contains needle
  // Set only on the root of a search's own copy: the nodes an index says
  // can match (see stored_filter.hpp). matches() and matches_text() ignore it.
  std::shared_ptr<const FilterAdmission> admission;

  // Builders of single nodes.
  static PayloadFilter eq(std::string field, Json value);
  static PayloadFilter ne(std::string field, Json value);
  static PayloadFilter compare(FilterKind kind, std::string field, double bound);  // Gt, Gte, Lt, Lte
  static PayloadFilter range_of(std::string field, RangeOp op, RangeValue operand);
  static PayloadFilter time_range(std::string field, RangeOp op, int64_t instant);
  static PayloadFilter list(FilterKind kind, std::string field, std::vector<Json> values);  // In, Nin, All
  static PayloadFilter all_of(std::vector<PayloadFilter> children);
  static PayloadFilter any_of(std::vector<PayloadFilter> children);
  static PayloadFilter exists(std::string field, bool wanted);
  static PayloadFilter size_of(std::string field, uint64_t size);
  static PayloadFilter text_match(FilterKind kind, std::string field, std::string text);  // TypeMatch, StartsWith, Contains

  // Parses a JSON filter object (see the grammar above).
  static FilterParseResult<PayloadFilter> parse(const Json& filter);

  // True when `payload` satisfies the filter.
  bool matches(const Json& payload) const;

  // The verdict of matches() on the value of `text`, computed over the
  // text itself: one pass finds the top-level members the filter names;
  // strings, numbers and literals are compared without building a value,
  // arrays and objects (compared whole) are built alone. `text` must be one
  // json_parse accepts, as every stored payload is (for another text the
  // verdict is unspecified). The road for a payload not in the cache.
  bool matches_text(std::string_view text) const;

  // The top-level fields the filter's conditions name, appended to
  // `fields` in order of first mention unless already there (views of the
  // tree's strings).
  void collect_text_fields(std::vector<std::string_view>& fields) const;

  // The verdict of matches_text on a text whose members named by `fields`
  // have the texts `values` (values[i] that of fields[i], as
  // json_member_texts gives them; empty when absent). `fields` holds every
  // field collect_text_fields gives, and may hold others: a caller that
  // reads other members of the same text finds them all in one pass.
  bool matches_member_texts(std::span<const std::string_view> fields,
                            std::span<const std::string_view> values) const;

  // The mask of bits every matching payload's signature carries.
  uint64_t signature() const;

  // Debug text: Kind(fields...), strings quoted, And/Or with one bracketed
  // list of children, e.g. And([Eq("a", 1), Range("b", Gt, Number(2))]).
  std::string debug_text() const;

  // Structural equality over the fields of the node's kind: JSON values by
  // json_strict_equal (1 and 1.0 differ), bounds by numeric value.
  friend bool operator==(const PayloadFilter& a, const PayloadFilter& b);
};

// Parses each element in order; the first error is returned unchanged.
FilterParseResult<std::vector<PayloadFilter>> parse_filter_list(const Json::array_t& elements);

// The name of a kind ("Eq", "TimeRange", ...) and of a RangeOp ("Gt", ...).
std::string_view filter_kind_name(FilterKind kind);
std::string_view range_op_name(RangeOp op);

}  // namespace zorvanedb
