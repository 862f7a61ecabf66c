// The read-only value classes through which results reach Python:
// NodeView, SearchHit, GroupedSearchResult, HookContext, QueryRow, Edge,
// IncomingEdge, ReachabilityStep and ReachabilityResult.
//
// Producers fill a native record (its "held" Python objects already built)
// and wrap it; the instance then owns the record. Held objects are returned
// as the same object on every read; record lists (NodeView.edges,
// ReachabilityResult.path/steps) become new lists of new objects on every
// read, sharing the held metadata objects. Python code can neither construct
// nor subclass these classes, nor set attributes.
//
// A QueryRow's dict and a SearchHit's payload dict are built on their first
// read rather than when the call returns: a result is mostly read in part,
// and its ids and scores alone cost no conversion. Nothing else shows it:
// the object a first read builds is the one every later read returns, with
// the values and keys the eager conversion gave, and what it is built from
// is held by the instance (no database is needed, an open or closed one
// alike). The QueryRows of one call share one block with their rows (as
// the ReachabilityResults below share their tree), so that a call of many
// rows makes neither an allocation nor a copy per row; a kept row keeps
// that block, and no other row's cells.
//
// The ReachabilityResults of one call share that search's tree of parent
// links: making one costs an instance and no path, and its path and steps
// are spelled out from the tree on each read. The instances themselves lie
// in one block with the tree, made by one allocation per call and let go
// with the last of them. The metadata objects of its
// steps are still built when the call returns, once per result, so a call
// fails or succeeds as a whole and no two results share a metadata object.
//
// Interpreter lock held for everything here.
#pragma once

#include "bindings/python/py_ref.hpp"
#include "bindings/python/type_builder.hpp"
#include "common/json.hpp"
#include "query/eval/result_value.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvanedb {
struct ReachabilityTree;
}

namespace zorvanedb::py {

struct EdgeRecord {
  uint64_t target_id = 0;
  std::string label;
  double weight = 0;  // already rounded for display (edge_weight_for_python)
  PyRef metadata;
};

struct IncomingEdgeRecord {
  uint64_t source_id = 0;
  uint64_t target_id = 0;
  std::string label;
  double weight = 0;
  PyRef metadata;
};

struct ReachabilityStepRecord {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  std::string label;
  double weight = 0;
  PyRef metadata;
};

struct GroupedSearchResultRecord {
  PyRef semantic_hits;  // list of SearchHit
  PyRef graph_hits;     // list of SearchHit
};

struct HookContextRecord {
  PyRef timings;       // dict: stage -> elapsed milliseconds
  PyRef counts;        // dict: stage -> candidate count
  PyRef custom_data;   // hooks' custom data
  PyRef observations;  // dict: name -> int
  bool aborted = false;
};

// What turns the pending values of the instances of one call into their
// held objects (a QueryRow's cells into its dict, a SearchHit's payload into
// its dict), shared by those instances together with whatever the
// conversions share (their key caches): counted by hand, as every count
// change happens under the interpreter lock; it goes with the last instance
// that holds it.
template <typename Pending>
class LazySource {
 public:
  LazySource() = default;
  LazySource(const LazySource&) = delete;
  LazySource& operator=(const LazySource&) = delete;
  // The object of one pending value (throws PyErrSet with the error set).
  // Calls no Python code.
  virtual PyRef build(const Pending& pending) = 0;
  void retain() { ++holders_; }
  void release() {
    if (--holders_ == 0) delete this;
  }

 protected:
  virtual ~LazySource() = default;

