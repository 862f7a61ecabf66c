"""Administration methods: storage information, graph statistics, validation and
repair, compaction and the runtime settings."""

import inspect
import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

from db_helpers import CLOSED, READ_ONLY, WAL_HEADER_BYTES, exact, log_size, vec
from zorvanedb import ZorvaneDB

U64_MAX = 2**64 - 1
DTYPES = ["f32", "f16", "u64"]


def make_flushed(path, dim=3, count=2, edges=()):
    """A closed database on disk with `count` nodes (ids 1..count) and edges."""
    with ZorvaneDB(path, dim=dim) as db:
        for i in range(count):
            db.insert([1.0] * dim, {"n": i})
        for src, dst, label in edges:
            db.link(src, dst, label)


def reopen(path, mode, dim=3):
    return ZorvaneDB(path, dim=dim, access_mode=mode)


def publish_and_close(path, dim=3, count=3, edges=((1, 2, "x"), (2, 3, "y"))):
    make_flushed(path, dim=dim, count=count, edges=edges)
    with ZorvaneDB(path, dim=dim) as db:
        db.publish_generation_manifest("g")


# ---- signatures ---------------------------------------------------------------------

SIGNATURES = {
    "set_sync_mode": "(mode)",
    "storage_info": "()",
    "graph_stats": "()",
    "validate_graph": "()",
    "repair_graph_indexes": "()",
    "publish_generation_manifest": "(generation_id)",
    "migrate": "(new_path, new_dim)",
    "enable_auto_compaction": "(interval_secs=7200)",
    "set_auto_build_quiver": "(enabled)",
    "disable_auto_compaction": "()",
    "compact": "()",
    "set_memory_limit": "(mb=0)",
    "estimated_memory": "()",
}

DOCS = {
    "set_sync_mode": '运行时切换 WAL 同步模式: "full" / "normal" / "off"',
    "set_memory_limit": "设置内核内存预算（MiB），0 表示不限制。",
    "estimated_memory": "查询当前估算内存占用（字节）",
}


@pytest.mark.parametrize("name,signature", SIGNATURES.items())
def test_signature_and_doc(path, name, signature):
    method = getattr(ZorvaneDB, name)
    assert method.__text_signature__ == "($self" + ("" if signature == "()" else ", " + signature[1:-1]) + ")"
    with ZorvaneDB(path, dim=2) as db:
        assert str(inspect.signature(getattr(db, name))) == signature
    if name == "migrate":
        assert method.__doc__.startswith("维度迁移：将当前数据库的所有节点和边迁移到一个新维度的数据库。\n\n")
        assert "update_vector" in method.__doc__ and "dim=1536" in method.__doc__
    else:
        assert method.__doc__ == DOCS.get(name)


def test_table_order():
    names = [n for n in vars(ZorvaneDB) if n in SIGNATURES]
    assert names == list(SIGNATURES)


# ---- storage_info --------------------------------------------------------------------

VERSIONS = {
    "package_version": "0.8.8",
    "database_format_current": 9,
    "database_format_minimum": 5,
    "wal_format": 3,
    "property_index_format": 6,
    "graph_index_format": 2,
    "quiver_format": 1,
    "text_index_format": 2,
    "manifest_format": 2,
}
SIDECARS = [".flush_ok", ".gidx", ".manifest.json", ".pidx", ".quiver", ".quiver.meta", ".text", ".text.meta",
            ".vec", ".wal"]


@pytest.mark.parametrize("dtype", DTYPES)
def test_storage_info_keys_and_versions(path, dtype):
    db = ZorvaneDB(path, dim=4, dtype=dtype)
    db.insert(vec(dtype, 4), {"a": 1})
    info = db.storage_info()
    assert list(info) == sorted(VERSIONS.keys() | {"dim", "node_count", "storage_mode", "access_mode",
                                                   "estimated_memory_bytes", "sidecars"})
    assert {k: info[k] for k in VERSIONS} == VERSIONS
    assert all(type(info[k]) is int for k in VERSIONS if k != "package_version")
    assert (info["dim"], info["node_count"]) == (4, 1)
    assert (info["storage_mode"], info["access_mode"]) == ("mmap", "read_write")
    assert info["estimated_memory_bytes"] == db.estimated_memory()
    assert list(info["sidecars"]) == SIDECARS
    db.close()


