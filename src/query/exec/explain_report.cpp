/*
 * Builds the EXPLAIN answer as one JSON object and wraps it in a single result row.
 * write_explain_report first plans the statement's start, then runs the optimizer if there are
 * pipeline steps and the vector estimates if the entry is a search; only after that does it write
 * members, through ObjectWriter and in ascending key order. The helpers above it fill single slots
 * or append to texts of that object. explain_report_rows adds reuse on top: a tree kept per thread
 * is written over by the next report once no row holds it.
 */
#include "query/exec/explain_report.hpp"

#include "common/roaring_count.hpp"
#include "common/saturating.hpp"
#include "graph/graph_stats_json.hpp"
#include "index/property/property_index_set.hpp"
#include "query/eval/alias_resolution.hpp"
#include "query/eval/render.hpp"
#include "query/exec/explain_slots.hpp"
#include "query/exec/explain_writers.hpp"
#include "query/parse/filter_render.hpp"
#include "query/parse/predicate_render.hpp"
#include "query/plan/cascades.hpp"
#include "query/plan/start_paths.hpp"
#include "query/plan/where_start.hpp"
#include "query/run/composable_pipeline.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorvanedb::zql {

namespace {

// Vector pages are counted in 4 KiB pages; every candidate costs 16
// temporary bytes and one payload page.
constexpr uint64_t kPageBytes = 4096;
constexpr uint64_t kCandidateTempBytes = 16;
// A floor for small result counts: TOP 5 gives 8 * 5 = 40 candidates and is raised to 64, while
// TOP 100 gives 800 and is left alone.
constexpr uint64_t kMinVectorCandidates = 64;
constexpr uint64_t kCandidatesPerResult = 8;
// The traversal budget of MATCH execution, printed as a constant.
constexpr uint64_t kMatchTraversalBudget = 100000;

// Appends to whatever `out` already holds. The separator goes only between texts, so a single text
// gets none and an empty list leaves `out` unchanged.
void append_joined(std::string& out, const std::vector<std::string>& texts, std::string_view separator) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += separator;
    out += texts[i];
  }
}

// What the report says of the start, planned as execution would.
struct StartPlan {
  // Stays default-constructed for entries other than MATCH, OPTIONAL MATCH and FIND; the report
  // prints it all the same.
  AccessPath access_path;
  uint64_t estimated_rows = 0;
  // Can be true only for a plain MATCH: plan_start forces it to false for OPTIONAL MATCH, and the
  // other entries keep this default.
  bool reversed = false;
  bool graph = false;  // MATCH or OPTIONAL MATCH
};

// The entry's type selects the planner at compile time. For pattern and filter entries the
// planner's candidate count becomes estimated_rows, so the estimate describes the planned start
// and not the rows left after later steps.
StartPlan plan_start(const QueryStatement& statement, const MemTableBase& store) {
  StartPlan plan;
  std::visit(
      [&](const auto& entry) {
        using E = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<E, QueryEntry::Match> || std::is_same_v<E, QueryEntry::OptionalMatch>) {
          constexpr bool optional = std::is_same_v<E, QueryEntry::OptionalMatch>;
          // The WHERE of a statement with steps filters the pipeline's rows,
          // never the entry's.
          const Predicate* where = statement.steps.empty() && statement.where ? &*statement.where : nullptr;
          MatchPlan start = plan_match_candidates(entry.pattern, store, optional, StartPathOverride::None, where);
          plan.access_path = std::move(start.candidates.access_path);
          plan.estimated_rows = start.candidates.candidate_count;
          plan.reversed = !optional && start.reversed;
          plan.graph = true;
        } else if constexpr (std::is_same_v<E, QueryEntry::Find>) {
          // Same rule as for MATCH: with pipeline steps the WHERE is withheld, so it can influence
          // neither the access path nor the estimate.
          const Predicate* where = statement.steps.empty() && statement.where ? &*statement.where : nullptr;
          IndexCandidates start = find_start_candidates(entry.filter, store, where);
          plan.access_path = std::move(start.access_path);
          plan.estimated_rows = start.candidate_count;
        } else {
          // The remaining entries, vector and text search, have no candidate plan here. Their
          // estimate is the count of live ids whatever TOP asks for: 1000 live nodes give 1000
          // even for TOP 5.
          plan.estimated_rows = roaring64_cardinality(store.live_ids());
        }
      },
      statement.entry.node);
  return plan;
}

