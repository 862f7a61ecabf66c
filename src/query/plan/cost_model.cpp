/*
 * Prices the entry and the steps of a read statement. entry_alternative sets the first row
 * estimate; step_alternatives then takes the rows and the operator chosen before a step and
 * returns the ways to run it, each with cost, rows passed on, temporary bytes and page reads.
 * fallback_alternative prices a step from the node count alone. Integer products saturate and
 * costs are capped at the largest double, so huge inputs still compare. The order in which
 * alternatives are added matters, because the optimizer keeps the first of equal costs.
 */
#include "query/plan/cost_model.hpp"

#include "common/saturating.hpp"
#include "query/eval/alias_resolution.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvanedb::zql {

namespace {

using S = PipelineStep;
using K = PhysicalOperatorKind;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr double kMaxCost = std::numeric_limits<double>::max();
constexpr uint64_t kRowBytes = 304;

uint64_t mul(uint64_t a, uint64_t b) { return saturating_mul(a, b); }
uint64_t mul3(uint64_t a, uint64_t b, uint64_t c) { return mul(mul(a, b), c); }
double f(uint64_t v) { return static_cast<double>(v); }

// At least 1, so neither missing statistics nor a sparse graph averaging 0.3 edges per node can
// push a step's cost below one unit per row.
double degree_of(const PlannerStatistics& stats) {
  return stats.graph ? std::fmax(stats.graph->avg_out_degree, 1.0) : 1.0;
}

// The cost is capped here, so code that changes the cost of a finished alternative, as the fused
// EXPAND does, has to cap it again.
PhysicalAlternative alt(double cost, uint64_t rows, uint64_t temp, uint64_t vector_pages, uint64_t payload_pages,
                        uint64_t graph_pages, K op, bool exact, bool materialized) {
  return PhysicalAlternative{finite_cost(cost), rows,        temp,  vector_pages, payload_pages,
                             graph_pages,       op,          exact, materialized};
}

// Graph-ish steps with the common shape: rows r, cost r x deg x factor.
PhysicalAlternative graph_step(K op, uint64_t rows_out, double cost, uint64_t temp, uint64_t graph_bytes,
                               bool exact = true) {
  return alt(cost, rows_out, temp, 0, 0, pages_of(graph_bytes), op, exact, true);
}

// The most recent WHERE before step `index` with only WITH steps between.
const Predicate* preceding_where(const std::vector<PipelineStep>& steps, size_t index) {
  // The decrement inside the condition lets the unsigned index stop at 0 without wrapping. WHERE,
  // WITH, EXPAND finds the WHERE; with a RANK in place of the WITH the result is null.
  for (size_t i = index; i-- > 0;) {
    if (std::holds_alternative<S::With>(steps[i].node)) continue;
    if (const auto* where = std::get_if<S::Where>(&steps[i].node)) return &where->predicate;
    return nullptr;
  }
  return nullptr;
}

// Estimates rows as the input times the fan-out once per hop, never above the node count. With
// fan-out 3, two hops and 10 input rows that is 90, or 50 in a store of 50 nodes. The plain expand
// always comes first; a fused expand and re-rank is added only when the next step is a RANK.
std::vector<PhysicalAlternative> expand_alternatives(const CostInputs& in, size_t index, const S::Expand& step,
                                                     uint64_t r) {
  const std::vector<PipelineStep>& steps = in.statement.steps;
  const uint64_t n = in.store.node_count();
  const uint64_t max_out = in.stats.graph ? in.stats.graph->max_out_degree : 0;
  const double degree_cap = f(std::max<uint64_t>(max_out, 1));
  double fan = expand_fan_out(step.spec.labels, in.stats.graph);
  if (const Predicate* where = preceding_where(steps, index)) {
    if (auto eq = property_literal_comparison(*where)) {
      std::optional<FieldStats> skew = in.store.field_statistics(eq->first, eq->second);
      // A filter on one property can select nodes with unusually many edges, so the fan-out is
      // scaled by the field's skew and held to the largest out-degree: 3 times a skew of 2.5 is
      // 7.5, cut to 6 if no node has more than 6 edges. Fewer than two samples leave it unscaled.
      if (skew && skew->sampled >= 2) fan = std::fmin(std::fmax(fan * skew->fanout_skew, 0.0), degree_cap);
    }
  }
  // Limits the growth loop: max_hops 0 is priced as 1 and 50 as 8.
  const uint64_t depth = std::clamp<uint64_t>(step.spec.max_hops, 1, 8);
  double grown = 1.0;
  for (uint64_t d = 0; d < depth; ++d) grown *= fan;
  const uint64_t rows = rows_from_estimate(std::fmin(std::ceil(grown * f(r)), f(n)));
  K op = K::GraphExpandParallel;
  // The tests are ordered: an incoming expand ignores its labels for this choice, and the row
  // threshold matters only when there are no labels.
  if (step.spec.direction == TraversalDirection::Incoming) {
    op = K::GraphExpandIncoming;
  } else if (!step.spec.labels.empty()) {
    op = K::GraphExpandLabelDirectory;
  } else if (rows < 4096) {
    op = K::GraphExpandSerial;
  }
  std::vector<PhysicalAlternative> out;
  out.push_back(alt(fan * f(rows), rows, mul(rows, kRowBytes), 0, 0, pages_of(mul(rows, 32)), op, true, true));
  if (index + 1 < steps.size()) {
    if (const auto* rank = std::get_if<S::Rank>(&steps[index + 1].node)) {
      // The fused operator re-ranks every expanded row and keeps the best
      // TOP k of the RANK it is made for: its output, and so the rows the
      // free RANK after it passes on, are at most k.
      PhysicalAlternative fused = out[0];
      // A fifth cheaper than the plain expand, so the fused one wins unless the cost is 0; the tie
      // then goes to the plain one.
      fused.cost = finite_cost(fused.cost * 0.8);
      fused.rows = std::min(rows, rank->clause.top_k);
      // Sized by all expanded rows and not by the reduced fused.rows, since every one of them has
      // to be scored before the best are known.
      fused.vector_page_reads = pages_of(mul3(rows, in.store.dim(), in.element_size));
      fused.op = K::ExpandExactRerank;
      out.push_back(fused);
    }
  }
  return out;
}

// Numbers, arrays and objects give false, and one such value in an equality is enough for
// where_index_filter_allowed to rule out the index lookups.
bool term_value_keeps_rows(const Json& value) { return value.is_string() || value.is_boolean() || value.is_null(); }

std::vector<PhysicalAlternative> where_alternatives(const CostInputs& in, size_t index, const S::Where& step,
                                                    uint64_t r) {
  const Predicate& pred = step.predicate;
  const double sel = predicate_selectivity(pred, in.store.node_count(), in.stats.index, in.stats.column_pairs);
  // Rounded up, so a small positive selectivity on a non-empty input still leaves one row: 0.001
  // of 50 rows is 1.
  const uint64_t rows = rows_from_estimate(std::ceil(sel * f(r)));
  const bool property_only = predicate_is_property_only(pred);
  std::vector<PhysicalAlternative> out;
  if (property_only) {
    out.push_back(alt(f(r), rows, 0, 0, r, 0, K::PayloadFilterScan, true, false));
  } else {
    // A predicate that reads more than properties cannot be answered from the property indexes, so
    // this is its only alternative.
    out.push_back(alt(0.2 * f(r), rows, 0, 0, 0, 0, K::ScalarFilter, true, false));
    return out;
  }
  if (!where_index_filter_allowed(in.statement.steps, index)) return out;
  const PropertyIndexSet& set = in.store.property_indexes();
  const std::vector<std::string> names = sorted_property_names(pred);
  auto has_hash = [&](const std::string& name) { return set.has_hash_index(name); };
  auto has_ordered = [&](const std::string& name) { return set.ordered.find(name) != set.ordered.end(); };
  // Charges the rows found plus a fixed 8, against one unit per input row for the scan. With 1000
  // rows in and 100 out the index costs 28 and the scan 1000; with 5 in and 1 out it is 8.2
  // against 5, and the scan wins.
  const PhysicalAlternative index_alt =
      alt(0.2 * f(rows) + 8.0, rows, mul(8, rows), 0, rows, 0, K::PropertyHashLookup, true, true);
  // The index lookups differ in operator only and share one cost, so the order of the calls below
  // decides which of them wins the tie.
  auto add = [&](K op) {
    PhysicalAlternative a = index_alt;
    a.op = op;
    out.push_back(a);
  };
  if (std::any_of(names.begin(), names.end(), has_hash)) add(K::PropertyHashLookup);
  if (!set.ordered.empty() && std::any_of(names.begin(), names.end(), has_ordered)) add(K::PropertyOrderedLookup);
  // These three need a hash index on every property the predicate names. The size test is needed
  // because all_of would also hold for an empty or one-name list.
  if (names.size() >= 2 && std::all_of(names.begin(), names.end(), has_hash)) {
    add(K::PropertyCompositeLookup);
    add(K::PropertyBitmapLookup);
    add(K::PropertyIndexIntersection);
  }
  return out;
}

// Whether rows produced by `last` already are the answer of RANK step
// `index` (see the header).
bool rank_answer_ready(const CostInputs& in, size_t index, const RankClause& rank, const PhysicalOperator& last) {
  const std::vector<PipelineStep>& steps = in.statement.steps;
  // An earlier result may be shorter than this RANK asks for, but not longer: 10 kept rows serve a
  // TOP 20 as they are, while 50 would still have to be cut. The vectors must match exactly.
  auto same_answer = [&](const std::vector<double>& vector, uint64_t top_k) {
    return vector == rank.vector && top_k <= rank.top_k;
  };
  switch (last.op) {
    case K::ExpandExactRerank:
      // The fused operator was priced for the RANK right after its EXPAND, so an EXPAND at step 3
      // serves only step 4.
      return index > 0 && last.stage_index == index - 1;
    case K::ExactVectorSearch: {
      // An operator without a stage index belongs to the entry. A search with its own EXPAND is
      // turned down below, because its rows include more than the search hits.
      if (last.stage_index) return false;
      const auto* search = std::get_if<QueryEntry::Search>(&in.statement.entry.node);
      return search != nullptr && !search->expand && same_answer(search->vector, search->top_k);
    }
    case K::ExactRerankHeap: {
      if (!last.stage_index || *last.stage_index >= steps.size()) return false;
      // The re-rank added after an EXPAND has this same operator kind, but its stage index leads
      // to an Expand step, so get_if gives null and the answer is false.
      const auto* earlier = std::get_if<S::Rank>(&steps[*last.stage_index].node);
      return earlier != nullptr && same_answer(earlier->clause.vector, earlier->clause.top_k);
    }
    default:
      return false;
  }
}

}  // namespace

