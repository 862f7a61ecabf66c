// The query vectors of a batch search, read from Python.
//
// batch_query_vectors<T>(obj, parallelism): one vector per item of `obj`, a
// sequence other than a str, each item read by query_vector_from_python<T>,
// in iteration order. The vectors and every refusal are exactly those of
// reading the items one after another; no container is sized by what the
// outer sequence claims (a 2-D NumPy array iterates as its rows).
//
// The common form of a large batch is read on several threads: for a float
// or F16 store, when `obj` is an exact list of at least two exact lists
// holding kParallelQueryValues values or more in all, and the thread count
// is above 1 (parallelism, or the batch-query pool's size when it is 0;
// at most the number of lists; above kMaxBatchQueryThreads the items are
// read one after another, as the batch refuses it later anyway). The lists
// are then read by the calling thread, which keeps the interpreter lock
// all along, and by workers of the batch-query pool that come free while
// it reads (handed the work, never waited for: a pool full of searches
// whose hooks wait for the lock would never free one): no Python code runs
// anywhere meanwhile and no object can change, and the workers only read
// exact lists of exact floats (read_exact_float_run). The first item that
// is not an exact float (or a failed allocation) stops that reading, and
// the whole sequence is read again one item after another on the calling
// thread: nothing ran in between, so the outcome is the in-order one in
// every case. A pool that cannot be built also means reading one after
// another; the batch reports the failure where it needs the pool.
//
// Interpreter lock held; throws PyErrSet (or std::bad_alloc).
#pragma once

#include "bindings/python/py_ref.hpp"
#include "common/element.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvanedb::py {

// Below this many values in all, one thread reads them sooner than several
// can be started.
inline constexpr size_t kParallelQueryValues = size_t{1} << 15;

template <typename T>
std::vector<std::vector<T>> batch_query_vectors(PyObject* obj, uint64_t parallelism);

extern template std::vector<std::vector<float>> batch_query_vectors<float>(PyObject*, uint64_t);
extern template std::vector<std::vector<F16>> batch_query_vectors<F16>(PyObject*, uint64_t);
extern template std::vector<std::vector<uint64_t>> batch_query_vectors<uint64_t>(PyObject*, uint64_t);

}  // namespace zorvanedb::py