// "entry" and "detail": the entry's kind and what it starts from.
void write_entry_texts(std::string& entry_text, std::string& detail, const QueryStatement& statement) {
  // `detail` must arrive empty, because the search and text branches append to it, whereas the
  // pattern branch assigns. A vector search for 10 results with expansion gives "SEARCH" and "TOP
  // 10 + EXPAND".
  std::visit(
      [&](const auto& entry) {
        using E = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<E, QueryEntry::Match> || std::is_same_v<E, QueryEntry::OptionalMatch>) {
          entry_text = std::is_same_v<E, QueryEntry::OptionalMatch> ? "OPTIONAL MATCH" : "MATCH";
          detail = pattern_display(entry.pattern);
        } else if constexpr (std::is_same_v<E, QueryEntry::Find>) {
          entry_text = "FIND";
          render_payload_filter(detail, entry.filter);
        } else if constexpr (std::is_same_v<E, QueryEntry::Search>) {
          entry_text = "SEARCH";
          detail += "TOP ";
          detail += std::to_string(entry.top_k);
          if (entry.expand) detail += " + EXPAND";
        } else {
          entry_text = "TEXT ";
          entry_text += text_recall_kind_name(entry.kind);
          detail += "TOP ";
          detail += std::to_string(entry.top_k);
        }
      },
      statement.entry.node);
}

// The WHERE steps' field = literal terms, sorted by field and value text,
// repeats once, each with the store's statistics (terms without any left
// out).
void write_cross_modal_stats(Json& slot, const QueryStatement& statement, const MemTableBase& store) {
  // Terms of all WHERE steps go into one list first: the same term may occur in several steps, and
  // repeats become neighbours only once the whole list is sorted.
  std::vector<EqualityPair> terms;
  for (const PipelineStep& step : statement.steps) {
    if (const auto* where = std::get_if<PipelineStep::Where>(&step.node)) predicate_equalities(where->predicate, terms);
  }
  std::stable_sort(terms.begin(), terms.end(), equality_pair_less);
  // The size is an upper bound. next() is called only for a term that is really written, so
  // repeats and terms without statistics leave no gap in the array.
  ArrayWriter out(slot, terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    // Comparing with the direct predecessor is enough after the sort. Terms city="Rome",
    // city="Rome", city="Turin" give two records, and a repeated term without statistics is not
    // looked up a second time.
    if (i != 0 && terms[i].field == terms[i - 1].field && json_strict_equal(terms[i].value, terms[i - 1].value)) {
      continue;
    }
    const std::optional<FieldStats> stats = store.field_statistics(terms[i].field, terms[i].value);
    if (!stats) continue;
    ObjectWriter record(out.next(), 3);
    put_text(record.member("field"), terms[i].field);
    write_field_statistics(record.member("stats"), *stats);
    // Copied, not moved: the next pass of the loop still compares its own term with this one.
    record.member("value") = terms[i].value;
    record.finish();
  }
  out.finish();
}

struct VectorEstimates {
  const char* access_path = "";
  uint64_t candidates = 0;
  uint64_t temp_bytes = 0;
  uint64_t vector_page_reads = 0;
};

