/*
 * Computes the expected EXPLAIN report from a parsed statement and a store, as the yardstick for
 * the differential tests. The entry clause is planned first, and the resulting StartPlan supplies
 * the access path, the strategy text, the row estimate and the choice of graph keys. Statements
 * with pipeline steps also go through the cascades optimizer, and SEARCH entries get page and
 * memory estimates worked out here. The small ref_ writers turn single records into Json and hold
 * no state, so each call depends only on its arguments. Measured values come solely from the
 * optional analysis argument.
 */
#include "query/exec/explain_reference.hpp"

#include "common/roaring_count.hpp"
#include "common/saturating.hpp"
#include "graph/graph_stats_json.hpp"
#include "index/property/property_index_set.hpp"
#include "query/eval/alias_resolution.hpp"
#include "query/eval/render.hpp"
#include "query/parse/filter_render.hpp"
#include "query/parse/predicate_render.hpp"
#include "query/plan/cascades.hpp"
#include "query/plan/start_paths.hpp"
#include "query/plan/where_start.hpp"
#include "query/run/composable_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvanedb::zql::testing {

// JSON has no number for NaN or infinity, so those become null; 1.25 stays 1.25.
Json ref_f64(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Only the two property orderings carry a field, so they become a one-member object such as
// {"property_asc": "age"}; the other kinds are a bare name.
Json ref_ordering(const OperatorOrdering& ordering) {
  if (ordering.kind == OrderingKind::PropertyAsc) return Json{{"property_asc", ordering.field}};
  if (ordering.kind == OrderingKind::PropertyDesc) return Json{{"property_desc", ordering.field}};
  return std::string(ordering_kind_name(ordering.kind));
}

// Starting from Json::array() makes an empty list print as [] and not as null.
Json ref_strings(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

// The two-way texts test for one value and give the other text for anything else: an exactness
// that is not Approximate prints as "exact".
Json ref_properties(const OperatorProperties& properties) {
  Json out = Json::object();
  out["ordering"] = ref_ordering(properties.ordering);
  out["exactness"] = properties.exactness == Exactness::Approximate ? "approximate" : "exact";
  out["materialization"] =
      properties.materialization == Materialization::Materialized ? "materialized" : "streaming";
  // Works on a copy, since the operator is const. Sorting comes first because std::unique drops
  // only neighbouring repeats: ["b", "a", "b"] becomes ["a", "b"].
  std::vector<std::string> columns = properties.available_columns;
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  out["available_columns"] = ref_strings(columns);
  out["score"] = std::string(score_kind_name(properties.score));
  out["path"] = properties.path == PathAvailability::Available ? "available" : "unavailable";
  return out;
}

// Writes one record per operator in plan order. Each record has the same keys, whatever the
// operator.
Json ref_operators(const std::vector<PhysicalOperator>& operators) {
  Json out = Json::array();
  for (const PhysicalOperator& op : operators) {
    Json record = Json::object();
    // An operator without a stage keeps the key with a null value, which stays distinct from stage
    // 0.
    record["stage_index"] = op.stage_index ? Json(*op.stage_index) : Json(nullptr);
    record["operator"] = std::string(physical_operator_name(op.op));
    record["properties"] = ref_properties(op.properties);
    record["estimated_rows"] = op.estimated_rows;
    record["estimated_cost"] = ref_f64(op.estimated_cost);
    record["temp_bytes"] = op.temp_bytes;
    record["vector_page_reads"] = op.vector_page_reads;
    record["payload_page_reads"] = op.payload_page_reads;
    record["graph_page_reads"] = op.graph_page_reads;
    record["budget_bytes"] = op.budget_bytes;
    record["exact"] = op.exact;
    record["materialized"] = op.materialized;
    record["estimate_source"] = std::string(estimate_source_name(op.estimate_source));
    record["estimate_confidence"] = ref_f64(static_cast<double>(op.estimate_confidence));
    out.push_back(std::move(record));
  }
  return out;
}

// The kind is written for each path, and further members depend on it. A full node scan or a cold
// payload scan has nothing but its kind.
Json ref_access_path(const AccessPath& path) {
  using K = AccessPath::Kind;
  // Calling front() on an empty vector is undefined, so a path without fields yields an empty text
  // here, even for kinds that never print it.
  const std::string first = path.fields.empty() ? "" : path.fields.front();
  Json out = Json::object();
  out["kind"] = std::string(access_path_name(path.kind));
  if (path.kind == K::PrimaryKey) out["id"] = path.id;
  if (path.kind == K::PropertyIndex || path.kind == K::NgramPropertyIndex) out["field"] = first;
  if (path.kind == K::OrderedPropertyIndex) {
    out["field"] = first;
    out["descending"] = path.descending;
  }
  if (path.kind == K::CompositePropertyIndex || path.kind == K::BitmapPropertyIndex ||
      path.kind == K::PropertyIndexIntersection) {
    // The field list keeps the path's own order and repeats; unlike available_columns it is not
    // sorted.
    out["fields"] = ref_strings(path.fields);
  }
  // For this kind path.fields holds edge labels, not property names, hence the different key.
  if (path.kind == K::EdgeLabelIndex) out["labels"] = ref_strings(path.fields);
  return out;
}

// Rules that were not applied are listed too, with applied false and their reason, in the order
// the optimizer recorded them.
Json ref_rules(const std::vector<RewriteRuleRecord>& rules) {
  Json out = Json::array();
  for (const RewriteRuleRecord& rule : rules) {
    out.push_back(Json{{"name", rule.name}, {"stage_index", rule.stage_index}, {"applied", rule.applied},
                       {"reason", rule.reason}});
  }
  return out;
}

// Absent timing becomes a Json null, so planning_profile is still present in a profiled report.
Json ref_timing(const std::optional<PlanningTiming>& timing) {
  if (!timing) return nullptr;
  return Json{{"total_ns", timing->total_ns}, {"stats_ns", timing->stats_ns}, {"memo_ns", timing->memo_ns}};
}

Json ref_field_statistics(const FieldStats& stats) {
  Json out = Json::object();
  out["degree_skew"] = ref_f64(stats.degree_skew);
  out["fanout_skew"] = ref_f64(stats.fanout_skew);
  // Null can arise in two ways here: the store has no density figure, or ref_f64 met a value that
  // is not finite.
  out["vector_density_skew"] = stats.vector_density_skew ? ref_f64(*stats.vector_density_skew) : Json(nullptr);
  out["sampled"] = stats.sampled;
  out["generation"] = stats.generation;
  return out;
}

// Records follow the order of the input; any sorting has to be done by the caller beforehand.
Json ref_index_infos(const std::vector<PropertyIndexInfo>& infos) {
  Json out = Json::array();
  for (const PropertyIndexInfo& info : infos) {
    out.push_back(Json{{"field", info.field},
                       {"fields", info.fields},
                       {"kind", std::string(property_index_kind_name(info.kind))},
                       {"unique", info.unique},
                       {"entry_count", info.entry_count},
                       {"distinct_count", info.distinct_count},
                       {"null_count", info.null_count}});
  }
  return out;
}

namespace {

// Vector pages are counted in 4 KiB pages; every candidate costs 16
// temporary bytes and one payload page.
constexpr uint64_t kPageBytes = 4096;
constexpr uint64_t kCandidateTempBytes = 16;
// The floor under the candidate count: TOP 3 asks for 8 * 3 = 24 and is raised to 64, while TOP 10
// asks for 80 and keeps it.
constexpr uint64_t kMinVectorCandidates = 64;
constexpr uint64_t kCandidatesPerResult = 8;
// The traversal budget of MATCH execution, printed as a constant.
constexpr uint64_t kMatchTraversalBudget = 100000;

// Puts the separator between texts only, so an empty list gives an empty text and one text stands
// alone.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += separator;
    out += texts[i];
  }
  return out;
}

// What planning the entry clause yields. SEARCH and TEXT entries leave access_path, reversed and
// graph at their defaults.
struct StartPlan {
  std::string entry;
  std::string detail;
  AccessPath access_path;
  uint64_t estimated_rows = 0;
  bool reversed = false;
  bool graph = false;  // MATCH or OPTIONAL MATCH
};

// Visits the entry variant, and the branch for its type fills the plan. MATCH and FIND ask the
// planner for start candidates, whereas SEARCH and TEXT do no such planning and take the number of
// live ids as their row estimate.
StartPlan plan_start(const QueryStatement& statement, const MemTableBase& store) {
  StartPlan plan;
  const uint64_t live = roaring64_cardinality(store.live_ids());
  std::visit(
      [&](const auto& entry) {
        using E = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<E, QueryEntry::Match> || std::is_same_v<E, QueryEntry::OptionalMatch>) {
          constexpr bool optional = std::is_same_v<E, QueryEntry::OptionalMatch>;
          plan.entry = optional ? "OPTIONAL MATCH" : "MATCH";
          plan.detail = pattern_display(entry.pattern);
          // The statement's WHERE can influence the start only when there are no pipeline steps;
          // otherwise the planner gets null. The pointer refers into the statement, so nothing is
          // copied.
          const Predicate* where = statement.steps.empty() && statement.where ? &*statement.where : nullptr;
          const MatchPlan start = plan_match_candidates(entry.pattern, store, optional, StartPathOverride::None, where);
          plan.access_path = start.candidates.access_path;
          plan.estimated_rows = start.candidates.candidate_count;
          // An OPTIONAL MATCH is always reported as not reversed, whatever the planner returned.
          plan.reversed = !optional && start.reversed;
          plan.graph = true;
        } else if constexpr (std::is_same_v<E, QueryEntry::Find>) {
          plan.entry = "FIND";
          render_payload_filter(plan.detail, entry.filter);
          const Predicate* where = statement.steps.empty() && statement.where ? &*statement.where : nullptr;
          const IndexCandidates start = find_start_candidates(entry.filter, store, where);
          plan.access_path = start.access_path;
          plan.estimated_rows = start.candidate_count;
        } else if constexpr (std::is_same_v<E, QueryEntry::Search>) {
          plan.entry = "SEARCH";
          plan.detail = "TOP " + std::to_string(entry.top_k) + (entry.expand ? " + EXPAND" : "");
          plan.estimated_rows = live;
        } else {
          // This branch takes each entry type not named above and needs its kind and top_k to
          // compile, so a new entry type lacking them fails at build time.
          plan.entry = "TEXT " + std::string(text_recall_kind_name(entry.kind));
          plan.detail = "TOP " + std::to_string(entry.top_k);
          plan.estimated_rows = live;
        }
      },
      statement.entry.node);
  return plan;
}

