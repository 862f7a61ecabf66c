"""`reachable` against a breadth-first reference written here, field by field.

The results of one call share the search's parent links, so the reference
checks every field of every result and step (not only the targets), the
results' independence from each other, from the returned list and from the
database, and agreement with `reachable_detailed` when budgets cut a search.
"""

import collections
import gc
import random
import struct

import pytest

NO_BUDGET = dict(max_visited_nodes=10**6, max_results=10**6, max_edges=10**6)
DIRECTIONS = ["outgoing", "incoming", "both"]


def as_python_weight(weight):
    # Stored as a 32-bit float, shown rounded to six decimals.
    stored = struct.unpack("f", struct.pack("f", weight))[0]
    return round(stored * 1e6) / 1e6


def random_graph(open_db, seed):
    """A database with self-loops, parallel edges of several labels, edges in
    both directions between a pair, metadata on some edges and ids around
    2**63; with its edges as {(src, dst, label): (weight, metadata)}."""
    rng = random.Random(seed)
    db = open_db(dim=1, sync_mode="off")
    ids = rng.sample(range(1, 400), 40) + [2**63 - 1, 2**63 + 7]
    for i in ids:
        db.insert_with_id(i, [0.0], None)
    edges = {}
    for _ in range(140):
        a, b = rng.choice(ids), rng.choice(ids)
        if rng.random() < 0.08:
            b = a
        for label in rng.sample(["a", "b", "ab", "B"], rng.randint(1, 2)):
            weight = rng.choice([1.0, 0.5, 0.1, 2.25, 0.3])
            metadata = rng.choice([None, None, {"k": rng.randint(0, 9)}, [1, "x"]])
            db.upsert_edge(a, b, label, weight, metadata)
            edges[(a, b, label)] = (weight, metadata)
    return db, ids, edges


def reference(edges, start, min_depth, max_depth, labels, direction):
    """Breadth first; each node recorded once, by the first hop that reaches
    it, a node's hops taken in order of (neighbour, label bytes, stored
    source, stored target). Results by (depth, target)."""
    hops = collections.defaultdict(list)
    for (a, b, label), (weight, metadata) in edges.items():
        if labels is not None and label not in labels:
            continue
        if direction != "incoming":
            hops[a].append((b, label.encode(), a, b, label, weight, metadata))
        if direction != "outgoing":
            hops[b].append((a, label.encode(), a, b, label, weight, metadata))
    parent = {start: None}
    depth = {start: 0}
    queue = collections.deque([start])
    while queue:
        n = queue.popleft()
        if depth[n] >= max_depth:
            continue
        for to, _, _, _, label, weight, metadata in sorted(hops[n], key=lambda h: h[:4]):
            if to not in depth:
                depth[to] = depth[n] + 1
                parent[to] = (n, label, weight, metadata)
                queue.append(to)
    results = []
    for node in sorted((v for v in depth if depth[v] >= min_depth), key=lambda v: (depth[v], v)):
        path, steps, at = [node], [], node
        while parent[at] is not None:
            prev, label, weight, metadata = parent[at]
            steps.append((prev, at, label, as_python_weight(weight), metadata))
            path.append(prev)
            at = prev
        results.append((start, node, depth[node], path[::-1], steps[::-1]))
    return results


def fields(result):
    return (result.source_id, result.target_id, result.depth, result.path,
            [(s.from_id, s.to_id, s.label, s.weight, s.metadata) for s in result.steps])


def json_id(node_id):
    # The dict form gives ids above 2**63 - 1 as floats.
    return float(node_id) if node_id > 2**63 - 1 else node_id


def fields_as_json(result):
    source, target, depth, path, steps = fields(result)
    return (json_id(source), json_id(target), depth, [json_id(i) for i in path],
            [(json_id(a), json_id(b), label, weight, metadata) for a, b, label, weight, metadata in steps])


def detailed_fields(result):
    return (result["source_id"], result["target_id"], result["depth"], result["path"],
            [(s["from"], s["to"], s["label"], as_python_weight(s["weight"]), s["metadata"])
             for s in result["steps"]])


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_every_field_matches_the_reference(open_db, seed):
    db, ids, edges = random_graph(open_db, seed)
    rng = random.Random(seed * 7)
    for _ in range(40):
        start = rng.choice(ids)
        min_depth = rng.randint(0, 2)
        max_depth = rng.randint(min_depth, 4)
        labels = rng.choice([None, [], ["a"], ["b", "ab"], ["B", "a", "zz"]])
        direction = rng.choice(DIRECTIONS)
        expected = reference(edges, start, min_depth, max_depth, labels, direction)
        got = db.reachable(start, min_depth, max_depth, labels, direction, **NO_BUDGET)
        assert [fields(r) for r in got] == expected, (start, min_depth, max_depth, labels, direction)
        # A second read of a result gives equal lists and values again.
        assert [fields(r) for r in got] == expected


def test_budget_cut_searches_agree_with_reachable_detailed(open_db):
    db, ids, edges = random_graph(open_db, 9)
    rng = random.Random(10)
    cut = 0
    for _ in range(60):
        args = (rng.choice(ids), rng.randint(0, 1), rng.randint(1, 4), rng.choice([None, ["a", "b"]]),
                rng.choice(DIRECTIONS), rng.randint(1, 30), rng.randint(1, 20), rng.randint(1, 60))
        got = db.reachable(*args)
        detailed = db.reachable_detailed(*args)
        assert [fields_as_json(r) for r in got] == [detailed_fields(r) for r in detailed["results"]], args
        cut += detailed["truncated"]
    assert cut > 0