uint64_t rows_from_estimate(double estimate) {
  // Written as a negation so that NaN becomes 0 along with negative estimates.
  if (!(estimate > 0.0)) return 0;
  // The literal is 2^64. Converting a double of that size or more to uint64_t is undefined, so it
  // must be caught before the cast.
  if (estimate >= 18446744073709551616.0) return kU64Max;
  return static_cast<uint64_t>(estimate);
}

// Rounds up without adding to bytes first, which could wrap near the 64-bit maximum: 0 gives 0,
// 4096 gives 1 and 4097 gives 2.
uint64_t pages_of(uint64_t bytes) { return bytes / 4096 + (bytes % 4096 != 0 ? 1 : 0); }

// std::fmin returns the other operand when one is NaN, so a NaN cost, like an infinite one,
// becomes the largest double and cannot win against a smaller cost.
double finite_cost(double cost) { return std::fmin(cost, kMaxCost); }

// Estimates the edges followed from one row in one hop, with 1 as the floor and as the answer when
// statistics are missing. Labels take their own route below; without labels the out-degree
// histogram is used.
double expand_fan_out(const std::vector<std::string>& labels, const std::optional<GraphStats>& graph) {
  if (!labels.empty()) {
    if (!graph || graph->label_stats.empty()) return 1.0;
    // Adds up the edges per distinct source of each label: 300 edges from 100 sources and 50 from
    // 50 make 3 + 1 = 4. A label without statistics adds nothing.
    double sum = 0.0;
    for (const std::string& label : labels) {
      auto it = graph->label_stats.find(label);
      if (it == graph->label_stats.end()) continue;
      sum += f(it->second.edge_count) / f(std::max<uint64_t>(it->second.distinct_source_count, 1));
    }
    return std::fmax(sum, 1.0);
  }
  if (!graph || graph->node_count == 0 || graph->edge_count == 0) return 1.0;
  const GraphStats& g = *graph;
  // Nine tenths of the nodes, rounded up: 10 nodes give 9 and 11 give 10. The product is formed in
  // 128 bits so that it cannot wrap.
  const unsigned __int128 target = (static_cast<unsigned __int128>(g.node_count) * 9 + 9) / 10;
  std::optional<uint64_t> p90;
  unsigned __int128 running = 0;
  double s1 = 0.0, s2 = 0.0;
  for (const DegreeBucket& bucket : g.out_degree_histogram) {
    // The open-ended bucket has no real upper bound, so the largest degree seen stands in for it;
    // otherwise its huge value would swamp both sums.
    const uint64_t degree = bucket.upper_bound == kU64Max ? g.max_out_degree : bucket.upper_bound;
    running += bucket.node_count;
    // Takes the first bucket whose running count reaches the target, which is the 90th percentile
    // only while the buckets come in ascending degree.
    if (!p90 && running >= target) p90 = degree;
    const double weighted = f(bucket.node_count) * f(degree);
    s1 += weighted;
    s2 += weighted * f(degree);
  }
  const double base = std::fmax(g.avg_out_degree, f(p90.value_or(g.max_out_degree)));
  // s2 / s1 is the mean degree weighted by degree, so hubs count more, as they do when edges lead
  // to them. Nine nodes of degree 1 and one of degree 11 give 130 / 20 = 6.5, against a plain
  // average of 2. The result stays between 1 and the largest degree.
  double fan = s1 > 0.0 ? std::fmax(s2 / s1, base) : base;
  fan = std::fmin(fan, f(std::max<uint64_t>(g.max_out_degree, 1)));
  return std::fmax(fan, 1.0);
}

