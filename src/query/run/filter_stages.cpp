/*
 * Narrows a row set in one of two ways: by reading each row's payload and testing it, or by asking
 * the property indexes for node ids and keeping the rows among them. The payload route costs a
 * read per row and preserves input order; the index route reads no payload but reorders what it
 * keeps. Both only drop rows through retain_rows and never add any. The helpers above the stages
 * inspect a filter tree without running it, descending through And nodes alone, since only there
 * must every child hold.
 */
#include "query/run/filter_stages.hpp"

#include "query/run/hit_order.hpp"

#include <algorithm>

namespace zorvanedb::zql {

std::string_view access_path_name(AccessPath::Kind kind) {
  switch (kind) {
    case AccessPath::Kind::PrimaryKey: return "primary_key";
    case AccessPath::Kind::PropertyIndex: return "property_index";
    case AccessPath::Kind::OrderedPropertyIndex: return "ordered_property_index";
    case AccessPath::Kind::CompositePropertyIndex: return "composite_property_index";
    case AccessPath::Kind::BitmapPropertyIndex: return "bitmap_property_index";
    case AccessPath::Kind::NgramPropertyIndex: return "ngram_property_index";
    case AccessPath::Kind::PropertyIndexIntersection: return "property_index_intersection";
    case AccessPath::Kind::EdgeLabelIndex: return "edge_label_index";
    case AccessPath::Kind::ColdPayloadScan: return "cold_payload_scan";
    case AccessPath::Kind::FullNodeScan: return "full_node_scan";
  }
  return "full_node_scan";
}

IndexCandidates clone_index_candidates(const IndexCandidates& candidates) { return candidates; }

bool filter_only_field_equalities(const PayloadFilter& filter) {
  if (filter.kind == FilterKind::Eq) return filter.field != "id";
  // The empty And is refused explicitly because all_of over no children would return true.
  if (filter.kind != FilterKind::And || filter.children.empty()) return false;
  return std::all_of(filter.children.begin(), filter.children.end(),
                     [](const PayloadFilter& child) { return filter_only_field_equalities(child); });
}

std::optional<uint64_t> filter_id_equality(const PayloadFilter& filter) {
  if (filter.kind == FilterKind::Eq) {
    if (filter.field != "id" || !filter.value.is_number_integer()) return std::nullopt;
    // Unsigned values are read first, as is_number_integer accepts them too and an id above the
    // int64_t maximum would not survive the signed read below.
    if (filter.value.is_number_unsigned()) return filter.value.get<uint64_t>();
    const int64_t v = filter.value.get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (filter.kind != FilterKind::And) return std::nullopt;
  for (const PayloadFilter& child : filter.children) {
    // The first id found wins even if a later child disagrees: And(id = 4, id = 9) gives 4, so the
    // result narrows the search but does not replace evaluating the filter.
    if (auto id = filter_id_equality(child)) return id;
  }
  return std::nullopt;
}

NodeSet FilterStage::execute(NodeSet rows, PipelineContext& context) const {
  PayloadMeterScope meter_scope(&context.payload_meter);
  const PayloadStore& payloads = context.store.payloads();
  retain_rows(rows, [&](const CandidateRow& row) {
    const PayloadRef payload = payloads.get(row.node_id);
    return payload != nullptr && filter_.matches(*payload);
  });
  return rows;
}

std::string_view PropertyFilterStage::name() const {
  switch (kind_) {
    case PropertyFilterKind::Hash: return "property_hash_filter";
    case PropertyFilterKind::Ordered: return "property_ordered_filter";
    case PropertyFilterKind::Composite: return "property_composite_filter";
    case PropertyFilterKind::Bitmap: return "property_bitmap_filter";
    case PropertyFilterKind::Intersection: return "property_intersection_filter";
  }
  return "property_hash_filter";
}

NodeSet PropertyFilterStage::execute(NodeSet rows, PipelineContext& context) const {
  const PropertyIndexSet& indexes = context.store.property_indexes();
  // Absent and empty differ: absent means no index answer and lets all rows through, while an
  // empty list drops every row.
  std::optional<IdList> candidates;
  switch (kind_) {
    case PropertyFilterKind::Hash:
    case PropertyFilterKind::Ordered:
      if (!conditions_.empty()) candidates = indexes.hash_lookup(conditions_[0].field, conditions_[0].value);
      break;
    case PropertyFilterKind::Composite:
      if (auto found = indexes.composite_lookup(conditions_)) candidates = std::move(found->second);
      break;
    case PropertyFilterKind::Bitmap:
      candidates = indexes.bitmap_lookup(conditions_);
      break;
    case PropertyFilterKind::Intersection:
      for (const EqualityCondition& c : conditions_) {
        std::optional<IdList> ids = indexes.hash_lookup(c.field, c.value);
        if (!ids) {
          // Discards the partial intersection, so the check after the switch returns the input
          // whole.
          candidates.reset();
          break;
        }
        // set_intersection needs both sides ascending, and its output stays so for the next round:
        // {7,2,5} then {5,9,2} become {2,5,7} and {2,5,9}, leaving {2,5}.
        std::sort(ids->begin(), ids->end());
        if (!candidates) {
          candidates = std::move(ids);
        } else {
          IdList both;
          std::set_intersection(candidates->begin(), candidates->end(), ids->begin(), ids->end(),
                                std::back_inserter(both));
          candidates = std::move(both);
        }
      }
      break;
  }
  if (!candidates) return rows;
  // The binary search below needs ascending ids, and the single-lookup kinds have not been sorted
  // yet.
  std::sort(candidates->begin(), candidates->end());
  retain_rows(rows, [&](const CandidateRow& row) {
    return std::binary_search(candidates->begin(), candidates->end(), row.node_id);
  });
  normalize_hit_order(rows);
  return rows;
}

}  // namespace zorvanedb::zql
