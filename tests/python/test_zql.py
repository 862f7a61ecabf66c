"""Query-language reads from Python: zql and execute_prepared_zql, and what
their rows look like."""

import inspect
import os
import threading

import pytest

from db_helpers import CLOSED, exact, same_value
from zorvanedb import QueryRow, ZorvaneDB

PARSE = "查询解析错误 (Query parse error): "
EXECUTION = "查询执行错误 (Query execution error): "
NOT_FINITE = "Prepared ZQL 参数必须是有限数值 (Prepared ZQL parameter must be finite)"
ONLY_TYPES = "Prepared ZQL 参数仅支持 null/bool/string/number (Prepared ZQL parameters only support null/bool/string/number)"
BIG = 2**63 + 1


@pytest.fixture
def graph(open_db):
    """Four nodes, two knows-edges (weights 0.1 and 2.0) and a node of id 2^63 + 1."""
    db = open_db(dim=2)
    db.insert_with_id(1, [1.0, 0.0], {"name": "a", "age": 30})
    db.insert_with_id(2, [0.0, 1.0], {"name": "b", "age": 40})
    db.insert_with_id(3, [0.6, 0.8], {"name": "c", "age": 50, "big": BIG})
    db.insert_with_id(BIG, [0.8, 0.6], {"name": "big"})
    db.link(1, 2, "knows", 0.1)
    db.link(2, 3, "knows", 2.0)
    return db


def rows(result):
    assert all(type(r) is QueryRow for r in result)
    return [r.row for r in result]


# ---- zql ---------------------------------------------------------------------------------------

def test_signature_and_doc(db):
    assert str(inspect.signature(db.zql)) == "(query)"
    doc = ZorvaneDB.zql.__doc__
    assert doc.startswith("执行 ZQL (Zorvane Query Language) 统一查询")
    assert "支持三种入口：MATCH (图遍历) / FIND (文档过滤) / SEARCH (向量检索)" in doc


def test_the_four_methods_sit_together(db):
    names = list(vars(ZorvaneDB))
    start = names.index("batch_insert_with_ids")
    assert names[start + 1:start + 6] == ["zql", "prepare_zql", "execute_prepared_zql", "zql_mut", "leiden_cluster"]


def test_node_cells(graph):
    result = rows(graph.zql("MATCH (a)-[:knows]->(b) WHERE a.name == 'a' RETURN a, b"))
    assert result == [{"a": {"id": 1, "payload": {"age": 30, "name": "a"}, "num_edges": 1},
                       "b": {"id": 2, "payload": {"age": 40, "name": "b"}, "num_edges": 1}}]
    assert [list(cell) for cell in result[0].values()] == [["id", "payload", "num_edges"]] * 2
    (big,) = rows(graph.zql("FIND {name: 'big'} RETURN *"))
    (cell,) = big.values()
    assert cell["id"] == BIG and type(cell["id"]) is int
    assert cell["num_edges"] == 0
    (c,) = rows(graph.zql("FIND {name: 'c'} RETURN *"))
    (cell,) = c.values()
    assert type(cell["payload"]["big"]) is float  # inside a payload: json rules


def test_columns_follow_the_return_order(graph):
    for _ in range(3):
        (row,) = rows(graph.zql("MATCH (a)-[:knows]->(b) WHERE a.name == 'a' RETURN b, a"))
        assert list(row) == ["b", "a"]
    (row,) = rows(graph.zql("MATCH (a)-[:knows]->(b) WHERE a.name == 'a' RETURN b.age AS x, a.name"))
    assert list(row) == ["x", "a.name"] and row == {"x": 40, "a.name": "a"}


def test_edge_cells_widen_the_stored_weight(graph):
    result = rows(graph.zql("MATCH (a)-[e:knows]->(b) RETURN e"))
    weights = sorted(r["e"]["weight"] for r in result)
    assert weights == [0.10000000149011612, 2.0]
    assert list(result[0]["e"]) == ["type", "source", "target", "label", "weight", "metadata"]
    assert {(r["e"]["type"], r["e"]["source"], r["e"]["target"], r["e"]["label"]) for r in result} == {
        ("edge", 1, 2, "knows"), ("edge", 2, 3, "knows")}


def test_empty_results(graph):
    assert graph.zql("FIND {name: 'nobody'} RETURN *") == []


