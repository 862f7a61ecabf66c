"""Node writes: insert, insert_with_id, upsert_with_id, update_vector, batch inserts, reserve_nodes."""

import json
import math

import pytest

from db_helpers import CLOSED, READ_ONLY, exact, log_size, nested
from zorvanedb import ZorvaneDB

NOT_FINITE_SINGLE = ("非法向量 (Invalid vector): 向量包含 NaN 或 Infinity，已拒绝插入以防止搜索污染 "
                     "(Vector contains NaN or Infinity; insert rejected)")
NOT_FINITE_COMMIT = "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)"
ID_ZERO = "无效输入 (Invalid input): 节点 ID 0 为内部保留值"
TOO_DEEP = "无效输入 (Invalid input): JSON 嵌套深度超过 128 层 (JSON nesting deeper than 128 levels)"
PAYLOAD_LIMIT = 8 * 1024 * 1024


@pytest.fixture
def db(open_db):
    return open_db(dim=3)


def reopen(db, path, **kwargs):
    db.close()
    return ZorvaneDB(path, dim=kwargs.pop("dim", 3), **kwargs)


def read_only_handle(path, dim=3, dtype="f32"):
    with ZorvaneDB(path, dim=dim, dtype=dtype) as w:
        w.insert([1] * dim if dtype == "u64" else [1.0] * dim, {"seed": True})
    return ZorvaneDB(path, dim=dim, dtype=dtype, access_mode="read_only")


# ---- insert -----------------------------------------------------------------------


def test_insert_assigns_ids_and_survives_reopen(db, path):
    assert db.insert([1.0, 2.0, 3.0], {"name": "a"}) == 1
    assert db.insert((4.0, 5.0, 6.0), {"name": "b"}) == 2
    db.delete(2)
    assert db.insert([7.0, 8.0, 9.0], {"name": "c"}) == 3  # freed ids are not handed out again
    db.insert_with_id(100, [0.0, 0.0, 1.0], None)
    assert db.insert([1.0, 1.0, 1.0], None) == 101
    again = reopen(db, path)
    assert again.all_node_ids() == [1, 3, 100, 101]
    assert again.get(3).vector == [7.0, 8.0, 9.0]
    assert again.get_payload(1) == {"name": "a"}
    assert again.insert([1.0, 1.0, 1.0], None) == 102  # the next id is kept
    again.close()


class Seq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize(
    "dtype,given,stored",
    [
        ("f32", [0.1, 1, True], [0.10000000149011612, 1.0, 1.0]),
        ("f32", Seq([1.5, -2.0, 3e38]), [1.5, -2.0, 3.0000000054977558e38]),
        ("f16", [0.1, 65504.0, -1e-8], [0.0999755859375, 65504.0, -0.0]),
        ("f16", (1.0009765625, 2.0, 0.5), [1.0009765625, 2.0, 0.5]),
        ("u64", [0, 2**63, 2**64 - 1], [0, 2**63, 2**64 - 1]),
        ("u64", [True, 7, 2**53 + 1], [1, 7, 2**53 + 1]),
    ],
)
def test_vector_conversion_by_element_type(path, dtype, given, stored):
    db = ZorvaneDB(path, dim=3, dtype=dtype)
    db.insert(given, None)
    assert db.get(1).vector == stored
    again = reopen(db, path, dtype=dtype)
    assert again.get(1).vector == stored
    again.close()