# Which sidecars exist, step by step. A new read-write handle creates only the
# log; a flush writes the vector file and the marker; edges add the graph-block
# sidecar; publishing adds the manifest.
def test_storage_info_sidecars_follow_writes_and_flushes(path):
    def present(db):
        return {k for k, v in db.storage_info()["sidecars"].items() if v}

    db = ZorvaneDB(path, dim=2)
    assert present(db) == {".wal"}
    db.insert([1.0, 0.0], {})
    db.insert([0.0, 1.0], {})
    assert present(db) == {".wal"}
    db.flush()
    assert present(db) == {".wal", ".vec", ".flush_ok"}
    db.link(1, 2, "x")
    db.flush()
    assert present(db) == {".wal", ".vec", ".flush_ok", ".gidx"}
    db.publish_generation_manifest("g1")
    assert present(db) == {".wal", ".vec", ".flush_ok", ".gidx", ".manifest.json"}
    # The main file, the payload sidecar and the lock file are never listed.
    assert all(name in SIDECARS for name in db.storage_info()["sidecars"])
    db.close()
    # It answers on a closed handle too.
    assert db.storage_info()["node_count"] == 2


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_storage_info_of_readers(path, mode):
    publish_and_close(path)
    db = reopen(path, mode)
    info = db.storage_info()
    assert info["access_mode"] == mode
    assert info["storage_mode"] == "mmap"
    assert info["node_count"] == 3
    assert info["estimated_memory_bytes"] == db.estimated_memory()


# ---- graph_stats ---------------------------------------------------------------------

BOUNDS = [0, 1, 2, 4, 8, 16, 64, U64_MAX]
STATS_KEYS = ["avg_in_degree", "avg_out_degree", "edge_count", "in_degree_histogram", "isolated_node_count",
              "label_count", "label_stats", "max_in_degree", "max_out_degree", "node_count",
              "out_degree_histogram"]


def histogram(degrees):
    counts = [0] * 8
    for d in degrees:
        counts[next(i for i, b in enumerate(BOUNDS) if d <= b)] += 1
    return [{"node_count": c, "upper_bound": b} for c, b in zip(counts, BOUNDS)]


def expected_stats(nodes, edges):
    """The statistics of a graph computed from its edge list."""
    out_deg = {n: 0 for n in nodes}
    in_deg = {n: 0 for n in nodes}
    labels = {}
    for src, dst, label in edges:
        out_deg[src] += 1
        in_deg[dst] += 1
        entry = labels.setdefault(label, [0, set(), set()])
        entry[0] += 1
        entry[1].add(src)
        entry[2].add(dst)
    avg = len(edges) / max(len(nodes), 1)
    return {
        "avg_in_degree": avg,
        "avg_out_degree": avg,
        "edge_count": len(edges),
        "in_degree_histogram": histogram(in_deg.values()),
        "isolated_node_count": sum(1 for n in nodes if out_deg[n] == 0 and in_deg[n] == 0),
        "label_count": len(labels),
        "label_stats": {
            label: {"distinct_source_count": len(s), "distinct_target_count": len(t), "edge_count": c}
            for label, (c, s, t) in sorted(labels.items())
        },
        "max_in_degree": max(in_deg.values(), default=0),
        "max_out_degree": max(out_deg.values(), default=0),
        "node_count": len(nodes),
        "out_degree_histogram": histogram(out_deg.values()),
    }


def test_graph_stats_of_an_empty_database(path):
    db = ZorvaneDB(path, dim=2)
    stats = db.graph_stats()
    assert list(stats) == STATS_KEYS
    assert stats == expected_stats([], [])
    assert stats["avg_in_degree"] == 0.0 and type(stats["avg_in_degree"]) is float
    db.close()


def test_graph_stats_two_nodes_one_edge(path):
    db = ZorvaneDB(path, dim=2)
    db.insert([1.0, 0.0], {})
    db.insert([0.0, 1.0], {})
    db.link(1, 2, "x")
    stats = db.graph_stats()
    assert stats["avg_out_degree"] == 0.5 and stats["avg_in_degree"] == 0.5
    assert list(stats["label_stats"]["x"]) == ["distinct_source_count", "distinct_target_count", "edge_count"]
    db.close()


