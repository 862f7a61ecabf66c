// ZorvaneDB edge writes: link and unlink (single writes), upsert_edge and
// update_edge (one-record commits).
#include "bindings/python/methods/db_writes.hpp"
#include "bindings/python/handle_classes.hpp"

#include <optional>
#include <string_view>

namespace zorvanedb::py {

namespace {

PyObject* link_body(PyObject* self, Args& a) {
  with_database(self, [&]<class T>(Database<T>& db) {
    // Python floats are doubles while the edge weight is a float, so weights go through
    // edge_weight_f32 before they reach the database.
    db.link(a.u64(0), a.u64(1), a.text(2), edge_weight_f32(a.f64(3)));
  });
  Py_RETURN_NONE;
}

PyObject* unlink_body(PyObject* self, Args& a) {
  // Owns the label text for the whole call, because the string_view passed to unlink points into
  // it. Omitting the label gives nullopt; an empty string is still a label, since the test below
  // is for presence, not length.
  const std::optional<std::string> label = a.opt_text(2);
  with_database(self, [&]<class T>(Database<T>& db) {
    db.unlink(a.u64(0), a.u64(1), label ? std::optional<std::string_view>(*label) : std::nullopt);
  });
  Py_RETURN_NONE;
}

PyObject* upsert_edge_body(PyObject* self, Args& a) {
  PayloadArg metadata = json_arg(a.object(4));  // None (or omitted) is JSON null
  with_database(self, [&]<class T>(Database<T>& db) {
    db.upsert_edge_arg(a.u64(0), a.u64(1), a.text(2), edge_weight_f32(a.f64(3)), std::move(metadata));
  });
  Py_RETURN_NONE;
}

PyObject* update_edge_body(PyObject* self, Args& a) {
  // Kept as an optional so that 0.0 counts as a new weight and only None becomes nullopt.
  const std::optional<double> weight = a.opt_f64(3);
  std::optional<PayloadArg> metadata;
  // Because None means no change, update_edge cannot pass JSON null as new metadata; upsert_edge
  // can.
  if (a.object(4) != Py_None) metadata = json_arg(a.object(4));  // None keeps the current metadata
  with_database(self, [&]<class T>(Database<T>& db) {
    db.update_edge(a.u64(0), a.u64(1), a.text(2), weight ? std::optional<float>(edge_weight_f32(*weight)) : std::nullopt,
                   std::move(metadata));
  });
  Py_RETURN_NONE;
}

}  // namespace

const MethodSpec kDbLink{"link($self, src, dst, label=\"related\", weight=1.0)", "", "uusf", Access::Exclusive,
                         ErrorStyle::Runtime, link_body, zorvanedb_type};
const MethodSpec kDbUnlink{"unlink($self, src, dst, label=None)", "", "uuS", Access::Exclusive, ErrorStyle::Runtime,
                           unlink_body, zorvanedb_type};
const MethodSpec kDbUpsertEdge{"upsert_edge($self, src, dst, label, weight=1.0, metadata=None)", "", "uusfo",
                               Access::Exclusive, ErrorStyle::Runtime, upsert_edge_body, zorvanedb_type};
// The capital codes stand for arguments that may be None: "F" is read with opt_f64 here, and "S"
// with opt_text in unlink.
const MethodSpec kDbUpdateEdge{"update_edge($self, src, dst, label, weight=None, metadata=None)", "", "uusFo",
                               Access::Exclusive, ErrorStyle::Runtime, update_edge_body, zorvanedb_type};

}  // namespace zorvanedb::py
