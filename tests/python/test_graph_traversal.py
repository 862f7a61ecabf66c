"""Graph traversal methods: neighbors, reachable, reachable_detailed, query_subgraph."""

import collections
import inspect
import random
import threading

import pytest

from zorvanedb import ReachabilityResult, ReachabilityStep, ZorvaneDB

from db_helpers import CLOSED, exact

DIRECTION = "direction 必须是 outgoing / incoming / both"
DEPTH_ORDER = "无效输入 (Invalid input): Reachability min_depth 不能大于 max_depth"
ZERO_BUDGET = "无效输入 (Invalid input): Reachability 查询预算必须大于 0"
REACH_PARAMS = ("(id, min_depth=1, max_depth=1, labels=None, direction='outgoing', "
                "max_visited_nodes=10000, max_results=10000, max_edges=50000)")
TRAVERSALS = ["reachable", "reachable_detailed", "query_subgraph"]


def make(open_db, ids, edges, **options):
    """A dimension-1 database with nodes `ids` and `edges` as
    (src, dst, label, weight[, metadata]) tuples."""
    db = open_db(dim=1, **options)
    for i in ids:
        db.insert_with_id(i, [0.0], {"n": i})
    for e in edges:
        src, dst, label, weight = e[:4]
        if len(e) > 4:
            db.upsert_edge(src, dst, label, weight, e[4])
        else:
            db.link(src, dst, label, weight)
    return db


def targets(results):
    return [r.target_id for r in results]


def detailed_targets(report):
    return [r["target_id"] for r in report["results"]]


# ---- signatures ---------------------------------------------------------------------


@pytest.mark.parametrize("name,params", [
    ("neighbors", "(id, depth=1, labels=None)"),
    ("reachable", REACH_PARAMS),
    ("reachable_detailed", REACH_PARAMS),
    ("query_subgraph", REACH_PARAMS),
])
def test_signatures(open_db, name, params):
    method = getattr(ZorvaneDB, name)
    assert method.__text_signature__ == "($self, " + params[1:].replace("'", '"')
    assert str(inspect.signature(getattr(open_db(dim=1), name))) == params
    assert method.__doc__ is None


# ---- neighbors ----------------------------------------------------------------------


@pytest.mark.parametrize("edges,start,depth,labels,expected", [
    ([(5, 9, "r", 1.0), (5, 7, "r", 1.0)], 5, 1, None, [7, 9]),
    ([(5, 9, "r", 1.0), (5, 7, "r", 1.0), (7, 3, "r", 1.0)], 5, 2, None, [7, 9, 3]),
    ([(5, 7, "r", 1.0), (7, 5, "r", 1.0), (5, 5, "r", 1.0)], 5, 3, None, [7]),  # never the start
    ([(5, 7, "r", 1.0)], 5, 0, None, []),
    ([(5, 7, "r", 1.0)], 12345, 1, None, []),  # no such node: no error
    ([(5, 7, "r", 1.0)], 5, 1, [], []),
    ([(5, 7, "r", 1.0)], 7, 1, None, []),  # out-edges only
    ([(5, 7, "a", 1.0), (5, 9, "b", 1.0)], 5, 1, ["a"], [7]),
    ([(5, 7, "a", 1.0), (5, 9, "b", 1.0)], 5, 1, ["A"], []),
    ([(5, 7, "a", 1.0), (5, 9, "b", 1.0)], 5, 2**64 - 1, ("b", "a"), [7, 9]),
])
def test_neighbors_cases(open_db, edges, start, depth, labels, expected):
    db = make(open_db, [3, 5, 7, 9], edges)
    assert db.neighbors(start, depth, labels) == expected


def test_neighbors_answers_after_close(open_db):
    db = make(open_db, [5, 7], [(5, 7, "r", 1.0)])
    db.close()
    assert db.neighbors(5) == [7]
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.reachable(5)


