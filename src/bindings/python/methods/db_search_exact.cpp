/*
 * Serves two searches that convert the query vector, call the database and turn the returned hits
 * into Python objects. with_database supplies the typed database, and its element type decides how
 * the vector is read. Neither body releases the interpreter lock, so all steps run straight
 * through on the calling thread's hold.
 */
#include "bindings/python/methods/db_search_batch.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/search_args.hpp"
#include "database/search/exact_reads.hpp"

#include <utility>
#include <vector>

namespace zorvanedb::py {

namespace {

PyObject* search_exact_body(PyObject* self, Args& a) {
  std::vector<SearchHit> hits = with_database(self, [&]<class T>(Database<T>& db) {
    const std::vector<T> query = query_vector_from_python<T>(a.object(0));
    return database_search_exact(db, std::span<const T>(query), a.u64(1));
  });
  return hits_to_python(std::move(hits)).release();
}

PyObject* search_graph_first_body(PyObject* self, Args& a) {
  // The query is converted first, so a bad vector is reported before any ranking starts.
  std::vector<SearchHit> hits = with_database(self, [&]<class T>(Database<T>& db) {
    const std::vector<T> query = query_vector_from_python<T>(a.object(0));
    return database_search_graph_first(db, std::span<const T>(query), std::span<const NodeId>(a.words(1)),
                                       a.u64(2), a.u64(3));
  });
  return hits_to_python(std::move(hits)).release();
}

}  // namespace

const MethodSpec kDbSearchExact{"search_exact($self, query_vector, top_k)", "", "ou", Access::Shared,
                                ErrorStyle::Runtime, search_exact_body, zorvanedb_type};
// Only max_anchor_nodes has a default; top_k must be given, as in search_exact.
const MethodSpec kDbSearchGraphFirst{"search_graph_first($self, query_vector, anchor_ids, top_k, max_anchor_nodes=100000)",
                                     "", "owuu", Access::Shared, ErrorStyle::Runtime, search_graph_first_body,
                                     zorvanedb_type};

}  // namespace zorvanedb::py
