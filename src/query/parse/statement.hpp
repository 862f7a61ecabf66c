// The root of a parsed ZQL read statement: QueryStatement with its entry
// clause (QueryEntry), VectorParam and TextRecallKind.
//
// Contract
// - Fields keep clause order; `analyze` is true only with `explain`.
// - QueryEntry variant order is the variant number: Match 0,
//   OptionalMatch 1, Find 2, Search 3, Text 4.
// - A Search vector holds a placeholder 0.0 at the index of every
//   VectorParam (the $-word's name without its leading "$" characters);
//   binding a prepared statement replaces the placeholders.
// - Text options k1, b and ac_weight are finite 32-bit floats (defaults
//   1.2, 0.75 and 1.0 rounded to 32 bits).
// - The statement owns all its parts; copying it yields an independent
//   statement (the steps and ORDER BY lists shared until one side changes
//   them, see SharedList), and parsing the same text twice gives equal
//   statements.
// Threading: plain values.
#pragma once

#include "filter/payload_filter.hpp"
#include "query/parse/expression.hpp"
#include "query/parse/pattern.hpp"
#include "query/parse/pipeline_step.hpp"
#include "query/parse/projection.hpp"
#include "query/parse/shared_clauses.hpp"
#include "query/parse/shared_list.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvanedb::zql {

enum class TextRecallKind : uint8_t { Bm25 = 0, Ac = 1, Hybrid = 2 };

// "Bm25", "Ac" or "Hybrid", as EXPLAIN reports print the kind.
std::string_view text_recall_kind_name(TextRecallKind kind);

struct VectorParam {
  uint64_t index = 0;  // the element of `vector` holding the placeholder
  std::string name;    // without the leading "$"
  friend bool operator==(const VectorParam&, const VectorParam&) = default;
};

class QueryEntry {
 public:
  struct Match {
    PathPattern pattern;
    friend bool operator==(const Match&, const Match&) = default;
  };
  struct OptionalMatch {
    PathPattern pattern;
    friend bool operator==(const OptionalMatch&, const OptionalMatch&) = default;
  };
  struct Find {
    PayloadFilter filter;
    friend bool operator==(const Find&, const Find&) = default;
  };
  struct Search {
    std::vector<double> vector;
    std::vector<VectorParam> params;
    uint64_t top_k = 0;
    std::optional<ExpandSpec> expand;
    friend bool operator==(const Search&, const Search&) = default;
  };
  struct Text {
    std::string query;
    TextRecallKind kind = TextRecallKind::Bm25;
    uint64_t top_k = 0;
    float k1 = 1.2f;
    float b = 0.75f;
    float ac_weight = 1.0f;
    friend bool operator==(const Text&, const Text&) = default;
  };

  // Alternatives in variant-number order.
  using Node = std::variant<Match, OptionalMatch, Find, Search, Text>;
  Node node;

  QueryEntry() = default;
  template <class Alt>
    requires AlternativeOf<Alt, Node>
  QueryEntry(Alt&& alt) : node(std::forward<Alt>(alt)) {}  // NOLINT: implicit by design

  friend bool operator==(const QueryEntry&, const QueryEntry&) = default;
};

struct QueryStatement {
  bool explain = false;
  bool analyze = false;
  QueryEntry entry;
  SharedList<PipelineStep> steps;
  std::optional<Predicate> where;
  std::optional<RankClause> rank;
  ReturnClause return_clause;
  SharedList<OrderKey> order_by;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  friend bool operator==(const QueryStatement&, const QueryStatement&) = default;
};

}  // namespace zorvanedb::zql
