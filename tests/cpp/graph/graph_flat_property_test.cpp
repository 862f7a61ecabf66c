// Every graph kernel on the flat adjacency against the same kernel as it was
// before it (graph_oracle.hpp), on random graphs: self loops, parallel edges
// with different labels, dangling edges and a damaged incoming index
// (planted), dense and sparse ids, deleted and re-added nodes, and writes
// between the calls, so that the view is patched as well as built. Results,
// their order, every counter and every error (kind and message) must agree.
#include "cognitive/spreading_activation.hpp"
#include "graph/leiden.hpp"
#include "graph/pathfinding.hpp"
#include "graph/reachability.hpp"
#include "graph/reachability_expand.hpp"
#include "graph/subset_gather.hpp"
#include "graph/workspace.hpp"
#include "query/run/pipeline_pools.hpp"
#include "storage/memtable/memtable.hpp"
#include "storage/memtable/flat_adjacency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "graph_oracle.hpp"
#include "graph_test_util.hpp"

namespace zorvanedb {
namespace {

// ---- rendering every result as text, floats by their bits ---------------------------------

std::string bits(float f) { return std::to_string(std::bit_cast<uint32_t>(f)); }
std::string bits(double d) { return std::to_string(std::bit_cast<uint64_t>(d)); }

template <class V>
std::string ids(const V& list) {
  std::string out = "[";
  for (const auto& x : list) out += std::to_string(x) + ",";
  return out + "]";
}

// A reachability report, ours or the oracle's, as one text: the counters,
// then per result its ids, its path and every step.
template <class Report>
std::string render_report_head(const Report& r) {
  std::ostringstream o;
  o << "v" << r.visited_nodes << " e" << r.traversed_edges << " p" << r.peak_frontier_size << " d" << r.depth_reached
    << " t" << r.truncated << "\n";
  return o.str();
}

std::string render_step(NodeId from, NodeId to, NodeId source, NodeId target, const std::string& label, float weight,
                        const Json& metadata) {
  std::ostringstream o;
  o << " (" << from << "," << to << "," << source << "," << target << "," << label << "," << bits(weight) << ","
    << json_dump(metadata) << ")";
  return o.str();
}

std::string render(const oracle::reach::Report& r) {
  std::string out = render_report_head(r);
  for (const oracle::reach::Result& x : r.results) {
    out += std::to_string(x.source_id) + "->" + std::to_string(x.target_id) + "@" + std::to_string(x.depth) + " " +
           ids(x.path);
    for (const oracle::reach::Step& s : x.steps) {
      out += render_step(s.from_id, s.to_id, s.edge_source, s.edge_target, s.label, s.weight, s.metadata);
    }
    out += "\n";
  }
  return out;
}

// Ours, read only through its views. A result whose path does not sit where
// the previous one ended, or a shared list longer than the paths, renders as
// a fault: a view must never reach into another result's entries.
std::string render(const ReachabilityReport& r) {
  std::string out = render_report_head(r);
  uint64_t next = 0;
  for (const ReachabilityResult& x : r.results) {
    if (x.path_at != next) out += "path at " + std::to_string(x.path_at) + " after " + std::to_string(next) + "!";
    next = x.path_at + x.depth + 1;
    out += std::to_string(x.source_id) + "->" + std::to_string(x.target_id) + "@" + std::to_string(x.depth) + " " +
           ids(r.path(x));
    for (uint64_t i = 0; i < x.depth; ++i) {
      const ReachabilityStep s = r.step(x, i);
      out += render_step(s.from_id, s.to_id, s.edge_source, s.edge_target, s.label, s.weight, s.metadata);
    }
    out += "\n";
  }
  if (r.path_nodes.size() != next) {
    out += "shared lists of " + std::to_string(r.path_nodes.size()) + "!";
  }
  return out;
}

std::string render(const ExpansionOutcome& r) {
  std::ostringstream o;
  o << "v" << r.visited_nodes << " e" << r.examined_edges << ":";
  for (const ExpansionHit& h : r.hits) o << " " << h.node_id << "/" << h.source_id << "@" << h.depth;
  return o.str();
}

std::string render(const std::vector<ExpansionOutcome>& rs) {
  std::string out;
  for (const auto& r : rs) out += render(r) + "\n";
  return out;
}

std::string render(const std::vector<PathRow>& rows) {
  std::ostringstream o;
  for (const PathRow& r : rows) {
    o << r.node_id << " " << ids(r.path) << " d" << r.depth << " c" << r.path_count << " s" << bits(r.score) << " "
      << ids(r.source_ids) << " " << (r.named_value ? r.named_value->name + "=" + json_dump(r.named_value->value) : "-")
      << "\n";
  }
  return o.str();
}

std::string render(const std::vector<NodeId>& v) { return ids(v); }
std::string render(std::string text) { return text; }

std::string render(const GraphWorkspace& ws) {
  std::ostringstream o;
  o << "x" << ws.examined_edges() << " ok" << ws.weights_finite_nonnegative() << " " << ids(ws.ids()) << "\n";
  for (GraphWorkspace::Index i = 0; i < ws.size(); ++i) {
    o << i << ": " << ids(ws.out(i)) << " w";
    for (double w : ws.out_weights(i)) o << bits(w + 0.0) << ",";  // the sign of a zero is never read
    o << " in" << ids(ws.in(i)) << " u" << ids(ws.undirected(i)) << "\n";
  }
  return o.str();
}

std::string render(const oracle::workspace::Arrays& ws) {
  std::ostringstream o;
  o << "x" << ws.examined << " ok" << ws.weights_ok << " " << ids(ws.ids) << "\n";
  for (size_t i = 0; i < ws.ids.size(); ++i) {
    o << i << ": " << ids(ws.out[i]) << " w";
    for (double w : ws.out_weight[i]) o << bits(w + 0.0) << ",";
    o << " in" << ids(ws.in[i]) << " u" << ids(ws.und[i]) << "\n";
  }
  return o.str();
}

template <class E>
std::string render_lists(const subset_detail::Lists<E>& lists, uint64_t examined) {
  std::ostringstream o;
  o << "x" << examined << ":";
  for (size_t i = 0; i + 1 < lists.start.size(); ++i) {
    o << " [";
    for (const E& e : lists.of(i)) {
      if constexpr (std::is_same_v<E, subset_detail::Index>) {
        o << e << ",";
      } else {
        o << e.first << "=" << bits(e.second) << ",";
      }
    }
    o << "]";
  }
  return o.str();
}

std::string render(const LeidenResult& r) {
  std::ostringstream o;
  o << r.num_clusters << ":";
  for (const auto& c : r.communities) o << " " << ids(c);
  return o.str();
}

std::string render(const std::vector<SearchHit>& hits) {
  std::ostringstream o;
  for (const SearchHit& h : hits) o << h.id << "=" << bits(h.score) << "," << json_dump(h.payload) << " ";
  return o.str();
}

// The result of `f` as text, or its error's kind and message.
// An as-reached outcome in the ordered form's hit order (by depth, then id).
ExpansionOutcome by_depth_then_id(ExpansionOutcome o) {
  std::sort(o.hits.begin(), o.hits.end(), [](const ExpansionHit& a, const ExpansionHit& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.node_id < b.node_id;
  });
  return o;
}
std::vector<ExpansionOutcome> by_depth_then_id(std::vector<ExpansionOutcome> os) {
  for (ExpansionOutcome& o : os) o = by_depth_then_id(std::move(o));
  return os;
}

template <class F>
std::string outcome(F&& f) {
  try {
    return render(f());
  } catch (const DatabaseError& e) {
    return "error " + std::to_string(static_cast<int>(e.kind())) + ": " + e.message();
  }
}

// ---- random graphs and writes ------------------------------------------------------------

const std::vector<std::string> kLabels = {"a", "b", "", "inhibition", "long label"};
// Labels only writes bring, after the view was built: their ids then do not
// follow byte order.
const std::vector<std::string> kLateLabels = {"0", "aa", "c", "zz"};
const std::vector<float> kWeights = {1.0f, 0.5f, 2.0f, -1.0f, 0.0f, -0.0f, 0.3f, 7.25f, -0.3f, 1e-3f};

class World {
 public:
  World(uint64_t seed, bool sparse) : rng_(seed), sparse_(sparse) {
    const size_t n = pick(12, 40);
    for (size_t i = 0; i < n; ++i) insert_new();
    const size_t m = n * pick(1, 4);
    for (size_t i = 0; i < m; ++i) random_edge();
  }

  MemTable<float>& store() { return store_; }
  std::mt19937_64& rng() { return rng_; }
  size_t pick(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= static_cast<size_t>(percent); }

  std::vector<NodeId> live() const { return store_.sorted_node_ids(); }
  NodeId any_live() {
    const std::vector<NodeId> l = live();
    return l.empty() ? 1 : l[pick(0, l.size() - 1)];
  }
  // Mostly live ids, now and then one that is no node.
  NodeId any_id() { return chance(8) ? kAbsent : any_live(); }
  const std::string& any_label() {
    if (chance(15)) return kLateLabels[pick(0, kLateLabels.size() - 1)];
    return kLabels[pick(0, kLabels.size() - 1)];
  }

  void insert_new() {
    next_ = sparse_ ? next_ + pick(1, 1u << 20) : next_ + 1;
    store_.insert_node(next_, std::vector<float>{0.0f}, Json::object());
  }

  void random_edge() {
    if (store_.node_count() == 0) return;
    const NodeId a = any_live();
    const NodeId b = chance(10) ? a : any_live();
    const Json meta = chance(15) ? Json{{"k", pick(0, 9)}} : Json();
    store_.add_edge(a, b, any_label(), kWeights[pick(0, kWeights.size() - 1)], meta);
    if (chance(25)) store_.add_edge(a, b, any_label(), kWeights[pick(0, kWeights.size() - 1)], nullptr);
  }