def bfs_reference(adjacency, start, depth, labels=None):
    """Distances over out-edges, first discovery wins; ids ordered by (distance, id)."""
    dist = {start: 0}
    queue = collections.deque([start])
    while queue:
        n = queue.popleft()
        if dist[n] >= depth:
            continue
        for target, label in adjacency.get(n, []):
            if labels is not None and label not in labels:
                continue
            if target not in dist:
                dist[target] = dist[n] + 1
                queue.append(target)
    del dist[start]
    return sorted(dist, key=lambda i: (dist[i], i)), dist


def test_neighbors_and_reachable_paths_match_a_reference_on_random_graphs(open_db):
    rng = random.Random(20)
    db = open_db(dim=1, sync_mode="off")
    ids = rng.sample(range(1, 5000), 300)
    for i in ids:
        db.insert_with_id(i, [0.0], None)
    adjacency = {}
    with db.transaction() as t:
        seen = set()
        for _ in range(1200):
            a, b, label = rng.choice(ids), rng.choice(ids), rng.choice("xyz")
            if (a, b, label) in seen:
                continue
            seen.add((a, b, label))
            t.link(a, b, label)
            adjacency.setdefault(a, []).append((b, label))
    for _ in range(30):
        start = rng.choice(ids)
        depth = rng.randint(1, 5)
        labels = rng.choice([None, ["x"], ["y", "z"]])
        expected, dist = bfs_reference(adjacency, start, depth, labels)
        assert db.neighbors(start, depth, labels) == expected
        results = db.reachable(start, 1, depth, labels, max_visited_nodes=10**6, max_results=10**6,
                               max_edges=10**6)
        assert sorted(targets(results)) == sorted(expected)
        assert [r.depth for r in results] == sorted(dist[t] for t in targets(results))
        for r in results:
            # A path of the breadth-first depth, every hop a stored edge of an allowed label.
            assert r.path[0] == start and r.path[-1] == r.target_id and len(r.path) == r.depth + 1
            for a, b, step in zip(r.path, r.path[1:], r.steps):
                assert (step.from_id, step.to_id) == (a, b)
                assert (b, step.label) in adjacency[a]
                assert labels is None or step.label in labels


# ---- reachable / reachable_detailed / query_subgraph -------------------------------------


def test_defaults_give_direct_successors_by_id(open_db):
    db = make(open_db, [1, 2, 3, 4, 5], [(1, 4, "r", 1.0), (1, 2, "r", 1.0), (2, 3, "r", 1.0), (5, 1, "r", 1.0)])
    results = db.reachable(1)
    assert all(isinstance(r, ReachabilityResult) for r in results)
    assert [(r.source_id, r.target_id, r.depth, r.path) for r in results] == [(1, 2, 1, [1, 2]), (1, 4, 1, [1, 4])]
    assert all(isinstance(s, ReachabilityStep) for r in results for s in r.steps)
    report = db.reachable_detailed(1)
    assert detailed_targets(report) == [2, 4]
    assert (report["visited_nodes"], report["traversed_edges"], report["peak_frontier_size"],
            report["depth_reached"], report["truncated"]) == (3, 2, 2, 1, False)
    sub = db.query_subgraph(1)
    assert [n["id"] for n in sub["nodes"]] == [1, 2, 4]
    assert sub["nodes"][1]["payload"] == {"n": 2}
    assert [(e["source_id"], e["target_id"]) for e in sub["edges"]] == [(1, 2), (1, 4)]


@pytest.mark.parametrize("method", TRAVERSALS)
@pytest.mark.parametrize("direction", ["OUTGOING", "out", "", "both "])
def test_bad_direction_is_refused_before_the_gate(open_db, method, direction):
    db = make(open_db, [1], [])
    with pytest.raises(ValueError, match=exact(DIRECTION)):
        getattr(db, method)(1, direction=direction)
    db.close()
    with pytest.raises(ValueError, match=exact(DIRECTION)):
        getattr(db, method)(1, direction=direction)
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        getattr(db, method)(1)


