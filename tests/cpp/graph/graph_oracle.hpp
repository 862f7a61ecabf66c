// The graph kernels as they were before the flat adjacency, kept as the
// oracle of graph_flat_property_test.cpp: each reads the store's hash maps
// exactly as the old code did. Included by that one test only.
#pragma once

#include "cognitive/ranking.hpp"
#include "cognitive/spreading_activation.hpp"
#include "common/half.hpp"
#include "common/hash_map.hpp"
#include "common/id_hash.hpp"
#include "common/saturating.hpp"
#include "graph/leiden.hpp"
#include "graph/pathfinding.hpp"
#include "graph/pathfinding_pairs.hpp"
#include "graph/reachability.hpp"
#include "graph/reachability_expand.hpp"
#include "graph/subset_gather.hpp"
#include "graph/workspace.hpp"
#include "query/run/pipeline_pools.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace zorvanedb::oracle {

namespace common {
// Maps an id to its position in the list it was built from. The ids must be ascending and
// distinct, since the first and last are taken as the bounds. For {10, 12, 15} the range is 5,
// below 3 * 4, so direct_ gets 6 slots: positions 0, 1 and 2 at slots 0, 2 and 5, and kNone in the
// others.
class NodeIndex {
 public:
  explicit NodeIndex(std::span<const NodeId> ids) {
    // An empty list leaves both tables empty, and find() then misses in the map.
    if (ids.empty()) return;
    first_ = ids.front();
    const uint64_t range = ids.back() - ids.front();
    // The array is used when the ids are dense enough that it needs at most four slots per id. {1,
    // 100} has a range of 99 against a bound of 8 and goes to the hash map.
    if (range < ids.size() * 4) {
      direct_.assign(range + 1, kNone);
      for (size_t i = 0; i < ids.size(); ++i) direct_[ids[i] - first_] = static_cast<uint32_t>(i);
      return;
    }
    map_.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) map_.emplace(ids[i], static_cast<uint32_t>(i));
  }

  std::optional<uint32_t> find(NodeId id) const {
    if (!direct_.empty()) {
      // The lower bound has to be tested first: the ids are unsigned, so id - first_ would wrap
      // for a smaller id.
      if (id < first_ || id - first_ >= direct_.size()) return std::nullopt;
      const uint32_t i = direct_[id - first_];
      return i == kNone ? std::nullopt : std::optional(i);
    }
    auto it = map_.find(id);
    return it == map_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  // Marks a gap in direct_, so this value cannot also serve as a position.
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  NodeId first_ = 0;
  std::vector<uint32_t> direct_;
  HashMap<NodeId, uint32_t> map_;
};

}  // namespace common

