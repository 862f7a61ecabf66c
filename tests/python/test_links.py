"""Edge writes: link, unlink, upsert_edge, update_edge."""

import inspect
import math

import pytest

from db_helpers import (CLOSED, INVALID, NOT_FOUND, READ_ONLY, capacity, exact, log_size, nested,
                        read_only_handle)
from zorvanedb import ZorvaneDB

NOT_FINITE = INVALID + "边权重必须是有限浮点数 (Edge weight must be finite)"
LABEL_TOO_LONG = INVALID + "边标签 UTF-8 长度不能超过 65535 字节"
METADATA_TOO_LARGE = INVALID + "边元数据超过 8 MiB (Edge metadata exceeds 8 MiB)"
EDGE_MISSING = INVALID + "指定边不存在"
TOO_DEEP = INVALID + "JSON 嵌套深度超过 128 层 (JSON nesting deeper than 128 levels)"
LIMIT = 8 * 1024 * 1024


def out(db, src):
    return [(e.target_id, e.label, e.weight, e.metadata) for e in db.get_edges(src)]


@pytest.fixture
def db(db):
    for i in range(1, 5):
        db.insert_with_id(i, [float(i), 1.0], None)
    db.flush()
    return db


# ---- link ----------------------------------------------------------------------------


def test_link_defaults_and_self_loop(db):
    assert db.link(1, 1) is None
    assert out(db, 1) == [(1, "related", 1.0, None)]
    assert [(e.source_id, e.label) for e in db.get_incoming_edges(1)] == [(1, "related")]


def test_link_replaces_in_place_and_keeps_order(db, path):
    db.link(1, 2, "b", 0.5)
    db.link(1, 3, "a")
    db.link(1, 2, "", 2)  # the empty label is distinct from every other
    db.link(1, 2, "b", 0.7)
    assert out(db, 1) == [(2, "b", 0.7, None), (3, "a", 1.0, None), (2, "", 2.0, None)]
    db.close()
    with ZorvaneDB(path, dim=2) as again:
        assert out(again, 1) == [(2, "b", 0.7, None), (3, "a", 1.0, None), (2, "", 2.0, None)]


def test_link_resets_metadata_given_by_upsert(db):
    db.upsert_edge(1, 2, "x", 0.5, {"m": 1})
    db.link(1, 2, "x", 0.5)
    assert db.get_edge(1, 2, "x").metadata is None


def test_link_weight_is_rounded_to_32_bits(db):
    db.link(1, 2, "x", 0.3)
    db.link(1, 3, "x", 1 / 3)
    assert db.get_edge(1, 2, "x").weight == 0.3
    assert db.get_edge(1, 3, "x").weight == 0.333333


class FloatLike:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize(
    "args,message",
    [
        ((1, 9), NOT_FOUND.format(9)),
        ((9, 1, "x", math.nan), NOT_FOUND.format(9)),  # src before the weight
        ((1, 9, "x", math.nan), NOT_FOUND.format(9)),
        ((1, 2, "x", math.nan), NOT_FINITE),
        ((1, 2, "x", math.inf), NOT_FINITE),
        ((1, 2, "x", -math.inf), NOT_FINITE),
        ((1, 2, "x", 1e39), NOT_FINITE),  # infinite once rounded to 32 bits
        ((1, 2, "x" * 65536), LABEL_TOO_LONG),
        ((1, 2, "é" * 32768), LABEL_TOO_LONG),  # counted in UTF-8 bytes
    ],
)
def test_link_refusals_log_nothing(db, path, args, message):
    before = log_size(path)
    with pytest.raises(RuntimeError, match=exact(message)) as info:
        db.link(*args)
    assert type(info.value) is RuntimeError
    assert log_size(path) == before
    assert db.get_edges(1) == []


