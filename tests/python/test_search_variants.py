"""search_hybrid, search_advanced, search_grouped, search_with_context and
clear_search_state: what each fills in beyond search, its refusals and
their exception classes."""

import time

import numpy as np
import pytest

from zorvanedb import GroupedSearchResult, HookContext, SearchHit, ZorvaneDB

from db_helpers import INVALID, exact
from search_helpers import (BAD_DIRECTION, BAD_QUERY, CLOSED, DIM, DIM_MISMATCH, EMPTY_FILTER,
                            FATIGUE_READ_ONLY, NEGATIVE_EDGE_WEIGHT, Q, U64_MAX, as_tuples, fill, ids,
                            not_finite)

NAN = float("nan")
INF = float("inf")


@pytest.fixture
def db(open_db):
    db = fill(open_db(dim=DIM))
    db.index_text(4, "zebra crossing")
    db.index_text(3, "plain words")
    db.build_text_index()  # the text statistics are those of the last build
    return db


def read_only(db, path):
    db.close()
    return ZorvaneDB(path, dim=DIM, access_mode="read_only")


# ---- search_hybrid -----------------------------------------------------------------------


def test_hybrid_brings_in_text_matches(db):
    # Node 4 is orthogonal to the query: only its text can bring it in.
    assert ids(db.search_hybrid(Q, "nothing matches", top_k=5, expand_depth=0)) == [1, 2, 5]
    hybrid = db.search_hybrid(Q, "zebra", top_k=5, expand_depth=0)
    assert ids(hybrid) == [1, 2, 5, 4]
    assert all(type(h) is SearchHit for h in hybrid)
    # The text weight follows hybrid_alpha: 0.3 at 1.0, 3.0 at 0.0.
    weak = db.search_hybrid(Q, "zebra", top_k=5, expand_depth=0, hybrid_alpha=1.0)
    strong = db.search_hybrid(Q, "zebra", top_k=5, expand_depth=0, hybrid_alpha=0.0)
    assert weak[3].id == 4 and weak[3].score < hybrid[3].score
    assert ids(strong)[0] == 4


def test_hybrid_empty_text_is_a_text(db):
    # An empty text is handed on (and recalls nothing); it is not refused.
    assert ids(db.search_hybrid(Q, "", top_k=2, min_score=0.5, expand_depth=0)) == [1, 2]


HYBRID_REFUSALS = [
    ({"query_text": None}, TypeError, "argument 'query_text': 'NoneType' object cannot be converted to 'PyString'"),
    ({"query_text": 1}, TypeError, "argument 'query_text': 'int' object cannot be converted to 'PyString'"),
    ({"top_k": "1"}, TypeError, "argument 'top_k': 'str' object cannot be interpreted as an integer"),
    ({"expand_depth": 1.5}, TypeError, "argument 'expand_depth': 'float' object cannot be interpreted as an integer"),
    ({"hybrid_alpha": "x"}, TypeError, "argument 'hybrid_alpha': must be real number, not str"),
    ({"payload_filter": [1]}, TypeError, "argument 'payload_filter': 'list' object cannot be converted to 'PyDict'"),
    ({"payload_filter": {}}, ValueError, EMPTY_FILTER),
    ({"query_vector": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"query_vector": [1.0]}, RuntimeError, DIM_MISMATCH.format(3, 1)),
    ({"query_vector": [INF, 0.0, 0.0]}, RuntimeError, BAD_QUERY),
    # Every database error is a RuntimeError with its full text.
    ({"min_score": NAN}, RuntimeError, INVALID + not_finite("min_score")),
    ({"hybrid_alpha": -INF}, RuntimeError, INVALID + not_finite("text_boost")),
    ({"edge_direction": "out"}, TypeError, "search_hybrid() got an unexpected keyword argument 'edge_direction'"),
]


@pytest.mark.parametrize("kwargs,exc,message", HYBRID_REFUSALS)
def test_hybrid_refusals(db, kwargs, exc, message):
    kwargs = dict(kwargs)
    query = kwargs.pop("query_vector", Q)
    text = kwargs.pop("query_text", "zebra")
    with pytest.raises(exc, match=exact(message)):
        db.search_hybrid(query, text, **kwargs)


