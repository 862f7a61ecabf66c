"""search: its arguments, the order of its checks, the query conversion for
each element type (lists, tuples and NumPy arrays alike), the hits it
returns, and the release of the interpreter lock while it runs."""

import math
import sys
import threading
import time

import numpy as np
import pytest

from zorvanedb import SearchHit, ZorvaneDB

from db_helpers import exact
from search_helpers import (BAD_DIRECTION, BAD_QUERY, CLOSED, DIM, DIM_MISMATCH, EMPTY_FILTER,
                            NEGATIVE_EDGE_WEIGHT, NODES, Q, U64_MAX, WORDS, as_tuples, cosine, fill, ids,
                            not_finite, refused)

NAN = float("nan")
INF = float("inf")


@pytest.fixture
def db(open_db):
    return fill(open_db(dim=DIM))


def test_hits_are_ranked_with_their_payloads(db):
    hits = db.search(Q, top_k=3, min_score=-1.0)
    assert all(type(h) is SearchHit for h in hits)
    assert ids(hits) == [1, 2, 5]
    for h in hits:
        assert h.score == pytest.approx(cosine(Q, NODES[h.id][0]), abs=1e-6)
        assert h.payload == NODES[h.id][1]
    # A JSON object arrives as a dict with its keys sorted.
    assert list(hits[0].payload) == ["name", "nested", "r"]
    assert list(hits[0].payload["nested"]) == ["x", "y"]
    # Each hit's payload is a fresh object: changing it changes nothing stored.
    hits[0].payload["name"] = "changed"
    hits[0].payload["nested"]["y"].append(3)
    again = db.search(Q, top_k=1, min_score=-1.0)
    assert again[0].payload == NODES[1][1]


def test_min_score_and_payload_filter_select(db):
    # Node 5 scores about 0.707; 3 and 4 score 0.
    assert ids(db.search(Q, top_k=10, min_score=0.5)) == [1, 2, 5]
    assert ids(db.search(Q, top_k=10, min_score=0.8)) == [1, 2]
    # Equal scores (3 and 4 both 0) go to the smaller id.
    assert ids(db.search(Q, top_k=10, min_score=-1.0, payload_filter={"r": {"$gte": 2}})) == [2, 5, 3, 4]
    filtered = db.search(Q, top_k=10, min_score=-1.0, payload_filter={"name": "e"})
    assert ids(filtered) == [5]
    unfiltered = db.search(Q, top_k=10, min_score=-1.0)
    assert as_tuples(db.search(Q, top_k=10, min_score=-1.0, payload_filter=None)) == as_tuples(unfiltered)


