"""ZorvaneDB.leiden_cluster: communities of the whole graph, centroids, the
result's shape, argument conversion and the closed handle."""

import inspect

import pytest

from db_helpers import CLOSED, exact
from zorvanedb import ZorvaneDB

TRIANGLES = [(1, 2), (2, 3), (3, 1), (10, 11), (11, 12), (12, 10)]

# Zachary's karate club, members 1 to 34.
KARATE = {
    1: [2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 18, 20, 22, 32], 2: [3, 4, 8, 14, 18, 20, 22, 31],
    3: [4, 8, 9, 10, 14, 28, 29, 33], 4: [8, 13, 14], 5: [7, 11], 6: [7, 11, 17], 7: [17], 9: [31, 33, 34],
    10: [34], 14: [34], 15: [33, 34], 16: [33, 34], 19: [33, 34], 20: [34], 21: [33, 34], 23: [33, 34],
    24: [26, 28, 30, 33, 34], 25: [26, 28, 32], 26: [32], 27: [30, 34], 28: [34], 29: [32, 34], 30: [33, 34],
    31: [33, 34], 32: [33, 34], 33: [34],
}


def build(db, ids, edges, both_ways=True, dim=2, dtype="f32"):
    for i in ids:
        db.insert_with_id(i, [0] * dim if dtype == "u64" else [0.0] * dim, None)
    for a, b in edges:
        db.link(a, b)
        if both_ways:
            db.link(b, a)


CASES = [
    # name, ids, edges, kwargs, communities
    ("empty", [], [], {}, []),
    ("no edges, default size", [3, 1, 2], [], {}, []),
    ("no edges, size 1", [3, 1, 2], [], {"min_community_size": 1}, [[1], [2], [3]]),
    ("two triangles", list(range(1, 4)) + list(range(10, 13)), TRIANGLES, {}, [[1, 2, 3], [10, 11, 12]]),
    ("a pair is below the default size", [1, 2, 3, 4, 5], [(1, 2), (2, 3), (3, 1), (4, 5)], {}, [[1, 2, 3]]),
    ("max_iterations 0 runs as 1", list(range(1, 4)) + list(range(10, 13)), TRIANGLES, {"max_iterations": 0},
     [[1, 2, 3], [10, 11, 12]]),
    ("smallest member first, whatever the size", [1, 5, 6, 7, 8, 2, 3], [(5, 6), (6, 7), (7, 8), (8, 5), (5, 7),
                                                                          (1, 2), (2, 3), (3, 1)],
     {}, [[1, 2, 3], [5, 6, 7, 8]]),
]


@pytest.mark.parametrize("name,ids,edges,kwargs,expected", CASES, ids=[c[0] for c in CASES])
def test_cases(db, name, ids, edges, kwargs, expected):
    build(db, ids, edges)
    result = db.leiden_cluster(**kwargs)
    assert list(result) == ["communities", "centroids", "num_clusters"]
    assert result["communities"] == expected
    assert result["num_clusters"] == len(expected)
    assert sorted(result["centroids"]) == list(range(1, len(expected) + 1))


def test_ignored_edges(db):
    # Zero and negative weights and edges to deleted nodes join nothing.
    build(db, [1, 2, 3, 4], [])
    db.link(1, 2, "z", 0.0)
    db.link(2, 3, "n", -1.0)
    db.link(3, 4)
    db.delete(4)
    assert db.leiden_cluster(min_community_size=1)["communities"] == [[1], [2], [3]]


CENTROIDS = [
    ("f32", [[3.0, 0.0], [0.0, 3.0], [0.0, 0.0]], [1.0, 1.0]),
    ("f16", [[0.5, 0.25], [1.0, 0.25], [0.0, 0.25]], [0.5, 0.25]),
    # Word values averaged as unsigned integers.
    ("u64", [[3, 2**64 - 1], [5, 2**64 - 1], [7, 2**64 - 1]], [5.0, float(2**64)]),
]


@pytest.mark.parametrize("dtype,vectors,centroid", CENTROIDS, ids=[c[0] for c in CENTROIDS])
def test_centroids(open_db, dtype, vectors, centroid):
    db = open_db(dim=2, dtype=dtype)
    for i, v in enumerate(vectors, start=1):
        db.insert_with_id(i, v, None)
    for a, b in [(1, 2), (2, 3), (3, 1)]:
        db.link(a, b)
    result = db.leiden_cluster()
    assert result["communities"] == [[1, 2, 3]]
    assert result["centroids"] == {1: centroid}
    assert db.leiden_cluster(compute_centroids=False) == {"communities": [[1, 2, 3]], "centroids": {},
                                                          "num_clusters": 1}


def test_karate_club(db):
    build(db, range(1, 35), [(a, b) for a, targets in KARATE.items() for b in targets], both_ways=False)
    result = db.leiden_cluster(min_community_size=1)
    assert result["communities"] == [
        [1, 2, 3, 4, 8, 10, 12, 13, 14, 18, 20, 22],
        [5, 6, 7, 11, 17],
        [9, 15, 16, 19, 21, 23, 27, 30, 31, 33, 34],
        [24, 25, 26, 28, 29, 32],
    ]


def test_same_result_after_flush_and_reopen(path):
    with ZorvaneDB(path, dim=2) as db:
        build(db, range(1, 35), [(a, b) for a, targets in KARATE.items() for b in targets], both_ways=False)
        before = db.leiden_cluster(min_community_size=1)
        db.flush()
        assert db.leiden_cluster(min_community_size=1) == before
    with ZorvaneDB(path, dim=2) as db:
        assert db.leiden_cluster(min_community_size=1) == before
    with ZorvaneDB(path, dim=2, access_mode="read_only") as db:
        assert db.leiden_cluster(min_community_size=1) == before


def test_arguments(db):
    with pytest.raises(TypeError, match="compute_centroids"):
        db.leiden_cluster(compute_centroids=1)
    with pytest.raises(OverflowError):
        db.leiden_cluster(min_community_size=-1)
    with pytest.raises(TypeError, match="max_iterations"):
        db.leiden_cluster(3, "15")
    assert db.leiden_cluster(3, 15, True) == {"communities": [], "centroids": {}, "num_clusters": 0}


def test_closed(db):
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.leiden_cluster()


def test_signature_and_doc(db):
    assert str(inspect.signature(db.leiden_cluster)) == "(min_community_size=3, max_iterations=15, compute_centroids=True)"
    doc = ZorvaneDB.leiden_cluster.__doc__
    assert doc.startswith("Leiden 社区聚类\n\n")
    assert "min_community_size=3, max_iterations=15" in doc and "num_clusters" in doc
