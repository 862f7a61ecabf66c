#include "query/plan/where_start.hpp"

#include "index/property/index_key.hpp"
#include "query/eval/eval_value.hpp"
#include "query/plan/start_paths.hpp"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

namespace {

// ZQL's numeric equality tolerance (compare_values).
constexpr double kTolerance = 0x1p-52;
constexpr double kTwo53 = 0x1p53;
constexpr double kTwo63 = 0x1p63;

using Wide = __int128;

// The f64 an integer reads as in ZQL: an i64 as itself, a u64 from 2^63 as
// its nearest double.
double integer_as_f64(Wide n) {
  if (n <= static_cast<Wide>(std::numeric_limits<int64_t>::max())) return static_cast<double>(static_cast<int64_t>(n));
  return static_cast<double>(static_cast<uint64_t>(n));
}

Json integer_json(Wide n) {
  if (n <= static_cast<Wide>(std::numeric_limits<int64_t>::max())) return Json(static_cast<int64_t>(n));
  return Json(static_cast<uint64_t>(n));
}

constexpr Wide kLowest = -(static_cast<Wide>(1) << 63);
constexpr Wide kHighest = (static_cast<Wide>(1) << 64) - 1;

// Appends every integer from `from` (i64 or u64) whose f64 is exactly `d`.
// False when there are too many candidates to enumerate.
bool integers_reading_as(double d, Wide from, absl::InlinedVector<Wide, 2>& out) {
  if (d != std::trunc(d)) return true;
  if (d < -0x1p64 || d > 0x1p65) return true;
  if (std::fabs(d) < kTwo53) {
    const auto n = static_cast<Wide>(d);
    if (n >= from && n >= kLowest && n <= kHighest) out.push_back(n);
    return true;
  }
  const double up = std::nextafter(d, std::numeric_limits<double>::infinity()) - d;
  const double down = d - std::nextafter(d, -std::numeric_limits<double>::infinity());
  if (up + down > static_cast<double>(2 * kMaxEqualityProbes)) return false;
  const auto centre = static_cast<Wide>(d);
  const Wide lo = std::max({centre - static_cast<Wide>(down), kLowest, from});
  const Wide hi = std::min(centre + static_cast<Wide>(up), kHighest);
  for (Wide n = lo; n <= hi; ++n) {
    if (integer_as_f64(n) == d) out.push_back(n);
  }
  return true;
}

// The numbers a number probes: the doubles near it (itself first), then the
// integers reading as one of them, ascending and once each. Inline room for
// the common case (one double, one integer) so a probe allocates nothing.
struct NumberProbes {
  absl::InlinedVector<double, 2> near;
  absl::InlinedVector<Wide, 2> integers;
  size_t size() const { return near.size() + integers.size(); }
};

bool number_probes(double f, std::optional<int64_t> exact_int, NumberProbes& out) {
  if (!std::isfinite(f)) return false;
  auto& near = out.near;
  near.push_back(f);
  // From 2 in magnitude every neighbouring double is at least 2^-52 away, so
  // none lies strictly within the tolerance; an Int under 2^63 then meets
  // only itself, and a Float under 2^53 only the integer it is, if any. The
  // general walk below gives the same probes.
  if (std::fabs(f) >= 2 && (exact_int ? f < kTwo63 : std::fabs(f) < kTwo53)) {
    if (exact_int) {
      out.integers.push_back(*exact_int);
    } else if (f == std::trunc(f)) {
      out.integers.push_back(static_cast<Wide>(f));
    }
    return true;
  }
  auto close = [f](double d) { return std::fabs(d - f) < kTolerance; };
  for (const double toward : {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}) {
    for (double d = std::nextafter(f, toward); std::isfinite(d) && close(d); d = std::nextafter(d, toward)) {
      near.push_back(d);
      if (near.size() > kMaxEqualityProbes) return false;
    }
  }
  // An Int bound compares exactly with stored Ints; only the u64 values
  // from 2^63, which read as doubles, meet it through their f64.
  const Wide from = exact_int ? static_cast<Wide>(kTwo63) : kLowest;
  auto& integers = out.integers;
  if (exact_int) integers.push_back(*exact_int);
  for (double d : near) {
    if (exact_int && d < kTwo63) continue;
    if (!integers_reading_as(d, from, integers)) return false;
  }
  if (integers.size() > 1) {
    std::sort(integers.begin(), integers.end());
    integers.erase(std::unique(integers.begin(), integers.end()), integers.end());
  }
  return out.size() <= kMaxEqualityProbes;
}

// The number an equality key of the Int, UInt or Float tag stands for;
// none for the other tags.
std::optional<Json> number_of_key(std::string_view key) {
  if (key.size() != 9) return std::nullopt;
  uint64_t bits = 0;
  for (size_t i = 1; i < 9; ++i) bits = (bits << 8) | static_cast<unsigned char>(key[i]);
  constexpr uint64_t kSign = uint64_t{1} << 63;
  switch (static_cast<IndexKeyTag>(static_cast<unsigned char>(key[0]))) {
    case IndexKeyTag::Int: return Json(static_cast<int64_t>(bits ^ kSign));
    case IndexKeyTag::UInt: return Json(bits);
    case IndexKeyTag::Float: return Json(std::bit_cast<double>((bits & kSign) ? (bits ^ kSign) : ~bits));
    default: return std::nullopt;
  }
}

// A number whose probes are too many (near 0, or sharing its f64 with many
// integers): the keys of the field's in-memory hash index are walked and
// every number key that compares equal gives its ids. Only when the index
// has at most a quarter as many keys as the store has live nodes, so the
// walk costs less than the scan it replaces; none otherwise, and none for
// an index read from its sidecar (its keys are not walked).
std::optional<std::vector<NodeId>> number_key_walk(const PropertyIndexSet& set, const std::string& field,
                                                   const ParamValue& value, uint64_t live) {
  const auto index = set.hash.find(field);
  if (index == set.hash.end() || index->second.len() > live / 4) return std::nullopt;
  const EvalValue wanted = literal_value(value);
  std::vector<NodeId> ids;
  index->second.for_each_entry([&](const IndexTreeEntry& e) {
    const std::optional<Json> number = number_of_key(e.key);
    if (!number) return;
    // A key that does not read back as itself is kept: candidates may only
    // ever hold too many nodes.
    const bool exact = encode_index_key(*number) == e.key;
    if (exact && !compare_values(json_to_eval_value(*number), CompareOp::Eq, wanted)) return;
    ids.insert(ids.end(), e.ids.begin(), e.ids.end());
  });
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

struct EqualityTerm {
  const std::string* field;
  const ParamValue* value;
};

using EqualityTerms = absl::InlinedVector<EqualityTerm, 4>;

// The `variable.field == literal` terms reachable from the root through And
// (any variable when `variable` is null).
EqualityTerms start_terms(const Predicate& where, const std::string* variable) {
  EqualityTerms terms;
  absl::InlinedVector<const Predicate*, 8> pending = {&where};
  while (!pending.empty()) {
    const Predicate* p = pending.back();
    pending.pop_back();
    if (const auto* a = std::get_if<Predicate::And>(&p->node)) {
      // Right first so that terms come out in written order.
      pending.push_back(a->right.get());
      pending.push_back(a->left.get());
      continue;
    }
    const auto* c = std::get_if<Predicate::Compare>(&p->node);
    if (c == nullptr || c->op != CompareOp::Eq) continue;
    auto take = [&](const Expression& prop_side, const Expression& literal_side) {
      const auto* prop = std::get_if<Expression::Property>(&prop_side.node);
      const auto* literal = std::get_if<Expression::Literal>(&literal_side.node);
      if (prop == nullptr || literal == nullptr || (variable != nullptr && prop->var != *variable) ||
          prop->field == "id") {
        return false;
      }
      terms.push_back(EqualityTerm{&prop->field, &literal->value});
      return true;
    };
    if (!take(c->left, c->right)) take(c->right, c->left);
  }
  return terms;
}

// Calls `visit(const Json&)` on each probe value of `value`, in the order
// equality_probe_values lists them; false (and no call) when the value has
// no probes.
template <typename Visit>
bool visit_probe_values(const ParamValue& value, Visit&& visit) {
  std::optional<int64_t> exact_int;
  double f = 0;
  switch (value.kind()) {
    case ParamValue::Kind::Int:
      exact_int = std::get<int64_t>(value.value);
      f = static_cast<double>(*exact_int);
      break;
    case ParamValue::Kind::Float: f = std::get<double>(value.value); break;
    case ParamValue::Kind::Str: visit(Json(std::get<std::string>(value.value))); return true;
    case ParamValue::Kind::Bool: visit(Json(std::get<bool>(value.value))); return true;
    case ParamValue::Kind::Null: visit(Json(nullptr)); return true;
  }
  NumberProbes probes;
  if (!number_probes(f, exact_int, probes)) return false;
  for (double d : probes.near) visit(Json(d));
  for (Wide n : probes.integers) visit(integer_json(n));
  return true;
}

// The id lists of one term's probes: an in-memory hash index's lists by
// reference, a mapped index's lookups held in `owned`.
struct ProbeLists {
  absl::InlinedVector<IdSpan, 2> lists;
  std::vector<IdList> owned;
  bool failed = false;  // a lookup of the mapped index gave nothing
};

}  // namespace

std::optional<std::vector<Json>> equality_probe_values(const ParamValue& value) {
  std::vector<Json> out;
  if (!visit_probe_values(value, [&](Json probe) { out.push_back(std::move(probe)); })) return std::nullopt;
  return out;
}

std::optional<IndexCandidates> where_equality_candidates(const Predicate& where, const std::string* variable,
                                                         const MemTableBase& store) {
  const PropertyIndexSet& set = store.property_indexes();
  std::optional<IndexCandidates> best;
  ProbeLists probed;
  std::vector<NodeId> merged;  // the union of several lists, reused across terms
  for (const EqualityTerm& term : start_terms(where, variable)) {
    const auto memory = set.hash.find(*term.field);
    const bool in_memory = memory != set.hash.end();
    if (!in_memory && !set.has_hash_index(*term.field)) continue;
    probed.lists.clear();
    probed.owned.clear();
    probed.failed = false;
    // The same lists as PropertyIndexSet::hash_lookup gives, without copying
    // the in-memory ones.
    auto look_up = [&](const Json& probe) {
      if (probed.failed) return;
      if (in_memory) {
        const std::optional<std::string> key = encode_index_key(probe);
        if (!key) {
          probed.failed = true;
          return;
        }
        const std::optional<IdSpan> found = memory->second.find(*key);
        probed.lists.push_back(found ? *found : IdSpan());
        return;
      }
      std::optional<IdList> found = set.hash_lookup(*term.field, probe);
      if (!found) {
        probed.failed = true;
        return;
      }
      probed.owned.push_back(std::move(*found));
      probed.lists.push_back(probed.owned.back());
    };
    // `direct`: the term's ids are exactly this one list (no copy until the
    // term wins); otherwise they are in `merged`.
    std::optional<IdSpan> direct;
    size_t count = 0;
    if (!visit_probe_values(*term.value, look_up)) {
      std::optional<std::vector<NodeId>> walked = number_key_walk(set, *term.field, *term.value, store.node_count());
      if (!walked) continue;
      merged = std::move(*walked);
      count = merged.size();
    } else {
      if (probed.failed) continue;
      // A lone probe's list is kept as it is when ascending; several lists
      // are merged ascending, once each, which leaves a lone non-empty list
      // unchanged when it is strictly ascending.
      IdSpan one;
      size_t non_empty = 0;
      for (const IdSpan list : probed.lists) {
        if (!list.empty()) {
          one = list;
          ++non_empty;
        }
      }
      if (probed.lists.size() == 1 ? std::is_sorted(one.begin(), one.end())
                                   : non_empty == 0 || (non_empty == 1 && std::adjacent_find(one.begin(), one.end(),
                                                                                             std::greater_equal<>()) ==
                                                                              one.end())) {
        direct = one;
        count = one.size();
      } else {
        merged.clear();
        for (const IdSpan list : probed.lists) merged.insert(merged.end(), list.begin(), list.end());
        std::sort(merged.begin(), merged.end());
        merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
        count = merged.size();
      }
    }
    if (best && best->candidate_count <= count) continue;
    IndexCandidates out;
    out.access_path.kind = AccessPath::Kind::PropertyIndex;
    out.access_path.fields = {*term.field};
    out.candidate_count = count;
    if (direct) {
      out.ids.assign(direct->begin(), direct->end());
    } else {
      out.ids = std::move(merged);
      merged.clear();
    }
    best = std::move(out);
  }
  return best;
}

IndexCandidates find_start_candidates(const PayloadFilter& filter, const MemTableBase& store, const Predicate* where) {
  IndexCandidates own = candidate_ids_from_indexes(filter, store);
  if (where == nullptr) return own;
  std::optional<IndexCandidates> served = where_equality_candidates(*where, nullptr, store);
  if (served && served->candidate_count < own.candidate_count) return std::move(*served);
  return own;
}

}  // namespace zorvanedb::zql