@pytest.mark.parametrize("method", TRAVERSALS)
@pytest.mark.parametrize("kwargs,message", [
    ({"id": 99}, "节点不存在 (Node not found): 99"),
    ({"id": 0}, "节点不存在 (Node not found): 0"),
    ({"id": 99, "max_depth": 0}, "节点不存在 (Node not found): 99"),
    ({"id": 1, "max_depth": 0}, DEPTH_ORDER),
    ({"id": 1, "max_depth": 0, "max_edges": 0}, DEPTH_ORDER),
    ({"id": 1, "max_edges": 0}, ZERO_BUDGET),
    ({"id": 1, "max_results": 0}, ZERO_BUDGET),
    ({"id": 1, "max_visited_nodes": 0}, ZERO_BUDGET),
])
def test_runtime_errors(open_db, method, kwargs, message):
    db = make(open_db, [1, 2], [(1, 2, "r", 1.0)])
    with pytest.raises(RuntimeError, match=exact(message)):
        getattr(db, method)(**kwargs)


@pytest.mark.parametrize("method", TRAVERSALS + ["neighbors"])
@pytest.mark.parametrize("kwargs,exc,prefix", [
    ({"id": -1}, OverflowError, ""),
    ({"id": 2**64}, OverflowError, ""),
    ({"id": "1"}, TypeError, "argument 'id': "),
    ({"id": 1, "labels": "a"}, TypeError, "argument 'labels': "),
    ({"id": 1, "labels": ["a", 3]}, TypeError, "argument 'labels': "),
    ({"id": 1, "labels": "a", "max_edges": -1}, TypeError, "argument 'labels': "),  # signature order
])
def test_argument_failures(open_db, method, kwargs, exc, prefix):
    db = make(open_db, [1], [])
    if method == "neighbors":
        kwargs = {k: v for k, v in kwargs.items() if k in ("id", "labels")}
    with pytest.raises(exc) as info:
        getattr(db, method)(**kwargs)
    assert str(info.value).startswith(prefix)


@pytest.mark.parametrize("method", TRAVERSALS[:2])
def test_direction_argument_must_be_str(open_db, method):
    db = make(open_db, [1], [])
    with pytest.raises(TypeError, match="^argument 'direction': "):
        getattr(db, method)(1, direction=2)


def test_min_depth_zero_puts_the_start_first(open_db):
    db = make(open_db, [1, 2], [(1, 2, "r", 1.0)])
    results = db.reachable(1, 0, 1)
    assert [(r.target_id, r.depth, r.path, r.steps) for r in results][0] == (1, 0, [1], [])
    assert targets(results) == [1, 2]
    assert targets(db.reachable(1, 0, 0)) == [1]
    assert db.reachable_detailed(1, 0, 0)["traversed_edges"] == 0
    sub = db.query_subgraph(1, 0, 0)
    assert ([n["id"] for n in sub["nodes"]], sub["edges"]) == ([1], [])
    # min_depth 0 gives the same subgraph as min_depth 1 when nothing runs out.
    assert db.query_subgraph(1, 0, 1)["edges"] == db.query_subgraph(1, 1, 1)["edges"]


def test_empty_label_list_reaches_nothing(open_db):
    db = make(open_db, [1, 2], [(1, 2, "r", 1.0)])
    assert db.reachable(1, labels=[]) == []
    report = db.reachable_detailed(1, labels=[])
    assert (report["results"], report["truncated"], report["visited_nodes"]) == ([], False, 1)
    sub = db.query_subgraph(1, labels=[])
    assert (sub["nodes"], sub["edges"], sub["visited_nodes"], sub["traversed_edges"], sub["truncated"]) == (
        [{"id": 1, "payload": {"n": 1}}], [], 1, 0, False)


def test_truncation_is_silent_in_reachable_and_reported_elsewhere(open_db):
    db = make(open_db, [1, 2, 3, 4], [(1, 2, "r", 1.0), (1, 3, "r", 1.0), (1, 4, "r", 1.0)])
    assert targets(db.reachable(1, max_results=1)) == [2]
    report = db.reachable_detailed(1, max_results=1)
    assert (detailed_targets(report), report["truncated"]) == ([2], True)
    assert db.query_subgraph(1, max_edges=2)["truncated"] is True


