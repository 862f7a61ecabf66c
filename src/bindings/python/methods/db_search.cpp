// ZorvaneDB search methods that run the search pipeline. See db_search.hpp.
#include "bindings/python/methods/db_search.hpp"

#include "bindings/python/convert.hpp"
#include "bindings/python/exceptions.hpp"
#include "bindings/python/handle_classes.hpp"
#include "bindings/python/parsers.hpp"
#include "bindings/python/search_args.hpp"
#include "bindings/python/value_classes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvanedb::py {

namespace {

// The parsed payload_filter argument (a dict or None after the frame's type
// test); null for None.
std::shared_ptr<const PayloadFilter> filter_arg(PyObject* obj) {
  // None never reaches parse_payload_filter: the config then carries a null filter pointer instead
  // of a filter built from an empty value.
  if (obj == Py_None) return nullptr;
  return std::make_shared<const PayloadFilter>(parse_payload_filter(obj));
}

// The fields every search method starts from before setting its own.
SearchConfig base_config(uint64_t top_k, uint64_t expand_depth, double min_score,
                         std::shared_ptr<const PayloadFilter> filter) {
  // Only these four fields are set here. Any other field a method leaves alone keeps the value
  // SearchConfig gives it by default, so a new common parameter has to be added here or in each
  // body.
  SearchConfig c;
  c.payload_filter = std::move(filter);
  c.top_k = top_k;
  c.expand_depth = expand_depth;
  c.min_score = static_cast<float>(min_score);
  return c;
}

// The ten parameters of search and search_grouped: (query_vector, top_k,
// recall_k, rerank_k, expand_depth, min_score, payload_filter,
// max_edges_per_node, min_edge_weight, edge_direction). The filter is parsed
// before the edge direction.
SearchConfig plain_config(const Args& a) {
  // The filter is parsed while this call's arguments are evaluated, so it is finished before the
  // next line reads the edge direction. If both arguments are bad, the caller sees the filter's
  // error. Position 0, the query vector, is left for run_released.
  SearchConfig c = base_config(a.u64(1), a.u64(4), a.f64(5), filter_arg(a.object(6)));
  c.edge_direction = parse_edge_direction(a.text(9));
  c.recall_k = a.u64(2);
  c.rerank_k = a.u64(3);
  c.max_edges_per_node = a.u64(7);
  c.min_edge_weight = static_cast<float>(a.f64(8));
  return c;
}

// Converts the query for the handle's element type, then runs `run(db,
// query)` with the interpreter lock released.
template <typename Run>
decltype(auto) run_released(PyObject* self, PyObject* query_obj, Run&& run) {
  return with_database(self, [&]<class T>(Database<T>& db) {
    // Reading the Python object needs the interpreter lock, so the conversion comes before the
    // release. The vector belongs to this frame and outlives the call below, which keeps the span
    // valid while other Python threads run.
    const std::vector<T> query = query_vector_from_python<T>(query_obj);
    return without_interpreter_lock([&] { return run(db, std::span<const T>(query)); });
  });
}

// The config is complete before run_released touches the query, so a bad filter or edge direction
// is reported ahead of a bad vector. The nullopt passed to the search means there is no query
// text.
PyObject* search_body(PyObject* self, Args& a) {
  const SearchConfig config = plain_config(a);
  std::vector<SharedHit> hits = run_released(self, a.object(0), [&]<class T>(Database<T>& db, std::span<const T> q) {
    return db.run_search_shared(std::nullopt, q, config);
  });
  // The lock is held again once run_released has returned, which creating the Python hit objects
  // requires.
  return hits_to_python(std::move(hits)).release();
}

PyObject* search_grouped_body(PyObject* self, Args& a) {
  const SearchConfig config = plain_config(a);
  SearchResults results = run_released(self, a.object(0), [&]<class T>(Database<T>& db, std::span<const T> q) {
    // The lambda returns by value, so the results are moved out of the temporary before it is
    // destroyed. The context beside them is dropped here, still without the interpreter lock.
    return std::move(db.run_search_with_context(std::nullopt, q, config).results);
  });
  GroupedSearchResultRecord r;
  r.semantic_hits = hits_to_python(std::move(results.semantic_hits));
  r.graph_hits = hits_to_python(std::move(results.graph_hits));
  return wrap(std::move(r)).release();
}

// Takes neither recall_k nor rerank_k, nor any edge option, so those fields stay at SearchConfig's
// defaults.
PyObject* search_hybrid_body(PyObject* self, Args& a) {
  // (query_vector, query_text, top_k, expand_depth, min_score, hybrid_alpha, payload_filter)
  SearchConfig config = base_config(a.u64(2), a.u64(3), a.f64(4), filter_arg(a.object(6)));
  config.text_boost = hybrid_text_boost(a.f64(5));
  config.enable_text_hybrid_search = true;
  // The search receives a string_view of this local, so it has to stay alive until run_released
  // returns.
  const std::string text = a.text(1);
  std::vector<SharedHit> hits = run_released(self, a.object(0), [&]<class T>(Database<T>& db, std::span<const T> q) {
    return db.run_search_shared(std::string_view(text), q, config);
  });
  return hits_to_python(std::move(hits)).release();
}

// Arguments are read by position, and the filter at 17 and the edge direction at 22 come first
// because they are parsed and can fail. Keep that order to keep which error wins when several
// arguments are bad.
PyObject* search_advanced_body(PyObject* self, Args& a) {
  // (query_vector, top_k, recall_k, rerank_k, expand_depth, min_score,
  //  teleport_alpha, enable_advanced_pipeline, enable_sparse_residual,
  //  fista_lambda, fista_threshold, enable_dpp, dpp_quality_weight,
  //  enable_refractory_fatigue, enable_text_hybrid_search, text_boost,
  //  custom_query_text, payload_filter, force_brute_force, expand_labels,
  //  max_edges_per_node, min_edge_weight, edge_direction)
  SearchConfig c = base_config(a.u64(1), a.u64(4), a.f64(5), filter_arg(a.object(17)));
  c.edge_direction = parse_edge_direction(a.text(22));
  c.expand_labels = a.opt_text_list(19);
  c.recall_k = a.u64(2);
  c.rerank_k = a.u64(3);
  c.max_edges_per_node = a.u64(20);
  c.min_edge_weight = static_cast<float>(a.f64(21));
  c.teleport_alpha = static_cast<float>(a.f64(6));
  c.fista_lambda = static_cast<float>(a.f64(9));
  c.fista_threshold = static_cast<float>(a.f64(10));
  c.dpp_quality_weight = static_cast<float>(a.f64(12));
  // Used as given, unlike search_hybrid, which derives its boost from hybrid_alpha through
  // hybrid_text_boost.
  c.text_boost = static_cast<float>(a.f64(15));
  c.enable_advanced_pipeline = a.boolean(7);
  c.enable_sparse_residual = a.boolean(8);
  c.enable_dpp = a.boolean(11);
  c.enable_refractory_fatigue = a.boolean(13);
  // Comes from its own argument alone: passing custom_query_text does not switch it on.
  c.enable_text_hybrid_search = a.boolean(14);
  c.force_brute_force = a.boolean(18);
  // Owns the text that the lambda passes on as a view. When the argument is absent the search gets
  // nullopt, as in the plain search.
  const std::optional<std::string> text = a.opt_text(16);
  const SearchConfig& config = c;
  std::vector<SharedHit> hits = run_released(self, a.object(0), [&]<class T>(Database<T>& db, std::span<const T> q) {
    return db.run_search_shared(text ? std::optional<std::string_view>(*text) : std::nullopt, q, config);
  });
  return hits_to_python(std::move(hits)).release();
}

// name -> value dicts of a context, in recording order (a repeated name keeps
// its first place and takes the later value).
PyRef records_dict(const std::vector<HookRecord>& records) {
  PyRef d = check(PyDict_New());
  for (const HookRecord& r : records) {
    PyRef v = check(PyLong_FromUnsignedLongLong(r.value));
    // PyDict_SetItemString takes its own reference to the value, so v can drop its reference at
    // the end of each pass.
    check_status(PyDict_SetItemString(d.get(), r.name.c_str(), v.get()));
  }
  return d;
}

// Stage name to milliseconds as a float. A stage recorded twice keeps its first place and shows
// the later time, not the sum.
PyRef timings_dict(const std::vector<HookTiming>& timings) {
  PyRef d = check(PyDict_New());
  for (const HookTiming& t : timings) {
    // Both parts become double before the division, so fractions survive: 0 s and 2300000 ns give
    // 2.3, and 2 s and 500000000 ns give 2500.0.
    const double ms = (static_cast<double>(t.seconds) + static_cast<double>(t.nanos) / 1e9) * 1000.0;
    PyRef v = check(PyFloat_FromDouble(ms));
    check_status(PyDict_SetItemString(d.get(), t.stage.c_str(), v.get()));
  }
  return d;
}

// Runs the same database call as search_grouped, but returns the combined hits together with the
// context instead of the two separate lists.
PyObject* search_with_context_body(PyObject* self, Args& a) {
  // (query_vector, top_k, recall_k, rerank_k, expand_depth, min_score, payload_filter)
  SearchConfig c = base_config(a.u64(1), a.u64(4), a.f64(5), filter_arg(a.object(6)));
  c.recall_k = a.u64(2);
  c.rerank_k = a.u64(3);
  const SearchConfig& config = c;
  SearchWithContext out = run_released(self, a.object(0), [&]<class T>(Database<T>& db, std::span<const T> q) {
    return db.run_search_with_context(std::nullopt, q, config);
  });
  HookContextRecord ctx;
  ctx.timings = timings_dict(out.context.timings);
  ctx.counts = records_dict(out.context.counts);
  ctx.custom_data = json_to_py(out.context.custom_data);
  ctx.observations = records_dict(out.context.observations);
  ctx.aborted = out.context.aborted;
  // Hits and context are both converted before the tuple exists. If either conversion throws, the
  // PyRefs clean up and no half-filled tuple is left behind.
  PyRef hits = hits_to_python(std::move(out.results.hits));
  PyRef context = wrap(std::move(ctx));
  PyObject* pair = PyTuple_New(2);
  // PyTuple_New has already set the Python error, so PyErrSet only signals it.
  if (!pair) throw PyErrSet{};
  // PyTuple_SetItem steals the reference, hence release(). Nothing after the null check can throw,
  // so the raw pair pointer needs no owner.
  PyTuple_SetItem(pair, 0, hits.release());
  PyTuple_SetItem(pair, 1, context.release());
  return pair;
}

PyObject* clear_search_state_body(PyObject* self, Args&) {
  try {
    // The interpreter lock is released while the state is cleared, so a wait inside the call does
    // not stall other Python threads.
    with_database(self, []<class T>(Database<T>& db) { without_interpreter_lock([&] { db.clear_search_state(); }); });
  } catch (const DatabaseError& e) {
    // The one refusal: a call from inside a search hook, which could wait
    // for the refractory mutex its own search holds.
    set_error(PyExc_RuntimeError, e.message());
    // Only DatabaseError is turned into a RuntimeError here; any other exception leaves the body
    // unchanged.
    throw PyErrSet{};
  }
  Py_RETURN_NONE;
}

constexpr const char* kSearchWithContextDoc =
    "带 Hook 上下文的检索：返回 (hits, context)\n"
    "\n"
    "除了返回检索结果外，同时返回 HookContext 对象，\n"
    "其中包含管线各阶段的计时统计和 Hook 注入的自定义数据。\n"
    "\n"
    "示例：\n"
    "```python\n"
    "hits, ctx = db.search_with_context(query_vec, top_k=10)\n"
    "print(ctx.timings)   # {'hook_pre_search': 0.1, 'graph_expand': 2.3, ...}\n"
    "print(ctx.custom_data)  # Hook 注入的自定义数据\n"
    "```";

}  // namespace

