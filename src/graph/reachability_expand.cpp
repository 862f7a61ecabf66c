#include "graph/reachability_expand.hpp"

#include "common/hash_map.hpp"
#include "common/saturating.hpp"
#include "query/run/pipeline_pools.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <limits>
#include <mutex>

namespace zorvanedb {

namespace {

DatabaseError expansion_error(const char* message) { return err::QueryExecution{message}; }

void sort_unique(std::vector<NodeId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void sort_hits(std::vector<ExpansionHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const ExpansionHit& a, const ExpansionHit& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.node_id < b.node_id;
  });
}

}  // namespace

ExpansionOutcome expand_from_source(const MemTableBase& store, const TraversalRequest& request, NodeId source) {
  validate_traversal_request(store, source, request);

  HashMap<NodeId, uint64_t> visited;
  visited.emplace(source, 0);
  std::vector<std::pair<NodeId, uint64_t>> queue{{source, 0}};  // waiting: [head, size)
  size_t head = 0;
  ExpansionOutcome out;
  if (request.min_depth == 0) out.hits.push_back({source, source, 0});
  uint64_t results = 0;  // hits subject to max_results
  uint64_t examined = 0;
  std::vector<NodeId> neighbours;

  while (head < queue.size()) {
    const auto [u, d] = queue[head++];
    if (d >= request.max_depth) continue;
    neighbours.clear();
    append_neighbour_ids(store, u, request, neighbours);
    sort_unique(neighbours);
    const uint64_t d2 = d + 1;
    for (NodeId v : neighbours) {
      if (examined >= request.max_edges) throw expansion_error(kExpansionEdgeBudget);
      ++examined;
      // One probe tests and records (breadth-first: a visited node's depth is
      // never greater); a refused node makes the whole call fail anyway.
      if (!visited.try_emplace(v, d2).second) continue;
      if (visited.size() > request.max_visited_nodes) throw expansion_error(kExpansionVisitedBudget);
      if (d2 >= request.min_depth) {
        if (results >= request.max_results) throw expansion_error(kExpansionResultBudget);
        out.hits.push_back({v, source, d2});
        ++results;
      }
      if (queue.size() - head >= request.max_frontier) throw expansion_error(kExpansionFrontierBudget);
      queue.emplace_back(v, d2);
    }
  }
  sort_hits(out.hits);
  out.visited_nodes = visited.size();
  out.examined_edges = examined;
  return out;
}

uint64_t mark_neighbour_bits(const MemTableBase& store, NodeId node, const TraversalRequest& request,
                             std::vector<uint64_t>& bits, std::vector<NodeId>& scratch) {
  scratch.clear();
  append_neighbour_ids(store, node, request, scratch);
  sort_unique(scratch);
  for (NodeId id : scratch) {
    if (std::optional<uint64_t> slot = store.slot_of(id)) {
      bits[*slot >> 6] |= uint64_t{1} << (*slot & 63);
    }
  }
  return scratch.size();
}

namespace {

// True when slot `s` holds a live node of the store.
bool slot_is_live(const MemTableBase& store, uint64_t s) {
  if (s >= store.slot_count()) return false;
  const NodeId id = store.slot_to_id()[s];
  return id != 0 && store.contains_node(id);
}

}  // namespace

ChunkNeighbourBits collect_chunk_neighbour_bits(const uint64_t* slots, size_t count, const MemTableBase& store,
                                                const TraversalRequest& request, size_t words) {
  ChunkNeighbourBits out;
  out.bits.assign(words, 0);
  std::vector<NodeId> scratch;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t s = slots[i];
    if (!slot_is_live(store, s)) continue;
    out.examined = saturating_add(out.examined, mark_neighbour_bits(store, store.slot_to_id()[s], request, out.bits, scratch));
  }
  return out;
}

