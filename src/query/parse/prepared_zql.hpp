// PreparedZql: a read statement parsed once with the names of its $
// parameters, bound to values per execution.
//
// Parameters stand in SEARCH VECTOR elements and as Parameter expressions
// in WITH items, WHERE steps, the statement's WHERE, ORDER BY keys and
// RETURN expressions (aggregate arguments included). Document filters hold
// none (their $-words are operators).
//
// Contract
// - Construction takes the statement and collects the names (without "$",
//   each once, ascending byte order, case-sensitive); it cannot fail.
// - bind never changes the prepared statement: it checks the map (every
//   name present, smallest missing name first; then no extra key, in the
//   map's order), copies the statement and writes the values into the copy.
//   The places holding parameters are compiled once, at construction, into
//   ParameterPrograms; a binding copies the rest of the statement (its
//   lists without such a place shared, not copied: see SharedList) and
//   builds only those places from their programs, their rebuilt nodes in
//   one BoxBlock that goes with the last bound statement (or copy of one)
//   pointing into it.
//   SEARCH VECTOR elements take an Int (as the nearest double) or a finite
//   Float and the entry's params are emptied; a Parameter expression becomes
//   a Literal of the value's own variant (non-finite floats refused).
// - Failures are DatabaseError err::QueryExecution with the exact message;
//   nothing of the partly bound copy survives.
// - Of several unusable values, the first in binding order is named:
//   SEARCH VECTOR elements first, then the places in the order above, the
//   leaves of each from left to right.
// - Construction recurses over the trees, which the parser bounds to
//   kMaxTreeHeight levels; bind does not recurse.
// Threading: immutable after construction; bind may run from any number of
// threads at once (each thread keeps its own scratch lists between binds).
#pragma once

#include "common/hash_map.hpp"
#include "query/parse/expression.hpp"
#include "query/parse/parameter_program.hpp"
#include "query/parse/statement.hpp"

#include <array>
#include <cstdint>

#include <set>
#include <span>
#include <string>
#include <vector>

namespace zorvanedb::zql {

// Parameter name (without "$") to value; its iteration order decides which
// of several extra keys a binding failure names.
using ParameterMap = HashMap<std::string, ParamValue>;
using ParameterNames = std::set<std::string, std::less<>>;

class PreparedZql {
 public:
  explicit PreparedZql(QueryStatement statement);

  const QueryStatement& statement() const { return statement_; }
  // Ascending, each name once.
  const std::vector<std::string>& parameter_names() const { return names_; }

  // The statement with every parameter replaced by its value.
  QueryStatement bind(const ParameterMap& values) const;
  // bind into `bound`, a statement an earlier bind or bind_into of this
  // prepared statement returned and nobody changed since: only the places
  // that hold parameters (and the SEARCH VECTOR elements) are written, the
  // rest is already the same (a WHERE of one comparison with a parameter
  // has just its value rewritten). The same checks and failures as bind, all made
  // before anything is written; on a failure while the places are built
  // (memory) `bound` must not be reused.
  void bind_into(const ParameterMap& values, QueryStatement& bound) const;
  // bind and bind_into for values already matched to the names: values[i]
  // is the value of parameter_names()[i] (one per name) and the caller was
  // given no other key, so no name is missing and none is extra. The checks
  // bind makes after matching the names (SEARCH VECTOR elements, then
  // non-finite expression values), with the same failures, then the same
  // writes: the same statement as bind of a map holding exactly those
  // values under those names.
  QueryStatement bind_matched(std::span<const ParamValue* const> values) const;
  void bind_matched_into(std::span<const ParamValue* const> values, QueryStatement& bound) const;

 private:
  QueryStatement statement_;
  std::vector<std::string> names_;
  // ParameterMap's hash of each name (fixed for the process), which spares
  // every binding hashing the names again for its lookups.
  std::vector<size_t> name_hashes_;
  // The statement with every place that holds a parameter emptied (a null
  // Literal, or a Compare of two; the WHERE left out), copied by each
  // binding.
  QueryStatement skeleton_;
  // Per parameter place, in binding order: its program in programs_, or -1
  // when the place holds no parameter.
  // The statement's WHERE is not among them: when it holds a parameter, it
  // is absent from the skeleton and built from where_program_ (else -1).
  std::vector<int32_t> place_programs_;
  int32_t where_program_ = -1;
  // The number of places in each list of the statement (0 steps, 1 ORDER
  // BY keys, 2 RETURN items), and whether any of them has a program: a
  // binding leaves the other lists shared with the skeleton.
  std::array<size_t, 3> list_places_{};
  std::array<bool, 3> list_programs_{};
  std::vector<ParameterProgram> programs_;
  // The BoxBlock room the programs' nodes take in one binding.
  size_t placed_bytes_ = 0;
  // Name indexes of the expression parameters, each once, in binding order:
  // the order in which their values are checked.
  std::vector<uint32_t> expression_slots_;

  // The value of each name by its index in names_ (a list kept by the
  // thread), after the checks every binding makes first.
  const std::vector<const ParamValue*>& checked_slots(const ParameterMap& values) const;
  // The checks of the values once every name has one, in binding order;
  // `non_finite`: whether any value is a non-finite float.
  void check_values(std::span<const ParamValue* const> slots, bool non_finite) const;
  // Writes the values of `slots` into the parameter places of `bound`.
  void write_places(std::span<const ParamValue* const> slots, QueryStatement& bound) const;
};

void expression_parameters(const Expression& expression, ParameterNames& names);
void predicate_parameters(const Predicate& predicate, ParameterNames& names);

}  // namespace zorvanedb::zql
