#include "bindings/python/value_classes.hpp"

#include "bindings/python/bulk_convert.hpp"
#include "bindings/python/convert.hpp"
#include "bindings/python/exceptions.hpp"
#include "graph/reachability.hpp"

#include <cmath>
#include <new>

namespace zorvanedb::py {

namespace {

template <typename R>
struct Instance {
  PyObject_HEAD
  R rec;
};

template <typename R>
R& rec(PyObject* self) {
  return reinterpret_cast<Instance<R>*>(self)->rec;
}

template <typename R>
void dealloc(PyObject* self) {
  rec<R>(self).~R();
  free_instance(self);
}

template <typename R>
PyRef wrap_in(ClassSpec& spec, R&& r) {
  PyTypeObject* type = type_or_fatal(spec);
  if (!type) throw PyErrSet{};
  PyObject* obj = alloc_instance(type);
  if (!obj) throw PyErrSet{};
  new (&reinterpret_cast<Instance<R>*>(obj)->rec) R(std::move(r));
  return PyRef::steal(obj);
}

// A new list of `n` instances of the class, the i-th holding make(i) (which
// must not throw); the class and its allocator are looked up once.
template <typename R, typename Make>
PyRef wrap_each(ClassSpec& spec, size_t n, Make&& make) {
  PyTypeObject* type = type_or_fatal(spec);
  if (!type) throw PyErrSet{};
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(n)));
  for (size_t i = 0; i < n; ++i) {
    PyObject* obj = alloc(type, 0);
    if (!obj) throw PyErrSet{};
    new (&reinterpret_cast<Instance<R>*>(obj)->rec) R(make(i));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), obj);  // steals
  }
  return list;
}

// The value a call's results share, in one block with the instances of
// those results: a call makes one allocation for all of them instead of one
// per result, and the block goes with the last result (or with the call,
// when it makes none). Counted by hand, as every count change happens under
// the interpreter lock.
template <typename Value, typename Record>
class InstanceBlock {
 public:
  using Slot = Instance<Record>;

  // A block for `value` with room for `n` instances (throws
  // std::bad_alloc); held once, by the caller.
  static InstanceBlock* make(Value&& value, size_t n) {
    void* block = ::operator new(slots_offset() + n * sizeof(Slot));
    return new (block) InstanceBlock(std::move(value));
  }
  InstanceBlock(const InstanceBlock&) = delete;
  InstanceBlock& operator=(const InstanceBlock&) = delete;

  void retain() { ++holders_; }
  void release() {
    if (--holders_ == 0) {
      this->~InstanceBlock();
      ::operator delete(static_cast<void*>(this));
    }
  }
  Value& value() { return value_; }
  const Value& value() const { return value_; }
  // The memory of the i-th instance (not yet an object).
  PyObject* slot(size_t i) {
    return reinterpret_cast<PyObject*>(reinterpret_cast<char*>(this) + slots_offset() + i * sizeof(Slot));
  }

 private:
  explicit InstanceBlock(Value&& v) : value_(std::move(v)) {}
  ~InstanceBlock() = default;
  static constexpr size_t slots_offset() {
    constexpr size_t align = alignof(Slot) > alignof(std::max_align_t) ? alignof(Slot) : alignof(std::max_align_t);
    return (sizeof(InstanceBlock) + align - 1) / align * align;
  }

  Value value_;
  size_t holders_ = 1;
};

// An instance that lives in its call's block: nothing to free but the share
// of the block, let go last (it may take this very instance's memory).
template <typename R>
void block_instance_dealloc(PyObject* self) {
  R& r = rec<R>(self);
  auto* shared = r.shared;
  PyTypeObject* type = Py_TYPE(self);
  r.~R();
  Py_DECREF(reinterpret_cast<PyObject*>(type));
  shared->release();
}

// One search's tree, shared by the results of its call.
struct ReachabilityResultRecord;
using SharedReachabilityTree = InstanceBlock<ReachabilityTree, ReachabilityResultRecord>;