@pytest.mark.parametrize(
    "dtype,vector,exc,message",
    [
        ("f32", "abc", TypeError, None),
        ("f32", b"\x01\x02\x03", None, None),  # bytes are a sequence of ints
        ("f32", 3, TypeError, "'int' object cannot be converted to 'Sequence'"),
        ("f32", {"a": 1}, TypeError, "'dict' object cannot be converted to 'Sequence'"),
        ("f32", (x for x in [1.0, 2.0, 3.0]), TypeError, "'generator' object cannot be converted to 'Sequence'"),
        ("f32", [1.0, "2", 3.0], TypeError, "must be real number, not str"),
        ("f32", [1.0, None, 3.0], TypeError, "must be real number, not NoneType"),
        ("f32", [1.0, 10**400, 3.0], OverflowError, "int too large to convert to float"),
        ("u64", [1, 1.5, 2], TypeError, "'float' object cannot be interpreted as an integer"),
        ("u64", [1, -1, 2], OverflowError, None),
        ("u64", [1, 2**64, 2], OverflowError, None),
        ("u64", "123", TypeError, None),
    ],
)
def test_vector_conversion_failures_are_unprefixed(path, dtype, vector, exc, message):
    db = ZorvaneDB(path, dim=3, dtype=dtype)
    if exc is None:
        assert db.insert(vector, None) == 1
        assert db.get(1).vector == [1.0, 2.0, 3.0]
    else:
        with pytest.raises(exc) as info:
            db.insert(vector, None)
        assert type(info.value) is exc
        assert not str(info.value).startswith("argument")
        if message:
            assert str(info.value) == message
        assert len(db) == 0
    db.close()


def test_conversion_failure_touches_nothing(path):
    db = ZorvaneDB(path, dim=3)
    size = log_size(path)
    with pytest.raises(TypeError):
        db.insert("abc", {"a": 1})
    assert log_size(path) == size
    assert db.insert([1.0, 1.0, 1.0], None) == 1
    db.close()


@pytest.mark.parametrize(
    "payload,stored",
    [
        (None, None),
        ((1, 2), None),
        ({"a": float("nan"), "b": [1, (2,)]}, {"a": None, "b": [1, None]}),
        ("text", "text"),
        (7, 7),
        ([1, {"z": 1, "a": 2}], [1, {"a": 2, "z": 1}]),
    ],
)
def test_any_json_value_is_a_payload(db, path, payload, stored):
    db.insert([1.0, 1.0, 1.0], payload)
    assert db.get(1).payload == stored
    again = reopen(db, path)
    assert again.get(1).payload == stored
    again.close()


def test_payload_size_limit_is_inclusive(db):
    exactly = "x" * (PAYLOAD_LIMIT - 2)  # the JSON text adds two quotes
    assert db.insert([1.0, 1.0, 1.0], exactly) == 1
    with pytest.raises(RuntimeError, match=exact(
            f"Payload 过大 (Payload too large): {PAYLOAD_LIMIT + 1} 字节，上限 {PAYLOAD_LIMIT} 字节")):
        db.insert([1.0, 1.0, 1.0], exactly + "y")
    assert db.insert([1.0, 1.0, 1.0], None) == 2  # the refused insert used no id


@pytest.mark.parametrize(
    "vector,message",
    [
        ([1.0, 2.0], "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2"),
        ([1.0, 2.0, 3.0, 4.0], "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 4"),
        ([1.0, math.nan, 3.0], NOT_FINITE_SINGLE),
        ([1.0, math.inf, 3.0], NOT_FINITE_SINGLE),
        ([1.0, 1e39, 3.0], NOT_FINITE_SINGLE),  # beyond f32: infinite after narrowing
    ],
)
def test_refused_vectors_consume_no_id(db, path, vector, message):
    size = log_size(path)
    with pytest.raises(RuntimeError) as info:
        db.insert(vector, {"a": 1})
    assert type(info.value) is RuntimeError
    assert str(info.value) == message
    assert log_size(path) == size
    assert db.insert([1.0, 1.0, 1.0], None) == 1


@pytest.mark.parametrize("value,accepted", [(65504.0, True), (65519.0, True), (65520.0, False), (70000.0, False)])
def test_f16_range(path, value, accepted):
    db = ZorvaneDB(path, dim=1, dtype="f16")
    if accepted:
        db.insert([value], None)
        assert db.get(1).vector == [65504.0]
    else:
        with pytest.raises(RuntimeError, match=exact(NOT_FINITE_SINGLE)):
            db.insert([value], None)
    db.close()


