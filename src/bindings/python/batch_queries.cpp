#include "bindings/python/batch_queries.hpp"

#include "bindings/python/arg_convert.hpp"
#include "bindings/python/search_args.hpp"
#include "bindings/python/vector_convert.hpp"
#include "common/error.hpp"
#include "database/search/batch_search.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

namespace zorvanedb::py {

namespace {

// Each item one after another, in iteration order.
template <typename T>
std::vector<std::vector<T>> read_in_order(PyObject* obj) {
  std::vector<std::vector<T>> queries;
  for_each_sequence_item(obj, [&](PyObject* item) { queries.push_back(query_vector_from_python<T>(item)); });
  return queries;
}

// The items of an exact list when every one is an exact list, borrowed (the
// outer list holds them), or nothing; `values` counts their items in all.
struct PlainLists {
  std::vector<PyObject*> lists;
  size_t values = 0;
};

std::optional<PlainLists> plain_lists(PyObject* obj) {
  if (!PyList_CheckExact(obj)) return std::nullopt;
  const Py_ssize_t n = PyList_Size(obj);
  PlainLists out;
  out.lists.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(obj, i);
    if (!PyList_CheckExact(item)) return std::nullopt;
    out.lists.push_back(item);
    out.values += static_cast<size_t>(PyList_Size(item));
  }
  return out;
}

// One parallel read: the lists, where their values go, and the next list no
// reader has taken. Shared with the helpers handed to the pool: one that
// starts after every list is taken finds nothing left and touches nothing
// but this.
template <typename T>
struct SharedRead {
  PyObject* const* lists = nullptr;
  std::vector<T>* out = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};  // taken lists whose reading is over
  std::atomic<bool> plain{true};

  // Reads lists until none is left; after the first item that is not an
  // exact float (or a failed allocation: the in-order reading meets it
  // again) the lists taken are only counted. Never throws.
  void drain() noexcept {
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      if (plain.load(std::memory_order_relaxed)) read(i);
      finished.fetch_add(1, std::memory_order_release);
    }
  }
  void read(size_t i) noexcept {
    try {
      const Py_ssize_t size = PyList_Size(lists[i]);
      std::vector<float> values(static_cast<size_t>(size));
      if (read_exact_float_run(lists[i], size, values.data()) != size) {
        plain.store(false, std::memory_order_relaxed);
        return;
      }
      if constexpr (std::is_same_v<T, F16>) {
        out[i] = to_half(values);
      } else {
        out[i] = std::move(values);
      }
    } catch (...) {
      plain.store(false, std::memory_order_relaxed);
    }
  }
};

// Reads every list into `out`, the calling thread with up to `helpers`
// workers of the pool; false when one holds an item that is not an exact
// float. The calling thread holds the interpreter lock all along, so it
// never waits for a worker to come free (in a pool full of searches whose
// hooks wait for that lock, none would): it reads every list no worker has
// taken itself and waits only for lists already being read, which need no
// lock.
template <typename T>
bool read_on_pool(QueryThreadPool& pool, size_t helpers, const std::vector<PyObject*>& lists,
                  std::vector<std::vector<T>>& out) {
  auto read = std::make_shared<SharedRead<T>>();
  read->lists = lists.data();
  read->out = out.data();
  read->n = lists.size();
  for (size_t h = 0; h < helpers; ++h) pool.enqueue([read] { read->drain(); });
  read->drain();
  while (read->finished.load(std::memory_order_acquire) != read->n) std::this_thread::yield();
  return read->plain.load(std::memory_order_relaxed);
}

}  // namespace

template <typename T>
std::vector<std::vector<T>> batch_query_vectors(PyObject* obj, uint64_t parallelism) {
  if constexpr (!std::is_same_v<T, uint64_t>) {
    if (parallelism <= kMaxBatchQueryThreads) {
      std::optional<PlainLists> plain = plain_lists(obj);
      if (plain && plain->lists.size() >= 2 && plain->values >= kParallelQueryValues) {
        QueryThreadPool* pool = nullptr;
        try {
          pool = &batch_query_pool();
        } catch (const DatabaseError&) {
          // Read one after another; the batch reports the failure.
        }
        const uint64_t threads = parallelism != 0 ? parallelism : (pool ? pool->thread_count() : 1);
        const size_t runners = static_cast<size_t>(std::min<uint64_t>(threads, plain->lists.size()));
        if (pool && runners > 1) {
          std::vector<std::vector<T>> queries(plain->lists.size());
          if (read_on_pool(*pool, runners - 1, plain->lists, queries)) return queries;
        }
      }
    }
  }
  return read_in_order<T>(obj);
}

template std::vector<std::vector<float>> batch_query_vectors<float>(PyObject*, uint64_t);
template std::vector<std::vector<F16>> batch_query_vectors<F16>(PyObject*, uint64_t);
template std::vector<std::vector<uint64_t>> batch_query_vectors<uint64_t>(PyObject*, uint64_t);

}  // namespace zorvanedb::py