def test_hybrid_alpha_values_that_run(db):
    def run(alpha):
        return as_tuples(db.search_hybrid(Q, "zebra", top_k=5, expand_depth=0, hybrid_alpha=alpha))

    # Every alpha above 0.9, NaN and +inf give the least text weight.
    least = run(1.0)
    for alpha in (0.95, NAN, INF, 5.0):
        assert run(alpha) == least
    assert run(0.0) != least
    assert run(-1.0) != run(0.0)


# ---- search_advanced ---------------------------------------------------------------------


ADVANCED_REFUSALS = [
    ({"enable_dpp": 1}, TypeError, "argument 'enable_dpp': 'int' object cannot be converted to 'PyBool'"),
    ({"enable_advanced_pipeline": None}, TypeError,
     "argument 'enable_advanced_pipeline': 'NoneType' object cannot be converted to 'PyBool'"),
    ({"force_brute_force": 0}, TypeError, "argument 'force_brute_force': 'int' object cannot be converted to 'PyBool'"),
    ({"enable_sparse_residual": "yes"}, TypeError,
     "argument 'enable_sparse_residual': 'str' object cannot be converted to 'PyBool'"),
    ({"enable_refractory_fatigue": 1.0}, TypeError,
     "argument 'enable_refractory_fatigue': 'float' object cannot be converted to 'PyBool'"),
    ({"enable_text_hybrid_search": np.int64(1)}, TypeError,
     "argument 'enable_text_hybrid_search': 'int64' object cannot be converted to 'PyBool'"),
    ({"custom_query_text": 5}, TypeError, "argument 'custom_query_text': 'int' object cannot be converted to 'PyString'"),
    ({"expand_labels": "rel"}, TypeError, "argument 'expand_labels': Can't extract `str` to `Vec`"),
    ({"expand_labels": 5}, TypeError, "argument 'expand_labels': 'int' object cannot be converted to 'Sequence'"),
    ({"expand_labels": ["rel", 1]}, TypeError,
     "argument 'expand_labels': 'int' object cannot be converted to 'PyString'"),
    ({"teleport_alpha": "x"}, TypeError, "argument 'teleport_alpha': must be real number, not str"),
    ({"payload_filter": ()}, TypeError, "argument 'payload_filter': 'tuple' object cannot be converted to 'PyDict'"),
    ({"edge_direction": "sideways"}, ValueError, BAD_DIRECTION),
    # Typed mapping: InvalidInput is a ValueError with the inner text only.
    ({"text_boost": INF}, ValueError, not_finite("text_boost")),
    ({"teleport_alpha": NAN}, ValueError, not_finite("teleport_alpha")),
    ({"fista_lambda": INF}, ValueError, not_finite("fista_lambda")),
    ({"dpp_quality_weight": NAN}, ValueError, not_finite("dpp_quality_weight")),
    ({"fista_threshold": -INF}, ValueError, not_finite("fista_threshold")),
    # In the normaliser's order: min_score, fista_lambda, teleport_alpha, ...
    ({"teleport_alpha": NAN, "fista_lambda": NAN}, ValueError, not_finite("fista_lambda")),
    ({"text_boost": NAN, "min_score": NAN}, ValueError, not_finite("min_score")),
    ({"min_edge_weight": -1.0}, ValueError, NEGATIVE_EDGE_WEIGHT),
    ({"query_vector": [1.0, 0.0]}, RuntimeError, DIM_MISMATCH.format(3, 2)),
]


@pytest.mark.parametrize("kwargs,exc,message", ADVANCED_REFUSALS)
def test_advanced_refusals(db, kwargs, exc, message):
    kwargs = dict(kwargs)
    query = kwargs.pop("query_vector", Q)
    with pytest.raises(exc, match=exact(message)):
        db.search_advanced(query, **kwargs)


def test_advanced_accepts_numpy_bools_and_clamps_options(db):
    base = as_tuples(db.search_advanced(Q, top_k=3))
    assert as_tuples(db.search_advanced(Q, top_k=3, enable_advanced_pipeline=np.bool_(True))) == base
    # Out-of-range finite options are clamped, not refused.
    for kwargs in ({"teleport_alpha": 5.0}, {"dpp_quality_weight": -2.0}, {"fista_lambda": 0.0},
                   {"fista_threshold": -3.0}, {"text_boost": -1.0}):
        hits = db.search_advanced(Q, top_k=3, enable_sparse_residual=True, enable_dpp=True, **kwargs)
        assert 1 <= len(hits) <= 3
    # DPP without the advanced pipeline does nothing.
    assert as_tuples(db.search_advanced(Q, top_k=3, enable_advanced_pipeline=False, enable_dpp=True)) == \
        as_tuples(db.search_advanced(Q, top_k=3, enable_advanced_pipeline=False))


