"""Publishing a generation manifest and opening it in the immutable access mode."""

import json
import os
import zlib

import pytest

import zorvanedb
from db_helpers import CLOSED, READ_ONLY, WAL_HEADER_BYTES, exact
from zorvanedb import ZorvaneDB

INVALID = "不可变 generation 不完整或校验失败 (Immutable generation invalid): "
MANIFEST_DTYPE = {"f32": "f32", "u64": "u64", "f16": "zorvane::dtype::f16"}


def vec(dtype, values):
    return [int(v) for v in values] if dtype == "u64" else [float(v) for v in values]


def fill(db, dtype="f32"):
    """Three nodes, three edges (one with metadata), a deleted node."""
    for i in range(4):
        db.insert(vec(dtype, [i + 1, 0, 2]), {"i": i, "name": f"n{i}"})
    db.link(1, 2, "x", 0.5)
    db.link(2, 3, "y")
    db.upsert_edge(3, 1, "z", 2.0, {"why": [1, 2]})
    db.delete(4)


def snapshot(db):
    """Everything a reader sees of the database."""
    out = {}
    for node_id in db.all_node_ids():
        node = db.get(node_id)
        out[node_id] = (node.vector, node.payload,
                        [(e.target_id, e.label, e.weight, e.metadata) for e in db.get_edges(node_id)])
    return out


def read_manifest(path):
    with open(path + ".manifest.json", encoding="utf-8") as f:
        return json.load(f)


def write_manifest(path, manifest):
    with open(path + ".manifest.json", "w", encoding="utf-8") as f:
        json.dump(manifest, f)


def file_stamps(path):
    d = os.path.dirname(path)
    return {f: (os.path.getsize(os.path.join(d, f)), os.stat(os.path.join(d, f)).st_mtime_ns) for f in os.listdir(d)}


@pytest.mark.parametrize("dtype", ["f32", "f16", "u64"])
def test_publish_then_open_immutable_reads_the_same_data(path, dtype):
    db = ZorvaneDB(path, dim=3, dtype=dtype)
    fill(db, dtype)
    manifest = db.publish_generation_manifest("gen-1")
    assert list(manifest) == ["complete", "dim", "dtype", "files", "format_version", "generation_id", "node_count"]
    info = db.storage_info()
    assert manifest["complete"] is True
    assert manifest["format_version"] == 2
    assert manifest["generation_id"] == "gen-1"
    assert manifest["dtype"] == MANIFEST_DTYPE[dtype]
    assert (manifest["dim"], manifest["node_count"]) == (info["dim"], info["node_count"]) == (3, 3)
    # The flush behind it emptied the log.
    assert os.path.getsize(path + ".wal") == WAL_HEADER_BYTES
    assert info["sidecars"][".manifest.json"] and info["sidecars"][".flush_ok"]
    # Every listed file is on disk with the listed size and CRC-32; the main
    # file comes first; the returned dict is what the file holds.
    suffixes = [f["suffix"] for f in manifest["files"]]
    assert suffixes[0] == "" and {".vec", ".flush_ok", ".gidx"} <= set(suffixes)
    for f in manifest["files"]:
        assert list(f) == ["crc32", "size", "suffix"]
        with open(path + f["suffix"], "rb") as fh:
            data = fh.read()
        assert (f["size"], f["crc32"]) == (len(data), zlib.crc32(data)), f["suffix"]
    assert read_manifest(path) == manifest
    expected = snapshot(db)
    db.close()

    frozen = ZorvaneDB(path, dim=3, dtype=dtype, access_mode="immutable")
    assert frozen.storage_info()["access_mode"] == "immutable"
    assert snapshot(frozen) == expected
    # Two immutable handles at once: no lock file is taken.
    other = ZorvaneDB(path, dim=3, dtype=dtype, access_mode="immutable")
    assert len(other) == 3
    del other, frozen


def test_publish_replaces_the_manifest(path):
    db = ZorvaneDB(path, dim=3)
    fill(db)
    first = db.publish_generation_manifest("one")
    db.insert([1.0, 1.0, 1.0], {"late": True})
    second = db.publish_generation_manifest("two")
    assert second["node_count"] == first["node_count"] + 1
    assert read_manifest(path)["generation_id"] == "two"
    db.close()
    frozen = ZorvaneDB(path, dim=3, access_mode="immutable")
    assert frozen.get_payload(5) == {"late": True}


def test_surrounding_spaces_are_kept(path):
    db = ZorvaneDB(path, dim=3)
    manifest = db.publish_generation_manifest("  g 1\t")
    assert manifest["generation_id"] == "  g 1\t"
    assert read_manifest(path)["generation_id"] == "  g 1\t"
    db.close()


@pytest.mark.parametrize("generation_id", ["", "   ", "\t\n", "\u3000"])
def test_blank_id_flushes_then_fails(path, generation_id):
    db = ZorvaneDB(path, dim=3)
    db.publish_generation_manifest("kept")
    before = read_manifest(path)
    db.insert([1.0, 2.0, 3.0], {"after": 1})
    assert os.path.getsize(path + ".wal") > WAL_HEADER_BYTES
    with pytest.raises(RuntimeError, match=exact("无效输入 (Invalid input): generation_id 不能为空")) as info:
        db.publish_generation_manifest(generation_id)
    assert type(info.value) is RuntimeError
    # The flush happened; the previous manifest is untouched.
    assert os.path.getsize(path + ".wal") == WAL_HEADER_BYTES
    assert read_manifest(path) == before
    db.close()


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_readers_refuse_to_publish_and_flush_nothing(path, mode):
    with ZorvaneDB(path, dim=3) as db:
        fill(db)
        db.publish_generation_manifest("g")
    stamps = file_stamps(path)
    db = ZorvaneDB(path, dim=3, access_mode=mode)
    with pytest.raises(RuntimeError, match=exact(READ_ONLY + "publish_generation_manifest")) as info:
        db.publish_generation_manifest("g2")
    assert type(info.value) is RuntimeError
    assert file_stamps(path) == stamps


