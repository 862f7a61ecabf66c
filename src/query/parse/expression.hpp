// The syntax-tree types of ZQL conditions and scalar expressions:
// ParamValue, Expression, Predicate and the operator enumerations.
//
// Contract
// - The trees are purely syntactic: names stay texts as written (case
//   kept), except GraphMetric's metric (lower case) and the field "id" that
//   id(v) produces. Nothing is resolved or typed.
// - Variant order is the variant number (std::variant::index()); the
//   variant and field names are also the words of the structural rendering
//   (render_predicate, render_expression).
// - Every tree owns its operands, lists and texts. A copy is a value of its
//   own but shares its boxed subtrees with the original (see Box): copying
//   costs one node, not the tree, and nothing shared is ever changed.
//   Trees built by the parser are at most kMaxTreeHeight levels high (root
//   and leaves counted, the expressions inside a Compare included): code
//   that builds trees itself keeps that bound. Destruction walks operator
//   chains with explicit stacks (only coalesce lists, at most 128 deep,
//   recurse); comparison and rendering recurse.
// - Equality is structural; ParamValue floats compare by numeric value and
//   document filters by PayloadFilter's equality.
// Threading: plain values.
#pragma once

#include "filter/payload_filter.hpp"
#include "query/parse/box.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvanedb::zql {

// Highest predicate or expression tree the parser builds.
inline constexpr size_t kMaxTreeHeight = 1024;

enum class CompareOp : uint8_t { Eq = 0, Ne = 1, Gt = 2, Gte = 3, Lt = 4, Lte = 5 };
enum class BinaryOp : uint8_t { Add = 0, Subtract = 1, Multiply = 2, Divide = 3 };
enum class AggregateFunction : uint8_t { Count = 0, Sum = 1, Avg = 2, Min = 3, Max = 4, Collect = 5 };

std::string_view compare_op_name(CompareOp op);                  // "Eq" ...
std::string_view binary_op_name(BinaryOp op);                    // "Add" ...
std::string_view aggregate_function_name(AggregateFunction fn);  // "Count" ...

// The value of a literal and of a bound parameter.
struct ParamValue {
  enum class Kind : uint8_t { Int = 0, Float = 1, Str = 2, Bool = 3, Null = 4 };
  // Alternatives in Kind order.
  std::variant<int64_t, double, std::string, bool, std::monostate> value{std::monostate{}};

  static ParamValue of_int(int64_t v) { return ParamValue{v}; }
  static ParamValue of_float(double v) { return ParamValue{v}; }
  static ParamValue of_str(std::string v) { return ParamValue{std::move(v)}; }
  static ParamValue of_bool(bool v) { return ParamValue{v}; }
  static ParamValue null() { return ParamValue{}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  friend bool operator==(const ParamValue&, const ParamValue&) = default;
};

class Expression {
 public:
  struct Variable {
    std::string name;
    friend bool operator==(const Variable&, const Variable&) = default;
  };
  struct Parameter {
    std::string name;  // without the leading "$"
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  struct Binary {
    Box<Expression> left;
    BinaryOp op;
    Box<Expression> right;
    friend bool operator==(const Binary&, const Binary&) = default;
  };
  struct Coalesce {
    std::vector<Expression> exprs;  // at least one, in written order
    friend bool operator==(const Coalesce&, const Coalesce&) = default;
  };
  struct IsNull {
    Box<Expression> expr;
    bool negated;  // IS NOT NULL
    friend bool operator==(const IsNull&, const IsNull&) = default;
  };
  struct Property {
    std::string var;
    std::string field;
    friend bool operator==(const Property&, const Property&) = default;
  };
  struct GraphMetric {
    std::string var;
    std::string metric;  // the function name in lower case
    friend bool operator==(const GraphMetric&, const GraphMetric&) = default;
  };
  // The scalar functions of one variable that read a value of the row.
  template <int Tag>
  struct RowValue {
    std::string var;
    friend bool operator==(const RowValue&, const RowValue&) = default;
  };
  using Similarity = RowValue<6>;
  using GraphScore = RowValue<7>;
  using TextScore = RowValue<9>;
  using DiversityScore = RowValue<10>;
  using ResidualScore = RowValue<11>;
  using Topic = RowValue<12>;
  using TopicScore = RowValue<13>;
  using Depth = RowValue<14>;
  using PathStrength = RowValue<15>;
  using PathCount = RowValue<16>;
  using Community = RowValue<17>;
  using Path = RowValue<18>;
  using PathLength = RowValue<19>;
  using PathRank = RowValue<20>;
  using PairLeft = RowValue<21>;
  using PairRight = RowValue<22>;
  struct Literal {
    ParamValue value;
    friend bool operator==(const Literal&, const Literal&) = default;
  };

