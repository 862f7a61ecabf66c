// ResultValue and QueryRow: the cells and rows every ZQL query returns.
//
// ResultValue is a tagged cell with nine variants in a fixed order: a node
// binding (NodeView), an edge binding, Int, Float, Str, Bool, IdList,
// JsonArray, Null. The scalar variants carry what the EvalValue variants of
// the same names carry.
//
// QueryRow maps a column name to a cell. It keeps its cells in insertion
// order (the roads make that the RETURN item order, or the pattern order
// for bindings), so nothing built from a row depends on hashing; inserting
// under a name already present replaces that cell in its place. Rows have a
// handful of columns, so lookups are a short linear scan.
//
// Threading: plain values; all functions are pure.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"
#include "query/eval/eval_value.hpp"
#include "query/eval/node_view.hpp"

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorvanedb::zql {

struct EdgeBinding {
  NodeId source = 0;
  NodeId target = 0;
  std::string label;
  float weight = 0.0f;
  Json metadata;
};

class ResultValue {
 public:
  enum class Kind : uint8_t {
    NodeBinding = 0, EdgeBinding = 1, Int = 2, Float = 3, Str = 4, Bool = 5, IdList = 6, JsonArray = 7, Null = 8,
  };

  ResultValue() : v_(std::monostate{}) {}
  static ResultValue node(NodeView v) { return ResultValue(std::in_place_index<0>, std::move(v)); }
  static ResultValue edge(EdgeBinding v) { return ResultValue(std::in_place_index<1>, std::move(v)); }
  static ResultValue integer(int64_t v) { return ResultValue(std::in_place_index<2>, v); }
  static ResultValue real(double v) { return ResultValue(std::in_place_index<3>, v); }
  static ResultValue text(std::string v) { return ResultValue(std::in_place_index<4>, std::move(v)); }
  static ResultValue boolean(bool v) { return ResultValue(std::in_place_index<5>, v); }
  static ResultValue ids(std::vector<NodeId> v) { return ResultValue(std::in_place_index<6>, std::move(v)); }
  static ResultValue array(Json::array_t v) { return ResultValue(std::in_place_index<7>, std::move(v)); }
  static ResultValue null() { return ResultValue(); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  const NodeView& as_node() const { return std::get<0>(v_); }
  NodeView& as_node() { return std::get<0>(v_); }
  const EdgeBinding& as_edge() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const std::string& as_str() const { return std::get<4>(v_); }
  std::string& as_str() { return std::get<4>(v_); }
  bool as_bool() const { return std::get<5>(v_); }
  const std::vector<NodeId>& as_ids() const { return std::get<6>(v_); }
  const Json::array_t& as_array() const { return std::get<7>(v_); }
  Json::array_t& as_array() { return std::get<7>(v_); }

 private:
  template <size_t I, class V>
  ResultValue(std::in_place_index_t<I> i, V&& v) : v_(i, std::forward<V>(v)) {}

  std::variant<NodeView, EdgeBinding, int64_t, double, std::string, bool, std::vector<NodeId>, Json::array_t,
               std::monostate>
      v_;
};

class QueryRow {
 public:
  using Entry = std::pair<std::string, ResultValue>;

  // Inserts `cell` under `name`; an existing cell of that name is replaced
  // in its place.
  void insert(std::string name, ResultValue cell);
  const ResultValue* find(std::string_view name) const;
  ResultValue* find(std::string_view name);
  // The node view under `name`, or null when there is none or the cell is
  // not a node binding.
  const NodeView* node(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool empty() const { return cells_.empty(); }
  size_t size() const { return cells_.size(); }
  std::span<const Entry> entries() const { return {cells_.data(), cells_.size()}; }
  std::span<Entry> entries() { return {cells_.data(), cells_.size()}; }

 private:
  absl::InlinedVector<Entry, 1> cells_;  // the first cell in place: a one-column row needs no heap block
};

// null -> Null; boolean -> Bool; an unsigned integer up to 2^63 - 1 or a
// signed integer -> Int; a larger unsigned integer -> the nearest Float;
// float -> Float; string -> Str (moved); array -> JsonArray (moved); object
// -> Str holding its compact JSON text.
ResultValue json_to_result_value(Json value);

// One to one: Int, Float, Str, Bool, IdList, Null.
ResultValue eval_value_to_result(EvalValue value);

// The JSON form of a cell: a node binding -> its id (unsigned); an edge
// binding -> {"source", "target", "label", "weight" (null when not finite),
// "metadata"}; Int -> integer (unsigned when not negative); Float -> float
// (null when not finite); Str, Bool; IdList -> array of unsigned integers;
// JsonArray -> the array; Null -> null.
Json result_value_to_json(ResultValue value);

// The JSON form of a cell as a row object of the prepared route shows it
// (keys sorted, as every Json object): a node binding -> {"id",
// "num_edges", "payload"}; an edge binding -> {"label", "metadata",
// "source", "target", "type": "edge", "weight" (null when not finite)};
// every other kind as result_value_to_json gives it. The cell is left as it
// is (the payload and metadata are copied).
Json result_value_to_row_json(const ResultValue& value);

}  // namespace zorvanedb::zql
