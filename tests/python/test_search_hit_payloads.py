"""SearchHit.payload: the dict a hit's payload becomes, whichever search
returned the hit and whenever it is first read (in any order, from any
thread, after the database is closed), and the references a hit holds."""

import gc
import os
import sys
import threading

import pytest

from db_helpers import same_value as same

# Payload shapes, each stored on its own nodes.
SHAPES = [
    {},
    [],
    None,
    "plain text",
    0,
    -7,
    1.5,
    True,
    False,
    {"name": "a", "nested": {"y": [1, 2, {"deep": [[], {}]}], "x": None}, "list": [True, 0.0, "s"]},
    {"名字": "数据库 ✓", "emoji": "😀", "é": "line\nbreak\ttab\u0000nul", "": "empty key"},
    # Integers at and past the 64-bit limits (from 2^63 up they are stored as floats).
    {"max_signed": 2**63 - 1, "min_signed": -(2**63), "two_63": 2**63, "max_unsigned": 2**64 - 1,
     "below_signed": -(2**63) - 1},
    {"tenth": 0.1, "neg_zero": -0.0, "huge": 1.5e300, "tiny": 5e-324, "integral": 3.0, "neg": -2.25},
    # A key past the length whose str objects are shared across hits.
    {"k" * 100: 1, "short": {"k" * 65: [1]}},
    [1, "two", [3.0, None], {"b": 1, "a": 2}],
]
# Keys enough to pass the number whose str objects are shared across hits.
MANY_KEYS = {f"key{i:05d}": i for i in range(5000)}
PAYLOADS = SHAPES + [MANY_KEYS]
N = len(PAYLOADS) * 3
LIMITS = 11  # the shape of the 64-bit limits, and its stored form
LIMITS_STORED = {"below_signed": -9.223372036854776e18, "max_signed": 2**63 - 1, "max_unsigned": 1.8446744073709552e19,
                 "min_signed": -(2**63), "two_63": 9.223372036854775808e18}


def payload_of(node_id):
    return PAYLOADS[node_id % len(PAYLOADS)]


def stored(node_id):
    """The payload as it reads back."""
    return LIMITS_STORED if node_id % len(PAYLOADS) == LIMITS else payload_of(node_id)


def vector_of(node_id):
    return [1.0, node_id / N]


@pytest.fixture
def db(open_db):
    db = open_db(dim=2)
    for node_id in range(1, N + 1):
        db.insert_with_id(node_id, vector_of(node_id), payload_of(node_id))
    db.link(1, 2, "rel")
    return db


Q = [1.0, 0.0]

# Each search whose hits carry payloads, asked for every node: a function of
# the database returning a flat list of hits.
VARIANTS = {
    "search": lambda db: db.search(Q, top_k=N, min_score=-1.0),
    "search_filtered": lambda db: db.search(Q, top_k=N, min_score=-1.0, payload_filter={"name": "a"}),
    "search_advanced": lambda db: db.search_advanced(Q, top_k=N, expand_depth=0, min_score=-1.0,
                                                     force_brute_force=True),
    "search_exact": lambda db: db.search_exact(Q, N),
    "search_graph_first": lambda db: db.search_graph_first(Q, list(range(1, N + 1)), N),
    "search_batch": lambda db: [h for hits in db.search_batch([Q, [0.5, 1.0]], top_k=N, min_score=-1.0)
                                for h in hits],
    "search_grouped": lambda db: (lambda g: g.semantic_hits + g.graph_hits)(
        db.search_grouped(Q, top_k=N, min_score=-1.0)),
    "search_with_context": lambda db: db.search_with_context(Q, top_k=N, min_score=-1.0)[0],
    "search_hybrid": lambda db: db.search_hybrid(Q, "a", top_k=N, min_score=-1.0),
}


@pytest.mark.parametrize("variant", list(VARIANTS))
def test_payloads_equal_the_node_reads(db, variant):
    hits = VARIANTS[variant](db)
    assert hits
    if variant == "search_filtered":
        assert {h.id for h in hits} == {i for i in range(1, N + 1) if payload_of(i) is SHAPES[9]}
    elif variant != "search_hybrid":
        assert {h.id for h in hits} == set(range(1, N + 1))
    # Read last first: no read depends on an earlier one. get_payload
    # converts at once; its dicts have the keys sorted.
    for h in reversed(hits):
        assert same(h.payload, db.get_payload(h.id)), h.id
        assert h.payload == stored(h.id)


