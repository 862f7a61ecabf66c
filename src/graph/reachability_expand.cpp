#include "graph/reachability_expand.hpp"

#include "common/saturating.hpp"
#include "graph/index_sort.hpp"
#include "graph/neighbour_lists.hpp"
#include "graph/traversal_scratch.hpp"
#include "query/run/pipeline_pools.hpp"
#include "storage/memtable/memtable.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvanedb {

namespace {

using Index = FlatAdjacency::Index;

DatabaseError expansion_error(const char* message) { return err::QueryExecution{message}; }

// The visited marks of the serial search: one bit per node of the view, a
// few kilobytes that stay in the first-level cache where a stamp per node
// would not. Kept by each thread between searches and all zero between
// them: a search clears the words of the nodes it queued (every node it
// marked), or every word when a budget stops it.
class VisitedBits {
 public:
  explicit VisitedBits(size_t n) {
    const size_t words = (n + 63) / 64;
    if (kept_->bits.size() < words) kept_->bits.resize(words, 0);
    data_ = kept_->bits.data();
  }
  // Marks i; false when it was marked.
  bool mark(uint32_t i) {
    uint64_t& word = data_[i >> 6];
    const uint64_t bit = uint64_t{1} << (i & 63);
    if ((word & bit) != 0) return false;
    word |= bit;
    return true;
  }
  // Marks i without a branch on whether it was marked: 1 when it was not,
  // else 0, for loops that keep or drop a node by adding this to a count.
  uint32_t mark_fresh(uint32_t i) {
    uint64_t& word = data_[i >> 6];
    const uint64_t before = word;
    word = before | uint64_t{1} << (i & 63);
    return static_cast<uint32_t>(~before >> (i & 63) & 1);
  }
  bool marked(uint32_t i) const { return (data_[i >> 6] >> (i & 63) & 1) != 0; }
  void clear(const std::vector<uint32_t>& marked) {
    for (const uint32_t i : marked) data_[i >> 6] = 0;
  }
  void clear_all() { std::fill(kept_->bits.begin(), kept_->bits.end(), 0); }

 private:
  struct Marks {
    std::vector<uint64_t> bits;
  };
  ThreadKept<Marks> kept_;
  uint64_t* data_ = nullptr;
};

// Puts a level of distinct indices in ascending order through a bit per
// node of the view and a summary bit per 64-bit word that holds any: a
// level of n nodes costs n bit operations plus a walk over the summary
// words between its smallest and largest index and the words they point
// at, where the sort of a level of a few hundred scattered indices costs
// several passes over it and over its buckets. Kept by each thread between
// calls, like VisitedBits, and all zero between them (nothing in order()
// can throw).
class LevelOrder {
 public:
  explicit LevelOrder(size_t n) {
    const size_t words = (n + 63) / 64;
    if (kept_->words.size() < words) kept_->words.resize(words, 0);
    const size_t summary = (words + 63) / 64;
    if (kept_->summary.size() < summary) kept_->summary.resize(summary, 0);
    words_ = kept_->words.data();
    summary_ = kept_->summary.data();
  }
  // The summary words of a view of n nodes: what one order() walks at most.
  static size_t summary_words(size_t n) { return (n + 4095) / 4096; }
  // Sorts [begin, end), which holds distinct indices of the view.
  void order(uint32_t* begin, uint32_t* end) {
    uint32_t low = UINT32_MAX;  // the summary words that may be set: [low, high]
    uint32_t high = 0;
    for (const uint32_t* it = begin; it != end; ++it) {
      const uint32_t i = *it;
      words_[i >> 6] |= uint64_t{1} << (i & 63);
      const uint32_t s = i >> 12;
      summary_[s] |= uint64_t{1} << ((i >> 6) & 63);
      low = std::min(low, s);
      high = std::max(high, s);
    }
    uint32_t* out = begin;
    for (uint32_t s = low; s <= high; ++s) {
      uint64_t summary = summary_[s];
      summary_[s] = 0;
      while (summary != 0) {
        const size_t w = (size_t{s} << 6) + static_cast<size_t>(std::countr_zero(summary));
        summary &= summary - 1;
        uint64_t word = words_[w];
        words_[w] = 0;
        while (word != 0) {
          *out++ = static_cast<uint32_t>((w << 6) + static_cast<size_t>(std::countr_zero(word)));
          word &= word - 1;
        }
      }
    }
  }