@pytest.mark.parametrize("dtype", DTYPES)
def test_graph_stats_match_the_edges_created(path, dtype):
    rng = random.Random(8)
    db = ZorvaneDB(path, dim=2, dtype=dtype)
    nodes = [db.insert(vec(dtype, 2), {"i": i}) for i in range(40)]
    edges = {}
    # A hub of out-degree 70 (last bucket), one of in-degree 17 (bucket 64),
    # and random edges over a few labels; some nodes stay isolated.
    for dst in nodes[1:36]:
        for label in ("a", "b"):
            edges[(nodes[0], dst, label)] = True
    for src in nodes[2:19]:
        edges[(src, nodes[1], "c")] = True
    for _ in range(60):
        src, dst = rng.choice(nodes[:30]), rng.choice(nodes[:30])
        edges[(src, dst, rng.choice("abcd"))] = True
    for src, dst, label in edges:
        db.link(src, dst, label)
    # Unlinking the only edge of a label removes the label.
    db.link(nodes[5], nodes[6], "gone")
    db.unlink(nodes[5], nodes[6], "gone")
    edge_list = list(edges)

    expected = expected_stats(nodes, edge_list)
    stats = db.graph_stats()
    assert stats == expected
    assert "gone" not in stats["label_stats"]
    # The last bound is an exact int, not the float the general conversion gives.
    for key in ("out_degree_histogram", "in_degree_histogram"):
        assert type(stats[key][-1]["upper_bound"]) is int
        assert stats[key][-1]["upper_bound"] == U64_MAX
    assert expected["out_degree_histogram"][-1]["node_count"] == 1
    db.close()
    # Closed handles answer from the store; a reopen rebuilds the same figures.
    assert db.graph_stats() == expected
    again = ZorvaneDB(path, dim=2, dtype=dtype)
    assert again.graph_stats() == expected
    again.close()


# ---- validate_graph and repair_graph_indexes -------------------------------------------

VALID = {"dangling_edges": 0, "degree_index_mismatches": 0, "duplicate_edges": 0, "incoming_index_mismatches": 0,
         "label_index_mismatches": 0, "valid": True}
EDGES = ((1, 2, "x"), (1, 2, "y"), (2, 3, "x"), (3, 1, "z"), (1, 3, "x"))


@pytest.mark.parametrize("mode", ["read_write", "read_only", "immutable"])
def test_validate_graph_is_valid_for_healthy_databases(path, mode):
    publish_and_close(path, count=4, edges=EDGES)
    db = reopen(path, mode)
    report = db.validate_graph()
    assert report == VALID
    assert list(report) == list(VALID)
    assert type(report["valid"]) is bool and type(report["dangling_edges"]) is int
    db.close()
    assert db.validate_graph() == VALID


def test_validate_after_unlinks_and_deletes(path):
    db = ZorvaneDB(path, dim=3)
    for _ in range(4):
        db.insert([1.0] * 3, {})
    for src, dst, label in EDGES:
        db.link(src, dst, label)
    db.unlink(1, 3, "x")
    db.delete(2)
    assert db.validate_graph() == VALID
    db.close()


def test_repair_on_a_consistent_graph_reports_nothing_removed_and_flushes(path):
    db = ZorvaneDB(path, dim=3)
    for _ in range(4):
        db.insert([1.0] * 3, {})
    for src, dst, label in EDGES:
        db.link(src, dst, label)
    assert log_size(path) > WAL_HEADER_BYTES
    report = db.repair_graph_indexes()
    assert report == {"rebuilt_indexes": True, "removed_dangling_edges": 0, "removed_duplicate_edges": 0}
    assert list(report) == ["rebuilt_indexes", "removed_dangling_edges", "removed_duplicate_edges"]
    assert log_size(path) == WAL_HEADER_BYTES
    assert [(e.target_id, e.label) for e in db.get_edges(1)] == [(2, "x"), (2, "y"), (3, "x")]
    assert db.validate_graph() == VALID
    db.close()


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_repair_refuses_readers_with_runtime_error(path, mode):
    publish_and_close(path)
    db = reopen(path, mode)
    with pytest.raises(RuntimeError, match=exact(READ_ONLY + "repair_graph_indexes")) as info:
        db.repair_graph_indexes()
    assert type(info.value) is RuntimeError
    assert db.validate_graph() == VALID