// ---- src/graph/reachability.cpp, as it was ----
namespace reach {

// The report as it was: every result owns its path and its steps, each step
// its own label text and metadata.
struct Step {
  NodeId from_id = 0;
  NodeId to_id = 0;
  // from_id and to_id follow the walk, while edge_source and edge_target follow the stored edge.
  // For a hop against the edge the two pairs are swapped.
  NodeId edge_source = 0;
  NodeId edge_target = 0;
  std::string label;
  float weight = 1.0f;
  Json metadata;
};

struct Result {
  NodeId source_id = 0;
  NodeId target_id = 0;
  uint64_t depth = 0;
  // Holds depth + 1 nodes, from the source to the target; steps holds one entry fewer, with
  // steps[i] joining path[i] and path[i + 1].
  std::vector<NodeId> path;
  std::vector<Step> steps;
};

// visited_nodes includes the start node, and traversed_edges counts candidates looked at,
// including those that led to a known node. truncated says that a limit ended the search early.
struct Report {
  std::vector<Result> results;
  uint64_t visited_nodes = 0;
  uint64_t traversed_edges = 0;
  uint64_t peak_frontier_size = 0;
  uint64_t depth_reached = 0;
  bool truncated = false;
};


// Appends without clearing `out`, in no useful order and possibly with repeats: in both
// directions, a node with edges to and from this one is added twice. Callers sort and de-duplicate
// afterwards.
void append_neighbour_ids(const MemTableBase& store, NodeId node, const TraversalRequest& request,
                          std::vector<NodeId>& out) {
  // A label list that is present but empty matches nothing, whereas an absent list matches all
  // labels. Without this test the two cases would be easy to mix up below.
  if (request.labels && request.labels->empty()) return;
  if (request.direction != TraversalDirection::Incoming) {
    if (const EdgeList* edges = store.out_edges(node)) {
      for (const EdgeRecord& e : *edges) {
        if (traversal_label_passes(request.labels, e.label)) out.push_back(e.target);
      }
    }
  }
  if (request.direction != TraversalDirection::Outgoing) {
    const std::span<const NodeId> sources = store.incoming_sources(node);
    if (!request.labels) {
      // The store lists a source exactly while it has an edge to the node.
      out.insert(out.end(), sources.begin(), sources.end());
      return;
    }
    // The incoming index yields source ids without labels, so a label filter has to look through
    // each source's own out-edges for a matching record that points here.
    for (NodeId source : sources) {
      const EdgeList* edges = store.out_edges(source);
      if (edges == nullptr) continue;
      for (const EdgeRecord& e : *edges) {
        if (e.target == node && traversal_label_passes(request.labels, e.label)) {
          out.push_back(source);
          break;  // one id per source is enough: the list is de-duplicated
        }
      }
    }
  }
}

std::vector<NodeId> collect_neighbour_ids(const MemTableBase& store, NodeId node, const TraversalRequest& request) {
  std::vector<NodeId> out;
  append_neighbour_ids(store, node, request, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}


namespace {

// How a node was first recorded: its parent and the stored edge of the hop.
// Visits live in one dense array; the map only gives a node's index in it.
struct Visit {
  NodeId node = 0;
  uint64_t depth = 0;
  // Following these indexes from a visit leads back to the start, which is how the report rebuilds
  // a path without storing one per node.
  uint64_t parent = 0;               // index of the parent's visit (the start: itself)
  const EdgeRecord* edge = nullptr;  // null for the start node
  uint64_t step_bytes = 0;           // report bytes of the steps from the start to here
  bool incoming = false;             // the hop went against the stored edge
};

// `edge` points into the store's edge list and is copied into the Visit, where make_step reads it
// after the search. The store's lists must therefore stay unchanged until the report is built.
struct Candidate {
  NodeId to = 0;
  const EdgeRecord* edge = nullptr;
  NodeId edge_source = 0;
  NodeId edge_target = 0;
  bool incoming = false;
};

// The weight is not part of the key. Parallel edges that differ just in weight or metadata compare
// equal, so a stable sort keeps their stored order.
bool candidate_key_less(const Candidate& a, const Candidate& b) {
  if (a.to != b.to) return a.to < b.to;
  if (a.edge->label != b.edge->label) return a.edge->label < b.edge->label;
  if (a.edge_source != b.edge_source) return a.edge_source < b.edge_source;
  return a.edge_target < b.edge_target;
}

// Must compare the same four fields as candidate_key_less. Duplicates are then adjacent after
// sorting, and std::unique removes them.
bool candidate_key_equal(const Candidate& a, const Candidate& b) {
  return a.to == b.to && a.edge_source == b.edge_source && a.edge_target == b.edge_target &&
         a.edge->label == b.edge->label;
}

// Lists the hops out of n in a fixed order, one per target, label and stored edge ends. With both
// directions, a self loop is pushed once as outgoing and once as incoming with the same key; the
// outgoing one came first and is kept.
void build_candidates(const MemTableBase& store, NodeId n, const TraversalRequest& request,
                      std::vector<Candidate>& out) {
  out.clear();
  if (request.labels && request.labels->empty()) return;
  if (request.direction != TraversalDirection::Incoming) {
    if (const EdgeList* edges = store.out_edges(n)) {
      for (const EdgeRecord& e : *edges) {
        if (traversal_label_passes(request.labels, e.label)) out.push_back({e.target, &e, n, e.target, false});
      }
    }
  }
  if (request.direction != TraversalDirection::Outgoing) {
    for (NodeId source : store.incoming_sources(n)) {
      const EdgeList* edges = store.out_edges(source);
      if (edges == nullptr) continue;
      for (const EdgeRecord& e : *edges) {
        if (e.target == n && traversal_label_passes(request.labels, e.label)) {
          out.push_back({source, &e, source, n, true});
        }
      }
    }
  }
  if (out.size() >= 2) {
    if (out.size() <= 16) {
      // Short lists (most of them): a stable insertion sort, no buffer.
      for (size_t i = 1; i < out.size(); ++i) {
        Candidate c = out[i];
        size_t j = i;
        // The comparison is strict, so an element does not move past an equal one. That makes this
        // branch stable and gives it the same order as std::stable_sort below.
        for (; j > 0 && candidate_key_less(c, out[j - 1]); --j) out[j] = out[j - 1];
        out[j] = c;
      }
    } else {
      std::stable_sort(out.begin(), out.end(), candidate_key_less);
    }
    // std::unique keeps the first of each equal run, which is the first stored record, and so
    // decides which weight and metadata the report shows.
    out.erase(std::unique(out.begin(), out.end(), candidate_key_equal), out.end());
  }
}

// Needs a visit with an edge, so it must not be called for the start node. The label and metadata
// are copied, and the step no longer depends on the store.
Step make_step(NodeId from, const Visit& v) {
  const NodeId to = v.node;
  Step s;
  s.from_id = from;
  s.to_id = to;
  s.edge_source = v.incoming ? to : from;
  s.edge_target = v.incoming ? from : to;
  s.label = v.edge->label;
  s.weight = v.edge->weight;
  s.metadata = v.edge->metadata;
  return s;
}

}  // namespace

// Breadth-first search that records each node on first arrival, hence at its smallest depth,
// together with the parent and edge used. Exceeding the edge, node or frontier limit throws, or
// truncates when partial results are allowed. Paths are rebuilt from the parent links once the
// search has ended.
Report reachability_traverse(const MemTableBase& store, NodeId start, const TraversalRequest& request,
                                         uint64_t report_byte_limit) {
  validate_traversal_request(store, start, request);

  HashMap<NodeId, uint64_t> index_of;  // node -> index into `visits`
  std::vector<Visit> visits;
  index_of.emplace(start, 0);
  visits.push_back(Visit{start, 0, 0, nullptr, 0, false});
  std::vector<uint64_t> queue{0};  // visit indexes; [head, size) are waiting
  size_t head = 0;
  struct Reported {
    uint64_t depth;
    NodeId node;
    uint64_t visit;
  };
  std::vector<Reported> reported;  // in recording order
  uint64_t report_bytes = 0;
  uint64_t examined = 0;
  uint64_t peak = 1;
  uint64_t depth_reached = 0;
  bool truncated = false;

  if (request.min_depth == 0) {
    reported.push_back({0, start, 0});
    // Equals the general formula below for depth 0: 16 * (0 + 1) plus no step bytes. The start is
    // reported without testing max_results or the byte limit.
    report_bytes = 16;
  }

  // Captures by reference, so the error carries the counters as they stand at the moment of the
  // throw.
  auto budget_error = [&](TraversalBudgetKind kind, uint64_t depth) {
    return DatabaseError(
        err::GraphTraversalBudgetExceeded{kind, static_cast<uint64_t>(visits.size()), examined, peak, depth});
  };

  std::vector<Candidate> candidates;
  while (head < queue.size() && !truncated) {
    const uint64_t here = queue[head++];
    const NodeId n = visits[here].node;
    const uint64_t d = visits[here].depth;
    // A node at the maximum depth stays recorded but is not expanded, and its edges do not count
    // as examined.
    if (d >= request.max_depth) continue;
    build_candidates(store, n, request, candidates);
    const uint64_t d2 = d + 1;
    for (const Candidate& c : candidates) {
      // Tested before counting, so max_edges = 5 admits five candidates and fails on the sixth.
      // Candidates that lead to a known node use up the budget as well.
      if (examined >= request.max_edges) {
        if (!request.allow_partial) throw budget_error(TraversalBudgetKind::ExaminedEdges, depth_reached);
        truncated = true;
        break;
      }
      ++examined;
      // One probe both tests and records; a refused node is taken out again.
      const auto [slot, fresh] = index_of.try_emplace(c.to, visits.size());
      if (!fresh) continue;
      // visits already holds the start node, so a limit of 1 refuses the first new neighbour.
      if (visits.size() >= request.max_visited_nodes) {
        // The probe has already inserted the id, but no visit was pushed for it. Erasing it keeps
        // index_of and visits in step.
        index_of.erase(slot);
        if (!request.allow_partial) throw budget_error(TraversalBudgetKind::VisitedNodes, depth_reached);
        truncated = true;
        break;
      }
      const uint64_t step_bytes = saturating_add(visits[here].step_bytes, reachability_step_bytes(*c.edge));
      const uint64_t index = visits.size();
      visits.push_back(Visit{c.to, d2, here, c.edge, step_bytes, c.incoming});
      depth_reached = std::max(depth_reached, d2);
      if (d2 >= request.min_depth) {
        // A result costs 16 bytes per path node plus its steps. At depth 2 with 100 step bytes
        // this is 16 * 3 + 100 = 148. Saturating arithmetic keeps a huge sum from wrapping to a
        // small one that would pass the limit.
        const uint64_t result_bytes = saturating_add(saturating_mul(16, saturating_add(d2, 1)), step_bytes);
        // These two limits truncate even when allow_partial is false, unlike the budgets that
        // throw. The node was recorded above, so visited_nodes counts it although it gets no
        // result.
        if (reported.size() >= request.max_results || saturating_add(report_bytes, result_bytes) > report_byte_limit) {
          truncated = true;
          break;
        }
        reported.push_back({d2, c.to, index});
        report_bytes += result_bytes;
      }
      // Counts the nodes still waiting; the one being expanded has already left through head. A
      // node refused here has been visited, and reported if deep enough, but will not be expanded.
      if (queue.size() - head >= request.max_frontier) {
        if (!request.allow_partial) throw budget_error(TraversalBudgetKind::FrontierSize, depth_reached);
        truncated = true;
        break;
      }
      queue.push_back(index);
      peak = std::max<uint64_t>(peak, queue.size() - head);
    }
  }
  // Swapping with an empty container releases the memory, which clear() need not do, before the
  // possibly large report is built.
  HashMap<NodeId, uint64_t>().swap(index_of);
  std::vector<uint64_t>().swap(queue);

  // Recording order is by depth already; within a depth, by target id.
  std::stable_sort(reported.begin(), reported.end(), [](const Reported& a, const Reported& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.node < b.node;
  });

  Report report;
  report.visited_nodes = visits.size();
  report.traversed_edges = examined;
  report.peak_frontier_size = peak;
  report.depth_reached = depth_reached;
  report.truncated = truncated;
  report.results.reserve(reported.size());
  for (const Reported& rep : reported) {
    Result r;
    r.source_id = start;
    r.target_id = rep.node;
    r.depth = rep.depth;
    r.path.resize(rep.depth + 1);
    r.steps.resize(rep.depth);
    uint64_t at = rep.visit;
    // Walks from the target to the start, filling both arrays from the back. At depth 2, i = 2
    // sets path[2] and steps[1], then i = 1 sets path[1] and steps[0]. Slot 0 is left for the
    // start.
    for (uint64_t i = rep.depth; i > 0; --i) {
      const Visit& v = visits[at];
      r.path[i] = v.node;
      r.steps[i - 1] = make_step(visits[v.parent].node, v);
      at = v.parent;
    }
    r.path[0] = start;
    report.results.push_back(std::move(r));
  }
  return report;
}

}  // namespace reach

// ---- src/graph/reachability_expand.cpp, as it was ----
namespace expand {
using reach::append_neighbour_ids;

// One bit per store slot, set for each neighbour found by a chunk. examined adds up the distinct
// neighbour counts of the chunk's nodes, so a node next to two of them counts twice.
struct ChunkNeighbourBits {
  std::vector<uint64_t> bits;
  uint64_t examined = 0;
};


namespace {

DatabaseError expansion_error(const char* message) { return err::QueryExecution{message}; }

void sort_unique(std::vector<NodeId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Gives the serial and the parallel expansion the same order of hits, although the parallel one
// discovers nodes by slot and not by id.
void sort_hits(std::vector<ExpansionHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const ExpansionHit& a, const ExpansionHit& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.node_id < b.node_id;
  });
}

}  // namespace

// Breadth-first search that returns nodes with depths but no paths. Its budgets all throw; there
// is no partial outcome. Neighbours are de-duplicated before counting, so two parallel edges to
// one node use one unit of the edge budget.
ExpansionOutcome expand_from_source(const MemTableBase& store, const TraversalRequest& request, NodeId source) {
  validate_traversal_request(store, source, request);

  HashMap<NodeId, uint64_t> visited;
  visited.emplace(source, 0);
  std::vector<std::pair<NodeId, uint64_t>> queue{{source, 0}};  // waiting: [head, size)
  size_t head = 0;
  ExpansionOutcome out;
  if (request.min_depth == 0) out.hits.push_back({source, source, 0});
  // The source's own hit at depth 0 is pushed without being counted here.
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
      // The new node is already in the map, so the test is "greater than": a limit of 3 admits the
      // source and two more nodes.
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

// Sets bits without clearing earlier ones, so calls for several nodes build up a union. Slot 70
// goes to word 1, bit 6. The returned count covers the distinct neighbour ids, including an id
// that has no slot.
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
  // The bound must be tested before slot_to_id() is indexed with s.
  if (s >= store.slot_count()) return false;
  const NodeId id = store.slot_to_id()[s];
  // An id of 0 cannot be a node, so it marks a slot that holds none.
  return id != 0 && store.contains_node(id);
}

}  // namespace