 private:
  struct Bits {
    std::vector<uint64_t> words;
    std::vector<uint64_t> summary;
  };
  ThreadKept<Bits> kept_;
  uint64_t* words_ = nullptr;
  uint64_t* summary_ = nullptr;
};

// A level's indices read as its hits (`hit_of` maps an index to its hit),
// so that a level is appended by one insert: the library then writes the
// hits through a pointer of its own, where a push_back per hit stores the
// list's end and reads it back for every hit, and sizing the list first
// writes every hit twice.
template <class HitOf>
class LevelHits {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = ExpansionHit;
  using difference_type = std::ptrdiff_t;
  using pointer = const ExpansionHit*;
  using reference = ExpansionHit;

  LevelHits(const uint32_t* at, const HitOf& hit_of) : at_(at), hit_of_(&hit_of) {}
  ExpansionHit operator*() const { return (*hit_of_)(*at_); }
  LevelHits& operator++() {
    ++at_;
    return *this;
  }
  LevelHits operator++(int) {
    LevelHits before = *this;
    ++at_;
    return before;
  }
  LevelHits& operator--() {
    --at_;
    return *this;
  }
  LevelHits& operator+=(difference_type n) {
    at_ += n;
    return *this;
  }
  LevelHits operator+(difference_type n) const { return LevelHits(at_ + n, *hit_of_); }
  difference_type operator-(const LevelHits& other) const { return at_ - other.at_; }
  bool operator==(const LevelHits& other) const { return at_ == other.at_; }

