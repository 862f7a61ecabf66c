"""The Transaction class and ZorvaneDB.transaction."""

import gc
import inspect

import pytest

import zorvanedb
from db_helpers import CLOSED, INVALID, NOT_FOUND, READ_ONLY, exact, log_size, nested
from zorvanedb import ZorvaneDB

ENDED_ADD = "事务已结束（已提交或已回滚），不能继续添加操作"
ENDED_COMMIT = "事务已结束（已提交或已回滚），不能重复提交"
ENDED_ROLLBACK = "事务已结束（已提交或已回滚），不能重复回滚"
NOT_FINITE = "非法向量 (Invalid vector): 向量包含 NaN 或 Infinity (Vector contains NaN or Infinity)"
TOO_DEEP = INVALID + "JSON 嵌套深度超过 128 层 (JSON nesting deeper than 128 levels)"
U64_MAX = 2**64 - 1


@pytest.fixture
def seeded(db):
    """Nodes 1, 2 and 5."""
    for i in (1, 2, 5):
        db.insert_with_id(i, [float(i), 1.0], {"i": i})
    db.flush()
    return db


# ---- the context manager -------------------------------------------------------------


def test_with_block_commits_on_normal_exit(db, path):
    with db.transaction() as t:
        assert isinstance(t, zorvanedb.Transaction)
        assert t.insert([1.0, 0.0], {"name": "Alice"}) is None
        assert t.pending_count() == 1
    assert len(db) == 1 and db.get_payload(1) == {"name": "Alice"}
    assert t.pending_count() == 0
    assert repr(t) == "Transaction(pending=0, finished=true)"
    db.close()
    with ZorvaneDB(path, dim=2) as again:
        assert again.get_payload(1) == {"name": "Alice"}


def test_exception_in_block_discards_and_propagates(db, path):
    before = log_size(path)

    class Boom(Exception):
        pass

    error = Boom("unchanged")
    with pytest.raises(Boom) as info:
        with db.transaction() as t:
            t.insert([1.0, 0.0], {})
            raise error
    assert info.value is error
    assert len(db) == 0 and log_size(path) == before
    assert repr(t) == "Transaction(pending=0, finished=true)"


def test_commit_inside_block_leaves_exit_nothing_to_do(db):
    with db.transaction() as t:
        t.insert([1.0, 0.0], {})
        assert t.commit() == [1]
    assert len(db) == 1
    assert t.__exit__(None, None, None) is False


def test_exit_directly(db):
    t = db.transaction()
    t.insert([1.0, 0.0], {})
    assert t.__exit__(ValueError, ValueError("x"), None) is False
    assert len(db) == 0 and t.pending_count() == 0
    t2 = db.transaction()
    t2.insert([1.0, 0.0], {})
    assert t2.__exit__() is False  # no exception: commits
    assert len(db) == 1
    assert t2.__enter__() is t2


def test_failed_commit_in_exit_is_raised(seeded):
    with pytest.raises(RuntimeError, match=exact(NOT_FOUND.format(9))):
        with seeded.transaction() as t:
            t.insert([1.0, 0.0], {})
            t.link(1, 9)
    assert len(seeded) == 3


# ---- commit ------------------------------------------------------------------------


def test_ids_in_op_order(db):
    t = db.transaction()
    t.insert([1.0, 0.0], {})
    t.insert([0.0, 1.0], {})
    t.insert_with_id(100, [1.0, 1.0], {"k": 1})
    assert t.pending_count() == 3
    assert t.commit() == [1, 2, 100]
    assert db.all_node_ids() == [1, 2, 100]


def test_every_op_kind_applies_in_order(seeded, path):
    t = seeded.transaction()
    t.link(1, 2, "knows", 0.5)
    t.link(1, 2, "likes")
    t.link(2, 1)
    t.link(5, 1, "x")
    t.unlink(1, 2, "likes")
    t.unlink(2, 1)
    t.update_payload(1, {"new": True})
    t.update_vector(2, [3.0, 4.0])
    t.delete(5)
    assert t.commit() == []
    assert [(e.target_id, e.label, e.weight) for e in seeded.get_edges(1)] == [(2, "knows", 0.5)]
    assert seeded.get_edges(2) == []
    assert seeded.get_payload(1) == {"new": True}
    assert seeded.get(2).vector == [3.0, 4.0]
    assert 5 not in seeded and seeded.get_incoming_edges(1) == []
    seeded.close()
    with ZorvaneDB(path, dim=2) as again:
        assert [(e.target_id, e.label) for e in again.get_edges(1)] == [(2, "knows")]
        assert again.get_payload(1) == {"new": True} and again.get(2).vector == [3.0, 4.0]
        assert again.all_node_ids() == [1, 2]


