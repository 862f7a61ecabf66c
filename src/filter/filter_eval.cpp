// Evaluation of payload filters and their signature masks.
#include "filter/payload_filter.hpp"

#include "common/json_scan.hpp"
#include "common/siphash.hpp"
#include "filter/rfc3339.hpp"

#include <absl/container/inlined_vector.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace zorvanedb {

namespace {

// The standard library keeps a string of up to 15 bytes inside the string
// object, in a 16-byte buffer, and gives a longer one a heap block of at
// least 16 bytes: either way the first 16 bytes at data() are the string's
// own memory, whatever its size.
static_assert(std::string().capacity() == 15, "std::string keeps short texts in a 16-byte buffer");
static_assert(std::endian::native == std::endian::little, "words are read little-endian");

uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The mask of a word's first `size` bytes (little-endian), all of it from 8 on.
uint64_t low_bytes(size_t size) { return size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1; }

// The first `size` bytes (at most 16) of two strings' buffers are equal;
// both buffers are read whole and the bytes past `size` masked off.
bool same_head(const std::string& a, const std::string& b, size_t size) {
  const uint64_t lo = load_word(a.data()) ^ load_word(b.data());
  const uint64_t hi = load_word(a.data() + 8) ^ load_word(b.data() + 8);
  return ((lo & low_bytes(size)) | (hi & (size <= 8 ? 0 : low_bytes(size - 8)))) == 0;
}

// a == b, without a call for texts of up to 16 bytes (keys, short values).
bool same_text(const std::string& a, const std::string& b) {
  const size_t size = b.size();
  if (a.size() != size) return false;
  if (size > 16) return std::memcmp(a.data(), b.data(), size) == 0;
  return same_head(a, b, size);
}

// text starts with prefix, without a call for prefixes of up to 16 bytes.
bool has_prefix(const std::string& text, const std::string& prefix) {
  const size_t size = prefix.size();
  if (text.size() < size) return false;
  if (size > 16) return std::memcmp(text.data(), prefix.data(), size) == 0;
  return same_head(text, prefix, size);
}

// Objects up to this many members are searched by a linear scan for the
// equal key (lengths first: most keys differ in length from the one
// wanted); larger ones by the object's own bisection.
constexpr size_t kScanMembers = 16;

// Where leaves last found their fields, per thread: a direct-mapped table
// keyed by the leaf's address. The payloads of one collection mostly share
// their keys, so over a scan a leaf finds its field where it found it in
// the payload before, and checking that one member first replaces the
// search (and the reading of the members before it). Only a guess, checked
// before use: a collision, or a leaf freed and another built at its
// address, costs the search made without it. Per thread, so evaluations on
// many threads share no writes.
struct MemberHint {
  const PayloadFilter* leaf;
  uint32_t at;
};
constexpr unsigned kHintBits = 6;
thread_local MemberHint t_member_hints[size_t{1} << kHintBits];

MemberHint& hint_of(const PayloadFilter& leaf) {
  const auto address = reinterpret_cast<uintptr_t>(&leaf);
  return t_member_hints[(address * 0x9E3779B97F4A7C15ULL) >> (64 - kHintBits)];
}

// The member `f.field` of an object payload, null when absent or not an
// object. Keys are unique, so the member whose key is the field, wherever
// it is found, is the one the object's own search finds.
const Json* field_of(const Json& payload, const PayloadFilter& f) {
  if (!payload.is_object()) return nullptr;
  const auto& object = payload.get_ref<const Json::object_t&>();
  const size_t n = object.size();
  if (n == 0) return nullptr;
  const auto* members = &*object.begin();
  const std::string& field = f.field;
  MemberHint& hint = hint_of(f);
  if (hint.leaf == &f && hint.at < n && same_text(members[hint.at].first, field)) return &members[hint.at].second;
  size_t at = n;
  if (n <= kScanMembers) {
    for (size_t i = 0; i < n; ++i) {
      if (same_text(members[i].first, field)) {
        at = i;
        break;
      }
    }
  } else {
    at = static_cast<size_t>(object.find(field) - object.begin());
  }
  if (at == n) return nullptr;
  hint = MemberHint{&f, static_cast<uint32_t>(at)};
  return &members[at].second;
}

double as_double(const Json& number) {
  if (number.is_number_unsigned()) return static_cast<double>(*number.get_ptr<const Json::number_unsigned_t*>());
  if (number.is_number_integer()) return static_cast<double>(*number.get_ptr<const Json::number_integer_t*>());
  return *number.get_ptr<const Json::number_float_t*>();
}

// IEEE 754 total order key: -0.0 sorts below +0.0.
int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<int64_t>(x);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

template <class T>
int three_way(const T& a, const T& b) {
  return static_cast<int>(b < a) - static_cast<int>(a < b);  // no branch on the values
}

uint64_t unsigned_of(const Json& j) { return *j.get_ptr<const Json::number_unsigned_t*>(); }
int64_t signed_of(const Json& j) { return *j.get_ptr<const Json::number_integer_t*>(); }

// Exact comparison of two JSON numbers: integers by value, anything with a
// float by the total order of doubles. Each integer is read as the kind it
// holds (a signed integer is always negative).
int compare_numbers(const Json& x, const Json& y) {
  if (x.is_number_integer() && y.is_number_integer()) {
    const bool xu = x.is_number_unsigned(), yu = y.is_number_unsigned();
    if (xu && yu) return three_way(unsigned_of(x), unsigned_of(y));
    if (!xu && !yu) return three_way(signed_of(x), signed_of(y));
    // One unsigned, one signed: a negative signed value is below everything.
    if (xu) {
      const int64_t s = signed_of(y);
      return s < 0 ? 1 : three_way(unsigned_of(x), static_cast<uint64_t>(s));
    }
    const int64_t s = signed_of(x);
    return s < 0 ? -1 : three_way(static_cast<uint64_t>(s), unsigned_of(y));
  }
  return three_way(total_order_key(as_double(x)), total_order_key(as_double(y)));
}

// Type-strict JSON equality; scalars are compared here without allocation.
bool equal(const Json& a, const Json& b) {
  if (a.is_structured() || b.is_structured()) return json_strict_equal(a, b);
  if (a.is_number_integer() && b.is_number_integer()) return compare_numbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_float:
      return *a.get_ptr<const Json::number_float_t*>() == *b.get_ptr<const Json::number_float_t*>();
    case Json::value_t::string: return same_text(*a.get_ptr<const Json::string_t*>(), *b.get_ptr<const Json::string_t*>());
    default: return json_strict_equal(a, b);
  }
}

