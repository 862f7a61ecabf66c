"""The ZorvaneDB handle: constructor and options, slots, flush, close, context manager."""

import inspect
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import zorvanedb
from db_helpers import CLOSED, READ_ONLY, exact
from zorvanedb import ZorvaneDB


def make_flushed(path, dim=3, count=2, dtype="f32"):
    """A database on disk holding `count` nodes and an empty log."""
    with ZorvaneDB(path, dim=dim, dtype=dtype) as db:
        for i in range(count):
            db.insert([float(i + 1)] * dim if dtype != "u64" else [i + 1] * dim, {"n": i})


# ---- constructor ------------------------------------------------------------------


def test_defaults(path):
    db = ZorvaneDB(path)
    assert repr(db) == "ZorvaneDB(dtype=f32, nodes=0, dim=1536)"
    assert db.dtype == "f32"
    assert db.dim() == 1536
    assert len(db) == 0 and db.node_count() == 0
    # read-write: it accepts a write
    assert db.insert([0.5] * 1536, None) == 1
    db.close()


@pytest.mark.parametrize("dtype,vector", [("f32", [1.5, 2.0]), ("f16", [1.5, 2.0]), ("u64", [3, 2**64 - 1])])
def test_each_dtype_opens_and_reopens(path, dtype, vector):
    db = ZorvaneDB(path, dim=2, dtype=dtype)
    assert db.dtype == dtype
    assert repr(db) == f"ZorvaneDB(dtype={dtype}, nodes=0, dim=2)"
    db.insert(vector, {"k": dtype})
    db.close()
    again = ZorvaneDB(path, dim=2, dtype=dtype)
    assert repr(again) == f"ZorvaneDB(dtype={dtype}, nodes=1, dim=2)"
    assert again.get(1).vector == vector
    again.close()


@pytest.mark.parametrize(
    "options",
    [
        {"sync_mode": "full"},
        {"sync_mode": "normal"},
        {"sync_mode": "off"},
        {"load_text_index": True},
        {"auto_build_quiver": False},
        {"expected_nodes": 1000},
        {"memory_limit_mb": 2**44 - 1},
        {"payload_cache_mb": 0, "payload_cache_entry_mb": 0},
        {"payload_cache_mb": 2**44 - 1, "payload_cache_entry_mb": 2**44 - 1},
        {"missing_index_policy": "build_in_memory"},
        {"missing_index_policy": "error"},
        {"max_query_rows": 5},
        {"row_overflow": "break"},
        {"dim": 1},
        {"dim": 65536},
    ],
    ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()),
)
def test_accepted_options(path, options):
    db = ZorvaneDB(path, **options)
    dim = options.get("dim", 1536)
    assert db.dim() == dim
    db.insert([1.0] * dim, {"ok": True})
    assert len(db) == 1
    db.close()


def test_every_argument_by_position(path):
    db = ZorvaneDB(path, 4, "f16", "full", False, True, None, 0, 64, 8, "read_write", "fallback", None, "throw")
    assert repr(db) == "ZorvaneDB(dtype=f16, nodes=0, dim=4)"
    db.close()


# Option refusals in the constructor's order: each entry's bad value is
# reported while every later entry is bad too.
REFUSALS = [
    ("sync_mode", "Full", ValueError,
     "不支持的同步模式 (Unsupported sync_mode): 'Full'。请使用 'full', 'normal' 或 'off'"),
    ("memory_limit_mb", 2**44, OverflowError, "memory_limit_mb 换算字节时溢出"),
    ("payload_cache_mb", 2**44, OverflowError, "payload_cache_mb 换算字节时溢出"),
    ("payload_cache_entry_mb", 2**64 - 1, OverflowError, "payload_cache_entry_mb 换算字节时溢出"),
    ("access_mode", "READ_WRITE", ValueError, "access_mode 必须是 read_write / read_only / immutable"),
    ("missing_index_policy", " fallback", ValueError,
     "missing_index_policy 必须是 fallback / build_in_memory / error"),
    ("row_overflow", "Throw", ValueError, "row_overflow 必须是 throw / break"),
    ("dtype", "F32", ValueError, "Unsupported dtype. Use 'f32', 'f16', or 'u64'"),
    ("dim", 0, ValueError, "Vector dimension must be at least 1"),
]