def test_advanced_query_text_needs_the_switch(db):
    without = as_tuples(db.search_advanced(Q, top_k=5, expand_depth=0))
    assert [t[0] for t in without] == [1, 2, 5]
    assert as_tuples(db.search_advanced(Q, top_k=5, expand_depth=0, custom_query_text="zebra")) == without
    with_text = db.search_advanced(Q, top_k=5, expand_depth=0, custom_query_text="zebra",
                                   enable_text_hybrid_search=True)
    assert 4 in ids(with_text)
    # The switch without a text runs no text recall.
    assert as_tuples(db.search_advanced(Q, top_k=5, expand_depth=0, enable_text_hybrid_search=True)) == without


def test_advanced_defaults_differ_from_search(db):
    explicit = db.search(Q, top_k=5, expand_depth=2, min_score=0.1)
    advanced_off = db.search_advanced(Q, top_k=5, enable_advanced_pipeline=False)
    assert as_tuples(advanced_off) == as_tuples(explicit)


def test_advanced_refractory_fatigue_refused_on_read_only_first(db, path):
    reader = read_only(db, path)
    with pytest.raises(ValueError, match=exact(FATIGUE_READ_ONLY)):
        reader.search_advanced(Q, enable_refractory_fatigue=True)
    reader.close()
    # The refusal comes before the closed-database test.
    with pytest.raises(ValueError, match=exact(FATIGUE_READ_ONLY)):
        reader.search_advanced(Q, enable_refractory_fatigue=True)
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        reader.search_advanced(Q)


def test_advanced_forced_exact_scan_and_labels(db):
    assert ids(db.search_advanced(Q, top_k=2, force_brute_force=True, min_score=0.5)) == [1, 2]
    # An empty label list is a list, not "every label".
    every = as_tuples(db.search_advanced(Q, top_k=5, min_score=0.5))
    assert as_tuples(db.search_advanced(Q, top_k=5, min_score=0.5, expand_labels=None)) == every
    assert as_tuples(db.search_advanced(Q, top_k=5, min_score=0.5, expand_labels=[])) != every
    assert as_tuples(db.search_advanced(Q, top_k=5, min_score=0.5, expand_labels=("rel", "other", "rel"))) == every


def test_fatigue_state_and_clear_search_state(db):
    def tiring():
        return as_tuples(db.search_advanced(Q, top_k=3, min_score=-1.0, enable_refractory_fatigue=True))

    first = tiring()
    assert tiring() != first  # the nodes just returned are fatigued
    for _ in range(2):
        db.clear_search_state()
        assert tiring() == first  # fresh again, every time


def test_clear_search_state_never_refuses(db, path):
    assert db.clear_search_state() is None
    with pytest.raises(TypeError):
        db.clear_search_state(1)
    reader = read_only(db, path)
    assert reader.clear_search_state() is None
    reader.close()
    assert reader.clear_search_state() is None


# ---- search_grouped ------------------------------------------------------------------------


def test_grouped_splits_semantic_and_graph_hits(db):
    # 3 and 4 score 0 against the query: only the expansion reaches them.
    result = db.search_grouped(Q, top_k=5, min_score=0.5)
    assert type(result) is GroupedSearchResult
    assert ids(result.semantic_hits) == [1, 2, 5]
    assert [h.score for h in result.semantic_hits] == [h.score for h in db.search(Q, top_k=3, min_score=0.5)]
    assert sorted(ids(result.graph_hits)) == [3, 4]
    cut = db.search_grouped(Q, top_k=1, min_score=0.5)
    assert ids(cut.semantic_hits) == [1] and len(cut.graph_hits) == 1
    # Without expansion there are no graph hits.
    flat = db.search_grouped(Q, top_k=3, expand_depth=0, min_score=0.0)
    assert flat.graph_hits == []
    assert ids(flat.semantic_hits) == [1, 2, 5]
    assert all(type(h) is SearchHit for h in flat.semantic_hits)


def test_grouped_lists_are_held(db):
    result = db.search_grouped(Q, top_k=0)
    hits = result.semantic_hits
    assert len(hits) == 1  # top_k 0 is raised to 1
    assert result.semantic_hits is hits
    hits.append("mine")
    assert result.semantic_hits[-1] == "mine"
    with pytest.raises(TypeError, match="^No constructor defined for "):
        GroupedSearchResult()