struct ReachabilityResultRecord {
  ReachabilityResultRecord(SharedReachabilityTree* s, uint32_t i) : shared(s), result(i) {}
  ReachabilityResultRecord(const ReachabilityResultRecord&) = delete;
  ReachabilityResultRecord& operator=(const ReachabilityResultRecord&) = delete;
  const ReachabilityTree& tree() const { return shared->value(); }
  const ReachabilityTreeResult& entry() const { return tree().results[result]; }

  SharedReachabilityTree* shared;  // held for this result (released by its dealloc)
  uint32_t result;
  std::vector<PyRef> metadata;  // per step, first hop first; empty when every step's is None
};

// The rows of one `zql` or `execute_prepared_zql` call and the source that
// builds their dicts, shared by the QueryRow instances of that call. A row's
// cells are let go once its dict is built, or with its instance.
struct QueryRowBatch {
  std::vector<zql::QueryRow> rows;
  QueryRowSource* source;  // held for the batch
  QueryRowBatch(std::vector<zql::QueryRow>&& r, QueryRowSource* s) : rows(std::move(r)), source(s) {
    source->retain();
  }
  QueryRowBatch(QueryRowBatch&& other) noexcept
      : rows(std::move(other.rows)), source(std::exchange(other.source, nullptr)) {}
  QueryRowBatch(const QueryRowBatch&) = delete;
  QueryRowBatch& operator=(const QueryRowBatch&) = delete;
  QueryRowBatch& operator=(QueryRowBatch&&) = delete;
  ~QueryRowBatch() {
    if (source != nullptr) source->release();
  }
};
struct QueryRowSlot;
using SharedQueryRows = InstanceBlock<QueryRowBatch, QueryRowSlot>;

// A QueryRow: the i-th row of its call's batch until its dict is first
// read, then that dict.
struct QueryRowSlot {
  QueryRowSlot(SharedQueryRows* s, size_t i) : shared(s), index(i) {}
  QueryRowSlot(const QueryRowSlot&) = delete;
  QueryRowSlot& operator=(const QueryRowSlot&) = delete;
  ~QueryRowSlot() {
    object = PyRef();
    shared->value().rows[index] = zql::QueryRow{};
  }
  // The dict (borrowed), built now when not yet built; null with the error
  // set when building it fails (the cells are kept for a later read). The
  // collector is paused while it is built, so that no other thread runs in
  // between and every reader gets the one object.
  PyObject* get() {
    if (!object) {
      // No collection, hence no finalizer and no other thread, while it is
      // built: the build itself calls no Python code.
      CollectorPause pause;
      zql::QueryRow& cells = shared->value().rows[index];
      try {
        object = shared->value().source->build(cells);
      } catch (const PyErrSet&) {
        return nullptr;
      } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
      }
      cells = zql::QueryRow{};
    }
    return object.get();
  }

  SharedQueryRows* shared;  // held for this row (released by its dealloc)
  size_t index;
  PyRef object;
};

// ---- generic getters ----------------------------------------------------------------