def test_publish_after_close_and_argument_errors(path):
    db = ZorvaneDB(path, dim=3)
    with pytest.raises(TypeError, match="^argument 'generation_id': "):
        db.publish_generation_manifest(7)
    with pytest.raises(TypeError):
        db.publish_generation_manifest()
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.publish_generation_manifest("g")
    assert not os.path.exists(path + ".manifest.json")


# ---- verification at the immutable open -------------------------------------------------


def published(path, dtype="f32"):
    with ZorvaneDB(path, dim=3, dtype=dtype) as db:
        fill(db, dtype)
        return db.publish_generation_manifest("g")


def entry(manifest, suffix):
    return next(f for f in manifest["files"] if f["suffix"] == suffix)


def change_listed_size(path, m):
    entry(m, ".vec")["size"] += 1
    write_manifest(path, m)
    return f"{path}.vec 大小或校验和不匹配"


def change_listed_crc(path, m):
    entry(m, "")["crc32"] ^= 1
    write_manifest(path, m)
    return f"{path} 大小或校验和不匹配"


def rewrite_gidx_same_length(path, m):
    with open(path + ".gidx", "r+b") as f:
        data = f.read()
        f.seek(len(data) - 1)
        f.write(bytes([data[-1] ^ 0xFF]))
    return f"{path}.gidx 大小或校验和不匹配"


def remove_listed_file(path, m):
    os.remove(path + ".gidx")
    return "generation 文件集合与 manifest 不一致"


def add_extra_file(path, m):
    with open(path + ".quiver", "wb") as f:
        f.write(b"new")
    return "generation 文件集合与 manifest 不一致"


def drop_listed_entry(path, m):
    m["files"] = [f for f in m["files"] if f["suffix"] != ".vec"]
    write_manifest(path, m)
    return "generation 文件集合与 manifest 不一致"


def bad_version(path, m):
    m["format_version"] = 1
    write_manifest(path, m)
    return "manifest 版本、完成状态、dtype 或维度不匹配"


def incomplete(path, m):
    m["complete"] = False
    write_manifest(path, m)
    return "manifest 版本、完成状态、dtype 或维度不匹配"


def other_dtype(path, m):
    m["dtype"] = "f16"
    write_manifest(path, m)
    return "manifest 版本、完成状态、dtype 或维度不匹配"


def no_main_entry(path, m):
    m["files"] = []
    write_manifest(path, m)
    return "manifest 未声明主数据库文件"


def listed_log(path, m):
    m["files"].append({"suffix": ".wal", "size": WAL_HEADER_BYTES, "crc32": 0})
    write_manifest(path, m)
    return "manifest 包含非法或重复文件后缀: .wal"


def listed_twice(path, m):
    m["files"].append(dict(entry(m, ".vec")))
    write_manifest(path, m)
    return "manifest 包含非法或重复文件后缀: .vec"


@pytest.mark.parametrize(
    "mutate",
    [change_listed_size, change_listed_crc, rewrite_gidx_same_length, remove_listed_file, add_extra_file,
     drop_listed_entry, bad_version, incomplete, other_dtype, no_main_entry, listed_log, listed_twice],
)
def test_immutable_open_refuses_a_changed_generation(path, mutate):
    manifest = published(path)
    ZorvaneDB(path, dim=3, access_mode="immutable")  # verifies before the change
    detail = mutate(path, manifest)
    with pytest.raises(zorvanedb.ImmutableArtifactError, match=exact(INVALID + detail)):
        ZorvaneDB(path, dim=3, access_mode="immutable")


@pytest.mark.parametrize(
    "content,prefix",
    [(None, "无法读取 "), ("{not json", "manifest JSON 无效: ")],
)
def test_immutable_open_refuses_a_missing_or_unreadable_manifest(path, content, prefix):
    published(path)
    if content is None:
        os.remove(path + ".manifest.json")
    else:
        with open(path + ".manifest.json", "w") as f:
            f.write(content)
    with pytest.raises(zorvanedb.ImmutableArtifactError) as info:
        ZorvaneDB(path, dim=3, access_mode="immutable")
    assert str(info.value).startswith(INVALID + prefix)


def test_f16_manifest_verifies_only_for_f16(path):
    published(path, "f16")
    assert len(ZorvaneDB(path, dim=3, dtype="f16", access_mode="immutable")) == 3
    with pytest.raises(zorvanedb.ImmutableArtifactError,
                       match=exact(INVALID + "manifest 版本、完成状态、dtype 或维度不匹配")):
        ZorvaneDB(path, dim=3, dtype="f32", access_mode="immutable")


def test_a_later_write_invalidates_the_generation_until_the_next_publish(path):
    published(path)
    with ZorvaneDB(path, dim=3) as db:
        db.insert([1.0, 1.0, 1.0], {"new": True})
    with pytest.raises(zorvanedb.ImmutableArtifactError):
        ZorvaneDB(path, dim=3, access_mode="immutable")
    with ZorvaneDB(path, dim=3) as db:
        db.publish_generation_manifest("g2")
    assert ZorvaneDB(path, dim=3, access_mode="immutable").get_payload(5) == {"new": True}


def test_close_without_changes_keeps_the_generation_valid(path):
    published(path)
    db = ZorvaneDB(path, dim=3)
    assert len(db) == 3
    db.close()
    assert len(ZorvaneDB(path, dim=3, access_mode="immutable")) == 3