  // One random write of any kind.
  void random_write() {
    switch (pick(0, 7)) {
      case 0:
        random_edge();
        break;
      case 1: {
        const NodeId a = any_live();
        store_.add_edge(a, chance(20) ? a : any_live(), kLateLabels[pick(0, kLateLabels.size() - 1)],
                        kWeights[pick(0, kWeights.size() - 1)], chance(30) ? Json{{"late", 1}} : Json());
        break;
      }
      case 2: {  // the same edge again: weight or metadata changed in place
        const NodeId a = any_live();
        if (const EdgeList* list = store_.out_edges(a); list && !list->empty()) {
          const EdgeRecord e = (*list)[pick(0, list->size() - 1)];
          if (store_.contains_node(e.target)) {
            store_.add_edge(a, e.target, e.label, kWeights[pick(0, kWeights.size() - 1)],
                            chance(50) ? Json() : Json{{"v", 1}});
          }
        }
        break;
      }
      case 3: {
        const NodeId a = any_live();
        if (const EdgeList* list = store_.out_edges(a); list && !list->empty()) {
          const EdgeRecord e = (*list)[pick(0, list->size() - 1)];
          store_.remove_edge_label(a, e.target, e.label);
        }
        break;
      }
      case 4:
        store_.remove_edges_between(any_live(), any_live());
        break;
      case 5:
        if (store_.node_count() > 4) {
          const NodeId id = any_live();
          store_.delete_node(id);
          deleted_.push_back(id);
        }
        break;
      case 6:  // a deleted id comes back (below the largest id: a rebuild)
        if (!deleted_.empty()) {
          const NodeId id = deleted_.back();
          deleted_.pop_back();
          store_.insert_node(id, std::vector<float>{0.0f}, Json::object());
          for (size_t i = pick(0, 2); i > 0; --i) store_.add_edge(id, any_live(), any_label(), 1.0f, nullptr);
        }
        break;
      default:  // a new node above every id, linked both ways
        insert_new();
        store_.add_edge(next_, any_live(), any_label(), 1.5f, nullptr);
        store_.add_edge(any_live(), next_, any_label(), 0.25f, Json{{"new", true}});
        break;
    }
  }

  // Records no write can make: an edge to an id that is no node (its label
  // in no directory), a list of a source that is no node, and damage to the
  // incoming index (a listed source without a record, a record's source left
  // out). The view is dropped so that the next read sees them.
  void plant_damage() {
    auto& out = const_cast<HashMap<NodeId, EdgeList>&>(store_.out_edge_map());
    auto& incoming = const_cast<HashMap<NodeId, SourceList>&>(store_.incoming_index());
    const NodeId a = any_live();
    out[a].push_back(EdgeRecord{"gone", nullptr, kDangling, 0.75f});
    out[kGhostSource].push_back(EdgeRecord{"a", nullptr, any_live(), 1.0f});
    incoming[any_live()].push_back(kGhostListed);
    const NodeId t = any_live();
    if (auto it = incoming.find(t); it != incoming.end() && !it->second.empty()) it->second.erase(it->second.begin());
    store_.invalidate_flat_adjacency();
  }

  static constexpr NodeId kAbsent = 987654321987ull;
  static constexpr NodeId kDangling = 555555555555ull;
  static constexpr NodeId kGhostSource = 444444444444ull;
  static constexpr NodeId kGhostListed = 333333333333ull;