// The WHERE steps' field = literal terms, sorted by field and value text,
// repeats once, each with the store's statistics (terms without any left
// out).
Json cross_modal_stats(const QueryStatement& statement, const MemTableBase& store) {
  std::vector<EqualityPair> terms;
  for (const PipelineStep& step : statement.steps) {
    // The terms of all WHERE steps gather in one vector, so a term repeated in two different steps
    // is also reported once.
    if (const auto* where = std::get_if<PipelineStep::Where>(&step.node)) predicate_equalities(where->predicate, terms);
  }
  std::stable_sort(terms.begin(), terms.end(), equality_pair_less);
  Json out = Json::array();
  for (size_t i = 0; i < terms.size(); ++i) {
    // Sorting has put repeats side by side, so a look at the previous term is enough. The
    // comparison is with the previous term and not the last record written, so repeats of a term
    // without statistics are skipped as well.
    if (i != 0 && terms[i].field == terms[i - 1].field && json_strict_equal(terms[i].value, terms[i - 1].value)) {
      continue;
    }
    const std::optional<FieldStats> stats = store.field_statistics(terms[i].field, terms[i].value);
    if (!stats) continue;
    Json record = Json::object();
    record["field"] = terms[i].field;
    record["value"] = terms[i].value;
    record["stats"] = ref_field_statistics(*stats);
    out.push_back(std::move(record));
  }
  return out;
}