bool where_index_filter_allowed(const std::vector<PipelineStep>& steps, size_t index) {
  std::vector<EqualityPair> terms;
  // Also looks at a WHERE directly after this one, because the optimizer can merge the two; a
  // value that rules out the index in either rules it out for both. Without any equality the
  // answer is true.
  for (size_t i = index; i < steps.size() && i <= index + 1; ++i) {
    const auto* where = std::get_if<S::Where>(&steps[i].node);
    if (!where) break;
    predicate_equalities(where->predicate, terms);
  }
  return std::all_of(terms.begin(), terms.end(),
                     [](const EqualityPair& t) { return term_value_keeps_rows(t.value); });
}

PhysicalAlternative entry_alternative(const CostInputs& in) {
  const uint64_t n = in.store.node_count();
  const uint64_t dim = in.store.dim();
  const uint64_t scan_pages = pages_of(mul3(n, dim, in.element_size));
  // A dimension of 0 counts as 1 here, so a scan still costs one unit per node.
  const double scan_cost = f(n) * f(std::max<uint64_t>(dim, 1));
  return std::visit(
      [&](const auto& entry) -> PhysicalAlternative {
        using N = std::decay_t<decltype(entry)>;
        if constexpr (std::is_same_v<N, QueryEntry::Match> || std::is_same_v<N, QueryEntry::OptionalMatch>) {
          // Only the filter on the pattern's first node counts. It changes the operator but not
          // the cost or the rows, as does the hash index for FIND below.
          const bool filtered = !entry.pattern.nodes.empty() && entry.pattern.nodes[0].filter.has_value();
          return alt(scan_cost, n, mul(n, kRowBytes), scan_pages, 0, 0,
                     filtered ? K::GraphFirstSource : K::NodeScan, true, true);
        } else if constexpr (std::is_same_v<N, QueryEntry::Find>) {
          const bool hashed = entry.filter.kind == FilterKind::Eq &&
                              in.store.property_indexes().has_hash_index(entry.filter.field);
          return alt(scan_cost, n, mul(n, kRowBytes), scan_pages, 0, 0,
                     hashed ? K::PropertyHashLookup : K::NodeScan, true, true);
        } else if constexpr (std::is_same_v<N, QueryEntry::Search>) {
          const uint64_t k = std::min(n, entry.top_k);
          if (in.store.quiver_index().has_value()) {
            // The maximum with 1 avoids the logarithm of 0. For k = 10 the floor is 3, so 128
            // dimensions cost 384; k = 1 costs nothing. This alternative is marked as not exact.
            const double log_k = std::floor(std::log2(f(std::max<uint64_t>(k, 1))));
            return alt(f(dim) * log_k, k, mul(k, kRowBytes), scan_pages, 0, 0, K::QuiverVectorSearch, false, true);
          }
          return alt(scan_cost, k, mul(k, kRowBytes), scan_pages, 0, 0, K::ExactVectorSearch, true, true);
        } else {
          const uint64_t t = std::min(n, entry.top_k);
          return alt(f(t), t, mul(t, kRowBytes), scan_pages, 0, 0, K::TextFirstSource, true, true);
        }
      },
      in.statement.entry.node);
}