 private:
  MemTable<float> store_{1};
  std::mt19937_64 rng_;
  bool sparse_;
  NodeId next_ = 0;
  std::vector<NodeId> deleted_;
};

TraversalRequest random_request(World& w) {
  TraversalRequest r;
  switch (w.pick(0, 3)) {
    case 0:
      r.labels = std::nullopt;
      break;
    case 1:
      r.labels = std::vector<std::string>{};
      break;
    case 2:
      r.labels = std::vector<std::string>{w.any_label()};
      break;
    default:
      r.labels = std::vector<std::string>{w.any_label(), "gone", "no such label"};
      break;
  }
  r.min_depth = w.pick(0, 2);
  r.max_depth = r.min_depth + w.pick(0, 3);
  const bool tight = w.chance(40);
  auto budget = [&] { return tight ? w.pick(1, 12) : 1000000; };
  r.max_visited_nodes = budget();
  r.max_results = budget();
  r.max_edges = budget();
  r.max_frontier = budget();
  r.allow_partial = w.chance(50);
  r.direction = static_cast<TraversalDirection>(w.pick(0, 2));
  return r;
}

PathBudgets random_budgets(World& w) {
  const bool tight = w.chance(40);
  auto budget = [&] { return tight ? w.pick(1, 30) : 1000000; };
  return PathBudgets{budget(), budget(), budget(), w.pick(1, 6)};
}

// ---- the comparisons -------------------------------------------------------------------------

void compare_traversals(World& w, QueryThreadPool& pool) {
  const MemTable<float>& s = w.store();
  for (int k = 0; k < 25; ++k) {
    const NodeId start = w.any_id();
    const TraversalRequest r = random_request(w);
    const uint64_t limit = w.chance(20) ? w.pick(16, 400) : kReachabilityReportByteLimit;
    SCOPED_TRACE("start " + std::to_string(start));
    EXPECT_EQ(outcome([&] { return reachability_traverse(s, start, r, limit); }),
              outcome([&] { return oracle::reach::reachability_traverse(s, start, r, limit); }));
    EXPECT_EQ(outcome([&] { return collect_neighbour_ids(s, start, r); }),
              outcome([&] { return oracle::reach::collect_neighbour_ids(s, start, r); }));
    EXPECT_EQ(outcome([&] { return expand_from_source(s, r, start); }),
              outcome([&] { return oracle::expand::expand_from_source(s, r, start); }));
    EXPECT_EQ(outcome([&] { return pool.run([&] { return expand_from_source_parallel(pool, s, r, start); }); }),
              outcome([&] { return oracle::expand::expand_from_source_parallel(pool, s, r, start); }));
    const std::vector<NodeId> sources = {start, w.any_id(), w.any_live(), start};
    const std::string multi = outcome([&] { return oracle::expand::expand_sources_parallel(pool, sources, s, r); });
    EXPECT_EQ(outcome([&] { return expand_sources_parallel(pool, sources, s, r); }), multi);
    EXPECT_EQ(outcome([&] {
                return by_depth_then_id(expand_sources_parallel(pool, sources, s, r, ExpansionHitOrder::AsReached));
              }),
              multi);
    EXPECT_EQ(outcome([&] { return by_depth_then_id(expand_from_source(s, r, start, ExpansionHitOrder::AsReached)); }),
              outcome([&] { return oracle::expand::expand_from_source(s, r, start); }));
    const uint64_t depth = w.pick(0, 4);
    EXPECT_EQ(outcome([&] { return neighbors_within(s, start, depth, r.labels); }),
              outcome([&] { return oracle::neighbors_within(s, start, depth, r.labels); }));
  }
}

void compare_paths(World& w) {
  const MemTable<float>& s = w.store();
  for (int k = 0; k < 12; ++k) {
    std::vector<PathSource> sources;
    for (size_t i = w.pick(0, 3); i > 0; --i) sources.push_back({w.any_id(), std::nullopt});
    if (w.chance(30) && !sources.empty()) sources[0].named_value = NamedValue{"n", Json(1)};
    std::vector<NodeId> targets;
    for (size_t i = w.pick(0, 3); i > 0; --i) targets.push_back(w.any_id());
    const PathBudgets budgets = random_budgets(w);

    BatchShortestPathsStage shortest{targets, std::nullopt};
    if (w.chance(40)) shortest.label = w.chance(80) ? w.any_label() : "no such label";
    EXPECT_EQ(outcome([&] { return batch_shortest_paths(s, shortest, sources, budgets); }),
              outcome([&] { return oracle::shortest::batch_shortest_paths(s, shortest, sources, budgets); }));

    BoundedAllPathsStage all;
    all.targets = targets;
    if (w.chance(40)) {
      all.labels = std::vector<std::string>{};
      for (size_t i = w.pick(0, 3); i > 0; --i) all.labels->push_back(w.any_label());
    }
    all.max_hops = w.pick(0, 4);
    all.max_paths = w.pick(0, 5);
    for (size_t i = w.pick(0, 2); i > 0; --i) all.avoid.insert(w.any_id());
    all.aggregate = static_cast<PathAggregate>(w.pick(0, 2));
    EXPECT_EQ(outcome([&] { return bounded_all_paths(s, all, sources, budgets); }),
              outcome([&] { return oracle::allpaths::bounded_all_paths(s, all, sources, budgets); }));
  }
}

void compare_workspaces_and_subsets(World& w, QueryThreadPool& pool) {
  const MemTable<float>& s = w.store();
  for (int k = 0; k < 6; ++k) {
    std::vector<NodeId> nodes = w.live();
    if (k % 2 == 1) {
      std::vector<NodeId> some;
      for (NodeId id : nodes) {
        if (w.chance(60)) some.push_back(id);
      }
      some.push_back(World::kAbsent);
      some.push_back(World::kDangling);
      std::sort(some.begin(), some.end());
      nodes = some;
    }
    std::optional<std::string> label;
    if (w.chance(40)) label = w.chance(80) ? w.any_label() : "no such label";
    const std::optional<std::string_view> label_view = label ? std::optional<std::string_view>(*label) : std::nullopt;
    const uint64_t max_edges = w.chance(30) ? w.pick(0, 60) : test::kNoLimit;
    const uint64_t temp = w.chance(30) ? w.pick(0, 4000) : test::kNoLimit;
    EXPECT_EQ(outcome([&] { return build_graph_workspace(s, nodes, label_view, max_edges, temp); }),
              outcome([&] { return oracle::workspace::build(s, nodes, label_view, max_edges, temp); }));

    const SubsetInput input{s, max_edges, nodes, label_view};
    for (bool parallel : {false, true}) {
      auto in_pool = [&](auto&& f) { return parallel ? pool.run(f) : f(); };
      auto out_lists = [&](auto gather) {
        return in_pool([&] {
          const auto g = gather(input, parallel, GraphError::PageRankEdgeBudget);
          return render_lists(g.out, g.examined);
        });
      };
      EXPECT_EQ(outcome([&] { return out_lists(subset_detail::gather_out_lists); }),
                outcome([&] { return out_lists(oracle::gather::gather_out_lists); }));
      EXPECT_EQ(outcome([&] { return out_lists(subset_detail::gather_weighted_lists); }),
                outcome([&] { return out_lists(oracle::gather::gather_weighted_lists); }));
    }
  }
}

void compare_communities_and_activation(World& w) {
  const MemTable<float>& s = w.store();
  const LeidenConfig config{w.pick(1, 3), w.pick(0, 6)};
  EXPECT_EQ(outcome([&] { return leiden_communities(leiden_input(s), config); }),
            outcome([&] { return leiden_communities(oracle::leiden_graph(s), config); }));

  for (int k = 0; k < 8; ++k) {
    std::vector<SearchHit> hits;
    for (size_t i = w.pick(1, 4); i > 0; --i) {
      hits.push_back({w.any_live(), static_cast<float>(w.pick(0, 10)) * 0.25f, Json("seed")});
    }
    std::optional<std::vector<std::string>> labels;
    if (w.chance(40)) labels = std::vector<std::string>{w.any_label(), "inhibition"};
    std::optional<std::span<const std::string>> label_span;
    if (labels) label_span = std::span<const std::string>(*labels);
    const uint64_t depth = w.pick(0, 3);
    const float alpha = w.chance(50) ? 0.0f : 0.15f;
    const bool damping = w.chance(50);
    const uint64_t max_frontier = w.chance(30) ? w.pick(1, 4) : 0;
    const uint64_t max_edges = w.chance(30) ? w.pick(1, 3) : 0;
    const float min_weight = w.chance(30) ? 0.4f : 0.0f;
    const auto direction = static_cast<uint8_t>(w.pick(0, 2));
    EXPECT_EQ(outcome([&] {
                return sa_ppr_expand(s, hits, depth, alpha, damping, max_frontier, false, std::nullopt, label_span,
                                     max_edges, min_weight, direction);
              }),
              outcome([&] {
                return oracle::spreading::sa_ppr_expand(s, hits, depth, alpha, damping, max_frontier, false,
                                                        std::nullopt, label_span, max_edges, min_weight, direction);
              }));
  }
}

// The view itself against the store's maps: per node id its out records
// (target, label, weight, metadata or not, position) and in records
// (source, label, weight) as sorted sets, and the source-only list.
void compare_view(const MemTableBase& s) {
  const FlatAdjacency& view = s.flat_adjacency();
  for (FlatAdjacency::Index i = 0; i < view.size(); ++i) {
    const NodeId id = view.id(i);
    ASSERT_EQ(view.find(id), i);
    ASSERT_EQ(view.live(i), s.contains_node(id)) << id;
    std::vector<std::string> want, got;
    if (const EdgeList* list = s.out_edges(id)) {
      for (size_t k = 0; k < list->size(); ++k) {
        const EdgeRecord& e = (*list)[k];
        want.push_back(std::to_string(e.target) + "|" + e.label + "|" + bits(e.weight) + "|" +
                       std::to_string(!e.metadata.is_null()) + "|" + std::to_string(k));
      }
    }
    for (size_t k = 0; k < view.out_nodes(i).size(); ++k) {
      const uint32_t word = view.out_labels(i)[k];
      got.push_back(std::to_string(view.id(view.out_nodes(i)[k])) + "|" +
                    std::string(view.label_text(word & FlatAdjacency::kLabelMask)) + "|" + bits(view.out_weights(i)[k]) +
                    "|" + std::to_string((word & FlatAdjacency::kMetadataBit) != 0) + "|" +
                    std::to_string(view.out_positions(i)[k]));
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "out of " << id;
    want.clear();
    got.clear();
    std::vector<NodeId> only;
    std::vector<NodeId> listed(s.incoming_sources(id).begin(), s.incoming_sources(id).end());
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    for (NodeId source : listed) {
      bool any = false;
      if (const EdgeList* list = s.out_edges(source)) {
        for (const EdgeRecord& e : *list) {
          if (e.target != id) continue;
          any = true;
          want.push_back(std::to_string(source) + "|" + e.label + "|" + bits(e.weight));
        }
      }
      if (!any) only.push_back(source);
    }
    for (size_t k = 0; k < view.in_nodes(i).size(); ++k) {
      got.push_back(std::to_string(view.id(view.in_nodes(i)[k])) + "|" +
                    std::string(view.label_text(view.in_labels(i)[k] & FlatAdjacency::kLabelMask)) + "|" +
                    bits(view.in_weights(i)[k]));
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "in of " << id;
    std::vector<NodeId> got_only;
    for (FlatAdjacency::Index x : view.source_only(i)) got_only.push_back(view.id(x));
    ASSERT_EQ(got_only, only) << "source-only of " << id;
  }
}

void compare_all(World& w, QueryThreadPool& pool) {
  compare_view(w.store());
  if (::testing::Test::HasFatalFailure()) return;
  compare_traversals(w, pool);
  compare_paths(w);
  compare_workspaces_and_subsets(w, pool);
  compare_communities_and_activation(w);
}

TEST(FlatAdjacencyProperty, EveryKernelMatchesTheHashMapReadsAcrossWrites) {
  auto pool = query_thread_pool(4);
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    World w(seed, /*sparse=*/seed % 3 == 0);
    SCOPED_TRACE("seed " + std::to_string(seed));
    if (seed % 4 == 0) w.plant_damage();
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      compare_all(w, *pool);
      if (::testing::Test::HasFailure()) return;
      for (size_t i = w.pick(1, 5); i > 0; --i) w.random_write();
    }
  }
}

// Patches append the lists they derive again behind the arrays and copy
// every node's entries into fresh arrays once the left-behind room outweighs
// the entries in use. Many rounds of small writes (new labels, metadata,
// weights, parallel edges) each patch the view; after each the view must
// still match the store entry for entry, on both sides, before and after
// the arrays were copied (the view's heap shrinks when they are).
TEST(FlatAdjacencyProperty, PatchedViewsMatchTheStoreThroughCompaction) {
  MemTable<float> store(1);
  std::mt19937_64 rng(71);
  constexpr NodeId kNodes = 8000;
  for (NodeId id = 1; id <= kNodes; ++id) store.insert_node(id, std::vector<float>{0.0f}, Json::object());
  for (NodeId a = 1; a <= kNodes; ++a) {
    for (int k = 0; k < 10; ++k) store.add_edge(a, rng() % kNodes + 1, k % 2 ? "a" : "b", 1.0f + k, nullptr);
  }
  compare_view(store);
  if (::testing::Test::HasFatalFailure()) return;
  const uint64_t built_refreshes = store.flat_adjacency().refresh_count();
  bool shrank = false;
  uint64_t bytes = store.flat_adjacency_bytes();
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int w = 0; w < 300; ++w) {
      const NodeId a = rng() % kNodes + 1;
      const NodeId b = rng() % kNodes + 1;
      const std::string label = "late" + std::to_string(rng() % 7);
      const float weight = static_cast<float>(rng() % 100) / 8.0f;
      store.add_edge(a, b, label, weight, rng() % 3 == 0 ? Json{{"k", round}} : Json());
    }
    const FlatAdjacency& view = store.flat_adjacency();
    // Patched, not built again: every round's work stays under the limits.
    ASSERT_EQ(view.refresh_count(), built_refreshes + static_cast<uint64_t>(round) + 1);
    compare_view(store);
    if (::testing::Test::HasFatalFailure()) return;
    const uint64_t now = store.flat_adjacency_bytes();
    shrank = shrank || now < bytes;
    bytes = now;
  }
  EXPECT_TRUE(shrank) << "the arrays were never copied afresh";
}

// A hub whose level is wide enough for the level-parallel form to split it
// among threads, patched by writes between the calls.
TEST(FlatAdjacencyProperty, WideLevelsSplitAmongThreadsMatch) {
  auto pool = query_thread_pool(4);
  MemTable<float> s(1);
  std::mt19937_64 rng(7);
  const NodeId n = 3000;
  for (NodeId id = 1; id <= n; ++id) s.insert_node(id, std::vector<float>{0.0f}, Json::object());
  for (NodeId id = 2; id <= n; ++id) s.add_edge(1, id, id % 3 == 0 ? "a" : "b", 1.0f, nullptr);
  for (int i = 0; i < 6000; ++i) s.add_edge(2 + rng() % (n - 1), 1 + rng() % n, rng() % 2 ? "a" : "b", 1.0f, nullptr);
  for (int round = 0; round < 4; ++round) {
    for (auto direction : {TraversalDirection::Outgoing, TraversalDirection::Both}) {
      TraversalRequest r;
      r.direction = direction;
      r.min_depth = 1;
      r.max_depth = 3;
      r.max_visited_nodes = r.max_results = r.max_edges = r.max_frontier = 1000000;
      if (round == 2) r.labels = std::vector<std::string>{"a"};
      if (round == 3) r.max_frontier = 2000;  // the wide level fails its frontier budget
      EXPECT_EQ(outcome([&] { return pool->run([&] { return expand_from_source_parallel(*pool, s, r, 1); }); }),
                outcome([&] { return oracle::expand::expand_from_source_parallel(*pool, s, r, 1); }));
      EXPECT_EQ(outcome([&] { return expand_from_source(s, r, 1); }),
                outcome([&] { return oracle::expand::expand_from_source(s, r, 1); }));
    }
    s.add_edge(n, n - 1, "a", 2.0f, nullptr);
    s.delete_node(5 + round);
    s.insert_node(n + 1 + round, std::vector<float>{0.0f}, Json::object());
    s.add_edge(1, n + 1 + round, "a", 1.0f, nullptr);
  }
}