// Works on its own bits and scratch list and just reads the store, which lets several chunks run
// side by side. `words` must be large enough for the store's highest slot.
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

// Breadth-first search one whole level at a time, with slots as bits. Neighbours of the frontier
// are merged into one bitset, visited bits are masked out, and the rest become the next frontier.
// Budgets are tested between these stages, not per edge, so a level is expanded in full before its
// edge count can fail.
ExpansionOutcome expand_from_source_parallel(QueryThreadPool& pool, const MemTableBase& store,
                                             const TraversalRequest& request, NodeId source) {
  validate_traversal_request(store, source, request);
  const uint64_t slot_count = store.slot_count();
  // Rounds up to whole 64-bit words: 130 slots need (130 + 63) / 64 = 3 words.
  const size_t words = static_cast<size_t>((slot_count + 63) / 64);
  const std::optional<uint64_t> source_slot = store.slot_of(source);
  // The bitsets are indexed by slot, so a source without a slot cannot be expanded.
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
      // Rounding the chunk size up can leave fewer chunks than parts. With n = 5 and parts = 4,
      // chunk is 2 and chunks is 3; a fourth chunk would begin at 6, and n - begin would wrap.
      const size_t chunks = (n + chunk - 1) / chunk;
      std::vector<ChunkNeighbourBits> results_by_chunk(chunks);
      pool.for_each_chunk(chunks, [&](size_t i) {
        const size_t begin = i * chunk;
        const size_t count = std::min(chunk, n - begin);
        // Each task writes just its own element of a vector sized beforehand, so no lock is
        // needed.
        results_by_chunk[i] = collect_chunk_neighbour_bits(frontier.data() + begin, count, store, request, words);
      });
      merged.assign(words, 0);
      // OR does not depend on order, so the merged level is the same however the frontier was
      // split. Each chunk's bits are released as soon as they are merged.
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
    // A total equal to max_edges still passes. The saturating sum keeps a huge count from wrapping
    // below the limit.
    if (examined > request.max_edges) throw expansion_error(kExpansionEdgeBudget);
    ++depth;
    // 5. New nodes, ascending by slot: frontier, then visited budget.
    next.clear();
    for (size_t w = 0; w < words; ++w) {
      // Masking with visited drops nodes of earlier levels, including the frontier itself, so each
      // node is reported at its smallest depth.
      uint64_t fresh = merged[w] & ~visited[w];
      while (fresh != 0) {
        // Takes the lowest set bit, and the next statement clears it. With w = 1 and bits 4 and 6
        // set, this yields slots 68 and 70 and then stops.
        const uint64_t s = (uint64_t{w} << 6) + static_cast<uint64_t>(std::countr_zero(fresh));
        fresh &= fresh - 1;
        if (!slot_is_live(store, s)) continue;
        const uint64_t k = next.size();
        if (k >= request.max_frontier) throw expansion_error(kExpansionFrontierBudget);
        // visited_count does not yet include this level, so k is added. With 1 visited and a limit
        // of 3, k = 0 and k = 1 pass and a third new node fails.
        if (saturating_add(visited_count, k) >= request.max_visited_nodes) throw expansion_error(kExpansionVisitedBudget);
        next.push_back(s);
      }
    }
    visited_count = saturating_add(visited_count, next.size());
    // 7. Mark visited and record hits.
    for (uint64_t s : next) {
      // Marking waits until the level is complete, so a budget failure above leaves visited as it
      // was.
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

// Runs expand_from_source for each source and stores the outcomes by position, so their order does
// not depend on the threads. If several sources fail, the error of the earliest one is thrown, as
// a serial loop would do.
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
        outcomes[i] = expand::expand_from_source(store, request, sources[i]);
      } catch (...) {
        std::lock_guard lock(error_mutex);
        // The mutex orders the writers, so a relaxed load is enough here. Comparing indexes lets
        // an earlier source replace the error of a later one that happened to fail first.
        if (i < first_failure.load(std::memory_order_relaxed)) {
          error = std::current_exception();
          first_failure.store(i, std::memory_order_release);
        }
        // The remaining indexes of this range are larger than i, so they cannot change which error
        // is reported.
        return;
      }
    }
  });
  if (error) std::rethrow_exception(error);
  return outcomes;
}

}  // namespace expand