def test_twenty_thousand_successors_truncate_without_error(open_db):
    n = 20000
    db = open_db(dim=1, sync_mode="off")
    db.batch_insert_with_ids(list(range(1, n + 2)), [[0.0]] * (n + 1), [None] * (n + 1))
    with db.transaction() as t:
        for i in range(2, n + 2):
            t.link(1, i)
    results = db.reachable(1)
    assert 0 < len(results) < n
    report = db.reachable_detailed(1)
    assert report["truncated"] is True and len(report["results"]) == len(results)
    sub = db.query_subgraph(1)
    assert sub["truncated"] is True and len(sub["nodes"]) == len(results) + 1


def test_incoming_steps(open_db):
    db = make(open_db, [5, 7], [(7, 5, "r", 1.0)])
    [result] = db.reachable(5, direction="incoming")
    assert (result.steps[0].from_id, result.steps[0].to_id) == (5, 7)
    step = db.reachable_detailed(5, direction="incoming")["results"][0]["steps"][0]
    assert (step["from"], step["to"], step["edge_source"], step["edge_target"]) == (5, 7, 7, 5)
    [edge] = db.query_subgraph(5, direction="incoming")["edges"]
    assert (edge["source_id"], edge["target_id"]) == (7, 5)


@pytest.mark.parametrize("weight,rounded,exact_value", [
    (0.1, 0.1, 0.10000000149011612),
    (2.5, 2.5, 2.5),
])
def test_weights(open_db, weight, rounded, exact_value):
    db = make(open_db, [1, 2], [(1, 2, "r", weight)])
    assert db.reachable(1)[0].steps[0].weight == rounded
    assert db.reachable_detailed(1)["results"][0]["steps"][0]["weight"] == exact_value
    assert db.query_subgraph(1)["edges"][0]["weight"] == exact_value


def test_metadata_and_big_ids(open_db):
    big = 2**63 + 5
    db = make(open_db, [1, big], [(1, big, "r", 1.0)])
    db.upsert_edge(big, 1, "m", 1.0, {"b": [1, 2], "a": None})
    [r] = db.reachable(1)
    assert r.steps[0].metadata is None
    assert r.target_id == big and isinstance(r.target_id, int)
    detailed = db.reachable_detailed(1)["results"][0]
    assert detailed["target_id"] == float(big) and isinstance(detailed["target_id"], float)
    [back] = db.reachable(big, labels=["m"])
    assert back.steps[0].metadata == {"a": None, "b": [1, 2]}
    assert list(back.steps[0].metadata) == ["a", "b"]


def test_key_orders(open_db):
    db = make(open_db, [1, 2], [(1, 2, "r", 1.0)])
    report = db.reachable_detailed(1)
    assert list(report) == ["depth_reached", "peak_frontier_size", "results", "traversed_edges", "truncated",
                            "visited_nodes"]
    assert list(report["results"][0]) == ["depth", "path", "source_id", "steps", "target_id"]
    assert list(report["results"][0]["steps"][0]) == ["edge_source", "edge_target", "from", "label", "metadata",
                                                      "to", "weight"]
    sub = db.query_subgraph(1)
    assert list(sub) == ["edges", "nodes", "traversed_edges", "truncated", "visited_nodes"]
    assert list(sub["nodes"][0]) == ["id", "payload"]
    assert list(sub["edges"][0]) == ["label", "metadata", "source_id", "target_id", "weight"]


