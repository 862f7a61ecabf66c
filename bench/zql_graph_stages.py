#!/usr/bin/env python3
"""Weighted and shortest path pipeline stages beside networkx, igraph and their bare kernels.

Data: a seeded random directed graph of 3,000 nodes and 9,000 distinct edges
(no self loops), each weighted uniformly in [0.1, 10) and rounded to f32;
20 queries of one source and 10 targets each (fixed seed). ZorvaneDB runs in
the C++ benchmark zql_graph_stages_bench (the stages at one thread, on the
calling thread as they always run).

Rows, each a median over the queries:
  (b) weighted_paths: the "weighted_dijkstra" stage from the source to the
      10 targets, against networkx
      single_source_dijkstra and igraph distances(weights=..., mode="out");
      shortest_paths: the "batch_shortest_paths" stage, against networkx
      single_source_shortest_path_length and igraph distances(mode="out");
      scc, k_core, triangle_count: the subset algorithm stage over every
      node of the graph (induced), against networkx
      strongly_connected_components, core_number and triangles (the last two
      on the undirected simple graph, built before timing) and igraph
      connected_components(mode="strong"), coreness() and
      transitivity_local_undirected() (on the undirected simplified copy,
      built before timing; triangles = coefficient x d(d-1)/2);
  (c) each stage against the bare kernel calls it makes on the same input
      (alternating runs, one row at a time, median of 6 each; 24 for the
      whole-graph rows).
Every timed run follows an untimed run of the same call; only the call is
timed (inputs are made before the clock starts). The stages keep their
whole-graph workspace between calls on an unchanged graph, and the kernel
rows take it the same way, so both sides of a (c) row pay alike for it.
Checked before any time is printed: equal reachability and distances
(weighted within 1e-5 relative, as the stage reports f32) and hop counts;
equal partitions (component of every node), core numbers and triangle
counts.
Ratios are peer (or kernel) time / ours: above 1 means ZorvaneDB is faster.

Usage: zql_graph_stages.py [path/to/zql_graph_stages_bench] [--seed X] [--write-data DIR]
Needs the peers of bench/requirements.txt (make bench-setup).
"""

import argparse
import json
import math
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

try:
    import igraph
    import networkx as nx
except ImportError as e:  # pragma: no cover
    sys.exit(f"missing peer ({e.name}); run `make bench-setup` first")

NODES = 3000
EDGES = 9000
QUERIES = 20
TARGETS = 10


def find_binary(given):
    if given:
        return Path(given)
    here = Path(__file__).resolve().parent.parent
    for candidate in (here / "build" / "bench" / "zql_graph_stages_bench",):
        if candidate.exists():
            return candidate
    sys.exit("zql_graph_stages_bench not found; build first (make build)")


