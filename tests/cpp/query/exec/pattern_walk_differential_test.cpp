// The pattern walk against a plain recursive matcher written from the
// documented rules, on seeded random graphs: the same rows in the same
// order, the same number of steps, and the budget error one step early.
// Covers single hops and hop ranges in every direction, labels, inline
// filters, repeated variables, parallel edges, self-loops and long ranges.
#include "query/exec/pattern_matching.hpp"

#include "entry_test_util.hpp"
#include "random_graph_util.hpp"

#include <algorithm>
#include <random>

namespace zorvanedb::zql {
namespace {

using namespace test;

struct Graph {
  NodeId nodes = 0;
  std::vector<Edge> edges;  // insertion order
};

// Each node's payload is {"k": id % 3}; labels "L" and "M". A store keeps
// one edge per (source, target, label), so the generator draws each once.
Graph random_graph(std::mt19937_64& rng, NodeId nodes, size_t edges) {
  Graph g{nodes, {}};
  std::uniform_int_distribution<NodeId> pick(1, nodes);
  for (size_t i = 0; i < edges; ++i) {
    add_edge_once(g.edges, Edge{pick(rng), pick(rng), rng() % 3 == 0 ? "M" : "L"});
  }
  return g;
}

std::unique_ptr<MemTable<float>> store_of(const Graph& g) {
  auto store = std::make_unique<MemTable<float>>(1);
  for (NodeId id = 1; id <= g.nodes; ++id) put_node(*store, id, Json{{"k", id % 3}});
  for (const Edge& e : g.edges) link(*store, e.from, e.to, e.label);
  return store;
}

// The neighbour list as documented, from the graph's own edge list: the
// out-edges' targets in insertion order, then each source once per edge, the
// sources in order of their first edge to the node.
std::vector<NodeId> reference_neighbours(const Graph& g, NodeId node, const std::vector<std::string>& labels,
                                         EdgeDirection direction) {
  auto passes = [&](const Edge& edge) {
    return labels.empty() || std::find(labels.begin(), labels.end(), edge.label) != labels.end();
  };
  std::vector<NodeId> out;
  if (direction != EdgeDirection::Incoming) {
    for (const Edge& edge : g.edges) {
      if (edge.from == node && passes(edge)) out.push_back(edge.to);
    }
  }
  if (direction != EdgeDirection::Outgoing) {
    std::vector<NodeId> sources;
    for (const Edge& edge : g.edges) {
      if (edge.to == node && std::find(sources.begin(), sources.end(), edge.from) == sources.end()) {
        sources.push_back(edge.from);
      }
    }
    for (NodeId s : sources) {
      for (const Edge& edge : g.edges) {
        if (edge.from == s && edge.to == node && passes(edge)) out.push_back(s);
      }
    }
  }
  return out;
}

// The reference: recursion over the graph's own edge list.
class Reference {
 public:
  Reference(const Graph& g, const PathPattern& p, std::vector<std::string> outputs)
      : g_(g), p_(p), outputs_(std::move(outputs)) {}

  std::vector<std::string> rows;
  uint64_t steps = 0;

  void start(NodeId node) {
    bound_.clear();
    visit(0, node);
  }

 private:
  void visit(size_t i, NodeId node) {
    ++steps;
    const NodePattern& n = p_.nodes[i];
    const std::string var = n.variable.value_or("");
    auto held = std::find_if(bound_.begin(), bound_.end(), [&](const auto& b) { return b.first == var; });
    if (!var.empty() && held != bound_.end() && held->second != node) return;
    if (n.filter && node % 3 != 1) return;  // the generator writes only {k: 1}
    const bool binds = !var.empty() && held == bound_.end();
    if (binds) bound_.emplace_back(var, node);
    if (i == p_.edges.size()) {
      std::string row;
      for (const std::string& out : outputs_) {
        for (const auto& [name, id] : bound_) {
          if (name != out) continue;
          if (!row.empty()) row += ' ';
          row += name + "=" + std::to_string(id);
        }
      }
      rows.push_back(row);
    } else if (!p_.edges[i].hop_range) {
      const EdgePattern& e = p_.edges[i];
      for (NodeId next : reference_neighbours(g_, node, e.labels, e.direction)) visit(i + 1, next);
    } else {
      std::vector<NodeId> path{node};
      descend(i, path);
    }
    if (binds) bound_.pop_back();
  }