// Adds the ten optimizer keys, all but cross_modal_stats read from a single optimizer run. The
// caller reserves room for exactly this number.
void write_optimizer_section(Json& report, const QueryStatement& statement, const MemTableBase& store,
                             uint64_t element_size) {
  const CascadesPlan plan = cascades_optimize(statement, store, element_size, kPipelineOptimizerLimits, false);
  report["optimizer"] = "cascades_memo";
  report["optimizer_status"] = std::string(plan_status_name(plan.status));
  report["memo_groups"] = static_cast<uint64_t>(plan.memo.groups.size());
  report["explored_expressions"] = plan.explored_expressions;
  report["pruned_expressions"] = plan.pruned_expressions;
  report["total_estimated_cost"] = ref_f64(plan.total_estimated_cost);
  report["pipeline_stages"] = ref_operators(plan.pipeline_stages);
  report["cross_modal_stats"] = cross_modal_stats(statement, store);
  report["optimizer_rules"] = ref_rules(plan.rewrite_rules);
  // Begins as an array so that a plan without rerank steps prints [] instead of null.
  Json rerank_after = Json::array();
  for (uint64_t step : plan.exact_rerank_after) rerank_after.push_back(step);
  report["exact_rerank_after"] = std::move(rerank_after);
}

// Example: TOP 10 with a 100-dimension vector of 4-byte elements over 1000 live nodes gives 80
// candidates, 80 * 16 = 1280 temporary bytes, 80 payload pages and 80 * 100 * 4 = 32000 vector
// bytes, which is 8 pages.
void write_vector_estimates(Json& report, const QueryEntry::Search& search, const MemTableBase& store,
                            uint64_t element_size) {
  const uint64_t live = roaring64_cardinality(store.live_ids());
  // The floor is applied before the cap by live nodes, so TOP 3 over 20 nodes estimates 20
  // candidates and an empty store estimates 0. The saturating product keeps a huge TOP from
  // wrapping round to a small number.
  const uint64_t candidates =
      std::min(std::max(saturating_mul(kCandidatesPerResult, search.top_k), kMinVectorCandidates), live);
  const uint64_t vector_bytes =
      saturating_mul(saturating_mul(candidates, static_cast<uint64_t>(search.vector.size())), element_size);
  report["industrial_access_path"] = store.quiver_index().has_value() ? "ann_post_filter" : "exact_fallback";
  report["estimated_candidates"] = candidates;
  report["estimated_temp_bytes"] = saturating_mul(candidates, kCandidateTempBytes);
  // Rounds up by adding a page for any remainder: 32000 bytes are 7 full pages and 3328 bytes
  // more, so 8. Adding 4095 before dividing could overflow when vector_bytes is saturated.
  report["estimated_vector_page_reads"] = vector_bytes / kPageBytes + (vector_bytes % kPageBytes != 0 ? 1 : 0);
  report["estimated_payload_page_reads"] = candidates;
  report["estimated_graph_page_reads"] = uint64_t{0};
  report["temporary_spill"] = false;
}