// ---- src/graph/pathfinding_shortest.cpp, as it was ----
namespace shortest {


namespace {

constexpr NodeId kNoParent = 0;  // node ids are never 0

struct TreeEntry {
  uint64_t depth = 0;
  NodeId parent = kNoParent;
};
using Tree = HashMap<NodeId, TreeEntry>;

// An empty path means the two ends are not connected under the label filter. The counters are
// valid in that case too and go into the global budget.
struct PairOutcome {
  std::optional<std::vector<NodeId>> path;
  uint64_t visited = 0;
  uint64_t examined = 0;
};

bool label_passes(const std::optional<std::string>& label, const EdgeRecord& e) {
  return !label || e.label == *label;
}

// Forward: targets of u's out-edges; backward: sources of u's in-coming
// edges. Both filtered by the label, ascending, each once.
void neighbours_of(const MemTableBase& store, NodeId u, bool forward, const std::optional<std::string>& label,
                   std::vector<NodeId>& out) {
  out.clear();
  if (forward) {
    if (const EdgeList* edges = store.out_edges(u)) {
      for (const EdgeRecord& e : *edges) {
        if (label_passes(label, e)) out.push_back(e.target);
      }
    }
  } else if (!label) {
    // The store lists a source exactly while it has an edge to the node.
    const std::span<const NodeId> sources = store.incoming_sources(u);
    // Copies the ids because the span belongs to the store and the list is sorted in place below.
    out.assign(sources.begin(), sources.end());
  } else {
    for (NodeId source : store.incoming_sources(u)) {
      const EdgeList* edges = store.out_edges(source);
      if (edges == nullptr) continue;
      for (const EdgeRecord& e : *edges) {
        if (e.target == u && label_passes(label, e)) {
          out.push_back(source);
          break;
        }
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The meeting node must be in both trees. If the forward tree gives 3, 2, 1 and the backward tree
// links 3 to 4 to 5, the first loop yields 3, 2, 1, the reversal 1, 2, 3, and the second loop
// appends 4 and 5.
std::vector<NodeId> trace_parent_path(NodeId meeting, const Tree& forward, const Tree& backward) {
  std::vector<NodeId> path{meeting};
  for (NodeId n = meeting;;) {
    auto it = forward.find(n);
    assert(it != forward.end());
    if (it->second.parent == kNoParent) break;
    n = it->second.parent;
    path.push_back(n);
  }
  std::reverse(path.begin(), path.end());
  for (NodeId n = meeting;;) {
    auto it = backward.find(n);
    assert(it != backward.end());
    if (it->second.parent == kNoParent) break;
    n = it->second.parent;
    path.push_back(n);
  }
  return path;
}

// Searches from both ends, expanding one full level of the smaller frontier at a time, until the
// trees meet and no shorter path is possible. Source and target must differ: the caller handles
// equal ids, and visited starts at 2 for the two roots.
PairOutcome search_pair(const MemTableBase& store, NodeId source, NodeId target,
                        const std::optional<std::string>& label, const PathBudgets& budgets) {
  Tree forward{{source, TreeEntry{}}};
  Tree backward{{target, TreeEntry{}}};
  std::vector<NodeId> forward_frontier{source};
  std::vector<NodeId> backward_frontier{target};
  std::vector<NodeId> next, neighbours, meetings;
  uint64_t visited = 2, examined = 0, peak = 2, depth_reached = 0;
  std::optional<std::pair<uint64_t, NodeId>> best;  // (total length, meeting node)

  auto budget_error = [&](TraversalBudgetKind kind) {
    return DatabaseError(err::GraphTraversalBudgetExceeded{kind, visited, examined, peak, depth_reached});
  };

  while (!forward_frontier.empty() && !backward_frontier.empty()) {
    const uint64_t level_sum =
        forward.find(forward_frontier.front())->second.depth + backward.find(backward_frontier.front())->second.depth;
    // Paths as long as the two depths together have been met by now, so an undiscovered one is
    // longer than level_sum. With depths 2 and 1 and a best length of 3, nothing left can beat or
    // tie it.
    if (best && level_sum >= best->first) break;
    // Running into the depth limit is an error, not "no path". The latter is returned just when
    // one of the frontiers runs empty.
    if (level_sum >= budgets.max_depth) throw budget_error(TraversalBudgetKind::Depth);
    // On equal sizes the forward side goes first, which keeps the choice fixed.
    const bool go_forward = forward_frontier.size() <= backward_frontier.size();
    Tree& own = go_forward ? forward : backward;
    const Tree& other = go_forward ? backward : forward;
    std::vector<NodeId>& own_frontier = go_forward ? forward_frontier : backward_frontier;
    const std::vector<NodeId>& other_frontier = go_forward ? backward_frontier : forward_frontier;

    next.clear();
    meetings.clear();
    for (NodeId u : own_frontier) {
      const uint64_t d = own.find(u)->second.depth + 1;
      neighbours_of(store, u, go_forward, label, neighbours);
      for (NodeId v : neighbours) {
        if (examined >= budgets.max_edges) throw budget_error(TraversalBudgetKind::ExaminedEdges);
        ++examined;
        if (!own.contains(v)) {
          // The limit covers both trees together, so a node reached from both ends is counted
          // twice.
          if (visited >= budgets.max_visited_nodes) throw budget_error(TraversalBudgetKind::VisitedNodes);
          own.emplace(v, TreeEntry{d, u});
          depth_reached = std::max(depth_reached, d);
          next.push_back(v);
          ++visited;
        }
        // Tested even if the node was already in this tree. A repeated meeting does no harm,
        // because the comparison below gives the same result again.
        if (other.contains(v)) meetings.push_back(v);
      }
    }
    for (NodeId m : meetings) {
      const uint64_t length = forward.find(m)->second.depth + backward.find(m)->second.depth;
      // Among equally short paths the smallest meeting id wins, so the answer does not depend on
      // the order in which meetings were found.
      if (!best || length < best->first || (length == best->first && m < best->second)) best.emplace(length, m);
    }
    // Ascending order also settles the parents: when two frontier nodes reach the same new node,
    // the smaller id is expanded first and becomes its parent.
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    const uint64_t frontier = next.size() + other_frontier.size();
    // Updated before the test, so the error reports the size that broke the limit.
    peak = std::max(peak, frontier);
    if (frontier > budgets.max_frontier) throw budget_error(TraversalBudgetKind::FrontierSize);
    own_frontier.swap(next);
  }
  PairOutcome out;
  out.visited = visited;
  out.examined = examined;
  if (best) out.path = trace_parent_path(best->second, forward, backward);
  return out;
}

}  // namespace

// Handles each source with each target in list order and adds a row where a path exists. The
// budgets apply to each pair on its own, and GlobalBudget receives the counters of the pairs as
// they finish.
std::vector<PathRow> batch_shortest_paths(const MemTableBase& store, const BatchShortestPathsStage& stage,
                                          const std::vector<PathSource>& sources, const PathBudgets& budgets) {
  pathfinding::GlobalBudget global(budgets, kShortestPathsGlobal);
  pathfinding::ResultRows rows;
  for (const PathSource& row : sources) {
    for (NodeId target : stage.targets) {
      pathfinding::check_pair(store, budgets, row.id, target);
      PairOutcome pair;
      if (row.id == target) {
        pair.path = std::vector<NodeId>{target};
        // A node paired with itself is one visited node and no examined edges; search_pair is
        // skipped because its two roots would coincide.
        pair.visited = 1;
      } else {
        pair = search_pair(store, row.id, target, stage.label, budgets);
      }
      // Comes before the test for a missing path, so fruitless searches also count towards the
      // global budget.
      global.add(pair.visited, pair.examined);
      if (!pair.path) continue;
      PathRow out;
      out.node_id = target;
      out.depth = pair.path->size() - 1;
      out.path = std::move(*pair.path);
      out.path_count = 1;
      // The score is one over the hop count: 4 hops give 0.25. The lower bound of 1 avoids a
      // division by zero for a path of depth 0, which scores 1.
      out.score = 1.0f / static_cast<float>(std::max<uint64_t>(out.depth, 1));
      out.source_ids = {row.id};
      out.named_value = row.named_value;
      rows.add(std::move(out));
    }
  }
  return rows.take();
}

}  // namespace shortest

// ---- src/graph/pathfinding_all_paths.cpp, as it was ----
namespace allpaths {


namespace {

// Key of the IEEE 754 total order of a float, as a signed integer.
int32_t float_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  // For a negative float the shift yields 0x7fffffff, which flips the magnitude bits so that
  // larger magnitudes sort lower; positive values stay unchanged. -0.0f becomes -1 and +0.0f
  // becomes 0, so they are distinct and ordered.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// One enumerated path: its nodes live in the pair's flat id array.
struct PathRecord {
  size_t offset = 0;
  size_t length = 0;
  // The defaults of 1 stand for a path without edges, where source and target are the same node.
  float product = 1.0f;
  float mean_weight = 1.0f;
};

// A node being expanded: its out-edge list and its sorted candidates
// (indices into that list), kept in the shared candidate array.
struct Frame {
  // May be null for a node without out-edges. Its candidate range is then empty, and the frame is
  // left on the next step.
  const EdgeList* edges = nullptr;
  size_t candidates_begin = 0;
  size_t candidates_end = 0;
  size_t next = 0;  // absolute position of the next candidate
};

struct Enumeration {
  std::vector<NodeId> ids;  // nodes of every path found, back to back
  std::vector<PathRecord> results;
  uint64_t visited = 1;
  uint64_t examined = 0;
  uint64_t peak_frontier = 1;
  uint64_t depth_reached = 0;
};

// Depth-first search for simple paths with an explicit stack. nodes_, weights_ and on_path_
// describe the current path, with one weight fewer than nodes; each frame owns a range of
// candidates_, the top frame's being last. An object is good for one run, since the state is moved
// out at the end.
class PathEnumerator {
 public:
  PathEnumerator(const MemTableBase& store, const BoundedAllPathsStage& stage, const PathBudgets& budgets,
                 NodeId target, uint64_t hop_limit)
      : store_(store), stage_(stage), budgets_(budgets), target_(target), hop_limit_(hop_limit) {}

  Enumeration run(NodeId source) {
    nodes_.push_back(source);
    on_path_.insert(source);
    // When the source is the target, enter() records a path of one node and returns false, so the
    // loop is skipped.
    if (enter(source)) {
      while (!frames_.empty() && !stop_) step();
    }
    return std::move(state_);
  }

 private:
  DatabaseError budget_error(TraversalBudgetKind kind) const {
    return DatabaseError(err::GraphTraversalBudgetExceeded{kind, state_.visited, state_.examined,
                                                           state_.peak_frontier, state_.depth_reached});
  }

  // Enters the node at the end of the current path; true when it was pushed
  // as a frame to expand (false: a path ended here, or the hop limit).
  bool enter(NodeId p) {
    // One weight is pushed per hop, so this is the hop count of the current path.
    const uint64_t d = weights_.size();
    state_.depth_reached = std::max(state_.depth_reached, d);
    // Comes before the hop limit, so a target exactly hop_limit_ hops away still counts. A path
    // also ends at its first arrival and does not run through the target.
    if (p == target_) {
      record_path();
      // Stops at the first max_paths paths in candidate order, which need not be the ones with the
      // highest product.
      if (state_.results.size() >= stage_.max_paths) stop_ = true;
      return false;
    }
    if (d >= hop_limit_) return false;
    const EdgeList* edges = store_.out_edges(p);
    const size_t h = edges ? edges->size() : 0;
    Frame f;
    f.edges = edges;
    f.candidates_begin = candidates_.size();
    for (size_t i = 0; i < h; ++i) candidates_.push_back(static_cast<uint32_t>(i));
    f.candidates_end = candidates_.size();
    f.next = f.candidates_begin;
    // Sorts just this frame's range at the end of the shared array. The weight is compared by its
    // order key, because a plain < on NaN would not be a valid sort order.
    std::stable_sort(candidates_.begin() + static_cast<ptrdiff_t>(f.candidates_begin), candidates_.end(),
                     [edges](uint32_t a, uint32_t b) {
                       const EdgeRecord& x = (*edges)[a];
                       const EdgeRecord& y = (*edges)[b];
                       if (x.target != y.target) return x.target < y.target;
                       if (x.label != y.label) return x.label < y.label;
                       return float_order_key(x.weight) < float_order_key(y.weight);
                     });
    state_.peak_frontier = std::max<uint64_t>(state_.peak_frontier, h);
    // The frontier here is the out-degree of a single node, counted before labels or avoided nodes
    // are filtered.
    if (h > budgets_.max_frontier) throw budget_error(TraversalBudgetKind::FrontierSize);
    frames_.push_back(f);
    return true;
  }

  // Takes up the next candidate of the top frame, or leaves the frame.
  void step() {
    // enter() may push a frame and move the frames in memory, so this reference must not be used
    // after that call. The cursor is therefore advanced first.
    Frame& f = frames_.back();
    if (f.next == f.candidates_end) {
      // Deeper frames have already removed their ranges, so this one lies at the end and can
      // simply be cut off.
      candidates_.resize(f.candidates_begin);
      frames_.pop_back();
      if (!frames_.empty()) pop_node();  // the root (source) stays on the path
      return;
    }
    const EdgeRecord& e = (*f.edges)[candidates_[f.next++]];
    const uint64_t d = weights_.size();
    if (state_.examined >= budgets_.max_edges) throw budget_error(TraversalBudgetKind::ExaminedEdges);
    ++state_.examined;
    // Labels go by position: hop d must carry labels[d]. A list of two labels thus allows no third
    // hop. The edge was counted above, so rejected edges use up the budget too.
    if (stage_.labels && (d >= stage_.labels->size() || e.label != (*stage_.labels)[d])) return;
    if (stage_.avoid.contains(e.target)) return;
    if (on_path_.contains(e.target)) return;
    // Counts entries into nodes, not distinct nodes: one that is reached over two different paths
    // is counted twice.
    if (state_.visited >= budgets_.max_visited_nodes) throw budget_error(TraversalBudgetKind::VisitedNodes);
    ++state_.visited;
    nodes_.push_back(e.target);
    weights_.push_back(e.weight);
    on_path_.insert(e.target);
    // A false return means that no frame was pushed to remove the node later, so it has to leave
    // the path here.
    if (!enter(e.target)) pop_node();
  }

  // Undoes one hop in all three path members. It must not be called for the source, which has no
  // weight.
  void pop_node() {
    on_path_.erase(nodes_.back());
    nodes_.pop_back();
    weights_.pop_back();
  }

  void record_path() {
    PathRecord r;
    // Taken before the nodes are appended, so it points at the first of them.
    r.offset = state_.ids.size();
    r.length = nodes_.size();
    state_.ids.insert(state_.ids.end(), nodes_.begin(), nodes_.end());
    if (!weights_.empty()) {
      float product = 1.0f;
      // Negative zero is the neutral start for float addition: adding -0.0f to it stays -0.0f,
      // whereas a start of +0.0f would lose the sign.
      float sum = -0.0f;
      for (float w : weights_) {
        product *= w;
        sum += w;
      }
      // For weights 0.5 and 0.25 the product is 0.125 and the mean is 0.375.
      r.product = product;
      r.mean_weight = sum / static_cast<float>(weights_.size());
    }
    state_.results.push_back(r);
  }

  const MemTableBase& store_;
  const BoundedAllPathsStage& stage_;
  const PathBudgets& budgets_;
  NodeId target_;
  uint64_t hop_limit_;
  std::vector<NodeId> nodes_;
  std::vector<float> weights_;
  HashSet<NodeId> on_path_;
  std::vector<uint32_t> candidates_;
  std::vector<Frame> frames_;
  Enumeration state_;
  bool stop_ = false;
};

// The span points into e.ids, so it is valid until that vector grows or is released.
std::span<const NodeId> nodes_of(const Enumeration& e, const PathRecord& r) {
  return std::span<const NodeId>(e.ids).subspan(r.offset, r.length);
}

bool nodes_less(std::span<const NodeId> a, std::span<const NodeId> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Needs at least one path, because it reads front() and divides by the count.
float aggregate(const std::vector<PathRecord>& paths, PathAggregate kind) {
  switch (kind) {
    case PathAggregate::MaxProduct: {
      float best = paths.front().product;
      for (size_t i = 1; i < paths.size(); ++i) {
        if (float_order_key(paths[i].product) >= float_order_key(best)) best = paths[i].product;
      }
      return best;
    }
    case PathAggregate::SumProduct: {
      float sum = -0.0f;
      for (const PathRecord& p : paths) sum += p.product;
      return sum;
    }
    case PathAggregate::AverageWeight: {
      float sum = -0.0f;
      for (const PathRecord& p : paths) sum += p.mean_weight;
      // A mean of the paths' means: each path weighs the same, whatever its length.
      return sum / static_cast<float>(paths.size());
    }
  }
  return 0;
}

}  // namespace

// Produces one row per connected pair. The score is aggregated over the paths found, while the row
// shows the single path with the highest product, so the two need not agree.
std::vector<PathRow> bounded_all_paths(const MemTableBase& store, const BoundedAllPathsStage& stage,
                                       const std::vector<PathSource>& sources, const PathBudgets& budgets) {
  pathfinding::GlobalBudget global(budgets, kAllPathsGlobal);
  pathfinding::ResultRows rows;
  const uint64_t hop_limit = std::min(budgets.max_depth, stage.max_hops);
  for (const PathSource& row : sources) {
    for (NodeId target : stage.targets) {
      pathfinding::check_pair(store, budgets, row.id, target);
      // Tested inside the loops, so an empty source or target list raises no error, and a failure
      // in check_pair comes first.
      if (stage.max_paths == 0) throw DatabaseError::invalid_input(kMaxPathsZero);
      Enumeration found = PathEnumerator(store, stage, budgets, target, hop_limit).run(row.id);
      std::vector<PathRecord>& paths = found.results;
      // Parallel edges can give several paths with the same nodes; the stable sort leaves those in
      // the order they were found. The order matters for the float sums in aggregate() and for the
      // choice below.
      std::stable_sort(paths.begin(), paths.end(), [&](const PathRecord& a, const PathRecord& b) {
        return nodes_less(nodes_of(found, a), nodes_of(found, b));
      });
      global.add(found.visited, found.examined);
      if (paths.empty()) continue;
      const float score = aggregate(paths, stage.aggregate);
      size_t chosen = 0;
      for (size_t i = 1; i < paths.size(); ++i) {
        const int32_t key = float_order_key(paths[i].product);
        const int32_t best = float_order_key(paths[chosen].product);
        // Sorted by nodes: an equal product wins only with an identical list.
        if (key > best || (key == best && !nodes_less(nodes_of(found, paths[chosen]), nodes_of(found, paths[i])))) {
          chosen = i;
        }
      }
      const std::span<const NodeId> nodes = nodes_of(found, paths[chosen]);
      PathRow out;
      out.node_id = target;
      out.path.assign(nodes.begin(), nodes.end());
      out.depth = out.path.size() - 1;
      out.path_count = paths.size();
      out.score = score;
      out.source_ids = {row.id};
      out.named_value = row.named_value;
      // The nodes have been copied into the row, so both buffers can be released before the row is
      // stored. `nodes` must not be used after this.
      std::vector<PathRecord>().swap(paths);
      std::vector<NodeId>().swap(found.ids);
      rows.add(std::move(out));
    }
  }
  return rows.take();
}

}  // namespace allpaths

// ---- src/graph/subset_gather.cpp, as it was ----
namespace gather {
using namespace subset_detail;
using common::NodeIndex;


namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Reads every analysed node's records; `keep(records, index_of, out)` turns
// one node's records into its list. Budget as the header says.
template <class E, class Keep>
Lists<E> gather(const SubsetInput& input, bool parallel, GraphError budget_error, uint64_t& examined, Keep keep) {
  // Works in two passes: each node's list is built on its own, then the lists are joined into one
  // array with offsets. input.nodes must be ascending and distinct for the index to work.
  const size_t n = input.nodes.size();
  const NodeIndex index(input.nodes);
  // Yields no index for a record with another label or with a target outside the analysed nodes,
  // and `keep` then drops it.
  auto index_of = [&](const EdgeRecord& e) -> std::optional<Index> {
    if (input.label && e.label != *input.label) return std::nullopt;
    return index.find(e.target);
  };
  std::vector<std::vector<E>> per_node(n);
  std::vector<uint64_t> counts(n, 0);
  examined = 0;
  for_range(parallel, n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const EdgeList* edges = input.store.out_edges(input.nodes[i]);
      if (!edges) continue;
      counts[i] = edges->size();
      if (!parallel) {
        // Record by record: fail as soon as the count passes the maximum.
        const uint64_t room = input.max_edges - std::min(examined, input.max_edges);
        // Comparing with the remaining room avoids an addition that could overflow. With a maximum
        // of 10 and 7 examined, the room is 3, and a list of 4 fails before it is read.
        if (counts[i] > room) throw graph_error(budget_error);
        examined += counts[i];
      }
      keep(*edges, index_of, per_node[i]);
    }
  });
  if (parallel) {
    // Threads cannot share the running total, so it is added up here, stopping at kMax instead of
    // wrapping. The lists have already been built when the budget is tested.
    for (uint64_t c : counts) examined = c > kMax - examined ? kMax : examined + c;
    if (examined > input.max_edges) throw graph_error(budget_error);
  }
  Lists<E> lists;
  lists.start.assign(n + 1, 0);
  // Offsets as running sums: lists of 2, 0 and 3 entries give 0, 2, 2, 5, and node i owns the
  // entries from start[i] up to start[i + 1].
  for (size_t i = 0; i < n; ++i) lists.start[i + 1] = lists.start[i] + per_node[i].size();
  lists.entries.resize(lists.start[n]);
  for_range(parallel, n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      // The target ranges do not overlap, so the copies can run in parallel. Each source list is
      // released right after its copy.
      std::copy(per_node[i].begin(), per_node[i].end(), lists.entries.begin() + static_cast<std::ptrdiff_t>(lists.start[i]));
      std::vector<E>().swap(per_node[i]);
    }
  });
  return lists;
}

}  // namespace

// Each list ends up ascending with each target once, so parallel edges collapse into one. Self
// loops are kept.
OutLists gather_out_lists(const SubsetInput& input, bool parallel, GraphError budget_error) {
  OutLists result;
  result.out = gather<Index>(input, parallel, budget_error, result.examined,
                             [](const EdgeList& edges, auto& index_of, std::vector<Index>& out) {
                               out.reserve(edges.size());
                               for (const EdgeRecord& e : edges) {
                                 if (auto v = index_of(e)) out.push_back(*v);
                               }
                               std::sort(out.begin(), out.end());
                               out.erase(std::unique(out.begin(), out.end()), out.end());
                             });
  return result;
}

WeightedLists gather_weighted_lists(const SubsetInput& input, bool parallel, GraphError budget_error) {
  WeightedLists result;
  using Entry = std::pair<Index, double>;
  result.out = gather<Entry>(
      input, parallel, budget_error, result.examined,
      [](const EdgeList& edges, auto& index_of, std::vector<Entry>& out) {
        out.reserve(edges.size());
        for (const EdgeRecord& e : edges) {
          // Drops NaN, infinite, zero and negative weights. Such records still count as examined,
          // since the count is taken from the whole edge list.
          if (!std::isfinite(e.weight) || !(e.weight > 0.0f)) continue;
          if (auto v = index_of(e)) out.emplace_back(*v, static_cast<double>(e.weight));
        }
        // Records of one target are summed in stored order.
        std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
        // Merges in place, with kept not running ahead of k. (2, 1.0), (2, 0.5), (5, 3.0) becomes
        // (2, 1.5), (5, 3.0).
        size_t kept = 0;
        for (size_t k = 0; k < out.size(); ++k) {
          if (kept > 0 && out[kept - 1].first == out[k].first) {
            out[kept - 1].second += out[k].second;
          } else {
            out[kept++] = out[k];
          }
        }
        out.resize(kept);
      });
  return result;
}

// A counting sort by target: count, turn counts into offsets, then place. For n = 3 with edges 0
// to 1 and 2 to 1, start becomes 0, 0, 2, 2 and the entries are 0 and 2.
Lists<Index> reverse_lists(const Lists<Index>& out, size_t n) {
  Lists<Index> in;
  in.start.assign(n + 1, 0);
  for (Index v : out.entries) ++in.start[v + 1];
  for (size_t i = 0; i < n; ++i) in.start[i + 1] += in.start[i];
  in.entries.resize(out.entries.size());
  // A separate write cursor per node leaves in.start intact. Because u rises in the loop below,
  // each reversed list comes out ascending.
  std::vector<uint64_t> fill(in.start.begin(), in.start.end() - 1);
  for (size_t u = 0; u < n; ++u) {
    for (Index v : out.of(u)) in.entries[fill[v]++] = static_cast<Index>(u);
  }
  return in;
}

}  // namespace gather