def test_unlink_without_and_with_label(seeded):
    seeded.link(1, 2, "knows")
    seeded.link(1, 2, "likes")
    t = seeded.transaction()
    t.unlink(1, 2, "knows")
    t.commit()
    assert [e.label for e in seeded.get_edges(1)] == ["likes"]
    seeded.link(1, 2, "knows")
    t = seeded.transaction()
    t.unlink(1, 2, label=None)
    t.commit()
    assert seeded.get_edges(1) == []


@pytest.mark.parametrize(
    "build,message",
    [
        (lambda t: t.insert_with_id(0, [1.0, 0.0], {}), INVALID + "节点 ID 0 为内部保留值"),
        (lambda t: (t.insert([1.0, 0.0], {}), t.link(1, 9)), NOT_FOUND.format(9)),
        (lambda t: (t.delete(5), t.link(5, 1)), NOT_FOUND.format(5)),
        (lambda t: t.insert_with_id(5, [1.0, 0.0], {}), "节点已存在 (Node already exists): 5"),
        (lambda t: (t.insert_with_id(7, [1.0, 0.0], {}), t.insert_with_id(7, [1.0, 0.0], {})),
         "节点已存在 (Node already exists): 7"),
        (lambda t: t.insert([1.0], {}), "向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 1"),
        (lambda t: t.insert([float("nan"), 0.0], {}), NOT_FINITE),
        (lambda t: t.update_vector(1, [1.0, float("inf")]), NOT_FINITE),
        (lambda t: t.update_vector(9, [1.0, 1.0]), NOT_FOUND.format(9)),
        (lambda t: t.update_payload(9, {}), NOT_FOUND.format(9)),
        (lambda t: t.unlink(9, 1), NOT_FOUND.format(9)),
        (lambda t: t.link(1, 2, "x", float("nan")), INVALID + "边权重必须是有限浮点数 (Edge weight must be finite)"),
        (lambda t: t.link(1, 2, "x", 1e39), INVALID + "边权重必须是有限浮点数 (Edge weight must be finite)"),
        (lambda t: t.link(1, 2, "l" * 65536), INVALID + "边标签 UTF-8 长度不能超过 65535 字节"),
        (lambda t: t.insert([1.0, 0.0], nested(129)), TOO_DEEP),
        (lambda t: t.update_payload(1, {"a": nested(128)}), TOO_DEEP),
        (lambda t: t.insert([1.0, 0.0], {"s": "x" * (8 * 1024 * 1024 - 7)}),
         "Payload 过大 (Payload too large): 8388609 字节，上限 8388608 字节"),
    ],
)
def test_commit_refusals_change_nothing(seeded, path, build, message):
    before = log_size(path)
    t = seeded.transaction()
    build(t)  # buffering accepts everything
    with pytest.raises(RuntimeError, match=exact(message)) as info:
        t.commit()
    assert type(info.value) is RuntimeError
    assert seeded.all_node_ids() == [1, 2, 5]
    assert seeded.get_edges(1) == [] and seeded.get_payload(1) == {"i": 1}
    assert log_size(path) == before
    # The transaction ended with the failure and lost its ops.
    assert repr(t) == "Transaction(pending=0, finished=true)"
    with pytest.raises(RuntimeError, match=exact(ENDED_COMMIT)):
        t.commit()


@pytest.mark.parametrize(
    "build",
    [
        lambda t: (t.insert_with_id(7, [1.0, 0.0], {}), t.link(7, 1)),
        lambda t: (t.delete(5), t.insert_with_id(5, [5.0, 5.0], {"again": True})),
        # A node deleted and created again is present for the ops after it.
        lambda t: (t.delete(5), t.insert_with_id(5, [5.0, 5.0], {}), t.link(5, 1), t.update_payload(5, {"again": True})),
    ],
)
def test_dry_run_sees_earlier_ops(seeded, build):
    t = seeded.transaction()
    build(t)
    t.commit()
    if 7 in seeded:
        assert [e.target_id for e in seeded.get_edges(7)] == [1]
    else:
        assert seeded.get_payload(5) == {"again": True}
        assert seeded.get(5).vector == [5.0, 5.0]


