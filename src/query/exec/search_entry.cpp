#include "query/exec/search_entry.hpp"

#include "common/statement_vector.hpp"
#include "index/property/equality_candidates.hpp"
#include "query/eval/eval_expr.hpp"
#include "query/eval/node_view.hpp"
#include "query/run/exact_rerank.hpp"
#include "query/run/exact_vector_search.hpp"
#include "query/run/filter_stages.hpp"
#include "query/run/node_source_stages.hpp"
#include "query/run/pipeline_context.hpp"
#include "query/run/stage_chain.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

namespace {

constexpr std::string_view kIdField = "id";

// The ids the property indexes give for the equality pairs, or nothing.
std::optional<IdList> prefilter_ids(const PropertyIndexSet& set, const std::vector<EqualityCondition>& pairs) {
  if (pairs.empty()) return std::nullopt;
  if (pairs.size() == 1) return set.hash_lookup(pairs[0].field, pairs[0].value);
  if (auto found = composite_full_lookup(set, pairs)) return std::move(found->second);
  return set.bitmap_lookup(pairs);
}

}  // namespace

void filter_field_names(const PayloadFilter& filter, std::vector<EqualityCondition>& out) {
  if (filter.kind == FilterKind::Eq) {
    if (filter.field != kIdField) out.push_back({filter.field, filter.value});
  } else if (filter.kind == FilterKind::And) {
    for (const PayloadFilter& child : filter.children) filter_field_names(child, out);
  }
}

template <typename T>
std::vector<QueryRow> execute_search_entry(std::span<const double> query, uint64_t k,
                                           const std::optional<ExpandSpec>& expansion,
                                           const std::optional<Predicate>& where, const MemTable<T>& store,
                                           uint64_t fetch_limit) {
  StageList stages;
  const auto* doc = where ? std::get_if<Predicate::DocFilter>(&where->node) : nullptr;
  if (!expansion && doc != nullptr && filter_only_field_equalities(*doc->filter)) {
    std::vector<EqualityCondition> pairs;
    filter_field_names(*doc->filter, pairs);
    if (std::optional<IdList> ids = prefilter_ids(store.property_indexes(), pairs)) {
      stages.push_back(std::make_unique<NodeIdsStage>(std::move(*ids)));
      stages.push_back(std::make_unique<FilterStage>(*doc->filter));
      stages.push_back(std::make_unique<ExactRerankStage<T>>(k, statement_vector_as<T>(query)));
    }
  }
  // Every hit of the exact search (neither prefiltered nor expanded) is a
  // live node, which has a vector whenever every slot does: its view then
  // needs no look-up in the id table.
  const bool live_hits = stages.empty();
  if (stages.empty()) stages = build_vector_search_stages<T>(query, k, expansion);
  const bool hits_have_vectors = live_hits && !expansion && store.every_slot_has_vector();

  PipelineContext context(store);
  context.max_vector_read_bytes = pipeline_vector_read_budget(store, 1);
  context.max_depth = expansion ? expansion->max_hops : 1;
  const NodeSet hits = run_stage_chain(context, stages);

  std::vector<QueryRow> rows;
  // Without WHERE nearly every hit makes a row (a row is a few hundred
  // bytes: regrowth would copy them all again).
  if (!where) rows.reserve(std::min<size_t>(hits.size(), fetch_limit));
  const auto add_row = [&](NodeId id, PayloadRef payload) {
    if (!payload) return;
    std::optional<NodeView> view = materialize_node_view(id, std::move(payload), store, hits_have_vectors);
    if (!view) return;
    QueryRow row;
    row.insert("_", ResultValue::node(std::move(*view)));
    rows.push_back(std::move(row));
  };
  size_t i = 0;
  if (!where) {
    // Fewer rows than hits come only from skipped hits, so the first
    // min(hits, limit) hits are each read, in order, before the limit can
    // stop the loop: one get_many reads them with the cache probes
    // overlapped (the same values, counts and recency as a get per hit).
    const size_t first = std::min<size_t>(hits.size(), fetch_limit);
    std::vector<NodeId> ids(first);
    for (size_t j = 0; j < first; ++j) ids[j] = hits[j].node_id;
    std::vector<PayloadRef> payloads(first);
    store.payloads().get_many(ids, payloads);
    for (; i < first; ++i) add_row(ids[i], std::move(payloads[i]));
  }
  // The hits are known beforehand: each WHERE evaluation takes the fetches
  // of the payloads of the hits a few on a stage on.
  NodeLookahead window;
  constexpr size_t kAhead = NodeLookahead::kDistance;
  for (; i < hits.size(); ++i) {
    if (rows.size() >= fetch_limit) break;
    const NodeId id = hits[i].node_id;
    if (where) {
      window.name(i + kAhead < hits.size() ? hits[i + kAhead].node_id : 0);
      if (!eval_predicate_on_node(*where, id, store, window)) continue;
    }
    add_row(id, store.payloads().get(id));
  }
  return rows;
}

template std::vector<QueryRow> execute_search_entry(std::span<const double>, uint64_t,
                                                    const std::optional<ExpandSpec>&,
                                                    const std::optional<Predicate>&, const MemTable<float>&,
                                                    uint64_t);
template std::vector<QueryRow> execute_search_entry(std::span<const double>, uint64_t,
                                                    const std::optional<ExpandSpec>&,
                                                    const std::optional<Predicate>&, const MemTable<F16>&, uint64_t);
template std::vector<QueryRow> execute_search_entry(std::span<const double>, uint64_t,
                                                    const std::optional<ExpandSpec>&,
                                                    const std::optional<Predicate>&, const MemTable<uint64_t>&,
                                                    uint64_t);

}  // namespace zorvanedb::zql
