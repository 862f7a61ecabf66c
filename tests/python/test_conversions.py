"""Payloads through the Python <-> JSON conversion: written by insert, read back by get_payload
and get, before and after the database is reopened (the stored form is the JSON text). Before,
the reads convert the value the write left in the payload cache; after, the cache is empty and
they convert the stored text in one pass."""

import decimal
import fractions
import math
import re

import pytest

from db_helpers import same_value
from zorvanedb import ZorvaneDB


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    def __float__(self):
        return 2.25


class Text(str):
    pass


class Mapping(dict):
    pass


class Items(list):
    pass


def nested(depth):
    value = "leaf"
    for _ in range(depth):
        value = {"k": value}
    return value


CASES = [
    ("none", None, None),
    ("true stays a bool", True, True),
    ("false stays a bool", False, False),
    ("bools inside", [True, 1, False, 0], [True, 1, False, 0]),
    ("nan", math.nan, None),
    ("infinities", [math.inf, -math.inf, 1.5], [None, None, 1.5]),
    ("largest signed", 2**63 - 1, 2**63 - 1),
    ("2^63 becomes a float", 2**63, 9223372036854775808.0),
    ("smallest signed", -(2**63), -(2**63)),
    ("below signed range", -(2**63) - 1, -9.223372036854776e18),
    ("beyond any float", 10**400, None),
    ("negative", -5, -5),
    ("float", 0.1, 0.1),
    ("decimal", decimal.Decimal("1.5"), 1.5),
    ("fraction", fractions.Fraction(1, 4), 0.25),
    ("__index__", Index(7), 7),
    ("__index__ too large", Index(2**70), float(2**70)),
    ("__float__", FloatOnly(), 2.25),
    ("str subclass", Text("abc"), "abc"),
    ("lone surrogate", "\ud800", None),
    ("unicode", "数据 ✓", "数据 ✓"),
    ("tuple", (1, 2), None),
    ("set", {1}, None),
    ("bytes", b"ab", None),
    ("list with a tuple", [1, (1,)], [1, None]),
    ("non-str keys dropped", {1: "x", "k": None, (2,): 3}, {"k": None}),
    ("dict and list subclasses", Mapping(a=Items([1, 2])), {"a": [1, 2]}),
    ("128 levels", nested(128), nested(128)),
]


def assert_reads(db, expected):
    for got in (db.get_payload(1), db.get(1).payload):
        assert got == expected
        assert type(got) is type(expected)


@pytest.mark.parametrize("given,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_payload_round_trip(tmp_path, given, expected):
    path = str(tmp_path / "db.zdb")
    db = ZorvaneDB(path, dim=1)
    db.insert([1.0], given)
    assert_reads(db, expected)
    db.close()
    again = ZorvaneDB(path, dim=1, access_mode="read_only")
    assert_reads(again, expected)
    again.close()


def test_keys_come_back_sorted(tmp_path):
    db = ZorvaneDB(str(tmp_path / "db.zdb"), dim=1)
    db.insert([1.0], {"b": 1, "a": {"z": 0, "y": 1}, "A": 2})
    got = db.get_payload(1)
    assert list(got) == ["A", "a", "b"]
    assert list(got["a"]) == ["y", "z"]
    db.close()


def test_numpy_bool_scalars(tmp_path):
    np = pytest.importorskip("numpy")
    db = ZorvaneDB(str(tmp_path / "db.zdb"), dim=1)
    db.insert([1.0], {"f": np.bool_(False), "t": np.bool_(True), "i": np.int64(-3)})
    assert db.get_payload(1) == {"f": False, "i": -3, "t": True}
    assert db.get_payload(1)["f"] is False
    db.close()


def test_129_levels_are_refused(tmp_path):
    db = ZorvaneDB(str(tmp_path / "db.zdb"), dim=1)
    with pytest.raises(RuntimeError, match="^" + re.escape(
            "无效输入 (Invalid input): JSON 嵌套深度超过 128 层 (JSON nesting deeper than 128 levels)") + "$"):
        db.insert([1.0], nested(129))
    assert db.batch_insert([[1.0]], [nested(128)]) == [1]
    assert len(db) == 1
    db.close()


def test_self_containing_payload_raises_recursion_error(tmp_path):
    db = ZorvaneDB(str(tmp_path / "db.zdb"), dim=1)
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        db.insert([1.0], loop)
    assert len(db) == 0
    db.close()


def search_everything(db, count):
    return db.search_advanced([1.0], top_k=count, expand_depth=0, min_score=-1.0, force_brute_force=True)


@pytest.mark.parametrize("reopen", [False, True], ids=["cached", "stored text"])
def test_search_hits_carry_the_payloads_reads_give(tmp_path, reopen):
    # A search result converts many payloads at once, sharing the str of
    # every repeated key among them: long keys, keys past the shared ones'
    # limit and the same key nested at several depths must all come back as
    # a read of each node gives them.
    payloads = [c[2] for c in CASES]
    payloads += [{"shared": i, "k" * 65: [i, {"k" * 65: str(i)}], "数据": {"shared": -i}} for i in range(50)]
    payloads += [{f"only_{i}": i, "shared": {"only_0": i}} for i in range(5000)]
    path = str(tmp_path / "db.zdb")
    db = ZorvaneDB(path, dim=1)
    db.batch_insert([[1.0]] * len(payloads), payloads)
    if reopen:
        db.close()
        db = ZorvaneDB(path, dim=1, access_mode="read_only")
    hits = search_everything(db, len(payloads))
    assert sorted(h.id for h in hits) == list(range(1, len(payloads) + 1))
    for h in hits:
        assert same_value(h.payload, db.get_payload(h.id)), h.id
    db.close()


@pytest.mark.parametrize("enabled", [True, False])
def test_search_leaves_the_garbage_collector_as_it_found_it(tmp_path, enabled):
    import gc
    db = ZorvaneDB(str(tmp_path / "db.zdb"), dim=1)
    db.batch_insert([[1.0]] * 100, [{"n": i} for i in range(100)])
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        assert len(search_everything(db, 100)) == 100
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()
    db.close()