  void descend(size_t i, std::vector<NodeId>& path) {
    const HopRange hops = *p_.edges[i].hop_range;
    const uint64_t depth = path.size() - 1;
    if (depth >= hops.min) visit(i + 1, path.back());
    if (depth >= hops.max) return;
    const EdgePattern& e = p_.edges[i];
    for (NodeId next : reference_neighbours(g_, path.back(), e.labels, e.direction)) {
      if (std::find(path.begin(), path.end(), next) != path.end()) continue;
      ++steps;
      path.push_back(next);
      descend(i, path);
      path.pop_back();
    }
  }

  const Graph& g_;
  const PathPattern& p_;
  std::vector<std::string> outputs_;
  std::vector<std::pair<std::string, NodeId>> bound_;
};

std::string random_pattern(std::mt19937_64& rng, std::vector<std::string>& outputs) {
  const char* vars[] = {"a", "b", "c", "d"};
  const size_t hops = 1 + rng() % 3;
  std::string text = "MATCH ";
  for (size_t i = 0; i <= hops; ++i) {
    // Mostly fresh names; now and then one seen before (the same node).
    const std::string var = (i > 0 && rng() % 5 == 0) ? vars[rng() % i] : vars[i];
    if (std::find(outputs.begin(), outputs.end(), var) == outputs.end()) outputs.push_back(var);
    text += "(" + var + (rng() % 4 == 0 ? " {k: 1}" : "") + ")";
    if (i == hops) break;
    std::string inner;
    if (rng() % 3 != 0) inner += rng() % 2 ? ":L" : ":M";
    if (rng() % 3 != 0) {
      // Now and then a long range.
      const uint64_t lo = rng() % 3;
      const uint64_t hi = rng() % 6 == 0 ? 17 + rng() % 4 : lo + rng() % 4;
      inner += "*" + std::to_string(lo) + ".." + std::to_string(hi);
    }
    switch (rng() % 3) {
      case 0: text += "-[" + inner + "]->"; break;
      case 1: text += "<-[" + inner + "]-"; break;
      default: text += "-[" + inner + "]-"; break;
    }
  }
  text += " RETURN ";
  for (size_t i = 0; i < outputs.size(); ++i) text += (i ? ", " : "") + outputs[i];
  return text;
}

struct Walk {
  std::vector<std::string> rows;
  uint64_t steps = 0;
};

Walk walk(const MemTable<float>& store, NodeId nodes, const PathPattern& pattern,
          const std::vector<std::string>& outputs, uint64_t budget) {
  MatchBinding binding;
  for (const std::string& name : outputs) binding.variables.emplace_back(name, binding.variables.size());
  std::vector<QueryRow> rows;
  Walk out;
  MatchState<float> state(store, pattern, nullptr, outputs, binding, rows, out.steps, budget, kNoLimit);
  for (NodeId start = 1; start <= nodes; ++start) {
    binding.slots.assign(outputs.size(), std::nullopt);
    EXPECT_TRUE(match_pattern_step(state, 0, start));
  }
  out.rows = rows_text(rows);
  return out;
}

TEST(PatternWalkDifferential, RowsAndStepsEqualTheRecursiveReference) {
  std::mt19937_64 rng(20261213);
  size_t nonempty = 0;
  for (int round = 0; round < 300; ++round) {
    const Graph g = random_graph(rng, 3 + rng() % 10, rng() % 30);
    const auto store_ptr = store_of(g);
    const MemTable<float>& store = *store_ptr;
    std::vector<std::string> outputs;
    const std::string text = random_pattern(rng, outputs);
    SCOPED_TRACE(text);
    const QueryStatement statement = parse(text);
    const PathPattern& pattern = std::get<QueryEntry::Match>(statement.entry.node).pattern;

    Reference reference(g, pattern, outputs);
    for (NodeId start = 1; start <= g.nodes; ++start) reference.start(start);
    if (reference.steps > 2'000'000) continue;  // a dense graph under a long range: skipped to keep the test short

    const Walk got = walk(store, g.nodes, pattern, outputs, std::numeric_limits<uint64_t>::max());
    ASSERT_EQ(got.rows, reference.rows);
    ASSERT_EQ(got.steps, reference.steps);
    nonempty += got.rows.empty() ? 0 : 1;
    // The budget is met exactly: one step fewer fails.
    EXPECT_EQ(walk(store, g.nodes, pattern, outputs, reference.steps).steps, reference.steps);
    EXPECT_EQ(message_of([&] { walk(store, g.nodes, pattern, outputs, reference.steps - 1); }),
              kQueryError + "Query exceeded budget of " + std::to_string(reference.steps - 1) + " steps");
  }
  // The rounds must mostly find rows, or the comparison shows little.
  EXPECT_GT(nonempty, 150u);
}

}  // namespace
}  // namespace zorvanedb::zql
