"""search_exact and search_graph_first: exact ranking against a NumPy oracle,
argument conversion, check order and error texts."""

import inspect

import numpy as np
import pytest

from zorvanedb import ZorvaneDB

from db_helpers import CLOSED, INVALID, exact

DIM = 8
MISMATCH = "向量维度不匹配 (Vector dimension mismatch): 期望 {}，实际 {}"
EXACT_TOP_K = INVALID + "search_exact 的 top_k 必须大于 0"
GRAPH_ZERO = INVALID + "GraphFirst top_k 和 max_anchor_nodes 必须大于 0"
GRAPH_BUDGET = "查询执行错误 (Query execution error): GraphFirst anchor 数量 {} 超过预算 {}"
STR_VECTOR = "Can't extract `str` to `Vec`"
U64_MAX = 2**64 - 1


def stored(dtype, rng, n):
    """n vectors for `dtype` as Python lists, and the values the store keeps
    (f16 rounded through f32 like the conversion, u64 words)."""
    if dtype == "u64":
        words = rng.integers(0, 2**63, size=(n, DIM), dtype=np.uint64) * np.uint64(2) + \
            rng.integers(0, 2, size=(n, DIM), dtype=np.uint64)
        return [[int(w) for w in row] for row in words], words
    values = rng.standard_normal((n, DIM))
    kept = values.astype(np.float32)
    if dtype == "f16":
        kept = kept.astype(np.float16)
    return values.tolist(), kept


def oracle_scores(dtype, kept, query):
    """id -> exact score of every stored row (ids 1..n)."""
    if dtype == "u64":
        q = np.asarray(query, dtype=np.uint64)
        same = [sum(64 - bin(int(a) ^ int(b)).count("1") for a, b in zip(row, q)) for row in kept]
        return {i + 1: float(s) for i, s in enumerate(same)}
    q = np.asarray(query, dtype=np.float64).astype(np.float32)
    if dtype == "f16":
        q = q.astype(np.float16)
    m = kept.astype(np.float64)
    qq = q.astype(np.float64)
    cos = m @ qq / (np.linalg.norm(m, axis=1) * np.linalg.norm(qq))
    return {i + 1: float(s) for i, s in enumerate(cos)}


def check_ranking(dtype, hits, scores, candidates, top_k):
    """`hits` are the top_k best of `candidates` under `scores`: exactly for
    u64 (ties to the smaller id), within float tolerance otherwise."""
    ranked = sorted(candidates, key=lambda i: (-scores[i], i))
    assert len(hits) == min(top_k, len(ranked))
    if dtype == "u64":
        assert [(h.id, h.score) for h in hits] == [(i, scores[i]) for i in ranked[:top_k]]
        return
    got = [h.id for h in hits]
    assert len(set(got)) == len(got) and set(got) <= set(candidates)
    for h in hits:
        assert h.score == pytest.approx(scores[h.id], abs=2e-6)
    for a, b in zip(hits, hits[1:]):
        assert (a.score, -a.id) > (b.score, -b.id)
    if len(hits) < len(ranked):
        worst = hits[-1].score
        assert all(scores[i] <= worst + 2e-6 for i in set(candidates) - set(got))


@pytest.fixture(params=["f32", "f16", "u64"])
def filled(request, open_db):
    """A database of 300 nodes with payload {"i": id}, nodes 10..40 (every
    third) deleted; returns (db, dtype, kept values, live ids)."""
    dtype = request.param
    rng = np.random.default_rng(7)
    rows, kept = stored(dtype, rng, 300)
    db = open_db(dim=DIM, dtype=dtype)
    for i, row in enumerate(rows, start=1):
        assert db.insert(row, {"i": i}) == i
    gone = set(range(10, 41, 3))
    for i in gone:
        db.delete(i)
    live = [i for i in range(1, 301) if i not in gone]
    return db, dtype, kept, live


def query_for(dtype, seed):
    rng = np.random.default_rng(seed)
    if dtype == "u64":
        return [int(w) for w in rng.integers(0, 2**63, size=DIM, dtype=np.uint64) * np.uint64(2)]
    return rng.standard_normal(DIM).tolist()


# ---- search_exact -------------------------------------------------------------------


@pytest.mark.parametrize("top_k", [1, 10, 400, U64_MAX])
def test_exact_matches_the_brute_force_oracle(filled, top_k):
    db, dtype, kept, live = filled
    query = query_for(dtype, 3)
    scores = oracle_scores(dtype, kept, query)
    hits = db.search_exact(query, top_k)
    check_ranking(dtype, hits, scores, live, top_k)
    for h in hits:
        assert h.payload == {"i": h.id}