template <typename R, uint64_t R::*M>
PyObject* get_u64(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(rec<R>(self).*M);
}
template <typename R, double R::*M>
PyObject* get_f64(PyObject* self, void*) {
  return PyFloat_FromDouble(rec<R>(self).*M);
}
template <typename R, std::string R::*M>
PyObject* get_text(PyObject* self, void*) {
  const std::string& s = rec<R>(self).*M;
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
template <typename R, PyRef R::*M>
PyObject* get_held(PyObject* self, void*) {
  PyObject* o = (rec<R>(self).*M).get();
  if (!o) o = Py_None;
  Py_INCREF(o);
  return o;
}
template <typename R, bool R::*M>
PyObject* get_flag(PyObject* self, void*) {
  PyObject* o = (rec<R>(self).*M) ? Py_True : Py_False;
  Py_INCREF(o);
  return o;
}

PyObject* query_row_row(PyObject* self, void*) {
  PyObject* o = rec<QueryRowSlot>(self).get();
  Py_XINCREF(o);
  return o;
}

PyObject* search_hit_payload(PyObject* self, void*) {
  PyObject* o = rec<SearchHitRecord>(self).payload.get();
  Py_XINCREF(o);
  return o;
}

PyObject* search_hit_score(PyObject* self, void*) {
  return PyFloat_FromDouble(static_cast<double>(rec<SearchHitRecord>(self).score));
}

// Record lists are turned into new objects on every read.
template <typename R>
R copy_sharing_metadata(const R& r) {
  R out;
  if constexpr (requires { r.source_id; }) out.source_id = r.source_id;
  if constexpr (requires { r.from_id; }) {
    out.from_id = r.from_id;
    out.to_id = r.to_id;
  }
  if constexpr (requires { r.target_id; }) out.target_id = r.target_id;
  out.label = r.label;
  out.weight = r.weight;
  out.metadata = PyRef::borrow(r.metadata.get());
  return out;
}

template <typename R>
PyObject* list_of_copies(const std::vector<R>& records) {
  try {
    std::vector<R> copies;
    copies.reserve(records.size());
    for (const auto& r : records) copies.push_back(copy_sharing_metadata(r));
    return wrap_list(std::move(copies)).release();
  } catch (const PyErrSet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* node_view_edges(PyObject* self, void*) { return list_of_copies(rec<NodeViewRecord>(self).edges); }
PyObject* node_view_num_edges(PyObject* self, void*) {
  return PyLong_FromSize_t(rec<NodeViewRecord>(self).edges.size());
}
PyObject* reachability_source_id(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(rec<ReachabilityResultRecord>(self).tree().hops[0].id);
}
PyObject* reachability_target_id(PyObject* self, void*) {
  const ReachabilityResultRecord& r = rec<ReachabilityResultRecord>(self);
  return PyLong_FromUnsignedLongLong(r.tree().hops[r.entry().hop].id);
}
PyObject* reachability_depth(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(rec<ReachabilityResultRecord>(self).entry().depth);
}
// The steps, spelled out from the tree: walking the parent links gives them
// last first.
PyObject* reachability_steps(PyObject* self, void*) {
  const ReachabilityResultRecord& r = rec<ReachabilityResultRecord>(self);
  const ReachabilityTree& tree = r.tree();
  const uint64_t depth = r.entry().depth;
  try {
    std::vector<ReachabilityStepRecord> steps(depth);
    uint32_t at = r.entry().hop;
    for (uint64_t i = depth; i > 0; --i) {
      const ReachabilityHop& h = tree.hops[at];
      ReachabilityStepRecord& s = steps[i - 1];
      s.from_id = tree.hops[h.parent].id;
      s.to_id = h.id;
      s.label = tree.labels[h.label];
      s.weight = edge_weight_for_python(h.weight);
      s.metadata = PyRef::borrow(r.metadata.empty() ? Py_None : r.metadata[i - 1].get());
      at = h.parent;
    }
    return wrap_list(std::move(steps)).release();
  } catch (const PyErrSet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}
PyObject* reachability_path(PyObject* self, void*) {
  const ReachabilityResultRecord& r = rec<ReachabilityResultRecord>(self);
  const ReachabilityTree& tree = r.tree();
  const uint64_t depth = r.entry().depth;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(depth + 1));
  if (!list) return nullptr;
  uint32_t at = r.entry().hop;
  for (uint64_t i = depth + 1; i > 0; --i) {
    // The start's hop is its own parent, so the walk ends on it.
    PyObject* v = PyLong_FromUnsignedLongLong(i == 1 ? tree.hops[0].id : tree.hops[at].id);
    if (!v) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i - 1), v);
    at = tree.hops[at].parent;
  }
  return list;
}

// ---- reprs ----------------------------------------------------------------------------

// The repr of a held object, or "" when computing it raises.
std::string repr_or_empty(PyObject* o) {
  PyRef r = PyRef::steal(PyObject_Repr(o ? o : Py_None));
  if (!r) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(r.get(), &len);
  if (!s) {
    PyErr_Clear();
    return {};
  }
  return std::string(s, static_cast<size_t>(len));
}

PyObject* repr_type_error(PyObject* self, ClassSpec& spec) {
  PyRef actual = PyRef::steal(PyType_GetName(Py_TYPE(self)));
  if (!actual) return nullptr;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", actual.get(), spec.name);
  return nullptr;
}

PyObject* hook_context_repr(PyObject* self) {
  PyTypeObject* type = build_type(hook_context_class());
  if (!type || !PyObject_TypeCheck(self, type)) return repr_type_error(self, hook_context_class());
  const auto& r = rec<HookContextRecord>(self);
  std::string text = "HookContext(aborted=";
  text += r.aborted ? "true" : "false";
  text += ", timings=" + repr_or_empty(r.timings.get()) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* query_row_repr(PyObject* self) {
  PyTypeObject* type = build_type(query_row_class());
  if (!type || !PyObject_TypeCheck(self, type)) return repr_type_error(self, query_row_class());
  PyObject* row = rec<QueryRowSlot>(self).get();
  if (!row) return nullptr;
  std::string text = "QueryRow(" + repr_or_empty(row) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// ---- class specs ------------------------------------------------------------------------

#define ZV_GETTER(name, fn, doc) {name, fn, nullptr, const_cast<char*>(doc), nullptr}


}  // namespace

template <typename Pending>
PyObject* LazyObject<Pending>::get() {
  if (!object && source != nullptr) {
    // No collection, hence no finalizer and no other thread, while it is
    // built: the build itself calls no Python code.
    CollectorPause pause;
    try {
      object = source->build(pending);
    } catch (const PyErrSet&) {
      return nullptr;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return nullptr;
    }
    let_go();
  }
  return object ? object.get() : Py_None;
}

template struct LazyObject<HitPayload>;

double edge_weight_for_python(float weight) {
  return std::round(static_cast<double>(weight) * 1000000.0) / 1000000.0;
}

ClassSpec& node_view_class() {
  static PyGetSetDef getset[] = {
      ZV_GETTER("id", (get_u64<NodeViewRecord, &NodeViewRecord::id>), ""),
      ZV_GETTER("vector", (get_held<NodeViewRecord, &NodeViewRecord::vector>), ""),
      ZV_GETTER("payload", (get_held<NodeViewRecord, &NodeViewRecord::payload>), ""),
      ZV_GETTER("edges", node_view_edges, ""),
      ZV_GETTER("num_edges", node_view_num_edges, ""),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static ClassSpec spec{.name = "NodeView", .basicsize = static_cast<int>(sizeof(Instance<NodeViewRecord>)), .doc = "Python 侧的节点完整视图", .getset = getset, .dealloc = dealloc<NodeViewRecord>};
  return spec;
}

ClassSpec& search_hit_class() {
  static PyGetSetDef getset[] = {
      ZV_GETTER("id", (get_u64<SearchHitRecord, &SearchHitRecord::id>), ""),
      ZV_GETTER("score", search_hit_score, ""),
      ZV_GETTER("payload", search_hit_payload, ""),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static ClassSpec spec{.name = "SearchHit", .basicsize = static_cast<int>(sizeof(Instance<SearchHitRecord>)), .doc = "Python 侧的查询命中结果", .getset = getset, .dealloc = dealloc<SearchHitRecord>};
  return spec;
}

ClassSpec& grouped_search_result_class() {
  using R = GroupedSearchResultRecord;
  static PyGetSetDef getset[] = {
      ZV_GETTER("semantic_hits", (get_held<R, &R::semantic_hits>), ""),
      ZV_GETTER("graph_hits", (get_held<R, &R::graph_hits>), ""),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static ClassSpec spec{.name = "GroupedSearchResult", .basicsize = static_cast<int>(sizeof(Instance<R>)), .doc = nullptr, .getset = getset, .dealloc = dealloc<R>};
  return spec;
}

ClassSpec& hook_context_class() {
  using R = HookContextRecord;
  static PyGetSetDef getset[] = {
      ZV_GETTER("timings", (get_held<R, &R::timings>), "各管线阶段的耗时统计（阶段名 → 耗时微秒数）"),
      ZV_GETTER("counts", (get_held<R, &R::counts>), "每阶段候选数量"),
      ZV_GETTER("custom_data", (get_held<R, &R::custom_data>), "Hook 注入的自定义数据"),
      ZV_GETTER("observations", (get_held<R, &R::observations>), ""),
      ZV_GETTER("aborted", (get_flag<R, &R::aborted>), "管线是否被 Hook 提前终止"),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static ClassSpec spec{.name = "HookContext",
                        .basicsize = static_cast<int>(sizeof(Instance<R>)),
                        .doc = "Hook 管线执行上下文（包含各阶段计时统计和自定义数据）",
                        .getset = getset,
                        .dealloc = dealloc<R>,
                        .repr = hook_context_repr};
  return spec;
}

ClassSpec& query_row_class() {
  using R = QueryRowSlot;
  static PyGetSetDef getset[] = {
      ZV_GETTER("row", query_row_row, "变量名 -> (id, payload_dict)"),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static ClassSpec spec{.name = "QueryRow",
                        .basicsize = static_cast<int>(sizeof(Instance<R>)),
                        .doc = "Python 侧的图模式查询单行结果\n"
                               "每一行是一个变量名 -> 节点视图的映射\n"
                               "例如: MATCH (a)-[:knows]->(b) RETURN a, b\n"
                               "row.get(\"a\") 和 row.get(\"b\") 分别返回对应的节点",
                        .getset = getset,
                        .dealloc = block_instance_dealloc<R>,
                        .repr = query_row_repr};
  return spec;
}

ClassSpec& edge_class() {
  using R = EdgeRecord;
  static PyGetSetDef getset[] = {
      ZV_GETTER("target_id", (get_u64<R, &R::target_id>), ""),
      ZV_GETTER("label", (get_text<R, &R::label>), ""),
      ZV_GETTER("weight", (get_f64<R, &R::weight>), ""),
      ZV_GETTER("metadata", (get_held<R, &R::metadata>), ""),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static ClassSpec spec{.name = "Edge", .basicsize = static_cast<int>(sizeof(Instance<R>)), .doc = nullptr, .getset = getset, .dealloc = dealloc<R>};
  return spec;
}

ClassSpec& incoming_edge_class() {
  using R = IncomingEdgeRecord;
  static PyGetSetDef getset[] = {
      ZV_GETTER("source_id", (get_u64<R, &R::source_id>), ""),
      ZV_GETTER("target_id", (get_u64<R, &R::target_id>), ""),
      ZV_GETTER("label", (get_text<R, &R::label>), ""),
      ZV_GETTER("weight", (get_f64<R, &R::weight>), ""),
      ZV_GETTER("metadata", (get_held<R, &R::metadata>), ""),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static ClassSpec spec{.name = "IncomingEdge", .basicsize = static_cast<int>(sizeof(Instance<R>)), .doc = nullptr, .getset = getset, .dealloc = dealloc<R>};
  return spec;
}

ClassSpec& reachability_step_class() {
  using R = ReachabilityStepRecord;
  static PyGetSetDef getset[] = {
      ZV_GETTER("from_id", (get_u64<R, &R::from_id>), ""),
      ZV_GETTER("to_id", (get_u64<R, &R::to_id>), ""),
      ZV_GETTER("label", (get_text<R, &R::label>), ""),
      ZV_GETTER("weight", (get_f64<R, &R::weight>), ""),
      ZV_GETTER("metadata", (get_held<R, &R::metadata>), ""),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static ClassSpec spec{.name = "ReachabilityStep", .basicsize = static_cast<int>(sizeof(Instance<R>)), .doc = nullptr, .getset = getset, .dealloc = dealloc<R>};
  return spec;
}

ClassSpec& reachability_result_class() {
  using R = ReachabilityResultRecord;
  static PyGetSetDef getset[] = {
      ZV_GETTER("source_id", reachability_source_id, ""),
      ZV_GETTER("target_id", reachability_target_id, ""),
      ZV_GETTER("depth", reachability_depth, ""),
      ZV_GETTER("path", reachability_path, ""),
      ZV_GETTER("steps", reachability_steps, ""),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static ClassSpec spec{.name = "ReachabilityResult", .basicsize = static_cast<int>(sizeof(Instance<R>)), .doc = nullptr, .getset = getset, .dealloc = block_instance_dealloc<ReachabilityResultRecord>};
  return spec;
}

PyRef wrap(NodeViewRecord&& r) { return wrap_in(node_view_class(), std::move(r)); }
PyRef wrap(GroupedSearchResultRecord&& r) { return wrap_in(grouped_search_result_class(), std::move(r)); }
PyRef wrap(HookContextRecord&& r) { return wrap_in(hook_context_class(), std::move(r)); }
PyRef wrap(EdgeRecord&& r) { return wrap_in(edge_class(), std::move(r)); }

PyRef wrap_query_rows(std::vector<zql::QueryRow>&& rows, QueryRowSource* source) {
  PyTypeObject* type = type_or_fatal(query_row_class());
  if (!type) throw PyErrSet{};
  const size_t n = rows.size();
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(n)));
  // Held here too while the list is filled, so that it goes with the list
  // when making a row fails, and with this call when there is none.
  SharedQueryRows* shared = SharedQueryRows::make(QueryRowBatch(std::move(rows), source), n);
  struct Holding {
    SharedQueryRows* shared;
    ~Holding() { shared->release(); }
  } holding{shared};
  for (size_t i = 0; i < n; ++i) {
    PyObject* obj = PyObject_Init(shared->slot(i), type);  // cannot fail on given memory
    new (&reinterpret_cast<Instance<QueryRowSlot>*>(obj)->rec) QueryRowSlot(shared, i);
    shared->retain();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), obj);  // steals
  }
  return list;
}

PyRef wrap_search_hits(size_t n, SearchHitMaker make, void* context) {
  return wrap_each<SearchHitRecord>(search_hit_class(), n, [&](size_t i) { return make(context, i); });
}

PyRef wrap(IncomingEdgeRecord&& r) { return wrap_in(incoming_edge_class(), std::move(r)); }
PyRef wrap(ReachabilityStepRecord&& r) { return wrap_in(reachability_step_class(), std::move(r)); }

// Hot (here and below): on the path of a short call from Python (see frame.hpp).
[[gnu::hot]] PyRef wrap_reachability_results(ReachabilityTree&& tree) {
  using R = ReachabilityResultRecord;
  PyTypeObject* type = type_or_fatal(reachability_result_class());
  if (!type) throw PyErrSet{};
  // Held here too while the list is filled, so that it goes with the list
  // when making a result fails, and with this call when there is none.
  const size_t n = tree.results.size();
  SharedReachabilityTree* shared = SharedReachabilityTree::make(std::move(tree), n);
  struct Holding {
    SharedReachabilityTree* shared;
    ~Holding() { shared->release(); }
  } holding{shared};
  const ReachabilityTree& t = shared->value();
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(t.results.size())));
  for (size_t i = 0; i < t.results.size(); ++i) {
    PyObject* obj = PyObject_Init(shared->slot(i), type);  // cannot fail on given memory
    R& r = *new (&reinterpret_cast<Instance<R>*>(obj)->rec) R(shared, static_cast<uint32_t>(i));
    shared->retain();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), obj);  // steals
    if (t.metadata.empty()) continue;
    const uint64_t depth = t.results[i].depth;
    bool any = false;
    for (uint32_t at = t.results[i].hop; at != 0 && !any; at = t.hops[at].parent) {
      any = t.hops[at].metadata != kNoHopMetadata;
    }
    if (!any) continue;
    // Each result its own objects, as when every result carried its steps.
    r.metadata.resize(depth);
    uint32_t at = t.results[i].hop;
    for (uint64_t k = depth; k > 0; --k) {
      const ReachabilityHop& h = t.hops[at];
      r.metadata[k - 1] = h.metadata == kNoHopMetadata ? PyRef::borrow(Py_None) : json_to_py(t.metadata[h.metadata]);
      at = h.parent;
    }
  }
  return list;
}

}  // namespace zorvanedb::py
