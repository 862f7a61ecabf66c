#include "query/plan/planner_statistics.hpp"

#include "common/hash_map.hpp"
#include "common/roaring_count.hpp"
#include "index/property/index_statistics.hpp"

#include <algorithm>
#include <memory>
#include <set>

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

// What one sampled node gives a pair: the compact JSON texts of its two
// fields, or nothing (no object payload, or a field missing).
using PairTexts = std::optional<std::pair<std::string, std::string>>;

PairTexts pair_texts(const PayloadRef& payload, const std::string& a, const std::string& b) {
  if (!payload || !payload->is_object()) return std::nullopt;
  auto ia = payload->find(a);
  if (ia == payload->end()) return std::nullopt;
  auto ib = payload->find(b);
  if (ib == payload->end()) return std::nullopt;
  return std::make_pair(json_dump(*ia), json_dump(*ib));
}

void count_text(HashMap<std::string, uint64_t>& counts, const std::string& text, bool add) {
  if (add) {
    ++counts[text];
    return;
  }
  auto it = counts.find(text);
  if (--it->second == 0) counts.erase(it);
}

// One pair's counts over the sample, kept per sampled node so a replaced
// payload moves only its own node's contribution. The distinct counts are
// the sizes of multisets, so they equal a fresh pass over the same sample.
struct PairCounts {
  std::string field_a, field_b;  // the orientation counted
  std::vector<PairTexts> texts;  // by position in the sample
  HashMap<std::string, uint64_t> a, b, both;
  uint64_t rows = 0;

  void apply(const PairTexts& t, bool add) {
    if (!t) return;
    count_text(a, t->first, add);
    count_text(b, t->second, add);
    std::string joined = t->first;
    joined.push_back('\0');
    joined += t->second;
    count_text(both, joined, add);
    rows = add ? rows + 1 : rows - 1;
  }
  void set(size_t position, PairTexts t) {
    apply(texts[position], false);
    apply(t, true);
    texts[position] = std::move(t);
  }
  // The statistics with `first` as field_a.
  ColumnPairStats stats(const std::string& first) const {
    ColumnPairStats out{field_a, field_b, a.size(), b.size(), both.size(), rows};
    if (first != field_a) {
      std::swap(out.field_a, out.field_b);
      std::swap(out.distinct_a, out.distinct_b);
    }
    return out;
  }
};

// The column-pair sample: the sampled live ids and every pair counted so
// far, as of one cache generation. A later generation reached only by
// payload replacements is caught up by recounting the replaced nodes that
// are in the sample (the live-id set, and so the sample, is unchanged by
// them); any other change starts a new sample.
struct ColumnPairSample {
  uint64_t generation = 0;
  uint64_t live_count = 0;
  std::vector<NodeId> ids;  // ascending
  std::map<ColumnPairKey, PairCounts> pairs;
};

// The graph statistics of one graph-statistics version (every edge and node
// write raises it); the tracker's node and edge counts guard the loader's
// bulk counting, which raises nothing.
struct KeptGraphStats {
  uint64_t version = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  GraphStats stats;
};

}  // namespace
}  // namespace zorvanedb::zql

namespace zorvanedb {

// What the planner keeps in the store's planner-sample slot.
struct PlannerSample {
  std::optional<zql::ColumnPairSample> column_pairs;
  std::optional<zql::KeptGraphStats> graph;
};

}  // namespace zorvanedb