@pytest.mark.parametrize("index", range(len(REFUSALS)), ids=[r[0] for r in REFUSALS])
def test_option_refusals_in_order(tmp_path, index):
    path = tmp_path / "sub" / "db.zdb"
    name, _, exc, message = REFUSALS[index]
    bad = {n: v for n, v, _, _ in REFUSALS[index:]}
    with pytest.raises(exc) as info:
        ZorvaneDB(str(path), **bad)
    assert str(info.value) == message
    assert type(info.value) is exc
    # nothing was created
    assert not (tmp_path / "sub").exists()


@pytest.mark.parametrize(
    "dim,message",
    [
        (65537, "Vector dimension 65537 exceeds maximum allowed 65536 (would require 0MB per vector pool page)"),
        (2**40, "Vector dimension 1099511627776 exceeds maximum allowed 65536 (would require 4194304MB per vector "
                "pool page)"),
    ],
)
def test_dimension_above_the_maximum(path, dim, message):
    with pytest.raises(ValueError) as info:
        ZorvaneDB(path, dim=dim)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kwargs,exc,prefix",
    [
        ({"path": pathlib.Path("x.zdb")}, TypeError, "argument 'path': "),
        ({"dim": "3"}, TypeError, "argument 'dim': "),
        ({"dim": 3.0}, TypeError, "argument 'dim': "),
        ({"dim": -1}, OverflowError, ""),
        ({"dim": 2**64}, OverflowError, ""),
        ({"expected_nodes": -5}, OverflowError, ""),
        ({"load_text_index": 1}, TypeError, "argument 'load_text_index': "),
        ({"auto_build_quiver": 0}, TypeError, "argument 'auto_build_quiver': "),
        ({"dtype": None}, TypeError, "argument 'dtype': "),
        ({"max_query_rows": "5"}, TypeError, "argument 'max_query_rows': "),
    ],
    ids=lambda v: repr(v) if not isinstance(v, dict) else ",".join(v),
)
def test_argument_conversion_failures(tmp_path, kwargs, exc, prefix):
    kwargs = dict(kwargs)
    kwargs.setdefault("path", str(tmp_path / "db.zdb"))
    with pytest.raises(exc) as info:
        ZorvaneDB(**kwargs)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)
    if prefix:
        assert info.value.__cause__ is not None
    assert not (tmp_path / "db.zdb").exists()


def test_arguments_are_converted_before_options_are_checked(path):
    # a bad bool (argument 13th in order of checks) wins over a bad sync mode
    with pytest.raises(TypeError, match="^argument 'load_text_index': "):
        ZorvaneDB(path, sync_mode="bad", load_text_index=1)


def test_numpy_bool_is_a_bool(path):
    np = pytest.importorskip("numpy")
    db = ZorvaneDB(path, dim=2, auto_build_quiver=np.bool_(False), load_text_index=np.bool_(True))
    db.close()


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda p: ZorvaneDB(), "ZorvaneDB() missing required argument 'path' (pos 1)"),
        (lambda p: ZorvaneDB(p, 1, "f32", "normal", False, True, None, 0, 64, 8, "read_write", "fallback", None,
                             "throw", 1),
         "ZorvaneDB() takes from 1 to 14 positional arguments but 15 were given"),
        (lambda p: ZorvaneDB(p, dims=3), "ZorvaneDB() got an unexpected keyword argument 'dims'"),
        (lambda p: ZorvaneDB(p, 3, dim=3), "argument for ZorvaneDB() given by name ('dim') and position (2)"),
    ],
)
def test_argument_matching_errors(path, call, message):
    with pytest.raises(TypeError) as info:
        call(path)
    assert str(info.value) == message


def test_read_only_and_immutable_open_failures(path):
    # read_only needs an existing main file
    with pytest.raises(ValueError, match="^只读模式要求数据库文件已存在: "):
        ZorvaneDB(path, dim=3, access_mode="read_only")
    make_flushed(path)
    # an immutable open needs a published generation
    with pytest.raises(zorvanedb.ImmutableArtifactError):
        ZorvaneDB(path, dim=3, access_mode="immutable")