// Every branch returns at least one alternative, which the optimizer relies on when it indexes the
// list without checking. Except for WHERE and EXPAND, the choice of operator does not depend on
// indexes or labels.
std::vector<PhysicalAlternative> step_alternatives(const CostInputs& in, size_t index, uint64_t r,
                                                   const PhysicalOperator& last) {
  const uint64_t n = in.store.node_count();
  const uint64_t dim = in.store.dim();
  const double deg = degree_of(in.stats);
  const PipelineStep& step = in.statement.steps[index];
  return std::visit(
      [&](const auto& s) -> std::vector<PhysicalAlternative> {
        using N = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<N, S::With>) {
          return {alt(0.01 * f(r), r, 0, 0, 0, 0, K::ScopeProjection, true, false)};
        } else if constexpr (std::is_same_v<N, S::Expand>) {
          return expand_alternatives(in, index, s, r);
        } else if constexpr (std::is_same_v<N, S::Where>) {
          return where_alternatives(in, index, s, r);
        } else if constexpr (std::is_same_v<N, S::Rank>) {
          const uint64_t k = s.clause.top_k;
          std::vector<PhysicalAlternative> out = {alt(f(r) * f(dim), std::min(k, r), mul(r, 16), 0, 0, 0,
                                                      K::ExactRerankHeap, true, true)};
          out[0].vector_page_reads = pages_of(mul3(r, dim, in.element_size));
          if (rank_answer_ready(in, index, s.clause, last)) {
            // Costs nothing and passes on all r rows, because rank_answer_ready has established
            // that there are no more than TOP k of them and that they are in order.
            out.push_back(alt(0.0, r, 0, 0, 0, 0, K::RankAlreadyOrdered, true, false));
          }
          return out;
        } else if constexpr (std::is_same_v<N, S::Diversify>) {
          const uint64_t k = s.top_k;
          return {alt(f(r) * f(k), std::min(r, k), mul3(r, dim, 4), pages_of(mul3(r, dim, 4)), 0, 0,
                      K::DppDiversify, false, true)};
        } else if constexpr (std::is_same_v<N, S::Residual>) {
          // The cost grows with the square of the input rows. The output is limited by the node
          // count and not by r, and the page reads cover all n nodes, since the recall draws on
          // the whole store.
          return {alt(f(r) * f(r) * f(s.iterations), std::min(s.top_k, n), mul3(4, r, r), pages_of(mul3(n, dim, 4)),
                      0, 0, K::FistaResidualRecall, true, true)};
        } else if constexpr (std::is_same_v<N, S::Topics>) {
          return {alt(f(r) * f(dim) * f(s.k) * f(s.iterations), r, mul3(r, s.k, 4), pages_of(mul3(r, dim, 4)), 0, 0,
                      K::NmfTopics, false, true)};
        } else if constexpr (std::is_same_v<N, S::SaPprConfig>) {
          return {graph_step(K::SaPprDepthBounded, std::min(mul(4, r), n), f(r) * deg, mul(r, kRowBytes),
                             mul(r, 32), false)};
        } else if constexpr (std::is_same_v<N, S::GraphAlgorithm>) {
          const bool heavy = s.algorithm == GraphAlgorithmKind::TriangleCount || s.algorithm == GraphAlgorithmKind::Hits;
          // An extra factor for the heavier algorithms. With 100 rows and degree 5, most
          // algorithms cost 500, a triangle count 2500 and Hits 10000.
          const double a = s.algorithm == GraphAlgorithmKind::TriangleCount ? deg
                           : s.algorithm == GraphAlgorithmKind::Hits        ? 20.0
                                                                            : 1.0;
          return {graph_step(K::GraphAlgorithm, r, f(r) * deg * a, mul(r, heavy ? 336 : 312), mul(r, 32))};
        } else if constexpr (std::is_same_v<N, S::WeightedPaths>) {
          return {graph_step(K::WeightedDijkstra, r, f(r) * deg, mul(r, 608), mul(r, 48))};
        } else if constexpr (std::is_same_v<N, S::YenPaths>) {
          const uint64_t rk = mul(r, s.k);
          return {graph_step(K::YenKShortestPaths, rk, f(r) * f(s.k) * deg, mul(rk, kRowBytes), mul(rk, 48))};
        } else if constexpr (std::is_same_v<N, S::NodeSimilarity>) {
          // The number of unordered pairs: 5 rows give 10. The test for r > 0 keeps r - 1 from
          // wrapping on an empty input.
          const double pairs = std::floor(f(r) * f(r > 0 ? r - 1 : 0) / 2.0);
          return {graph_step(K::NodeSimilarity, s.top_k, pairs, mul(s.top_k, kRowBytes), mul(r, 32))};
        } else {
          // ALL_PATHS, SHORTEST_PATHS, set operations, ITERATE.
          return {graph_step(K::GraphAlgorithm, r, f(r) * deg, mul(r, kRowBytes), mul(r, 32))};
        }
      },
      step.node);
}

