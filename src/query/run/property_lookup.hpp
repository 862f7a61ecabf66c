// The property lookup source stage ("property_lookup"): every node whose
// payload has the top-level member `field` equal to `value` by type-strict
// JSON equality (json_strict_equal: 30 and 30.0 differ; a dot in the field
// is part of its name).
//
// execute ignores its input. The field's hash index answers when it can
// (PropertyIndexSet::hash_lookup: no payload read); otherwise (no hash
// index, or a value without an index key: arrays, objects) the live nodes
// are scanned in ascending id order with PayloadStore::get, on the query
// pool when the store's node count reaches the parallel threshold and the
// thread rule gives more than one thread. A scan makes at most as many reads
// as take this run's payload lookups one past max_payload_lookups, then
// stops (the chain then fails on the lookup budget); the same number of
// reads whatever the thread count.
//
// Rows: one per matching id, ascending, each with property_score 1.0 (High)
// and matched_property (field, value); nothing else. The only error is the
// query pool's creation failure.
#pragma once

#include "common/json.hpp"
#include "query/run/pipeline_stage.hpp"

#include <string>

namespace zorvanedb::zql {

class PropertyLookupStage final : public PipelineStage {
 public:
  PropertyLookupStage(std::string field, Json value) : field_(std::move(field)), value_(std::move(value)) {}
  std::string_view name() const override { return "property_lookup"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::string& field() const { return field_; }
  const Json& value() const { return value_; }

 private:
  std::string field_;
  Json value_;
};

}  // namespace zorvanedb::zql