// Cuts one budget of `r` (or none) down to a random size below `most`
// (three times that for edges), so that some searches stop on it.
void cut_one_budget(TraversalRequest& r, std::mt19937_64& rng, uint64_t most) {
  const uint64_t low = 1 + rng() % most;
  switch (rng() % 6) {
    case 0: r.max_visited_nodes = low; break;
    case 1: r.max_edges = low * 3; break;
    case 2: r.max_results = low; break;
    case 3: r.max_frontier = low; break;
    default: break;
  }
}

// Expansion through hubs: levels of thousands of nodes (long runs to put in
// id order), sparse ids inserted shuffled, self loops, parallel edges under
// two labels, deleted nodes (dangling edges), and budgets from unbounded
// down to values that stop a search inside a wide level. Every form, both
// hit orders and every pool size against the kernels as they were.
TEST(FlatAdjacencyProperty, ExpansionThroughHubsMatches) {
  std::mt19937_64 rng(909);
  MemTable<float> s(1);
  constexpr size_t kNodes = 6000;
  std::vector<NodeId> ids;
  for (size_t i = 0; i < kNodes; ++i) ids.push_back(7 + 5 * i);
  std::vector<NodeId> shuffled = ids;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (NodeId id : shuffled) s.insert_node(id, std::vector<float>{0.0f}, Json::object());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Skewed toward the low ids: those become the in-hubs.
  auto skewed = [&] {
    const double u = unit(rng);
    return ids[static_cast<size_t>(u * u * u * kNodes)];
  };
  for (NodeId a : ids) {
    for (uint64_t k = rng() % 5; k > 0; --k) {
      const NodeId b = rng() % 25 == 0 ? a : skewed();
      s.add_edge(a, b, rng() % 3 == 0 ? "b" : "a", 1.0f, nullptr);
      if (rng() % 6 == 0) s.add_edge(a, b, rng() % 2 == 0 ? "b" : "a", 2.0f, nullptr);
    }
  }
  // Out-hubs: a few nodes with thousands of targets.
  for (size_t h = 0; h < 4; ++h) {
    for (uint64_t k = 1500 + rng() % 1500; k > 0; --k) s.add_edge(ids[h * 97], ids[rng() % kNodes], "a", 1.0f, nullptr);
  }
  for (int k = 0; k < 60; ++k) {
    const NodeId id = ids[500 + rng() % (kNodes - 500)];
    if (s.contains_node(id)) s.delete_node(id);
  }
  {
    TraversalRequest wide;
    wide.max_depth = 2;
    wide.max_visited_nodes = wide.max_results = wide.max_edges = wide.max_frontier = 1000000;
    ASSERT_GT(expand_from_source(s, wide, ids[0]).hits.size(), 2000u);  // the fixture has wide levels
  }
  size_t failed = 0, passed = 0;
  const std::vector<NodeId> live = s.sorted_node_ids();
  const std::vector<std::optional<std::vector<std::string>>> label_sets = {std::nullopt,
                                                                           std::vector<std::string>{"a"}};
  for (int q = 0; q < 40; ++q) {
    TraversalRequest r;
    r.direction = static_cast<TraversalDirection>(q % 3);
    r.labels = label_sets[(q / 3) % 2];
    r.min_depth = rng() % 3;
    r.max_depth = r.min_depth + rng() % 3;
    r.max_visited_nodes = r.max_results = r.max_edges = r.max_frontier = 1000000;
    cut_one_budget(r, rng, 4000);
    std::vector<NodeId> sources = {ids[(q % 4) * 97], live[rng() % live.size()], ids[0], live[rng() % live.size()]};
    if (q % 10 == 9) sources.push_back(ids[kNodes - 1] + 1);  // not a node
    SCOPED_TRACE("query " + std::to_string(q));
    for (const NodeId start : {sources[0], sources[1]}) {
      const std::string serial = outcome([&] { return oracle::expand::expand_from_source(s, r, start); });
      (serial.starts_with("error") ? failed : passed) += 1;
      EXPECT_EQ(outcome([&] { return expand_from_source(s, r, start); }), serial);
      EXPECT_EQ(outcome([&] {
                  return by_depth_then_id(expand_from_source(s, r, start, ExpansionHitOrder::AsReached));
                }),
                serial);
    }
    for (uint64_t threads : {1u, 2u, 8u}) {
      auto pool = query_thread_pool(threads);
      const std::string multi =
          outcome([&] { return oracle::expand::expand_sources_parallel(*pool, sources, s, r); });
      EXPECT_EQ(outcome([&] { return expand_sources_parallel(*pool, sources, s, r); }), multi) << threads;
      EXPECT_EQ(outcome([&] {
                  return by_depth_then_id(expand_sources_parallel(*pool, sources, s, r, ExpansionHitOrder::AsReached));
                }),
                multi)
          << threads;
    }
  }
  // The budgets both stop searches and let them finish.
  EXPECT_GT(failed, 5u);
  EXPECT_GT(passed, 5u);
}

// The ordered hits of every level size, on ids without gaps (from 1 and
// from a large first id, where a hit's id is its index plus the first) and
// on ids with gaps: levels short enough for insertion, levels of a few
// dozen to a thousand nodes and levels of thousands must all come out in
// id order, whichever way each is put in order, with the counters of the
// kernels as they were.
TEST(FlatAdjacencyProperty, ExpansionLevelsOfEverySizeMatch) {
  struct Layout {
    const char* name;
    NodeId first;
    NodeId stride;
  };
  for (const Layout& layout : {Layout{"from 1", 1, 1}, Layout{"from 2^40", NodeId{1} << 40, 1},
                               Layout{"stride 3", 4, 3}}) {
    SCOPED_TRACE(layout.name);
    std::mt19937_64 rng(4242);
    MemTable<float> s(1);
    constexpr size_t kNodes = 9000;
    std::vector<NodeId> ids;
    for (size_t i = 0; i < kNodes; ++i) ids.push_back(layout.first + layout.stride * i);
    for (NodeId id : ids) s.insert_node(id, std::vector<float>{0.0f}, Json::object());
    // Degrees from 0 to a few hundred (a few nodes of thousands), targets
    // anywhere: level sizes from one to most of the graph.
    for (size_t i = 0; i < kNodes; ++i) {
      const uint64_t roll = rng() % 100;
      const uint64_t degree = roll < 30 ? rng() % 3 : roll < 90 ? rng() % 12 : roll < 99 ? rng() % 300 : 2000;
      for (uint64_t k = 0; k < degree; ++k) s.add_edge(ids[i], ids[rng() % kNodes], "a", 1.0f, nullptr);
    }
    s.delete_node(ids[kNodes - 1]);  // a dangling target; its index stays in the view
    ASSERT_EQ(s.flat_adjacency().ids_contiguous(), layout.stride == 1);

    TraversalRequest r;
    r.max_visited_nodes = r.max_results = r.max_edges = r.max_frontier = 1000000;
    size_t short_levels = 0, middle_levels = 0, long_levels = 0;
    auto pool = query_thread_pool(4);
    std::vector<NodeId> sources;
    for (int q = 0; q < 60; ++q) {
      r.min_depth = q % 2;
      r.max_depth = 1 + q % 4;
      const NodeId start = ids[rng() % (kNodes - 1)];
      sources.push_back(start);
      const std::string expected = outcome([&] { return oracle::expand::expand_from_source(s, r, start); });
      ASSERT_EQ(outcome([&] { return expand_from_source(s, r, start); }), expected) << q;
      ASSERT_EQ(outcome([&] { return pool->run([&] { return expand_from_source_parallel(*pool, s, r, start); }); }),
                outcome([&] { return oracle::expand::expand_from_source_parallel(*pool, s, r, start); }))
          << q;
      std::map<uint64_t, size_t> level_sizes;
      for (const ExpansionHit& hit : expand_from_source(s, r, start).hits) ++level_sizes[hit.depth];
      for (const auto& [depth, size] : level_sizes) {
        (size < 24 ? short_levels : size < 1024 ? middle_levels : long_levels) += 1;
      }
    }
    EXPECT_EQ(outcome([&] { return expand_sources_parallel(*pool, sources, s, r); }),
              outcome([&] { return oracle::expand::expand_sources_parallel(*pool, sources, s, r); }));
    // The fixture reaches every way of putting a level in order.
    EXPECT_GT(short_levels, 0u);
    EXPECT_GT(middle_levels, 0u);
    EXPECT_GT(long_levels, 0u);
  }
}