def test_repair_after_close(path):
    db = ZorvaneDB(path, dim=2)
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.repair_graph_indexes()


# ---- compact ---------------------------------------------------------------------------


def test_compact_empties_the_log_and_the_data_survives(path):
    db = ZorvaneDB(path, dim=2)
    ids = [db.insert([1.0, float(i)], {"i": i}) for i in range(20)]
    db.link(ids[0], ids[1], "x", 0.5)
    db.delete(ids[2])
    assert log_size(path) > WAL_HEADER_BYTES
    assert db.compact() is None
    assert log_size(path) == WAL_HEADER_BYTES
    assert os.path.exists(path) and os.path.exists(path + ".vec")
    # Kill-like end: no close, no flush; the main file alone must hold it all.
    del db
    again = ZorvaneDB(path, dim=2)
    assert again.all_node_ids() == ids[:2] + ids[3:]
    assert again.get_payload(ids[7]) == {"i": 7}
    assert [(e.target_id, e.label, e.weight) for e in again.get_edges(ids[0])] == [(ids[1], "x", 0.5)]
    again.close()


def test_compact_twice_on_an_empty_database(path):
    db = ZorvaneDB(path, dim=2)
    db.compact()
    db.compact()
    assert os.path.exists(path)
    assert log_size(path) == WAL_HEADER_BYTES
    db.close()


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_compact_refuses_readers_and_writes_nothing(path, mode):
    publish_and_close(path)
    stamps = {f: os.stat(os.path.join(os.path.dirname(path), f)).st_mtime_ns
              for f in os.listdir(os.path.dirname(path))}
    db = reopen(path, mode)
    with pytest.raises(RuntimeError, match=exact(READ_ONLY + "compact")) as info:
        db.compact()
    assert type(info.value) is RuntimeError
    assert {f: os.stat(os.path.join(os.path.dirname(path), f)).st_mtime_ns
            for f in os.listdir(os.path.dirname(path))} == stamps


def test_compact_after_close(path):
    db = ZorvaneDB(path, dim=2)
    db.insert([1.0, 0.0], {})
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.compact()


def test_compact_logs_start_and_completion(tmp_path):
    path = str(tmp_path / "db.zdb")
    script = textwrap.dedent(f"""
        import zorvanedb
        zorvanedb.init_logger()
        db = zorvanedb.ZorvaneDB({path!r}, dim=2)
        db.insert([1.0, 0.0], {{}})
        db.compact()
        print("done")
    """)
    env = dict(os.environ, ZORVANEDB_LOG="info", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True,
                         timeout=60).stdout
    canonical = os.path.realpath(path)
    events = [line for line in out.splitlines() if "手动压实" in line]
    assert len(events) == 2
    assert events[0].endswith("手动压实开始 (Manual compaction started): " + canonical)
    assert events[1].endswith("手动压实完成 (Manual compaction completed): " + canonical)
    assert all("INFO" in e and "zorvanedb::database" in e for e in events)
    assert out.splitlines()[-1] == "done"


# ---- automatic compaction ------------------------------------------------------------


def thread_ids():
    return set(os.listdir("/proc/self/task"))


def new_threads(before, expected=None, timeout=5.0):
    """How many threads exist now that did not before. With `expected`, waits
    up to `timeout` for that number: a joined thread can still be listed for
    a moment, since the kernel removes its entry after waking the joiner."""
    deadline = time.monotonic() + timeout
    count = len(thread_ids() - before)
    while expected is not None and count != expected and time.monotonic() < deadline:
        time.sleep(0.01)
        count = len(thread_ids() - before)
    return count


