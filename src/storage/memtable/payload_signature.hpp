// Payload signatures, planner field statistics and the search-cache
// bookkeeping of a store.
//
// Payload signature
// - A 64-bit Bloom-style mask: every scalar leaf of a payload sets the bit
//   filter_signature_bit("<path>:<rendering>"), where the path joins object
//   keys with "." (array elements carry no index), strings render raw,
//   booleans as true/false and numbers exactly as json_dump writes them.
//   null, [] and {} set nothing. An equality filter on a top-level field sets
//   the same bit for the same value, so a node that can match carries every
//   bit of the filter's mask; collisions only let extra nodes through.
// - Pure functions; no state, no locks.
//
// Caches
// - FieldStatsCache: (field, compact JSON text of the value) -> FieldStats,
//   valid only while the store's cache generation, graph-statistics version
//   and vector mutation count are those recorded with it. Unbounded; emptied
//   by the store's writes.
// - PlanCache: the query planner's cached plans for one cache generation.
//   The plan type belongs to the planner and is opaque here.
// - Both sit behind their own read-write lock so readers holding the store's
//   shared lock can consult and fill them; writers (holding the store's
//   exclusive lock) empty them. Each call takes its lock once and never
//   while holding another.
// - PayloadReplacementLog: the last kPayloadReplacementLogSize payload
//   replacements, each with the cache generation it raised the store to. A
//   generation raised by any other change has no entry, so a reader holding
//   something derived at generation g can tell whether every raise since
//   was a plain payload replacement, and of which nodes. Written by writers
//   under the store's exclusive lock and read under its shared lock: no lock
//   of its own.
// - PlannerSampleSlot: one opaque planner state that, unlike PlanCache,
//   outlives generation raises (the planner checks it against the
//   replacement log before use). take() hands the state to one reader, so
//   two readers never work on one state; put() gives it back. Its own lock,
//   held only inside each call.
#pragma once

#include "common/element.hpp"
#include "common/json.hpp"
#include "storage/memtable/graph_stats.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {

// Adds the bits of `value` (found under `path`) to `signature`.
void payload_signature_bits(std::string_view path, const Json& value, uint64_t& signature);
// The signature of a whole payload (empty path, starting from 0).
uint64_t payload_signature(const Json& payload);

// Statistics of the nodes matching one equality predicate.
struct FieldStats {
  double degree_skew = 1.0;
  double fanout_skew = 1.0;
  std::optional<double> vector_density_skew;
  uint64_t sampled = 0;
  uint64_t generation = 0;  // the store's mutation count when computed
  friend bool operator==(const FieldStats&, const FieldStats&) = default;
};

// Sample size of the field statistics.
inline constexpr size_t kFieldStatsSampleLimit = 1024;

// Store counters a cached entry is valid for.
struct SearchCacheStamp {
  uint64_t cache_generation = 0;
  uint64_t graph_stats_version = 0;
  uint64_t vector_mutation_count = 0;
  friend bool operator==(const SearchCacheStamp&, const SearchCacheStamp&) = default;
};

// What compute_field_stats needs to know about the store.
struct FieldStatsInputs {
  GraphStats graph;           // snapshot of the statistics tracker
  uint64_t edge_count = 0;    // the tracker's edge count
  u128 sum_sq_out_degree = 0;  // the tracker's squared out-degree sum
  // Out-degree of a node (its out-edge list length, 0 without one).
  std::function<uint64_t(NodeId)> out_degree_of;
  // The vector index's spread ratio of all matching nodes and the size of
  // its live sample (at most 256); absent without an index or without a
  // defined ratio.
  std::optional<std::pair<double, uint64_t>> spread;
  uint64_t mutation_count = 0;
};

// Degree and fan-out skews of the first kFieldStatsSampleLimit matches
// against the whole store. Precondition: `matches` is not empty.
FieldStats compute_field_stats(std::span<const NodeId> matches, const FieldStatsInputs& inputs);

class FieldStatsCache {
 public:
  // The cached record, when present and recorded under `current`.
  std::optional<FieldStats> lookup(std::string_view field, std::string_view value_text,
                                   const SearchCacheStamp& current) const;
  // Inserts or replaces an entry.
  void insert(std::string field, std::string value_text, const SearchCacheStamp& stamp,
              const FieldStats& stats);
  void clear();
  size_t size() const;

 private:
  struct Entry {
    SearchCacheStamp stamp;
    FieldStats stats;
  };
  using Key = std::pair<std::string, std::string>;
  // Orders keys and (field, value text) views alike, so lookups allocate
  // nothing.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const std::string_view af = a.first, bf = b.first;
      if (af != bf) return af < bf;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  mutable std::shared_mutex mutex_;
  std::map<Key, Entry, KeyLess> entries_;
};

// A cached search plan; defined by the query planner.
struct CachedSearchPlan;
using CachedSearchPlanPtr = std::shared_ptr<const CachedSearchPlan>;

class PlanCache {
 public:
  // The plans, when the cache holds some for `current_generation`.
  std::optional<std::vector<CachedSearchPlanPtr>> load(uint64_t current_generation) const;
  void store(uint64_t generation, std::vector<CachedSearchPlanPtr> plans);
  void clear();
  bool empty() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<std::pair<uint64_t, std::vector<CachedSearchPlanPtr>>> plans_;
};


inline constexpr size_t kPayloadReplacementLogSize = 256;

class PayloadReplacementLog {
 public:
  // Records that replacing the payload of `id` raised the generation to
  // `generation` (drops the oldest entry when full).
  void note(uint64_t generation, NodeId id);
  // The ids whose payloads were replaced after generation `since` up to
  // `now`, in order, when each generation in (since, now] was raised by one
  // payload replacement the log still holds; nothing otherwise.
  std::optional<std::vector<NodeId>> replaced_between(uint64_t since, uint64_t now) const;

 private:
  std::vector<std::pair<uint64_t, NodeId>> entries_;  // ring, kPayloadReplacementLogSize at most
  size_t next_ = 0;                                   // the oldest entry once the ring is full
};

// The planner's sampled statistics state; defined by the query planner.
struct PlannerSample;

class PlannerSampleSlot {
 public:
  // The held state (the slot is then empty), or nullptr.
  std::shared_ptr<PlannerSample> take() const;
  void put(std::shared_ptr<PlannerSample> state) const;
  void clear() const;

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<PlannerSample> state_;
};

}  // namespace zorvanedb