// Tries the star and variable forms first; what is left must be the item list, as std::get throws
// for any other alternative. RETURN of n and m as variables reads "variables: [n, m]".
std::string return_text(const ReturnClause& clause) {
  if (std::holds_alternative<ReturnClause::Star>(clause.node)) return "ALL (*)";
  if (const auto* variables = std::get_if<ReturnClause::Variables>(&clause.node)) {
    return "variables: [" + join(variables->names, ", ") + "]";
  }
  const auto& items = std::get<ReturnClause::Items>(clause.node).items;
  std::vector<std::string> texts;
  texts.reserve(items.size());
  for (const ReturnItem& item : items) texts.push_back(projection_item_display(item));
  return "expressions: [" + join(texts, ", ") + "]";
}

// The texts land in an array, so the order of these checks is part of the expected output.
Json optimizations(const QueryStatement& statement, const StartPlan& start) {
  using K = AccessPath::Kind;
  const K kind = start.access_path.kind;
  Json out = Json::array();
  if (kind == K::PrimaryKey) out.push_back("ID O(1) shortcut");
  if (kind == K::EdgeLabelIndex) out.push_back("label index pushdown");
  // Composite and bitmap index paths add no text to this list; they show up in access_path and
  // candidate_strategy.
  if (kind == K::PropertyIndex || kind == K::OrderedPropertyIndex || kind == K::NgramPropertyIndex ||
      kind == K::PropertyIndexIntersection) {
    out.push_back("property index candidates");
  }
  if (start.reversed) out.push_back("MATCH start reversal");
  // The three checks inside apply to expression items only; a star or plain variable RETURN adds
  // none of them.
  if (const auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node)) {
    if (!return_items_variables(items->items).empty()) out.push_back("projection pruning");
    if (std::any_of(items->items.begin(), items->items.end(), [](const ReturnItem& i) { return i.distinct; })) {
      out.push_back("DISTINCT dedup");
    }
    if (std::any_of(items->items.begin(), items->items.end(), [](const ReturnItem& i) {
          // Looks at the outermost node of each item, so an aggregate nested inside another
          // expression does not count.
          return std::holds_alternative<ReturnExpr::Aggregate>(i.expr.node);
        })) {
      out.push_back("aggregation");
    }
  }
  if (statement.limit) out.push_back("LIMIT early termination");
  if (statement.rank) out.push_back("GraphFirst exact anchor ranking");
  return out;
}