// Estimates the cost of a search from its TOP count, the query vector's length and the live node
// count alone; no index is searched. Products saturate, so a huge TOP cannot wrap round to a small
// estimate.
VectorEstimates vector_estimates(const QueryEntry::Search& search, const MemTableBase& store, uint64_t element_size) {
  const uint64_t live = roaring64_cardinality(store.live_ids());
  VectorEstimates out;
  // The live count is applied last so that it also caps the floor: TOP 5 gives 40, raised to 64,
  // but a store of 50 live nodes ends at 50 and an empty store at 0.
  out.candidates = std::min(std::max(saturating_mul(kCandidatesPerResult, search.top_k), kMinVectorCandidates), live);
  const uint64_t vector_bytes =
      saturating_mul(saturating_mul(out.candidates, static_cast<uint64_t>(search.vector.size())), element_size);
  out.access_path = store.quiver_index().has_value() ? "ann_post_filter" : "exact_fallback";
  out.temp_bytes = saturating_mul(out.candidates, kCandidateTempBytes);
  // Rounds up to whole pages: 64 candidates of 100 four-byte elements are 25600 bytes, 6 full
  // pages and 1024 bytes over, hence 7. Adding kPageBytes - 1 before dividing would overflow for a
  // saturated byte count.
  out.vector_page_reads = vector_bytes / kPageBytes + (vector_bytes % kPageBytes != 0 ? 1 : 0);
  return out;
}

// Appends the RETURN clause in one of three forms, "ALL (*)", "variables: [a, b]" or "expressions:
// [...]". The caller empties the string first.
void write_return_text(std::string& out, const ReturnClause& clause) {
  if (std::holds_alternative<ReturnClause::Star>(clause.node)) {
    out += "ALL (*)";
    return;
  }
  if (const auto* variables = std::get_if<ReturnClause::Variables>(&clause.node)) {
    out += "variables: [";
    append_joined(out, variables->names, ", ");
    out += ']';
    return;
  }
  // With the other two forms handled above, Items is what remains; std::get would throw for any
  // other alternative.
  const auto& items = std::get<ReturnClause::Items>(clause.node).items;
  out += "expressions: [";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += projection_item_display(items[i]);
  }
  out += ']';
}

// Lists the shortcuts that apply, derived from the planned start and the statement's clauses. The
// order of the checks is the order of the texts in the array, so moving a check changes the
// serialised report.
void write_optimizations(Json& slot, const QueryStatement& statement, const StartPlan& start) {
  using K = AccessPath::Kind;
  const K kind = start.access_path.kind;
  ArrayWriter out(slot);
  if (kind == K::PrimaryKey) put_text(out.next(), "ID O(1) shortcut");
  if (kind == K::EdgeLabelIndex) put_text(out.next(), "label index pushdown");
  if (kind == K::PropertyIndex || kind == K::OrderedPropertyIndex || kind == K::NgramPropertyIndex ||
      kind == K::PropertyIndexIntersection) {
    put_text(out.next(), "property index candidates");
  }
  if (start.reversed) put_text(out.next(), "MATCH start reversal");
  // Only an item list can add these three texts; a star or a plain variable list adds none of
  // them.
  if (const auto* items = std::get_if<ReturnClause::Items>(&statement.return_clause.node)) {
    if (!return_items_variables(items->items).empty()) put_text(out.next(), "projection pruning");
    if (std::any_of(items->items.begin(), items->items.end(), [](const ReturnItem& i) { return i.distinct; })) {
      put_text(out.next(), "DISTINCT dedup");
    }
    // Looks at the top node of each item's expression only, so an aggregate nested inside another
    // expression does not count here.
    if (std::any_of(items->items.begin(), items->items.end(), [](const ReturnItem& i) {
          return std::holds_alternative<ReturnExpr::Aggregate>(i.expr.node);
        })) {
      put_text(out.next(), "aggregation");
    }
  }
  // Tests whether the clause is present, not its value, so LIMIT 0 is listed too.
  if (statement.limit) put_text(out.next(), "LIMIT early termination");
  if (statement.rank) put_text(out.next(), "GraphFirst exact anchor ranking");
  out.finish();
}