def test_u64_has_no_finiteness_test_and_reads_ints_exactly(path):
    db = ZorvaneDB(path, dim=2, dtype="u64")
    db.insert([2**64 - 1, 2**53 + 1], None)
    assert db.get(1).vector == [2**64 - 1, 2**53 + 1]
    db.close()


def test_payload_nesting_limit(db):
    assert db.insert([1.0, 1.0, 1.0], nested(128)) == 1  # 128 levels of lists
    with pytest.raises(RuntimeError, match=exact(TOO_DEEP)):
        db.insert([1.0, 1.0, 1.0], nested(129))
    assert db.insert([1.0, 1.0, 1.0], None) == 2


def test_insert_on_a_reader_and_after_close(path):
    ro = read_only_handle(path)
    for _ in range(2):  # the same refusal before and after close
        with pytest.raises(RuntimeError) as info:
            ro.insert([1.0, 1.0, 1.0], None)
        assert type(info.value) is RuntimeError
        assert str(info.value) == READ_ONLY + "insert"
        ro.close()
    rw = ZorvaneDB(path, dim=3)
    rw.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        rw.insert([1.0, 1.0, 1.0], None)


def test_memory_limit_precheck(path):
    db = ZorvaneDB(path, dim=3, memory_limit_mb=1)
    payload = "p" * 600_000
    db.insert([1.0, 1.0, 1.0], payload)
    size = log_size(path)
    with pytest.raises(RuntimeError) as info:
        db.insert([1.0, 1.0, 1.0], payload)
    need = len(json.dumps(payload)) + 3 * 4 + 256
    assert str(info.value).startswith(
        f"容量预留被拒绝 (Capacity reservation rejected): 请求新增 1 个节点，预计新增 {need} 字节，当前估算 ")
    assert str(info.value).endswith("内存上限 1048576 字节")
    assert log_size(path) == size
    assert len(db) == 1
    db.close()


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda db: db.insert([1.0], None, 1), "insert() takes 2 positional arguments but 3 were given"),
        (lambda db: db.insert(vector=[1.0]), "insert() missing required argument 'payload' (pos 2)"),
        (lambda db: db.insert([1.0], None, vectors=1), "insert() got an unexpected keyword argument 'vectors'"),
    ],
)
def test_insert_argument_errors(db, call, message):
    with pytest.raises(TypeError, match=exact(message)):
        call(db)


def test_insert_by_keyword(db):
    assert db.insert(payload={"k": 1}, vector=[1.0, 2.0, 3.0]) == 1
    assert db.get_payload(1) == {"k": 1}


# ---- insert_with_id / upsert_with_id ----------------------------------------------


def test_insert_with_id(db, path):
    assert db.insert_with_id(1000, [1.0, 2.0, 3.0], {"v": 1}) is None
    assert db.insert([1.0, 1.0, 1.0], None) == 1001
    db.insert_with_id(5, [0.5, 0.5, 0.5], None)  # below the next id: it stays
    assert db.insert([1.0, 1.0, 1.0], None) == 1002
    with pytest.raises(RuntimeError, match=exact("节点已存在 (Node already exists): 1000")):
        db.insert_with_id(1000, [9.0, 9.0, 9.0], {"v": 2})
    assert db.get(1000).vector == [1.0, 2.0, 3.0] and db.get_payload(1000) == {"v": 1}
    again = reopen(db, path)
    assert again.all_node_ids() == [5, 1000, 1001, 1002]
    assert again.get_payload(1000) == {"v": 1}
    again.close()


@pytest.mark.parametrize(
    "method,vector,message",
    [
        ("insert_with_id", [1.0, math.nan, 0.0], NOT_FINITE_SINGLE),
        ("upsert_with_id", [1.0, math.nan, 0.0], NOT_FINITE_COMMIT),
        ("insert_with_id", [1.0], "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 1"),
        ("upsert_with_id", [1.0], "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 1"),
    ],
)
def test_caller_id_vector_refusals(db, path, method, vector, message):
    size = log_size(path)
    with pytest.raises(RuntimeError, match=exact(message)):
        getattr(db, method)(7, vector, None)
    assert log_size(path) == size
    assert 7 not in db