def test_transaction_after_a_large_one_holds_only_its_own_ops(seeded):
    # A new transaction starts with room for as many records as the last
    # commit held; room, never records.
    with seeded.transaction() as t:
        for _ in range(3000):
            t.link(1, 2)
    assert len(seeded.get_edges(1)) == 1
    t = seeded.transaction()
    assert t.pending_count() == 0
    t.link(5, 1, "late")
    assert t.pending_count() == 1
    assert t.commit() == []
    assert [(e.target_id, e.label) for e in seeded.get_edges(5)] == [(1, "late")]
    assert seeded.transaction().commit() == []


def test_empty_commit(db, path):
    assert db.transaction().commit() == []
    db.close()
    reader = ZorvaneDB(path, dim=2, access_mode="read_only")
    for build in (lambda t: None, lambda t: t.insert([1.0, 0.0], {})):
        t = reader.transaction()
        build(t)
        with pytest.raises(RuntimeError, match=exact(READ_ONLY + "transaction commit")) as info:
            t.commit()
        assert type(info.value) is RuntimeError
    reader.close()


def test_commit_after_close(db):
    t = db.transaction()  # no closed check when the transaction is made
    db.close()
    t.insert([1.0, 0.0], {})
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        t.commit()
    assert repr(t) == "Transaction(pending=0, finished=true)"


def test_memory_limit_applies_at_commit(db):
    db.insert([1.0, 0.0], {"blob": "x" * (1 << 20)})
    db.set_memory_limit(1)
    t = db.transaction()
    t.delete(1)
    with pytest.raises(RuntimeError, match=r"^容量预留被拒绝 \(Capacity reservation rejected\): 请求新增 0 个节点"):
        t.commit()
    assert 1 in db


# ---- the finished state ------------------------------------------------------------------


@pytest.mark.parametrize("end", ["commit", "rollback", "exit", "exit_with_exception"])
def test_finished_transaction_refuses_everything(db, end):
    t = db.transaction()
    t.insert([1.0, 0.0], {})
    if end == "commit":
        t.commit()
    elif end == "rollback":
        assert t.rollback() is None
    elif end == "exit":
        t.__exit__(None, None, None)
    else:
        t.__exit__(KeyError, KeyError(), None)
    assert t.pending_count() == 0
    ops = [
        lambda: t.insert([1.0, 0.0], {}),
        lambda: t.insert_with_id(3, [1.0, 0.0], {}),
        lambda: t.link(1, 2),
        lambda: t.delete(1),
        lambda: t.unlink(1, 2),
        lambda: t.update_payload(1, {}),
        lambda: t.update_vector(1, [1.0, 0.0]),
    ]
    for op in ops:
        with pytest.raises(RuntimeError, match=exact(ENDED_ADD)):
            op()
    with pytest.raises(RuntimeError, match=exact(ENDED_COMMIT)):
        t.commit()
    with pytest.raises(RuntimeError, match=exact(ENDED_ROLLBACK)):
        t.rollback()
    assert t.__exit__(None, None, None) is False  # nothing happens
    assert len(db) == (1 if end in ("commit", "exit") else 0)


def test_repr(db):
    t = db.transaction()
    assert repr(t) == "Transaction(pending=0, finished=false)"
    t.insert([1.0, 0.0], {})
    t.delete(1)
    assert repr(t) == "Transaction(pending=2, finished=false)"
    t.rollback()
    assert repr(t) == "Transaction(pending=0, finished=true)"
    assert len(db) == 0


