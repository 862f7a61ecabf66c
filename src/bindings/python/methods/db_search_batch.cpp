#include "bindings/python/arg_convert.hpp"
#include "bindings/python/methods/db_search_batch.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/search_args.hpp"
#include "database/search/batch_search.hpp"

#include <vector>

namespace zorvanedb::py {

namespace {

// search_batch(query_vectors, top_k, recall_k, rerank_k, expand_depth,
// min_score, parallelism): the options every query shares.
SearchConfig batch_options(const Args& a) {
  SearchConfig config;
  config.top_k = a.u64(1);
  config.recall_k = a.u64(2);
  config.rerank_k = a.u64(3);
  config.expand_depth = a.u64(4);
  config.min_score = static_cast<float>(a.f64(5));
  return config;
}

// query_vectors: a sequence (not a str) whose every item is one query
// vector, each read by the query-vector conversion; the refusals are those
// of that conversion, without an argument name. No container is sized by
// what the outer sequence claims (a 2-D NumPy array iterates as its rows).
template <typename T>
std::vector<std::vector<T>> query_vectors_from_python(PyObject* obj) {
  std::vector<std::vector<T>> queries;
  for_each_sequence_item(obj, [&](PyObject* item) { queries.push_back(query_vector_from_python<T>(item)); });
  return queries;
}

PyObject* search_batch_body(PyObject* self, Args& a) {
  const SearchConfig config = batch_options(a);
  const uint64_t parallelism = a.u64(6);
  const std::vector<std::vector<SearchHit>> lists = with_database(self, [&]<class T>(Database<T>& db) {
    const std::vector<std::vector<T>> queries = query_vectors_from_python<T>(a.object(0));
    // Everything Python is converted; the batch runs with the lock released.
    return without_interpreter_lock([&] {
      return database_search_batch(db, std::span<const std::vector<T>>(queries), config, parallelism);
    });
  });
  PyRef out = check(PyList_New(static_cast<Py_ssize_t>(lists.size())));
  for (size_t i = 0; i < lists.size(); ++i) {
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), hits_to_python(lists[i]).release());
  }
  return out.release();
}

}  // namespace

const MethodSpec kDbSearchBatch{
    "search_batch($self, query_vectors, top_k=5, recall_k=0, rerank_k=0, expand_depth=0, min_score=0.5, "
    "parallelism=0)",
    "", "ouuuufu", Access::Shared, ErrorStyle::Runtime, search_batch_body, zorvanedb_type};

}  // namespace zorvanedb::py
