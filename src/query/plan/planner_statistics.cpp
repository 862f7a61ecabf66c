#include "query/plan/planner_statistics.hpp"

#include "index/property/index_statistics.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace zorvanedb::zql {

namespace {

using S = PipelineStep;

bool is_graph_step(const PipelineStep& step) {
  return std::visit(
      [](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        return std::is_same_v<N, S::Expand> || std::is_same_v<N, S::SaPprConfig> ||
               std::is_same_v<N, S::GraphAlgorithm> || std::is_same_v<N, S::AllPaths> ||
               std::is_same_v<N, S::ShortestPaths> || std::is_same_v<N, S::WeightedPaths> ||
               std::is_same_v<N, S::YenPaths> || std::is_same_v<N, S::NodeSimilarity> ||
               std::is_same_v<N, S::Iterate>;
      },
      step.node);
}

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The pairs of composite fields that some WHERE step names both of, keyed
// canonically; the value is the orientation of the last composite list (in
// sorted order) that holds the pair.
std::map<ColumnPairKey, std::pair<std::string, std::string>> wanted_pairs(const std::vector<PipelineStep>& steps,
                                                                          const PropertyIndexSet& set) {
  std::map<ColumnPairKey, std::pair<std::string, std::string>> out;
  const std::vector<FieldList> lists = set.composite_index_fields();
  if (lists.empty()) return out;
  std::set<ColumnPairKey> named;
  for (const PipelineStep& step : steps) {
    const auto* where = std::get_if<S::Where>(&step.node);
    if (!where) continue;
    const std::vector<std::string> names = sorted_property_names(where->predicate);
    if (names.size() < 2) continue;
    // Only pairs some composite holds can matter: test those against the
    // names instead of listing every pair of a long predicate.
    for (const FieldList& list : lists) {
      for (size_t i = 0; i < list.size(); ++i) {
        if (!std::binary_search(names.begin(), names.end(), list[i])) continue;
        for (size_t j = i + 1; j < list.size(); ++j) {
          if (std::binary_search(names.begin(), names.end(), list[j])) named.insert(column_pair_key(list[i], list[j]));
        }
      }
    }
  }
  for (const FieldList& list : lists) {
    for (size_t i = 0; i < list.size(); ++i) {
      for (size_t j = i + 1; j < list.size(); ++j) {
        ColumnPairKey key = column_pair_key(list[i], list[j]);
        if (named.count(key) != 0) out[std::move(key)] = {list[i], list[j]};
      }
    }
  }
  return out;
}

struct PairCounter {
  ColumnPairStats stats;
  std::unordered_set<std::string> a, b, pairs;
};

std::vector<ColumnPairStats> compute_pairs(const MemTableBase& store,
                                           const std::vector<std::pair<std::string, std::string>>& wanted) {
  std::vector<PairCounter> counters(wanted.size());
  for (size_t k = 0; k < wanted.size(); ++k) {
    counters[k].stats.field_a = wanted[k].first;
    counters[k].stats.field_b = wanted[k].second;
  }
  const Roaring64Map& live = store.live_ids();
  const std::vector<uint64_t> positions = column_pair_sample_positions(live.cardinality());
  for (uint64_t position : positions) {
    uint64_t id = 0;
    if (!live.select(position, &id)) continue;
    PayloadRef payload = store.payloads().get(id);
    if (!payload || !payload->is_object()) continue;
    for (PairCounter& c : counters) {
      auto ia = payload->find(c.stats.field_a);
      if (ia == payload->end()) continue;
      auto ib = payload->find(c.stats.field_b);
      if (ib == payload->end()) continue;
      std::string ta = json_dump(*ia), tb = json_dump(*ib);
      std::string both = ta;
      both.push_back('\0');
      both += tb;
      c.a.insert(std::move(ta));
      c.b.insert(std::move(tb));
      c.pairs.insert(std::move(both));
      ++c.stats.rows;
    }
  }
  std::vector<ColumnPairStats> out;
  out.reserve(counters.size());
  for (PairCounter& c : counters) {
    c.stats.distinct_a = c.a.size();
    c.stats.distinct_b = c.b.size();
    c.stats.distinct_pairs = c.pairs.size();
    out.push_back(std::move(c.stats));
  }
  return out;
}

ColumnPairMap column_pairs(const std::vector<PipelineStep>& steps, const MemTableBase& store) {
  ColumnPairMap out;
  const auto wanted = wanted_pairs(steps, store.property_indexes());
  if (wanted.empty()) return out;
  const uint64_t generation = store.cache_generation();
  std::vector<CachedSearchPlanPtr> cached = store.plan_cache().load(generation).value_or(std::vector<CachedSearchPlanPtr>{});
  std::map<ColumnPairKey, ColumnPairStats> known;
  for (const CachedSearchPlanPtr& entry : cached) {
    if (entry) known[column_pair_key(entry->pair.field_a, entry->pair.field_b)] = entry->pair;
  }
  std::vector<std::pair<std::string, std::string>> missing;
  for (const auto& [key, orientation] : wanted) {
    if (known.count(key) == 0) missing.push_back(orientation);
  }
  if (!missing.empty()) {
    for (ColumnPairStats& stats : compute_pairs(store, missing)) {
      ColumnPairKey key = column_pair_key(stats.field_a, stats.field_b);
      cached.push_back(std::make_shared<const CachedSearchPlan>(CachedSearchPlan{stats}));
      known[std::move(key)] = std::move(stats);
    }
    store.plan_cache().store(generation, std::move(cached));
  }
  for (const auto& [key, orientation] : wanted) out[key] = known[key];
  return out;
}

}  // namespace