// ---- src/cognitive/spreading_activation.cpp, as it was ----
namespace spreading {

namespace {

using ActivationMap = HashMap<NodeId, float, NodeIdHash>;
using IdActivation = std::pair<NodeId, float>;

constexpr std::string_view kInhibitionLabel = "inhibition";
constexpr float kDampingExponent = 0.55f;

struct Neighbour {
  // A view into the store's edge list or into incoming_, so it is valid while those stay
  // unchanged.
  std::string_view label;
  NodeId id;
  float weight;
};

struct Contribution {
  NodeId id;
  float sign;
  float magnitude;
};

inline float element_value(float v) { return v; }
inline float element_value(F16 v) { return half_to_float(v.bits); }
inline float element_value(uint64_t v) { return static_cast<float>(v); }

// The entries of a map, ascending by id.
std::vector<IdActivation> sorted_entries(const ActivationMap& map) {
  std::vector<IdActivation> out(map.begin(), map.end());
  std::sort(out.begin(), out.end(), [](const IdActivation& a, const IdActivation& b) { return a.first < b.first; });
  return out;
}

// Spreads activation from the search hits over the graph, hop by hop. Each frontier node gives a
// share alpha_ back to the seeds and sends the rest to its neighbours by weight. accumulated_ adds
// up what the nodes receive over the hops and becomes the final score. It is not cleared, so an
// object serves one run.
template <typename T>
class Expansion {
 public:
  // alpha_ is limited to 0 through 1, and a NaN becomes 0 because fmax returns its other operand.
  // beta_ is computed from alpha_, which works because alpha_ is declared first.
  Expansion(const MemTable<T>& store, float teleport_alpha, bool degree_damping, uint64_t max_frontier,
            bool fatigue, std::optional<std::span<const float>> bias,
            std::optional<std::span<const std::string>> labels, uint64_t max_edges, float min_edge_weight,
            uint8_t direction)
      : store_(store),
        alpha_(std::fmin(1.0f, std::fmax(0.0f, teleport_alpha))),
        beta_(1.0f - alpha_),
        degree_damping_(degree_damping),
        max_frontier_(max_frontier),
        fatigue_(fatigue),
        labels_(labels),
        max_edges_(max_edges),
        min_edge_weight_(min_edge_weight),
        direction_(direction) {
    if (bias && !bias->empty()) {
      bias_ = *bias;
      // Scales the dot product in gate() by the vector length: 4 elements give 1 / 2.
      bias_scale_ = 1.0f / std::sqrt(static_cast<float>(bias_.size()));
    }
  }

