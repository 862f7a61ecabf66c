"""The vector index's files through today's methods: a saved pair is loaded
at open, kept up by the writes, saved again by flush, rebuilt by commits and
dropped by u64 databases."""

import random

import pytest

import zorvanedb
from db_helpers import exact
from quiver_files import read_header, read_ids, write_meta, write_pair
from zorvanedb import ZorvaneDB

DIM = 8
DAMAGED = "不可变 generation 不完整或校验失败 (Immutable generation invalid): QuIVer sidecar 损坏: "


def vector(seed, dim=DIM):
    rng = random.Random(seed)
    return [rng.uniform(-1.0, 1.0) for _ in range(dim)]


@pytest.fixture
def indexed(path):
    """A closed database of 100 nodes (ids 1..100) with a valid index pair."""
    db = ZorvaneDB(path, dim=DIM)
    vectors = [vector(i) for i in range(1, 101)]
    for v in vectors:
        db.insert(v, {})
    db.close()
    return write_pair(path, DIM, list(range(1, 101)), vectors)


def open_strict(path, **options):
    return ZorvaneDB(path, dim=DIM, missing_index_policy="error", **options)


def has_pair(db):
    sidecars = db.storage_info()["sidecars"]
    return sidecars[".quiver"], sidecars[".quiver.meta"]


def test_a_matching_pair_loads_and_counts_in_the_estimate(path):
    db = ZorvaneDB(path, dim=DIM)
    vectors = [vector(i) for i in range(1, 41)]
    for v in vectors:
        db.insert(v, {"k": 1})
    db.close()
    db = ZorvaneDB(path, dim=DIM)
    without = db.estimated_memory()
    db.close()
    pair = write_pair(path, DIM, list(range(1, 41)), vectors)
    db = open_strict(path)
    assert db.estimated_memory() == without + pair.heap_bytes
    db.close()


def test_an_insert_is_added_and_saved_with_one_dirty_change(path, indexed):
    db = open_strict(path)
    new_id = db.insert(vector(1000), {})
    db.flush()
    header = read_header(path)
    assert (header["n"], header["dirty"]) == (indexed.nodes + 1, 1)
    ids, tombstones = read_ids(path)
    assert ids[-1] == new_id and tombstones[-1] == 0
    assert has_pair(db) == (True, True)
    db.close()


def test_an_index_that_saw_a_vector_update_opens_again(path, indexed):
    db = open_strict(path)
    db.update_vector(vector(7007), 7)
    db.close()
    ids, tombstones = read_ids(path)
    assert ids.count(7) == 2
    assert tombstones[ids.index(7)] == 1 and tombstones[-1] == 0
    db = open_strict(path)
    assert db.get(7).vector == pytest.approx(vector(7007))
    db.close()


def test_deleting_over_a_quarter_discards_the_index(path, indexed):
    db = open_strict(path)
    for node in range(1, 26):
        db.delete(node)
    db.flush()
    assert has_pair(db) == (True, True)
    assert read_header(path)["dirty"] == 25
    db.delete(26)
    db.flush()
    assert has_pair(db) == (False, False)
    db.close()


def test_an_atomic_delete_rebuilds_even_without_automatic_builds(path, indexed):
    db = open_strict(path)
    db.set_auto_build_quiver(False)
    assert db.delete_many_atomic(list(range(1, 31))) == 30
    db.flush()
    header = read_header(path)
    assert (header["n"], header["dirty"]) == (70, 0)
    ids, tombstones = read_ids(path)
    assert sorted(ids) == list(range(31, 101)) and not any(tombstones)
    db.close()


def test_writes_replayed_from_the_log_reach_the_loaded_index(path, indexed):
    db = open_strict(path)
    new_id = db.insert(vector(2000), {})
    del db  # no close: the insert is only in the log
    db = open_strict(path)
    db.flush()
    ids, _ = read_ids(path)
    assert new_id in ids
    assert read_header(path)["dirty"] == 1
    db.close()


def test_a_u64_database_drops_the_pair(path):
    db = ZorvaneDB(path, dim=4, dtype="u64")
    rows = [[i, 0, 3 * i, 1] for i in range(1, 11)]
    for r in rows:
        db.insert(r, {})
    db.close()
    write_pair(path, 4, list(range(1, 11)), rows)
    db = ZorvaneDB(path, dim=4, dtype="u64", missing_index_policy="error")
    assert has_pair(db) == (True, True)
    db.flush()
    assert has_pair(db) == (False, False)
    db.close()


def test_a_damaged_pair_fails_a_strict_open(path, indexed):
    with open(path + ".quiver", "r+b") as f:
        f.seek(12)
        f.write((0).to_bytes(4, "little"))  # node count 0
    write_meta(path, indexed.nodes, DIM)
    with pytest.raises(zorvanedb.ImmutableArtifactError, match=exact(DAMAGED + "QuIVer 头部参数非法")):
        open_strict(path)
    # The strict open deleted the index and kept its record; the default
    # policy then opens without one.
    db = ZorvaneDB(path, dim=DIM)
    assert has_pair(db) == (False, True)
    db.close()


def test_a_flush_that_leaves_the_index_alone_saves_it_unchanged(path):
    # At dimension 2 most codes are equal and the reachability repairs run
    # before a save never settle: each run relinks the graph another way and
    # walks most of it. A flush that changes nothing in the index (an index
    # on a field, a reopen) keeps the saved index byte for byte.
    rng = random.Random(1)
    n = 10001  # enough nodes for the first search to build the index
    db = ZorvaneDB(path, dim=2, sync_mode="off")
    db.batch_insert([[rng.gauss(0, 1), rng.gauss(0, 1)] for _ in range(n)], [{"i": i} for i in range(n)])
    db.flush()
    db.search([0.5, 0.5], top_k=10)
    db.flush()

    def saved():
        with open(path + ".quiver", "rb") as f:
            return f.read()

    built = saved()
    for field in ("a", "b"):
        db.create_index(field)
        db.flush()
        assert saved() == built, field
    db.close()
    db = ZorvaneDB(path, dim=2)
    db.create_index("c")
    db.flush()
    assert saved() == built
    # A vector write still changes and saves the index.
    new_id = db.insert([0.25, -0.5], {})
    db.flush()
    assert saved() != built
    db.close()
    db = ZorvaneDB(path, dim=2, missing_index_policy="error")
    assert new_id in [hit.id for hit in db.search([0.25, -0.5], top_k=10)]