std::vector<uint64_t> column_pair_sample_positions(uint64_t count) {
  std::vector<uint64_t> out;
  if (count <= kColumnPairSample) {
    out.resize(count);
    for (uint64_t i = 0; i < count; ++i) out[i] = i;
    return out;
  }
  // Floyd's sampling: kColumnPairSample distinct positions in [0, count).
  uint64_t state = kColumnPairSeed;
  std::set<uint64_t> chosen;
  for (uint64_t j = count - kColumnPairSample; j < count; ++j) {
    const uint64_t t = splitmix64(state) % (j + 1);
    if (!chosen.insert(t).second) chosen.insert(j);
  }
  out.assign(chosen.begin(), chosen.end());
  return out;
}

StatisticsNeeds summarize_pipeline_filters(const std::vector<PipelineStep>& steps) {
  StatisticsNeeds needs;
  for (const PipelineStep& step : steps) {
    if (is_graph_step(step)) needs.graph = true;
    const auto* where = std::get_if<S::Where>(&step.node);
    if (!where || !predicate_is_property_only(where->predicate)) continue;
    needs.index = true;
    if (!needs.column_pairs && sorted_property_names(where->predicate).size() >= 2) needs.column_pairs = true;
  }
  return needs;
}

PlannerStatistics gather_planner_statistics(const std::vector<PipelineStep>& steps, const MemTableBase& store,
                                            const StatisticsNeeds& needs) {
  PlannerStatistics stats;
  if (needs.graph) {
    stats.graph = store.read_graph_stats([](const GraphStatsTracker& t) { return compute_graph_stats(t); });
  }
  if (needs.index) {
    // Estimates look fields up by the property names of WHERE predicates
    // only: those entries are all the map needs, and their distinct counts
    // come without walking the indexes.
    std::set<std::string> names;
    for (const PipelineStep& step : steps) {
      if (const auto* where = std::get_if<S::Where>(&step.node)) {
        for (std::string& name : sorted_property_names(where->predicate)) names.insert(std::move(name));
      }
    }
    const std::vector<std::string> wanted(names.begin(), names.end());
    for (PropertyIndexInfo& info : index_distinct_counts(store.property_indexes(), wanted)) {
      std::string field = info.field;
      stats.index.insert_or_assign(std::move(field), std::move(info));
    }
  }
  if (needs.column_pairs) stats.column_pairs = column_pairs(steps, store);
  return stats;
}

}  // namespace zorvanedb::zql
