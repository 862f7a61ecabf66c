// The narrowing stages of a query pipeline, and the filter helpers and
// candidate record the planner and the statement entries share with them.
//
// FilterStage ("filter"): keeps, in input order and unchanged, the rows
// whose node has a readable payload (PayloadStore::get) that passes the
// filter; every read counts against the run's payload budgets.
//
// PropertyFilterStage ("property_hash_filter", "property_ordered_filter",
// "property_composite_filter", "property_bitmap_filter",
// "property_intersection_filter" by kind): takes the equality conditions it
// is given and asks the indexes for candidate ids: Hash and Ordered, the
// hash index of the first condition; Composite, composite_lookup over all;
// Bitmap, bitmap_lookup over all; Intersection, one hash lookup per
// condition in order, intersected. When the indexes cannot answer (for
// Intersection: the first condition they cannot answer; later ones are not
// looked up) the input passes unchanged, in input order. Otherwise the rows
// whose node is among the candidates stay, in normalize_hit_order's order.
// Reads no payload.
//
// filter_only_field_equalities(filter): an Eq on a field other than "id", or
// a non-empty And whose every child passes the same test.
// filter_id_equality(filter): the n of the first "id" = n (a non-negative
// integer JSON number) in a depth-first walk through And nodes.
//
// Neither stage fails.
#pragma once

#include "filter/payload_filter.hpp"
#include "index/property/property_index_set.hpp"
#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvanedb::zql {

// How a candidate list was found, with the words EXPLAIN prints.
struct AccessPath {
  enum class Kind : uint8_t {
    PrimaryKey = 0,
    PropertyIndex = 1,
    OrderedPropertyIndex = 2,
    CompositePropertyIndex = 3,
    BitmapPropertyIndex = 4,
    NgramPropertyIndex = 5,
    PropertyIndexIntersection = 6,
    EdgeLabelIndex = 7,
    ColdPayloadScan = 8,
    FullNodeScan = 9,
  };
  Kind kind = Kind::FullNodeScan;
  NodeId id = 0;                     // PrimaryKey
  std::vector<std::string> fields;   // one field for the single-field kinds; labels for EdgeLabelIndex
  bool descending = false;           // OrderedPropertyIndex
  friend bool operator==(const AccessPath&, const AccessPath&) = default;
};

// "primary_key", "property_index", ... "full_node_scan".
std::string_view access_path_name(AccessPath::Kind kind);

// The start candidates of a FIND or MATCH and how they were found. The
// scan paths (cold_payload_scan, full_node_scan) list no ids: `scan_ids`
// then views the store's live-id set (ascending when iterated), which the
// caller walks in place; it is valid while the caller holds the store lock.
struct IndexCandidates {
  std::vector<NodeId> ids;
  AccessPath access_path;
  uint64_t candidate_count = 0;  // the estimated rows: the number of ids, or the live count for a scan
  const Roaring64Map* scan_ids = nullptr;
  friend bool operator==(const IndexCandidates&, const IndexCandidates&) = default;
};

IndexCandidates clone_index_candidates(const IndexCandidates& candidates);

bool filter_only_field_equalities(const PayloadFilter& filter);
std::optional<uint64_t> filter_id_equality(const PayloadFilter& filter);

class FilterStage final : public PipelineStage {
 public:
  explicit FilterStage(PayloadFilter filter) : filter_(std::move(filter)) {}
  std::string_view name() const override { return "filter"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

 private:
  PayloadFilter filter_;
};

enum class PropertyFilterKind : uint8_t { Hash = 0, Ordered = 1, Composite = 2, Bitmap = 3, Intersection = 4 };

class PropertyFilterStage final : public PipelineStage {
 public:
  PropertyFilterStage(std::vector<EqualityCondition> conditions, PropertyFilterKind kind)
      : conditions_(std::move(conditions)), kind_(kind) {}
  std::string_view name() const override;
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const std::vector<EqualityCondition>& conditions() const { return conditions_; }
  PropertyFilterKind kind() const { return kind_; }

 private:
  std::vector<EqualityCondition> conditions_;
  PropertyFilterKind kind_;
};

}  // namespace zorvanedb::zql