# Each case: keyword arguments (beside a valid query unless given), the
# exception class and its exact text.
REFUSALS = [
    ({"top_k": "5"}, TypeError, "argument 'top_k': 'str' object cannot be interpreted as an integer"),
    ({"top_k": None}, TypeError, "argument 'top_k': 'NoneType' object cannot be interpreted as an integer"),
    ({"top_k": 1.0}, TypeError, "argument 'top_k': 'float' object cannot be interpreted as an integer"),
    ({"recall_k": "x"}, TypeError, "argument 'recall_k': 'str' object cannot be interpreted as an integer"),
    ({"rerank_k": []}, TypeError, "argument 'rerank_k': 'list' object cannot be interpreted as an integer"),
    ({"expand_depth": "2"}, TypeError, "argument 'expand_depth': 'str' object cannot be interpreted as an integer"),
    ({"max_edges_per_node": "x"}, TypeError,
     "argument 'max_edges_per_node': 'str' object cannot be interpreted as an integer"),
    ({"min_score": "x"}, TypeError, "argument 'min_score': must be real number, not str"),
    ({"min_score": None}, TypeError, "argument 'min_score': must be real number, not NoneType"),
    ({"min_edge_weight": "x"}, TypeError, "argument 'min_edge_weight': must be real number, not str"),
    ({"payload_filter": []}, TypeError, "argument 'payload_filter': 'list' object cannot be converted to 'PyDict'"),
    ({"payload_filter": "r"}, TypeError, "argument 'payload_filter': 'str' object cannot be converted to 'PyDict'"),
    ({"payload_filter": {}}, ValueError, EMPTY_FILTER),
    ({"edge_direction": None}, TypeError,
     "argument 'edge_direction': 'NoneType' object cannot be converted to 'PyString'"),
    ({"edge_direction": b"out"}, TypeError,
     "argument 'edge_direction': 'bytes' object cannot be converted to 'PyString'"),
    ({"edge_direction": "OUT"}, ValueError, BAD_DIRECTION),
    ({"edge_direction": "Out"}, ValueError, BAD_DIRECTION),
    ({"edge_direction": ""}, ValueError, BAD_DIRECTION),
    ({"query_vector": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
    ({"query_vector": 5}, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ({"query_vector": {1.0: 0}}, TypeError, "'dict' object cannot be converted to 'Sequence'"),
    ({"query_vector": [1.0, "x", 0.0]}, TypeError, "must be real number, not str"),
    ({"query_vector": [1.0, 0.0]}, RuntimeError, DIM_MISMATCH.format(3, 2)),
    ({"query_vector": [1.0, 0.0, 0.0, 0.0]}, RuntimeError, DIM_MISMATCH.format(3, 4)),
    ({"query_vector": []}, RuntimeError, DIM_MISMATCH.format(3, 0)),
    ({"query_vector": [NAN, 0.0, 0.0]}, RuntimeError, BAD_QUERY),
    ({"query_vector": [1e39, 0.0, 0.0]}, RuntimeError, BAD_QUERY),
    ({"min_score": NAN}, ValueError, not_finite("min_score")),
    ({"min_score": 1e39}, ValueError, not_finite("min_score")),
    ({"min_score": -INF}, ValueError, not_finite("min_score")),
    ({"min_edge_weight": INF}, ValueError, not_finite("min_edge_weight")),
    ({"min_edge_weight": -0.5}, ValueError, NEGATIVE_EDGE_WEIGHT),
    ({"k": 1}, TypeError, "search() got an unexpected keyword argument 'k'"),
]


def test_out_of_range_integers_are_the_interpreters_overflow(db):
    for value in (-1, 2**64, -(2**70)):
        for name in ("top_k", "recall_k", "rerank_k", "expand_depth", "max_edges_per_node"):
            with pytest.raises(OverflowError) as info:
                db.search(Q, **{name: value})
            assert not str(info.value).startswith("argument")


def test_argument_matching(db):
    with pytest.raises(TypeError, match="missing required argument 'query_vector'"):
        db.search()
    with pytest.raises(TypeError, match="given by name"):
        db.search(Q, 5, top_k=5)
    with pytest.raises(TypeError, match=r"takes from 1 to 10 positional arguments but 11 were given"):
        db.search(Q, 5, 0, 0, 0, 0.5, None, 0, 0.0, "out", "extra")
    # Every argument by position.
    assert ids(db.search(Q, 2, 0, 0, 0, -1.0, None, 0, 0.0, "out")) == [1, 2]


# Each case: two faults in one call; the first one checked wins.
ORDER = [
    # The query is tested before the options.
    ({"query_vector": [1.0, 0.0], "min_score": NAN}, RuntimeError, DIM_MISMATCH.format(3, 2)),
    ({"min_score": NAN, "min_edge_weight": NAN}, ValueError, not_finite("min_score")),
    ({"query_vector": [NAN, 0.0, 0.0], "min_score": NAN}, RuntimeError, BAD_QUERY),
    # The filter is parsed before the edge direction ...
    ({"payload_filter": {}, "edge_direction": "sideways"}, ValueError, EMPTY_FILTER),
    # ... but only type-tested while the arguments are taken.
    ({"payload_filter": {}, "max_edges_per_node": "x"}, TypeError,
     "argument 'max_edges_per_node': 'str' object cannot be interpreted as an integer"),
    ({"payload_filter": [], "max_edges_per_node": "x"}, TypeError,
     "argument 'payload_filter': 'list' object cannot be converted to 'PyDict'"),
    # Options are parsed before the query is converted.
    ({"payload_filter": {}, "query_vector": "abc"}, ValueError, EMPTY_FILTER),
    ({"edge_direction": "up", "query_vector": 5}, ValueError, BAD_DIRECTION),
    ({"top_k": "x", "query_vector": "abc"}, TypeError,
     "argument 'top_k': 'str' object cannot be interpreted as an integer"),
    ({"query_vector": "abc", "min_score": NAN}, TypeError, "Can't extract `str` to `Vec`"),
]


@pytest.mark.parametrize("kwargs,exc,message", REFUSALS + ORDER)
def test_refusals_and_their_order(db, kwargs, exc, message):
    refused(db.search, kwargs, exc, message)


def test_closed_database_is_refused_before_the_query(db):
    db.close()
    for query in (Q, [1.0], [NAN, 0.0, 0.0]):
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            db.search(query)
    # Argument failures still come first.
    with pytest.raises(TypeError, match="Can't extract"):
        db.search("abc")


# Each case: keyword arguments that are accepted, and the hit ids they give.
ACCEPTED = [
    ({"top_k": 0}, [1]),  # raised to 1
    ({"top_k": True}, [1]),  # a bool is an int
    ({"top_k": np.uint64(2)}, [1, 2]),  # an object with __index__
    ({"top_k": 2, "edge_direction": "outgoing"}, [1, 2]),
    ({"top_k": 2, "edge_direction": "incoming"}, [1, 2]),
    ({"top_k": 2, "edge_direction": "in"}, [1, 2]),
    ({"top_k": 2, "edge_direction": "both"}, [1, 2]),
    ({"top_k": 2, "min_edge_weight": -0.0}, [1, 2]),
    ({"top_k": 2, "min_score": np.float32(0.5)}, [1, 2]),
    ({"top_k": 2, "min_score": 0}, [1, 2]),  # an int is a number
    ({"top_k": 2, "query_vector": (1.0, 0.0, 0.0)}, [1, 2]),
    ({"top_k": 2, "query_vector": [1, False, 0]}, [1, 2]),
    ({"top_k": 2, "query_vector": [np.float64(1.0), 0, 0]}, [1, 2]),
    ({"top_k": 2, "query_vector": range(2, -1, -1)}, [5, 2]),  # [2, 1, 0]
]


@pytest.mark.parametrize("kwargs,expected", ACCEPTED)
def test_accepted_values(db, kwargs, expected):
    kwargs = dict(kwargs)
    query = kwargs.pop("query_vector", Q)
    kwargs.setdefault("min_score", -1.0)
    assert ids(db.search(query, **kwargs)) == expected


def test_options_at_the_u64_maximum_stay_bounded(db):
    hits = db.search(Q, top_k=U64_MAX, recall_k=U64_MAX, rerank_k=U64_MAX, expand_depth=U64_MAX,
                     max_edges_per_node=U64_MAX, min_score=-1.0)
    assert sorted(ids(hits)) == [1, 2, 3, 4, 5]
    assert ids(hits)[:2] == [1, 2]


# f16: the query is rounded to half precision before the search.
def test_half_precision_query(open_db):
    db = fill(open_db(dim=DIM, dtype="f16"))
    hits = db.search(Q, top_k=2, min_score=-1.0)
    assert ids(hits) == [1, 2]
    with pytest.raises(RuntimeError, match=exact(BAD_QUERY)):
        db.search([70000.0, 0.0, 0.0])  # infinite in half precision
    assert ids(db.search([1.0, 1e-9, 0.0], top_k=1)) == [1]  # 1e-9 becomes 0
    with pytest.raises(RuntimeError, match=exact(BAD_QUERY)):
        db.search([1e39, 0.0, 0.0])


def test_word_query(open_db):
    db = fill(open_db(dim=DIM, dtype="u64"), "u64")
    hits = db.search([0, 0, 0], top_k=5, min_score=0.0)
    # Equal bits: node 1 matches all 192, node 4 none.
    assert ids(hits)[:3] == [1, 2, 5]
    assert hits[0].score == 192.0
    assert hits[1].score == 191.0
    assert hits[2].score == 190.0
    exact_top = db.search([U64_MAX, U64_MAX, U64_MAX], top_k=1, min_score=0.0)
    assert ids(exact_top) == [4] and exact_top[0].score == 192.0
    with pytest.raises(TypeError, match=exact("'float' object cannot be interpreted as an integer")):
        db.search([1.5, 0, 0])
    with pytest.raises(OverflowError) as info:
        db.search([-1, 0, 0])
    assert not str(info.value).startswith("argument")
    with pytest.raises(OverflowError):
        db.search([2**64, 0, 0])
    with pytest.raises(TypeError, match=exact("Can't extract `str` to `Vec`")):
        db.search("abc")
    with pytest.raises(RuntimeError, match=exact(DIM_MISMATCH.format(3, 1))):
        db.search([0])


@pytest.mark.parametrize("dtype", ["f32", "f16"])
def test_numpy_float_queries_equal_lists(open_db, dtype):
    db = fill(open_db(dim=DIM, dtype=dtype))
    query = [0.8, 0.3333333333333333, 0.1]
    expected = as_tuples(db.search(query, top_k=5, min_score=-1.0))
    wide = np.array([0.0, 0.8, 0.0, 0.3333333333333333, 0.0, 0.1])
    for array in (np.array(query), np.array(query, dtype=np.float32), np.array(query, dtype=np.float16),
                  np.array(query, dtype=">f8"), wide[1::2], np.array([query])[0]):
        got = as_tuples(db.search(array, top_k=5, min_score=-1.0))
        as_list = as_tuples(db.search(array.tolist(), top_k=5, min_score=-1.0))
        assert got == as_list, array.dtype
    # float64 and its strided view are read exactly as the list.
    assert as_tuples(db.search(np.array(query), top_k=5, min_score=-1.0)) == expected
    assert as_tuples(db.search(wide[1::2], top_k=5, min_score=-1.0)) == expected


def test_numpy_word_queries_equal_lists(open_db):
    db = fill(open_db(dim=DIM, dtype="u64"), "u64")
    query = [2**63 + 5, 2**53 + 1, 7]
    expected = as_tuples(db.search(query, top_k=5, min_score=0.0))
    assert as_tuples(db.search(np.array(query, dtype=np.uint64), top_k=5, min_score=0.0)) == expected
    strided = np.array([query[0], 0, query[1], 0, query[2]], dtype=np.uint64)[::2]
    assert as_tuples(db.search(strided, top_k=5, min_score=0.0)) == expected
    assert as_tuples(db.search(np.array([1, 2, 3], dtype=np.int64), top_k=5, min_score=0.0)) == \
        as_tuples(db.search([1, 2, 3], top_k=5, min_score=0.0))
    with pytest.raises(OverflowError):
        db.search(np.array([1, -1, 0], dtype=np.int64))
    with pytest.raises(TypeError, match=exact("'numpy.float64' object cannot be interpreted as an integer")):
        db.search(np.array([1.0, 0.0, 0.0]))


def test_hits_survive_close_and_reopen(path, open_db):
    db = fill(open_db(dim=DIM))
    before = as_tuples(db.search(Q, top_k=5, min_score=-1.0))
    db.close()
    reopened = open_db(dim=DIM)
    assert as_tuples(reopened.search(Q, top_k=5, min_score=-1.0)) == before


@pytest.fixture
def big_db(open_db):
    """Enough nodes that one search takes a noticeable time."""
    rng = np.random.default_rng(7)
    db = open_db(dim=64)
    vectors = rng.standard_normal((6000, 64)).astype(np.float32)
    db.batch_insert(vectors.tolist(), [{"i": i} for i in range(len(vectors))])
    return db


def test_search_releases_the_interpreter_lock(big_db):
    """Another thread runs Python code while a search is inside the
    database: it can only do so when the search gave up the lock."""
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)  # gives the lock back at once, so the search can retake it

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)  # no forced switches: only released locks let `spin` run
    worker = threading.Thread(target=spin)
    worker.start()
    try:
        ran_inside = False
        # On a loaded machine the spinning thread may not be scheduled within
        # one short search: try for a while, not a fixed number of times.
        deadline = time.monotonic() + 20.0
        while time.monotonic() < deadline:
            before = counter[0]
            big_db.search([0.5] * 64, top_k=10, recall_k=2000, min_score=-1.0)
            if counter[0] != before:
                ran_inside = True
                break
    finally:
        stop.set()
        sys.setswitchinterval(old)
        worker.join()
    assert ran_inside


def test_writes_wait_for_no_search_but_are_refused_during_one(big_db):
    """During a search on another thread the object is borrowed shared:
    an insert is refused with "Already borrowed", a second search runs."""
    stop = threading.Event()
    errors = []

    def searching():
        try:
            while not stop.is_set():
                big_db.search([0.25] * 64, top_k=5, recall_k=3000, min_score=-1.0)
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)

    worker = threading.Thread(target=searching)
    worker.start()
    refused = 0
    concurrent_searches = 0
    try:
        deadline = time.monotonic() + 30
        while refused < 3 and time.monotonic() < deadline:
            try:
                big_db.insert([1.0] * 64, {"x": 1})
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                refused += 1
                big_db.search([1.0] * 64, top_k=1)
                concurrent_searches += 1
            time.sleep(0)
    finally:
        stop.set()
        worker.join()
    assert errors == []
    assert refused == 3 and concurrent_searches == 3


def test_text_signature_and_doc():
    assert ZorvaneDB.search.__text_signature__ == (
        '($self, query_vector, top_k=5, recall_k=0, rerank_k=0, expand_depth=0, min_score=0.5, '
        'payload_filter=None, max_edges_per_node=0, min_edge_weight=0.0, edge_direction="out")')
    assert ZorvaneDB.search.__doc__ in (None, "")


def test_every_dtype_rounds_the_same_query(open_db, tmp_path):
    """The same search on each element type finds the same nearest node."""
    for dtype in ("f32", "f16"):
        db = fill(ZorvaneDB(str(tmp_path / f"{dtype}.zdb"), dim=DIM, dtype=dtype))
        try:
            hits = db.search([0.71, 0.69, 0.0], top_k=1)
            assert ids(hits) == [5]
            assert math.isclose(hits[0].score, cosine([0.71, 0.69, 0.0], NODES[5][0]), abs_tol=1e-3)
        finally:
            db.close()
    db = fill(ZorvaneDB(str(tmp_path / "u64.zdb"), dim=DIM, dtype="u64"), "u64")
    try:
        assert ids(db.search(WORDS[5], top_k=1, min_score=0.0)) == [5]
    finally:
        db.close()