// index_infos() order; composites whose joined texts coincide (["a,b", "c"]
// and ["a", "b,c"]) come out of a hash map, so they are put in field-list
// order here. Equal field texts are adjacent within one kind.
Json property_index_stats(const MemTableBase& store) {
  // A local copy, so the reordering below leaves the store's indexes alone.
  std::vector<PropertyIndexInfo> infos = store.property_indexes().index_infos();
  for (size_t begin = 0; begin < infos.size();) {
    // Each pass handles one group [begin, end) and moves past it. Since end starts at begin + 1,
    // the loop advances even for other kinds, which form groups of one and keep their place.
    size_t end = begin + 1;
    if (infos[begin].kind == PropertyIndexKind::Composite) {
      while (end < infos.size() && infos[end].kind == PropertyIndexKind::Composite &&
             infos[end].field == infos[begin].field) {
        ++end;
      }
      std::sort(infos.begin() + static_cast<ptrdiff_t>(begin), infos.begin() + static_cast<ptrdiff_t>(end),
                [](const PropertyIndexInfo& a, const PropertyIndexInfo& b) { return field_list_less(a.fields, b.fields); });
    }
    begin = end;
  }
  return index_infos_to_json(infos);
}

// Gives the readable form of the same path that ref_access_path writes as a record, for example
// "label_index pushdown (labels: [knows, likes])".
std::string ref_candidate_strategy_text(const AccessPath& path) {
  using K = AccessPath::Kind;
  const std::string first = path.fields.empty() ? std::string() : path.fields.front();
  // There is no default case, so compilers that check enum switches can point out a newly added
  // kind. A full node scan leaves the switch and takes the text after it.
  switch (path.kind) {
    case K::PrimaryKey: return "id_shortcut O(1)";
    case K::PropertyIndex: return "property_index (" + first + ")";
    case K::OrderedPropertyIndex:
      return "ordered_property_index (" + first + ", descending=" + (path.descending ? "true" : "false") + ")";
    case K::CompositePropertyIndex: return "composite_property_index (" + join(path.fields, ", ") + ")";
    case K::BitmapPropertyIndex: return "bitmap_property_index (" + join(path.fields, ", ") + ")";
    case K::NgramPropertyIndex: return "ngram_property_index (" + first + ")";
    case K::PropertyIndexIntersection: return "property_index_intersection (" + join(path.fields, ", ") + ")";
    case K::EdgeLabelIndex: return "label_index pushdown (labels: [" + join(path.fields, ", ") + "])";
    case K::ColdPayloadScan: return "cold_payload_scan";
    case K::FullNodeScan: break;
  }
  return "full_scan";
}

}  // namespace