@pytest.mark.parametrize("edges,kwargs,nodes,edge_keys", [
    # Two edges to one successor: the smaller label is the hop kept.
    ([(5, 7, "b", 1.0), (5, 7, "a", 1.0)], {}, [5, 7], [(5, 7, "a")]),
    ([(5, 7, "a", 1.0), (5, 9, "b", 1.0)], {"labels": ["a"]}, [5, 7], [(5, 7, "a")]),
    ([(5, 7, "a", 1.0)], {"labels": ["A"]}, [5], []),
    # Depth-1 nodes on the way are listed; a depth-1 node without successor is not.
    ([(5, 7, "r", 1.0), (7, 8, "r", 1.0), (5, 9, "r", 1.0)], {"min_depth": 2, "max_depth": 2}, [5, 7, 8],
     [(5, 7, "r"), (7, 8, "r")]),
    # Both directions over 5 -> 7 and 7 -> 5: 7 once, by the hop whose stored source sorts first.
    ([(5, 7, "r", 1.0), (7, 5, "r", 1.0)], {"direction": "both"}, [5, 7], [(5, 7, "r")]),
    ([(5, 7, "b", 1.0), (7, 5, "a", 1.0)], {"direction": "both"}, [5, 7], [(7, 5, "a")]),
    ([(5, 5, "r", 1.0), (5, 7, "r", 1.0)], {}, [5, 7], [(5, 7, "r")]),  # no self-loop
    ([(5, 9, "x", 1.0), (5, 7, "y", 1.0)], {}, [5, 7, 9], [(5, 7, "y"), (5, 9, "x")]),
    # An edge shared by several results' paths is listed once.
    ([(5, 7, "r", 1.0), (7, 8, "r", 1.0), (7, 9, "r", 1.0)], {"max_depth": 2}, [5, 7, 8, 9],
     [(5, 7, "r"), (7, 8, "r"), (7, 9, "r")]),
])
def test_query_subgraph_cases(open_db, edges, kwargs, nodes, edge_keys):
    db = make(open_db, [5, 7, 8, 9], edges)
    sub = db.query_subgraph(5, **kwargs)
    assert [n["id"] for n in sub["nodes"]] == nodes
    assert [(e["source_id"], e["target_id"], e["label"]) for e in sub["edges"]] == edge_keys
    assert all(e["metadata"] is None for e in sub["edges"])


# ---- persistence and concurrency ----------------------------------------------------


def answers(db):
    return (
        db.neighbors(1, 3),
        [(r.target_id, r.path, [(s.from_id, s.to_id, s.label, s.weight, s.metadata) for s in r.steps])
         for r in db.reachable(1, 1, 3, direction="both")],
        db.reachable_detailed(4, 0, 2, direction="incoming"),
        db.query_subgraph(1, 1, 3, ["a", "b"]),
    )


def test_same_answers_after_reopening_in_every_mode(path):
    db = ZorvaneDB(path, dim=1)
    for i in range(1, 8):
        db.insert_with_id(i, [0.0], {"i": i})
    for src, dst, label, weight in [(1, 2, "a", 0.5), (2, 3, "b", 0.25), (3, 4, "a", 1.0), (1, 5, "c", 2.0),
                                    (5, 4, "b", 1.0), (6, 1, "a", 1.0), (4, 4, "a", 1.0), (1, 2, "b", 3.0)]:
        db.link(src, dst, label, weight)
    db.upsert_edge(7, 4, "a", 1.5, {"k": "v"})
    before = answers(db)
    db.flush()
    assert answers(db) == before
    db.close()
    with ZorvaneDB(path, dim=1) as rw:
        assert answers(rw) == before
        rw.publish_generation_manifest("g1")
    with ZorvaneDB(path, dim=1, access_mode="read_only") as ro:
        assert answers(ro) == before
    with ZorvaneDB(path, dim=1, access_mode="immutable") as frozen:
        assert answers(frozen) == before


def test_reachable_from_eight_threads_on_a_read_only_handle(path):
    with ZorvaneDB(path, dim=1) as w:
        for i in range(1, 201):
            w.insert_with_id(i, [0.0], None)
        for i in range(1, 200):
            w.link(i, i + 1)
            w.link(i, (i * 7) % 200 + 1, "skip")
    db = ZorvaneDB(path, dim=1, access_mode="read_only")
    expected = [(r.target_id, r.path) for r in db.reachable(1, 1, 6)]
    failures = []

    def worker():
        for _ in range(20):
            got = [(r.target_id, r.path) for r in db.reachable(1, 1, 6)]
            if got != expected:
                failures.append(got)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    db.close()
    assert failures == []
    assert len(expected) > 20