@pytest.mark.parametrize("method", ["insert_with_id", "upsert_with_id"])
def test_caller_id_refusals(db, path, method):
    with pytest.raises(RuntimeError, match=exact(ID_ZERO)):
        getattr(db, method)(0, [1.0, 1.0, 1.0], None)
    exactly = "x" * (PAYLOAD_LIMIT - 2)
    getattr(db, method)(1, [1.0, 1.0, 1.0], exactly)
    with pytest.raises(RuntimeError, match=exact(
            f"Payload 过大 (Payload too large): {PAYLOAD_LIMIT + 1} 字节，上限 {PAYLOAD_LIMIT} 字节")):
        getattr(db, method)(2, [1.0, 1.0, 1.0], exactly + "y")
    with pytest.raises(RuntimeError, match=exact(TOO_DEEP)):
        getattr(db, method)(3, [1.0, 1.0, 1.0], nested(129))
    with pytest.raises(OverflowError):
        getattr(db, method)(-1, [1.0, 1.0, 1.0], None)
    with pytest.raises(OverflowError):
        getattr(db, method)(2**64, [1.0, 1.0, 1.0], None)
    with pytest.raises(TypeError, match="^argument 'id': "):
        getattr(db, method)("1", [1.0, 1.0, 1.0], None)
    with pytest.raises(TypeError) as info:
        getattr(db, method)(4, "abc", None)
    assert not str(info.value).startswith("argument")
    assert db.all_node_ids() == [1]


def test_last_id_is_refused(db):
    with pytest.raises(RuntimeError, match=exact("无效输入 (Invalid input): 节点 ID 空间已耗尽")):
        db.insert_with_id(2**64 - 1, [1.0, 1.0, 1.0], None)
    db.insert_with_id(2**64 - 2, [1.0, 1.0, 1.0], None)
    with pytest.raises(RuntimeError, match=exact("无效输入 (Invalid input): 节点 ID 空间已耗尽")):
        db.insert([1.0, 1.0, 1.0], None)


def test_upsert_inserts_then_replaces_keeping_edges(db, path):
    db.upsert_with_id(10, [1.0, 0.0, 0.0], {"v": 1, "keep": "no"})
    db.insert_with_id(20, [0.0, 1.0, 0.0], None)
    db.link(10, 20, "knows", 0.5)
    db.upsert_with_id(10, [0.0, 0.0, 1.0], {"v": 2})
    node = db.get(10)
    assert node.vector == [0.0, 0.0, 1.0]
    assert node.payload == {"v": 2}  # replaced whole, not merged
    assert [(e.target_id, e.label, e.weight) for e in node.edges] == [(20, "knows", 0.5)]
    assert db.insert([1.0, 1.0, 1.0], None) == 21
    again = reopen(db, path)
    assert again.get(10).payload == {"v": 2} and again.get(10).vector == [0.0, 0.0, 1.0]
    assert again.get_edge(10, 20, "knows") is not None
    again.close()


@pytest.mark.parametrize("method,name", [("insert_with_id", "insert_with_id"), ("upsert_with_id", "upsert_with_id"),
                                         ("update_vector", "update_vector")])
def test_caller_id_writes_on_a_reader(path, method, name):
    ro = read_only_handle(path)
    args = ([1.0, 1.0, 1.0], 1) if method == "update_vector" else (1, [1.0, 1.0, 1.0], None)
    with pytest.raises(RuntimeError) as info:
        getattr(ro, method)(*args)
    assert type(info.value) is RuntimeError
    assert str(info.value) == READ_ONLY + name
    ro.close()


def over_the_limit(path):
    """A handle whose estimate is already above its 1 MiB limit: batch inserts
    do not count payload bytes in their memory check, so they can get there."""
    db = ZorvaneDB(path, dim=3, memory_limit_mb=1)
    db.batch_insert([[1.0, 1.0, 1.0]] * 4, ["p" * 400_000] * 4)
    return db