// A null analysis means a plain EXPLAIN; otherwise its measurements are added at the end. The
// element size is in bytes per vector component and reaches both the optimizer and the vector
// estimates.
Json reference_explain_report(const QueryStatement& statement, const MemTableBase& store, uint64_t element_size,
                             const ExplainAnalysis* analysis) {
  // Has to come before the key count, which depends on start.graph.
  const StartPlan start = plan_start(statement, store);
  // Room for the report's keys (listed in the header), so no insertion
  // reallocates.
  const bool search = std::holds_alternative<QueryEntry::Search>(statement.entry.node);
  // Twelve keys are in each report, counting analyze, and the rest follow the conditions used
  // below. A MATCH with LIMIT and no steps needs 12 + 1 + 2 = 15; a SEARCH with steps and LIMIT
  // needs 12 + 10 + 7 + 1 = 30. Adding a key below means adjusting this sum.
  const size_t keys = 12 + (statement.steps.empty() ? 0 : 10) + (search ? 7 : 0) + (statement.limit ? 1 : 0) +
                      (statement.offset ? 1 : 0) + (statement.order_by.empty() ? 0 : 1) + (start.graph ? 2 : 0) +
                      (analysis == nullptr ? 0 : 5);
  Json report = Json::object();
  // get_ref throws unless the value already is an object, so the tree must be created as one
  // first.
  report.get_ref<Json::object_t&>().reserve(keys);
  report["entry"] = start.entry;
  report["detail"] = start.detail;
  report["access_path"] = ref_access_path(start.access_path);
  report["candidate_strategy"] = ref_candidate_strategy_text(start.access_path);
  report["estimated_rows"] = start.estimated_rows;
  report["reversed"] = start.reversed;

  // Without steps the optimizer is not run and its keys are absent, not null.
  if (!statement.steps.empty()) write_optimizer_section(report, statement, store, element_size);
  if (const auto* search = std::get_if<QueryEntry::Search>(&statement.entry.node)) {
    write_vector_estimates(report, *search, store, element_size);
  }

  report["predicate"] = statement.where ? render_predicate(*statement.where) : std::string("none");
  report["return"] = return_text(statement.return_clause);
  report["optimizations"] = optimizations(statement, start);
  report["total_nodes"] = roaring64_cardinality(store.live_ids());
  // Tests whether a limit was given, not its value, so LIMIT 0 is still printed; the offset works
  // the same way.
  if (statement.limit) report["limit"] = *statement.limit;
  if (statement.offset) report["offset"] = *statement.offset;
  if (!statement.order_by.empty()) report["order_by_count"] = static_cast<uint64_t>(statement.order_by.size());
  report["property_index_stats"] = property_index_stats(store);
  // Set for both MATCH and OPTIONAL MATCH; other entries have neither graph_stats nor
  // traversal_budget.
  if (start.graph) {
    report["graph_stats"] = graph_stats_to_json(store.graph_stats_snapshot());
    Json budget = Json::object();
    budget["max_visited_nodes"] = kMatchTraversalBudget;
    budget["max_examined_edges"] = kMatchTraversalBudget;
    budget["max_frontier_size"] = kMatchTraversalBudget;
    budget["exhaustion_policy"] = "error";
    report["traversal_budget"] = std::move(budget);
  }
  if (analysis == nullptr) {
    report["analyze"] = false;
  } else {
    report["analyze"] = true;
    report["actual_rows"] = analysis->actual_rows;
    report["elapsed_ms"] = ref_f64(analysis->elapsed_ms);
    // An analysis may lack a profile and then contributes only rows and time, leaving three of its
    // five reserved keys unused.
    if (analysis->profile) {
      // These values come from the plan stored in the profile, not from the one made for the
      // optimizer section, so the stage actuals are paired with the stages of the plan they were
      // recorded with.
      const CascadesPlan& plan = analysis->profile->plan;
      report["planning_profile"] = ref_timing(plan.planning_timing);
      report["estimated_memo_bytes"] = plan.estimated_memo_bytes;
      report["pipeline_stage_actuals"] = stage_actuals_to_json(analysis->profile->stage_actuals, plan.pipeline_stages);
    }
  }
  return report;
}

}  // namespace zorvanedb::zql::testing