// index_infos() order; composites whose joined texts coincide (["a,b", "c"]
// and ["a", "b,c"]) come out of a hash map, so they are put in field-list
// order here. Equal field texts are adjacent within one kind. The records
// are index_infos_to_json's, written in place.
void write_property_index_stats(Json& slot, const MemTableBase& store) {
  std::vector<PropertyIndexInfo> infos = store.property_indexes().index_infos();
  // Walks the list in runs. A composite's run extends over its neighbours with the same joined
  // text and is sorted by field list; any other index is a run of one. `end` starts past `begin`,
  // so each pass advances.
  for (size_t begin = 0; begin < infos.size();) {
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
  ArrayWriter out(slot, infos.size());
  for (const PropertyIndexInfo& info : infos) {
    ObjectWriter record(out.next(), 7);
    put_u64(record.member("distinct_count"), info.distinct_count);
    put_u64(record.member("entry_count"), info.entry_count);
    put_text(record.member("field"), info.field);
    // This nested array must be finished before the record's next member() call, which may grow
    // the member array and leave the slot reference dangling.
    ArrayWriter fields(record.member("fields"), info.fields.size());
    for (const std::string& field : info.fields) put_text(fields.next(), field);
    fields.finish();
    put_text(record.member("kind"), property_index_kind_name(info.kind));
    put_u64(record.member("null_count"), info.null_count);
    put_bool(record.member("unique"), info.unique);
    record.finish();
  }
  out.finish();
}

// The three limits share one constant, so the report shows the same number for edges, frontier and
// visited nodes.
void write_traversal_budget(Json& slot) {
  ObjectWriter budget(slot, 4);
  put_text(budget.member("exhaustion_policy"), "error");
  put_u64(budget.member("max_examined_edges"), kMatchTraversalBudget);
  put_u64(budget.member("max_frontier_size"), kMatchTraversalBudget);
  put_u64(budget.member("max_visited_nodes"), kMatchTraversalBudget);
  budget.finish();
}

// A report tree kept for reuse holds at most this much text in its clauses
// and this many pipeline steps, so an idle thread keeps a few kilobytes.
constexpr size_t kReusedClauseBytes = 64 * 1024;
constexpr size_t kReusedSteps = 64;

// The last report this thread built, written over by the next report once
// no row shares it any more.
thread_local std::shared_ptr<Json> t_last_report;

}  // namespace

// Turns the access path into one line of text, appended to `out`. A composite index over city and
// age reads "composite_property_index (city, age)", an ordered one on age "ordered_property_index
// (age, descending=false)".
void append_candidate_strategy_text(std::string& out, const AccessPath& path) {
  using K = AccessPath::Kind;
  // Returns a reference, so an empty field list needs a string that outlives the call; the static
  // one serves, and the text then shows empty parentheses.
  const auto first = [&]() -> const std::string& {
    static const std::string empty;
    return path.fields.empty() ? empty : path.fields.front();
  };
  const auto named = [&](std::string_view name, const std::string& field) {
    out += name;
    out += " (";
    out += field;
    out += ')';
  };
  const auto listed = [&](std::string_view name) {
    out += name;
    out += " (";
    append_joined(out, path.fields, ", ");
    out += ')';
  };
  switch (path.kind) {
    case K::PrimaryKey: out += "id_shortcut O(1)"; return;
    case K::PropertyIndex: named("property_index", first()); return;
    case K::OrderedPropertyIndex:
      out += "ordered_property_index (";
      out += first();
      out += path.descending ? ", descending=true)" : ", descending=false)";
      return;
    case K::CompositePropertyIndex: listed("composite_property_index"); return;
    case K::BitmapPropertyIndex: listed("bitmap_property_index"); return;
    case K::NgramPropertyIndex: named("ngram_property_index", first()); return;
    case K::PropertyIndexIntersection: listed("property_index_intersection"); return;
    case K::EdgeLabelIndex:
      out += "label_index pushdown (labels: [";
      append_joined(out, path.fields, ", ");
      out += "])";
      return;
    case K::ColdPayloadScan: out += "cold_payload_scan"; return;
    // Leaves the switch for the "full_scan" text below, while the other kinds return with their
    // text complete.
    case K::FullNodeScan: break;
  }
  out += "full_scan";
}