def test_upsert_of_an_existing_node_over_the_memory_limit(path):
    db = over_the_limit(path)
    with pytest.raises(RuntimeError) as info:
        db.upsert_with_id(1, [2.0, 2.0, 2.0], None)
    assert str(info.value).startswith(
        "容量预留被拒绝 (Capacity reservation rejected): 请求新增 0 个节点，预计新增 0 字节")
    assert db.get(1).vector == [1.0, 1.0, 1.0]
    db.close()


# ---- update_vector ------------------------------------------------------------------


def test_update_vector(db, path):
    db.insert([1.0, 2.0, 3.0], {"p": 1})
    db.insert([0.0, 0.0, 1.0], None)
    db.link(1, 2, "to", 0.25)
    assert db.update_vector([3.0, 2.0, 1.0], 1) is None
    node = db.get(1)
    assert node.vector == [3.0, 2.0, 1.0]
    assert node.payload == {"p": 1}
    assert [(e.target_id, e.label, e.weight) for e in node.edges] == [(2, "to", 0.25)]
    assert db.update_vector(id=2, vector=[5.0, 5.0, 5.0]) is None
    again = reopen(db, path)
    assert again.get(1).vector == [3.0, 2.0, 1.0] and again.get(2).vector == [5.0, 5.0, 5.0]
    again.close()


@pytest.mark.parametrize(
    "vector,node,message",
    [
        ([1.0, 1.0, 1.0], 9, "节点不存在 (Node not found): 9"),
        ([1.0, 1.0], 9, "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2"),
        ([1.0, math.nan, 1.0], 9, NOT_FINITE_SINGLE),
        ([1.0, math.nan, 1.0], 1, NOT_FINITE_SINGLE),
        ([1.0, 1.0, 1.0, 1.0], 1, "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 4"),
    ],
)
def test_update_vector_refusals(db, path, vector, node, message):
    db.insert([1.0, 2.0, 3.0], None)
    size = log_size(path)
    with pytest.raises(RuntimeError, match=exact(message)):
        db.update_vector(vector, node)
    assert log_size(path) == size
    assert db.get(1).vector == [1.0, 2.0, 3.0]


def test_update_vector_argument_order(db):
    db.insert([1.0, 2.0, 3.0], None)
    with pytest.raises(TypeError, match="^argument 'id': "):
        db.update_vector(1, [1.0, 1.0, 1.0])


def test_update_vector_converts_by_element_type(path):
    db = ZorvaneDB(path, dim=2, dtype="u64")
    db.insert([1, 2], None)
    with pytest.raises(TypeError):
        db.update_vector([1.5, 2], 1)
    db.update_vector([2**64 - 1, 0], 1)
    assert db.get(1).vector == [2**64 - 1, 0]
    db.close()


def test_update_vector_over_the_memory_limit(path):
    db = over_the_limit(path)
    with pytest.raises(RuntimeError) as info:
        db.update_vector([2.0, 2.0, 2.0], 1)
    assert str(info.value).startswith(
        f"容量预留被拒绝 (Capacity reservation rejected): 请求新增 1 个节点，预计新增 {3 * 4 + 128} 字节，当前估算 ")
    db.close()


def test_update_vector_after_close(db):
    db.insert([1.0, 2.0, 3.0], None)
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.update_vector([1.0, 1.0, 1.0], 1)


# ---- batch inserts ------------------------------------------------------------------


def test_batch_insert(db, path):
    assert db.batch_insert([], []) == []
    assert db.batch_insert([[1.0, 0.0, 0.0], (0.0, 1.0, 0.0), Seq([0.0, 0.0, 1.0])], [{"i": 1}, None, "three"]) == [
        1, 2, 3]
    assert db.batch_insert_with_ids([10], [[1.0, 1.0, 1.0]], [{"i": 10}]) is None
    assert db.batch_insert([[2.0, 2.0, 2.0]], [None]) == [11]
    again = reopen(db, path)
    assert again.all_node_ids() == [1, 2, 3, 10, 11]
    assert [again.get_payload(i) for i in (1, 2, 3, 10)] == [{"i": 1}, None, "three", {"i": 10}]
    assert again.get(2).vector == [0.0, 1.0, 0.0]
    again.close()