// A graph of hubs: 5,000 sparse ids, skewed targets, self loops, parallel
// edges under one label and under two, metadata on some edges, three hubs
// of 1,000 to 2,000 out-edges, deleted nodes (dangling edges) and damaged
// lists (a record repeated under its own target and label). Returns the ids
// it inserted, deleted ones included.
std::vector<NodeId> build_hub_graph(MemTable<float>& s, std::mt19937_64& rng) {
  constexpr size_t kNodes = 5000;
  std::vector<NodeId> ids;
  for (size_t i = 0; i < kNodes; ++i) ids.push_back(11 + 3 * i);
  for (NodeId id : ids) s.insert_node(id, std::vector<float>{0.0f}, Json::object());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto skewed = [&] {
    const double u = unit(rng);
    return ids[static_cast<size_t>(u * u * u * kNodes)];
  };
  auto metadata = [&]() -> Json { return rng() % 7 == 0 ? Json{{"k", rng() % 5}} : Json(nullptr); };
  for (NodeId a : ids) {
    for (uint64_t k = rng() % 6; k > 0; --k) {
      const NodeId b = rng() % 30 == 0 ? a : skewed();
      const char* label = rng() % 3 == 0 ? "b" : "a";
      s.add_edge(a, b, label, 1.0f, metadata());
      if (rng() % 8 == 0) s.add_edge(a, b, label, 0.5f, metadata());
      if (rng() % 8 == 0) s.add_edge(a, b, rng() % 2 == 0 ? "b" : "a", 2.0f, metadata());
    }
  }
  for (size_t h = 0; h < 3; ++h) {
    for (uint64_t k = 1000 + rng() % 1000; k > 0; --k) s.add_edge(ids[h * 101], ids[rng() % kNodes], "a", 1.0f, nullptr);
  }
  for (int k = 0; k < 40; ++k) {
    const NodeId id = ids[400 + rng() % (kNodes - 400)];
    if (s.contains_node(id)) s.delete_node(id);
  }
  {
    // Damaged lists: a record repeated under its own (target, label), with
    // another weight and metadata; only the first may be taken, and the
    // repeat is no edge to examine.
    auto& out = const_cast<HashMap<NodeId, EdgeList>&>(s.out_edge_map());
    for (size_t h : {size_t{0}, size_t{101}, size_t{7}, size_t{300}}) {
      EdgeList& list = out[ids[h]];
      if (list.empty()) continue;
      EdgeRecord repeat = list.front();
      repeat.weight = 3.0f;
      repeat.metadata = Json{{"repeat", h}};
      list.push_back(repeat);
    }
    s.invalidate_flat_adjacency();
  }
  return ids;
}

// Searches with paths and plain neighbourhoods through hubs: depths with
// thousands of results (long runs to put in id order), every direction, and
// budgets from unbounded down to values that stop a search inside a wide
// depth.
TEST(FlatAdjacencyProperty, ReachabilityAndNeighbourhoodsThroughHubsMatch) {
  std::mt19937_64 rng(4242);
  MemTable<float> s(1);
  const std::vector<NodeId> ids = build_hub_graph(s, rng);
  const std::vector<NodeId> live = s.sorted_node_ids();
  const std::vector<std::optional<std::vector<std::string>>> label_sets = {
      std::nullopt, std::vector<std::string>{"a"}, std::vector<std::string>{}};
  size_t failed = 0, wide = 0;
  for (int q = 0; q < 36; ++q) {
    TraversalRequest r;
    r.direction = static_cast<TraversalDirection>(q % 3);
    r.labels = label_sets[(q / 3) % 3];
    r.min_depth = rng() % 3;
    r.max_depth = q % 4 == 0 ? UINT64_MAX : r.min_depth + rng() % 4;
    r.max_visited_nodes = r.max_results = r.max_edges = r.max_frontier = 1000000;
    r.allow_partial = rng() % 2 == 0;
    cut_one_budget(r, rng, 3000);
    const uint64_t limit = q % 9 == 8 ? 20000 + rng() % 200000 : kReachabilityReportByteLimit;
    SCOPED_TRACE("query " + std::to_string(q));
    for (const NodeId start : {ids[(q % 3) * 101], live[rng() % live.size()], ids[0]}) {
      const std::string expected =
          outcome([&] { return oracle::reach::reachability_traverse(s, start, r, limit); });
      failed += expected.starts_with("error");
      wide += std::count(expected.begin(), expected.end(), '\n') > 1000;
      EXPECT_EQ(outcome([&] { return reachability_traverse(s, start, r, limit); }), expected) << start;
      EXPECT_EQ(outcome([&] { return expand_reachability_tree(reachability_search(s, start, r, limit)); }), expected)
          << start;
      const uint64_t depth = q % 4 == 0 ? UINT64_MAX : r.max_depth;
      EXPECT_EQ(outcome([&] { return neighbors_within(s, start, depth, r.labels); }),
                outcome([&] { return oracle::neighbors_within(s, start, depth, r.labels); }))
          << start;
    }
  }
  // Some searches are cut by their budgets; some report thousands of nodes.
  EXPECT_GT(failed, 2u);
  EXPECT_GT(wide, 2u);
}

// A search marks the nodes it records in memory its thread keeps for the
// next search: one stopped by a budget error in the middle of a wide level,
// or cut short with a partial report, must leave nothing there that the next
// search (a whole-graph one, or a plain neighbourhood) would read.
TEST(FlatAdjacencyProperty, SearchesAfterAStoppedSearchMatch) {
  std::mt19937_64 rng(7171);
  MemTable<float> s(1);
  const std::vector<NodeId> ids = build_hub_graph(s, rng);
  TraversalRequest whole;
  whole.max_depth = UINT64_MAX;
  whole.max_visited_nodes = whole.max_results = whole.max_edges = whole.max_frontier = 1000000;
  const std::string expected =
      outcome([&] { return oracle::reach::reachability_traverse(s, ids[0], whole, kReachabilityReportByteLimit); });
  ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 1000);  // a wide search
  const std::string hood = outcome([&] { return oracle::neighbors_within(s, ids[0], 3, std::nullopt); });
  // Each reported depth from 0 to 2: the hops of a stopped search are
  // written by one pass over the visits up to a depth of 1 and by a walk
  // from the results beyond, both over a visit list the stop left short.
  for (int budget = 0; budget < 4; ++budget) {
    for (const bool partial : {false, true}) {
      for (const uint64_t min_depth : {0u, 1u, 2u}) {
        TraversalRequest cut = whole;
        uint64_t* const limits[] = {&cut.max_visited_nodes, &cut.max_results, &cut.max_edges, &cut.max_frontier};
        *limits[budget] = 700;
        cut.allow_partial = partial;
        cut.min_depth = min_depth;
        SCOPED_TRACE(::testing::Message() << "budget " << budget << " partial " << partial << " min_depth "
                                          << min_depth);
        const std::string stopped = outcome(
            [&] { return oracle::reach::reachability_traverse(s, ids[97], cut, kReachabilityReportByteLimit); });
        EXPECT_EQ(outcome([&] { return reachability_traverse(s, ids[97], cut); }), stopped);
        EXPECT_EQ(outcome([&] { return reachability_traverse(s, ids[0], whole); }), expected);
        EXPECT_EQ(outcome([&] { return reachability_traverse(s, ids[97], cut); }), stopped);
        EXPECT_EQ(outcome([&] { return neighbors_within(s, ids[0], 3, std::nullopt); }), hood);
      }
    }
  }
}

// A thread keeps the lists of its searches and the path starts of its
// reports for the next call: a search of a smaller graph, or of fewer depths,
// after a larger one (and the other way round) must read nothing the one
// before left, on one thread and on several at once.
TEST(FlatAdjacencyProperty, SearchesAfterOtherGraphsAndOnThreadsMatch) {
  std::mt19937_64 rng(5151);
  MemTable<float> hubs(1);
  const std::vector<NodeId> ids = build_hub_graph(hubs, rng);
  test::TestGraph small;
  for (NodeId a = 1; a <= 40; ++a) {
    small.edge(a, 1 + (a * 7) % 40, "a", 1.0f, a % 5 == 0 ? Json{{"n", a}} : Json(nullptr));
    small.edge(a, 1 + (a * 13) % 40, a % 3 == 0 ? "b" : "a", 2.0f);
  }
  struct Case {
    const MemTableBase* store;
    NodeId start;
    TraversalRequest request;
    std::string expected;
  };
  std::vector<Case> cases;
  for (int q = 0; q < 12; ++q) {
    TraversalRequest r;
    r.direction = static_cast<TraversalDirection>(q % 3);
    r.min_depth = q % 4;
    r.max_depth = q % 2 == 0 ? UINT64_MAX : r.min_depth + 2;
    r.max_visited_nodes = r.max_results = r.max_edges = r.max_frontier = 1000000;
    cases.push_back({&hubs, ids[(q % 3) * 101], r, {}});
    cases.push_back({&small.store, static_cast<NodeId>(1 + q), r, {}});
  }
  for (Case& c : cases) {
    c.expected = outcome([&] { return oracle::reach::reachability_traverse(*c.store, c.start, c.request,
                                                                          kReachabilityReportByteLimit); });
  }
  // Every case after every other on one thread: large then small, small
  // then large, deep then shallow.
  for (size_t round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "start " << c.start << " min " << c.request.min_depth);
      EXPECT_EQ(outcome([&] { return reachability_traverse(*c.store, c.start, c.request); }), c.expected);
      EXPECT_EQ(outcome([&] { return expand_reachability_tree(reachability_search(*c.store, c.start, c.request)); }),
                c.expected);
    }
    std::reverse(cases.begin(), cases.end());
  }
  // Threads each going through the cases in their own order, at once.
  std::atomic<size_t> mismatches{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < cases.size() * 2; ++i) {
        const Case& c = cases[(i * (2 * t + 1) + t) % cases.size()];
        if (outcome([&] { return reachability_traverse(*c.store, c.start, c.request); }) != c.expected) ++mismatches;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0u);
}

