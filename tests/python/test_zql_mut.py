"""Query-language mutations from Python: zql_mut, one atomic commit per statement."""

import inspect
import threading

import pytest

from db_helpers import CLOSED, READ_ONLY, exact, log_size, read_only_handle
from hook_helpers import Hook, run
from zorvanedb import ReadOnlyError, ZorvaneDB

PARSE = "查询解析错误 (Query parse error): "
EXECUTION = "查询执行错误 (Query execution error): "
API_REMOVED = ("API 已移除 (API removed): zql_mut(read query)；请改用 zql() 或 zql_values() "
               "(use zql() 或 zql_values() instead)")
ROW_LIMIT = EXECUTION + "ZQL 结果超过 5000 行上限 (ZQL result exceeds row limit 5000)"


def result(affected, created=()):
    return {"affected": affected, "created_ids": list(created)}


def test_signature_doc_and_result_shape(db):
    assert str(inspect.signature(db.zql_mut)) == "(query)"
    assert ZorvaneDB.zql_mut.__doc__.startswith("执行 ZQL 写操作（CREATE / SET / DELETE / DETACH DELETE）")
    db.insert_with_id(6, [1.0, 0.0], {})
    out = db.zql_mut("CREATE (a {name: 'x'})-[:knows {weight: 0.5}]->(b)")
    assert out == result(3, [7, 8])
    assert list(out) == ["affected", "created_ids"]
    assert db.get_payload(7) == {"name": "x"} and db.get_payload(8) == {}
    assert db.get(7).vector == [0.0, 0.0]
    edge = db.get_edge(7, 8, "knows")
    assert edge.weight == 0.5 and edge.metadata is None


def test_query_must_be_str(db):
    with pytest.raises(TypeError, match="query"):
        db.zql_mut(b"CREATE (a)")
    with pytest.raises(TypeError, match="query"):
        db.zql_mut()


def test_match_create_with_and_without_a_match(db):
    db.insert_with_id(1, [1.0, 0.0], {"name": "x"})
    assert db.zql_mut("MATCH (a {name: 'x'}) CREATE (a)-[:r]->(b {k: 1})") == result(2, [2])
    assert db.get_edge(1, 2, "r") is not None
    # No match: a is created too, and the edge joins the two new nodes.
    assert db.zql_mut("MATCH (a {name: 'nobody'}) CREATE (a)-[:r]->(b)") == result(3, [3, 4])
    assert db.get_edge(3, 4, "r") is not None


def test_set_assignments(db):
    db.insert_with_id(1, [1.0, 0.0], {"k": 1, "keep": True})
    db.insert_with_id(2, [1.0, 0.0], "just text")
    assert db.zql_mut("MATCH (n {k: 1}) SET n.a == 'x', n.b == [1, 2]") == result(2)
    assert db.get_payload(1) == {"a": "x", "b": [1, 2], "k": 1, "keep": True}
    # A payload that is no object is written back unchanged, and counted.
    assert db.zql_mut("MATCH (n) SET n.a == 1") == result(2)
    assert db.get_payload(2) == "just text"
    assert db.get_payload(1)["a"] == 1


def test_set_vector_per_element_type(open_db, tmp_path):
    f32 = open_db(dim=2)
    f32.insert_with_id(1, [1.0, 0.0], {"k": 1})
    size = log_size(f32_path := str(tmp_path / "db.zdb"))
    with pytest.raises(RuntimeError, match=exact("向量维度不匹配 (Vector dimension mismatch): 期望 2，实际 3")):
        f32.zql_mut("MATCH (n {k: 99}) SET VECTOR (n) == [1, 2, 3]")  # refused before the MATCH runs
    assert log_size(f32_path) == size

    u64 = ZorvaneDB(str(tmp_path / "u64"), dim=2, dtype="u64")
    u64.insert_with_id(1, [7, 7], {"k": 1})
    assert u64.zql_mut("MATCH (n {k: 1}) SET VECTOR (n) == [-3.7, 5.9]") == result(1)
    assert u64.get(1).vector == [0, 5]
    u64.zql_mut("MATCH (n {k: 1}) SET VECTOR (n) == [16777217, 1]")
    assert u64.get(1).vector == [16777217, 1]  # not rounded through a 32-bit float
    # A node holding the float-rounded word: the search with the same literal
    # still ranks the written one first.
    u64.insert_with_id(2, [16777216, 1], {"k": 2})
    assert [r.row["_"]["id"] for r in u64.zql("SEARCH VECTOR [16777217, 1] TOP 2 RETURN *")] == [1, 2]
    u64.close()

    f16 = ZorvaneDB(str(tmp_path / "f16"), dim=2, dtype="f16")
    f16.insert_with_id(1, [1.0, 0.0], {"k": 1})
    size = log_size(str(tmp_path / "f16"))
    with pytest.raises(RuntimeError) as info:
        f16.zql_mut("MATCH (n {k: 1}) SET VECTOR (n) == [70000, 1]")
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("非法向量 (Invalid vector): ")
    assert log_size(str(tmp_path / "f16")) == size
    assert f16.get(1).vector == [1.0, 0.0]
    f16.close()