class ListSub(list):
    pass


def test_batch_accepts_list_subclasses(db):
    assert db.batch_insert(ListSub([[1.0, 1.0, 1.0]]), ListSub([None])) == [1]


@pytest.mark.parametrize(
    "vectors,payloads,exc,message",
    [
        ([[1.0, 1.0, 1.0]], [None, None], ValueError, "vectors and payloads must have the same length"),
        (([1.0, 1.0, 1.0],), [None], TypeError, "argument 'vectors': 'tuple' object is not an instance of 'list'"),
        ([[1.0, 1.0, 1.0]], (None,), TypeError, "argument 'payloads': 'tuple' object is not an instance of 'list'"),
        ((), (), TypeError, "argument 'vectors': 'tuple' object is not an instance of 'list'"),
        ([[1.0, 1.0, 1.0], "abc"], [None, None], TypeError, None),
        ([[1.0, 1.0, 1.0], [1.0, 1.0], [1.0, 1.0, 1.0]], [None] * 3, RuntimeError,
         "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2"),
        ([[1.0, 1.0, 1.0], [1.0, math.inf, 1.0]], [None] * 2, RuntimeError, NOT_FINITE_COMMIT),
        ([[1.0, 1.0, 1.0], [1.0, 1.0, 1.0]], [nested(129), None], RuntimeError, TOO_DEEP),
        # the first failing record in buffer order is reported
        ([[1.0, 1.0], [1.0, 1.0, 1.0]], [None, nested(129)], RuntimeError,
         "向量维度不匹配 (Vector dimension mismatch): 期望 3，实际 2"),
        ([[1.0, 1.0, 1.0]], ["x" * (PAYLOAD_LIMIT - 1)], RuntimeError,
         f"Payload 过大 (Payload too large): {PAYLOAD_LIMIT + 1} 字节，上限 {PAYLOAD_LIMIT} 字节"),
    ],
)
def test_batch_insert_refusals_insert_nothing(db, path, vectors, payloads, exc, message):
    size = log_size(path)
    with pytest.raises(exc) as info:
        db.batch_insert(vectors, payloads)
    assert type(info.value) is exc
    if message:
        assert str(info.value) == message
    assert len(db) == 0 and log_size(path) == size
    assert db.batch_insert([[1.0, 1.0, 1.0]], [None]) == [1]


@pytest.mark.parametrize(
    "ids,vectors,payloads,exc,message",
    [
        ([5, 5], [[1.0, 1.0, 1.0]] * 2, [None] * 2, RuntimeError, "节点已存在 (Node already exists): 5"),
        ([1], [[1.0, 1.0, 1.0]], [None], RuntimeError, "节点已存在 (Node already exists): 1"),
        ([0], [[1.0, 1.0, 1.0]], [None], RuntimeError, ID_ZERO),
        ([5, 6], [[1.0, 1.0, 1.0]] * 2, [None], ValueError, "ids, vectors and payloads must have the same length"),
        ([5], [[1.0, 1.0, 1.0]] * 2, [None] * 2, ValueError, "ids, vectors and payloads must have the same length"),
        ("56", [[1.0, 1.0, 1.0]] * 2, [None] * 2, TypeError, "argument 'ids': 'str' object cannot be converted to "
                                                            "'Sequence'"),
        (5, [[1.0, 1.0, 1.0]], [None], TypeError, "argument 'ids': 'int' object cannot be converted to 'Sequence'"),
        (["5"], ([1.0, 1.0, 1.0],), [None], TypeError, None),  # ids are converted before vectors are looked at
        ([-5], [[1.0, 1.0, 1.0]], [None], OverflowError, None),
        ([5], ([1.0, 1.0, 1.0],), [None], TypeError,
         "argument 'vectors': 'tuple' object is not an instance of 'list'"),
    ],
)
def test_batch_insert_with_ids_refusals(db, path, ids, vectors, payloads, exc, message):
    db.insert([1.0, 1.0, 1.0], None)
    size = log_size(path)
    with pytest.raises(exc) as info:
        db.batch_insert_with_ids(ids, vectors, payloads)
    assert type(info.value) is exc
    if message:
        assert str(info.value) == message
    if exc is TypeError and message is None:
        assert str(info.value).startswith("argument 'ids': ")
    assert db.all_node_ids() == [1] and log_size(path) == size


