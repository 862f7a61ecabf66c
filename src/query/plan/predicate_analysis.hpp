// Small pure analyses of WHERE predicates, expressions and pipeline steps
// for the optimizer: selectivity, the property-equality form, which fields
// a predicate names, whether it can use index or column-pair statistics,
// and whether later steps read similarity scores.
//
// predicate_selectivity: DocFilter 0.1; Not 1 - s; Or s(a) + s(b) -
// s(a)s(b); And min(x, y)c + xy(1 - c), c the pair correlation when both
// sides are property equalities with column-pair statistics: with P =
// distinct_a x distinct_b (saturating), c = (P - distinct_pairs) / (P - 1)
// clamped to [0, 1], and 0 when P < 2 or the pair counted no row. A Compare
// whose left side is a property with index statistics gives
// max(1 / max(N, 1), 1 / max(distinct, 1)); any other Compare 0.25. Every
// result is clamped to [0, 1] with NaN-ignoring fmin/fmax, so it is always
// a finite number.
//
// later_steps_use_similarity(statement, from): whether the rows produced
// before step `from` must carry exact similarity scores. The steps from
// `from` on: a WITH or WHERE that uses similarity() says yes; a RANK says
// no (it scores its rows with its own vector) and ends the walk; other
// steps pass. Then the statement's final WHERE (yes when it uses
// similarity), then its RANK (no), then the ORDER BY keys and the RETURN
// expressions (aggregates looked through).
//
// Threading: pure; recursion is bounded by the parser's tree height.
#pragma once

#include "common/json.hpp"
#include "index/property/property_index_set.hpp"
#include "query/parse/statement.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb::zql {

// Distinct-value statistics of one pair of payload fields (over the nodes
// holding both).
struct ColumnPairStats {
  std::string field_a;
  std::string field_b;
  uint64_t distinct_a = 0;
  uint64_t distinct_b = 0;
  uint64_t distinct_pairs = 0;
  uint64_t rows = 0;
  friend bool operator==(const ColumnPairStats&, const ColumnPairStats&) = default;
};

using ColumnPairKey = std::pair<std::string, std::string>;
using IndexStatisticsMap = std::map<std::string, PropertyIndexInfo, std::less<>>;
using ColumnPairMap = std::map<ColumnPairKey, ColumnPairStats>;

// The smaller field (bytes; a proper prefix first), then the larger.
ColumnPairKey column_pair_key(std::string_view a, std::string_view b);

double predicate_selectivity(const Predicate& predicate, uint64_t node_count, const IndexStatisticsMap& index_stats,
                             const ColumnPairMap& column_pairs);

// A Compare with op Eq between a Property and a Literal (either order): the
// property's field and the literal as JSON.
std::optional<std::pair<std::string, Json>> property_literal_comparison(const Predicate& predicate);

// Every Compare side a Property or a Literal; DocFilter counts as one.
bool predicate_is_property_only(const Predicate& predicate);
// Appends the fields of the Property sides of every Compare (left first,
// And/Or left child first); duplicates kept.
void predicate_property_names(const Predicate& predicate, std::vector<std::string>& out);
// The names sorted by bytes without duplicates.
std::vector<std::string> sorted_property_names(const Predicate& predicate);
bool predicate_uses_indexed_field(const Predicate& predicate, const IndexStatisticsMap& index_stats);
bool predicate_uses_cached_column_pair(const Predicate& predicate, const ColumnPairMap& column_pairs);
bool predicate_uses_similarity(const Predicate& predicate);
bool expression_uses_similarity(const Expression& expression);
bool later_steps_use_similarity(const QueryStatement& statement, size_t from);

// Clamps to [0, 1]; NaN gives 1.
double clamp_unit(double value);

}  // namespace zorvanedb::zql