def test_errors_are_runtime_errors_with_full_texts(open_db):
    db = open_db(dim=2, max_query_rows=1)
    db.insert_with_id(1, [1.0, 0.0], {"k": 1})
    db.insert_with_id(2, [1.0, 0.0], {"k": 1})
    db.link(1, 2, "r")
    db.link(2, 1, "r")
    cases = [
        ("MATCH", PARSE + "Expected LParen, got Eof"),
        ("CREATE (a)", None),
        ("TEXT bm25 'x' TOP 3 RETURN *",
         EXECUTION + "TEXT 入口必须通过可组合管线执行 (TEXT entry requires composable pipeline execution)"),
        ("SEARCH VECTOR [$a, 1] TOP 3 RETURN *",
         EXECUTION + "SEARCH VECTOR 参数必须通过 Prepared ZQL 绑定后执行 (SEARCH VECTOR parameters must be bound "
                     "through Prepared ZQL before execution)"),
        ("MATCH (a)-[e:r]->(b)-[:r]->(c) RETURN a",
         EXECUTION + "边变量目前仅支持单跳 MATCH (Edge variables currently support single-hop MATCH only)"),
        ("FIND {k: 1} RETURN *", EXECUTION + "ZQL 结果超过 1 行上限 (ZQL result exceeds row limit 1)"),
    ]
    for text, message in cases:
        with pytest.raises(RuntimeError) as info:
            db.zql(text)
        assert type(info.value) is RuntimeError, text
        if message is None:
            assert str(info.value).startswith(PARSE), text
        else:
            assert str(info.value) == message, text


def test_row_budget(open_db):
    db = open_db(dim=2, memory_limit_mb=1)
    db.insert_with_id(1, [1.0, 0.0], {"k": 1})
    # A budget of 1 MiB over (2 x 4 + 256) bytes a row allows 3971 rows.
    with pytest.raises(RuntimeError, match=exact(
            "查询行预算耗尽 (Query row budget exceeded): 最多允许处理 3971 行；请使用 LIMIT/OFFSET 分页并确保 "
            "OFFSET + LIMIT 不超过预算")):
        db.zql("FIND {k: 1} RETURN * LIMIT 4000")
    # A later set_memory_limit leaves the query budget as it was opened.
    db.set_memory_limit(100)
    assert len(db.zql("FIND {k: 1} RETURN * LIMIT 3971")) == 1


def test_closed_and_argument_errors(db):
    with pytest.raises(TypeError, match="query"):
        db.zql(1)
    with pytest.raises(TypeError, match="query"):
        db.zql()
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.zql("not a statement at all (")


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_readers_answer(graph, path, mode):
    graph.close()
    if mode == "immutable":
        writer = ZorvaneDB(path, dim=2)
        writer.publish_generation_manifest("g1")
        writer.close()
    reader = ZorvaneDB(path, dim=2, access_mode=mode)
    try:
        assert len(reader.zql("MATCH (a)-[:knows]->(b) RETURN a, b")) == 2
        with pytest.raises(RuntimeError, match=exact(
                "只读数据库不允许执行操作 (Read-only database operation denied): zql_mut")):
            reader.zql_mut("CREATE (a)")
    finally:
        reader.close()


# ---- execute_prepared_zql ----------------------------------------------------------------------

def test_prepared_signatures(db):
    assert str(inspect.signature(db.execute_prepared_zql)) == "(prepared, parameters)"
    assert vars(ZorvaneDB)["execute_prepared_zql"].__doc__ is None


def test_prepared_argument_types(db):
    prepared = db.prepare_zql("FIND {k: 1} RETURN *")
    with pytest.raises(TypeError, match="prepared"):
        db.execute_prepared_zql("FIND {k: 1} RETURN *", {})
    with pytest.raises(TypeError, match="parameters"):
        db.execute_prepared_zql(prepared, [("a", 1)])
    with pytest.raises(TypeError, match="parameters"):
        db.execute_prepared_zql(prepared, None)
    with pytest.raises(TypeError):
        db.execute_prepared_zql(prepared)