@pytest.mark.parametrize(
    "call,exc,prefix",
    [
        (lambda t: t.insert("ab", {}), TypeError, "argument 'vector': "),
        (lambda t: t.insert(5, {}), TypeError, "argument 'vector': "),
        (lambda t: t.insert([1.0, "x"], {}), TypeError, "argument 'vector': "),
        (lambda t: t.update_vector(1, None), TypeError, "argument 'vector': "),
        (lambda t: t.link(1, 2, None), TypeError, "argument 'label': "),
        (lambda t: t.link(1, 2, "x", "heavy"), TypeError, "argument 'weight': "),
        (lambda t: t.unlink(1, 2, 3), TypeError, "argument 'label': "),
        (lambda t: t.delete("1"), TypeError, "argument 'id': "),
        (lambda t: t.insert_with_id(-1, [1.0], {}), OverflowError, ""),
        (lambda t: t.link(1, 2**64), OverflowError, ""),
        (lambda t: t.insert([1.0]), TypeError, "insert() missing required argument 'payload'"),
    ],
)
@pytest.mark.parametrize("finished", [False, True])
def test_argument_failures_come_before_the_finished_check(db, call, exc, prefix, finished):
    t = db.transaction()
    if finished:
        t.rollback()
    with pytest.raises(exc) as info:
        call(t)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)
    assert t.pending_count() == 0


class _Id(int):
    """An int subclass: not a plain int, so `link` converts it the general way."""


@pytest.mark.parametrize(
    "plain,general",
    [
        (lambda t: t.link(1, 2), lambda t: t.link(1, 2, "related", 1.0)),
        (lambda t: t.link(5, 5), lambda t: t.link(src=5, dst=5)),
        (lambda t: t.link(2, 1), lambda t: t.link(_Id(2), _Id(1))),
        (lambda t: t.link(1, 5), lambda t: t.link(True, 5)),
    ],
)
def test_two_int_link_buffers_what_the_general_call_does(tmp_path, plain, general):
    # The two-int call has a shorter entry; it must log and apply exactly
    # what the spelled-out call does.
    seen = []
    for name, call in (("plain", plain), ("general", general)):
        path = str(tmp_path / f"{name}.zdb")
        with ZorvaneDB(path, dim=2) as db:
            for i in (1, 2, 5):
                db.insert_with_id(i, [float(i), 1.0], {})
            before = log_size(path)
            t = db.transaction()
            assert call(t) is None and t.pending_count() == 1
            t.commit()
            edges = {n: [(e.target_id, e.label, e.weight) for e in db.get_edges(n)] for n in (1, 2, 5)}
            seen.append((edges, log_size(path) - before))
        with ZorvaneDB(path, dim=2) as again:
            assert {n: [(e.target_id, e.label, e.weight) for e in again.get_edges(n)] for n in (1, 2, 5)} == edges
    assert seen[0] == seen[1]
    assert sum(len(v) for v in seen[0][0].values()) == 1


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda t: t.link(-1, 2), OverflowError, None),
        (lambda t: t.link(1, -2), OverflowError, None),
        (lambda t: t.link(2**64, 1), OverflowError, None),
        (lambda t: t.link(1.0, 2), TypeError, "argument 'src': "),
        (lambda t: t.link(1, "2"), TypeError, "argument 'dst': "),
        (lambda t: t.link(1), TypeError, "link() missing required argument 'dst' (pos 2)"),
        (lambda t: zorvanedb.Transaction.link(object(), 1, 2), TypeError, None),
    ],
)
def test_two_int_link_refusals_match_the_general_call(db, call, exc, message):
    t = db.transaction()
    with pytest.raises(exc) as info:
        call(t)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message)
    assert t.pending_count() == 0


def test_two_int_link_at_the_id_limit_reaches_the_commit(seeded):
    t = seeded.transaction()
    t.link(U64_MAX, 1)
    assert t.pending_count() == 1
    with pytest.raises(RuntimeError, match=exact(NOT_FOUND.format(U64_MAX))):
        t.commit()
    assert seeded.get_edges(1) == []


# ---- element types -------------------------------------------------------------------


@pytest.mark.parametrize(
    "vector,stored",
    [
        ([1.5, -3.0, 2.0**70], [1, 0, U64_MAX]),
        ([float("nan"), -0.5, 0.999], [0, 0, 0]),
        ([2**53 + 1, U64_MAX, 2**64], [2**53 + 1, U64_MAX, U64_MAX]),  # ints exactly, saturating
        ([-7, True, 2.0**64], [0, 1, U64_MAX]),
    ],
)
def test_u64_vectors_are_cast(tmp_path, vector, stored):
    with ZorvaneDB(str(tmp_path / "u.zdb"), dim=3, dtype="u64") as db:
        t = db.transaction()
        t.insert(vector, None)
        t.insert_with_id(9, [1, 2, 3], None)
        t.update_vector(9, vector)
        assert t.commit() == [1, 9]
        assert db.get(1).vector == stored
        assert db.get(9).vector == stored