// A search sizes its list of visits once, for the most nodes it may record:
// the visited budget or the node count, whichever is smaller. Budgets just
// below, at and above the count a whole search records, on a graph every
// node of which is reachable (the list then fills to its last entry) and
// on the hub graph, must report and fail exactly as the reference does.
TEST(FlatAdjacencyProperty, VisitedBudgetsAroundTheRecordedCountMatch) {
  std::mt19937_64 rng(6161);
  MemTable<float> hubs(1);
  const std::vector<NodeId> ids = build_hub_graph(hubs, rng);
  test::TestGraph ring;  // 30 nodes on a cycle with chords: all reachable either way
  for (NodeId a = 1; a <= 30; ++a) {
    ring.edge(a, 1 + a % 30, "a", 1.0f);
    ring.edge(a, 1 + (a * 11) % 30, a % 4 == 0 ? "b" : "a", 0.5f, a % 6 == 0 ? Json{{"n", a}} : Json(nullptr));
  }
  struct Case {
    const MemTableBase* store;
    NodeId start;
  };
  for (const Case& c : {Case{&ring.store, 7}, Case{&hubs, ids[0]}}) {
    for (int dir = 0; dir < 3; ++dir) {
      TraversalRequest whole;
      whole.direction = static_cast<TraversalDirection>(dir);
      whole.max_depth = UINT64_MAX;
      whole.max_visited_nodes = whole.max_results = whole.max_edges = whole.max_frontier = 1000000;
      const uint64_t recorded = reachability_traverse(*c.store, c.start, whole).visited_nodes;
      ASSERT_GT(recorded, 20u);
      for (const uint64_t budget : {uint64_t{1}, recorded - 1, recorded, recorded + 1, uint64_t{1000000}}) {
        for (const bool partial : {false, true}) {
          TraversalRequest r = whole;
          r.max_visited_nodes = budget;
          r.allow_partial = partial;
          SCOPED_TRACE(::testing::Message() << "start " << c.start << " direction " << dir << " budget " << budget
                                            << " partial " << partial);
          EXPECT_EQ(outcome([&] { return reachability_traverse(*c.store, c.start, r); }),
                    outcome([&] {
                      return oracle::reach::reachability_traverse(*c.store, c.start, r, kReachabilityReportByteLimit);
                    }));
        }
      }
    }
  }
}

// Shortest paths through hubs: levels of hundreds of nodes and neighbour
// lists of thousands, read both ways (the backward search walks in-edges),
// parallel edges and self loops, under every label or one, and budgets from
// unbounded down to values that stop a search inside a wide level.
TEST(FlatAdjacencyProperty, ShortestPathsThroughHubsMatch) {
  std::mt19937_64 rng(5151);
  MemTable<float> s(1);
  const std::vector<NodeId> ids = build_hub_graph(s, rng);
  const std::vector<NodeId> live = s.sorted_node_ids();
  const std::vector<std::optional<std::string>> labels = {std::nullopt, "a", std::nullopt, "b"};
  size_t failed = 0, long_paths = 0;
  for (int q = 0; q < 40; ++q) {
    std::vector<PathSource> sources = {{ids[(q % 3) * 101], std::nullopt}, {live[rng() % live.size()], std::nullopt}};
    if (q % 5 == 4) sources.push_back({ids[0], NamedValue{"n", Json(q)}});
    std::vector<NodeId> targets = {live[rng() % live.size()], live[rng() % live.size()], live[rng() % live.size()]};
    if (q % 4 == 3) targets.push_back(ids[101]);
    const BatchShortestPathsStage stage{targets, q == 39 ? "no such label" : labels[q % 4]};
    PathBudgets budgets{1000000, 1000000, 1000000, 2 + rng() % 7};
    switch (q % 5) {
      case 1: budgets.max_visited_nodes = 50 + rng() % 2000; break;
      case 2: budgets.max_edges = 100 + rng() % 8000; break;
      case 3: budgets.max_frontier = 20 + rng() % 600; break;
      default: break;
    }
    SCOPED_TRACE("query " + std::to_string(q));
    const std::string expected =
        outcome([&] { return oracle::shortest::batch_shortest_paths(s, stage, sources, budgets); });
    failed += expected.starts_with("error");
    for (size_t at = expected.find(" d"); at != std::string::npos; at = expected.find(" d", at + 2)) {
      long_paths += expected[at + 2] >= '3' && expected[at + 2] <= '9';
    }
    EXPECT_EQ(outcome([&] { return batch_shortest_paths(s, stage, sources, budgets); }), expected);
  }
  // Some calls are cut by their budgets; some find paths of three hops or more.
  EXPECT_GT(failed, 2u);
  EXPECT_GT(long_paths, 2u);
}

// Shortest paths under budgets that cannot run out: the search then expands
// its levels in the order they were reached, each node's parent being the
// smallest frontier node that reaches it. Many pairs of the hub graph have
// several shortest paths, so a parent or meeting node picked any other way
// shows in the path.
TEST(FlatAdjacencyProperty, ShortestPathsWithoutBudgetLimitsMatch) {
  std::mt19937_64 rng(7171);
  MemTable<float> s(1);
  const std::vector<NodeId> ids = build_hub_graph(s, rng);
  const std::vector<NodeId> live = s.sorted_node_ids();
  const std::vector<std::optional<std::string>> labels = {std::nullopt, std::nullopt, "a"};
  size_t long_paths = 0;
  for (int q = 0; q < 60; ++q) {
    std::vector<PathSource> sources = {{live[rng() % live.size()], std::nullopt}};
    if (q % 6 == 0) sources.push_back({ids[101], std::nullopt});
    const std::vector<NodeId> targets = {live[rng() % live.size()], live[rng() % live.size()]};
    const BatchShortestPathsStage stage{targets, labels[q % 3]};
    const PathBudgets budgets{UINT64_MAX, UINT64_MAX, UINT64_MAX, q % 10 == 9 ? uint64_t{3} : UINT64_MAX};
    SCOPED_TRACE("query " + std::to_string(q));
    const std::string expected =
        outcome([&] { return oracle::shortest::batch_shortest_paths(s, stage, sources, budgets); });
    for (size_t at = expected.find(" d"); at != std::string::npos; at = expected.find(" d", at + 2)) {
      long_paths += expected[at + 2] >= '4' && expected[at + 2] <= '9';
    }
    EXPECT_EQ(outcome([&] { return batch_shortest_paths(s, stage, sources, budgets); }), expected);
  }
  EXPECT_GT(long_paths, 10u);
}

