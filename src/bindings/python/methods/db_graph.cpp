// ZorvaneDB graph traversal methods: neighbors, reachable,
// reachable_detailed, query_subgraph. The traversal runs under the store read
// lock in the database layer; the Python objects are built after the lock
// and the operation guard are released. The direction is parsed before the
// database is touched, so a bad one is a ValueError even on a closed handle.
#include "bindings/python/convert.hpp"
#include "bindings/python/methods/db_methods.hpp"
#include "bindings/python/handle_classes.hpp"
#include "database/reads/graph_traversal_read.hpp"

#include <span>
#include <vector>

namespace zorvanedb::py {

namespace {

// Hot (here and below): on the path of a short call from Python (see frame.hpp).
[[gnu::hot]] TraversalDirection parse_direction(const std::string& text) {
  // The match is exact and case-sensitive: "Outgoing" or "out" falls through to the ValueError.
  if (text == "outgoing") return TraversalDirection::Outgoing;
  if (text == "incoming") return TraversalDirection::Incoming;
  if (text == "both") return TraversalDirection::Both;
  PyErr_SetString(PyExc_ValueError, "direction 必须是 outgoing / incoming / both");
  throw PyErrSet{};
}

// The request of reachable, reachable_detailed and query_subgraph, from
// (id, min_depth, max_depth, labels, direction, max_visited_nodes,
// max_results, max_edges).
[[gnu::hot]] TraversalRequest request_from(const Args& a) {
  TraversalRequest r;
  r.labels = a.opt_text_list(3);
  // Indices follow the parameter list in ZV_REACH_PARAMS. Index 0, the start id, is left out of
  // the request; each caller passes it to the database call separately.
  r.direction = parse_direction(a.text(4));
  r.min_depth = a.u64(1);
  r.max_depth = a.u64(2);
  r.max_visited_nodes = a.u64(5);
  r.max_results = a.u64(6);
  r.max_edges = a.u64(7);
  // This limit and the next flag have no Python parameter. Being set here, they are the same for
  // all three methods that build their request with this function.
  r.max_frontier = 10000;
  r.allow_partial = true;
  return r;
}

PyObject* neighbors_body(PyObject* self, Args& a) {
  const std::vector<NodeId> ids = with_database(self, [&]<class T>(Database<T>& db) {
    // neighbors takes only id, depth and labels, so it does not go through request_from and has no
    // direction or size limits to pass.
    return database_neighbors(db, a.u64(0), a.u64(1), a.opt_text_list(2));
  });
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (size_t i = 0; i < ids.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong(ids[i])).release());
  }
  return list.release();
}

// Index 0 is the start id, which the request itself does not hold.
ReachabilityReport reach(PyObject* self, const Args& a, const TraversalRequest& request) {
  return with_database(self, [&]<class T>(Database<T>& db) { return database_reachable(db, a.u64(0), request); });
}

[[gnu::hot]] PyObject* reachable_body(PyObject* self, Args& a) {
  const TraversalRequest request = request_from(a);
  // This method asks for the tree form, not the report that reachable_detailed uses, and moves it
  // into the wrapper, which builds the Python results from it.
  ReachabilityTree tree = with_database(self, [&]<class T> [[gnu::hot]] (Database<T>& db) {
    return database_reachable_tree(db, a.u64(0), request);
  });
  return wrap_reachability_results(std::move(tree)).release();
}

Json ids_json(std::span<const NodeId> ids) {
  // Starting from an explicit array makes an empty path come out as an empty list and not as a
  // null value.
  Json out = Json::array();
  for (NodeId id : ids) out.push_back(id);
  return out;
}