namespace zorvanedb::zql {
namespace {

ColumnPairSample new_sample(const MemTableBase& store, uint64_t generation) {
  ColumnPairSample sample;
  sample.generation = generation;
  const Roaring64Map& live = store.live_ids();
  sample.live_count = roaring64_cardinality(live);
  const std::vector<uint64_t> positions = column_pair_sample_positions(sample.live_count);
  sample.ids.reserve(positions.size());
  for (uint64_t position : positions) {
    uint64_t id = 0;
    if (live.select(position, &id)) sample.ids.push_back(id);
  }
  return sample;
}

// Brings `sample` to `generation`; false when it cannot be (a change other
// than payload replacements, or more of them than the log keeps).
bool catch_up(ColumnPairSample& sample, const MemTableBase& store, uint64_t generation) {
  if (sample.live_count != roaring64_cardinality(store.live_ids())) return false;
  if (sample.generation == generation) return true;
  const std::optional<std::vector<NodeId>> replaced =
      store.payload_replacements().replaced_between(sample.generation, generation);
  if (!replaced) return false;
  std::vector<size_t> positions;
  for (NodeId id : *replaced) {
    auto it = std::lower_bound(sample.ids.begin(), sample.ids.end(), id);
    if (it != sample.ids.end() && *it == id) positions.push_back(static_cast<size_t>(it - sample.ids.begin()));
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  for (size_t position : positions) {
    PayloadRef payload = store.payloads().get(sample.ids[position]);
    for (auto& [key, counts] : sample.pairs) counts.set(position, pair_texts(payload, counts.field_a, counts.field_b));
  }
  sample.generation = generation;
  return true;
}

// Counts `missing` pairs over the sample: one pass reading each sampled
// payload once.
void count_pairs(ColumnPairSample& sample, const MemTableBase& store,
                 const std::vector<std::pair<std::string, std::string>>& missing) {
  std::vector<PairCounts*> counters;
  for (const auto& [first, second] : missing) {
    PairCounts& c = sample.pairs[column_pair_key(first, second)];
    c.field_a = first;
    c.field_b = second;
    c.texts.assign(sample.ids.size(), std::nullopt);
    counters.push_back(&c);
  }
  for (size_t position = 0; position < sample.ids.size(); ++position) {
    PayloadRef payload = store.payloads().get(sample.ids[position]);
    if (!payload || !payload->is_object()) continue;
    for (PairCounts* c : counters) c->set(position, pair_texts(payload, c->field_a, c->field_b));
  }
}

ColumnPairMap column_pairs(const std::vector<PipelineStep>& steps, const MemTableBase& store, PlannerSample& kept) {
  ColumnPairMap out;
  const auto wanted = wanted_pairs(steps, store.property_indexes());
  if (wanted.empty()) return out;
  const uint64_t generation = store.cache_generation();
  if (!kept.column_pairs || !catch_up(*kept.column_pairs, store, generation)) {
    kept.column_pairs = new_sample(store, generation);
  }
  ColumnPairSample& sample = *kept.column_pairs;
  std::vector<std::pair<std::string, std::string>> missing;
  for (const auto& [key, orientation] : wanted) {
    if (sample.pairs.count(key) == 0) missing.push_back(orientation);
  }
  if (!missing.empty()) count_pairs(sample, store, missing);
  for (const auto& [key, orientation] : wanted) out[key] = sample.pairs.at(key).stats(orientation.first);
  // A saturated generation no longer tells changes apart: keep nothing.
  if (generation == UINT64_MAX) kept.column_pairs.reset();
  return out;
}

GraphStats graph_statistics(const MemTableBase& store, PlannerSample& kept) {
  const uint64_t version = store.graph_stats_version();
  return store.read_graph_stats([&](const GraphStatsTracker& t) {
    if (kept.graph && kept.graph->version == version && kept.graph->node_count == t.node_count() &&
        kept.graph->edge_count == t.edge_count()) {
      return kept.graph->stats;
    }
    GraphStats fresh = compute_graph_stats(t);
    // A saturated version no longer tells changes apart: keep nothing.
    if (version == UINT64_MAX) {
      kept.graph.reset();
    } else {
      kept.graph = KeptGraphStats{version, t.node_count(), t.edge_count(), fresh};
    }
    return fresh;
  });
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
  // The kept state is this run's alone until it goes back (a run that
  // throws leaves the slot empty, and the next run starts afresh).
  std::shared_ptr<PlannerSample> kept;
  if (needs.graph || needs.column_pairs) {
    kept = store.planner_sample().take();
    if (!kept) kept = std::make_shared<PlannerSample>();
  }
  if (needs.graph) stats.graph = graph_statistics(store, *kept);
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
  if (needs.column_pairs) stats.column_pairs = column_pairs(steps, store, *kept);
  if (kept) store.planner_sample().put(std::move(kept));
  return stats;
}

}  // namespace zorvanedb::zql
