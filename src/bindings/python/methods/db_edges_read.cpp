// ZorvaneDB edge reads: get_edge, get_edges, get_incoming_edges. Copies are
// taken under the store read lock by the database; the Edge and
// IncomingEdge objects are built after it is released. Missing nodes and
// edges give None or an empty list.
#include "bindings/python/convert.hpp"
#include "bindings/python/methods/db_methods.hpp"
#include "bindings/python/handle_classes.hpp"

#include <vector>

namespace zorvanedb::py {

// Two types share the name EdgeRecord: the unqualified one belongs to this namespace and holds
// Python-ready fields, the qualified one is the database's own. The function stands outside the
// unnamed namespace, so other sources can link to it.
EdgeRecord edge_for_python(const zorvanedb::EdgeRecord& edge) {
  EdgeRecord r;
  r.target_id = edge.target;
  r.label = edge.label;
  r.weight = edge_weight_for_python(edge.weight);
  r.metadata = json_to_py(edge.metadata);
  return r;
}

namespace {

PyObject* get_edge_body(PyObject* self, Args& a) {
  // The optional owns a copy of the edge, so building the Python object below does not reach back
  // into the store.
  const std::optional<zorvanedb::EdgeRecord> edge = with_database(
      self, [&]<class T>(Database<T>& db) { return db.get_edge(a.u64(0), a.u64(1), a.text(2)); });
  if (!edge) Py_RETURN_NONE;
  return wrap(edge_for_python(*edge)).release();
}

PyObject* get_edges_body(PyObject* self, Args& a) {
  const std::vector<zorvanedb::EdgeRecord> edges =
      with_database(self, [&]<class T>(Database<T>& db) { return db.get_edges(a.u64(0)); });
  std::vector<EdgeRecord> records;
  records.reserve(edges.size());
  // Metadata becomes Python objects here, one edge at a time, so this loop can throw PyErrSet; it
  // runs after the database call has returned.
  for (const zorvanedb::EdgeRecord& e : edges) records.push_back(edge_for_python(e));
  return wrap_list(std::move(records)).release();
}

PyObject* get_incoming_edges_body(PyObject* self, Args& a) {
  const NodeId id = a.u64(0);
  // The callback passes only a view of this string, so the owning copy must outlive the database
  // call.
  const std::optional<std::string> label = a.opt_text(1);
  const std::vector<IncomingEdge> edges = with_database(self, [&]<class T>(Database<T>& db) {
    // None becomes nullopt, which is a different request from a view of some label text.
    return db.get_incoming_edges(id, label ? std::optional<std::string_view>(*label) : std::nullopt);
  });
  std::vector<IncomingEdgeRecord> records;
  records.reserve(edges.size());
  for (const IncomingEdge& e : edges) {
    // These fields are filled as in edge_for_python, with source_id added. A change in how weight
    // or metadata is converted has to be made in both places.
    IncomingEdgeRecord r;
    r.source_id = e.source_id;
    r.target_id = e.target_id;
    r.label = e.label;
    r.weight = edge_weight_for_python(e.weight);
    r.metadata = json_to_py(e.metadata);
    records.push_back(std::move(r));
  }
  return wrap_list(std::move(records)).release();
}

}  // namespace

const MethodSpec kDbGetEdge{"get_edge($self, src, dst, label)", "", "uus", Access::Shared, ErrorStyle::None,
                            get_edge_body, zorvanedb_type};
// Edges come back in the order the database returned them; neither loop sorts.
const MethodSpec kDbGetEdges{"get_edges($self, id)", "获取节点的出边列表", "u", Access::Shared, ErrorStyle::None,
                             get_edges_body, zorvanedb_type};
// The capital S marks the optional text read with opt_text, and goes with the default of None in
// the signature.
const MethodSpec kDbGetIncomingEdges{"get_incoming_edges($self, id, label=None)", "", "uS", Access::Shared,
                                     ErrorStyle::None, get_incoming_edges_body, zorvanedb_type};

}  // namespace zorvanedb::py