bool equals_any(const Json& x, const std::vector<Json>& values) {
  for (const Json& v : values) {
    if (equal(x, v)) return true;
  }
  return false;
}

bool apply(RangeOp op, int c) {
  switch (op) {
    case RangeOp::Gt: return c > 0;
    case RangeOp::Gte: return c >= 0;
    case RangeOp::Lt: return c < 0;
    case RangeOp::Lte: return c <= 0;
  }
  return false;
}

std::string_view type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "";
  }
}

// A leaf over a present field value.
bool leaf_holds(const PayloadFilter& f, const Json& x) {
  switch (f.kind) {
    case FilterKind::Eq: return equal(x, f.value);
    case FilterKind::Ne: return !equal(x, f.value);
    case FilterKind::Gt: return x.is_number() && as_double(x) > f.bound;
    case FilterKind::Gte: return x.is_number() && as_double(x) >= f.bound;
    case FilterKind::Lt: return x.is_number() && as_double(x) < f.bound;
    case FilterKind::Lte: return x.is_number() && as_double(x) <= f.bound;
    case FilterKind::Range:
      if (f.range.kind == RangeValue::Kind::Number) {
        return x.is_number() && apply(f.op, compare_numbers(x, f.range.number));
      }
      return x.is_string() && apply(f.op, std::string_view(*x.get_ptr<const Json::string_t*>()).compare(f.range.text));
    case FilterKind::TimeRange: {
      if (!x.is_string()) return false;
      const auto t = parse_rfc3339_nanos(*x.get_ptr<const Json::string_t*>());
      return t && apply(f.op, three_way(*t, f.instant));
    }
    case FilterKind::In: return equals_any(x, f.values);
    case FilterKind::Nin: return !equals_any(x, f.values);
    case FilterKind::Exists: return f.wanted;
    case FilterKind::Size: return x.is_array() && x.get_ref<const Json::array_t&>().size() == f.size;
    case FilterKind::All: {
      if (!x.is_array()) return false;
      const auto& elements = x.get_ref<const Json::array_t&>();
      for (const Json& wanted : f.values) {
        bool found = false;
        for (const Json& e : elements) {
          if (equal(e, wanted)) {
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    case FilterKind::TypeMatch: return type_name(x) == f.text;
    case FilterKind::StartsWith: return x.is_string() && has_prefix(*x.get_ptr<const Json::string_t*>(), f.text);
    case FilterKind::Contains:
      return x.is_string() &&
             std::string_view(*x.get_ptr<const Json::string_t*>()).find(f.text) != std::string_view::npos;
    case FilterKind::And:
    case FilterKind::Or: break;
  }
  return false;
}

// ---- the text road -------------------------------------------------------------

// A leaf over a present field whose value is a string (decoded): the same
// verdict leaf_holds gives for that string value.
bool string_leaf_holds(const PayloadFilter& f, std::string_view x) {
  auto equals = [&](const Json& v) { return v.is_string() && std::string_view(*v.get_ptr<const Json::string_t*>()) == x; };
  auto equals_any_of = [&](const std::vector<Json>& values) {
    for (const Json& v : values) {
      if (equals(v)) return true;
    }
    return false;
  };
  switch (f.kind) {
    case FilterKind::Eq: return equals(f.value);
    case FilterKind::Ne: return !equals(f.value);
    case FilterKind::Gt:
    case FilterKind::Gte:
    case FilterKind::Lt:
    case FilterKind::Lte: return false;
    case FilterKind::Range:
      return f.range.kind == RangeValue::Kind::String && apply(f.op, x.compare(f.range.text));
    case FilterKind::TimeRange: {
      const auto t = parse_rfc3339_nanos(x);
      return t && apply(f.op, three_way(*t, f.instant));
    }
    case FilterKind::In: return equals_any_of(f.values);
    case FilterKind::Nin: return !equals_any_of(f.values);
    case FilterKind::Exists: return f.wanted;
    case FilterKind::Size:
    case FilterKind::All: return false;
    case FilterKind::TypeMatch: return f.text == "string";
    case FilterKind::StartsWith: return x.starts_with(f.text);
    case FilterKind::Contains: return x.find(f.text) != std::string_view::npos;
    case FilterKind::And:
    case FilterKind::Or: break;
  }
  return false;
}

// A leaf over the text of a present field value: strings, numbers and
// literals are compared without building a value; arrays and objects are
// built (they are compared whole).
bool text_leaf_holds(const PayloadFilter& f, std::string_view v) {
  switch (v.front()) {
    case '"': {
      const std::string_view inside = v.substr(1, v.size() - 2);
      if (std::memchr(inside.data(), '\\', inside.size()) == nullptr) return string_leaf_holds(f, inside);
      std::string decoded;
      if (json_decode_string(inside, decoded)) return string_leaf_holds(f, decoded);
      break;
    }
    case 't': return leaf_holds(f, Json(true));
    case 'f': return leaf_holds(f, Json(false));
    case 'n': return leaf_holds(f, Json(nullptr));
    case '{':
    case '[': {
      bool ok = false;
      const Json x = json_read_stored(v, kMaxJsonDepth, &ok);
      if (ok) return leaf_holds(f, x);
      break;
    }
    default: {
      Json x;
      if (json_number_of(v, x)) return leaf_holds(f, x);
      break;
    }
  }
  // Whatever the one-pass reader leaves, the full parser reads.
  return leaf_holds(f, json_parse(v).value);
}

// The top-level fields a filter's leaves name, appended to `fields` unless
// already there.
template <class Fields>
void collect_fields(const PayloadFilter& f, Fields& fields) {
  if (f.kind == FilterKind::And || f.kind == FilterKind::Or) {
    for (const PayloadFilter& child : f.children) collect_fields(child, fields);
    return;
  }
  for (std::string_view field : fields) {
    if (field == f.field) return;
  }
  fields.push_back(f.field);
}

// Member texts by field name: values[i] is the text of fields[i] (empty
// when absent).
struct MemberTexts {
  std::span<const std::string_view> fields;
  std::span<const std::string_view> values;

  std::string_view value_of(const std::string& field) const {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == field) return values[i];
    }
    return {};
  }
};

// The members of a stored text that a filter names: field and value text
// (empty when absent), found in one pass; a later duplicate key wins.
class NamedMembers {
 public:
  NamedMembers(const PayloadFilter& filter, std::string_view text) {
    collect_fields(filter, fields_);
    values_.resize(fields_.size());
    json_member_texts(text, fields_, values_);
  }

  MemberTexts texts() const { return MemberTexts{fields_, values_}; }

 private:
  absl::InlinedVector<std::string_view, 8> fields_;
  absl::InlinedVector<std::string_view, 8> values_;
};

bool matches_members(const PayloadFilter& f, const MemberTexts& members) {
  switch (f.kind) {
    case FilterKind::And:
      for (const PayloadFilter& child : f.children) {
        if (!matches_members(child, members)) return false;
      }
      return true;
    case FilterKind::Or:
      for (const PayloadFilter& child : f.children) {
        if (matches_members(child, members)) return true;
      }
      return false;
    default: break;
  }
  const std::string_view v = members.value_of(f.field);
  if (v.empty()) {
    return f.kind == FilterKind::Ne || f.kind == FilterKind::Nin || (f.kind == FilterKind::Exists && !f.wanted);
  }
  return text_leaf_holds(f, v);
}

}  // namespace

void PayloadFilter::collect_text_fields(std::vector<std::string_view>& fields) const {
  collect_fields(*this, fields);
}

bool PayloadFilter::matches_member_texts(std::span<const std::string_view> fields,
                                         std::span<const std::string_view> values) const {
  return matches_members(*this, MemberTexts{fields, values});
}

bool PayloadFilter::matches_text(std::string_view text) const {
  const NamedMembers members(*this, text);
  return matches_members(*this, members.texts());
}

namespace {

// A leaf's verdict over its member, null when absent or the payload is no
// object: then only the negative conditions hold.
bool leaf_verdict(const PayloadFilter& f, const Json* x) {
  if (!x) return f.kind == FilterKind::Ne || f.kind == FilterKind::Nin || (f.kind == FilterKind::Exists && !f.wanted);
  return leaf_holds(f, *x);
}

// The children of an And (`stop_on` false) or an Or (`stop_on` true):
// the first child whose verdict is `stop_on` decides. A leaf naming the
// same field as the leaf before it (as the conditions of one field's
// operator object do) reuses the member that one found.
bool children_verdict(const PayloadFilter& f, const Json& payload, bool stop_on) {
  const PayloadFilter* previous = nullptr;  // the last leaf that looked its field up
  const Json* member = nullptr;             // what it found
  for (const PayloadFilter& child : f.children) {
    bool holds;
    if (child.kind == FilterKind::And || child.kind == FilterKind::Or) {
      holds = child.matches(payload);
    } else {
      if (previous == nullptr || !same_text(child.field, previous->field)) {
        member = field_of(payload, child);
        previous = &child;
      }
      holds = leaf_verdict(child, member);
    }
    if (holds == stop_on) return stop_on;
  }
  return !stop_on;
}

}  // namespace

bool PayloadFilter::matches(const Json& payload) const {
  switch (kind) {
    case FilterKind::And: return children_verdict(*this, payload, false);
    case FilterKind::Or: return children_verdict(*this, payload, true);
    default: return leaf_verdict(*this, field_of(payload, *this));
  }
}

uint64_t PayloadFilter::signature() const {
  if (kind == FilterKind::And) {
    uint64_t mask = 0;
    for (const PayloadFilter& child : children) mask |= child.signature();
    return mask;
  }
  if (kind != FilterKind::Eq) return 0;
  // 0.0 equals -0.0 but their texts differ: a bit would reject true matches.
  if (value.is_number_float() && value.get<double>() == 0.0) return 0;
  std::string text = field;
  text.push_back(':');
  if (value.is_string()) {
    text.append(value.get_ref<const std::string&>());
  } else if (value.is_boolean() || value.is_number()) {
    json_dump_append(text, value);
  } else {
    return 0;
  }
  return filter_signature_bit(text);
}

}  // namespace zorvanedb