def test_batch_insert_with_ids_accepts_tuples_of_ids(db):
    db.batch_insert_with_ids((7, 3), [[1.0, 1.0, 1.0], [2.0, 2.0, 2.0]], [{"a": 7}, {"a": 3}])
    assert db.all_node_ids() == [3, 7]
    assert db.get(3).vector == [2.0, 2.0, 2.0]
    assert db.insert([1.0, 1.0, 1.0], None) == 8


@pytest.mark.parametrize("method", ["batch_insert", "batch_insert_with_ids"])
def test_batch_on_a_reader_and_after_close(path, method):
    args = ([[1.0, 1.0, 1.0]], [None]) if method == "batch_insert" else ([9], [[1.0, 1.0, 1.0]], [None])
    empty = ([], []) if method == "batch_insert" else ([], [], [])
    ro = read_only_handle(path)
    for call in (args, empty):
        with pytest.raises(RuntimeError) as info:
            getattr(ro, method)(*call)
        assert type(info.value) is RuntimeError
        assert str(info.value) == READ_ONLY + "transaction commit"
    ro.close()
    rw = ZorvaneDB(path, dim=3)
    rw.close()
    for call in (args, empty):
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            getattr(rw, method)(*call)


@pytest.mark.parametrize("dtype,vectors,stored", [
    ("f16", [[0.1, 2.0]], [0.0999755859375, 2.0]),
    ("u64", [[2**64 - 1, 5]], [2**64 - 1, 5]),
])
def test_batch_converts_by_element_type(path, dtype, vectors, stored):
    db = ZorvaneDB(path, dim=2, dtype=dtype)
    assert db.batch_insert(vectors, [None]) == [1]
    assert db.get(1).vector == stored
    if dtype == "u64":
        with pytest.raises(TypeError):
            db.batch_insert([[1, 2], [1.5, 2]], [None, None])
        assert len(db) == 1
    db.close()


# ---- reserve_nodes --------------------------------------------------------------------


def test_reserve_nodes(db):
    assert db.reserve_nodes(1000) is None
    assert db.batch_insert([[1.0, 1.0, 1.0]] * 10, [None] * 10) == list(range(1, 11))
    db.close()
    assert db.reserve_nodes(5) is None  # passes no gate


@pytest.mark.parametrize(
    "limit_mb,additional,exc,prefix",
    [
        (0, 0, ValueError, "无效输入 (Invalid input): reserve_nodes 的 additional 必须大于 0"),
        (1, 1_000_000, MemoryError, "容量预留被拒绝 (Capacity reservation rejected): 请求新增 1000000 个节点，预计新增 "),
        (0, 2**64 - 1, MemoryError, "容量预留失败 (Capacity allocation failed): "),
    ],
)
def test_reserve_nodes_refusals(path, limit_mb, additional, exc, prefix):
    db = ZorvaneDB(path, dim=3, memory_limit_mb=limit_mb)
    with pytest.raises(exc) as info:
        db.reserve_nodes(additional)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)
    db.close()


def test_reserve_nodes_argument_and_reader_refusals(path):
    ro = read_only_handle(path)
    with pytest.raises(ValueError, match=exact(READ_ONLY + "reserve_nodes")):
        ro.reserve_nodes(10)
    with pytest.raises(OverflowError):
        ro.reserve_nodes(-1)
    with pytest.raises(TypeError, match="^argument 'additional': "):
        ro.reserve_nodes("10")
    ro.close()
