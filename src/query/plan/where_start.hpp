// A MATCH start served by a hash index through the statement's WHERE: when
// the WHERE holds `v.field == literal` on the start variable v (reached from
// its root through And only, either operand order), every row the statement
// can produce binds v to a node whose field compares equal to the literal,
// so the nodes the field's hash index holds for the literal's equal values
// are the only starts worth walking.
//
// equality_probe_values(value): the values to look up in a hash index so
// that their ids together hold every node whose stored value compares Eq to
// `value` under ZQL comparison (compare_values). Hash keys are type-strict
// while ZQL compares numbers by value (Int with Int exactly, otherwise as
// f64 within the absolute tolerance 2^-52), so a number probes
//   - every finite double d with |d - f| < 2^-52 in f64 arithmetic (f the
//     value as f64), as Float keys;
//   - every integer (i64, or u64 from 2^63) whose f64 is such a d;
//   - the value itself when it is an Int.
// None when that takes more than kMaxEqualityProbes keys (near 0 every tiny
// double compares equal; large integers share an f64 with many
// neighbours) or the number is not finite.
// Strings and booleans probe themselves; null probes itself (null compares
// equal to nothing, so its candidates all fail the WHERE). The lookups are
// a superset for numbers (-0.0 and 0.0 share a key, an Int bound sees the
// Ints sharing its f64): the matcher evaluates the WHERE on every row, so
// the rows are exactly those of a scan, in the same (ascending start id)
// order.
//
// where_equality_candidates(where, variable, store): the terms are those on
// `variable`, or on any variable when it is null (a FIND's WHERE reads every
// property of its one node, whatever the name). Of the usable terms
// (field other than "id", a hash index on it, and probes; for a number
// without probes, a walk over the keys of the field's in-memory hash index
// when it holds at most a quarter as many keys as there are live nodes,
// keeping the number keys that compare equal), the one
// with the fewest ids, the first on a tie; its ids ascending, once each,
// as a property_index access path on that field. None when no term is
// usable.
//
// find_start_candidates(filter, store, where): the FIND start when its
// document filter leaves nothing better than an index-free scan:
// candidate_ids_from_indexes of the filter, replaced by the WHERE's served
// equalities (any variable) when those are fewer. The caller tests the
// filter and the WHERE on every candidate.
//
// Reads the store under the caller's shared lock; never fails.
#pragma once

#include "common/json.hpp"
#include "query/parse/expression.hpp"
#include "query/run/filter_stages.hpp"
#include "storage/memtable/memtable.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

inline constexpr size_t kMaxEqualityProbes = 64;

std::optional<std::vector<Json>> equality_probe_values(const ParamValue& value);

std::optional<IndexCandidates> where_equality_candidates(const Predicate& where, const std::string* variable,
                                                         const MemTableBase& store);

IndexCandidates find_start_candidates(const PayloadFilter& filter, const MemTableBase& store, const Predicate* where);

}  // namespace zorvanedb::zql