def test_the_stored_forms_of_the_limits(db):
    [hit] = db.search(Q, top_k=1, min_score=-1.0, payload_filter={"max_signed": 2**63 - 1})
    assert same(hit.payload, LIMITS_STORED)


def test_a_payload_is_one_object_per_hit(db):
    first = db.search(Q, top_k=N, min_score=-1.0)
    by_id = {h.id: h for h in first}
    hit = by_id[9]
    payload = hit.payload
    assert hit.payload is payload
    # A change shows on the hit's next read, and nowhere else.
    payload["name"] = "changed"
    payload["nested"]["y"].append(3)
    assert hit.payload["name"] == "changed" and hit.payload["nested"]["y"][-1] == 3
    assert db.get_payload(9)["name"] == "a"
    assert by_id[9 + len(PAYLOADS)].payload["name"] == "a"
    second = {h.id: h for h in db.search(Q, top_k=N, min_score=-1.0)}
    assert second[9].payload is not payload and second[9].payload["name"] == "a"
    # The same node twice in one call: two hits, two dicts.
    a, b = db.search_batch([Q, Q], top_k=N, min_score=-1.0)
    assert [h.id for h in a] == [h.id for h in b]
    assert all(x.payload is not y.payload for x, y in zip(a, b) if isinstance(x.payload, (dict, list)))
    # An immutable payload is still the one object on every read.
    text = by_id[3].payload
    assert text == "plain text" and by_id[3].payload is text


@pytest.mark.parametrize("variant", ["search", "search_exact", "search_grouped"])
def test_first_reads_after_close_give_the_payloads(db, variant):
    expected = {i: db.get_payload(i) for i in range(1, N + 1)}
    hits = VARIANTS[variant](db)
    db.close()
    del db
    gc.collect()
    for h in hits:
        assert same(h.payload, expected[h.id])


def test_first_reads_from_many_threads_get_one_object(db):
    # More hits than threads, all unread: the threads race through them.
    hits = [h for _ in range(20) for h in db.search(Q, top_k=N, min_score=-1.0)]
    threads = 8
    barrier = threading.Barrier(threads)
    seen = [None] * threads

    def read(k):
        barrier.wait()
        order = hits if k % 2 == 0 else hits[::-1]
        got = {id(h): h.payload for h in order}
        seen[k] = [id(got[id(h)]) for h in hits]

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        workers = [threading.Thread(target=read, args=(k,)) for k in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    finally:
        sys.setswitchinterval(old)
    assert all(s == seen[0] for s in seen)
    assert [id(h.payload) for h in hits] == seen[0]
    for h in hits[:N]:
        assert same(h.payload, db.get_payload(h.id))


def test_a_hit_holds_its_payload_and_lets_it_go(db):
    hits = db.search(Q, top_k=N, min_score=-1.0)
    payload = next(h for h in hits if h.id == 9).payload
    # Held by the hit, `payload`, and the argument.
    assert sys.getrefcount(payload) == 3
    del hits
    assert sys.getrefcount(payload) == 2


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
# The address sanitizer holds freed memory back (its quarantine, 256 MiB by
# default) to catch late uses, so the resident size grows under it whatever
# the module frees.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", "") and "quarantine_size_mb=0" not in
                    os.environ.get("ASAN_OPTIONS", ""), reason="freed memory is quarantined")
def test_repeated_searches_keep_memory_flat(open_db):
    db = open_db(dim=2, payload_cache_mb=0)
    big = {"text": "x" * 2000, "items": list(range(200)), "nested": {"a": [{"b": "y" * 100}] * 20}}
    for node_id in range(1, 1001):
        db.insert_with_id(node_id, vector_of(node_id), big)

    def rounds(n):
        for r in range(n):
            hits = db.search(Q, top_k=1000, min_score=-1.0)
            # Half read, half never: both kinds must be freed with their hits.
            for h in hits[r % 2::2]:
                h.payload["items"].append(r)
            del hits

    rounds(5)
    gc.collect()
    before = resident_bytes()
    rounds(60)  # each round's payloads are about 6 MB of values and dicts
    gc.collect()
    assert resident_bytes() - before < 40 * 2**20
