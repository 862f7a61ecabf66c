"""search_batch: the same hits as one search per query, in input order, for
every chunking; the checks before any search; argument conversion."""

import decimal
import fractions
import inspect
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

from zorvanedb import ZorvaneDB

from db_helpers import CLOSED, INVALID, exact
from hook_helpers import HOOK_FAILED, Hook
from search_helpers import BAD_QUERY as NOT_FINITE, DIM_MISMATCH as MISMATCH, as_tuples

DIM = 6
TOP_K_ZERO = INVALID + "批量查询 top_k 必须大于 0"
TOO_PARALLEL = INVALID + "批量查询 parallelism 不得超过 64"
OPTIONS = dict(top_k=4, recall_k=16, rerank_k=8, expand_depth=1, min_score=-1.0)


def rows(dtype, n, seed):
    rng = np.random.default_rng(seed)
    if dtype == "u64":
        return [[int(w) for w in r] for r in rng.integers(0, 2**62, size=(n, DIM), dtype=np.uint64)]
    return rng.standard_normal((n, DIM)).tolist()


@pytest.fixture(params=["f32", "f16", "u64"])
def filled(request, open_db):
    """400 nodes with payload {"i": id} and a ring of edges, so that
    expansion has something to add."""
    dtype = request.param
    db = open_db(dim=DIM, dtype=dtype)
    for i, row in enumerate(rows(dtype, 400, 1), start=1):
        db.insert(row, {"i": i})
    for i in range(1, 400):
        db.link(i, i + 1)
    return db, dtype


def flat(lists):
    return [as_tuples(hits) for hits in lists]


@pytest.mark.parametrize("n", [0, 1, 2, 10])
def test_batch_equals_one_search_per_query_in_order(filled, n):
    db, dtype = filled
    queries = rows(dtype, n, 100 + n)
    expected = [as_tuples(db.search(q, **OPTIONS)) for q in queries]
    assert all(expected)  # the options let every query find hits
    for parallelism in (0, 1, 3, 64):
        assert flat(db.search_batch(queries, parallelism=parallelism, **OPTIONS)) == expected, parallelism


def nested_payload(i):
    # Repeated keys, nesting, non-ASCII text and every scalar kind, so that a
    # list converted while the batch runs is compared with a full conversion.
    return {"i": i, "tag": "ä" * (i % 3), "inner": {"i": i, "xs": [i, i / 2, None, True]}, "big": 2**63 + i}


@pytest.mark.parametrize("hooked", [False, True])
def test_every_batch_size_and_parallelism_equals_one_search_per_query(open_db, hooked):
    db = open_db(dim=DIM)
    for i, row in enumerate(rows("f32", 300, 5), start=1):
        db.insert(row, nested_payload(i))
    calls = []
    lock = threading.Lock()

    def post_search(hits, ctx):
        with lock:
            calls.append(tuple(h["id"] for h in hits))
        return hits

    if hooked:
        db.set_hook(Hook(on_post_search=post_search))
    queries = rows("f32", 69, 6)
    expected, alone_calls = [], []
    for q in queries:
        calls.clear()
        expected.append(as_tuples(db.search(q, **OPTIONS)))
        alone_calls.append(list(calls))
    assert all(len(c) == (1 if hooked else 0) for c in alone_calls)
    for n in (1, 2, 3, 8, 9, 69):
        for parallelism in (1, 2, 3, 8):
            calls.clear()
            lists = db.search_batch(queries[:n], parallelism=parallelism, **OPTIONS)
            assert flat(lists) == expected[:n], (n, parallelism)
            assert sorted(calls) == sorted(c for per_query in alone_calls[:n] for c in per_query), (n, parallelism)
            # Every hit owns its payload: no object is shared between lists.
            payloads = [h.payload for hits in lists for h in hits]
            assert len({id(p) for p in payloads}) == len(payloads)


@pytest.mark.parametrize("parallelism", [1, 2, 3, 8])
def test_a_refused_query_mid_batch_fails_it_and_the_next_batch_is_whole(open_db, parallelism):
    db = open_db(dim=DIM)
    for i, row in enumerate(rows("f32", 300, 5), start=1):
        db.insert(row, nested_payload(i))
    queries = rows("f32", 69, 7)
    bad = float(np.float32(queries[40][0]))  # the value the hook sees

    def pre_search(query, ctx):
        if query[0] == bad:
            raise ValueError("refused")

    db.set_hook(Hook(on_pre_search=pre_search))
    message = exact(HOOK_FAILED + "Python Hook on_pre_search 执行失败: ValueError: refused")
    for _ in range(5):
        with pytest.raises(RuntimeError, match=message):
            db.search_batch(queries, parallelism=parallelism, **OPTIONS)
    fine = queries[:40] + queries[41:]
    expected = [as_tuples(db.search(q, **OPTIONS)) for q in fine]
    assert flat(db.search_batch(fine, parallelism=parallelism, **OPTIONS)) == expected