GROUPED_REFUSALS = [
    ({"min_score": NAN}, RuntimeError, INVALID + not_finite("min_score")),
    ({"min_edge_weight": INF}, RuntimeError, INVALID + not_finite("min_edge_weight")),
    ({"min_edge_weight": -0.5}, RuntimeError, INVALID + NEGATIVE_EDGE_WEIGHT),
    ({"query_vector": [1.0]}, RuntimeError, DIM_MISMATCH.format(3, 1)),
    ({"query_vector": [NAN, 0, 0]}, RuntimeError, BAD_QUERY),
    ({"payload_filter": {}}, ValueError, EMPTY_FILTER),
    ({"edge_direction": "x"}, ValueError, BAD_DIRECTION),
    ({"top_k": -1}, OverflowError, None),
    ({"query_vector": 3}, TypeError, "'int' object cannot be converted to 'Sequence'"),
]


@pytest.mark.parametrize("kwargs,exc,message", GROUPED_REFUSALS)
def test_grouped_refusals(db, kwargs, exc, message):
    kwargs = dict(kwargs)
    query = kwargs.pop("query_vector", Q)
    with pytest.raises(exc, match=exact(message) if message else None):
        db.search_grouped(query, **kwargs)


# ---- search_with_context -------------------------------------------------------------------


def test_with_context_returns_hits_and_context(db):
    result = db.search_with_context(Q, top_k=2, min_score=0.5)
    assert type(result) is tuple and len(result) == 2
    hits, ctx = result
    assert ids(hits) == [1, 2]
    assert as_tuples(hits) == as_tuples(db.search(Q, top_k=2, expand_depth=2, min_score=0.5))
    assert type(ctx) is HookContext
    assert ctx.aborted is False
    assert ctx.custom_data is None
    assert "hook_pre_search" in ctx.timings
    assert all(type(v) is float and v >= 0.0 for v in ctx.timings.values())
    assert all(type(v) is int for v in ctx.counts.values())
    assert all(type(v) is int for v in ctx.observations.values())
    assert ctx.timings is ctx.timings  # held dicts


def test_with_context_empty_result_is_still_a_pair(db):
    hits, ctx = db.search_with_context(Q, top_k=5, min_score=0.5, payload_filter={"name": "nobody"})
    assert hits == []
    assert type(ctx) is HookContext
    hits, _ = db.search_with_context(Q, top_k=0, payload_filter=None)
    assert len(hits) == 1


def test_with_context_timings_are_milliseconds(open_db):
    rng = np.random.default_rng(3)
    db = open_db(dim=64)
    db.batch_insert(rng.standard_normal((5000, 64)).astype(np.float32).tolist(), [{}] * 5000)
    q = [0.1] * 64
    start = time.perf_counter()
    _, ctx = db.search_with_context(q, top_k=10, recall_k=5000, min_score=-1.0)
    wall_ms = (time.perf_counter() - start) * 1000.0
    largest = max(ctx.timings.values())
    # The stages ran inside the call, so none took longer than the call; the
    # call is dominated by them (the first search also builds the index).
    assert largest <= wall_ms
    assert largest >= wall_ms / 20


WITH_CONTEXT_REFUSALS = [
    ({"payload_filter": [1]}, TypeError, "argument 'payload_filter': 'list' object cannot be converted to 'PyDict'"),
    ({"payload_filter": {}}, ValueError, EMPTY_FILTER),
    ({"min_score": NAN}, ValueError, not_finite("min_score")),
    ({"query_vector": "q"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"query_vector": [1.0, 2.0]}, RuntimeError, DIM_MISMATCH.format(3, 2)),
    ({"min_edge_weight": 0.0}, TypeError,
     "search_with_context() got an unexpected keyword argument 'min_edge_weight'"),
]


@pytest.mark.parametrize("kwargs,exc,message", WITH_CONTEXT_REFUSALS)
def test_with_context_refusals(db, kwargs, exc, message):
    kwargs = dict(kwargs)
    query = kwargs.pop("query_vector", Q)
    with pytest.raises(exc, match=exact(message)):
        db.search_with_context(query, **kwargs)


# ---- shared by all of them ------------------------------------------------------------------