@pytest.mark.parametrize("value, expected", [
    (True, True),
    (1, 1),
    (1.0, 1.0),
    (2**63, float(2**63)),
    (None, None),
    ("x", "x"),
])
def test_parameter_kinds(db, value, expected):
    prepared = db.prepare_zql("FIND {k: 1} RETURN $v AS v")
    db.insert_with_id(1, [1.0, 0.0], {"k": 1})
    (row,) = rows(db.execute_prepared_zql(prepared, {"v": value}))
    assert row == {"v": expected} and type(row["v"]) is type(expected)


@pytest.mark.parametrize("value, message", [
    (float("nan"), NOT_FINITE), (float("inf"), NOT_FINITE), (10**400, NOT_FINITE),
    ([1], ONLY_TYPES), ({"a": 1}, ONLY_TYPES), ((1,), ONLY_TYPES), (b"x", ONLY_TYPES),
])
def test_refused_values_even_on_a_closed_database(db, value, message):
    prepared = db.prepare_zql("MATCH (n) WHERE n.k == $v RETURN n")
    db.close()
    with pytest.raises(ValueError, match=exact(message)):
        db.execute_prepared_zql(prepared, {"v": value})


def test_binding_texts(db):
    missing = EXECUTION + "Prepared ZQL 缺少参数 ${0} (Prepared ZQL is missing parameter ${0})"
    unexpected = EXECUTION + "Prepared ZQL 收到额外参数 ${0} (Prepared ZQL received unexpected parameter ${0})"
    plain = db.prepare_zql("FIND {k: 1} RETURN *")
    assert db.execute_prepared_zql(plain, {}) == []
    with pytest.raises(RuntimeError, match=exact(unexpected.format("x"))):
        db.execute_prepared_zql(plain, {"x": 1})
    two = db.prepare_zql("MATCH (n) WHERE n.a == $b AND n.b == $a RETURN n")
    with pytest.raises(RuntimeError, match=exact(missing.format("a"))):
        db.execute_prepared_zql(two, {})
    with pytest.raises(RuntimeError, match=exact(missing.format("a"))):
        db.execute_prepared_zql(two, {"$a": 1, "b": 2})  # missing before unexpected
    vector = db.prepare_zql("SEARCH VECTOR [$x, 1] TOP 1 RETURN *")
    with pytest.raises(RuntimeError, match=exact(
            EXECUTION + "SEARCH VECTOR 参数 $x 必须是有限数值 (SEARCH VECTOR parameter $x must be a finite number)")):
        db.execute_prepared_zql(vector, {"x": "text"})
    db.insert_with_id(1, [1.0, 0.0], {})
    assert [r["_"]["id"] if "_" in r else next(iter(r.values()))["id"]
            for r in rows(db.execute_prepared_zql(vector, {"x": 1}))] == [1]


class _Key(str):
    """A str subclass: a dict keyed by it takes the general parameter road
    (a map built from every item), the reference for the plain dicts."""


@pytest.mark.parametrize("query, params", [
    ("MATCH (n) WHERE n.k == $v RETURN n", {"v": 1}),
    ("MATCH (n) WHERE n.k == $v RETURN n", {"v": 1.0}),
    ("MATCH (n) WHERE n.k == $v RETURN n", {"v": -2**63}),
    ("MATCH (n) WHERE n.k == $v RETURN n", {"v": 2**63}),
    ("MATCH (n) WHERE n.s == $v RETURN n", {"v": "文 x"}),
    ("MATCH (n) WHERE n.s == $v RETURN n", {"v": "\ud800"}),
    ("MATCH (n) WHERE n.k == $v RETURN n", {"v": True}),
    ("MATCH (n) WHERE n.k == $v RETURN n", {"v": None}),
    ("MATCH (n) WHERE n.k == $v RETURN n", {"v": float("nan")}),
    ("MATCH (n) WHERE n.k == $v RETURN n", {"v": [1]}),
    ("MATCH (n) WHERE n.k == $v RETURN n", {}),
    ("MATCH (n) WHERE n.k == $v RETURN n", {"w": 1}),
    ("MATCH (n) WHERE n.k == $v RETURN n", {"v": 1, "w": 1}),
    ("MATCH (n) WHERE n.k == $b AND n.s == $a RETURN n, $a AS a", {"b": 1, "a": "文 x"}),
    ("MATCH (n) WHERE n.k == $b AND n.s == $a RETURN n", {"a": "文 x", "b": 2}),
    ("FIND {k: 1} RETURN *", {}),
    ("FIND {k: 1} RETURN *", {"x": 1}),
    ("SEARCH VECTOR [$x, 1] TOP 2 RETURN *", {"x": 0.5}),
    ("SEARCH VECTOR [$x, 1] TOP 2 RETURN *", {"x": "text"}),
    ("SEARCH VECTOR [$x, 1] TOP 2 RETURN *", {"x": None}),
])
def test_plain_parameter_dicts_bind_as_the_general_road(db, query, params):
    db.insert_with_id(1, [1.0, 0.0], {"k": 1, "s": "文 x"})
    db.insert_with_id(2, [0.0, 1.0], {"k": 2})
    prepared = db.prepare_zql(query)

    def outcome(parameters):
        try:
            return [r.row for r in db.execute_prepared_zql(prepared, parameters)]
        except Exception as e:  # noqa: BLE001 - the failure is what is compared
            return (type(e), str(e))

    # Twice each, in turn: the second binding rewrites the kept statement.
    reference = outcome({_Key(k): v for k, v in params.items()})
    for _ in range(2):
        assert outcome(params) == reference
        assert outcome({_Key(k): v for k, v in params.items()}) == reference