def test_batch_defaults_are_those_of_search(filled):
    db, dtype = filled
    queries = rows(dtype, 5, 9)
    assert flat(db.search_batch(queries)) == [as_tuples(db.search(q)) for q in queries]


def test_many_threads_batching_at_once_get_their_own_lists(filled):
    db, dtype = filled
    batches = [rows(dtype, 7, 200 + t) for t in range(6)]
    expected = [flat(db.search_batch(b, parallelism=2, **OPTIONS)) for b in batches]
    got = [None] * len(batches)

    def run(t):
        for _ in range(5):
            got[t] = flat(db.search_batch(batches[t], parallelism=2, **OPTIONS))

    threads = [threading.Thread(target=run, args=(t,)) for t in range(len(batches))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected


def test_same_hits_after_close_and_reopen(path, filled):
    db, dtype = filled
    queries = rows(dtype, 10, 33)
    before = flat(db.search_batch(queries, parallelism=3, **OPTIONS))
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.search_batch(queries)
    again = ZorvaneDB(path, dim=DIM, dtype=dtype)
    try:
        assert flat(again.search_batch(queries, parallelism=3, **OPTIONS)) == before
    finally:
        again.close()


def test_numpy_inputs_equal_lists(filled):
    db, dtype = filled
    queries = rows(dtype, 6, 44)
    expected = flat(db.search_batch(queries, **OPTIONS))
    if dtype == "u64":
        arrays = [np.array(queries, dtype=np.uint64)]
    else:
        arrays = [np.array(queries, dtype=np.float64), np.array(queries, dtype=np.float32),
                  [np.array(q) for q in queries]]
    for array in arrays:
        got = db.search_batch(array, top_k=np.int64(4), recall_k=np.uint8(16), rerank_k=8,
                              expand_depth=np.int32(1), min_score=np.float32(-1.0), parallelism=np.int64(3))
        assert flat(got) == expected


# ---- checks before any search -------------------------------------------------------


def test_closed_database_is_reported_before_every_other_check(open_db):
    db = open_db(dim=2)
    db.close()
    for kwargs in ({}, {"top_k": 0, "parallelism": 65}, {"parallelism": 65}):
        for queries in ([], [[1.0]], [[1.0, 0.0]] * 3):
            with pytest.raises(RuntimeError, match=exact(CLOSED)):
                db.search_batch(queries, **kwargs)


@pytest.mark.parametrize("dtype,queries,kwargs,message", [
    ("f32", [], {"top_k": 0}, TOP_K_ZERO),
    ("f32", [], {"top_k": 0, "parallelism": 65}, TOP_K_ZERO),
    ("f32", [], {"parallelism": 65}, TOO_PARALLEL),
    ("f32", [[1.0, 0.0]] * 3, {"parallelism": 65}, TOO_PARALLEL),
    # Every query is checked before the first is searched; the first bad one decides.
    ("f32", [[1.0, 0.0]] * 4 + [[1.0]], {}, MISMATCH.format(2, 1)),
    ("f32", [[1.0, 0.0], [1.0, float("nan")], [1.0, 0.0, 0.0]], {}, NOT_FINITE),
    ("f32", [[1.0, 0.0], [1.0, 0.0, 0.0], [float("inf"), 0.0]], {}, MISMATCH.format(2, 3)),
    ("f32", [[1e39, 0.0]], {}, NOT_FINITE),  # infinite once narrowed to f32
    ("f16", [[1.0, 0.0], [70000.0, 0.0]], {}, NOT_FINITE),  # infinite in half precision
    ("u64", [[1, 2], [3]], {}, MISMATCH.format(2, 1)),
])
def test_check_order(open_db, dtype, queries, kwargs, message):
    db = open_db(dim=2, dtype=dtype)
    db.insert([1, 0] if dtype == "u64" else [1.0, 0.0], {})
    with pytest.raises(RuntimeError, match=exact(message)):
        db.search_batch(queries, **kwargs)


def test_accepted_edges_of_the_checks(open_db):
    db = open_db(dim=2, dtype="f16")
    db.insert([1.0, 0.0], {})
    assert db.search_batch([], parallelism=64) == []
    # 1e-9 is zero in half precision: accepted, like by search.
    expected = [(h.id, h.score) for h in db.search([1e-9, 1.0], min_score=-1.0)]
    assert expected
    got = db.search_batch([[1e-9, 1.0]] * 3, parallelism=64, min_score=-1.0)
    assert [[(h.id, h.score) for h in hits] for hits in got] == [expected] * 3


@pytest.mark.parametrize("args,kwargs,error,message", [
    (("ab",), {}, TypeError, "Can't extract `str` to `Vec`"),
    ((7,), {}, TypeError, "'int' object cannot be converted to 'Sequence'"),
    (([[1.0, 0.0], 5],), {}, TypeError, "'int' object cannot be converted to 'Sequence'"),
    (([[1.0, 0.0], "ab"],), {}, TypeError, "Can't extract `str` to `Vec`"),
    (([[1.0, "x"]],), {}, TypeError, None),
    (([[1.0, 0.0]],), {"parallelism": -1}, OverflowError, None),
    (([[1.0, 0.0]],), {"top_k": 2**64}, OverflowError, None),
    (([[1.0, 0.0]],), {"top_k": "5"}, TypeError, "argument 'top_k': 'str' object cannot be interpreted as an integer"),
    (([[1.0, 0.0]],), {"min_score": "x"}, TypeError, None),
    (([[1.0, 0.0]],), {"payload_filter": None}, TypeError, None),
    # Options are taken before the query vectors are converted.
    (("ab",), {"parallelism": "x"}, TypeError,
     "argument 'parallelism': 'str' object cannot be interpreted as an integer"),
])
def test_argument_errors(open_db, args, kwargs, error, message):
    db = open_db(dim=2)
    with pytest.raises(error, match=exact(message) if message else None) as info:
        db.search_batch(*args, **kwargs)
    if error is OverflowError:
        assert not str(info.value).startswith("argument")
    if error is TypeError and "min_score" in kwargs:
        assert str(info.value).startswith("argument 'min_score': ")


def test_u64_queries_are_checked_for_length_only(open_db):
    db = open_db(dim=2, dtype="u64")
    db.insert([2**64 - 1, 0], {"a": 1})
    [[hit]] = db.search_batch([[2**64 - 1, 0]], top_k=1, min_score=-1.0)
    assert (hit.id, hit.payload) == (1, {"a": 1})


def test_signature():
    method = vars(ZorvaneDB)["search_batch"]
    assert method.__text_signature__ == ("($self, query_vectors, top_k=5, recall_k=0, rerank_k=0, "
                                         "expand_depth=0, min_score=0.5, parallelism=0)")
    assert method.__doc__ is None
    assert list(inspect.signature(method).parameters) == [
        "self", "query_vectors", "top_k", "recall_k", "rerank_k", "expand_depth", "min_score", "parallelism"]


class Shrinks:
    """Reads as 2.0 and drops the last item of the list it sits in."""

    def __init__(self):
        self.home = None

    def __float__(self):
        self.home.pop()
        return 2.0


class Grows(Shrinks):
    """Reads as 2.0 and appends 9.5 to the list it sits in."""

    def __float__(self):
        self.home.append(9.5)
        return 2.0


class ListSubclass(list):
    pass


@pytest.mark.parametrize("items,hook_sees", [
    ([0.5, -1.25, 3.0, 1e30], [0.5, -1.25, 3.0, float(np.float32(1e30))]),
    ([1, True, np.float64(0.1), np.float32(2.5)], [1.0, 1.0, float(np.float32(0.1)), 2.5]),
    ([0.5, fractions.Fraction(1, 4), decimal.Decimal("1.5"), 7], [0.5, 0.25, 1.5, 7.0]),
    ([1.0, Shrinks(), 3.0, 4.0, 5.0], [1.0, 2.0, 3.0, 4.0]),
    ([1.0, Grows(), 3.0], [1.0, 2.0, 3.0, 9.5]),
    ([1.0, "x", 3.0, 4.0], None),
    ([1.0, 2**2000, 3.0, 4.0], None),
    ([1.0, None, 3.0, 4.0], None),
    ([1.0, 2.0, 3.0], None),
], ids=["floats", "numbers", "fractions", "shrinks", "grows", "str", "huge", "none", "short"])
def test_a_plain_list_query_reads_as_any_other_sequence(open_db, items, hook_sees):
    """An exact list is read by index, any other sequence by its iterator:
    the values the hook sees and the errors raised are the same, also when
    an item's conversion changes the list it is read from."""
    db = open_db(dim=4)
    db.insert([1.0, 0.0, 0.0, 0.0], {"i": 1})
    seen = []
    db.set_hook(Hook(on_pre_search=lambda query, ctx: seen.append(list(query))))
    mutating = any(isinstance(i, Shrinks) for i in items)

    def outcome(kind, batch):
        container = kind(items)
        for item in container:
            if isinstance(item, Shrinks):
                item.home = container
        seen.clear()
        try:
            if batch:
                db.search_batch([container], top_k=1, min_score=-1.0)
            else:
                db.search(container, top_k=1, min_score=-1.0)
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            return type(e), str(e)
        return list(seen)

    for batch in (False, True):
        plain = outcome(list, batch)
        if hook_sees is not None:
            assert plain == [hook_sees], batch
        else:
            assert isinstance(plain, tuple), batch  # an error
        assert plain == outcome(ListSubclass, batch), batch
        if not mutating:  # a tuple cannot be changed
            assert plain == outcome(tuple, batch), batch


@pytest.mark.parametrize("item", [3, np.float64(0.1), "x"], ids=["int", "float64", "str"])
def test_an_item_other_than_a_float_anywhere_in_a_long_list_query(open_db, item):
    """Exact floats are read ahead of the one converted: an item that is not
    one (read as any other number, or refused) at the start, the end or on
    either side of a read-ahead boundary, in queries longer than the
    read-ahead and in a batch large enough to be read on several threads,
    gives the hits and errors of the same items in tuples, which are read
    one by one through their iterator."""
    dim = 80
    db = open_db(dim=dim)
    rng = np.random.default_rng(11)
    db.batch_insert(rng.standard_normal((200, dim)).tolist(), [{"i": i} for i in range(200)])
    base = rng.standard_normal((500, dim)).tolist()  # 40,000 values: read on several threads

    def outcome(search):
        try:
            return search()
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            return type(e), str(e)

    for place in (0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 79):
        queries = [list(q) for q in base]
        for q in queries[place::97]:
            q[place] = item
        for parallelism in (1, 8):
            got = outcome(lambda: flat(db.search_batch(queries, parallelism=parallelism, top_k=3, min_score=-1.0)))
            tuples = [tuple(q) for q in queries]
            assert got == outcome(lambda: flat(db.search_batch(tuples, parallelism=parallelism, top_k=3,
                                                               min_score=-1.0))), (place, parallelism)
            assert isinstance(got, tuple) == isinstance(item, str), (place, parallelism)
        q = queries[place]
        assert outcome(lambda: as_tuples(db.search(q, top_k=3, min_score=-1.0))) == \
            outcome(lambda: as_tuples(db.search(tuple(q), top_k=3, min_score=-1.0))), place


# Batches from several Python threads at once, with a Python hook that every
# search of them calls: the threads of the batch pool wait for the
# interpreter lock in turn while a large batch of plain lists is read with
# that lock held. Run in a child so that a hang fails the test instead of
# stopping the run.
BATCHES_WITH_A_HOOK = """
import sys, threading
import numpy as np
from zorvanedb import ZorvaneDB
db = ZorvaneDB(sys.argv[1], dim=64, sync_mode="off")
rng = np.random.default_rng(5)
db.batch_insert(rng.standard_normal((500, 64)).tolist(), [{"i": i} for i in range(500)])

class Hook:
    def on_pre_search(self, query, ctx):
        sum(range(300))

db.set_hook(Hook())
large = rng.standard_normal((1000, 64)).tolist()
small = rng.standard_normal((200, 64)).tolist()
expected = [[h.id for h in hits] for hits in db.search_batch(large, top_k=3, min_score=-1.0, parallelism=1)]

def hooked():
    for _ in range(15):
        db.search_batch(small, top_k=3, min_score=-1.0)

threads = [threading.Thread(target=hooked) for _ in range(3)]
for t in threads:
    t.start()
for _ in range(15):
    got = [[h.id for h in hits] for hits in db.search_batch(large, top_k=3, min_score=-1.0)]
    assert got == expected
for t in threads:
    t.join()
print("done")
"""


def test_large_batches_beside_hooked_batches_all_finish(tmp_path):
    import zorvanedb

    env = dict(os.environ, PYTHONPATH=str(Path(zorvanedb.__file__).resolve().parent))
    child = subprocess.run([sys.executable, "-c", BATCHES_WITH_A_HOOK, str(tmp_path / "db")], env=env,
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "done"