  std::vector<SearchHit> run(const std::vector<SearchHit>& hits, uint64_t depth) {
    // Must come before the first spread(), whose restarts read seeds_.
    set_seed_weights(hits);
    ActivationMap frontier_map;
    for (const SearchHit& h : hits) {
      const float score = std::isfinite(h.score) ? h.score : 0.0f;
      const float x = fatigue_factor(h.id) * score;
      // Hits that repeat an id add up. A score that is not finite counts as 0 but still creates an
      // entry, so the hit can appear in the result.
      accumulated_[h.id] += x;
      frontier_map[h.id] += x;
    }
    // Float sums depend on the order of addition. Going by ascending id, rather than in hash map
    // order, makes the scores repeatable.
    std::vector<IdActivation> frontier = sorted_entries(frontier_map);
    ActivationMap next;
    for (uint64_t hop = 0; hop < std::min(depth, kMaxExpandDepth); ++hop) {
      next.clear();
      for (const auto& [u, a] : frontier) spread(u, a, next);
      frontier = next_frontier(next);
      if (frontier.empty()) break;
    }
    std::vector<SearchHit> result = collect();
    // The store's fatigue marks change after the last hop, so the factors stay the same throughout
    // a run.
    if (fatigue_) update_refractory_state(result);
    return result;
  }