def test_auto_compaction_compacts_within_seconds_and_close_stops_it(path):
    db = ZorvaneDB(path, dim=2)
    db.insert([1.0, 0.0], {"a": 1})
    db.insert([0.0, 1.0], {"b": 2})
    assert log_size(path) > WAL_HEADER_BYTES
    before = thread_ids()
    assert db.enable_auto_compaction(1) is None
    assert new_threads(before, 1) == 1
    deadline = time.monotonic() + 5
    while log_size(path) > WAL_HEADER_BYTES and time.monotonic() < deadline:
        time.sleep(0.05)
    assert log_size(path) == WAL_HEADER_BYTES
    assert os.path.exists(path + ".flush_ok")
    started = time.monotonic()
    db.close()
    assert time.monotonic() - started < 1.0
    assert new_threads(before, 0) == 0
    again = ZorvaneDB(path, dim=2)
    assert again.get_payload(2) == {"b": 2}
    again.close()


def test_second_enable_replaces_the_thread(path):
    db = ZorvaneDB(path, dim=2)
    before = thread_ids()
    db.enable_auto_compaction()
    db.enable_auto_compaction(3600)
    assert new_threads(before, 1) == 1
    db.disable_auto_compaction()
    assert new_threads(before, 0) == 0
    db.close()


def test_largest_interval_only_sleeps_and_disable_is_prompt(path):
    db = ZorvaneDB(path, dim=2)
    db.insert([1.0, 0.0], {})
    size = log_size(path)
    db.enable_auto_compaction(U64_MAX)
    time.sleep(0.3)
    assert log_size(path) == size
    started = time.monotonic()
    assert db.disable_auto_compaction() is None
    assert time.monotonic() - started < 0.5
    assert db.disable_auto_compaction() is None
    db.close()


def test_disable_without_a_worker(path):
    db = ZorvaneDB(path, dim=2)
    assert db.disable_auto_compaction() is None
    assert db.disable_auto_compaction() is None
    db.close()
    assert db.disable_auto_compaction() is None


@pytest.mark.parametrize(
    "mode,arg,exc,message",
    [
        ("read_write", 0, ValueError, "无效输入 (Invalid input): 自动压缩间隔必须大于 0 秒"),
        ("read_only", 0, ValueError, READ_ONLY + "enable_auto_compaction"),
        ("read_only", 5, ValueError, READ_ONLY + "enable_auto_compaction"),
        ("immutable", 5, ValueError, READ_ONLY + "enable_auto_compaction"),
        ("read_write", None, TypeError, None),
        ("read_write", 1.5, TypeError, None),
        ("read_write", -1, OverflowError, None),
        ("read_write", 2**64, OverflowError, None),
    ],
)
def test_enable_auto_compaction_refusals(path, mode, arg, exc, message):
    publish_and_close(path)
    db = reopen(path, mode)
    before = thread_ids()
    with pytest.raises(exc) as info:
        db.enable_auto_compaction(arg)
    if message is not None:
        assert str(info.value) == message
    if exc is TypeError:
        assert str(info.value).startswith("argument 'interval_secs': ")
    assert new_threads(before) == 0


def test_failed_enable_leaves_a_running_worker_running(path):
    db = ZorvaneDB(path, dim=2)
    before = thread_ids()
    db.enable_auto_compaction(3600)
    with pytest.raises(ValueError):
        db.enable_auto_compaction(0)
    assert new_threads(before, 1) == 1
    db.close()
    assert new_threads(before, 0) == 0


def test_enable_auto_compaction_after_close(path):
    db = ZorvaneDB(path, dim=2)
    db.close()
    before = thread_ids()
    with pytest.raises(ValueError, match=exact(CLOSED)):
        db.enable_auto_compaction(1)
    assert new_threads(before) == 0


# ---- set_sync_mode -----------------------------------------------------------------------


def unsupported(text):
    return f"不支持的同步模式 (Unsupported sync_mode): '{text}'。请使用 'full', 'normal' 或 'off'"


@pytest.mark.parametrize("mode", ["full", "normal", "off"])
def test_set_sync_mode_then_write(path, mode):
    db = ZorvaneDB(path, dim=2)
    assert db.set_sync_mode(mode) is None
    db.insert([1.0, 0.0], {"m": mode})
    db.close()
    again = ZorvaneDB(path, dim=2)
    assert again.get_payload(1) == {"m": mode}
    again.close()


