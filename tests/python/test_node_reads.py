"""Node reads: get, get_payload, all_node_ids."""

import pytest

from zorvanedb import NodeView, ZorvaneDB


def test_get_returns_a_node_view(db):
    db.insert([0.1, 2.0], {"name": "n1"})
    db.insert([1.0, 0.0], None)
    db.link(1, 2, "b", 0.1)
    node = db.get(1)
    assert isinstance(node, NodeView)
    assert node.id == 1
    assert node.vector == [0.10000000149011612, 2.0]  # the exact stored 32-bit value
    assert all(type(x) is float for x in node.vector)
    assert node.payload == {"name": "n1"}
    assert node.num_edges == 1
    [edge] = node.edges
    assert (edge.target_id, edge.label, edge.weight, edge.metadata) == (2, "b", 0.1, None)
    other = db.get(1)
    assert other is not node
    assert (other.id, other.vector, other.payload, other.num_edges) == (node.id, node.vector, node.payload, 1)


def test_node_without_edges_and_null_payload(db):
    db.insert([1.0, 2.0], None)
    node = db.get(1)
    assert node.edges == [] and node.num_edges == 0
    assert node.payload is None
    # a null payload reads as None, exactly like a missing node
    assert db.get_payload(1) is None


@pytest.mark.parametrize("missing", [0, 2, 3, 2**64 - 1])
def test_missing_nodes_read_as_none(db, missing):
    db.insert([1.0, 2.0], {"a": 1})
    db.insert([1.0, 2.0], {"a": 2})
    db.delete(2)
    assert db.get(missing) is None
    assert db.get_payload(missing) is None


def test_get_payload(db):
    db.insert([1.0, 2.0], {"b": [1, {"y": None}], "a": 2.5})
    payload = db.get_payload(1)
    assert payload == {"a": 2.5, "b": [1, {"y": None}]}
    assert list(payload) == ["a", "b"]
    payload["a"] = 0  # a fresh object: changing it changes nothing stored
    assert db.get_payload(1)["a"] == 2.5


def test_all_node_ids_in_numeric_order(db):
    assert db.all_node_ids() == []
    for i in (10, 3, 7):
        db.insert_with_id(i, [1.0, 1.0], None)
    assert db.all_node_ids() == [3, 7, 10]
    db.delete(7)
    assert db.all_node_ids() == [3, 10]
    assert db.insert([1.0, 1.0], None) == 11
    assert db.all_node_ids() == [3, 10, 11]


@pytest.mark.parametrize("dtype,vector,expected,kind", [
    ("u64", [2**64 - 1, 0, 5], [2**64 - 1, 0, 5], int),
    ("f16", [0.1, -3.3, 1e-7], [0.0999755859375, -3.30078125, 1.1920928955078125e-07], float),
    ("f32", [0.1, -3.3, 1e-7], [0.10000000149011612, -3.299999952316284, 1.0000000116860974e-07], float),
])
def test_vectors_by_element_type(path, dtype, vector, expected, kind):
    db = ZorvaneDB(path, dim=3, dtype=dtype)
    db.insert(vector, None)
    got = db.get(1).vector
    assert got == expected
    assert all(type(x) is kind for x in got)
    db.close()


@pytest.mark.parametrize("method", ["get", "get_payload"])
@pytest.mark.parametrize("arg,exc,prefix", [(-1, OverflowError, ""), (2**64, OverflowError, ""),
                                            ("1", TypeError, "argument 'id': "), (1.0, TypeError, "argument 'id': ")])
def test_id_argument_failures(db, method, arg, exc, prefix):
    with pytest.raises(exc) as info:
        getattr(db, method)(arg)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)


def test_reads_by_keyword(db):
    db.insert([1.0, 2.0], {"k": 1})
    assert db.get(id=1).id == 1
    assert db.get_payload(id=1) == {"k": 1}
    with pytest.raises(TypeError):
        db.all_node_ids(1)


def test_reads_on_a_reader_and_after_close(path):
    with ZorvaneDB(path, dim=2) as w:
        w.insert([1.0, 2.0], {"k": 1})
        w.insert([3.0, 4.0], None)
        w.link(1, 2, "rel", 0.5)
    ro = ZorvaneDB(path, dim=2, access_mode="read_only")
    for _ in range(2):  # before and after close
        assert ro.all_node_ids() == [1, 2]
        node = ro.get(1)
        assert node.vector == [1.0, 2.0] and node.payload == {"k": 1}
        assert [(e.target_id, e.label, e.weight) for e in node.edges] == [(2, "rel", 0.5)]
        assert ro.get_payload(2) is None and ro.get(2) is not None
        ro.close()