// An alpha of 0.7 leaves about 0.3 and gives about 0.9; 1.0 leaves 0, is raised to 0.1 and gives
// about 0.3; 0.0 gives 3.0. There is no upper limit: -1.0 gives 6.0.
float hybrid_text_boost(double hybrid_alpha) {
  const float rest = 1.0f - static_cast<float>(hybrid_alpha);
  return 3.0f * (rest > 0.1f ? rest : 0.1f);  // NaN compares false: 0.1
}

// The letter string has one letter per parameter, in signature order, and the body reads arguments
// by those positions. Signature, letters and indices must change together.
const MethodSpec kDbSearchWithContext{
    "search_with_context($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, "
    "payload_filter=None)",
    kSearchWithContextDoc, "ouuuufd", Access::Shared, ErrorStyle::Typed, search_with_context_body, zorvanedb_type};

// Shares its letters and plain_config with search_grouped, but defaults to expand_depth 0 and
// min_score 0.5, where that method has 2 and 0.1.
const MethodSpec kDbSearch{
    "search($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=0, min_score=0.5, "
    "payload_filter=None, max_edges_per_node=0, min_edge_weight=0.0, edge_direction=\"out\")",
    "", "ouuuufduft", Access::Shared, ErrorStyle::Typed, search_body, zorvanedb_type};