def test_dict_changing_size_during_conversion(db):
    prepared = db.prepare_zql("FIND {k: 1} RETURN $a AS a, $b AS b")
    params = {}

    class Grows:
        def __index__(self):
            params["c"] = 1
            return 1

    params["a"] = Grows()
    params["b"] = 2
    with pytest.raises(RuntimeError, match=exact("dictionary changed size during iteration")):
        db.execute_prepared_zql(prepared, params)


def test_parameters_convert_from_a_snapshot_of_the_dict(db):
    # A conversion hook that replaces a value still to be converted (the
    # dict keeps its size) must neither free it under the conversion nor
    # make the new value seen: the values are those stored when the call
    # began.
    prepared = db.prepare_zql("FIND {k: 1} RETURN $a AS a, $b AS b")
    db.insert_with_id(1, [1.0, 0.0], {"k": 1})
    params = {}

    class Floaty:
        def __float__(self):
            return 2.5

    class Replaces:
        def __index__(self):
            params["b"] = "new"  # drops the dict's only reference to the Floaty
            return 1

    params["a"] = Replaces()
    params["b"] = Floaty()
    assert rows(db.execute_prepared_zql(prepared, params)) == [{"a": 1, "b": 2.5}]
    assert params["b"] == "new"


def test_prepared_runs_on_other_handles_and_threads(graph, tmp_path):
    prepared = graph.prepare_zql("MATCH (a)-[:knows]->(b) WHERE a.age >= $min RETURN a, b")
    graph.close()
    other = ZorvaneDB(str(tmp_path / "u64"), dim=2, dtype="u64")
    try:
        other.insert_with_id(5, [1, 2], {"age": 60})
        other.insert_with_id(6, [3, 4], {"age": 10})
        other.link(5, 6, "knows")
        expected = [{"a": {"id": 5, "num_edges": 1, "payload": {"age": 60}},
                     "b": {"id": 6, "num_edges": 0, "payload": {"age": 10}}}]
        assert rows(other.execute_prepared_zql(prepared, {"min": 50})) == expected
        assert other.execute_prepared_zql(prepared, {"min": 70}) == []
        seen = []

        def run():
            for _ in range(50):
                seen.append(rows(other.execute_prepared_zql(prepared, {"min": 50})))

        threads = [threading.Thread(target=run) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert seen == [expected] * 400
        assert prepared.parameter_names() == ["min"]
    finally:
        other.close()


def test_prepared_statements_of_other_shapes_alternate_on_two_element_types(tmp_path):
    # Prepared statements binding more, fewer and other variables, run one
    # after the other on databases of two element types from several
    # threads, give what a fresh zql run of the same text gives.
    statements = [
        ("MATCH (n) WHERE n.uid == $u RETURN n", "MATCH (n) WHERE n.uid == {u} RETURN n"),
        ("MATCH (a)-[:knows]->(b) WHERE a.uid == $u RETURN b, a",
         "MATCH (a)-[:knows]->(b) WHERE a.uid == {u} RETURN b, a"),
        ("MATCH (x) WHERE x.uid == $u RETURN x.uid AS id ORDER BY x.kind",
         "MATCH (x) WHERE x.uid == {u} RETURN x.uid AS id ORDER BY x.kind"),
        ("MATCH (p)-[:knows]->(q)-[:knows]->(r) WHERE q.uid == $u RETURN *",
         "MATCH (p)-[:knows]->(q)-[:knows]->(r) WHERE q.uid == {u} RETURN *"),
        ("OPTIONAL MATCH (n) WHERE n.uid == $u RETURN n", "OPTIONAL MATCH (n) WHERE n.uid == {u} RETURN n"),
    ]
    dbs = [ZorvaneDB(str(tmp_path / "f32"), dim=2), ZorvaneDB(str(tmp_path / "u64"), dim=2, dtype="u64")]
    try:
        for d in dbs:
            for i in range(1, 7):
                d.insert_with_id(i, [i, 1], {"uid": i * 10, "kind": "even" if i % 2 == 0 else "odd"})
            for i in range(1, 6):
                d.link(i, i + 1, "knows")
            d.create_index("uid")
        prepared = [dbs[0].prepare_zql(text) for text, _ in statements]
        uids = [10, 20, 30, 60, 70]
        expected = {(k, s, u): rows(d.zql(text.format(u=u)))
                    for k, d in enumerate(dbs) for s, (_, text) in enumerate(statements) for u in uids}
        assert expected[(0, 1, 20)] == expected[(1, 1, 20)] != []
        assert expected[(0, 3, 30)] != [] and expected[(0, 0, 70)] == []
        mismatches = []

        def run(offset):
            for step in range(60):
                k, s, u = (step + offset) % 2, (step + offset) % len(statements), uids[(step // 2 + offset) % len(uids)]
                got = rows(dbs[k].execute_prepared_zql(prepared[s], {"u": u}))
                if got != expected[(k, s, u)]:
                    mismatches.append((k, s, u, got))

        run(0)
        threads = [threading.Thread(target=run, args=(offset,)) for offset in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert mismatches == []
    finally:
        for d in dbs:
            d.close()


def test_prepared_rows_differ_from_zql_rows_in_three_points(graph):
    for text, direct_order in [("MATCH (a)-[:knows]->(b) RETURN b, a", ["b", "a"]),
                               ("MATCH (a)-[e:knows]->(b) RETURN *", ["a", "b", "e"])]:
        direct = rows(graph.zql(text))
        prepared = rows(graph.execute_prepared_zql(graph.prepare_zql(text), {}))
        assert prepared == direct and len(direct) == 2  # equal as dicts
        for d, p in zip(direct, prepared):
            assert list(d) == direct_order and list(p) == sorted(direct_order)
            for cell in p.values():
                if isinstance(cell, dict):
                    assert list(cell) == sorted(cell)
    (d,) = rows(graph.zql("FIND {name: 'big'} RETURN *"))
    (p,) = rows(graph.execute_prepared_zql(graph.prepare_zql("FIND {name: 'big'} RETURN *"), {}))
    (dc,), (pc,) = d.values(), p.values()
    assert dc["id"] == BIG and type(dc["id"]) is int
    assert pc["id"] == float(BIG) and type(pc["id"]) is float
    # NaN cells (the third point) come from no statement a store can feed;
    # tests/cpp/bindings/python/py_zql_rows_test.cpp covers them.


def test_rows_read_late_show_the_result_as_it_was(graph):
    """A row converts on its first read: later writes, a closed database and
    reads in any order still see the rows of the call."""
    direct = graph.zql("MATCH (a)-[:knows]->(b) RETURN a, b")
    prepared = graph.execute_prepared_zql(graph.prepare_zql("MATCH (a)-[:knows]->(b) RETURN b, a"), {})
    first = repr(direct[1])  # the repr reads the row first
    graph.zql_mut("MATCH (n) SET n.name == 'changed'")
    graph.close()
    assert first == f"QueryRow({direct[1].row!r})"
    assert direct[1].row is direct[1].row  # the same dict on every read
    got = sorted((r.row["a"]["payload"]["name"], r.row["b"]["payload"]["name"]) for r in direct)
    assert got == [("a", "b"), ("b", "c")]
    assert sorted((r.row["a"]["id"], r.row["b"]["id"]) for r in reversed(prepared)) == [(1, 2), (2, 3)]
    assert [list(r.row) for r in prepared] == [["a", "b"], ["a", "b"]]


ROW_PAYLOADS = [
    {},
    {"z": 1, "a": {"y": [], "b": {}}, "m": [{"a": 1, "z": None}, [], "s"]},
    {"键": "值", "é": {"ü": [True, False]}, "a" * 70: {"a" * 70: 1}},
    {"big": 2**63 + 1, "neg": -2**63, "top": 2**64 - 1, "f": 0.1, "i": -7},
    {"nan": float("nan"), "inf": float("-inf"), "x": [float("inf"), 1.5]},
    {"k": {"k": {"k": "deep"}}, "shared": 1},
    {"shared": {"shared": [{"shared": 2}]}},
]


@pytest.mark.parametrize("order", ["forward", "backward", "some_dropped_unread", "one_kept_alone"])
def test_rows_of_one_call_convert_as_each_node_reads(open_db, order):
    """The rows of one call, read in any order, with others dropped unread
    or gone before them, each give what a read of its node gives: payload
    values, types and key order, ids above 2^63 exact, the edge count."""
    db = open_db(dim=1)
    ids = []
    for i, payload in enumerate(ROW_PAYLOADS * 3):
        node = 2**63 + 5 + i if i % 4 == 3 else i + 1
        db.insert_with_id(node, [1.0], dict(payload, tag="t"))
        ids.append(node)
    db.link(ids[0], ids[1], "r")
    db.link(ids[0], ids[2], "r")
    expected = {n: {"id": n, "payload": db.get_payload(n), "num_edges": len(db.get_edges(n))} for n in ids}
    result = db.zql("FIND {tag: 't'} RETURN *")
    assert len(result) == len(ids)
    if order == "backward":
        result.reverse()
    elif order == "some_dropped_unread":
        del result[::2]
    elif order == "one_kept_alone":
        result = [result[len(result) // 2]]
    db.close()
    seen = []
    for r in result:
        (column, cell), = r.row.items()
        assert r.row is r.row
        assert list(cell) == ["id", "payload", "num_edges"]
        assert same_value(cell, expected[cell["id"]]), cell["id"]
        seen.append(cell["id"])
    assert len(set(seen)) == len(result)


def test_search_vector_rows_are_search_exacts_hits_on_a_split_scan(open_db):
    """Above the parallel threshold the scan splits over the processors:
    the rows are still search_exact's hits in its order with their
    payloads, from the main thread and from several threads at once
    (each on a task arena of its own)."""
    import random
    rng = random.Random(5)
    db = open_db(dim=8, auto_build_quiver=False)
    n = 6000
    vectors = [[rng.choice([-1.0, -0.5, 0.0, 0.5, 1.0]) + rng.random() * 1e-3 for _ in range(8)] for _ in range(n)]
    db.batch_insert_with_ids(list(range(1, n + 1)), vectors, [{"i": i} for i in range(1, n + 1)])
    for node in range(7, n + 1, 11):
        db.delete(node)
    queries = [[rng.uniform(-1, 1) for _ in range(8)] for _ in range(6)]
    queries.append([0.5] * 8)  # on the grid: equal scores, ranked by id

    def check(query):
        text = "SEARCH VECTOR [" + ", ".join(repr(x) for x in query) + "] TOP 20 RETURN *"
        got = [next(iter(r.row.values())) for r in db.zql(text)]
        want = db.search_exact(query, top_k=20)
        assert [c["id"] for c in got] == [h.id for h in want]
        assert [c["payload"] for c in got] == [h.payload for h in want]

    for query in queries:
        check(query)
    errors = []

    def worker():
        try:
            for query in queries:
                check(query)
        except Exception as e:  # reported by the main thread below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_prepared_uid_reads_through_the_index_match_the_scan(tmp_path):
    values = [0, -0.0, 1, 1.0, 2**53, 2**53 + 1, float(2**53), "1", "x", None, True, False, 2.5, [1], {"u": 1}]
    plain, indexed = ZorvaneDB(str(tmp_path / "plain.zdb"), dim=1), ZorvaneDB(str(tmp_path / "indexed.zdb"), dim=1)
    for db in (plain, indexed):
        db.batch_insert_with_ids(list(range(1, 2 * len(values) + 1)), [[1.0]] * (2 * len(values)),
                                 [{"uid": v} for v in values] * 2)
    indexed.create_index("uid")
    plan = indexed.zql("EXPLAIN MATCH (n) WHERE n.uid == 7 RETURN n")[0].row["plan"]["payload"]
    assert plan["access_path"] == {"field": "uid", "kind": "property_index"}
    for text in ["MATCH (n) WHERE n.uid == $u RETURN n", "MATCH (n) WHERE $u == n.uid AND n.uid == $u RETURN n.uid AS u, n"]:
        prepared = plain.prepare_zql(text)  # runs on either database
        hits = 0
        for v in values[:-2]:
            want = [r.row for r in plain.execute_prepared_zql(prepared, {"u": v})]
            got = [r.row for r in indexed.execute_prepared_zql(prepared, {"u": v})]
            assert got == want, (text, v)
            hits += len(want)
        assert hits >= 20
    plain.close()
    indexed.close()


def test_prepared_repeated_executions_match_the_text(tmp_path):
    """Executions of one prepared statement after another, refusals between
    them, another statement in turn, and a statement prepared anew once the
    old one is gone (it may take the old one's address): each gives the rows
    of zql with its values written in the text."""
    db = ZorvaneDB(str(tmp_path / "kept.zdb"), dim=1)
    try:
        db.batch_insert_with_ids(list(range(1, 41)), [[1.0]] * 40,
                                 [{"u": i % 7, "k": i % 5, "s": f"v{i % 3}"} for i in range(1, 41)])
        db.create_index("u")

        def same(prepared, text, **values):
            got = [r.row for r in db.execute_prepared_zql(prepared, values)]
            want = [r.row for r in db.zql(text.format(**{k: repr(v) for k, v in values.items()}))]
            assert got == want and got, (text, values)

        by_u_text = "MATCH (n) WHERE n.u == {u} AND n.s == {s} RETURN n"
        by_u = db.prepare_zql(by_u_text.replace("{u}", "$u").replace("{s}", "$s"))
        by_k_text = "MATCH (n) WHERE n.k == {u} RETURN n.s AS s, n ORDER BY n.s LIMIT 3"
        for u in range(7):
            same(by_u, by_u_text, u=u, s=f"v{u % 3}")
            with pytest.raises(RuntimeError, match="missing parameter"):
                db.execute_prepared_zql(by_u, {"u": u})
            with pytest.raises(RuntimeError, match="unexpected parameter"):
                db.execute_prepared_zql(by_u, {"u": u, "s": "v0", "zz": 1})
            by_k = db.prepare_zql(by_k_text.replace("{u}", "$u"))
            same(by_k, by_k_text, u=u % 5)
            same(by_u, by_u_text, u=(u + 1) % 7, s=f"v{(u + 1) % 3}")
            del by_k  # the next one may be made at its address
    finally:
        db.close()


# ---- reads never write -------------------------------------------------------------------------

def files_of(path):
    folder = os.path.dirname(path)
    out = {}
    for name in sorted(os.listdir(folder)):
        full = os.path.join(folder, name)
        if os.path.isfile(full) and not name.endswith(".lock"):
            with open(full, "rb") as f:
                out[name] = f.read()
    return out


def test_reads_leave_every_file_byte_identical(graph, path):
    graph.create_index("name")
    graph.flush()
    before = files_of(path)
    statements = [
        "MATCH (a)-[:knows]->(b) RETURN a, b",
        "OPTIONAL MATCH (a)-[:knows]->(b) RETURN a, b",
        "MATCH (a)-[e:knows]->(b) RETURN e",
        "FIND {name: 'a'} RETURN *",
        "SEARCH VECTOR [1.0, 0.0] TOP 2 RETURN *",
        "FIND {age: {$gte: 30}} RETURN * ORDER BY age DESC LIMIT 2",
        "EXPLAIN MATCH (a)-[:knows]->(b) RETURN a",
        "EXPLAIN ANALYZE FIND {name: 'a'} RETURN *",
    ]
    for text in statements:
        graph.zql(text)
        graph.execute_prepared_zql(graph.prepare_zql(text), {})
    graph.close()
    assert files_of(path) == before