@pytest.mark.parametrize(
    "access,mode,exc,message",
    [
        ("read_write", "Full", ValueError, unsupported("Full")),
        ("read_write", "FULL", ValueError, unsupported("FULL")),
        ("read_write", " full", ValueError, unsupported(" full")),
        ("read_write", "", ValueError, unsupported("")),
        ("read_only", "Full", ValueError, unsupported("Full")),
        ("read_only", "full", RuntimeError, READ_ONLY + "set_sync_mode"),
        ("immutable", "off", RuntimeError, READ_ONLY + "set_sync_mode"),
    ],
)
def test_set_sync_mode_refusals(path, access, mode, exc, message):
    publish_and_close(path)
    db = reopen(path, access)
    with pytest.raises(exc) as info:
        db.set_sync_mode(mode)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_set_sync_mode_refuses_non_text(path):
    db = ZorvaneDB(path, dim=2)
    with pytest.raises(TypeError, match="^argument 'mode': "):
        db.set_sync_mode(1)
    db.close()


# ---- set_auto_build_quiver ---------------------------------------------------------------


def test_set_auto_build_quiver(path):
    db = ZorvaneDB(path, dim=2)
    assert db.set_auto_build_quiver(False) is None
    assert db.set_auto_build_quiver(True) is None
    with pytest.raises(TypeError, match="^argument 'enabled': "):
        db.set_auto_build_quiver(1)
    db.close()


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_set_auto_build_quiver_refuses_readers(path, mode):
    publish_and_close(path)
    db = reopen(path, mode)
    with pytest.raises(RuntimeError, match=exact(READ_ONLY + "set_auto_build_quiver")) as info:
        db.set_auto_build_quiver(True)
    assert type(info.value) is RuntimeError


# ---- set_memory_limit and estimated_memory ----------------------------------------------------


def test_memory_limit_refuses_the_next_oversized_insert(path):
    db = ZorvaneDB(path, dim=4)
    db.insert([1.0] * 4, {"small": True})
    assert db.set_memory_limit(1) is None
    text = "x" * (1 << 20)
    estimate = db.estimated_memory()
    needed = len(text) + len('{"t":""}') + 4 * 4 + 256
    with pytest.raises(RuntimeError) as info:
        db.insert([1.0] * 4, {"t": text})
    assert str(info.value) == (
        "容量预留被拒绝 (Capacity reservation rejected): 请求新增 1 个节点，预计新增 "
        f"{needed} 字节，当前估算 {estimate} 字节，内存上限 1048576 字节"
    )
    assert len(db) == 1
    # Small writes still fit; no argument removes the limit.
    db.insert([1.0] * 4, {"small": 2})
    assert db.set_memory_limit() is None
    assert db.insert([1.0] * 4, {"t": text}) == 3
    db.close()


@pytest.mark.parametrize(
    "mb,exc,message",
    [
        (2**44 - 1, None, None),
        (0, None, None),
        (2**44, OverflowError, "内存上限换算字节时溢出"),
        (2**64 - 1, OverflowError, "内存上限换算字节时溢出"),
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
        (1.0, TypeError, None),
        (None, TypeError, None),
    ],
)
def test_set_memory_limit_arguments(path, mb, exc, message):
    db = ZorvaneDB(path, dim=2)
    if exc is None:
        assert db.set_memory_limit(mb) is None
        # The largest limit (2^64 - 2^20 bytes) still admits a write.
        db.insert([1.0, 0.0], {})
    else:
        with pytest.raises(exc) as info:
            db.set_memory_limit(mb)
        if message is not None:
            assert str(info.value) == message
        if exc is TypeError:
            assert str(info.value).startswith("argument 'mb': ")
    db.close()


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_readers_take_a_memory_limit_and_report_memory(path, mode):
    publish_and_close(path)
    db = reopen(path, mode)
    assert db.set_memory_limit(1) is None
    estimate = db.estimated_memory()
    assert type(estimate) is int and estimate > 0


@pytest.mark.parametrize("dtype", DTYPES)
def test_estimated_memory_grows_with_inserts(path, dtype):
    db = ZorvaneDB(path, dim=8, dtype=dtype)
    first = db.estimated_memory()
    assert type(first) is int
    for i in range(50):
        db.insert(vec(dtype, 8, i + 1), {"text": "payload %d" % i})
    assert db.estimated_memory() > first
    assert db.estimated_memory() == db.storage_info()["estimated_memory_bytes"]
    db.close()
    assert db.estimated_memory() > first