SEARCHES = {
    "search": lambda db, q, **kw: db.search(q, **kw),
    "search_hybrid": lambda db, q, **kw: db.search_hybrid(q, "zebra", **kw),
    "search_advanced": lambda db, q, **kw: db.search_advanced(q, **kw),
    "search_grouped": lambda db, q, **kw: db.search_grouped(q, **kw),
    "search_with_context": lambda db, q, **kw: db.search_with_context(q, **kw),
}


@pytest.mark.parametrize("name", SEARCHES)
def test_closed_database(db, name):
    db.close()
    for query in (Q, [1.0]):  # the gate is tested before the query
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            SEARCHES[name](db, query)


def flat_ids(result):
    if isinstance(result, GroupedSearchResult):
        return ids(result.semantic_hits) + ids(result.graph_hits)
    if isinstance(result, tuple):
        return ids(result[0])
    return ids(result)


@pytest.mark.parametrize("name", SEARCHES)
@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_every_dtype(open_db, name, dtype):
    db = fill(open_db(dim=DIM, dtype=dtype), dtype)
    query = [0, 0, 0] if dtype == "u64" else Q
    min_score = 0.0 if dtype == "u64" else 0.5
    assert flat_ids(SEARCHES[name](db, query, top_k=1, expand_depth=0, min_score=min_score))[:1] == [1]
    bad = "abc"
    with pytest.raises(TypeError, match=exact("Can't extract `str` to `Vec`")):
        SEARCHES[name](db, bad)
    numpy_query = np.array(query, dtype=np.uint64 if dtype == "u64" else np.float64)
    assert flat_ids(SEARCHES[name](db, numpy_query, top_k=1, expand_depth=0, min_score=min_score))[:1] == [1]


@pytest.mark.parametrize("name", SEARCHES)
def test_options_at_the_u64_maximum_stay_bounded(db, name):
    kwargs = {"top_k": U64_MAX, "min_score": -1.0}
    if name in ("search", "search_advanced", "search_grouped", "search_with_context"):
        kwargs.update(recall_k=U64_MAX, rerank_k=U64_MAX)
    got = flat_ids(SEARCHES[name](db, Q, **kwargs))
    assert sorted(got) == [1, 2, 3, 4, 5]


def test_advanced_every_stage_at_the_u64_maximum(db):
    hits = db.search_advanced(Q, top_k=U64_MAX, recall_k=U64_MAX, rerank_k=U64_MAX, expand_depth=U64_MAX,
                              max_edges_per_node=U64_MAX, min_score=-1.0, enable_sparse_residual=True,
                              enable_dpp=True, enable_text_hybrid_search=True, custom_query_text="zebra",
                              force_brute_force=True)
    assert sorted(ids(hits)) == [1, 2, 3, 4, 5]


SIGNATURES = {
    "search_with_context": "($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, "
                           "payload_filter=None)",
    "search_grouped": '($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, '
                      'payload_filter=None, max_edges_per_node=0, min_edge_weight=0.0, edge_direction="out")',
    "search_advanced": '($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=2, min_score=0.1, '
                       'teleport_alpha=0.0, enable_advanced_pipeline=True, enable_sparse_residual=False, '
                       'fista_lambda=0.1, fista_threshold=0.3, enable_dpp=False, dpp_quality_weight=1.0, '
                       'enable_refractory_fatigue=False, enable_text_hybrid_search=False, text_boost=1.5, '
                       'custom_query_text=None, payload_filter=None, force_brute_force=False, expand_labels=None, '
                       'max_edges_per_node=0, min_edge_weight=0.0, edge_direction="out")',
    "search_hybrid": "($self, query_vector, query_text, top_k=5, expand_depth=2, min_score=0.1, hybrid_alpha=0.7, "
                     "payload_filter=None)",
    "clear_search_state": "($self)",
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_text_signatures(name):
    assert getattr(ZorvaneDB, name).__text_signature__ == SIGNATURES[name]


def test_with_context_doc():
    assert ZorvaneDB.search_with_context.__doc__ == (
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
        "```")


def test_method_table_order():
    names = [n for n in vars(ZorvaneDB) if not n.startswith("_")]
    for before, after in [("search_with_context", "insert"), ("update_edge", "search"),
                          ("search", "search_grouped"), ("search_advanced", "search_hybrid"),
                          ("search_hybrid", "delete_many_atomic"), ("set_auto_build_quiver", "clear_search_state"),
                          ("clear_search_state", "disable_auto_compaction")]:
        assert names.index(before) < names.index(after), (before, after)
