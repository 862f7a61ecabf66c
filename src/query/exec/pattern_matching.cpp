#include "query/exec/pattern_matching.hpp"

#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "query/eval/node_view.hpp"
#include "query/exec/match_neighbours.hpp"

#include <fmt/format.h>

#include <utility>

namespace zorvanedb::zql {

DatabaseError match_step_budget_error(uint64_t budget) {
  return err::QueryExecution{fmt::format("Query exceeded budget of {} steps", budget)};
}

namespace {

std::optional<size_t> slot_index(const MatchBinding& binding, const std::string& name) {
  for (const auto& [var, slot] : binding.variables) {
    if (var == name) return slot;
  }
  return std::nullopt;
}

// One node on the current path of a hop range.
struct Level {
  explicit Level(NodeId n) : node(n) {}
  NodeId node = 0;
  bool handed = false;  // the rest of the pattern was matched at this node
  bool listed = false;  // `neighbours` holds the node's neighbour list
  std::vector<NodeId> neighbours;
  size_t next = 0;
};

// The walk of one edge element after its node element `element` was bound.
struct Frame {
  size_t element = 0;
  std::optional<size_t> bound_slot;  // the slot this element bound, cleared when the frame ends
  bool range = false;
  // Single hop.
  std::vector<NodeId> neighbours;
  size_t next = 0;
  // Hop range: the current path (levels[0] is the hop's start) and its nodes.
  uint64_t min_hops = 0;
  uint64_t max_hops = 0;
  std::vector<Level> levels;
  HashSet<NodeId> on_path;
};

template <typename T>
class Walker {
 public:
  explicit Walker(MatchState<T>& state) : s_(state) {}

  bool step(size_t element, NodeId node) {
    visit(element, node);
    return run();
  }

  bool expand(size_t element, NodeId node) {
    push_edge(element, node, std::nullopt, true);
    return run();
  }

 private:
  void count_step() {
    if (++s_.steps > s_.step_budget) throw match_step_budget_error(s_.step_budget);
  }

  void visit(size_t element, NodeId node) {
    count_step();
    const NodePattern& pattern_node = s_.pattern.nodes[element];
    const std::optional<size_t> slot = s_.element_slots[element];
    if (slot) {
      const std::optional<NodeId>& held = s_.binding.slots[*slot];
      if (held && *held != node) return;  // one name, one node
    }
    if (pattern_node.filter && !filter_matches_node(*pattern_node.filter, node, s_.store)) return;
    std::optional<size_t> bound;
    if (slot && !s_.binding.slots[*slot]) {
      s_.binding.slots[*slot] = node;
      bound = slot;
    }
    if (element == s_.pattern.edges.size()) {
      complete();
      if (bound) s_.binding.slots[*bound].reset();
      return;
    }
    push_edge(element, node, bound, s_.pattern.edges[element].hop_range.has_value());
  }

  void push_edge(size_t element, NodeId node, std::optional<size_t> bound, bool range) {
    const EdgePattern& edge = s_.pattern.edges[element];
    Frame frame;
    frame.element = element;
    frame.bound_slot = bound;
    frame.range = range;
    if (!range) {
      frame.neighbours = match_neighbours(s_.store, node, edge.labels, edge.direction);
    } else {
      const HopRange hops = edge.hop_range.value_or(HopRange{1, 1});
      frame.min_hops = hops.min;
      frame.max_hops = hops.max;
      frame.on_path.insert(node);
      frame.levels.emplace_back(node);
    }
    frames_.push_back(std::move(frame));
  }

  void complete() {
    if (s_.where && !eval_predicate_on_binding(*s_.where, s_.binding, s_.store)) return;
    QueryRow row;
    for (size_t j = 0; j < s_.outputs.size(); ++j) {
      const std::optional<size_t> slot = s_.output_slots[j];
      if (!slot) continue;
      const std::optional<NodeId> id = s_.binding.slots[*slot];
      if (!id) continue;
      PayloadRef payload = s_.store.payloads().get(*id);
      if (!payload) continue;
      std::optional<NodeView> view = materialize_node_view(*id, std::move(payload), s_.store);
      if (!view) continue;
      row.insert(s_.outputs[j], ResultValue::node(std::move(*view)));
    }
    s_.rows.push_back(std::move(row));
    if (s_.rows.size() >= s_.fetch_limit) stopped_ = true;
  }