def test_link_accepts_the_longest_label_and_float_likes(db):
    db.link(1, 2, "l" * 65535)
    db.link(1, 3, "f", FloatLike())
    db.link(1, 4, "i", 3)
    assert [(e.target_id, len(e.label), e.weight) for e in db.get_edges(1)] == [(2, 65535, 1.0), (3, 1, 0.25),
                                                                              (4, 1, 3.0)]


@pytest.mark.parametrize(
    "call,exc,prefix",
    [
        (lambda db: db.link(1, 2, None), TypeError, "argument 'label': "),
        (lambda db: db.link(1, 2, b"x"), TypeError, "argument 'label': "),
        (lambda db: db.link(1, 2, "x", "1.0"), TypeError, "argument 'weight': "),
        (lambda db: db.link(1, 2, "x", None), TypeError, "argument 'weight': "),
        (lambda db: db.link("1", 2), TypeError, "argument 'src': "),
        (lambda db: db.link(1, 2.0), TypeError, "argument 'dst': "),
        (lambda db: db.link(-1, 2), OverflowError, ""),
        (lambda db: db.unlink(1, 2, 5), TypeError, "argument 'label': "),
        (lambda db: db.unlink(1, -2), OverflowError, ""),
        (lambda db: db.upsert_edge(1, 2, "x", None), TypeError, "argument 'weight': "),
        (lambda db: db.upsert_edge(1, 2, None), TypeError, "argument 'label': "),
        (lambda db: db.upsert_edge(1, 2), TypeError, "upsert_edge() missing required argument 'label'"),
        (lambda db: db.update_edge(1, 2, "x", "heavy"), TypeError, "argument 'weight': "),
        (lambda db: db.update_edge(1, 2**64, "x"), OverflowError, ""),
    ],
)
def test_argument_failures(db, path, call, exc, prefix):
    before = log_size(path)
    with pytest.raises(exc) as info:
        call(db)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)
    assert log_size(path) == before


def test_link_memory_limit_counts_the_label(db, path):
    db.insert_with_id(50, [0.0, 0.0], {"blob": "x" * (1 << 20)})
    db.set_memory_limit(1)
    estimate = db.estimated_memory()
    before = log_size(path)
    message = capacity(len('标签'.encode()) + 256, estimate, 1 << 20)
    with pytest.raises(RuntimeError, match=exact(message)):
        db.link(1, 2, "标签")
    assert log_size(path) == before
    db.unlink(1, 2)  # no memory check for unlink


# ---- unlink --------------------------------------------------------------------------


@pytest.fixture
def linked(db):
    db.link(1, 2, "knows")
    db.link(1, 2, "likes")
    db.link(1, 3, "knows")
    db.link(1, 2, "other")
    db.flush()
    return db


@pytest.mark.parametrize(
    "kwargs,left",
    [
        ({}, [(3, "knows")]),
        ({"label": None}, [(3, "knows")]),
        ({"label": "likes"}, [(2, "knows"), (3, "knows"), (2, "other")]),
        ({"label": "nothing"}, [(2, "knows"), (2, "likes"), (3, "knows"), (2, "other")]),
    ],
)
def test_unlink(linked, path, kwargs, left):
    before = log_size(path)
    assert linked.unlink(1, 2, **kwargs) is None
    assert [(e.target_id, e.label) for e in linked.get_edges(1)] == left
    assert log_size(path) > before  # logged even when nothing matched
    linked.close()
    with ZorvaneDB(path, dim=2) as again:
        assert [(e.target_id, e.label) for e in again.get_edges(1)] == left


def test_unlink_source_must_exist_target_need_not(linked, path):
    before = log_size(path)
    for label in (None, "knows"):
        with pytest.raises(RuntimeError, match=exact(NOT_FOUND.format(9))):
            linked.unlink(9, 1, label)
    assert log_size(path) == before
    assert linked.unlink(1, 9) is None
    assert linked.unlink(1, 9, "knows") is None


