"""Node deletion: delete and delete_many_atomic."""

import inspect

import pytest

import zorvanedb
from db_helpers import CLOSED, NOT_FOUND, READ_ONLY, capacity, exact, log_size, read_only_handle
from zorvanedb import ZorvaneDB

NODE_BUDGET = "批量删除超过节点预算 100000 (Delete set exceeds node budget)"


@pytest.fixture
def db(db):
    """Nodes 1 to 6; edges 1 -> 2, 1 -> 1 (self-loop), 3 -> 1, 2 -> 3."""
    for i in range(1, 7):
        db.insert_with_id(i, [float(i), 1.0], {"i": i})
    db.link(1, 2, "a")
    db.link(1, 1, "self")
    db.link(3, 1, "b")
    db.link(2, 3, "c")
    db.flush()
    return db


# ---- delete ----------------------------------------------------------------------


def test_delete_removes_the_node_and_every_edge_naming_it(db, path):
    assert db.delete(1) is None
    assert 1 not in db and len(db) == 5
    assert db.get(1) is None and db.get_payload(1) is None
    assert db.get_edges(3) == []
    assert db.get_incoming_edges(2) == []
    assert [e.target_id for e in db.get_edges(2)] == [3]
    db.close()
    with ZorvaneDB(path, dim=2) as again:
        assert 1 not in again
        assert again.get_edges(3) == [] and again.get_incoming_edges(2) == []
        assert again.all_node_ids() == [2, 3, 4, 5, 6]


def test_delete_missing_node_logs_nothing(db, path):
    before = log_size(path)
    with pytest.raises(RuntimeError, match=exact(NOT_FOUND.format(9))) as info:
        db.delete(9)
    assert type(info.value) is RuntimeError
    with pytest.raises(RuntimeError, match=exact(NOT_FOUND.format(0))):
        db.delete(0)
    assert log_size(path) == before


def test_delete_read_only_and_closed(db, path):
    reader = read_only_handle(db, path)
    with pytest.raises(RuntimeError, match=exact(READ_ONLY + "delete")) as info:
        reader.delete(1)
    assert type(info.value) is RuntimeError  # plain, unlike delete_many_atomic
    with pytest.raises(zorvanedb.ReadOnlyError, match=exact(READ_ONLY + "transaction commit")):
        reader.delete_many_atomic([1])
    # The existence check runs before the commit's read-only refusal.
    with pytest.raises(RuntimeError, match=exact(NOT_FOUND.format(9))) as info:
        reader.delete_many_atomic([9])
    assert type(info.value) is RuntimeError
    reader.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.delete(1)
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.delete_many_atomic([])


@pytest.mark.parametrize(
    "call,exc,prefix",
    [
        (lambda db: db.delete("1"), TypeError, "argument 'id': "),
        (lambda db: db.delete(None), TypeError, "argument 'id': "),
        (lambda db: db.delete(-1), OverflowError, ""),
        (lambda db: db.delete(2**64), OverflowError, ""),
        (lambda db: db.delete_many_atomic("12"), TypeError, "argument 'ids': "),
        (lambda db: db.delete_many_atomic(5), TypeError, "argument 'ids': "),
        (lambda db: db.delete_many_atomic([1, "2"]), TypeError, "argument 'ids': "),
        (lambda db: db.delete_many_atomic([1, -2]), OverflowError, ""),
        (lambda db: db.delete_many_atomic([2**64]), OverflowError, ""),
    ],
)
def test_argument_failures_change_nothing(db, path, call, exc, prefix):
    before = log_size(path)
    with pytest.raises(exc) as info:
        call(db)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)
    assert len(db) == 6 and log_size(path) == before


# ---- delete_many_atomic --------------------------------------------------------------


@pytest.mark.parametrize(
    "ids,count,left",
    [
        ([5, 5, 3], 2, [1, 2, 4, 6]),
        ((4,), 1, [1, 2, 3, 5, 6]),
        (range(1, 7), 6, []),
        ([], 0, [1, 2, 3, 4, 5, 6]),
    ],
)
def test_delete_many_atomic(db, path, ids, count, left):
    assert db.delete_many_atomic(ids) == count
    assert db.all_node_ids() == left
    db.close()
    with ZorvaneDB(path, dim=2) as again:
        assert again.all_node_ids() == left


def test_delete_many_atomic_removes_edges_and_empty_set_logs_nothing(db, path):
    before = log_size(path)
    assert db.delete_many_atomic([]) == 0
    assert log_size(path) == before
    assert db.delete_many_atomic([1]) == 1
    assert db.get_edges(3) == [] and db.get_incoming_edges(2) == []
    assert log_size(path) > before


@pytest.mark.parametrize(
    "ids,exc,message",
    [
        ([1, 2, 999], RuntimeError, NOT_FOUND.format(999)),
        ([999, 8, 1], RuntimeError, NOT_FOUND.format(8)),  # the smallest missing id
        (list(range(1, 100002)), ValueError, NODE_BUDGET),
        # 100000 distinct ids pass the budget and stop at the first missing one.
        (list(range(1, 100001)), RuntimeError, NOT_FOUND.format(7)),
        (list(range(1, 100001)) + [1], RuntimeError, NOT_FOUND.format(7)),
    ],
)
def test_delete_many_atomic_refusals_change_nothing(db, path, ids, exc, message):
    before = log_size(path)
    with pytest.raises(exc, match=exact(message)) as info:
        db.delete_many_atomic(ids)
    assert type(info.value) is exc
    assert len(db) == 6 and log_size(path) == before


def test_delete_many_atomic_memory_limit(db, path):
    db.insert_with_id(50, [0.0, 0.0], {"blob": "x" * (1 << 20)})
    db.set_memory_limit(1)
    estimate = db.estimated_memory()
    before = log_size(path)
    # Nodes 1 (2 out-edges, 2 in) and 2 (1 out, 1 in): 56 per node, 16 per edge.
    message = capacity(2 * 56 + 6 * 16, estimate, 1 << 20)
    with pytest.raises(RuntimeError, match=exact(message)) as info:
        db.delete_many_atomic([2, 1])
    assert type(info.value) is RuntimeError
    # An empty set is refused too once the estimate alone passes the limit.
    with pytest.raises(RuntimeError, match=r"^容量预留被拒绝 \(Capacity reservation rejected\): 请求新增 1 个节点，预计新增 0 字节"):
        db.delete_many_atomic([])
    assert len(db) == 7 and log_size(path) == before


@pytest.mark.parametrize("dtype,vector", [("f16", [1.0, 0.5]), ("u64", [3, 9])])
def test_delete_for_every_dtype(tmp_path, dtype, vector):
    path = str(tmp_path / f"{dtype}.zdb")
    with ZorvaneDB(path, dim=2, dtype=dtype) as db:
        for i in range(1, 5):
            db.insert_with_id(i, vector, None)
        db.link(1, 2)
        db.delete(2)
        assert db.delete_many_atomic([3, 4]) == 2
    with ZorvaneDB(path, dim=2, dtype=dtype) as db:
        assert db.all_node_ids() == [1]
        assert db.get_edges(1) == []


def test_signatures(db):
    assert str(inspect.signature(db.delete)) == "(id)"
    assert str(inspect.signature(db.delete_many_atomic)) == "(ids)"