def test_read_only_open_with_pending_log_requires_recovery(path):
    make_flushed(path)
    db = ZorvaneDB(path, dim=3)
    db.insert([1.0, 1.0, 1.0], None)
    del db  # not closed: the insert stays in the log
    with pytest.raises(zorvanedb.RecoveryRequiredError) as info:
        ZorvaneDB(path, dim=3, access_mode="read_only")
    assert str(info.value).endswith(".wal")
    # a read-write open replays it
    db = ZorvaneDB(path, dim=3)
    assert len(db) == 3
    db.close()


def test_second_read_write_handle_is_locked(path):
    db = ZorvaneDB(path, dim=3)
    with pytest.raises(RuntimeError) as info:
        ZorvaneDB(path, dim=3)
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("数据库已锁定 (Database locked): Database '")
    db.close()
    ZorvaneDB(path, dim=3).close()  # released by close


def test_expected_nodes_reservation_respects_the_memory_limit(path):
    with pytest.raises(RuntimeError) as info:
        ZorvaneDB(path, dim=8, memory_limit_mb=1, expected_nodes=1_000_000)
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith(
        "容量预留被拒绝 (Capacity reservation rejected): 请求新增 1000000 个节点，预计新增 ")
    assert str(info.value).endswith("内存上限 1048576 字节")
    db = ZorvaneDB(path, dim=8, memory_limit_mb=1, expected_nodes=100)
    db.close()


def test_existing_database_keeps_its_dimension(path):
    make_flushed(path, dim=3)
    db = ZorvaneDB(path, dim=7)
    assert db.dim() == 3
    db.close()


# ---- slots and small methods -------------------------------------------------------


def test_len_contains_repr_dim_node_count(path):
    db = ZorvaneDB(path, dim=2, dtype="u64")
    ids = [db.insert([i, i], None) for i in range(3)]
    assert ids == [1, 2, 3]
    assert len(db) == db.node_count() == 3
    assert repr(db) == "ZorvaneDB(dtype=u64, nodes=3, dim=2)"
    assert str(db) == repr(db)
    assert db.dim() == 2
    assert [i in db for i in (0, 1, 3, 4, 2**64 - 1)] == [False, True, True, False, False]
    assert True in db  # a bool is an int: id 1
    db.close()


@pytest.mark.parametrize("key,exc,prefix", [("1", TypeError, "argument 'id': "), (1.0, TypeError, "argument 'id': "),
                                            (-1, OverflowError, ""), (2**64, OverflowError, "")])
def test_contains_conversion_failures(path, key, exc, prefix):
    db = ZorvaneDB(path, dim=2)
    with pytest.raises(exc) as info:
        key in db  # noqa: B015
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)
    db.close()


def test_access_refusals_while_a_write_holds_the_handle(path):
    db = ZorvaneDB(path, dim=1)
    seen = []

    class Element:
        """A vector element whose conversion calls back into the handle."""

        def __init__(self, action):
            self.action = action

        def __float__(self):
            try:
                self.action()
            except RuntimeError as e:
                seen.append(str(e))
            return 1.0

    db.insert([Element(lambda: db.insert([1.0], None))], None)
    db.insert([Element(lambda: len(db))], None)
    db.insert([Element(lambda: db.get(1))], None)
    db.insert([Element(lambda: db.flush())], None)
    assert seen == ["Already borrowed", "Already mutably borrowed", "Already mutably borrowed", "Already borrowed"]
    # the refused calls changed nothing; the handle is free again
    assert len(db) == 4
    db.close()


# ---- flush -------------------------------------------------------------------------


def test_flush_writes_the_main_file_and_empties_the_log(path):
    db = ZorvaneDB(path, dim=2)
    db.insert([1.0, 2.0], {"a": 1})
    assert not os.path.exists(path)
    assert os.path.getsize(path + ".wal") > 0
    log_after_insert = os.path.getsize(path + ".wal")
    assert db.flush() is None
    assert os.path.exists(path)
    assert os.path.getsize(path + ".wal") < log_after_insert
    del db
    again = ZorvaneDB(path, dim=2, access_mode="read_only")  # no pending log
    assert again.get_payload(1) == {"a": 1}
    again.close()