  // Alternatives in variant-number order (0 Variable ... 23 Literal).
  using Node = std::variant<Variable, Parameter, Binary, Coalesce, IsNull, Property, Similarity, GraphScore,
                            GraphMetric, TextScore, DiversityScore, ResidualScore, Topic, TopicScore, Depth,
                            PathStrength, PathCount, Community, Path, PathLength, PathRank, PairLeft, PairRight,
                            Literal>;
  Node node;

  template <class Alt>
    requires AlternativeOf<Alt, Node>
  Expression(Alt&& alt) : node(std::forward<Alt>(alt)) {}  // NOLINT: implicit by design
  // Builds the alternative Alt from `args` where it will stay (no
  // temporary to move from and take apart).
  template <class Alt, class... A>
    requires AlternativeOf<Alt, Node>
  explicit Expression(std::in_place_type_t<Alt> alt, A&&... args) : node(alt, std::forward<A>(args)...) {}
  Expression(const Expression& other);
  Expression(Expression&&) noexcept = default;
  Expression& operator=(const Expression& other);
  Expression& operator=(Expression&&) noexcept = default;
  ~Expression();

  // The variable of a plain Variable expression, else null.
  const std::string* variable_name() const {
    const auto* v = std::get_if<Variable>(&node);
    return v ? &v->name : nullptr;
  }

  friend bool operator==(const Expression&, const Expression&) = default;
};

// The variant name of an expression node ("Variable", "PathRank", ...).
std::string_view expression_variant_name(size_t index);

class Predicate {
 public:
  struct Compare {
    Expression left;
    CompareOp op;
    Expression right;
    friend bool operator==(const Compare&, const Compare&) = default;
  };
  struct DocFilter {
    std::optional<std::string> var;  // present only for `var MATCHES {...}`
    // Boxed: a filter holds no parameter, so the bindings of a prepared
    // statement share it instead of copying it, and a Predicate is the size
    // of a Compare rather than of a filter (a binding builds hundreds).
    Box<PayloadFilter> filter;
    friend bool operator==(const DocFilter&, const DocFilter&) = default;
  };
  struct And {
    Box<Predicate> left;
    Box<Predicate> right;
    friend bool operator==(const And&, const And&) = default;
  };
  struct Or {
    Box<Predicate> left;
    Box<Predicate> right;
    friend bool operator==(const Or&, const Or&) = default;
  };
  struct Not {
    Box<Predicate> inner;
    friend bool operator==(const Not&, const Not&) = default;
  };

  // Alternatives in variant-number order (0 Compare ... 4 Not).
  using Node = std::variant<Compare, DocFilter, And, Or, Not>;
  Node node;

  template <class Alt>
    requires AlternativeOf<Alt, Node>
  Predicate(Alt&& alt) : node(std::forward<Alt>(alt)) {}  // NOLINT: implicit by design
  template <class Alt, class... A>
    requires AlternativeOf<Alt, Node>
  explicit Predicate(std::in_place_type_t<Alt> alt, A&&... args) : node(alt, std::forward<A>(args)...) {}
  Predicate(const Predicate& other);
  Predicate(Predicate&&) noexcept = default;
  Predicate& operator=(const Predicate& other);
  Predicate& operator=(Predicate&&) noexcept = default;
  ~Predicate();

  friend bool operator==(const Predicate&, const Predicate&) = default;
};

}  // namespace zorvanedb::zql