def timed(fn, *args):
    t0 = time.perf_counter()
    out = fn(*args)
    return time.perf_counter() - t0, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--write-data", metavar="DIR",
                    help="only write the C++ bench's input files to DIR (for profiling it alone) and stop")
    args = ap.parse_args()
    binary = None if args.write_data else find_binary(args.binary)

    rng = random.Random(args.seed)
    pairs = set()
    while len(pairs) < EDGES:
        a, b = rng.randrange(NODES), rng.randrange(NODES)
        if a != b:
            pairs.add((a, b))
    edges = sorted(pairs)
    weights = [float(np.float32(rng.uniform(0.1, 10.0))) for _ in edges]
    queries = [(rng.randrange(NODES), [rng.randrange(NODES) for _ in range(TARGETS)]) for _ in range(QUERIES)]

    work = Path(args.write_data) if args.write_data else Path(tempfile.mkdtemp(prefix="zql-graph-stages-"))
    work.mkdir(parents=True, exist_ok=True)
    (work / "edges.txt").write_text(f"{NODES} {EDGES}\n" +
                                    "".join(f"{a} {b} {w!r}\n" for (a, b), w in zip(edges, weights)))
    (work / "queries.txt").write_text("".join(f"{s} " + " ".join(map(str, t)) + "\n" for s, t in queries))
    if args.write_data:
        print(f"input files written to {work}")
        return
    print(f"graph: {NODES} nodes, {EDGES} edges, seed {args.seed}; {QUERIES} queries of {TARGETS} targets",
          flush=True)
    cpp = json.loads(subprocess.run([str(binary), str(work)], check=True, capture_output=True, text=True).stdout)
    shutil.rmtree(work, ignore_errors=True)

    g = nx.DiGraph()
    g.add_nodes_from(range(NODES))
    for (a, b), w in zip(edges, weights):
        g.add_edge(a, b, weight=w)
    ig = igraph.Graph(n=NODES, edges=edges, directed=True)
    ig.es["weight"] = weights

    def fail(what):
        sys.exit(f"result mismatch: {what}")

    nx_w, ig_w, nx_s, ig_s = [], [], [], []
    for qi, (s, targets) in enumerate(queries):
        t, dist = timed(nx.single_source_dijkstra_path_length, g, s)
        nx_w.append(t)
        t, ig_dist = timed(ig.distances, s, targets, "weight", "out")
        ig_w.append(t)
        ours = cpp["weighted"]["checks"][qi]
        for i, tg in enumerate(targets):
            want = dist.get(tg)
            if (want is None) != (ours[i] is None) or (want is not None and
                                                        not math.isclose(want, ours[i], rel_tol=1e-5, abs_tol=1e-6)):
                fail(f"weighted distance {s} -> {tg}: ours {ours[i]}, networkx {want}")
            ig_val = ig_dist[0][i]
            if (want is None) != math.isinf(ig_val) or (want is not None and not math.isclose(want, ig_val, rel_tol=1e-9)):
                fail(f"weighted distance {s} -> {tg}: igraph {ig_val}, networkx {want}")
        t, hops = timed(nx.single_source_shortest_path_length, g, s)
        nx_s.append(t)
        t, ig_hops = timed(ig.distances, s, targets, None, "out")
        ig_s.append(t)
        ours = cpp["shortest"]["checks"][qi]
        for i, tg in enumerate(targets):
            want = hops.get(tg)
            if want != ours[i]:
                fail(f"hop count {s} -> {tg}: ours {ours[i]}, networkx {want}")
            if (want is None) != math.isinf(ig_hops[0][i]) or (want is not None and ig_hops[0][i] != want):
                fail(f"hop count {s} -> {tg}: igraph {ig_hops[0][i]}")

    med = statistics.median

    def report(name, ours, peers):
        cells = [f"{name:<30} {ours * 1e3:9.3f} ms"]
        for peer, t in peers:
            cells.append(f"{peer} {t * 1e3:9.3f} ms ratio {t / ours:7.2f}")
        print("   ".join(cells), flush=True)

    # Whole-graph algorithms: values first, then times (median of 5 runs).
    ug = g.to_undirected()
    ug.remove_edges_from(nx.selfloop_edges(ug))
    iu = ig.as_undirected()
    iu.simplify()

    def repeat(fn):
        times, out = [], None
        for _ in range(5):
            t, out = timed(fn)
            times.append(t)
        return med(times), out

    def nx_scc():
        return list(nx.strongly_connected_components(g))

    def ig_scc():
        return ig.connected_components(mode="strong").membership

    def ig_triangles():
        coef = iu.transitivity_local_undirected(mode="zero")
        return [round(c * d * (d - 1) / 2) for c, d in zip(coef, iu.degree())]

    algos = cpp["algorithms"]
    t_nx, comps = repeat(nx_scc)
    t_ig, member = repeat(ig_scc)
    root = [0] * NODES
    for comp in comps:
        m = min(comp)
        for v in comp:
            root[v] = m
    if algos["scc"]["checks"] != root:
        fail("scc partition vs networkx")
    first = {}
    for v, c in enumerate(member):
        first.setdefault(c, v)
    if [first[c] for c in member] != root:
        fail("scc partition of igraph vs networkx")
    peers_scc = (t_nx, t_ig)
    t_nx, core = repeat(lambda: nx.core_number(ug))
    t_ig, ig_core = repeat(lambda: iu.coreness())
    if algos["k_core"]["checks"] != [core[v] for v in range(NODES)] or ig_core != [core[v] for v in range(NODES)]:
        fail("core numbers")
    peers_core = (t_nx, t_ig)
    t_nx, tri = repeat(lambda: nx.triangles(ug))
    t_ig, ig_tri = repeat(ig_triangles)
    if algos["triangle_count"]["checks"] != [tri[v] for v in range(NODES)] or ig_tri != [tri[v] for v in range(NODES)]:
        fail("triangle counts")
    peers_tri = (t_nx, t_ig)

    w_ours, s_ours = med(cpp["weighted"]["stage"]), med(cpp["shortest"]["stage"])
    report("(b) weighted_paths t1", w_ours, [("networkx", med(nx_w)), ("igraph", med(ig_w))])
    report("(b) shortest_paths t1", s_ours, [("networkx", med(nx_s)), ("igraph", med(ig_s))])
    for name, (t_nx, t_ig) in (("scc", peers_scc), ("k_core", peers_core), ("triangle_count", peers_tri)):
        report(f"(b) {name} t1", algos[name]["stage"], [("networkx", t_nx), ("igraph", t_ig)])
    report("(c) weighted_dijkstra stage", w_ours, [("kernel", med(cpp["weighted"]["kernel"]))])
    report("(c) batch_shortest_paths stage", s_ours, [("kernel", med(cpp["shortest"]["kernel"]))])
    for name in ("scc", "k_core", "triangle_count"):
        report(f"(c) {name} stage", algos[name]["stage"], [("kernel", algos[name]["kernel"])])


if __name__ == "__main__":
    main()
