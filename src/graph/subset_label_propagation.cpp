// Deterministic label propagation. Labels are held as node indices (index
// order is id order), so the label of node i is the id of node label[i].
#include "graph/subset_gather.hpp"
#include "graph/total_order.hpp"

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <atomic>

namespace zorvanedb {

using namespace subset_detail;

// Adds up the neighbours' weights per label in scores and returns the label with the largest sum,
// the smaller label on a tie; own counts only when there are no neighbours. Needs scores zeroed on
// entry, with a slot for every label value, and leaves it zeroed. Neighbours (1, 0.5), (2, 0.5),
// (3, 0.7) with labels 4, 4, 2 give label 4 the sum 1.0 against 0.7 for label 2, so 4 is returned.
uint64_t choose_label(std::span<const std::pair<uint32_t, double>> neighbours, std::span<const uint32_t> labels,
                      uint32_t own, std::vector<double>& scores, std::vector<uint32_t>& touched) {
  if (neighbours.empty()) return own;
  touched.clear();
  for (const auto& [v, w] : neighbours) {
    const uint32_t label = labels[v];
    if (scores[label] == 0.0) touched.push_back(label);  // weights are > 0: first meeting
    scores[label] += w;
  }
  uint32_t best = touched.front();
  int64_t best_key = total_order_key(scores[best]);
  for (uint32_t label : touched) {
    const int64_t key = total_order_key(scores[label]);
    // The tie rule makes the choice independent of the order in which labels were met.
    if (key > best_key || (key == best_key && label < best)) {
      best = label;
      best_key = key;
    }
  }
  // Clearing just the touched slots keeps the cost at the neighbour count instead of n, and the
  // next call on this thread relies on the zeros.
  for (uint32_t label : touched) scores[label] = 0.0;
  return best;
}

namespace {

// Working memory of one thread: scores has a slot per label and is zero between calls, touched
// names the slots in use.
struct Scratch {
  std::vector<double> scores;
  std::vector<uint32_t> touched;
};

// Undirected weights: weight(u, v) = dw(u -> v) + dw(v -> u), per node
// ascending by neighbour; a self loop stands with twice its weight.
Lists<std::pair<Index, double>> undirected_weights(const Lists<std::pair<Index, double>>& directed, size_t n) {
  using Entry = std::pair<Index, double>;
  Lists<Entry> reverse;
  reverse.start.assign(n + 1, 0);
  // Counts sit one slot to the right so the running sum below turns them into starts: targets 0,
  // 2, 2 with n = 3 give 0, 1, 0, 2 and then 0, 1, 1, 3.
  for (const Entry& e : directed.entries) ++reverse.start[e.first + 1];
  for (size_t i = 0; i < n; ++i) reverse.start[i + 1] += reverse.start[i];
  reverse.entries.resize(directed.entries.size());
  {
    // Sources are visited in ascending order, so each reverse list comes out sorted, which the
    // merge below depends on.
    std::vector<uint64_t> fill(reverse.start.begin(), reverse.start.end() - 1);
    for (size_t u = 0; u < n; ++u) {
      for (const Entry& e : directed.of(u)) reverse.entries[fill[e.first]++] = {static_cast<Index>(u), e.second};
    }
  }
  Lists<Entry> out;
  out.start.assign(n + 1, 0);
  // Each directed entry is merged once from own and once from back, so twice the count is the
  // upper bound.
  out.entries.reserve(directed.entries.size() * 2);
  for (size_t u = 0; u < n; ++u) {
    auto own = directed.of(u);
    auto back = reverse.of(u);
    size_t x = 0, y = 0;
    while (x < own.size() || y < back.size()) {
      if (y == back.size() || (x < own.size() && own[x].first < back[y].first)) {
        out.entries.push_back(own[x++]);
      } else if (x == own.size() || back[y].first < own[x].first) {
        out.entries.emplace_back(back[y].first, 0.0 + back[y].second);
        ++y;
      } else {
        // Both directions exist, or u is its own neighbour and meets itself in both lists: a self
        // loop of weight 3 is stored as 6.
        out.entries.emplace_back(own[x].first, own[x].second + back[y].second);
        ++x;
        ++y;
      }
    }
    out.start[u + 1] = out.entries.size();
  }
  return out;
}

}  // namespace

LabelPropagationResult subset_label_propagation(const SubsetInput& input, const LabelPropagationConfig& config,
                                                GraphPool* pool) {
  if (config.max_iterations == 0 || config.min_community_size == 0) {
    throw graph_error(GraphError::LabelPropagationLimits);
  }
  return run_on(pool, [&](bool parallel) {
    const size_t n = input.nodes.size();
    const WeightedLists gathered = gather_weighted_lists(input, parallel, GraphError::LabelPropagationEdgeBudget);
    const auto neighbours = undirected_weights(gathered.out, n);
    std::vector<uint32_t> label(n), next(n);
    for (size_t i = 0; i < n; ++i) label[i] = static_cast<uint32_t>(i);
    tbb::enumerable_thread_specific<Scratch> scratch([n] { return Scratch{std::vector<double>(n, 0.0), {}}; });

    LabelPropagationResult result;
    result.examined_edges = gathered.examined;
    // Rounds are synchronous, so two nodes joined only to each other swap labels every round (0, 1
    // then 1, 0) and stop only at max_iterations.
    for (uint64_t iteration = 1; iteration <= config.max_iterations; ++iteration) {
      for_range(parallel, n, [&](size_t begin, size_t end) {
        Scratch& s = scratch.local();
        for (size_t i = begin; i < end; ++i) {
          // Reads go to label and writes to next[i] alone, so the split into ranges cannot affect
          // the outcome.
          next[i] = static_cast<uint32_t>(choose_label(neighbours.of(i), label, label[i], s.scores, s.touched));
        }
      });
      // The flag only goes from false to true, so relaxed access is enough and other ranges may
      // stop early once it is set.
      std::atomic<bool> changed{false};
      for_range(parallel, n, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end && !changed.load(std::memory_order_relaxed); ++i) {
          if (next[i] != label[i]) changed.store(true, std::memory_order_relaxed);
        }
      });
      label.swap(next);
      result.iterations = iteration;
      if (!changed.load()) {
        result.converged = true;
        break;
      }
    }
    if (n == 0) result.iterations = 1, result.converged = true;

    std::vector<uint64_t> size(n, 0), number(n, 0);
    for (uint32_t l : label) ++size[l];
    uint64_t next_number = 0;
    for (size_t l = 0; l < n; ++l) {
      // Communities are numbered from 1 in ascending label order, and 0 marks one that is too
      // small: labels 0, 0, 2, 3, 3 with a minimum of 2 number label 0 as 1 and label 3 as 2, and
      // the node labelled 2 is left out of the result.
      if (size[l] > 0 && size[l] >= config.min_community_size) number[l] = ++next_number;
    }
    for (size_t i = 0; i < n; ++i) {
      if (number[label[i]] != 0) result.communities.emplace_back(input.nodes[i], number[label[i]]);
    }
    return result;
  });
}

}  // namespace zorvanedb