std::string candidate_strategy_text(const AccessPath& path) {
  std::string out;
  append_candidate_strategy_text(out, path);
  return out;
}

void write_explain_report(Json& report, const QueryStatement& statement, const MemTableBase& store,
                          uint64_t element_size, const ExplainAnalysis* analysis) {
  // Everything the report says is planned before a member is written; the
  // members then follow in ascending key order (ObjectWriter's rule).
  const StartPlan start = plan_start(statement, store);
  const bool steps = !statement.steps.empty();
  // Engaged exactly when the statement has pipeline steps, so each `if (plan)` below also stands
  // for "with steps".
  std::optional<CascadesPlan> plan;
  if (steps) plan = cascades_optimize(statement, store, element_size, kPipelineOptimizerLimits, false);
  const auto* search = std::get_if<QueryEntry::Search>(&statement.entry.node);
  std::optional<VectorEstimates> vector;
  if (search != nullptr) vector = vector_estimates(*search, store, element_size);
  const uint64_t total_nodes = roaring64_cardinality(store.live_ids());

  // Only a capacity hint: a wrong sum costs a reallocation, not a wrong report. The 12 counts
  // "analyze" in both modes. A MATCH with steps and a LIMIT, without analysis, gives 12 + 10 + 1 +
  // 2 = 25. A new key belongs in this sum and at its sorted place below.
  const size_t keys = 12 + (steps ? 10 : 0) + (search != nullptr ? 7 : 0) + (statement.limit ? 1 : 0) +
                      (statement.offset ? 1 : 0) + (statement.order_by.empty() ? 0 : 1) + (start.graph ? 2 : 0) +
                      (analysis == nullptr ? 0 : 5);
  ObjectWriter m(report, keys);
  write_access_path(m.member("access_path"), start.access_path);
  // With an analysis, "analyze" and its companions are added below.
  if (analysis == nullptr) put_bool(m.member("analyze"), false);
  // The slot may still hold the previous report's text and the function only appends, so the
  // string is emptied first.
  append_candidate_strategy_text(put_empty_text(m.member("candidate_strategy")), start.access_path);
  if (plan) write_cross_modal_stats(m.member("cross_modal_stats"), statement, store);
  {
    // "detail" comes before "entry"; both texts are made at once.
    std::string& detail = put_empty_text(m.member("detail"));
    // Held locally because `detail` refers into the member array: asking for the "entry" slot
    // before `detail` is complete could invalidate it.
    std::string entry;
    write_entry_texts(entry, detail, statement);
    put_text(m.member("entry"), entry);
  }
  if (vector) {
    put_u64(m.member("estimated_candidates"), vector->candidates);
    // The explicit type is required: a plain 0 is an int and would select the deleted put_u64
    // overload. The casts on size() calls below serve the same exact match where size_t and
    // uint64_t are distinct types.
    put_u64(m.member("estimated_graph_page_reads"), uint64_t{0});
    put_u64(m.member("estimated_payload_page_reads"), vector->candidates);
  }
  put_u64(m.member("estimated_rows"), start.estimated_rows);
  if (vector) {
    put_u64(m.member("estimated_temp_bytes"), vector->temp_bytes);
    put_u64(m.member("estimated_vector_page_reads"), vector->vector_page_reads);
  }
  if (plan) {
    ArrayWriter rerank(m.member("exact_rerank_after"), plan->exact_rerank_after.size());
    for (uint64_t step : plan->exact_rerank_after) put_u64(rerank.next(), step);
    rerank.finish();
    put_u64(m.member("explored_expressions"), plan->explored_expressions);
  }
  // Assigned as a freshly built value, so unlike the members written in place this one does not
  // reuse the old tree's storage.
  if (start.graph) m.member("graph_stats") = graph_stats_to_json(store.graph_stats_snapshot());
  if (vector) put_text(m.member("industrial_access_path"), vector->access_path);
  if (statement.limit) put_u64(m.member("limit"), *statement.limit);
  if (plan) put_u64(m.member("memo_groups"), static_cast<uint64_t>(plan->memo.groups.size()));
  if (statement.offset) put_u64(m.member("offset"), *statement.offset);
  write_optimizations(m.member("optimizations"), statement, start);
  if (plan) {
    put_text(m.member("optimizer"), "cascades_memo");
    write_rewrite_rules(m.member("optimizer_rules"), plan->rewrite_rules);
    put_text(m.member("optimizer_status"), plan_status_name(plan->status));
  }
  if (!statement.order_by.empty()) {
    put_u64(m.member("order_by_count"), static_cast<uint64_t>(statement.order_by.size()));
  }
  if (plan) write_physical_operators(m.member("pipeline_stages"), plan->pipeline_stages);
  {
    std::string& predicate = put_empty_text(m.member("predicate"));
    if (statement.where) {
      append_predicate(predicate, *statement.where);
    } else {
      predicate = "none";
    }
  }
  write_property_index_stats(m.member("property_index_stats"), store);
  if (plan) put_u64(m.member("pruned_expressions"), plan->pruned_expressions);
  write_return_text(put_empty_text(m.member("return")), statement.return_clause);
  put_bool(m.member("reversed"), start.reversed);
  if (vector) put_bool(m.member("temporary_spill"), false);
  if (plan) put_finite_f64(m.member("total_estimated_cost"), plan->total_estimated_cost);
  put_u64(m.member("total_nodes"), total_nodes);
  if (start.graph) write_traversal_budget(m.member("traversal_budget"));
  // Drops members left over from an earlier report of another shape. The analysis keys must come
  // after it, since finish() erases everything past the writer's cursor.
  m.finish();
  if (analysis != nullptr) write_analysis_keys(report, *analysis);
}

