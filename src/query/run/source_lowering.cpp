/*
 * Turns a statement's entry and the plan's leading operator into the stages that produce a
 * pipeline's first rows. Text and vector entries map directly to search stages, and a FIND maps to
 * a lookup or scan only when the operator calls for it. Whatever remains is run during lowering as
 * a stripped copy of the statement, and the node ids found in its rows are fixed into the source
 * stage.
 */
#include "query/run/source_lowering.hpp"

#include "common/hash_map.hpp"
#include "common/saturating.hpp"
#include "common/statement_vector.hpp"
#include "query/run/exact_vector_search.hpp"
#include "query/run/graph/row_fold.hpp"
#include "query/run/node_source_stages.hpp"
#include "query/run/property_lookup.hpp"
#include "query/run/quiver_vector_search.hpp"
#include "query/run/text_search_source.hpp"

#include <algorithm>

namespace zorvanedb::zql {
namespace {

std::optional<PhysicalOperatorKind> first_operator_kind(const CascadesPlan& plan) {
  if (plan.pipeline_stages.empty()) return std::nullopt;
  return plan.pipeline_stages.front().op;
}

// StageList holds unique_ptr, which cannot be moved out of an initializer list, hence the
// push_back.
StageList single(std::unique_ptr<PipelineStage> stage) {
  StageList out;
  out.push_back(std::move(stage));
  return out;
}

StageList lower_text(const QueryEntry::Text& text) {
  TextSearchConfig config;
  config.query_text = text.query;
  config.k = text.top_k;
  config.k1 = text.k1;
  config.b = text.b;
  config.ac_weight = text.ac_weight;
  // Ac runs keywords alone, Bm25 runs BM25 alone, and any other kind turns both on.
  config.use_bm25 = text.kind != TextRecallKind::Ac;
  config.use_keywords = text.kind != TextRecallKind::Bm25;
  return single(std::make_unique<TextSearchSourceStage>(std::move(config)));
}

template <typename T>
StageList lower_search(const QueryEntry::Search& search, std::optional<PhysicalOperatorKind> first) {
  // An empty optional compares unequal to any kind, so a plan without operators also takes this
  // branch.
  if (first != PhysicalOperatorKind::QuiverVectorSearch) {
    return build_vector_search_stages<T>(search.vector, search.top_k, search.expand);
  }
  StageList out = single(std::make_unique<QuiverVectorSearchStage<T>>(statement_vector_as<T>(search.vector),
                                                                      search.top_k, quiver_source_ef(search.top_k)));
  if (search.expand) {
    // Only the expansion is kept: the exact search in front of it is dropped
    // unrun, so it is built without a query to convert.
    StageList tail = build_vector_search_stages<T>(std::span<const double>(), 0, search.expand);
    for (size_t i = 1; i < tail.size(); ++i) out.push_back(std::move(tail[i]));
  }
  return out;
}

}  // namespace

QueryStatement entry_only_statement(const QueryStatement& statement) {
  QueryStatement copy;
  copy.entry = statement.entry;
  copy.return_clause = ReturnClause::Star{};
  return copy;
}

std::vector<NodeId> entry_node_ids(std::span<const QueryRow> rows, uint64_t max_rows) {
  std::vector<NodeId> ids;
  HashSet<NodeId> seen;
  for (const QueryRow& row : rows) {
    for (const QueryRow::Entry& cell : row.entries()) {
      if (cell.second.kind() != ResultValue::Kind::NodeBinding) continue;
      const NodeId id = cell.second.as_node().id;
      if (!seen.insert(id).second) continue;
      ids.push_back(id);
      // Tested after the push, so collection stops at the first id over the limit: with max_rows
      // 2, ids 5, 5, 7, 9 throw at 9 with a count of 3.
      if (ids.size() > max_rows) {
        throw nodeset_budget_error(ids.size(), saturating_mul(ids.size(), kCandidateRowBytes));
      }
    }
  }
  return ids;
}

// TOP 5 gives 64 and TOP 10 gives 80; saturating keeps a huge TOP from wrapping round to a small
// ef.
uint64_t quiver_source_ef(uint64_t top_k) { return std::max<uint64_t>(64, saturating_mul(8, top_k)); }

template <typename T>
StageList lower_source(const QueryStatement& statement, const CascadesPlan& plan, const EntryRunner& run_entry) {
  const std::optional<PhysicalOperatorKind> first = first_operator_kind(plan);
  if (const auto* text = std::get_if<QueryEntry::Text>(&statement.entry.node)) return lower_text(*text);
  if (const auto* search = std::get_if<QueryEntry::Search>(&statement.entry.node)) {
    return lower_search<T>(*search, first);
  }
  if (const auto* find = std::get_if<QueryEntry::Find>(&statement.entry.node)) {
    // Both tests are needed: the lookup stage compares one field with one value, so a filter with
    // another root falls through to the entry run even under this operator.
    if (find->filter.kind == FilterKind::Eq && first == PhysicalOperatorKind::PropertyHashLookup) {
      return single(std::make_unique<PropertyLookupStage>(find->filter.field, find->filter.value));
    }
    if (first == PhysicalOperatorKind::NodeScan) return single(std::make_unique<FilteredNodeScanStage>(find->filter));
  }
  const std::vector<QueryRow> rows = run_entry(entry_only_statement(statement));
  return single(std::make_unique<NodeIdsStage>(entry_node_ids(rows, kPipelineMaxRows)));
}

// The template body lives in this .cpp, so a further element type needs its own line here as well
// as in the header.
template StageList lower_source<float>(const QueryStatement&, const CascadesPlan&, const EntryRunner&);
template StageList lower_source<F16>(const QueryStatement&, const CascadesPlan&, const EntryRunner&);
template StageList lower_source<uint64_t>(const QueryStatement&, const CascadesPlan&, const EntryRunner&);

}  // namespace zorvanedb::zql