def test_read_only_names_each_operation(linked, path):
    reader = read_only_handle(linked, path)
    cases = [
        (lambda: reader.link(1, 2), "link"),
        (lambda: reader.unlink(1, 2, "knows"), "unlink_label"),
        (lambda: reader.unlink(1, 2), "unlink"),
        (lambda: reader.unlink(1, 2, None), "unlink"),
        (lambda: reader.upsert_edge(1, 2, "knows"), "upsert_edge"),
        (lambda: reader.update_edge(1, 2, "knows", 2.0), "upsert_edge"),
    ]
    for call, name in cases:
        with pytest.raises(RuntimeError, match=exact(READ_ONLY + name)) as info:
            call()
        assert type(info.value) is RuntimeError  # never ReadOnlyError here
    # update_edge looks for the edge before the read-only refusal.
    with pytest.raises(RuntimeError, match=exact(EDGE_MISSING)):
        reader.update_edge(1, 4, "knows", 2.0)
    reader.close()


def test_closed_handle(linked):
    linked.close()
    for call in (lambda: linked.link(1, 2), lambda: linked.unlink(1, 2), lambda: linked.unlink(1, 2, "x"),
                 lambda: linked.upsert_edge(1, 2, "knows"), lambda: linked.update_edge(1, 2, "knows", 2.0),
                 # metadata too deep is judged only after the closed refusal
                 lambda: linked.upsert_edge(1, 2, "knows", metadata=nested(129)),
                 lambda: linked.update_edge(1, 2, "knows", metadata=nested(129))):
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            call()
    with pytest.raises(RuntimeError, match=exact(EDGE_MISSING)):
        linked.update_edge(1, 4, "knows")
    assert len(linked.get_edges(1)) == 4  # reads keep working


# ---- upsert_edge and update_edge -----------------------------------------------------


def test_upsert_edge_stores_metadata_sorted(db, path):
    assert db.upsert_edge(1, 2, "x", 0.5, {"b": 1, "a": [1, {"d": None, "c": True}]}) is None
    meta = db.get_edge(1, 2, "x").metadata
    assert meta == {"a": [1, {"c": True, "d": None}], "b": 1}
    assert list(meta) == ["a", "b"] and list(meta["a"][1]) == ["c", "d"]
    db.close()
    with ZorvaneDB(path, dim=2) as again:
        assert again.get_edge(1, 2, "x").metadata == {"a": [1, {"c": True, "d": None}], "b": 1}


@pytest.mark.parametrize("metadata", [5, "text", [1, 2], True, None])
def test_upsert_edge_any_metadata(db, metadata):
    db.upsert_edge(1, 2, "x", metadata=metadata)
    assert db.get_edge(1, 2, "x").metadata == metadata


def test_upsert_edge_with_only_a_weight_resets_metadata(db):
    db.upsert_edge(1, 2, "x", 0.5, {"m": 1})
    db.upsert_edge(1, 3, "y")
    db.upsert_edge(1, 2, "x", 0.25)
    assert out(db, 1) == [(2, "x", 0.25, None), (3, "y", 1.0, None)]


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((1, 9, "x"), {}, NOT_FOUND.format(9)),
        ((9, 8, "x"), {}, NOT_FOUND.format(9)),
        ((1, 2, "x", math.nan), {}, NOT_FINITE),
        ((1, 2, "x", 1e39), {}, NOT_FINITE),
        ((1, 2, "x" * 65536), {}, LABEL_TOO_LONG),
        ((1, 2, "x"), {"metadata": {"s": "x" * (LIMIT - 7)}}, METADATA_TOO_LARGE),
        ((1, 2, "x"), {"metadata": nested(129)}, TOO_DEEP),
        ((1, 2, "x"), {"metadata": {"a": nested(128)}}, TOO_DEEP),
    ],
)
def test_upsert_edge_refusals_log_nothing(db, path, args, kwargs, message):
    before = log_size(path)
    with pytest.raises(RuntimeError, match=exact(message)) as info:
        db.upsert_edge(*args, **kwargs)
    assert type(info.value) is RuntimeError
    assert log_size(path) == before
    assert db.get_edges(1) == []