 private:
  size_t holders_ = 0;
};

// An object built from `pending` by `source` on its first read and then
// held: every read returns that same object, and the pending value and the
// source are let go once it is built. With no source it holds `object`
// alone (None when that is null).
template <typename Pending>
struct LazyObject {
  LazyObject(Pending&& p, LazySource<Pending>* s) : pending(std::move(p)), source(s) {
    if (source != nullptr) source->retain();
  }
  LazyObject(LazyObject&& other) noexcept
      : object(std::move(other.object)),
        pending(std::move(other.pending)),
        source(std::exchange(other.source, nullptr)) {}
  LazyObject(const LazyObject&) = delete;
  LazyObject& operator=(const LazyObject&) = delete;
  LazyObject& operator=(LazyObject&&) = delete;
  // The source is released; the pending value then goes with its member.
  ~LazyObject() {
    if (source != nullptr) std::exchange(source, nullptr)->release();
  }
  // Lets the pending value and the source go (nothing when the source is
  // gone already: the value went with it).
  void let_go() {
    if (source == nullptr) return;
    pending = Pending{};
    std::exchange(source, nullptr)->release();
  }
  // The object (borrowed), built now when still pending; null with the
  // error set when building it fails (the pending value is kept for a later
  // read). The collector is paused while it is built, so that no other
  // thread runs in between and every reader gets the one object.
  PyObject* get();

  PyRef object;
  Pending pending;
  LazySource<Pending>* source = nullptr;
};

// What builds a QueryRow's dict from its cells.
using QueryRowSource = LazySource<zql::QueryRow>;

// A hit's payload as the search handed it over: a share of the store's
// value, or (when `shared` is null) the hit's own value.
struct HitPayload {
  std::shared_ptr<const Json> shared;
  Json own;
  const Json& value() const { return shared ? *shared : own; }
};
using HitPayloadSource = LazySource<HitPayload>;

// A SearchHit: its payload's dict is built on the first read of `payload`.
struct SearchHitRecord {
  uint64_t id = 0;
  float score = 0;
  LazyObject<HitPayload> payload;
};

extern template struct LazyObject<HitPayload>;

struct NodeViewRecord {
  uint64_t id = 0;
  PyRef vector;   // list of float (f32/f16) or int (u64)
  PyRef payload;  // json_to_py of the payload
  std::vector<EdgeRecord> edges;
};

// A stored 32-bit edge weight as Python sees it: scaled by 1e6, rounded to
// the nearest integer (halves away from zero), divided by 1e6, so that 0.1
// reads back as 0.1.
double edge_weight_for_python(float weight);

// Wrap one record into a new instance (throws PyErrSet on failure; the
// record is released either way).
PyRef wrap(NodeViewRecord&& r);
PyRef wrap(GroupedSearchResultRecord&& r);
PyRef wrap(HookContextRecord&& r);
PyRef wrap(EdgeRecord&& r);
PyRef wrap(IncomingEdgeRecord&& r);
PyRef wrap(ReachabilityStepRecord&& r);

// A new list of one ReachabilityResult per result of `tree`, in order (the
// tree is consumed; its results share it). Throws PyErrSet on failure.
PyRef wrap_reachability_results(ReachabilityTree&& tree);

// A new list of one QueryRow per row, in order; the rows are consumed. The
// rows, `source` and the instances lie in one block, made by one
// allocation per call and let go with the last instance; an instance lets
// its row's cells go once its dict is built, or when it dies. Throws
// PyErrSet on failure (nothing of the rows is kept then).
PyRef wrap_query_rows(std::vector<zql::QueryRow>&& rows, QueryRowSource* source);

// A new list of `n` SearchHits, the i-th made in place from make(context,
// i), which must not throw; the class and its allocator are looked up once
// for the whole list. Throws PyErrSet on failure (the hits not yet made are
// never made).
using SearchHitMaker = SearchHitRecord (*)(void* context, size_t i);
PyRef wrap_search_hits(size_t n, SearchHitMaker make, void* context);

// Wraps a sequence into a new list, one instance per record, in order.
template <typename Record>
PyRef wrap_list(std::vector<Record>&& records) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(records.size())));
  Py_ssize_t i = 0;
  for (auto& r : records) {
    PyRef item = wrap(std::move(r));
    PyList_SetItem(list.get(), i++, item.release());
  }
  records.clear();
  return list;
}

// The class specs, in the order the module registers them.
ClassSpec& search_hit_class();
ClassSpec& grouped_search_result_class();
ClassSpec& reachability_step_class();
ClassSpec& reachability_result_class();
ClassSpec& edge_class();
ClassSpec& incoming_edge_class();
ClassSpec& node_view_class();
ClassSpec& query_row_class();
ClassSpec& hook_context_class();

}  // namespace zorvanedb::py