  void end_frame() {
    if (frames_.back().bound_slot) s_.binding.slots[*frames_.back().bound_slot].reset();
    frames_.pop_back();
  }

  // Advances the top hop-range frame by one action.
  void advance_range() {
    Frame& frame = frames_.back();
    Level& level = frame.levels.back();
    const uint64_t depth = frame.levels.size() - 1;
    if (!level.handed) {
      level.handed = true;
      if (depth >= frame.min_hops) visit(frame.element + 1, level.node);  // may push frames
      return;
    }
    if (!level.listed) {
      level.listed = true;
      if (depth < frame.max_hops) {
        const EdgePattern& edge = s_.pattern.edges[frame.element];
        level.neighbours = match_neighbours(s_.store, level.node, edge.labels, edge.direction);
      }
    }
    while (level.next < level.neighbours.size()) {
      const NodeId next = level.neighbours[level.next++];
      if (frame.on_path.contains(next)) continue;
      count_step();
      frame.on_path.insert(next);
      frame.levels.emplace_back(next);  // `level` is not used after this
      return;
    }
    if (frame.levels.size() > 1) frame.on_path.erase(level.node);
    frame.levels.pop_back();
    if (frame.levels.empty()) end_frame();
  }

  bool run() {
    while (!frames_.empty() && !stopped_) {
      Frame& frame = frames_.back();
      if (frame.range) {
        advance_range();
      } else if (frame.next < frame.neighbours.size()) {
        const NodeId next = frame.neighbours[frame.next++];
        visit(frame.element + 1, next);  // may push frames: `frame` is not used after this
      } else {
        end_frame();
      }
    }
    if (!stopped_) return true;
    while (!frames_.empty()) end_frame();
    return false;
  }

  MatchState<T>& s_;
  std::vector<Frame> frames_;
  bool stopped_ = false;
};

}  // namespace

template <typename T>
MatchState<T>::MatchState(const MemTable<T>& store_, const PathPattern& pattern_, const Predicate* where_,
                          const std::vector<std::string>& outputs_, MatchBinding& binding_,
                          std::vector<QueryRow>& rows_, uint64_t& steps_, uint64_t step_budget_,
                          uint64_t fetch_limit_)
    : store(store_),
      pattern(pattern_),
      where(where_),
      outputs(outputs_),
      binding(binding_),
      rows(rows_),
      steps(steps_),
      step_budget(step_budget_),
      fetch_limit(fetch_limit_) {
  element_slots.reserve(pattern.nodes.size());
  for (const NodePattern& node : pattern.nodes) {
    element_slots.push_back(node.variable ? slot_index(binding, *node.variable) : std::nullopt);
  }
  output_slots.reserve(outputs.size());
  for (const std::string& name : outputs) output_slots.push_back(slot_index(binding, name));
}

template <typename T>
bool match_pattern_step(MatchState<T>& state, size_t element, NodeId node) {
  return Walker<T>(state).step(element, node);
}

template <typename T>
bool expand_variable_length_hop(MatchState<T>& state, size_t element, NodeId node) {
  return Walker<T>(state).expand(element, node);
}

template struct MatchState<float>;
template struct MatchState<F16>;
template struct MatchState<uint64_t>;
template bool match_pattern_step(MatchState<float>&, size_t, NodeId);
template bool match_pattern_step(MatchState<F16>&, size_t, NodeId);
template bool match_pattern_step(MatchState<uint64_t>&, size_t, NodeId);
template bool expand_variable_length_hop(MatchState<float>&, size_t, NodeId);
template bool expand_variable_length_hop(MatchState<F16>&, size_t, NodeId);
template bool expand_variable_length_hop(MatchState<uint64_t>&, size_t, NodeId);

}  // namespace zorvanedb::zql