 private:
  void set_seed_weights(const std::vector<SearchHit>& hits) {
    const auto part = [](float score) { return std::isfinite(score) ? std::fmax(score, 0.0f) : 0.0f; };
    float sum = -0.0f;
    for (const SearchHit& h : hits) sum += part(h.score);
    ActivationMap weights;
    const float uniform = 1.0f / static_cast<float>(hits.size());
    // Scores 3 and 1 give weights 0.75 and 0.25. If no score is positive, each seed gets 1 /
    // number of hits. An id that appears twice keeps the weight of its last hit.
    for (const SearchHit& h : hits) weights[h.id] = sum > 0.0f ? part(h.score) / sum : uniform;
    seeds_ = sorted_entries(weights);
  }

  // 0.15 for a fatigued node when fatigue is on (the id is recorded), else 1.
  float fatigue_factor(NodeId id) {
    if (!fatigue_ || !store_.refractory_state().is_fatigued(id)) return 1.0f;
    fatigued_.push_back(id);
    return kFatigueFactor;
  }

  // Sends `amount` back to the seeds by seed weight.
  void restart(float amount, ActivationMap& next) {
    for (const auto& [s, w] : seeds_) {
      const float d = w * amount;
      next[s] += d;
      accumulated_[s] += d;
    }
  }

  void spread(NodeId u, float a, ActivationMap& next) {
    // Nodes with zero or negative activation send nothing on. Inhibition lowers a node's score but
    // does not travel further.
    if (!(std::isfinite(a) && a > 0.0f)) return;
    // A zero restart adds +0 to entries that can never hold -0, so skipping
    // it when alpha is 0 changes no value.
    if (alpha_ != 0.0f) restart(alpha_ * a, next);
    const float ap = a * beta_;
    // With alpha_ = 1 the whole amount has already gone back to the seeds.
    if (!(ap > 0.0f)) return;
    gather_neighbours(u);
    if (neighbours_.empty()) {
      // A node without usable neighbours returns its share to the seeds, so the activation is not
      // lost.
      restart(ap, next);
      return;
    }
    contributions_.clear();
    float total = 0.0f;
    for (const Neighbour& n : neighbours_) {
      const float magnitude = ((damping(n.id) * std::fabs(n.weight)) * fatigue_factor(n.id)) * gate(n.id);
      if (!(std::isfinite(magnitude) && magnitude > 0.0f)) continue;
      const float sign = (n.label == kInhibitionLabel || n.weight < 0.0f) ? -1.0f : 1.0f;
      contributions_.push_back({n.id, sign, magnitude});
      // The divisor uses the plain weights, so damping, fatigue and gate reduce what is sent
      // instead of shifting it to other neighbours. With ap = 0.8 and weights 3 and 1 the shares
      // are 0.6 and 0.2; if the first node is fatigued, it gets 0.6 * 0.15 = 0.09 and the second
      // still 0.2.
      total += std::fabs(n.weight);
    }
    if (!(total > 0.0f)) {
      restart(ap, next);
      return;
    }
    for (const Contribution& c : contributions_) {
      const float d = ((c.magnitude / total) * ap) * c.sign;
      next[c.id] += d;
      accumulated_[c.id] += d;
    }
  }

  bool keeps(std::string_view label, float weight) const {
    // The minimum is compared with the absolute weight, so strong negative edges pass.
    if (!std::isfinite(weight) || weight == 0.0f || std::fabs(weight) < min_edge_weight_) return false;
    if (!labels_) return true;
    // A label list that is present but empty matches nothing, so no edge is kept.
    return std::any_of(labels_->begin(), labels_->end(), [&](const std::string& l) { return l == label; });
  }

  void gather_neighbours(NodeId u) {
    neighbours_.clear();
    incoming_.clear();
    if (direction_ != kEdgeDirectionIn) {
      if (const EdgeList* out = store_.out_edges(u)) {
        for (const EdgeRecord& e : *out) {
          if (keeps(e.label, e.weight)) neighbours_.push_back({e.label, e.target, e.weight});
        }
      }
    }
    if (direction_ != kEdgeDirectionOut) {
      // Kept in a member because the neighbours' labels are views into it. It must not change
      // until spread() has finished with neighbours_.
      incoming_ = store_.incoming_edges(u);
      for (const IncomingEdge& e : incoming_) {
        if (keeps(e.label, e.weight)) neighbours_.push_back({e.label, e.source_id, e.weight});
      }
    }
    if (neighbours_.size() >= 2) {
      // Strongest edges come first, so the cut at the end drops the weakest. Ids and labels break
      // ties and make the cut repeatable.
      std::stable_sort(neighbours_.begin(), neighbours_.end(), [](const Neighbour& a, const Neighbour& b) {
        const float wa = std::fabs(a.weight);
        const float wb = std::fabs(b.weight);
        if (wa != wb) return wa > wb;
        if (a.id != b.id) return a.id < b.id;
        return a.label < b.label;
      });
      const auto same = [](const Neighbour& a, const Neighbour& b) {
        return a.id == b.id && a.label == b.label && a.weight == b.weight;
      };
      // With both directions a self loop is found twice with the same id, label and weight; one
      // copy is left.
      neighbours_.erase(std::unique(neighbours_.begin(), neighbours_.end(), same), neighbours_.end());
    }
    // A max_edges_ of 0 means no limit.
    if (max_edges_ != 0 && neighbours_.size() > max_edges_) neighbours_.resize(max_edges_);
  }

  float damping(NodeId id) const {
    if (!degree_damping_) return 1.0f;
    const auto& degrees = store_.in_degree_map();
    const auto it = degrees.find(id);
    if (it == degrees.end()) return 1.0f;
    // Nodes with many incoming edges receive less: in-degree 1 gives 1, in-degree 4 about 0.47.
    // The lower bound of 1 avoids dividing by zero.
    return 1.0f / std::pow(static_cast<float>(std::max<uint64_t>(it->second, 1)), kDampingExponent);
  }

  float gate(NodeId id) const {
    if (bias_.empty()) return 1.0f;
    const auto vector = store_.vector_of(id);
    if (!vector) return 1.0f;
    // Vectors of different lengths are compared over their common part.
    const size_t n = std::min(vector->size(), bias_.size());
    float dot = -0.0f;
    for (size_t i = 0; i < n; ++i) dot += bias_[i] * element_value((*vector)[i]);
    // A logistic curve: a dot product of 0 gives 0.5, and a strong match approaches 1. A node
    // without a vector gets the full 1 above and is not held back.
    return 1.0f / (1.0f + std::exp(-dot * bias_scale_));
  }

  std::vector<IdActivation> next_frontier(const ActivationMap& next) const {
    std::vector<IdActivation> out;
    for (const auto& [id, a] : next) {
      if (std::isfinite(a) && a > 0.0f) out.emplace_back(id, a);
    }
    if (max_frontier_ != 0 && out.size() > max_frontier_) {
      const auto stronger = [](const IdActivation& x, const IdActivation& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
      };
      // Moves the strongest max_frontier_ entries to the front without sorting them all. Ties go
      // to the smaller id, so the selected set is fixed; the sort below restores id order.
      std::nth_element(out.begin(), out.begin() + static_cast<ptrdiff_t>(max_frontier_), out.end(), stronger);
      out.resize(max_frontier_);
    }
    std::sort(out.begin(), out.end(), [](const IdActivation& a, const IdActivation& b) { return a.first < b.first; });
    return out;
  }

  std::vector<SearchHit> collect() const {
    std::vector<SearchHit> result;
    for (const auto& [id, score] : sorted_entries(accumulated_)) {
      PayloadRef payload = store_.payloads().get(id);
      // Nodes without a payload passed activation on during the run but are left out of the
      // result.
      if (payload) result.push_back({id, score, *payload});
    }
    sort_by_rank(result);
    return result;
  }

  // Passes the ids found fatigued in this run to reset(), then marks the leading results that were
  // not among them. Through refractory_state() this changes the store's state although the store
  // is held as const, so a run with fatigue can affect later ones.
  void update_refractory_state(const std::vector<SearchHit>& result) {
    // The binary search below needs fatigued_ sorted, and an id may have been recorded several
    // times.
    std::sort(fatigued_.begin(), fatigued_.end());
    fatigued_.erase(std::unique(fatigued_.begin(), fatigued_.end()), fatigued_.end());
    RefractoryState& state = store_.refractory_state();
    state.reset(fatigued_);
    std::vector<NodeId> fresh;
    for (size_t i = 0; i < result.size() && i < kFatigueMarkCount; ++i) {
      if (!std::binary_search(fatigued_.begin(), fatigued_.end(), result[i].id)) fresh.push_back(result[i].id);
    }
    state.mark(fresh);
  }