def test_exact_ties_go_to_the_smaller_id(open_db):
    db = open_db(dim=2)
    for i in (9, 4, 7):
        db.insert_with_id(i, [3.0, 4.0], {"i": i})
    db.insert_with_id(1, [-3.0, 4.0], {"i": 1})
    assert [h.id for h in db.search_exact([3.0, 4.0], 2)] == [4, 7]
    assert [h.id for h in db.search_exact([3.0, 4.0], 1)] == [4]
    db.delete(4)
    assert [h.id for h in db.search_exact([3.0, 4.0], 10)] == [7, 9, 1]


def test_exact_identical_u64_vector_scores_every_bit(open_db):
    db = open_db(dim=3, dtype="u64")
    v = [2**64 - 1, 0, 0xDEADBEEF]
    db.insert(v, {})
    db.insert([0, 2**64 - 1, 0xDEADBEEF], {})
    assert [(h.id, h.score) for h in db.search_exact(v, 5)] == [(1, 192.0), (2, 64.0)]


def test_exact_f16_rounds_the_query_before_scoring(open_db):
    db = open_db(dim=2, dtype="f16")
    db.insert([1.0, 0.0], {})
    # 1 + 2^-12 is 1.0 in half precision: the query is exactly the stored vector.
    [hit] = db.search_exact([1.0 + 2**-12, 2**-30], 1)
    assert hit.score == 1.0


def test_exact_on_empty_and_emptied_stores(open_db):
    db = open_db(dim=2)
    assert db.search_exact([1.0, 0.0], 3) == []
    for _ in range(3):
        db.insert([1.0, 1.0], {})
    for i in (1, 2, 3):
        db.delete(i)
    assert db.search_exact([1.0, 0.0], 3) == []
    with pytest.raises(RuntimeError, match=exact(EXACT_TOP_K)):
        db.search_exact([1.0, 0.0], 0)


@pytest.mark.parametrize("args,error,message", [
    (([1.0, 0.0, 0.0], 0), RuntimeError, MISMATCH.format(2, 3)),  # the dimension before top_k
    (([1.0, 0.0], 0), RuntimeError, EXACT_TOP_K),
    (([1.0, 0.0], -1), OverflowError, None),
    (([1.0, 0.0], 2**64), OverflowError, None),
    (([1.0, 0.0], "3"), TypeError, "argument 'top_k': 'str' object cannot be interpreted as an integer"),
    (([1.0, 0.0], None), TypeError, "argument 'top_k': 'NoneType' object cannot be interpreted as an integer"),
    (("ab", 3), TypeError, STR_VECTOR),
    ((7, 3), TypeError, "'int' object cannot be converted to 'Sequence'"),
    (([1.0, "x"], 3), TypeError, None),
])
def test_exact_argument_and_check_errors(open_db, args, error, message):
    db = open_db(dim=2)
    db.insert([1.0, 0.0], {})
    with pytest.raises(error, match=exact(message) if message else None) as info:
        db.search_exact(*args)
    if error is OverflowError:
        assert not str(info.value).startswith("argument")


def test_exact_keywords_numpy_and_bool_arguments(filled):
    db, dtype, _, _ = filled
    query = query_for(dtype, 5)
    expected = [(h.id, h.score) for h in db.search_exact(query, 7)]
    arrays = [np.array(query, dtype=np.uint64)] if dtype == "u64" else \
        [np.array(query, dtype=np.float64), np.array(query, dtype=np.float32)]
    for array in arrays:
        got = db.search_exact(query_vector=array, top_k=np.int64(7))
        assert [(h.id, h.score) for h in got] == expected, array.dtype
    assert len(db.search_exact(query, True)) == 1


# ---- search_graph_first ----------------------------------------------------------------


@pytest.mark.parametrize("top_k", [1, 5, 50, U64_MAX])
def test_graph_first_ranks_its_live_anchors(filled, top_k):
    db, dtype, kept, live = filled
    query = query_for(dtype, 11)
    scores = oracle_scores(dtype, kept, query)
    rng = np.random.default_rng(top_k % 1000)
    anchors = [int(i) for i in rng.choice(np.arange(1, 301), 60, replace=False)]
    anchors += anchors[:10] + [0, 13, 999, 2**64 - 1]  # repeats, 0, a deleted and unknown ids
    candidates = sorted(set(anchors) & set(live))
    hits = db.search_graph_first(query, anchors, top_k, U64_MAX)
    check_ranking(dtype, hits, scores, candidates, top_k)
    for h in hits:
        assert h.payload == {"i": h.id}
    # The order of the anchors does not matter.
    reordered = db.search_graph_first(query, list(reversed(anchors)), top_k)
    assert [(h.id, h.score) for h in reordered] == [(h.id, h.score) for h in hits]


def test_graph_first_ties_and_the_cut(open_db):
    db = open_db(dim=2)
    for i in (8, 3, 5):
        db.insert_with_id(i, [1.0, 1.0], {})
    db.insert_with_id(6, [1.0, 0.0], {})
    assert [h.id for h in db.search_graph_first([1.0, 1.0], [8, 6, 5, 3], 2)] == [3, 5]
    assert [h.id for h in db.search_graph_first([1.0, 1.0], [6, 8], 10)] == [8, 6]
    assert db.search_graph_first([1.0, 1.0], [], 3) == []