def test_delete_and_detach_delete(db):
    for i in range(1, 6):
        db.insert_with_id(i, [1.0, 0.0], {"i": i})
    db.link(1, 2, "r")
    db.link(3, 2, "p")
    db.link(3, 2, "q")  # parallel incoming edges
    db.link(2, 2, "self")
    db.link(2, 4, "out")
    assert db.zql_mut("MATCH (a {i: 5}) DELETE a, a") == result(1)
    assert 5 not in db
    assert db.zql_mut("MATCH (a {i: 2}) DETACH DELETE a") == result(1)
    assert 2 not in db
    assert db.get_edges(1) == [] and db.get_edges(3) == [] and db.get_incoming_edges(4) == []
    assert db.validate_graph()["valid"] is True
    # Two joined nodes in one statement: both go, with every edge.
    db.link(1, 3, "r")
    db.link(4, 1, "s")
    assert db.zql_mut("MATCH (a {i: 1})-[:r]->(b) DETACH DELETE a, b") == result(2)
    assert db.all_node_ids() == [4]
    assert db.get_edges(4) == []
    assert db.validate_graph()["valid"] is True


def test_match_that_finds_nothing_writes_nothing(db, path):
    db.insert_with_id(1, [1.0, 0.0], {"k": 1})
    db.flush()
    for text in ["MATCH (n {k: 2}) SET n.a == 1", "MATCH (n {k: 2}) SET VECTOR (n) == [1, 2]",
                 "MATCH (n {k: 2}) DELETE n", "MATCH (n {k: 2}) DETACH DELETE n"]:
        assert db.zql_mut(text) == result(0)
        assert log_size(path) == 6


def test_refusals_in_order_and_the_log_unchanged(db, path):
    db.insert_with_id(1, [1.0, 0.0], {"k": 1})
    size = log_size(path)
    cases = [
        ("SET n.a == 1", exact(PARSE + "SET/DELETE requires a preceding MATCH clause")),
        ("MATCH (n) RETURN n", exact(API_REMOVED)),
        ("EXPLAIN MATCH (n) RETURN n", exact(API_REMOVED)),
        # A commit refusal: the matched node's id taken by the new node's edge
        # end is fine, but a label longer than any file can hold is not.
        ("MATCH (n {k: 1}) CREATE (n)-[:" + "l" * 65536 + "]->(m)", None),
    ]
    for text, pattern in cases:
        with pytest.raises(RuntimeError, match=pattern):
            db.zql_mut(text)
        assert log_size(path) == size
    assert len(db) == 1
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.zql_mut("not even a statement")


def test_read_only_is_refused_before_the_gate(db, path):
    db.insert_with_id(1, [1.0, 0.0], {})
    reader = read_only_handle(db, path)
    reader.close()
    with pytest.raises(RuntimeError) as info:
        reader.zql_mut("((( does not parse")
    assert type(info.value) is RuntimeError and not isinstance(info.value, ReadOnlyError)
    assert str(info.value) == READ_ONLY + "zql_mut"


def test_match_create_is_capped_while_set_runs_uncapped(db, path):
    hub = db.insert([1.0, 0.0], {"hub": True})
    ids = db.batch_insert([[0.0, 1.0]] * 5001, [{"leaf": True}] * 5001)
    tx = db.transaction()
    for i in ids:
        tx.link(hub, i, "r")
    tx.commit()
    db.flush()
    with pytest.raises(RuntimeError, match=exact(ROW_LIMIT)):
        db.zql_mut("MATCH (a)-[:r]->(b) CREATE (c {new: 1})")
    assert log_size(path) == 6 and len(db) == 5002
    assert db.zql_mut("MATCH (a)-[:r]->(b) SET b.seen == 1") == result(5001)
    assert db.get_payload(ids[-1]) == {"leaf": True, "seen": 1}


def test_already_borrowed_while_a_search_runs(db):
    db.insert_with_id(1, [1.0, 0.0], {})
    entered = threading.Event()
    release = threading.Event()

    def pre_search(query, ctx):
        entered.set()
        release.wait(30)

    db.set_hook(Hook(on_pre_search=pre_search))
    searcher = threading.Thread(target=lambda: run(db))
    searcher.start()
    try:
        assert entered.wait(30)
        with pytest.raises(RuntimeError, match=exact("Already borrowed")):
            db.zql_mut("CREATE (a)")
    finally:
        release.set()
        searcher.join(30)
    assert len(db) == 1
    assert db.zql_mut("CREATE (a)") == result(1, [2])


def test_large_ids_come_back_exact(db):
    big = 2**63 + 1
    db.insert_with_id(big, [1.0, 0.0], {})
    assert db.zql_mut("CREATE (a)") == result(1, [big + 1])