// Needs no statistics and no row estimate from the step before, so it can price steps the
// optimizer never reached. The operator follows the same tests as the full costing, with the node
// count in place of the estimated rows; cost and rows are n for each kind.
PhysicalAlternative fallback_alternative(const PipelineStep& step, uint64_t n) {
  K op = K::GraphAlgorithm;
  if (std::holds_alternative<S::With>(step.node)) {
    op = K::ScopeProjection;
  } else if (const auto* expand = std::get_if<S::Expand>(&step.node)) {
    if (expand->spec.direction == TraversalDirection::Incoming) {
      op = K::GraphExpandIncoming;
    } else if (!expand->spec.labels.empty()) {
      op = K::GraphExpandLabelDirectory;
    } else {
      op = n < 4096 ? K::GraphExpandSerial : K::GraphExpandParallel;
    }
  } else if (const auto* where = std::get_if<S::Where>(&step.node)) {
    op = predicate_is_property_only(where->predicate) ? K::PayloadFilterScan : K::ScalarFilter;
  } else if (std::holds_alternative<S::Rank>(step.node)) {
    op = K::ExactRerankHeap;
  }
  return alt(f(n), n, mul(n, kRowBytes), 0, 0, 0, op, true, true);
}

// Rows out equal rows in: this re-rank scores the expanded rows and cuts none, unlike the RANK
// heap it otherwise resembles.
PhysicalAlternative exact_rerank_after_expand(uint64_t rows, uint64_t dim, uint64_t element_size) {
  return alt(f(rows) * f(dim), rows, mul(rows, 16), pages_of(mul3(rows, dim, element_size)), 0, 0,
             K::ExactRerankHeap, true, true);
}

// The first match decides, so a predicate that has both a cached column pair and an indexed field
// reports the pair with 0.8 and not the index with 0.9.
std::pair<EstimateSource, float> where_estimate_source(const Predicate& predicate, const PlannerStatistics& stats) {
  if (predicate_uses_cached_column_pair(predicate, stats.column_pairs)) return {EstimateSource::CachedColumnPair, 0.8f};
  if (predicate_uses_indexed_field(predicate, stats.index)) return {EstimateSource::IndexStatistics, 0.9f};
  return {EstimateSource::Heuristic, 0.35f};
}

}  // namespace zorvanedb::zql
