"""Dimension migration: ZorvaneDB.migrate."""

import os
import subprocess
import sys
import textwrap

import pytest

from db_helpers import WAL_HEADER_BYTES, exact, vec
from zorvanedb import ZorvaneDB

OVERLAP = ("无效输入 (Invalid input): 迁移目标路径与源数据库的文件重叠 "
           "(Migration target overlaps the source database's files): ")


def zeros(dtype, dim):
    return [0] * dim if dtype == "u64" else [0.0] * dim


@pytest.fixture
def src_path(tmp_path):
    return str(tmp_path / "src.zdb")


@pytest.fixture
def new_path(tmp_path):
    return str(tmp_path / "new.zdb")


def edges_of(db, node_id):
    return [(e.target_id, e.label, e.weight, e.metadata) for e in db.get_edges(node_id)]


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_copies_nodes_payloads_and_edges_with_zero_vectors(src_path, new_path, dtype):
    src = ZorvaneDB(src_path, dim=3, dtype=dtype)
    for node_id in (7, 1, 3):
        src.insert_with_id(node_id, vec(dtype, 3, node_id), {"text": f"node {node_id}"})
    src.insert_with_id(4, vec(dtype, 3), None)
    src.delete(4)
    src.insert_with_id(5, vec(dtype, 3), None)
    src.upsert_edge(1, 3, "a", 0.25, {"m": [1, {"k": "v"}]})
    src.upsert_edge(1, 3, "b", 2.5, None)
    src.link(3, 7, "next", -1.0)
    src.link(7, 5, "x")
    expected_edges = {i: edges_of(src, i) for i in (1, 3, 5, 7)}

    ids = src.migrate(new_path, 8)
    assert ids == [1, 3, 5, 7]
    assert all(type(i) is int for i in ids)
    # The copy was flushed and released: its log is only a header, and the
    # path opens read-write at once.
    assert os.path.getsize(new_path + ".wal") == WAL_HEADER_BYTES
    new = ZorvaneDB(new_path, dim=8, dtype=dtype)
    assert new.all_node_ids() == ids
    for node_id in ids:
        node = new.get(node_id)
        assert node.vector == zeros(dtype, 8)
        assert node.payload == src.get_payload(node_id)
        assert edges_of(new, node_id) == expected_edges[node_id]
    assert new.get_payload(5) is None
    assert len(new.get_edges(1)) == 2
    for node_id in ids:
        new.update_vector(vec(dtype, 8, 2), node_id)
    assert new.get(3).vector == vec(dtype, 8, 2)
    new.close()
    # The source is unchanged and stays usable.
    assert (src.dim(), src.node_count(), src.get(7).vector) == (3, 4, vec(dtype, 3, 7))
    assert src.insert(vec(dtype, 3), {}) == 8
    src.close()


def test_empty_source(src_path, new_path):
    src = ZorvaneDB(src_path, dim=3)
    assert src.migrate(new_path, 5) == []
    assert os.path.exists(new_path)
    assert os.path.getsize(new_path + ".wal") == WAL_HEADER_BYTES
    new = ZorvaneDB(new_path, dim=5)
    assert (len(new), new.dim()) == (0, 5)
    new.close()
    src.close()


def test_same_dimension_is_a_copy_with_zero_vectors(src_path, new_path):
    src = ZorvaneDB(src_path, dim=2)
    src.insert([1.0, 2.0], {"a": 1})
    assert src.migrate(new_path, 2) == [1]
    new = ZorvaneDB(new_path, dim=2)
    assert new.get(1).vector == [0.0, 0.0]
    new.close()
    src.close()


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_readers_can_be_migrated(src_path, new_path, mode):
    with ZorvaneDB(src_path, dim=2) as db:
        for i in range(3):
            db.insert([1.0, float(i)], {"i": i})
        db.link(1, 2, "x", 0.75)
        db.upsert_edge(2, 3, "y", 1.0, {"w": True})
        db.publish_generation_manifest("g")
    src = ZorvaneDB(src_path, dim=2, access_mode=mode)
    assert src.migrate(new_path, 4) == [1, 2, 3]
    new = ZorvaneDB(new_path, dim=4)
    assert [edges_of(new, i) for i in (1, 2, 3)] == [edges_of(src, i) for i in (1, 2, 3)]
    assert edges_of(new, 2) == [(3, "y", 1.0, {"w": True})]
    new.close()


def test_closed_source_is_still_migrated(src_path, new_path):
    src = ZorvaneDB(src_path, dim=2)
    src.insert([1.0, 0.0], {"kept": True})
    src.close()
    assert src.migrate(new_path, 3) == [1]
    assert ZorvaneDB(new_path, dim=3).get_payload(1) == {"kept": True}


@pytest.mark.parametrize(
    "new_dim,message",
    [
        (0, "无效输入 (Invalid input): Vector dimension must be at least 1"),
        (65537, "无效输入 (Invalid input): Vector dimension 65537 exceeds maximum allowed 65536 "
                "(would require 0MB per vector pool page)"),
    ],
)
def test_bad_dimension_fails_before_any_file_exists(tmp_path, src_path, new_dim, message):
    src = ZorvaneDB(src_path, dim=2)
    src.insert([1.0, 0.0], {})
    target = str(tmp_path / "sub" / "new.zdb")
    with pytest.raises(RuntimeError, match=exact(message)) as info:
        src.migrate(target, new_dim)
    assert type(info.value) is RuntimeError
    assert not os.path.exists(tmp_path / "sub")
    assert len(src) == 1
    src.close()