 private:
  const uint32_t* at_;
  const HitOf* hit_of_;
};

// Appends the hits of the indices [begin, end).
template <class HitOf>
void append_hits(std::vector<ExpansionHit>& hits, const uint32_t* begin, const uint32_t* end, const HitOf& hit_of) {
  hits.insert(hits.end(), LevelHits<HitOf>(begin, hit_of), LevelHits<HitOf>(end, hit_of));
}

// The visited and examined-edge counts of one search.
struct SearchCounts {
  uint64_t visited = 0;
  uint64_t examined = 0;
};

// The serial form's breadth-first search, after validation. VisitedBits
// marks the visited nodes; scratch list[0] is the queue (every visited
// node, level after level), list[1] where each level starts in it (both
// left for the caller), list[2] and list[3] the neighbour lists.
//
// The queue doubles as the hit list: a level's nodes are exactly its hits
// once depth >= min_depth, so the hits are taken from it after the search
// (expand_serial: each level sorted alone as 32-bit indices, which ascend
// with ids, and the result sized once; indexed_serial: copied as they are).
SearchCounts search_serial(const FlatAdjacency& view, const LabelSet& labels, const TraversalRequest& request,
                           NodeId source, TraversalScratch& scratch) {
  const Index start = view.find(source);
  VisitedBits visited(view.size());
  visited.mark(start);
  uint64_t visited_count = 1;
  std::vector<uint32_t>& queue = scratch.list[0];
  std::vector<uint32_t>& level_start = scratch.list[1];  // level d: [level_start[d], level_start[d + 1] or end)
  std::vector<uint32_t>& neighbours = scratch.list[2];
  queue.assign(1, start);
  level_start.assign(1, 0);
  uint64_t results = 0;  // hits subject to max_results
  uint64_t examined = 0;
  // Out-edges under every label need no merge: the node's sorted target run
  // is read in place, repeats (parallel edges) skipped.
  const bool in_place = request.direction == TraversalDirection::Outgoing && labels.all();

  try {
    size_t head = 0;  // waiting: [head, size)
    for (uint64_t d = 0; d < request.max_depth && head < queue.size(); ++d) {
      const size_t level_end = queue.size();
      level_start.push_back(static_cast<uint32_t>(level_end));
      const uint64_t d2 = d + 1;
      const bool hit = d2 >= request.min_depth;
      // Per neighbour, in this order: edge budget, visited test, visited
      // budget, result budget, frontier budget.
      auto reach = [&](Index v) __attribute__((always_inline)) {
        if (examined >= request.max_edges) throw expansion_error(kExpansionEdgeBudget);
        ++examined;
        // Breadth-first: a visited node's depth is never greater.
        if (!visited.mark(v)) return;
        if (++visited_count > request.max_visited_nodes) throw expansion_error(kExpansionVisitedBudget);
        if (hit) {
          if (results >= request.max_results) throw expansion_error(kExpansionResultBudget);
          ++results;
        }
        if (queue.size() - head >= request.max_frontier) throw expansion_error(kExpansionFrontierBudget);
        queue.push_back(v);
      };
      if (in_place) {
        // When no budget can run out within the level (each neighbour at
        // most one more edge, visited node, hit and queued node), it is
        // taken without a check or a branch per neighbour: every target is
        // written behind the queue and kept when its mark is new, the
        // counters added up after the level. The queue grows once for the
        // level, by at most one more than the nodes not yet marked (a
        // neighbour is written one place past the last kept one). Otherwise
        // `reach` takes the level neighbour by neighbour, budget by budget.
        uint64_t level_edges = 0;
        for (size_t k = head; k < level_end; ++k) level_edges += view.out_range(queue[k]).size();
        if (level_edges <= request.max_edges - examined && level_edges <= request.max_visited_nodes - visited_count &&
            (!hit || level_edges <= request.max_results - results) &&
            level_edges <= request.max_frontier - (queue.size() - head)) {
          const uint64_t unmarked = view.size() - visited_count;  // every visited node is marked
          queue.resize(level_end + std::min(level_edges, unmarked + 1));
          uint32_t* const q = queue.data();
          uint32_t* out = q + level_end;
          uint64_t taken = 0;
          while (head < level_end) {
            const Index u = q[head++];
            // As below: fetch the run of a node a few places on.
            constexpr size_t kAhead = 4;
            if (head + kAhead <= static_cast<size_t>(out - q)) {
              __builtin_prefetch(view.out_nodes(q[head + kAhead - 1]).data());
            }
            Index previous = FlatAdjacency::kNone;
            for (const Index v : view.out_nodes(u)) {
              if (v == previous) continue;
              previous = v;
              ++taken;
              *out = v;
              out += visited.mark_fresh(v);
            }
          }
          const uint64_t fresh = static_cast<uint64_t>(out - q) - level_end;
          queue.resize(level_end + fresh);
          examined += taken;
          visited_count += fresh;
          if (hit) results += fresh;
          continue;
        }
      }
      for (; head < level_end;) {
        const Index u = queue[head++];
        if (in_place) {
          // The target run of a node a few places on (this level's or the
          // next's) is fetched while this one is read.
          constexpr size_t kAhead = 4;
          if (head + kAhead <= queue.size()) __builtin_prefetch(view.out_nodes(queue[head + kAhead - 1]).data());
          Index previous = FlatAdjacency::kNone;
          for (Index v : view.out_nodes(u)) {
            if (v == previous) continue;
            previous = v;
            reach(v);
          }
        } else {
          neighbour_indices(view, u, request.direction, labels, neighbours, scratch.list[3]);
          for (Index v : neighbours) reach(v);
        }
      }
    }
  } catch (...) {
    // A budget stopped the search with a node marked but not queued.
    visited.clear_all();
    throw;
  }
  visited.clear(queue);
  return {visited_count, examined};
}

ExpansionOutcome outcome_of_queue(const FlatAdjacency& view, const TraversalRequest& request, NodeId source,
                                  TraversalScratch& scratch, ExpansionHitOrder order, SearchCounts counts);

ExpansionOutcome expand_serial(const FlatAdjacency& view, const LabelSet& labels, const TraversalRequest& request,
                               NodeId source, TraversalScratch& scratch, ExpansionHitOrder order) {
  const SearchCounts counts = search_serial(view, labels, request, source, scratch);
  return outcome_of_queue(view, request, source, scratch, order, counts);
}

// The hits of a search whose visited nodes lie in scratch list[0], level
// after level, level d starting at list[1][d] (the last running to the
// end): the levels from min_depth on, each in ascending index order (which
// is id order) unless the order is AsReached, the result sized once. A
// level's nodes are distinct: one of a few dozen to a thousand nodes is
// put in order in place by LevelOrder (unless the view is so large that
// its summary outweighs the level), any other is sorted as 32-bit indices
// (insertion for short ones, radix passes for long ones).
ExpansionOutcome outcome_of_queue(const FlatAdjacency& view, const TraversalRequest& request, NodeId source,
                                  TraversalScratch& scratch, ExpansionHitOrder order, SearchCounts counts) {
  std::vector<uint32_t>& queue = scratch.list[0];
  const std::vector<uint32_t>& level_start = scratch.list[1];
  ExpansionOutcome out;
  const size_t levels = level_start.size();  // the last one runs to the queue's end
  if (request.min_depth < levels) {
    uint32_t* const q = queue.data();
    out.hits.reserve(queue.size() - level_start[request.min_depth]);
    // Levels in [order_min, kOrderMaxRun) take LevelOrder.
    constexpr size_t kOrderMinRun = 24;
    constexpr size_t kOrderMaxRun = 1024;
    const size_t order_min = std::max(kOrderMinRun, LevelOrder::summary_words(view.size()) / 4);
    std::optional<LevelOrder> bits;
    // Ids without gaps are their index plus the first: no read of the id array.
    const bool contiguous = view.ids_contiguous();
    const NodeId first_id = view.size() == 0 ? 0 : view.id(0);
    for (size_t d = request.min_depth; d < levels; ++d) {
      uint32_t* const begin = q + level_start[d];
      uint32_t* const end = d + 1 < levels ? q + level_start[d + 1] : q + queue.size();
      const size_t n = static_cast<size_t>(end - begin);
      if (order == ExpansionHitOrder::DepthThenNode && n >= 2) {
        if (n >= order_min && n < kOrderMaxRun) {
          if (!bits) bits.emplace(view.size());
          bits->order(begin, end);
        } else {
          sort_indices(begin, end, view.size(), scratch.list[3]);
        }
      }
      if (contiguous) {
        append_hits(out.hits, begin, end, [&](uint32_t i) { return ExpansionHit{first_id + i, source, d}; });
      } else {
        append_hits(out.hits, begin, end, [&](uint32_t i) { return ExpansionHit{view.id(i), source, d}; });
      }
    }
  }
  out.visited_nodes = counts.visited;
  out.examined_edges = counts.examined;
  return out;
}

// The level-parallel form after validation. Like the serial search it
// keeps every visited node in scratch list[0], level after level (list[1]
// where each starts), and marks them in the thread's VisitedBits, so a
// level too small to split costs what the serial search costs; but each
// level is expanded whole before its budgets are checked (see the header),
// and only live nodes are reached. Ids that are not live are marked too
// (so that each is tested once) and listed apart to be cleared; list[2]
// and list[3] hold a node's neighbours where they are merged.
//
// A level of at least kParallelLevelMinSlots nodes is split among the
// pool's threads: they read the marks (which nobody writes meanwhile) and
// set the new nodes' bits in one full-width bit set, which the caller then
// turns into the next level in ascending index order.
ExpansionOutcome expand_by_levels(QueryThreadPool& pool, const FlatAdjacency& view, const LabelSet& labels,
                                  const TraversalRequest& request, NodeId source, TraversalScratch& scratch,
                                  ExpansionHitOrder order) {
  const Index start = view.find(source);
  VisitedBits visited(view.size());
  visited.mark(start);
  std::vector<uint32_t>& queue = scratch.list[0];
  std::vector<uint32_t>& level_start = scratch.list[1];
  std::vector<uint32_t>& neighbours = scratch.list[2];
  std::vector<uint32_t> dead;  // marked ids that are not live nodes (rare: dangling edges)
  queue.assign(1, start);
  level_start.assign(1, 0);
  std::vector<uint64_t> bits;  // the split levels' new nodes, allocated by the first one
  uint64_t visited_count = 1;
  uint64_t examined = 0;
  uint64_t results = 0;  // hits subject to max_results
  const size_t threads = pool.thread_count();
  const bool in_place = request.direction == TraversalDirection::Outgoing && labels.all();

  try {
    size_t begin = 0;  // this level: queue[begin, end)
    for (uint64_t depth = 0; depth < request.max_depth;) {
      // 1. Expand the level: the live nodes it reaches that are not yet
      //    visited join the queue (each once); every neighbour id counts.
      const size_t end = queue.size();
      const size_t n = end - begin;
      uint64_t level_examined = 0;
      auto reach = [&](Index v) __attribute__((always_inline)) {
        if (!visited.mark(v)) return;
        if (view.live(v)) {
          queue.push_back(v);
        } else {
          dead.push_back(v);
        }
      };
      if (n >= kParallelLevelMinSlots && threads >= 2) {
        if (bits.empty()) bits.assign((static_cast<size_t>(view.size()) + 63) / 64, 0);
        std::atomic<uint64_t> counted{0};
        const size_t grain = std::max<size_t>(64, n / (threads * 8));
        pool.parallel_for(n, grain, [&](size_t first, size_t last) {
          ScratchLease local;
          uint64_t examined_here = 0;
          for (size_t k = begin + first; k < begin + last; ++k) {
            neighbour_indices(view, queue[k], request.direction, labels, local->list[2], local->list[3]);
            examined_here += local->list[2].size();
            for (Index v : local->list[2]) {
              if (!view.live(v) || visited.marked(v)) continue;
              std::atomic_ref<uint64_t> word(bits[v >> 6]);
              const uint64_t bit = uint64_t{1} << (v & 63);
              if ((word.load(std::memory_order_relaxed) & bit) == 0) word.fetch_or(bit, std::memory_order_relaxed);
            }
          }
          counted.fetch_add(examined_here, std::memory_order_relaxed);
        });
        level_examined = counted.load();
        for (size_t w = 0; w < bits.size(); ++w) {
          uint64_t set = bits[w];
          if (set == 0) continue;
          bits[w] = 0;
          while (set != 0) {
            const Index v = static_cast<Index>((w << 6) + static_cast<size_t>(std::countr_zero(set)));
            set &= set - 1;
            visited.mark(v);
            queue.push_back(v);
          }
        }
      } else if (in_place) {
        // Out-edges under every label: the sorted target run read in
        // place, repeats (parallel edges) skipped.
        for (size_t k = begin; k < end; ++k) {
          // As in the serial search: fetch the run of a node a few places on.
          constexpr size_t kAhead = 4;
          if (k + kAhead < queue.size()) __builtin_prefetch(view.out_nodes(queue[k + kAhead]).data());
          Index previous = FlatAdjacency::kNone;
          for (Index v : view.out_nodes(queue[k])) {
            if (v == previous) continue;
            previous = v;
            ++level_examined;
            reach(v);
          }
        }
      } else {
        for (size_t k = begin; k < end; ++k) {
          neighbour_indices(view, queue[k], request.direction, labels, neighbours, scratch.list[3]);
          level_examined += neighbours.size();
          for (Index v : neighbours) reach(v);
        }
      }
      // 2. Edge budget for the whole level.
      examined = saturating_add(examined, level_examined);
      if (examined > request.max_edges) throw expansion_error(kExpansionEdgeBudget);
      ++depth;
      // 3. New nodes one by one, frontier then visited budget: the first
      //    k (0-based) that fails either decides.
      const uint64_t s = queue.size() - end;
      const uint64_t frontier_fails_at = request.max_frontier;
      const uint64_t visited_fails_at =
          visited_count >= request.max_visited_nodes ? 0 : request.max_visited_nodes - visited_count;
      if (std::min(frontier_fails_at, visited_fails_at) < s) {
        throw expansion_error(frontier_fails_at <= visited_fails_at ? kExpansionFrontierBudget
                                                                    : kExpansionVisitedBudget);
      }
      visited_count = saturating_add(visited_count, s);
      // 4. Hits, one by one against the result budget.
      if (depth >= request.min_depth) {
        if (s > request.max_results - results) throw expansion_error(kExpansionResultBudget);
        results += s;
      }
      level_start.push_back(static_cast<uint32_t>(end));
      if (s == 0) break;
      begin = end;
    }
  } catch (...) {
    // A budget stopped the search with marked nodes: clear every word.
    visited.clear_all();
    throw;
  }
  visited.clear(queue);
  visited.clear(dead);
  return outcome_of_queue(view, request, source, scratch, order, {visited_count, examined});
}

// The search's hits as they lie in the queue: the levels from min_depth on,
// appended to `hits` in one go.
IndexedExpansion indexed_serial(const FlatAdjacency& view, const LabelSet& labels, const TraversalRequest& request,
                                NodeId source, TraversalScratch& scratch, IndexedHits& hits) {
  const SearchCounts counts = search_serial(view, labels, request, source, scratch);
  const std::vector<uint32_t>& queue = scratch.list[0];
  const std::vector<uint32_t>& level_start = scratch.list[1];
  IndexedExpansion out;
  out.nodes_begin = hits.nodes.size();
  out.levels_begin = hits.level_end.size();
  out.first_depth = request.min_depth;
  const size_t levels = level_start.size();
  if (request.min_depth < levels) {
    const uint32_t first = level_start[request.min_depth];
    hits.nodes.insert(hits.nodes.end(), queue.begin() + first, queue.end());
    for (size_t d = request.min_depth + 1; d < levels; ++d) hits.level_end.push_back(level_start[d] - first);
    hits.level_end.push_back(static_cast<uint32_t>(queue.size() - first));
    out.node_count = queue.size() - first;
    out.level_count = levels - request.min_depth;
  }
  out.visited_nodes = counts.visited;
  out.examined_edges = counts.examined;
  return out;
}

// expand(view, labels, i, scratch) per index i of `sources`, each worker
// over a contiguous block, the first failing source's error thrown (see the
// header).
template <class Outcome, class Expand>
std::vector<Outcome> per_source_parallel(QueryThreadPool& pool, const std::vector<NodeId>& sources,
                                         const MemTableBase& store, const TraversalRequest& request,
                                         const Expand& expand) {
  std::vector<Outcome> outcomes(sources.size());
  if (sources.empty()) return outcomes;
  const FlatAdjacency& view = store.flat_adjacency();
  const LabelSet labels(view, request.labels);
  constexpr size_t kNoFailure = std::numeric_limits<size_t>::max();
  std::atomic<size_t> first_failure{kNoFailure};
  std::mutex error_mutex;
  std::exception_ptr error;

  // Contiguous blocks of sources, a few per thread so that uneven sources
  // still balance.
  const size_t grain = std::max<size_t>(1, sources.size() / (pool.thread_count() * 8));
  pool.parallel_for(sources.size(), grain, [&](size_t begin, size_t end) {
    ScratchLease scratch;
    for (size_t i = begin; i < end; ++i) {
      // A failure at an earlier source decides the outcome; later ones need not run.
      if (i > first_failure.load(std::memory_order_acquire)) return;
      try {
        validate_traversal_request(store, sources[i], request);
        outcomes[i] = expand(view, labels, i, *scratch);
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

}  // namespace

ExpansionOutcome expand_from_source(const MemTableBase& store, const TraversalRequest& request, NodeId source) {
  return expand_from_source(store, request, source, ExpansionHitOrder::DepthThenNode);
}

ExpansionOutcome expand_from_source_parallel(QueryThreadPool& pool, const MemTableBase& store,
                                             const TraversalRequest& request, NodeId source) {
  return expand_from_source_parallel(pool, store, request, source, ExpansionHitOrder::DepthThenNode);
}

std::vector<ExpansionOutcome> expand_sources_parallel(QueryThreadPool& pool, const std::vector<NodeId>& sources,
                                                      const MemTableBase& store, const TraversalRequest& request) {
  return expand_sources_parallel(pool, sources, store, request, ExpansionHitOrder::DepthThenNode);
}

ExpansionOutcome expand_from_source(const MemTableBase& store, const TraversalRequest& request, NodeId source,
                                    ExpansionHitOrder order) {
  validate_traversal_request(store, source, request);
  const FlatAdjacency& view = store.flat_adjacency();
  ScratchLease scratch;
  return expand_serial(view, LabelSet(view, request.labels), request, source, *scratch, order);
}

ExpansionOutcome expand_from_source_parallel(QueryThreadPool& pool, const MemTableBase& store,
                                             const TraversalRequest& request, NodeId source, ExpansionHitOrder order) {
  validate_traversal_request(store, source, request);
  const FlatAdjacency& view = store.flat_adjacency();
  ScratchLease scratch;
  return expand_by_levels(pool, view, LabelSet(view, request.labels), request, source, *scratch, order);
}

std::vector<ExpansionOutcome> expand_sources_parallel(QueryThreadPool& pool, const std::vector<NodeId>& sources,
                                                      const MemTableBase& store, const TraversalRequest& request,
                                                      ExpansionHitOrder order) {
  return per_source_parallel<ExpansionOutcome>(
      pool, sources, store, request,
      [&](const FlatAdjacency& view, const LabelSet& labels, size_t i, TraversalScratch& scratch) {
        return expand_serial(view, labels, request, sources[i], scratch, order);
      });
}

IndexedExpansion expand_from_source_indexed(const MemTableBase& store, const TraversalRequest& request,
                                            NodeId source, IndexedHits& hits) {
  validate_traversal_request(store, source, request);
  const FlatAdjacency& view = store.flat_adjacency();
  ScratchLease scratch;
  return indexed_serial(view, LabelSet(view, request.labels), request, source, *scratch, hits);
}

std::vector<IndexedExpansion> expand_sources_parallel_indexed(QueryThreadPool& pool,
                                                              const std::vector<NodeId>& sources,
                                                              const MemTableBase& store,
                                                              const TraversalRequest& request,
                                                              std::vector<IndexedHits>& hits) {
  hits.assign(sources.size(), IndexedHits{});
  return per_source_parallel<IndexedExpansion>(
      pool, sources, store, request,
      [&](const FlatAdjacency& view, const LabelSet& labels, size_t i, TraversalScratch& scratch) {
        return indexed_serial(view, labels, request, sources[i], scratch, hits[i]);
      });
}

}  // namespace zorvanedb