// An edge or visited budget that runs out inside a level stops the search
// at a point, and with counters, that depend on the order the level is
// expanded in (ascending ids): every budget from 1 up, on a graph whose
// levels are wide and mix new nodes with nodes met before.
TEST(FlatAdjacencyProperty, ShortestPathBudgetsStopAtEveryPointAsTheOracle) {
  std::mt19937_64 rng(9191);
  MemTable<float> s(1);
  constexpr NodeId kNodes = 300;
  for (NodeId id = 1; id <= kNodes; ++id) s.insert_node(id, std::vector<float>{0.0f}, Json::object());
  for (NodeId a = 1; a <= kNodes; ++a) {
    for (uint64_t k = 1 + rng() % 6; k > 0; --k) s.add_edge(a, 1 + rng() % kNodes, "a", 1.0f, nullptr);
  }
  size_t stopped = 0;
  for (int q = 0; q < 6; ++q) {
    const std::vector<PathSource> sources = {{1 + rng() % kNodes, std::nullopt}};
    const BatchShortestPathsStage stage{{1 + rng() % kNodes}, std::nullopt};
    for (uint64_t budget = 1; budget <= 400; budget += 3) {
      for (int which = 0; which < 2; ++which) {
        PathBudgets budgets{UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
        (which == 0 ? budgets.max_edges : budgets.max_visited_nodes) = budget;
        SCOPED_TRACE(::testing::Message() << "query " << q << " budget " << budget << " which " << which);
        const std::string expected =
            outcome([&] { return oracle::shortest::batch_shortest_paths(s, stage, sources, budgets); });
        stopped += expected.starts_with("error");
        EXPECT_EQ(outcome([&] { return batch_shortest_paths(s, stage, sources, budgets); }), expected);
      }
    }
  }
  EXPECT_GT(stopped, 100u);
}

TEST(FlatAdjacencyProperty, ManySeedsPoolTheirRestartsWithinRounding) {
  // 1,500 seeds and a frontier as large: past the per-source restart work,
  // each hop sends its pooled restarts to the seeds once. Same nodes, the
  // activations of the per-source order up to f32 rounding. Dead ends (a
  // third of the nodes have no out-edge) and the teleport both restart.
  std::mt19937_64 rng(4242);
  MemTable<float> s(1);
  constexpr NodeId kNodes = 3000;
  for (NodeId id = 1; id <= kNodes; ++id) s.insert_node(id, std::vector<float>{0.0f}, Json::object());
  for (NodeId a = 1; a <= kNodes; ++a) {
    if (a % 3 == 0) continue;
    for (int k = 0; k < 3; ++k) s.add_edge(a, 1 + rng() % kNodes, "e", 0.5f + static_cast<float>(rng() % 4), nullptr);
  }
  std::vector<SearchHit> hits;
  for (NodeId id = 1; id <= 1500; ++id) hits.push_back({id * 2, 0.25f + static_cast<float>(id % 5), Json()});
  const std::vector<SearchHit> got =
      sa_ppr_expand(s, hits, 3, 0.15f, false, 0, false, std::nullopt, std::nullopt, 0, 0.0f, kEdgeDirectionOut);
  const std::vector<SearchHit> want = oracle::spreading::sa_ppr_expand(
      s, hits, 3, 0.15f, false, 0, false, std::nullopt, std::nullopt, 0, 0.0f, kEdgeDirectionOut);
  std::map<NodeId, float> got_by_id, want_by_id;
  for (const SearchHit& h : got) got_by_id[h.id] = h.score;
  for (const SearchHit& h : want) want_by_id[h.id] = h.score;
  ASSERT_EQ(got_by_id.size(), want_by_id.size());
  for (const auto& [id, score] : want_by_id) {
    ASSERT_TRUE(got_by_id.count(id)) << id;
    EXPECT_NEAR(got_by_id[id], score, 1e-4f * std::fabs(score) + 1e-7f) << id;
  }
  EXPECT_GT(want_by_id.size(), 2000u);
}

// Labels first met after the view was built take the next ids, which no
// longer follow byte order; every order by label must still be by bytes.
TEST(FlatAdjacencyProperty, LabelsMetAfterTheBuildOrderByBytes) {
  test::TestGraph g;
  g.edge(1, 2, "m");
  g.edge(3, 3, "m");
  (void)g.store.flat_adjacency();  // built: "m" is label 0
  g.edge(1, 2, "zz");              // 1 -> 2 under two labels, "zz" first met now
  g.edge(2, 1, "b");               // and back under "b": id 2, but before "m" by bytes
  (void)g.store.flat_adjacency();  // patched
  TraversalRequest r;
  r.direction = TraversalDirection::Both;
  const ReachabilityReport report = reachability_traverse(g.store, 1, r);
  ASSERT_EQ(report.results.size(), 1u);
  ASSERT_EQ(report.results[0].depth, 1u);
  // Candidates to 2: (2, "b", 2, 1) in, (2, "m", 1, 2) out, (2, "zz", 1, 2) out.
  EXPECT_EQ(report.step(report.results[0], 0).label, "b");
  EXPECT_EQ(report.step(report.results[0], 0).edge_source, 2u);
  EXPECT_EQ(render(report), render(oracle::reach::reachability_traverse(g.store, 1, r, kReachabilityReportByteLimit)));
  BoundedAllPathsStage all;
  all.targets = {2};
  all.max_hops = 1;
  all.max_paths = 3;
  EXPECT_EQ(render(bounded_all_paths(g.store, all, {{1, std::nullopt}}, PathBudgets{})),
            render(oracle::allpaths::bounded_all_paths(g.store, all, {{1, std::nullopt}}, PathBudgets{})));
}

// Paths through hops that are not reported themselves (min_depth above 1,
// or a search cut inside a level): every hop a reported path runs through
// carries its own label text and metadata, in the spelled-out report and in
// the tree it is spelled out from, and no other hop matters.
TEST(FlatAdjacencyProperty, HopsAboveTheReportedDepthsMatch) {
  std::mt19937_64 rng(6363);
  const std::vector<std::string> labels = {"a", "b", "c"};
  for (int graph = 0; graph < 4; ++graph) {
    test::TestGraph g;
    const NodeId levels = 5, width = 5 + 3 * graph;
    auto id = [&](NodeId level, NodeId i) { return 1 + level * width + i; };
    for (NodeId level = 0; level + 1 < levels; ++level) {
      for (NodeId i = 0; i < width; ++i) {
        for (NodeId t = 0; t < 3; ++t) {
          const NodeId j = rng() % width;
          const std::string& label = labels[(level + t) % 3];
          Json meta = rng() % 3 == 0 ? Json{{"hop", level * 100 + i}} : Json(nullptr);
          g.edge(id(level, i), id(level + 1, j), label, 1.0f + static_cast<float>(t), std::move(meta));
          if (rng() % 4 == 0) g.edge(id(level, i), id(level + 1, j), labels[(level + t + 1) % 3], 5.0f);  // parallel
        }
        if (rng() % 4 == 0) g.edge(id(level, i), id(level, i), "a", 2.0f, Json{{"loop", i}});
      }
    }
    for (int direction = 0; direction < 3; ++direction) {
      for (uint64_t min_depth = 0; min_depth <= 3; ++min_depth) {
        for (uint64_t max_depth : {min_depth, min_depth + 2, UINT64_MAX}) {
          for (const auto& filter : {std::optional<std::vector<std::string>>{},
                                     std::optional<std::vector<std::string>>{std::vector<std::string>{"a", "b"}}}) {
            for (uint64_t max_results : {uint64_t{1000}, uint64_t{7}}) {
              TraversalRequest r;
              r.direction = static_cast<TraversalDirection>(direction);
              r.min_depth = min_depth;
              r.max_depth = max_depth;
              r.labels = filter;
              r.max_results = max_results;
              for (const NodeId start : {id(0, 0), id(levels - 1, 0), id(2, 1)}) {
                SCOPED_TRACE(::testing::Message() << "graph " << graph << " dir " << direction << " depths " << min_depth
                                                << ".." << max_depth << " labels " << filter.has_value() << " results "
                                                << max_results << " start " << start);
                const std::string expected =
                    render(oracle::reach::reachability_traverse(g.store, start, r, kReachabilityReportByteLimit));
                EXPECT_EQ(render(reachability_traverse(g.store, start, r)), expected);
                EXPECT_EQ(render(expand_reachability_tree(reachability_search(g.store, start, r))), expected);
              }
            }
          }
        }
      }
    }
  }
}

// The report bound under every width a search may keep its step bytes in:
// bounds that cut a search short (some below a single path's step sum),
// bounds just below, at and above 2^32 (where a step sum no longer fits 32
// bits beside the bound), and no bound at all; over hops with and without
// metadata, every direction, and depths reported from the start on or only
// from depth 2.
TEST(FlatAdjacencyProperty, ReportBoundsOfEveryWidthMatch) {
  std::mt19937_64 rng(8383);
  MemTable<float> s(1);
  const std::vector<NodeId> ids = build_hub_graph(s, rng);
  constexpr uint64_t k32 = uint64_t{1} << 32;
  // Bounds of a few results, where one step sum alone may pass the bound,
  // up to bounds that cut wide searches.
  std::vector<uint64_t> limits = {1, 30000, 400000, k32 - 3, k32 - 2, k32 - 1, k32, UINT64_MAX};
  for (uint64_t limit = 100; limit < 1000; limit += 37) limits.push_back(limit);
  size_t cut = 0;
  for (const uint64_t limit : limits) {
    for (int direction = 0; direction < 3; ++direction) {
      for (const uint64_t min_depth : {uint64_t{0}, uint64_t{2}}) {
        TraversalRequest r;
        r.direction = static_cast<TraversalDirection>(direction);
        r.min_depth = min_depth;
        r.max_depth = UINT64_MAX;
        r.max_visited_nodes = r.max_results = r.max_edges = r.max_frontier = 1000000;
        for (const NodeId start : {ids[0], ids[101], ids[2500]}) {
          SCOPED_TRACE(::testing::Message() << "limit " << limit << " dir " << direction << " min " << min_depth
                                            << " start " << start);
          const std::string expected =
              outcome([&] { return oracle::reach::reachability_traverse(s, start, r, limit); });
          cut += expected.find(" t1\n") != std::string::npos;
          EXPECT_EQ(outcome([&] { return reachability_traverse(s, start, r, limit); }), expected);
          EXPECT_EQ(outcome([&] { return expand_reachability_tree(reachability_search(s, start, r, limit)); }),
                    expected);
        }
      }
    }
  }
  EXPECT_GT(cut, 0u);  // some bounds stop a search
}

// Levels of hundreds of nodes, each node reached from several nodes of the
// level before (many paths of one length), parallel hops under two labels
// and ids given out shuffled, so that the order in which a level's nodes
// are met differs from their id order: the parent and hop each node keeps,
// the order of its hops, the peak frontier, and where a report bound or a
// budget at the node count stops the search, against the reference.
TEST(FlatAdjacencyProperty, WideLevelsOfManyEqualLengthPathsMatch) {
  std::mt19937_64 rng(9191);
  MemTable<float> s(1);
  constexpr size_t kLayers = 5, kWidth = 300;
  std::vector<NodeId> ids(1 + kLayers * kWidth);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 1 + i;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (NodeId id = 1; id <= ids.size(); ++id) s.insert_node(id, std::vector<float>{0.0f}, Json::object());
  auto at = [&](size_t layer, size_t k) { return ids[1 + layer * kWidth + k]; };
  auto metadata = [&]() -> Json { return rng() % 9 == 0 ? Json{{"m", rng() % 4}} : Json(nullptr); };
  for (size_t k = 0; k < kWidth; ++k) s.add_edge(ids[0], at(0, k), k % 5 == 0 ? "b" : "a", 1.0f, nullptr);
  for (size_t layer = 0; layer + 1 < kLayers; ++layer) {
    for (size_t k = 0; k < kWidth; ++k) {
      const NodeId from = at(layer, k);
      for (int e = 0; e < 6; ++e) {
        const NodeId to = at(layer + 1, rng() % kWidth);
        s.add_edge(from, to, rng() % 3 == 0 ? "b" : "a", static_cast<float>(e), metadata());
        if (rng() % 6 == 0) s.add_edge(from, to, rng() % 2 == 0 ? "b" : "a", 0.25f, metadata());
      }
      if (rng() % 20 == 0) s.add_edge(from, from, "a", 1.0f, nullptr);
      if (rng() % 10 == 0) s.add_edge(from, at(0, rng() % kWidth), "b", 3.0f, nullptr);
    }
  }
  const uint64_t nodes = ids.size();
  const std::vector<std::optional<std::vector<std::string>>> label_sets = {std::nullopt,
                                                                           std::vector<std::string>{"a"}};
  size_t cut = 0;
  for (const auto& labels : label_sets) {
    for (const uint64_t min_depth : {uint64_t{0}, uint64_t{2}}) {
      TraversalRequest whole;
      whole.labels = labels;
      whole.min_depth = min_depth;
      whole.max_depth = UINT64_MAX;
      whole.max_visited_nodes = whole.max_results = whole.max_frontier = nodes;
      whole.max_edges = 1000000;
      std::vector<std::pair<TraversalRequest, uint64_t>> cases;
      for (const uint64_t limit : {uint64_t{20000}, uint64_t{70000}, uint64_t{160000}, kReachabilityReportByteLimit}) {
        cases.push_back({whole, limit});
      }
      for (int budget = 0; budget < 4; ++budget) {
        for (const bool partial : {false, true}) {
          TraversalRequest r = whole;
          uint64_t* const limits[] = {&r.max_visited_nodes, &r.max_results, &r.max_edges, &r.max_frontier};
          *limits[budget] = budget == 2 ? 2500 : nodes - 1 - static_cast<uint64_t>(budget == 3) * 1200;
          r.allow_partial = partial;
          cases.push_back({r, kReachabilityReportByteLimit});
        }
      }
      TraversalRequest shallow = whole;
      shallow.max_depth = 3;
      cases.push_back({shallow, kReachabilityReportByteLimit});
      for (const auto& [r, limit] : cases) {
        SCOPED_TRACE(::testing::Message() << "labels " << r.labels.has_value() << " min " << r.min_depth << " limit "
                                          << limit << " visited " << r.max_visited_nodes << " results "
                                          << r.max_results << " edges " << r.max_edges << " frontier "
                                          << r.max_frontier << " partial " << r.allow_partial);
        const std::string expected =
            outcome([&] { return oracle::reach::reachability_traverse(s, ids[0], r, limit); });
        cut += expected.find(" t1\n") != std::string::npos || expected.starts_with("error");
        EXPECT_EQ(outcome([&] { return reachability_traverse(s, ids[0], r, limit); }), expected);
        EXPECT_EQ(outcome([&] { return expand_reachability_tree(reachability_search(s, ids[0], r, limit)); }),
                  expected);
      }
    }
  }
  EXPECT_GT(cut, 8u);  // bounds and budgets stop searches inside wide levels
}

// Wide levels expanded in node order next to levels expanded in visit
// order in one search: an edge budget above the view's edge count lets the
// levels expand in node order while the edges left cover every edge, and
// the levels after that in visit order; a report bound may then cut a later
// level inside, or undo a wide one. The results of every level, their
// order, paths, hops and counters, against the reference, for out hops
// (the ones expanded in node order) under every label and under one,
// reported from several depths on and up to a depth limit or none.
TEST(FlatAdjacencyProperty, NodeOrderAndVisitOrderLevelsInOneSearchMatch) {
  std::mt19937_64 rng(5757);
  MemTable<float> s(1);
  const std::vector<NodeId> ids = build_hub_graph(s, rng);
  const uint64_t edges = s.flat_adjacency().edge_count();
  const std::vector<std::optional<std::vector<std::string>>> label_sets = {std::nullopt,
                                                                           std::vector<std::string>{"a"}};
  std::set<std::string> outcomes;
  size_t cut = 0;
  for (uint64_t extra = 0; extra <= edges; extra += edges / 7 + 1) {
    for (const auto& labels : label_sets) {
      for (const uint64_t min_depth : {uint64_t{0}, uint64_t{1}, uint64_t{3}}) {
        for (const uint64_t max_depth : {uint64_t{2}, uint64_t{UINT64_MAX}}) {
          for (const uint64_t limit : {uint64_t{150000}, kReachabilityReportByteLimit}) {
            TraversalRequest r;
            r.labels = labels;
            r.min_depth = min_depth;
            r.max_depth = max_depth;
            r.max_visited_nodes = r.max_results = r.max_frontier = UINT64_MAX;
            r.max_edges = edges + extra;
            r.allow_partial = false;
            for (const NodeId start : {ids[0], ids[101], ids[2500]}) {
              SCOPED_TRACE(::testing::Message() << "edges " << r.max_edges << " labels " << labels.has_value()
                                                << " depths " << min_depth << ".." << max_depth << " limit "
                                                << limit << " start " << start);
              const std::string expected =
                  outcome([&] { return oracle::reach::reachability_traverse(s, start, r, limit); });
              cut += expected.find(" t1\n") != std::string::npos;
              outcomes.insert(expected);
              EXPECT_EQ(outcome([&] { return reachability_traverse(s, start, r, limit); }), expected);
              EXPECT_EQ(outcome([&] { return expand_reachability_tree(reachability_search(s, start, r, limit)); }),
                        expected);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(cut, 0u);               // the bound stops some searches
  EXPECT_GT(outcomes.size(), 20u);  // and the cases are not one search over and over
}

// The start check of every traversal form, answered by the store's node
// table while the view is out of date and by the view once it is current:
// live ids, deleted ones (still indexed by a patched view), a dangling
// target and a source that is no node (indexed, never live), an id nowhere,
// each under a valid request and under the two invalid ones, so that which
// error wins is checked as well.
TEST(FlatAdjacencyProperty, StartChecksAgreeWhetherOrNotTheViewIsCurrent) {
  auto pool = query_thread_pool(2);
  for (uint64_t seed = 40; seed < 46; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    World w(seed, seed % 2 == 0);
    w.plant_damage();
    MemTable<float>& s = w.store();
    const FlatAdjacencyCache& cache = s.flat_adjacency_cache();
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      (void)s.flat_adjacency();
      const NodeId gone = w.any_live();
      s.delete_node(gone);
      if (round % 2 == 1) s.invalidate_flat_adjacency();
      const std::vector<NodeId> probes = {w.any_live(), gone, World::kDangling, World::kGhostSource, World::kAbsent};
      TraversalRequest valid;
      valid.max_depth = 2;
      TraversalRequest reversed = valid;
      reversed.min_depth = 3;
      TraversalRequest zero = valid;
      zero.max_frontier = 0;
      // Current first: in the even rounds the view is then the patched one,
      // which still indexes the deleted id.
      for (const bool current : {true, false}) {
        if (current) {
          (void)s.flat_adjacency();
        } else {
          s.invalidate_flat_adjacency();
        }
        for (const NodeId start : probes) {
          for (const TraversalRequest& r : {valid, reversed, zero}) {
            SCOPED_TRACE("start " + std::to_string(start) + (current ? " current" : " out of date"));
            // The checks run before any read of the view: it is as current
            // as it was before them.
            ASSERT_EQ(cache.current() != nullptr, current);
            EXPECT_EQ(outcome([&] { return expand_from_source(s, r, start); }),
                      outcome([&] { return oracle::expand::expand_from_source(s, r, start); }));
            if (!current) s.invalidate_flat_adjacency();
            EXPECT_EQ(outcome([&] { return reachability_traverse(s, start, r); }),
                      outcome([&] { return oracle::reach::reachability_traverse(s, start, r, kReachabilityReportByteLimit); }));
            if (!current) s.invalidate_flat_adjacency();
            EXPECT_EQ(outcome([&] { return pool->run([&] { return expand_from_source_parallel(*pool, s, r, start); }); }),
                      outcome([&] { return oracle::expand::expand_from_source_parallel(*pool, s, r, start); }));
            if (!current) s.invalidate_flat_adjacency();
            const std::vector<NodeId> sources = {w.any_live(), start, w.any_live()};
            EXPECT_EQ(outcome([&] { return expand_sources_parallel(*pool, sources, s, r); }),
                      outcome([&] { return oracle::expand::expand_sources_parallel(*pool, sources, s, r); }));
            if (!current) s.invalidate_flat_adjacency();
          }
        }
      }
    }
  }
}

// Readers on many threads after writes: one brings the view up to date, all
// get that view, its bytes are counted for that state, and each write or
// drop takes the mark of being current away before the next read.
TEST(FlatAdjacencyProperty, ConcurrentReadersAfterWritesShareTheUpToDateView) {
  World w(77, false);
  MemTable<float>& s = w.store();
  const FlatAdjacencyCache& cache = s.flat_adjacency_cache();
  EXPECT_EQ(cache.current(), nullptr);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    (void)s.flat_adjacency();
    const NodeId a = w.any_live();
    s.add_edge(a, w.any_live(), "fresh" + std::to_string(round), 1.0f, nullptr);
    ASSERT_EQ(cache.current(), nullptr);
    for (size_t i = w.pick(0, 4); i > 0; --i) w.random_write();
    if (round == 5) {
      s.invalidate_flat_adjacency();
      EXPECT_EQ(cache.memory_bytes(), 0u);
    }
    TraversalRequest r;
    r.max_depth = 3;
    const std::vector<NodeId> starts = {a, w.any_live(), w.any_live(), World::kAbsent};
    std::vector<std::string> want;
    for (NodeId start : starts) want.push_back(outcome([&] { return oracle::expand::expand_from_source(s, r, start); }));
    constexpr int kThreads = 8;
    std::vector<const FlatAdjacency*> seen(kThreads, nullptr);
    std::vector<std::vector<std::string>> got(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Started together, so that several meet the out-of-date view.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        seen[t] = &s.flat_adjacency();
        for (NodeId start : starts) got[t].push_back(outcome([&] { return expand_from_source(s, r, start); }));
      });
    }
    for (std::thread& t : threads) t.join();
    const FlatAdjacency& view = s.flat_adjacency();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(seen[t], &view);
      EXPECT_EQ(got[t], want);
    }
    EXPECT_EQ(cache.current(), &view);
    EXPECT_EQ(cache.memory_bytes(), view.memory_bytes());
  }
}

// A store reading its edges from the graph-block sidecar.
TEST(FlatAdjacencyProperty, SidecarBackedStoreMatches) {
  auto pool = query_thread_pool(4);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "zv_flat_property_sidecar";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (uint64_t seed = 100; seed < 104; ++seed) {
    World w(seed, seed % 2 == 0);
    World copy(seed, seed % 2 == 0);  // the same nodes and edges
    const std::string main_path = (dir / ("g" + std::to_string(seed))).string();
    ASSERT_TRUE(test::read_edges_from_sidecar(w.store(), copy.store(), main_path));
    compare_all(copy, *pool);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorvanedb
