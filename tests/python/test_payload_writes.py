"""Payload writes: update_payload, patch_payload, compare_and_set_payload_field."""

import inspect
import json

import pytest

import zorvanedb
from db_helpers import (CLOSED, INVALID, NOT_FOUND, READ_ONLY, capacity, exact, log_size, nested,
                        read_only_handle)
from zorvanedb import ZorvaneDB

TOO_DEEP = "JSON 嵌套深度超过 128 层 (JSON nesting deeper than 128 levels)"
MISMATCH = "条件更新未匹配 (Conditional update did not match): 节点 {}"
PLAIN_REMOVED = (
    'API 已移除 (API removed): patch_payload(普通对象简写)；请改用 patch_payload({"$set": {...}}) 或 '
    'update_payload() (use patch_payload({"$set": {...}}) 或 update_payload() instead)'
)
PAYLOAD_LIMIT = 8 * 1024 * 1024


def text(value):
    """The value with its number kinds visible (2 and 2.0 differ)."""
    return json.dumps(value, sort_keys=True)


def compact_len(value):
    return len(json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode())


@pytest.fixture
def db(db):
    db.insert_with_id(1, [1.0, 0.0], {"name": "Bob", "age": 3})
    db.insert_with_id(2, [0.0, 1.0], [1, 2])
    db.flush()
    return db


def grow_past_one_mib(db):
    """Makes the store's estimate exceed 1 MiB, the smallest limit."""
    db.insert_with_id(50, [0.0, 0.0], {"blob": "x" * (1 << 20)})
    assert db.estimated_memory() > (1 << 20)


# ---- update_payload ------------------------------------------------------------------


@pytest.mark.parametrize("value", [{"a": 5}, [1, "x", None], "text", None, 7, -1.5, True])
def test_update_payload_stores_any_value(db, path, value):
    db.update_payload(1, value)
    assert db.get_payload(1) == value
    assert db.get(1).vector == [1.0, 0.0]  # vector untouched
    db.close()
    with ZorvaneDB(path, dim=2) as again:
        assert again.get_payload(1) == value


def test_update_payload_replaces_whole(db):
    db.update_payload(1, {"a": 1, "b": 2})
    db.update_payload(1, {"a": 5})
    assert db.get_payload(1) == {"a": 5}
    db.link(1, 2)
    db.update_payload(1, {"a": 6})
    assert [e.target_id for e in db.get_edges(1)] == [2]  # edges untouched


def test_update_payload_survives_a_crash_without_close(path):
    db = ZorvaneDB(path, dim=2)
    db.insert_with_id(1, [1.0, 0.0], {})
    db.update_payload(1, {"after": True})
    del db  # no flush: the log is replayed at the next open
    with ZorvaneDB(path, dim=2) as again:
        assert again.get_payload(1) == {"after": True}


@pytest.mark.parametrize(
    "id_,payload,message",
    [
        (9, {}, NOT_FOUND.format(9)),
        (0, {}, NOT_FOUND.format(0)),
        (9, nested(129), INVALID + TOO_DEEP),
        (1, {"s": "x" * (PAYLOAD_LIMIT - 7)},
         f"Payload 过大 (Payload too large): {PAYLOAD_LIMIT + 1} 字节，上限 {PAYLOAD_LIMIT} 字节"),
    ],
)
def test_update_payload_refusals(db, path, id_, payload, message):
    before = log_size(path)
    with pytest.raises(RuntimeError, match=exact(message)) as info:
        db.update_payload(id_, payload)
    assert type(info.value) is RuntimeError
    assert log_size(path) == before
    assert db.get_payload(1) == {"name": "Bob", "age": 3}


def test_update_payload_size_and_depth_limits_are_inclusive(db):
    exact_size = {"s": "x" * (PAYLOAD_LIMIT - 8)}
    assert compact_len(exact_size) == PAYLOAD_LIMIT
    db.update_payload(1, exact_size)
    assert len(db.get_payload(1)["s"]) == PAYLOAD_LIMIT - 8
    db.update_payload(2, nested(128))
    assert db.get_payload(2) == nested(128)


def test_update_payload_read_only_and_closed(db, path):
    reader = read_only_handle(db, path)
    with pytest.raises(RuntimeError, match=exact(READ_ONLY + "update_payload")) as info:
        reader.update_payload(1, {})
    assert type(info.value) is RuntimeError  # not ReadOnlyError
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.update_payload(1, {})
    reader.close()


def test_update_payload_memory_limit(db, path):
    grow_past_one_mib(db)
    db.set_memory_limit(1)
    estimate = db.estimated_memory()
    before = log_size(path)
    with pytest.raises(RuntimeError, match=exact(capacity(2 + 128, estimate, 1 << 20))):
        db.update_payload(1, {})
    assert log_size(path) == before


@pytest.mark.parametrize(
    "args,kwargs,exc,prefix",
    [
        (("1", {}), {}, TypeError, "argument 'id': "),
        ((-1, {}), {}, OverflowError, ""),
        ((2**64, {}), {}, OverflowError, ""),
        ((1,), {}, TypeError, "update_payload() missing required argument 'payload'"),
    ],
)
def test_update_payload_argument_failures(db, args, kwargs, exc, prefix):
    with pytest.raises(exc) as info:
        db.update_payload(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)


# ---- patch_payload ---------------------------------------------------------------


@pytest.mark.parametrize(
    "stored,patch,result",
    [
        ({"name": "Bob", "age": 3}, {"$set": {"name": "Alice"}}, {"age": 3, "name": "Alice"}),
        ({}, {"$inc": {"visits": 1}}, {"visits": 1}),
        ({"visits": 1.5}, {"$inc": {"visits": 1}}, {"visits": 2.5}),
        ({"visits": 1.5}, {"$inc": {"visits": 0.5}}, {"visits": 2}),
        ({"visits": "x"}, {"$inc": {"visits": 1}}, {"visits": 1}),
        ({"visits": 3}, {"$inc": {"visits": "x"}}, {"visits": 3}),
        ({"n": -5}, {"$inc": {"n": 1}}, {"n": -4}),
        ({"n": 9223372036854775807}, {"$inc": {"n": 1}}, {"n": 9223372036854775807}),
        ({"n": 9007199254740993}, {"$inc": {"n": 0}}, {"n": 9007199254740992}),
        ({"n": 1e308}, {"$inc": {"n": 1e308}}, {"n": None}),
        ({"n": 2.0}, {"$inc": {"n": 0}}, {"n": 2}),
        ({}, {"$set": {"a": 1}, "$inc": {"a": 1}}, {"a": 2}),
        ({}, {"$unset": {"a": True}, "$set": {"a": 1}}, {}),
        ({"a": 1}, {"$unset": ["a"]}, {"a": 1}),
        ({"a": 1}, {"$unset": {"a": 0}}, {}),
        ({"a": 1}, {"$unset": {"a": False}}, {}),
        ({}, {"$set": {"x": 1}, "name": "Bob"}, {"x": 1}),
        ({}, {"$set": {"a.b": 1}}, {"a.b": 1}),
        ({"a": 1}, {"$set": 5}, {"a": 1}),
    ],
)
def test_patch_operators(db, path, stored, patch, result):
    db.update_payload(1, stored)
    db.patch_payload(1, patch)
    assert text(db.get_payload(1)) == text(result)
    db.close()
    with ZorvaneDB(path, dim=2) as again:
        assert text(again.get_payload(1)) == text(result)


def test_patch_with_empty_set_still_logs(db, path):
    before = log_size(path)
    db.patch_payload(1, {"$set": {}})
    assert log_size(path) > before
    assert db.get_payload(1) == {"name": "Bob", "age": 3}


@pytest.mark.parametrize(
    "id_,patch,message",
    [
        (9, [1], NOT_FOUND.format(9)),  # a missing node first, even for a non-dict patch
        (9, (1,), NOT_FOUND.format(9)),
        (2, {"$set": {"a": 1}}, INVALID + "Payload 不是 JSON 对象"),
        (2, [1], INVALID + "Payload 不是 JSON 对象"),
        (1, [1], INVALID + "patch_payload 的 patch 参数必须是 JSON 对象"),
        (1, (1,), INVALID + "patch_payload 的 patch 参数必须是 JSON 对象"),
        (1, {"name": "Bob"}, PLAIN_REMOVED),
        (1, {}, PLAIN_REMOVED),
        (1, {"$push": {"a": 1}}, PLAIN_REMOVED),
        (1, {"$set": {"deep": nested(128)}}, INVALID + TOO_DEEP),
        (1, {"$set": {"s": "x" * PAYLOAD_LIMIT}},
         f"Payload 过大 (Payload too large): {PAYLOAD_LIMIT + 29} 字节，上限 {PAYLOAD_LIMIT} 字节"),
    ],
)
def test_patch_refusals(db, path, id_, patch, message):
    before = log_size(path)
    with pytest.raises(RuntimeError, match=exact(message)) as info:
        db.patch_payload(id_, patch)
    assert type(info.value) is RuntimeError
    assert log_size(path) == before
    assert db.get_payload(1) == {"name": "Bob", "age": 3}


def test_patch_of_a_null_payload(db):
    db.update_payload(1, None)
    with pytest.raises(RuntimeError, match=exact(INVALID + "Payload 不是 JSON 对象")):
        db.patch_payload(1, {"$set": {"a": 1}})


def test_patch_read_only_and_closed(db, path):
    reader = read_only_handle(db, path)
    with pytest.raises(RuntimeError, match=exact(READ_ONLY + "patch_payload")) as info:
        reader.patch_payload(1, {"$set": {"a": 1}})
    assert type(info.value) is RuntimeError
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.patch_payload(1, {"$set": {"a": 1}})
    reader.close()


def test_patch_has_no_memory_check(db):
    grow_past_one_mib(db)
    db.set_memory_limit(1)
    db.patch_payload(1, {"$set": {"ok": True}})
    assert db.get_payload(1)["ok"] is True


def test_patch_signature_and_doc(db):
    assert str(inspect.signature(db.patch_payload)) == "(id, patch)"
    assert db.patch_payload.__doc__ == (
        "部分更新节点 Payload（$set / $inc / $unset）\n\n只修改指定字段，其他字段保持不变。\n\n示例：\n"
        "```python\n"
        'db.patch_payload(id, {"$set": {"name": "Alice"}})\n'
        'db.patch_payload(id, {"$inc": {"visits": 1}})\n'
        'db.patch_payload(id, {"$unset": {"old_field": True}})\n'
        'db.patch_payload(id, {"name": "Bob"})  # 简写，等价于 $set\n'
        "```"
    )


# ---- compare_and_set_payload_field -----------------------------------------------


@pytest.mark.parametrize(
    "stored,field,expected,matches",
    [
        ({"status": "new"}, "status", "new", True),
        ({"n": 1.0}, "n", 1, False),
        ({"n": 1.0}, "n", 1.0, True),
        ({"n": 1}, "n", True, False),
        ({"n": True}, "n", 1, False),
        ({"a": None}, "a", None, True),
        ({}, "a", None, False),
        ({"list": [1, 2]}, "list", [1, 2], True),
        ({"list": [1, 2]}, "list", [2, 1], False),
        ({"o": {"x": 1}}, "o", {"x": 1}, True),
        ({"o": {"x": 1}}, "o", {"x": 1, "y": 2}, False),
        ([1, 2], "0", 1, False),
        ({"a.b": 1}, "a.b", 1, True),
        ({"a": {"b": 1}}, "a.b", 1, False),
    ],
)
def test_compare_and_set_table(db, path, stored, field, expected, matches):
    db.update_payload(1, stored)
    before = log_size(path)
    if matches:
        assert db.compare_and_set_payload_field(1, field, expected, "done") is None
        want = dict(stored)
        want[field] = "done"
        assert db.get_payload(1) == want
        assert log_size(path) > before
    else:
        with pytest.raises(RuntimeError, match=exact(MISMATCH.format(1))) as info:
            db.compare_and_set_payload_field(1, field, expected, "done")
        assert type(info.value) is RuntimeError
        assert db.get_payload(1) == stored
        assert log_size(path) == before


def test_compare_and_set_succeeds_once(db, path):
    db.update_payload(1, {"status": "new", "other": 1})
    db.compare_and_set_payload_field(id=1, field="status", expected="new", replacement={"k": [1]})
    assert db.get_payload(1) == {"status": {"k": [1]}, "other": 1}
    with pytest.raises(RuntimeError, match=exact(MISMATCH.format(1))):
        db.compare_and_set_payload_field(1, "status", "new", "done")
    db.close()
    with ZorvaneDB(path, dim=2) as again:
        assert again.get_payload(1) == {"status": {"k": [1]}, "other": 1}


def test_compare_and_set_refusals(db, path):
    with pytest.raises(RuntimeError, match=exact(NOT_FOUND.format(9))):
        db.compare_and_set_payload_field(9, "a", 1, 2)
    with pytest.raises(ValueError, match=exact(TOO_DEEP)):
        db.compare_and_set_payload_field(1, "name", "Bob", nested(128))
    with pytest.raises(RuntimeError, match=r"^Payload 过大 \(Payload too large\): "):
        db.compare_and_set_payload_field(1, "name", "Bob", "x" * PAYLOAD_LIMIT)
    with pytest.raises(ValueError, match=exact("条件更新字段不能为空 (Conditional update field cannot be empty)")):
        db.compare_and_set_payload_field(1, "", "Bob", "x")
    assert db.get_payload(1) == {"name": "Bob", "age": 3}


def test_compare_and_set_typed_refusal_order(db, path):
    grow_past_one_mib(db)
    db.set_memory_limit(1)
    estimate = db.estimated_memory()
    # The memory check comes before the gate and the comparison; the empty
    # field before both.
    with pytest.raises(RuntimeError, match=exact(capacity(1 + 128, estimate, 1 << 20))):
        db.compare_and_set_payload_field(1, "name", "nobody", 7)
    db.close()
    estimate = db.estimated_memory()
    with pytest.raises(RuntimeError, match=exact(capacity(1 + 128, estimate, 1 << 20))):
        db.compare_and_set_payload_field(1, "name", "nobody", 7)
    with pytest.raises(ValueError, match=exact("条件更新字段不能为空 (Conditional update field cannot be empty)")):
        db.compare_and_set_payload_field(1, "", "Bob", 7)
    reader = ZorvaneDB(path, dim=2, access_mode="read_only")
    with pytest.raises(zorvanedb.ReadOnlyError, match=exact(READ_ONLY + "compare_and_set_payload_field")):
        reader.compare_and_set_payload_field(1, "", "Bob", 7)
    reader.close()


def test_compare_and_set_after_close(db):
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)) as info:
        db.compare_and_set_payload_field(1, "name", "Bob", "x")
    assert type(info.value) is RuntimeError


@pytest.mark.parametrize(
    "args,exc,prefix",
    [
        ((1, 5, 1, 2), TypeError, "argument 'field': "),
        ((1, None, 1, 2), TypeError, "argument 'field': "),
        (("1", "a", 1, 2), TypeError, "argument 'id': "),
        ((-1, "a", 1, 2), OverflowError, ""),
        ((1, "a", 1), TypeError, "compare_and_set_payload_field() missing required argument 'replacement'"),
    ],
)
def test_compare_and_set_argument_failures(db, args, exc, prefix):
    with pytest.raises(exc) as info:
        db.compare_and_set_payload_field(*args)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)


@pytest.mark.parametrize("dtype,vector", [("f16", [1.0, 0.0]), ("u64", [1, 0])])
def test_payload_writes_for_every_dtype(tmp_path, dtype, vector):
    path = str(tmp_path / f"{dtype}.zdb")
    with ZorvaneDB(path, dim=2, dtype=dtype) as db:
        db.insert_with_id(1, vector, {"n": 1})
        db.update_payload(1, {"n": 2})
        db.patch_payload(1, {"$inc": {"n": 1}})
        db.compare_and_set_payload_field(1, "n", 3, "done")
    with ZorvaneDB(path, dim=2, dtype=dtype) as db:
        assert db.get_payload(1) == {"n": "done"}


def test_signatures(db):
    assert str(inspect.signature(db.update_payload)) == "(id, payload)"
    assert str(inspect.signature(db.compare_and_set_payload_field)) == "(id, field, expected, replacement)"