const MethodSpec kDbSearchGrouped{
    "search_grouped($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, "
    "payload_filter=None, max_edges_per_node=0, min_edge_weight=0.0, edge_direction=\"out\")",
    "", "ouuuufduft", Access::Shared, ErrorStyle::Runtime, search_grouped_body, zorvanedb_type};

// Twenty-three letters for positions 0 to 22. A parameter inserted in the middle shifts each later
// index in search_advanced_body.
const MethodSpec kDbSearchAdvanced{
    "search_advanced($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, "
    "teleport_alpha=0.0, enable_advanced_pipeline=True, enable_sparse_residual=False, fista_lambda=0.1, "
    "fista_threshold=0.3, enable_dpp=False, dpp_quality_weight=1.0, enable_refractory_fatigue=False, "
    "enable_text_hybrid_search=False, text_boost=1.5, custom_query_text=None, payload_filter=None, "
    "force_brute_force=False, expand_labels=None, max_edges_per_node=0, min_edge_weight=0.0, "
    "edge_direction=\"out\")",
    "", "ouuuuffppffpfppfTdpVuft", Access::Shared, ErrorStyle::Typed, search_advanced_body, zorvanedb_type};

const MethodSpec kDbSearchHybrid{
    "search_hybrid($self, query_vector, query_text, top_k=5, expand_depth=2, min_score=0.1, hybrid_alpha=0.7, "
    "payload_filter=None)",
    "", "otuuffd", Access::Shared, ErrorStyle::Runtime, search_hybrid_body, zorvanedb_type};

const MethodSpec kDbClearSearchState{"clear_search_state($self)", "", "", Access::Shared, ErrorStyle::None,
                                     clear_search_state_body, zorvanedb_type};

}  // namespace zorvanedb::py
