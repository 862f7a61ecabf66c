#!/usr/bin/env python3
"""SEARCH VECTOR statements beside numpy + networkx, with the QuIVer route's recall.

Rows (ratios are peer time / ours: above 1 means ZorvaneDB is faster):
  (expand) SEARCH VECTOR [q] TOP 10 EXPAND [:L*1..2] RETURN * over --vectors
           x 128 seeded clustered Gaussian f32 vectors (the read benchmark's
           data) on the traversal benchmark's Chung-Lu graph (--vectors
           nodes, --edges edges, exponent 2.1), run in C++ (zql_read_bench:
           parsing and execute_zql_query, no row cap), against numpy (exact
           cosine top 10: one matrix product and argpartition) plus networkx
           (breadth-first to depth 2 from each hit, the hits included);
  (digits) the same statement on scikit-learn's digits (1,797 x 64) whose
           edges are a numpy 10-nearest-neighbour graph (cosine, each digit
           to its 10 nearest others), each digit's own vector as the query;
  (quiver) through Python: the pipeline form SEARCH VECTOR [q] TOP 10 WITH _
           AS h RETURN h on the first data with a QuIVer index, the plan's
           first operator (EXPLAIN), its recall@10 against the exact top 10,
           and its time against the same statement without the index (the
           exact scan) and against search_exact.
Checked before a time is printed: the reached node sets equal the peers'
(a hit set may differ from numpy's only by nodes whose scores lie within
1e-6 of the tenth's, which float32 and float64 sums may order differently).

Usage: zql_search.py [path/to/zql_read_bench] [--vectors N] [--edges M]
                     [--queries Q] [--reps R] [--seed S] [--only expand,digits,quiver]
Needs the peers of bench/requirements.txt (make bench-setup) and the module
on PYTHONPATH (build/) for the quiver row.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

try:
    import networkx as nx
    from sklearn.datasets import load_digits
except ImportError as e:  # pragma: no cover
    sys.exit(f"missing peer ({e.name}); run `make bench-setup` first")

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import clustered_vectors, find_binary  # noqa: E402
from graph_vs_peers import chung_lu  # noqa: E402

DIM = 128
TOP = 10
TIE = 1e-6


def fail(what):
    sys.exit(f"result mismatch: {what}")


def vector_text(q):
    return "[" + ", ".join(f"{x:.9g}" for x in q) + "]"


def run_bench(binary, work, script):
    path = work / "script.txt"
    path.write_text("\n".join(script) + "\n")
    done = subprocess.run([str(binary), str(path)], capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(done.stderr.strip() or f"{binary.name} failed ({done.returncode})")
    return {r["name"]: r for r in map(json.loads, done.stdout.splitlines())}


def report(lines, name, ours, peers):
    cells = [f"{name:<40} {ours * 1e3:10.3f} ms"]
    for peer, t in peers:
        cells.append(f"{peer} {t * 1e3:10.3f} ms ratio {t / ours:7.2f}")
    line = "   ".join(cells)
    lines.append(line)
    print(line, flush=True)


def numpy_top(unit32, q, k):
    """The exact cosine top k as a user writes it in numpy: ids (0-based)."""
    scores = unit32 @ (q / np.linalg.norm(q))
    part = np.argpartition(-scores, k)[:k]
    return part[np.argsort(-scores[part], kind="stable")].tolist()


def same_hits(ours, theirs, scores64, what):
    """Hit sets equal up to near-ties at the cut (scores64: exact float64 cosines)."""
    if set(ours) == set(theirs):
        return
    cut = min(scores64[i] for i in theirs)
    if max(abs(scores64[i] - cut) for i in set(ours) ^ set(theirs)) > TIE:
        fail(f"{what}: hits {sorted(ours)} != {sorted(theirs)}")


def two_hops(graph, hits):
    reached = set(hits)
    for h in hits:
        reached.update(nx.single_source_shortest_path_length(graph, h, cutoff=2))
    return reached


def expand_row(binary, work, lines, name, vectors, queries, edges, reps):
    """ours: SEARCH ... EXPAND in C++; peers: numpy top 10 + networkx two hops."""
    n = len(vectors)
    vectors.tofile(work / "vectors.f32")
    (work / "nodes.jsonl").write_text("".join(f'{{"i":{i}}}\n' for i in range(n)))
    (work / "edges.txt").write_text("".join(f"{a} {b}\n" for a, b in edges))
    (work / "statements.txt").write_text("".join(
        f"SEARCH VECTOR {vector_text(q)} TOP {TOP} EXPAND [:L*1..2] RETURN *\n" for q in queries))
    (work / "hits.txt").write_text("".join(f"SEARCH VECTOR {vector_text(q)} TOP {TOP} RETURN _.i\n" for q in queries))
    script = [f"store {vectors.shape[1]}", f"vectors {work / 'vectors.f32'}", f"nodes {work / 'nodes.jsonl'}",
              f"edges {work / 'edges.txt'}", f"group {name}_hits 1 {work / 'hits.txt'}",
              f"group {name} {reps} {work / 'statements.txt'}"]
    ours = run_bench(binary, work, script)

    graph = nx.DiGraph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from(edges)
    unit64 = vectors.astype(np.float64)
    unit64 /= np.where(np.linalg.norm(unit64, axis=1) == 0, 1, np.linalg.norm(unit64, axis=1))[:, None]
    unit32 = unit64.astype(np.float32)
    times = []
    for rep in range(reps):
        total = 0.0
        for qi, q in enumerate(queries):
            t0 = time.perf_counter()
            hits = numpy_top(unit32, q, TOP)
            reached = two_hops(graph, hits)
            total += time.perf_counter() - t0
            if rep == 0:
                scores64 = unit64 @ (q.astype(np.float64) / np.linalg.norm(q))
                our_hits = [int(x) for x in ours[f"{name}_hits"]["checks"][qi][2]]
                same_hits(our_hits, hits, scores64, f"{name} query {qi}")
                if set(our_hits) == set(hits):
                    check = ours[name]["checks"][qi]
                    if check[0] != len(reached):
                        fail(f"{name} query {qi}: {check[0]} rows, networkx reached {len(reached)}")
                    shown = {int(x) - 1 for x in check[2]}
                    if not shown <= reached:
                        fail(f"{name} query {qi}: rows outside networkx's two hops")
        times.append(total)
    rows = sum(c[0] for c in ours[name]["checks"])
    report(lines, f"{name} top{TOP}+expand*1..2 x{len(queries)} ({rows} rows)",
           statistics.median(ours[name]["times"]), [("numpy+networkx", statistics.median(times))])


def quiver_row(work, lines, vectors, queries):
    try:
        import zorvanedb
    except ImportError:
        sys.exit("the quiver row needs the module: PYTHONPATH=build")
    n = len(vectors)
    db = zorvanedb.ZorvaneDB(str(work / "quiver.zdb"), dim=DIM, auto_build_quiver=True)
    for start in range(0, n, 10_000):
        chunk = vectors[start:start + 10_000]
        db.batch_insert_with_ids(list(range(start + 1, start + len(chunk) + 1)), list(chunk),
                                 [{"i": start + j} for j in range(len(chunk))])
    db.flush()
    db.search(queries[0].tolist(), top_k=TOP)  # builds the index (ZQL reads never build one)
    texts = [f"SEARCH VECTOR {vector_text(q)} TOP {TOP} WITH _ AS h RETURN h" for q in queries]
    plan = db.zql("EXPLAIN " + texts[0])[0].row["plan"]["payload"]["pipeline_stages"][0]["operator"]
    lists = [q.tolist() for q in queries]

    def ids(rows):
        return [next(iter(r.row.values()))["id"] for r in rows]

    q_t, e_t, recall = [], [], []
    for text, q in zip(texts, lists):
        t0 = time.perf_counter()
        got = ids(db.zql(text))
        q_t.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        exact = [h.id for h in db.search_exact(q, top_k=TOP)]
        e_t.append(time.perf_counter() - t0)
        recall.append(len(set(got) & set(exact)) / TOP)
    db.set_auto_build_quiver(False)
    db.close()
    # The same statements on a store without the index: the exact scan.
    plain = zorvanedb.ZorvaneDB(str(work / "plain.zdb"), dim=DIM, auto_build_quiver=False)
    for start in range(0, n, 10_000):
        chunk = vectors[start:start + 10_000]
        plain.batch_insert_with_ids(list(range(start + 1, start + len(chunk) + 1)), list(chunk),
                                    [{"i": start + j} for j in range(len(chunk))])
    x_t = []
    for text, q in zip(texts, lists):
        t0 = time.perf_counter()
        got = ids(plain.zql(text))
        x_t.append(time.perf_counter() - t0)
        if got != [h.id for h in plain.search_exact(q, top_k=TOP)]:
            fail("pipeline form without an index differs from search_exact")
    plain.close()
    print(f"    quiver: first operator {plan}, recall@{TOP} {statistics.mean(recall):.3f} "
          f"(min {min(recall):.1f}) over {len(queries)} queries", flush=True)
    report(lines, f"quiver pipeline top{TOP} (median)", statistics.median(q_t),
           [("same without index", statistics.median(x_t)), ("search_exact", statistics.median(e_t))])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--vectors", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=100)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--only", default="expand,digits,quiver")
    args = ap.parse_args()
    binary = find_binary(args.binary, "zql_read_bench")
    sections = args.only.split(",")
    work = Path(tempfile.mkdtemp(prefix="zql-search-", dir=os.environ.get("ZORVANEDB_BENCH_DIR") or None))
    lines = []
    print(f"load: {os.getloadavg()}", flush=True)
    try:
        vectors, queries = clustered_vectors(args.vectors, args.queries, DIM, args.seed)
        if "expand" in sections:
            print(f"expand: {args.vectors} x {DIM} vectors, Chung-Lu {args.edges} edges", flush=True)
            edges = chung_lu(args.vectors, args.edges, 2.1, args.seed)
            expand_row(binary, work, lines, "clustered", vectors, queries, edges, args.reps)
        if "digits" in sections:
            digits = load_digits().data.astype(np.float32)
            unit = digits / np.linalg.norm(digits, axis=1)[:, None]
            sims = unit @ unit.T
            np.fill_diagonal(sims, -np.inf)
            near = np.argsort(-sims, axis=1, kind="stable")[:, :10]
            edges = [(a, int(b)) for a in range(len(digits)) for b in near[a]]
            picks = np.random.default_rng(args.seed).choice(len(digits), size=min(args.queries, len(digits)),
                                                            replace=False)
            expand_row(binary, work, lines, "digits", digits, digits[picks], edges, args.reps)
        if "quiver" in sections:
            quiver_row(work, lines, vectors, queries)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load: {os.getloadavg()}", flush=True)


if __name__ == "__main__":
    main()