ExpansionOutcome expand_from_source_parallel(QueryThreadPool& pool, const MemTableBase& store,
                                             const TraversalRequest& request, NodeId source) {
  validate_traversal_request(store, source, request);
  const uint64_t slot_count = store.slot_count();
  const size_t words = static_cast<size_t>((slot_count + 63) / 64);
  const std::optional<uint64_t> source_slot = store.slot_of(source);
  if (!source_slot) throw DatabaseError(err::NodeNotFound{source});

  std::vector<uint64_t> visited(words, 0);
  visited[*source_slot >> 6] |= uint64_t{1} << (*source_slot & 63);
  std::vector<uint64_t> frontier{*source_slot};
  std::vector<uint64_t> next;
  uint64_t visited_count = 1;
  uint64_t examined = 0;
  uint64_t depth = 0;
  ExpansionOutcome out;
  if (request.min_depth == 0) out.hits.push_back({source, source, 0});
  uint64_t results = 0;
  const size_t threads = pool.thread_count();

  while (depth < request.max_depth) {
    // 1. Expand the level: in chunks on the pool when it is large.
    const size_t n = frontier.size();
    std::vector<uint64_t> merged;
    uint64_t level_examined = 0;
    const size_t parts = std::min(n, threads);
    if (n >= kParallelLevelMinSlots && parts >= 2) {
      const size_t chunk = (n + parts - 1) / parts;
      const size_t chunks = (n + chunk - 1) / chunk;
      std::vector<ChunkNeighbourBits> results_by_chunk(chunks);
      pool.for_each_chunk(chunks, [&](size_t i) {
        const size_t begin = i * chunk;
        const size_t count = std::min(chunk, n - begin);
        results_by_chunk[i] = collect_chunk_neighbour_bits(frontier.data() + begin, count, store, request, words);
      });
      merged.assign(words, 0);
      for (ChunkNeighbourBits& c : results_by_chunk) {
        level_examined = saturating_add(level_examined, c.examined);
        for (size_t w = 0; w < words; ++w) merged[w] |= c.bits[w];
        std::vector<uint64_t>().swap(c.bits);
      }
    } else {
      ChunkNeighbourBits c = collect_chunk_neighbour_bits(frontier.data(), n, store, request, words);
      level_examined = c.examined;
      merged = std::move(c.bits);
    }
    // 2. Edge budget for the whole level.
    examined = saturating_add(examined, level_examined);
    if (examined > request.max_edges) throw expansion_error(kExpansionEdgeBudget);
    ++depth;
    // 5. New nodes, ascending by slot: frontier, then visited budget.
    next.clear();
    for (size_t w = 0; w < words; ++w) {
      uint64_t fresh = merged[w] & ~visited[w];
      while (fresh != 0) {
        const uint64_t s = (uint64_t{w} << 6) + static_cast<uint64_t>(std::countr_zero(fresh));
        fresh &= fresh - 1;
        if (!slot_is_live(store, s)) continue;
        const uint64_t k = next.size();
        if (k >= request.max_frontier) throw expansion_error(kExpansionFrontierBudget);
        if (saturating_add(visited_count, k) >= request.max_visited_nodes) throw expansion_error(kExpansionVisitedBudget);
        next.push_back(s);
      }
    }
    visited_count = saturating_add(visited_count, next.size());
    // 7. Mark visited and record hits.
    for (uint64_t s : next) {
      visited[s >> 6] |= uint64_t{1} << (s & 63);
      if (depth >= request.min_depth) {
        if (results >= request.max_results) throw expansion_error(kExpansionResultBudget);
        out.hits.push_back({store.slot_to_id()[s], source, depth});
        ++results;
      }
    }
    if (next.empty()) break;
    frontier.swap(next);
  }
  sort_hits(out.hits);
  out.visited_nodes = visited_count;
  out.examined_edges = examined;
  return out;
}

std::vector<ExpansionOutcome> expand_sources_parallel(QueryThreadPool& pool, const std::vector<NodeId>& sources,
                                                      const MemTableBase& store, const TraversalRequest& request) {
  std::vector<ExpansionOutcome> outcomes(sources.size());
  constexpr size_t kNoFailure = std::numeric_limits<size_t>::max();
  std::atomic<size_t> first_failure{kNoFailure};
  std::mutex error_mutex;
  std::exception_ptr error;

  pool.parallel_for(sources.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // A failure at an earlier source decides the outcome; later ones need not run.
      if (i > first_failure.load(std::memory_order_acquire)) return;
      try {
        outcomes[i] = expand_from_source(store, request, sources[i]);
      } catch (...) {
        std::lock_guard lock(error_mutex);
        if (i < first_failure.load(std::memory_order_relaxed)) {
          error = std::current_exception();
          first_failure.store(i, std::memory_order_release);
        }
        return;
      }
    }
  });
  if (error) std::rethrow_exception(error);
  return outcomes;
}

}  // namespace zorvanedb