def test_own_main_file_of_a_read_write_source_is_locked(src_path):
    src = ZorvaneDB(src_path, dim=2)
    src.insert([1.0, 0.0], {})
    files = sorted(os.listdir(os.path.dirname(src_path)))
    canonical = os.path.realpath(src_path)
    with pytest.raises(RuntimeError, match=exact(
            f"数据库已锁定 (Database locked): Database '{canonical}' is already opened with an incompatible access mode")):
        src.migrate(src_path, 4)
    assert sorted(os.listdir(os.path.dirname(src_path))) == files
    assert (src.dim(), len(src)) == (2, 1)
    src.close()


@pytest.mark.parametrize(
    "mode,suffix",
    [("read_only", ""), ("immutable", ""), ("read_write", ".wal"), ("read_only", ".vec"),
     ("read_write", ".manifest.json"), ("read_write", ".lock"), ("immutable", ".flush_ok")],
)
def test_source_files_are_never_a_target(src_path, mode, suffix):
    with ZorvaneDB(src_path, dim=2) as db:
        db.insert([1.0, 0.0], {"a": 1})
        db.publish_generation_manifest("g")
    src = ZorvaneDB(src_path, dim=2, access_mode=mode)
    d = os.path.dirname(src_path)
    stamps = {f: os.stat(os.path.join(d, f)).st_mtime_ns for f in os.listdir(d)}
    with pytest.raises(RuntimeError, match=exact(OVERLAP + src_path + suffix)):
        src.migrate(src_path + suffix, 2)
    assert {f: os.stat(os.path.join(d, f)).st_mtime_ns for f in os.listdir(d)} == stamps
    # The published generation still verifies.
    assert ZorvaneDB(src_path, dim=2, access_mode="immutable").get_payload(1) == {"a": 1}


def test_existing_target_of_another_dimension(src_path, new_path):
    ZorvaneDB(new_path, dim=6).close()
    src = ZorvaneDB(src_path, dim=2)
    src.insert([1.0, 0.0], {})
    with pytest.raises(RuntimeError, match=exact("向量维度不匹配 (Vector dimension mismatch): 期望 6，实际 4")):
        src.migrate(new_path, 4)
    src.close()


def test_existing_target_holding_an_id_stops_at_that_id(src_path, new_path):
    with ZorvaneDB(new_path, dim=4) as holder:
        holder.insert_with_id(5, [0.0, 0.0, 0.0, 1.0], {"mine": True})
    src = ZorvaneDB(src_path, dim=2)
    for node_id in (9, 2, 5, 1):
        src.insert_with_id(node_id, [1.0, 0.0], {"id": node_id})
    with pytest.raises(RuntimeError, match=exact("节点已存在 (Node already exists): 5")):
        src.migrate(new_path, 4)
    # The nodes with smaller ids arrived, through the target's log.
    holder = ZorvaneDB(new_path, dim=4)
    assert holder.all_node_ids() == [1, 2, 5]
    assert holder.get_payload(5) == {"mine": True}
    assert holder.get_payload(2) == {"id": 2}
    holder.close()
    src.close()


@pytest.mark.parametrize(
    "args,exc,start",
    [
        ((b"new.zdb", 4), TypeError, "argument 'new_path': "),
        (("new.zdb", "4"), TypeError, "argument 'new_dim': "),
        (("new.zdb", 4.0), TypeError, "argument 'new_dim': "),
        (("new.zdb", -1), OverflowError, ""),
        (("new.zdb", 2**64), OverflowError, ""),
        (("new.zdb",), TypeError, ""),
    ],
)
def test_argument_errors(src_path, tmp_path, args, exc, start):
    src = ZorvaneDB(src_path, dim=2)
    with pytest.raises(exc) as info:
        src.migrate(*args)
    assert str(info.value).startswith(start)
    assert not os.path.exists(tmp_path / "new.zdb")
    src.close()


def test_keyword_arguments_and_the_info_event(tmp_path):
    src = str(tmp_path / "src.zdb")
    new = str(tmp_path / "new.zdb")
    script = textwrap.dedent(f"""
        import zorvanedb
        zorvanedb.init_logger()
        db = zorvanedb.ZorvaneDB({src!r}, dim=3)
        for i in range(4):
            db.insert([1.0, 2.0, 3.0], {{"i": i}})
        print("ids", db.migrate(new_path={new!r}, new_dim=16))
    """)
    env = dict(os.environ, ZORVANEDB_LOG="info", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         check=True, timeout=60).stdout
    assert "ids [1, 2, 3, 4]" in out
    lines = [line for line in out.splitlines() if "维度迁移完成" in line]
    assert len(lines) == 1
    assert "INFO" in lines[0] and "zorvanedb::database" in lines[0]
    assert lines[0].endswith("维度迁移完成: 3 → 16，共迁移 4 个节点 (Dimension migration done: 3 → 16, 4 nodes migrated)")
