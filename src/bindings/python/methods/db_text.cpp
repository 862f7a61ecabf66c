// ZorvaneDB text-index methods: index_text, index_keyword and
// build_text_index. Not logged; the flush saves the text index.
#include "bindings/python/methods/db_writes.hpp"
#include "bindings/python/handle_classes.hpp"

namespace zorvanedb::py {

namespace {

PyObject* index_text_body(PyObject* self, Args& a) {
  // The database call returns nothing to convert, so success is reported as None and failure has
  // to arrive as an exception.
  with_database(self, [&]<class T>(Database<T>& db) { db.index_text(a.u64(0), a.text(1)); });
  Py_RETURN_NONE;
}

PyObject* index_keyword_body(PyObject* self, Args& a) {
  with_database(self, [&]<class T>(Database<T>& db) { db.index_keyword(a.u64(0), a.text(1)); });
  Py_RETURN_NONE;
}

PyObject* build_text_index_body(PyObject* self, Args&) {
  // Takes no arguments, so the lambda captures nothing and Args stays unnamed.
  with_database(self, []<class T>(Database<T>& db) { db.build_text_index(); });
  Py_RETURN_NONE;
}

}  // namespace

// Exclusive, unlike the Shared search methods, because the body changes the index held by the
// database. The letters match positions 0 and 1 read in the body.
const MethodSpec kDbIndexText{"index_text($self, id, text)", "", "ut", Access::Exclusive, ErrorStyle::Runtime,
                              index_text_body, zorvanedb_type};
const MethodSpec kDbIndexKeyword{"index_keyword($self, id, keyword)", "", "ut", Access::Exclusive,
                                 ErrorStyle::Runtime, index_keyword_body, zorvanedb_type};
const MethodSpec kDbBuildTextIndex{"build_text_index($self)", "", "", Access::Exclusive, ErrorStyle::None,
                                   build_text_index_body, zorvanedb_type};

}  // namespace zorvanedb::py
