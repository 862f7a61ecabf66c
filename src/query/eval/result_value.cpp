/*
 * Holds the row container's lookups and the conversions between JSON, evaluation values, result
 * cells and output JSON. Values enter as cells through json_to_result_value or
 * eval_value_to_result, are stored by name in a QueryRow, and leave through one of two JSON forms.
 * The converters that take their argument by value move strings and arrays out of it, so a caller
 * that passes an rvalue avoids copying them.
 */
#include "query/eval/result_value.hpp"

#include <cmath>
#include <limits>

namespace zorvanedb::zql {

void QueryRow::insert(std::string name, ResultValue cell) {
  for (Entry& e : cells_) {
    if (e.first == name) {
      e.second = std::move(cell);
      return;
    }
  }
  // Appending may relocate the cells, so pointers from find and spans from entries must not be
  // kept across an insert.
  cells_.emplace_back(std::move(name), std::move(cell));
}

const ResultValue* QueryRow::find(std::string_view name) const {
  for (const Entry& e : cells_) {
    if (e.first == name) return &e.second;
  }
  return nullptr;
}

ResultValue* QueryRow::find(std::string_view name) {
  for (Entry& e : cells_) {
    if (e.first == name) return &e.second;
  }
  return nullptr;
}

const NodeView* QueryRow::node(std::string_view name) const {
  const ResultValue* cell = find(name);
  // The kind is tested first because as_node throws std::bad_variant_access on any other kind.
  return cell && cell->kind() == ResultValue::Kind::NodeBinding ? &cell->as_node() : nullptr;
}

ResultValue json_to_result_value(Json value) {
  switch (value.type()) {
    case Json::value_t::null: return ResultValue::null();
    case Json::value_t::boolean: return ResultValue::boolean(value.get<bool>());
    case Json::value_t::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      // The bound is checked before the cast so that a large value does not turn negative:
      // 9223372036854775807 stays an Int, while 9223372036854775808 becomes the Float 2^63.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return ResultValue::integer(static_cast<int64_t>(u));
      }
      return ResultValue::real(static_cast<double>(u));
    }
    case Json::value_t::number_integer: return ResultValue::integer(value.get<int64_t>());
    case Json::value_t::number_float: return ResultValue::real(value.get<double>());
    case Json::value_t::string: return ResultValue::text(std::move(value.get_ref<std::string&>()));
    case Json::value_t::array: return ResultValue::array(std::move(value.get_ref<Json::array_t&>()));
    // No cell kind holds an object, so it does not survive a round trip: converting this cell back
    // to JSON gives a string containing the object's text.
    case Json::value_t::object: return ResultValue::text(json_dump(value));
    default: return ResultValue::null();
  }
}

ResultValue eval_value_to_result(EvalValue value) {
  switch (value.kind()) {
    case EvalValue::Kind::Int: return ResultValue::integer(value.as_int());
    case EvalValue::Kind::Float: return ResultValue::real(value.as_float());
    case EvalValue::Kind::Str: return ResultValue::text(std::move(value.as_str()));
    case EvalValue::Kind::Bool: return ResultValue::boolean(value.as_bool());
    case EvalValue::Kind::IdList: return ResultValue::ids(std::move(value.as_ids()));
    case EvalValue::Kind::Null: return ResultValue::null();
  }
  return ResultValue::null();
}

Json result_value_to_json(ResultValue value) {
  switch (value.kind()) {
    // The payload and edge count are dropped in this form; result_value_to_row_json is the one
    // that keeps them.
    case ResultValue::Kind::NodeBinding: return Json(value.as_node().id);
    case ResultValue::Kind::EdgeBinding: {
      const EdgeBinding& e = value.as_edge();
      Json obj = Json::object();
      obj["source"] = e.source;
      obj["target"] = e.target;
      obj["label"] = e.label;
      // Widening is exact, so the double shows the float's real value: a weight of 0.1f becomes
      // about 0.10000000149, not 0.1.
      const double w = static_cast<double>(e.weight);
      obj["weight"] = float_to_json(w);
      obj["metadata"] = e.metadata;
      return obj;
    }
    case ResultValue::Kind::Int: return int_to_json(value.as_int());
    case ResultValue::Kind::Float: return float_to_json(value.as_float());
    case ResultValue::Kind::Str: return Json(std::move(value.as_str()));
    case ResultValue::Kind::Bool: return Json(value.as_bool());
    case ResultValue::Kind::IdList: {
      Json arr = Json::array();
      for (NodeId id : value.as_ids()) arr.push_back(id);
      return arr;
    }
    case ResultValue::Kind::JsonArray: return Json(std::move(value.as_array()));
    case ResultValue::Kind::Null: return Json(nullptr);
  }
  return Json(nullptr);
}

Json result_value_to_row_json(const ResultValue& value) {
  switch (value.kind()) {
    case ResultValue::Kind::NodeBinding: {
      const NodeView& node = value.as_node();
      Json obj = Json::object();
      obj["id"] = node.id;
      obj["num_edges"] = node.edge_count;
      obj["payload"] = node.payload_json();
      return obj;
    }
    case ResultValue::Kind::EdgeBinding: {
      // Building on the plain form keeps the two edge forms in step: a key added in
      // result_value_to_json appears here as well.
      Json obj = result_value_to_json(value);  // a copy of the cell
      obj["type"] = "edge";
      return obj;
    }
    default:
      return result_value_to_json(value);
  }
}

}  // namespace zorvanedb::zql