Json explain_report_json(const QueryStatement& statement, const MemTableBase& store, uint64_t element_size,
                         const ExplainAnalysis* analysis) {
  Json report;
  write_explain_report(report, statement, store, element_size, analysis);
  return report;
}

std::vector<QueryRow> explain_report_rows(const QueryStatement& statement, const MemTableBase& store,
                                          uint64_t element_size, const ExplainAnalysis* analysis) {
  std::shared_ptr<Json>& last = t_last_report;
  std::shared_ptr<Json> report;
  // A count of one means this thread's variable is the sole owner. No other thread can add a share
  // then, because nobody else has a pointer to copy.
  if (last && last.use_count() == 1) {
    // Every row that shared the last report is gone: whatever their readers
    // did with it happened before their release, which this fence orders
    // before the writes below.
    std::atomic_thread_fence(std::memory_order_acquire);
    report = last;
  } else {
    report = std::make_shared<Json>();
  }
  // Gives up the thread's share before writing. If the write throws, the half-written tree dies
  // with `report` and is not found by the next call; if rows still share the old tree, it stays
  // theirs.
  last.reset();
  write_explain_report(*report, statement, store, element_size, analysis);
  // Measures capacity, not length: a reused string keeps its buffer, so a short text may still
  // hold the memory of an earlier long one. A missing or non-text member counts as 0.
  const auto clause_bytes = [&](std::string_view key) {
    const auto it = report->find(key);
    return it != report->end() && it->is_string() ? it->get_ref<const std::string&>().capacity() : 0;
  };
  // Both limits are inclusive: 64 steps with exactly 65536 bytes of clause buffers are kept, 65
  // steps are not.
  if (statement.steps.size() <= kReusedSteps &&
      clause_bytes("detail") + clause_bytes("predicate") + clause_bytes("return") <= kReusedClauseBytes) {
    // Shared before the move into the row below, so the count is at least two while the row lives.
    // A next call in that time builds a new tree; after the row's release it reuses this one.
    last = report;
  }
  QueryRow row;
  row.insert("plan", ResultValue::node(NodeView{0, std::move(report), 0}));
  std::vector<QueryRow> rows;
  rows.push_back(std::move(row));
  return rows;
}

}  // namespace zorvanedb::zql