  const MemTable<T>& store_;
  const float alpha_;
  const float beta_;
  const bool degree_damping_;
  const uint64_t max_frontier_;
  const bool fatigue_;
  const std::optional<std::span<const std::string>> labels_;
  const uint64_t max_edges_;
  const float min_edge_weight_;
  const uint8_t direction_;
  std::span<const float> bias_;
  float bias_scale_ = 1.0f;

  std::vector<IdActivation> seeds_;  // ascending id
  ActivationMap accumulated_;
  std::vector<NodeId> fatigued_;
  std::vector<Neighbour> neighbours_;
  std::vector<IncomingEdge> incoming_;  // owns the labels of incoming neighbours
  std::vector<Contribution> contributions_;
};

}  // namespace

template <typename T>
std::vector<SearchHit> sa_ppr_expand(const MemTable<T>& store, std::vector<SearchHit> hits, uint64_t depth,
                                     float teleport_alpha, bool enable_degree_damping,
                                     uint64_t max_frontier_per_hop, bool enable_refractory_fatigue,
                                     std::optional<std::span<const float>> diffusion_bias,
                                     std::optional<std::span<const std::string>> expand_labels,
                                     uint64_t max_edges_per_node, float min_edge_weight, uint8_t edge_direction) {
  // Returns the hits untouched. Later code relies on there being at least one hit, since the
  // uniform seed weight divides by their number.
  if (depth == 0 || hits.empty()) return hits;
  Expansion<T> expansion(store, teleport_alpha, enable_degree_damping, max_frontier_per_hop,
                         enable_refractory_fatigue, diffusion_bias, expand_labels, max_edges_per_node,
                         min_edge_weight, edge_direction);
  return expansion.run(hits, depth);
}

}  // namespace spreading

// ---- the workspace builder, as it was: its arrays, compared field by field ----
namespace workspace {

// Entries are positions in ids, not node ids. Each list is ascending without repeats, out_weight
// runs parallel to out, and und joins both directions without self loops.
struct Arrays {
  std::vector<NodeId> ids;
  std::vector<std::vector<uint32_t>> out, in, und;
  std::vector<std::vector<double>> out_weight;
  uint64_t examined = 0;
  bool weights_ok = true;
};

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Makes a first pass that counts and tests the limits, and allocates the lists after that. nodes
// must be ascending and distinct, as NodeIndex requires.
inline Arrays build(const MemTableBase& store, std::span<const NodeId> nodes, std::optional<std::string_view> label,
                    uint64_t max_edges, uint64_t temp_bytes) {
  auto admitted_label = [&](const EdgeRecord& e) { return !label || e.label == *label; };
  const uint64_t n = nodes.size();
  // Tested before the multiplication, so node_bytes cannot wrap.
  if (n > kMax / kWorkspaceNodeBytes) throw graph_error(GraphError::WorkspaceSizeOverflow);
  const uint64_t node_bytes = n * kWorkspaceNodeBytes;
  if (node_bytes > temp_bytes) throw graph_error(GraphError::WorkspaceOverMemory);
  // Positions are stored as 32-bit values, so a longer node list cannot be represented.
  if (n > std::numeric_limits<uint32_t>::max()) throw graph_error(GraphError::WorkspaceOverMemory);
  const common::NodeIndex index(nodes);
  uint64_t examined = 0;
  uint64_t admitted = 0;
  for (NodeId u : nodes) {
    const EdgeList* edges = store.out_edges(u);
    if (!edges) continue;
    for (const EdgeRecord& e : *edges) {
      // Counts each record of the listed nodes, including those that the label or the target will
      // exclude.
      examined = examined == kMax ? kMax : examined + 1;
      if (examined > max_edges) throw graph_error(GraphError::WorkspaceEdgeBudget);
      // Parallel edges are counted one by one here and collapse later, so the memory estimate is
      // at least as large as the number of edges kept.
      if (admitted_label(e) && index.find(e.target) && admitted != kMax) ++admitted;
    }
  }
  if (admitted > kMax / kWorkspaceEdgeBytes) throw graph_error(GraphError::AdjacencySizeOverflow);
  const uint64_t edge_bytes = admitted * kWorkspaceEdgeBytes;
  const uint64_t total = edge_bytes > kMax - node_bytes ? kMax : node_bytes + edge_bytes;
  if (total > temp_bytes) throw graph_error(GraphError::AdjacencyOverMemory);

  Arrays ws;
  ws.examined = examined;
  ws.ids.assign(nodes.begin(), nodes.end());
  ws.out.resize(n);
  ws.out_weight.resize(n);
  ws.in.resize(n);
  ws.und.resize(n);
  std::vector<std::pair<uint32_t, double>> scratch;
  for (uint32_t u = 0; u < n; ++u) {
    scratch.clear();
    if (const EdgeList* edges = store.out_edges(ws.ids[u])) {
      for (const EdgeRecord& e : *edges) {
        if (!admitted_label(e)) continue;
        if (auto v = index.find(e.target)) scratch.emplace_back(*v, static_cast<double>(e.weight));
      }
    }
    // Sorts by target and then by weight, so the first record of each target has the smallest
    // weight. Of (2, 1.5) and (2, 0.5), the loop below keeps 0.5.
    std::sort(scratch.begin(), scratch.end());
    for (size_t k = 0; k < scratch.size(); ++k) {
      if (k > 0 && scratch[k].first == scratch[k - 1].first) continue;
      ws.out[u].push_back(scratch[k].first);
      ws.out_weight[u].push_back(scratch[k].second);
      // Looks just at the weights that are kept. A negative or non-finite weight is stored all the
      // same and clears the flag.
      if (!std::isfinite(scratch[k].second) || scratch[k].second < 0.0) ws.weights_ok = false;
    }
  }
  for (uint32_t u = 0; u < n; ++u) {
    // u rises in the outer loop, so the incoming lists come out ascending, as set_union below
    // requires.
    for (uint32_t v : ws.out[u]) ws.in[v].push_back(u);
  }
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<uint32_t> merged;
    // A neighbour joined in both directions appears once in the union.
    std::set_union(ws.out[i].begin(), ws.out[i].end(), ws.in[i].begin(), ws.in[i].end(), std::back_inserter(merged));
    for (uint32_t v : merged) {
      if (v != i) ws.und[i].push_back(v);
    }
  }
  return ws;
}

}  // namespace workspace

// ---- database_neighbors' breadth-first search, as it was ----
inline std::vector<NodeId> neighbors_within(const MemTableBase& store, NodeId id, uint64_t depth,
                                            const std::optional<std::vector<std::string>>& labels) {
  std::vector<std::pair<uint64_t, NodeId>> found;  // (distance, id)
  // The start is entered at distance 0, so a cycle back to it is refused and it does not appear in
  // the result.
  HashMap<NodeId, uint64_t> distance;
  distance.emplace(id, 0);
  std::vector<NodeId> queue{id};
  for (size_t head = 0; head < queue.size(); ++head) {
    const NodeId n = queue[head];
    const uint64_t d = distance.find(n)->second;
    // Nodes at the full depth are listed but not expanded. A depth of 0 gives an empty result.
    if (d >= depth) continue;
    const EdgeList* edges = store.out_edges(n);
    if (edges == nullptr) continue;
    for (const EdgeRecord& e : *edges) {
      if (!traversal_label_passes(labels, e.label)) continue;
      // The queue runs in order of distance, so the first arrival is the shortest, and later ones
      // are refused.
      if (distance.try_emplace(e.target, d + 1).second) {
        queue.push_back(e.target);
        found.emplace_back(d + 1, e.target);
      }
    }
  }
  // Nearest nodes first, and by id within the same distance.
  std::sort(found.begin(), found.end());
  std::vector<NodeId> out;
  out.reserve(found.size());
  for (const auto& [d, n] : found) out.push_back(n);
  return out;
}

// ---- leiden_cluster's copy of the graph, as it was (leiden_communities of
// a LeidenGraph then runs the algorithm exactly as before) ----
inline LeidenGraph leiden_graph(const MemTableBase& table) {
  LeidenGraph graph;
  graph.nodes = table.sorted_node_ids();
  graph.adjacency.reserve(graph.nodes.size());
  for (NodeId id : graph.nodes) {
    const EdgeList* edges = table.out_edges(id);
    // A node without edges gets no adjacency entry but stays in graph.nodes, so it can still form
    // a community of its own.
    if (!edges || edges->empty()) continue;
    auto& list = graph.adjacency[id];
    list.reserve(edges->size());
    // Edges are copied in stored order with their weights unfiltered, including repeated targets;
    // leiden_communities decides which records count.
    for (const EdgeRecord& e : *edges) list.emplace_back(e.target, e.weight);
  }
  return graph;
}

}  // namespace zorvanedb::oracle