@pytest.mark.parametrize("anchors,budget,error,message", [
    ([7, 7, 7], 1, None, None),
    ([1, 2, 3, 4], 4, None, None),
    ([1, 2, 3, 4, 0], 4, RuntimeError, GRAPH_BUDGET.format(5, 4)),  # 0 and unknown ids count
    ([9, 10, 11], 2, RuntimeError, GRAPH_BUDGET.format(3, 2)),
    ([1], 0, RuntimeError, GRAPH_ZERO),
    ([], 0, RuntimeError, GRAPH_ZERO),
])
def test_graph_first_anchor_budget(open_db, anchors, budget, error, message):
    db = open_db(dim=2)
    db.insert([1.0, 0.0], {})
    if error is None:
        db.search_graph_first([1.0, 0.0], anchors, 3, budget)
        return
    with pytest.raises(error, match=exact(message)):
        db.search_graph_first([1.0, 0.0], anchors, 3, budget)


@pytest.mark.parametrize("args,error,message", [
    (([1.0], [1], 0), RuntimeError, MISMATCH.format(2, 1)),  # the dimension before the zero checks
    (([1.0, 0.0], [1], 0), RuntimeError, GRAPH_ZERO),
    (([1.0, 0.0], "12", 3), TypeError, "argument 'anchor_ids': " + STR_VECTOR),
    (([1.0, 0.0], 12, 3), TypeError, "argument 'anchor_ids': 'int' object cannot be converted to 'Sequence'"),
    (([1.0, 0.0], [1.5], 3), TypeError, "argument 'anchor_ids': 'float' object cannot be interpreted as an integer"),
    (([1.0, 0.0], [-1], 3), OverflowError, None),
    (([1.0, 0.0], [1], 3, None), TypeError,
     "argument 'max_anchor_nodes': 'NoneType' object cannot be interpreted as an integer"),
    (([1.0, 0.0], [1], -3), OverflowError, None),
    # anchor_ids is taken before top_k and max_anchor_nodes.
    (([1.0, 0.0], "12", "x", None), TypeError, "argument 'anchor_ids': " + STR_VECTOR),
    # The query is converted after every argument.
    (("ab", [1], "x"), TypeError, "argument 'top_k': 'str' object cannot be interpreted as an integer"),
    (("ab", [1], 3), TypeError, STR_VECTOR),
])
def test_graph_first_argument_and_check_errors(open_db, args, error, message):
    db = open_db(dim=2)
    db.insert([1.0, 0.0], {})
    with pytest.raises(error, match=exact(message) if message else None) as info:
        db.search_graph_first(*args)
    if error is OverflowError:
        assert not str(info.value).startswith("argument")


def test_graph_first_numpy_inputs_equal_lists(filled):
    db, dtype, _, live = filled
    query = query_for(dtype, 13)
    anchors = live[::4]
    expected = [(h.id, h.score) for h in db.search_graph_first(query, anchors, 9)]
    qarr = np.array(query, dtype=np.uint64 if dtype == "u64" else np.float64)
    for ids in (np.array(anchors, dtype=np.uint64), np.array(anchors, dtype=np.int64)):
        got = db.search_graph_first(query_vector=qarr, anchor_ids=ids, top_k=np.uint32(9),
                                    max_anchor_nodes=np.int64(len(anchors)))
        assert [(h.id, h.score) for h in got] == expected


# ---- both -----------------------------------------------------------------------------------


def test_same_hits_after_close_and_reopen(path, filled):
    db, dtype, _, live = filled
    query = query_for(dtype, 17)
    before = [(h.id, h.score, h.payload) for h in db.search_exact(query, 20)]
    graph = [(h.id, h.score) for h in db.search_graph_first(query, live[:50], 10)]
    db.close()
    for name, call in (("search_exact", lambda: db.search_exact(query, 3)),
                       ("search_graph_first", lambda: db.search_graph_first(query, [1], 3))):
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            call()
    again = ZorvaneDB(path, dim=DIM, dtype=dtype)
    try:
        assert [(h.id, h.score, h.payload) for h in again.search_exact(query, 20)] == before
        assert [(h.id, h.score) for h in again.search_graph_first(query, live[:50], 10)] == graph
    finally:
        again.close()


@pytest.mark.parametrize("name,signature", [
    ("search_exact", "($self, query_vector, top_k)"),
    ("search_graph_first", "($self, query_vector, anchor_ids, top_k, max_anchor_nodes=100000)"),
])
def test_signatures(name, signature):
    method = vars(ZorvaneDB)[name]
    assert method.__text_signature__ == signature
    assert method.__doc__ is None
    assert list(inspect.signature(method).parameters)[1] == "query_vector"