def test_results_outlive_the_list_their_siblings_and_the_database(open_db):
    db, ids, edges = random_graph(open_db, 4)
    start = max(ids, key=lambda i: len(reference(edges, i, 1, 3, None, "both")))
    expected = reference(edges, start, 1, 3, None, "both")
    assert len(expected) > 3
    results = db.reachable(start, 1, 3, None, "both", **NO_BUDGET)
    kept = [results[0], results[len(results) // 2], results[-1]]
    del results
    gc.collect()
    db.close()
    for r in kept:
        assert r.path is not r.path
        assert fields(r) in expected
    del kept[1:]
    gc.collect()
    assert fields(kept[0]) == expected[0]


def test_each_result_holds_its_own_metadata_objects(open_db):
    db = open_db(dim=1)
    for i in (1, 2, 3, 4):
        db.insert_with_id(i, [0.0], None)
    db.upsert_edge(1, 2, "r", 1.0, {"shared": [1]})
    db.upsert_edge(2, 3, "r", 1.0, None)
    db.upsert_edge(2, 4, "r", 1.0, {"own": 4})
    first, second, third = db.reachable(1, 1, 2)
    assert [r.target_id for r in (first, second, third)] == [2, 3, 4]
    assert [s.metadata for s in third.steps] == [{"shared": [1]}, {"own": 4}]
    assert [s.metadata for s in second.steps] == [{"shared": [1]}, None]
    # Held: the same object on every read of one result ...
    assert second.steps[0].metadata is second.steps[0].metadata
    # ... but never shared between results, though their paths share the hop.
    assert second.steps[0].metadata is not third.steps[0].metadata
    second.steps[0].metadata["shared"].append(2)
    assert third.steps[0].metadata == {"shared": [1]}
    assert first.steps[0].metadata == {"shared": [1]}


def two_level_fan(open_db):
    """Node 1 -> 2..101, each of those -> 100 children of its own: 10,100
    nodes within two hops, more than the default 10,000 results; a few
    edges carry metadata."""
    db = open_db(dim=1, sync_mode="off")
    children = {a: range(102 + (a - 2) * 100, 102 + (a - 1) * 100) for a in range(2, 102)}
    last = 101 + 100 * 100
    db.batch_insert_with_ids(list(range(1, last + 1)), [[0.0]] * last, [None] * last)
    edges = {}
    with db.transaction() as t:
        for a in range(2, 102):
            t.link(1, a)
            edges[(1, a, "related")] = (1.0, None)
            for b in children[a]:
                t.link(a, b)
                edges[(a, b, "related")] = (1.0, None)
    for a, b in [(1, 7), (7, 702), (101, last)]:
        db.upsert_edge(a, b, "related", 0.5, {"edge": [a, b]})
        edges[(a, b, "related")] = (0.5, {"edge": [a, b]})
    return db, edges


def test_capped_results_stay_whole_whichever_are_released_first(open_db):
    db, edges = two_level_fan(open_db)
    expected = reference(edges, 1, 1, 2, None, "outgoing")[:10000]
    # The default max_results cut (the visit budget, which counts the start,
    # is raised so that it does not cut first).
    results = db.reachable(1, 1, 2, max_visited_nodes=10**6)
    assert type(results) is list and len(results) == 10000
    assert [fields(r) for r in results] == expected
    rng = random.Random(5)
    kept = {i: results[i] for i in sorted(rng.sample(range(10000), 300) + [0, 5, 9999])}
    # The list goes, then the results in an order unrelated to theirs, some
    # between writes and after the database is closed.
    results.sort(key=lambda r: -r.target_id)
    del results
    gc.collect()
    db.link(2, 1)
    db.delete(702)
    order = list(kept)
    rng.shuffle(order)
    for n, i in enumerate(order):
        r = kept.pop(i)
        assert fields(r) == expected[i]
        assert r.path == r.path and r.path is not r.path
        del r
        if n == len(order) // 2:
            db.close()
            gc.collect()
        for j in list(kept)[:3]:
            assert fields(kept[j]) == expected[j]


def test_results_let_go_of_their_class_and_metadata(open_db):
    import sys

    from zorvanedb import ReachabilityResult

    db, edges = two_level_fan(open_db)
    base = sys.getrefcount(ReachabilityResult)
    results = db.reachable(1, 1, 2)
    assert sys.getrefcount(ReachabilityResult) == base + len(results)
    metadata = results[5].steps[0].metadata
    assert metadata == {"edge": [1, 7]}
    held = sys.getrefcount(metadata)
    one = results[5]
    del results
    assert sys.getrefcount(ReachabilityResult) == base + 1
    assert sys.getrefcount(metadata) == held
    del one
    assert sys.getrefcount(ReachabilityResult) == base
    assert sys.getrefcount(metadata) == held - 1
    assert db.reachable(1, 1, 2, labels=["none"]) == []
    assert sys.getrefcount(ReachabilityResult) == base