def test_flush_refusals(path):
    make_flushed(path)
    ro = ZorvaneDB(path, dim=3, access_mode="read_only")
    with pytest.raises(RuntimeError) as info:
        ro.flush()
    assert type(info.value) is RuntimeError
    assert str(info.value) == READ_ONLY + "flush"
    ro.close()
    with pytest.raises(RuntimeError) as info:
        ro.flush()  # still the read-only refusal after close
    assert str(info.value) == READ_ONLY + "flush"

    rw = ZorvaneDB(path, dim=3)
    rw.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        rw.flush()


def test_flush_with_arguments_is_refused(path):
    db = ZorvaneDB(path, dim=1)
    with pytest.raises(TypeError):
        db.flush(1)
    db.close()


# ---- close, destruction, context manager -----------------------------------------------------


def test_close_twice_and_after_close(path):
    db = ZorvaneDB(path, dim=2)
    db.insert([1.0, 2.0], {"x": 1})
    assert db.close() is None
    assert db.close() is None
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.insert([1.0, 2.0], None)
    # reads that pass no gate still answer
    assert len(db) == 1 and db.node_count() == 1 and db.dim() == 2
    assert 1 in db
    assert repr(db) == "ZorvaneDB(dtype=f32, nodes=1, dim=2)"
    assert db.get_payload(1) == {"x": 1}
    assert db.all_node_ids() == [1]
    # close flushed: a reader finds no pending log
    ro = ZorvaneDB(path, dim=2, access_mode="read_only")
    assert ro.get(1).vector == [1.0, 2.0]
    ro.close()


def test_close_of_a_reader_writes_nothing(path):
    make_flushed(path)
    before = {name: os.stat(os.path.join(os.path.dirname(path), name)).st_mtime_ns
              for name in os.listdir(os.path.dirname(path))}
    ro = ZorvaneDB(path, dim=3, access_mode="read_only")
    ro.close()
    after = {name: os.stat(os.path.join(os.path.dirname(path), name)).st_mtime_ns
             for name in os.listdir(os.path.dirname(path))}
    assert before == after
    # its shared lock is gone: a writer may open
    ZorvaneDB(path, dim=3).close()


def test_destroying_an_unclosed_handle_keeps_its_writes_in_the_log(path):
    db = ZorvaneDB(path, dim=2)
    db.insert([1.0, 2.0], {"kept": True})
    del db
    assert not os.path.exists(path)  # no flush happened
    again = ZorvaneDB(path, dim=2)
    assert again.get_payload(1) == {"kept": True}
    again.close()


def test_with_statement(path):
    with ZorvaneDB(path, dim=2) as db:
        assert isinstance(db, ZorvaneDB)
        db.insert([1.0, 0.0], None)
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.insert([1.0, 0.0], None)

    handle = ZorvaneDB(path, dim=2)
    assert handle.__enter__() is handle
    with pytest.raises(KeyError):
        with handle:
            handle.insert([0.0, 1.0], None)
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        handle.insert([1.0, 0.0], None)
    assert len(handle) == 2


def test_exit_returns_false_and_ignores_its_arguments(path):
    db = ZorvaneDB(path, dim=1)
    assert db.__exit__(ValueError, ValueError("x"), None) is False
    assert db.__exit__() is False  # already closed: nothing to do
    with pytest.raises(TypeError):
        db.__exit__(1, 2, 3, 4)


def test_failed_close_keeps_the_handle_open(path):
    db = ZorvaneDB(path, dim=1)
    db.insert([1.0], None)
    # A directory where the flush writes its first payload sidecar makes it fail.
    blocker = path + ".pld.1"
    os.mkdir(blocker)
    open(os.path.join(blocker, "x"), "w").close()
    with pytest.raises(RuntimeError) as info:
        db.close()
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("I/O 错误 (I/O error): ")
    os.remove(os.path.join(blocker, "x"))
    os.rmdir(blocker)
    # reopened by the failed close: writes work, and a second close succeeds
    assert db.insert([2.0], None) == 2
    db.close()
    again = ZorvaneDB(path, dim=1, access_mode="read_only")
    assert again.all_node_ids() == [1, 2]
    again.close()