PyObject* reachable_detailed_body(PyObject* self, Args& a) {
  const TraversalRequest request = request_from(a);
  ReachabilityReport report = reach(self, a, request);
  Json results = Json::array();
  // Results do not stand alone: their steps and path are looked up through the report, so it must
  // stay unchanged until this loop ends.
  for (const ReachabilityResult& r : report.results) {
    Json steps = Json::array();
    // One step is listed for each level of depth: a result at depth 3 gets steps 0, 1 and 2, and
    // one at depth 0 gets an empty list.
    for (uint64_t i = 0; i < r.depth; ++i) {
      const ReachabilityStep s = report.step(r, i);
      steps.push_back(Json{{"edge_source", s.edge_source},
                           {"edge_target", s.edge_target},
                           {"from", s.from_id},
                           {"label", s.label},
                           {"metadata", s.metadata},
                           {"to", s.to_id},
                           {"weight", static_cast<double>(s.weight)}});
    }
    // ids_json copies the path into a JSON array, so the entry no longer needs the report once it
    // is built.
    results.push_back(Json{{"depth", r.depth},
                           {"path", ids_json(report.path(r))},
                           {"source_id", r.source_id},
                           {"steps", std::move(steps)},
                           {"target_id", r.target_id}});
  }
  Json out{{"depth_reached", report.depth_reached},
           {"peak_frontier_size", report.peak_frontier_size},
           {"results", std::move(results)},
           {"traversed_edges", report.traversed_edges},
           {"truncated", report.truncated},
           {"visited_nodes", report.visited_nodes}};
  // Everything needed is now in out. Clearing the report here frees its memory before the Python
  // objects are built, so the two do not add up at the peak. It must not move above the lines that
  // still read from it.
  report = ReachabilityReport{};
  return json_to_py(out).release();
}

PyObject* query_subgraph_body(PyObject* self, Args& a) {
  const TraversalRequest request = request_from(a);
  Subgraph sub = with_database(self, [&]<class T>(Database<T>& db) { return run_query_subgraph(db, a.u64(0), request); });
  Json nodes = Json::array();
  // Nodes hold their payload through a pointer; the dereference puts the JSON value itself into
  // the output and relies on each listed node having one.
  for (const auto& [id, payload] : sub.nodes) nodes.push_back(Json{{"id", id}, {"payload", *payload}});
  Json edges = Json::array();
  for (SubgraphEdge& e : sub.edges) {
    // Label and metadata are moved out, which is why the loop variable is not const. The edges in
    // sub must not be read for these two fields afterwards.
    edges.push_back(Json{{"label", std::move(e.label)},
                         {"metadata", std::move(e.metadata)},
                         {"source_id", e.source_id},
                         {"target_id", e.target_id},
                         {"weight", static_cast<double>(e.weight)}});
  }
  Json out{{"edges", std::move(edges)},
           {"nodes", std::move(nodes)},
           {"traversed_edges", sub.traversed_edges},
           {"truncated", sub.truncated},
           {"visited_nodes", sub.visited_nodes}};
  return json_to_py(out).release();
}

// The text includes the closing parenthesis, so each spec only supplies the method name and
// "($self, " in front, and the compiler joins the literals. Reordering a parameter here also means
// changing "uuuLsuuu" and the indices in request_from.
#define ZV_REACH_PARAMS                                                                                   \
  "id, min_depth=1, max_depth=1, labels=None, direction=\"outgoing\", max_visited_nodes=10000, "          \
  "max_results=10000, max_edges=50000)"

}  // namespace

// The capital L is the optional label list read with opt_text_list(2); leaving it out passes None.
const MethodSpec kDbNeighbors{"neighbors($self, id, depth=1, labels=None)", "", "uuL", Access::Shared,
                              ErrorStyle::None, neighbors_body, zorvanedb_type};
// The eight codes map to indices 0 to 7: three integers, the optional label list at 3, the
// direction text at 4, then the three limits.
const MethodSpec kDbReachable{"reachable($self, " ZV_REACH_PARAMS, "", "uuuLsuuu", Access::Shared,
                              ErrorStyle::Runtime, reachable_body, zorvanedb_type};
const MethodSpec kDbReachableDetailed{"reachable_detailed($self, " ZV_REACH_PARAMS, "", "uuuLsuuu", Access::Shared,
                                      ErrorStyle::Runtime, reachable_detailed_body, zorvanedb_type};
const MethodSpec kDbQuerySubgraph{"query_subgraph($self, " ZV_REACH_PARAMS, "", "uuuLsuuu", Access::Shared,
                                  ErrorStyle::Runtime, query_subgraph_body, zorvanedb_type};

}  // namespace zorvanedb::py