def test_metadata_limit_is_inclusive(db):
    db.upsert_edge(1, 2, "x", metadata={"s": "x" * (LIMIT - 8)})
    assert len(db.get_edge(1, 2, "x").metadata["s"]) == LIMIT - 8
    db.upsert_edge(1, 3, "x", metadata=nested(128))
    assert db.get_edge(1, 3, "x").metadata == nested(128)


@pytest.mark.parametrize(
    "kwargs,weight,metadata",
    [
        ({"weight": 2.0}, 2.0, {"m": 1}),
        ({"metadata": {"n": 2}}, 0.5, {"n": 2}),
        ({"weight": None, "metadata": None}, 0.5, {"m": 1}),
        ({"metadata": (1, 2)}, 0.5, None),  # a tuple has no JSON form: null
        ({}, 0.5, {"m": 1}),
        ({"weight": 3, "metadata": []}, 3.0, []),
    ],
)
def test_update_edge_keeps_what_is_not_given(db, path, kwargs, weight, metadata):
    db.upsert_edge(1, 2, "x", 0.5, {"m": 1})
    db.upsert_edge(1, 3, "y")
    before = log_size(path)
    assert db.update_edge(1, 2, "x", **kwargs) is None
    assert log_size(path) > before  # a whole transaction, even with nothing new
    assert out(db, 1) == [(2, "x", weight, metadata), (3, "y", 1.0, None)]
    db.close()
    with ZorvaneDB(path, dim=2) as again:
        assert out(again, 1) == [(2, "x", weight, metadata), (3, "y", 1.0, None)]


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((1, 2, "y"), {}, EDGE_MISSING),
        ((9, 2, "x"), {}, EDGE_MISSING),  # a missing source too
        ((1, 9, "x"), {"weight": math.nan}, EDGE_MISSING),
        ((1, 2, "x"), {"weight": math.nan}, NOT_FINITE),
        ((1, 2, "x"), {"metadata": {"s": "x" * LIMIT}}, METADATA_TOO_LARGE),
        ((1, 2, "x"), {"metadata": nested(129)}, TOO_DEEP),
    ],
)
def test_update_edge_refusals_log_nothing(db, path, args, kwargs, message):
    db.upsert_edge(1, 2, "x", 0.5, {"m": 1})
    before = log_size(path)
    with pytest.raises(RuntimeError, match=exact(message)) as info:
        db.update_edge(*args, **kwargs)
    assert type(info.value) is RuntimeError
    assert log_size(path) == before
    assert out(db, 1) == [(2, "x", 0.5, {"m": 1})]


@pytest.mark.parametrize("dtype,vector", [("f16", [1.0, 0.5]), ("u64", [3, 9])])
def test_edge_writes_for_every_dtype(tmp_path, dtype, vector):
    path = str(tmp_path / f"{dtype}.zdb")
    with ZorvaneDB(path, dim=2, dtype=dtype) as db:
        for i in range(1, 4):
            db.insert_with_id(i, vector, None)
        db.link(1, 2, "a", 0.1)
        db.upsert_edge(1, 3, "b", 0.2, {"k": "v"})
        db.update_edge(1, 3, "b", weight=0.4)
        db.link(2, 3)
        db.unlink(2, 3)
    with ZorvaneDB(path, dim=2, dtype=dtype) as db:
        assert out(db, 1) == [(2, "a", 0.1, None), (3, "b", 0.4, {"k": "v"})]
        assert db.get_edges(2) == []


def test_signatures(db):
    assert str(inspect.signature(db.link)) == "(src, dst, label='related', weight=1.0)"
    assert str(inspect.signature(db.unlink)) == "(src, dst, label=None)"
    assert str(inspect.signature(db.upsert_edge)) == "(src, dst, label, weight=1.0, metadata=None)"
    assert str(inspect.signature(db.update_edge)) == "(src, dst, label, weight=None, metadata=None)"
