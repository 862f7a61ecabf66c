#include "bindings/python/batch_queries.hpp"
#include "bindings/python/methods/db_search_batch.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/search_args.hpp"
#include "database/search/batch_search.hpp"

#include <exception>
#include <utility>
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

// Converts finished lists to Python on the calling thread while the batch
// still runs, taking the interpreter lock back for each hand-over. Each list
// is moved into its hit objects (no payload copied) and its own storage
// freed then, so nothing of it is left for the calling thread after the
// batch. A failed conversion ends the hand-overs and is kept, with the
// query it failed on: the final pass converts the other lists in query
// order and raises the kept failure when it reaches that query (its list
// may be half moved), so the error raised is the one the plain in-order
// conversion raises.
class OverlappedHits final : public BatchListSink {
 public:
  explicit OverlappedHits(std::vector<PyRef>& converted) : converted_(converted) {}
  void attach(InterpreterUnlocked* unlocked) { unlocked_ = unlocked; }
  void take(std::span<const size_t> ready, std::span<std::vector<SharedHit>> lists) noexcept override {
    if (failure_ || unlocked_ == nullptr) return;
    InterpreterUnlocked::Relocked locked(*unlocked_);
    for (const size_t q : ready) {
      try {
        converted_[q] = hits_to_python(std::move(lists[q]));
      } catch (const PyErrSet&) {
        keep_failure(q);
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        error_type_ = PyRef::steal(type);
        error_value_ = PyRef::steal(value);
        error_traceback_ = PyRef::steal(traceback);
        return;
      } catch (...) {
        keep_failure(q);
        return;
      }
      std::vector<SharedHit>().swap(lists[q]);
    }
  }
  // Raises the kept failure when it was that of query q's conversion.
  // Interpreter lock held.
  void raise_if_failed_at(size_t q) {
    if (!failure_ || failed_at_ != q) return;
    if (error_type_) {
      PyErr_Restore(error_type_.release(), error_value_.release(), error_traceback_.release());
      throw PyErrSet{};
    }
    std::rethrow_exception(failure_);
  }

 private:
  void keep_failure(size_t q) {
    failure_ = std::current_exception();
    failed_at_ = q;
  }
  std::vector<PyRef>& converted_;
  InterpreterUnlocked* unlocked_ = nullptr;
  std::exception_ptr failure_;
  size_t failed_at_ = 0;
  PyRef error_type_, error_value_, error_traceback_;
};

PyObject* search_batch_body(PyObject* self, Args& a) {
  const SearchConfig config = batch_options(a);
  const uint64_t parallelism = a.u64(6);
  // Declared before the call: lists converted early are released with the
  // interpreter lock held, whatever the call ends with.
  std::vector<PyRef> converted;
  OverlappedHits sink(converted);
  std::vector<std::vector<SharedHit>> lists = with_database(self, [&]<class T>(Database<T>& db) {
    const std::vector<std::vector<T>> queries = batch_query_vectors<T>(a.object(0), parallelism);
    converted.resize(queries.size());
    // Everything Python is converted; the batch runs with the lock released
    // but for the hand-overs of finished lists.
    InterpreterUnlocked unlocked;
    sink.attach(&unlocked);
    return database_search_batch(db, std::span<const std::vector<T>>(queries), config, parallelism, &sink);
  });
  PyRef out = check(PyList_New(static_cast<Py_ssize_t>(lists.size())));
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!converted[i]) sink.raise_if_failed_at(i);
    PyRef item = converted[i] ? std::move(converted[i]) : hits_to_python(std::move(lists[i]));
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return out.release();
}

}  // namespace

const MethodSpec kDbSearchBatch{
    "search_batch($self, query_vectors, top_k=5, recall_k=0, rerank_k=0, expand_depth=0, min_score=0.5, "
    "parallelism=0)",
    "", "ouuuufu", Access::Shared, ErrorStyle::Runtime, search_batch_body, zorvanedb_type};

}  // namespace zorvanedb::py