def test_f16_and_f32_vectors_are_rounded(tmp_path):
    with ZorvaneDB(str(tmp_path / "h.zdb"), dim=2, dtype="f16") as db:
        t = db.transaction()
        t.insert([0.1, 65504.0], None)
        t.commit()
        assert db.get(1).vector == [0.0999755859375, 65504.0]
        t = db.transaction()
        t.insert([0.1, 65520.0], None)  # rounds to infinity in binary16
        with pytest.raises(RuntimeError, match=exact(NOT_FINITE)):
            t.commit()
    with ZorvaneDB(str(tmp_path / "f.zdb"), dim=2) as db:
        t = db.transaction()
        t.insert([0.1, 1e39], None)
        with pytest.raises(RuntimeError, match=exact(NOT_FINITE)):
            t.commit()
        t = db.transaction()
        t.insert([0.1, 3], None)
        t.commit()
        assert db.get(1).vector == [0.10000000149011612, 3.0]


# ---- access and lifetime -------------------------------------------------------------


def test_commit_refused_access_leaves_the_transaction_open(db):
    t = db.transaction()
    t.insert([1.0, 0.0], {"from": "tx"})
    seen = []

    class Element:
        def __float__(self):
            # db.insert holds the handle exclusively while it reads the vector.
            try:
                t.commit()
            except RuntimeError as e:
                seen.append((type(e), str(e)))
            return 1.0

    db.insert([Element(), 0.0], {"from": "insert"})
    assert seen == [(RuntimeError, "Already borrowed")]
    assert repr(t) == "Transaction(pending=1, finished=false)"
    assert t.commit() == [2]
    assert db.get_payload(2) == {"from": "tx"}


def test_transaction_keeps_its_database_alive(path):
    t = ZorvaneDB(path, dim=2).transaction()
    gc.collect()
    t.insert([1.0, 0.0], {"kept": True})
    assert t.commit() == [1]
    with pytest.raises(RuntimeError):
        ZorvaneDB(path, dim=2)  # still open through the transaction
    del t
    gc.collect()
    with ZorvaneDB(path, dim=2) as again:
        assert again.get_payload(1) == {"kept": True}


def test_transaction_method_of_the_handle(db):
    assert str(inspect.signature(db.transaction)) == "()"
    doc = db.transaction.__doc__
    assert doc.startswith("开启一个轻量级事务，返回 PyTransaction 对象\n")
    assert "支持上下文管理器风格：" in doc and "正常退出 → 自动 commit" in doc and "异常 → 自动 rollback" in doc
    with pytest.raises(TypeError, match=exact("No constructor defined for Transaction")):
        zorvanedb.Transaction()
    with pytest.raises(TypeError):
        db.transaction(1)


@pytest.mark.parametrize(
    "name,signature,doc",
    [
        ("insert", "(vector, payload)", "缓冲一个插入操作"),
        ("insert_with_id", "(id, vector, payload)", "缓冲一个带自定义 ID 的插入操作"),
        ("link", "(src, dst, label='related', weight=1.0)", "缓冲一个连边操作"),
        ("delete", "(id)", "缓冲一个删除操作"),
        ("unlink", "(src, dst, label=None)", "缓冲一个断边操作"),
        ("update_payload", "(id, payload)", "缓冲一个更新 payload 操作"),
        ("update_vector", "(id, vector)", "缓冲一个更新向量操作"),
        ("pending_count", "()", "当前事务中缓冲的操作数"),
        ("commit", "()", "原子提交事务：Dry-Run 预检 + WAL-first 写入"),
        ("rollback", "()", "回滚事务（丢弃所有缓冲操作）"),
        ("__enter__", "()", None),
        ("__exit__", "(exc_type=None, _exc_val=None, _exc_tb=None)", None),
    ],
)
def test_method_signatures_and_docs(db, name, signature, doc):
    method = getattr(db.transaction(), name)
    assert str(inspect.signature(method)) == signature
    if doc is not None:
        assert method.__doc__ == doc


def test_methods_in_table_order():
    names = [n for n in vars(zorvanedb.Transaction) if not n.startswith("__") or n in ("__enter__", "__exit__")]
    assert names == ["insert", "insert_with_id", "link", "delete", "unlink", "update_payload", "update_vector",
                     "pending_count", "commit", "rollback", "__enter__", "__exit__"]
