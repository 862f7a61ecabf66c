"""Edge reads: get_edge, get_edges, get_incoming_edges."""

import pytest

from zorvanedb import Edge, IncomingEdge, ZorvaneDB


@pytest.fixture
def db(open_db):
    handle = open_db(dim=1)
    for i in range(1, 10):
        handle.insert([float(i)], None)
    return handle


def out(edges):
    return [(e.target_id, e.label, e.weight) for e in edges]


def inc(edges):
    return [(e.source_id, e.target_id, e.label, e.weight) for e in edges]


def test_get_edge(db):
    db.link(1, 2, "knows", 0.75)
    edge = db.get_edge(1, 2, "knows")
    assert isinstance(edge, Edge)
    assert (edge.target_id, edge.label, edge.weight, edge.metadata) == (2, "knows", 0.75, None)
    assert db.get_edge(1, 2, "Knows") is None  # labels compare byte for byte
    assert db.get_edge(2, 1, "knows") is None
    assert db.get_edge(1, 3, "knows") is None
    assert db.get_edge(99, 2, "knows") is None  # no such source
    assert db.get_edge(src=1, dst=2, label="knows").weight == 0.75


@pytest.mark.parametrize(
    "args,exc,prefix",
    [
        ((1, 2, None), TypeError, "argument 'label': "),
        ((1, 2, b"knows"), TypeError, "argument 'label': "),
        (("1", 2, "x"), TypeError, "argument 'src': "),
        ((1, 2.0, "x"), TypeError, "argument 'dst': "),
        ((-1, 2, "x"), OverflowError, ""),
        ((1, 2**64, "x"), OverflowError, ""),
    ],
)
def test_get_edge_argument_failures(db, args, exc, prefix):
    with pytest.raises(exc) as info:
        db.get_edge(*args)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)


def test_get_edges_order(db):
    db.link(1, 2, "b")
    db.link(1, 3, "a")
    db.link(1, 2, "b", 0.5)  # replaced in place
    assert out(db.get_edges(1)) == [(2, "b", 0.5), (3, "a", 1.0)]
    db.link(1, 4, "c")
    db.unlink(1, 2)
    assert out(db.get_edges(1)) == [(3, "a", 1.0), (4, "c", 1.0)]
    assert all(isinstance(e, Edge) for e in db.get_edges(1))
    assert db.get_edges(1)[0] is not db.get_edges(1)[0]
    assert db.get_edges(2) == []
    assert db.get_edges(12345) == []


@pytest.mark.parametrize("given,shown", [
    (0.3, 0.3),  # stored as 0.30000001192092896
    (0.1, 0.1),
    (1 / 3, 0.333333),
    (5e-7, 0.0),  # stored just below 5e-7
    (-0.0000015, -2e-6),
    (123456.789, 123456.789063),  # stored as 123456.7890625: a half, rounded away from zero
    (-123456.789, -123456.789063),
])
def test_weights_are_rounded_to_six_decimals(db, given, shown):
    db.link(1, 2, "w", given)
    assert db.get_edge(1, 2, "w").weight == shown
    assert db.get_edges(1)[0].weight == shown
    assert db.get_incoming_edges(2)[0].weight == shown
    assert db.get(1).edges[0].weight == shown


def test_incoming_edges_order_and_label_filter(db):
    db.link(9, 5, "x")
    db.link(2, 5, "b", 0.25)
    db.link(2, 5, "a")
    db.link(3, 6, "a")
    edges = db.get_incoming_edges(5)
    assert all(isinstance(e, IncomingEdge) for e in edges)
    assert inc(edges) == [(2, 5, "a", 1.0), (2, 5, "b", 0.25), (9, 5, "x", 1.0)]
    assert edges[0].metadata is None
    assert inc(db.get_incoming_edges(5, "b")) == [(2, 5, "b", 0.25)]
    assert inc(db.get_incoming_edges(5, label=None)) == inc(edges)
    assert db.get_incoming_edges(5, "nope") == []
    assert db.get_incoming_edges(1) == []
    assert db.get_incoming_edges(12345) == []


def test_label_prefix_sorts_first(db):
    db.link(1, 5, "ab")
    db.link(1, 5, "a")
    db.link(1, 5, "b")
    assert [e.label for e in db.get_incoming_edges(5)] == ["a", "ab", "b"]


def test_self_loop_is_both_out_and_in(db):
    db.link(4, 4, "self", 2.0)
    assert out(db.get_edges(4)) == [(4, "self", 2.0)]
    assert inc(db.get_incoming_edges(4)) == [(4, 4, "self", 2.0)]


def test_metadata_comes_back_with_sorted_keys(db):
    db.upsert_edge(1, 2, "m", 1.0, {"b": 1, "a": [True, None]})
    meta = db.get_edge(1, 2, "m").metadata
    assert meta == {"a": [True, None], "b": 1}
    assert list(meta) == ["a", "b"]
    assert list(db.get_incoming_edges(2)[0].metadata) == ["a", "b"]
    assert list(db.get_edges(1)[0].metadata) == ["a", "b"]


@pytest.mark.parametrize(
    "method,args,exc,prefix",
    [
        ("get_edges", ("1",), TypeError, "argument 'id': "),
        ("get_edges", (-1,), OverflowError, ""),
        ("get_incoming_edges", (1, 5), TypeError, "argument 'label': "),
        ("get_incoming_edges", (2**64,), OverflowError, ""),
    ],
)
def test_list_reads_argument_failures(db, method, args, exc, prefix):
    with pytest.raises(exc) as info:
        getattr(db, method)(*args)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)


@pytest.mark.parametrize("access_mode", ["read_write", "read_only"])
def test_edge_reads_after_reopen_and_close(path, access_mode):
    with ZorvaneDB(path, dim=1) as w:
        for i in range(1, 10):
            w.insert([float(i)], None)
        w.link(9, 5, "x")
        w.link(2, 5, "b", 0.1)
        w.link(2, 5, "a")
        w.link(2, 3, "a")
        w.link(4, 4, "self")
    db = ZorvaneDB(path, dim=1, access_mode=access_mode)
    for _ in range(2):  # before and after close
        assert inc(db.get_incoming_edges(5)) == [(2, 5, "a", 1.0), (2, 5, "b", 0.1), (9, 5, "x", 1.0)]
        assert out(db.get_edges(2)) == [(5, "b", 0.1), (5, "a", 1.0), (3, "a", 1.0)]
        assert db.get_edge(2, 5, "b").weight == 0.1
        assert inc(db.get_incoming_edges(4)) == [(4, 4, "self", 1.0)]
        assert db.get_edges(7) == []
        db.close()