# ---- method table -----------------------------------------------------------------------------

OWN_METHODS = {
    "insert": ("insert($self, vector, payload)", ""),
    "insert_with_id": ("insert_with_id($self, id, vector, payload)", ""),
    "upsert_with_id": ("upsert_with_id($self, id, vector, payload)", ""),
    "get_edge": ("get_edge($self, src, dst, label)", ""),
    "update_vector": ("update_vector($self, vector, id)", ""),
    "get_payload": ("get_payload($self, id)", "获取节点的 payload（不含向量，比 get() 更轻量）"),
    "get_edges": ("get_edges($self, id)", "获取节点的出边列表"),
    "get_incoming_edges": ("get_incoming_edges($self, id, label=None)", ""),
    "get": ("get($self, id)", ""),
    "node_count": ("node_count($self)", ""),
    "flush": ("flush($self)", ""),
    "dim": ("dim($self)", ""),
    "all_node_ids": ("all_node_ids($self)", "获取所有活跃节点的 ID 列表"),
    "reserve_nodes": ("reserve_nodes($self, additional)", "为后续插入主动预留额外节点容量。"),
    "__enter__": ("__enter__($self)", ""),
    "__exit__": ("__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)", ""),
    "batch_insert": ("batch_insert($self, vectors, payloads)", ""),
    "batch_insert_with_ids": ("batch_insert_with_ids($self, ids, vectors, payloads)", ""),
    "close": ("close($self)", "显式关闭数据库（落盘后释放资源）"),
}


@pytest.mark.parametrize("name", sorted(OWN_METHODS))
def test_method_docs_and_signatures(name):
    signature, description = OWN_METHODS[name]
    method = vars(ZorvaneDB)[name]
    assert method.__doc__ == (description or None)  # an empty description shows as None
    assert method.__text_signature__ == signature[len(name):]
    sig = inspect.signature(method)
    first, *rest = sig.parameters.values()
    assert first.name == "self" and first.kind is inspect.Parameter.POSITIONAL_ONLY
    expected = signature[len(name):].replace("$self, ", "").replace("$self", "").replace('"', "'")
    assert str(sig.replace(parameters=rest)) == expected
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in rest)


def test_every_registered_method_has_a_working_signature():
    # Includes the methods other parts of the handle register.
    methods = {k: v for k, v in vars(ZorvaneDB).items() if inspect.ismethoddescriptor(v) and
               hasattr(v, "__text_signature__") and type(v).__name__ == "method_descriptor"}
    assert set(OWN_METHODS) <= set(methods)
    for name, method in methods.items():
        sig = inspect.signature(method)
        assert list(sig.parameters)[0] == "self", name
        assert method.__text_signature__.startswith("($self"), name


def test_table_order_of_own_methods():
    names = [k for k in vars(ZorvaneDB) if k in OWN_METHODS]
    assert names == list(OWN_METHODS)


# ---- logging ----------------------------------------------------------------------------------


def run_child(code, **env):
    full_env = dict(os.environ)
    full_env.pop("NO_COLOR", None)
    full_env.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=60, check=True)


@pytest.mark.parametrize("no_color", ["1", ""])
def test_open_with_pending_log_logs_recovery(path, no_color):
    run_child(f"""
        import zorvanedb
        db = zorvanedb.ZorvaneDB({path!r}, dim=2)
        db.insert([1.0, 2.0], None)
        del db
    """)
    out = run_child(f"""
        import zorvanedb
        zorvanedb.init_logger()
        db = zorvanedb.ZorvaneDB({path!r}, dim=2)
        print("nodes", len(db))
    """, ZORVANEDB_LOG="debug", NO_COLOR=no_color).stdout
    assert "nodes 1" in out
    recovery = [line for line in out.splitlines() if "Recovering 1 entries from WAL" in line]
    assert len(recovery) == 1
    assert "zorvanedb::" in recovery[0] and "INFO" in recovery[0]
    if no_color:
        assert "\x1b[" not in out
    else:
        assert "\x1b[" in recovery[0]
