#!/usr/bin/env python3
"""Graph algorithms side by side with igraph and networkx.

Data: the traversal benchmark's directed power-law graph (Chung-Lu,
exponent 2.1, 100,000 nodes, 1,000,000 distinct edges, no self-loops, the
generator and seed of graph_vs_peers.py) with integer weights 1 to 10 (fixed
seed), and the karate club. Rows: PageRank (damping 0.85; ours 100
iterations at tolerance 1e-6, networkx tol 1e-6/n), weakly and strongly
connected components, k-core numbers, weighted shortest paths for 1,000
fixed pairs, and Leiden communities (leiden_cluster against igraph's
community_leiden with the modularity objective and networkx's
louvain_communities; modularity computed by one function for all three).

Ours includes reading the store. The kernels Python cannot reach yet run in
the C++ driver graph_kernels_bench (build/bench), at 1 thread and at all
threads; leiden_cluster runs through the Python module on a database holding
the graph. Every timed side runs --repeat times (networkx once) and keeps its
best time, so the machine's other load hits both sides alike. Ratios are peer
time / ours (above 1: ours is faster). The same run
checks the answers: PageRank within 1e-4 (L1) of networkx (igraph when
networkx is skipped), identical partitions, core numbers and distances.

Usage: graph_algorithms.py [--driver PATH] [--nodes N] [--edges M] [--repeat R] [--skip-networkx]
Peers come from bench/requirements.txt.
"""

import argparse
import gc
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import igraph as ig
import networkx as nx

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "build"))
sys.path.insert(0, str(REPO / "bench"))
import zorvanedb  # noqa: E402
from graph_vs_peers import chung_lu  # noqa: E402


def timed(fn):
    """Seconds and value of fn(), with the cyclic collector off as timeit
    keeps it, so no side pays for scanning the other side's objects."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        value = fn()
        return time.perf_counter() - start, value
    finally:
        if enabled:
            gc.enable()


def best(repeat, fn):
    """The smallest time of `repeat` runs, with the last run's value."""
    times = []
    for _ in range(repeat):
        t, value = timed(fn)
        times.append(t)
    return min(times), value


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def power_law_graph(n, m, seed):
    edges = chung_lu(n, m, 2.1, seed)  # sorted, distinct, no self-loops
    weights = random.Random(seed + 2)
    return [(a, b, weights.randint(1, 10)) for a, b in edges]


def run_driver(driver, edges_file, pairs_file, threads, out, repeat):
    """Runs the driver `repeat` times; each row keeps its best time, the
    answers are those of the last run."""
    out.mkdir(parents=True, exist_ok=True)
    timings = None
    for _ in range(repeat):
        subprocess.run([str(driver), str(edges_file), str(pairs_file), str(out), str(threads)], check=True)
        run = json.loads((out / "timings.json").read_text())
        timings = run if timings is None else {k: min(v, run[k]) if k != "pagerank_iterations" else v
                                               for k, v in timings.items()}
    return timings


def read_lines(path):
    return Path(path).read_text().split("\n")[:-1]


def load_into_db(path, n, edges):
    db = zorvanedb.ZorvaneDB(path, dim=1, sync_mode="off")
    db.batch_insert_with_ids(list(range(1, n + 1)), [[0.0]] * n, [None] * n)
    chunk = 100_000
    for start in range(0, len(edges), chunk):
        tx = db.transaction()
        for a, b, w in edges[start:start + chunk]:
            tx.link(a + 1, b + 1, "e", float(w))
        tx.commit()
    return db


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", default=str(REPO / "build" / "bench" / "graph_kernels_bench"))
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=2024, help="the graph_vs_peers.py graph seed")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-networkx", action="store_true")
    args = parser.parse_args()
    n = args.nodes
    threads = os.cpu_count() or 1
    work = Path(tempfile.mkdtemp(prefix="zorvanedb-graph-bench-"))

    edges = power_law_graph(n, args.edges, args.seed)
    rng = random.Random(99)
    pairs = [(rng.randrange(n), rng.randrange(n)) for _ in range(1000)]
    edges_file = work / "edges.txt"
    with open(edges_file, "w") as f:
        f.write(f"{n} {len(edges)}\n")
        for a, b, w in edges:
            f.write(f"{a + 1} {b + 1} {w}\n")
    pairs_file = work / "pairs.txt"
    pairs_file.write_text("".join(f"{s + 1} {t + 1}\n" for s, t in pairs))

    ours1 = run_driver(args.driver, edges_file, pairs_file, 1, work / "t1", args.repeat)
    oursn = run_driver(args.driver, edges_file, pairs_file, threads, work / "tn", args.repeat)

    pairs_only = [(a, b) for a, b, _ in edges]
    rss_before = resident_bytes()
    g = ig.Graph(n=n, edges=pairs_only, directed=True)
    ig_graph_bytes = resident_bytes() - rss_before
    g.es["weight"] = [w for _, _, w in edges]
    peers = {"igraph": {}, "networkx": {}}
    peers["igraph"]["graph"], _ = best(args.repeat, lambda: ig.Graph(n=n, edges=pairs_only, directed=True))
    peers["igraph"]["pagerank"], ig_pr = best(args.repeat, lambda: g.pagerank(directed=True, damping=0.85))
    peers["igraph"]["wcc"], ig_wcc = best(args.repeat, lambda: g.connected_components(mode="weak").membership)
    peers["igraph"]["scc"], ig_scc = best(args.repeat, lambda: g.connected_components(mode="strong").membership)
    und = g.as_undirected(mode="collapse", combine_edges="max")
    und.simplify(loops=True, multiple=False, combine_edges="max")
    peers["igraph"]["k_core"], ig_core = best(args.repeat, lambda: und.coreness())
    peers["igraph"]["paths"], ig_dist = best(args.repeat,
        lambda: [g.distances(source=s, target=t, weights="weight", mode="out")[0][0] for s, t in pairs])

    if not args.skip_networkx:
        G = nx.DiGraph()
        G.add_nodes_from(range(n))
        G.add_weighted_edges_from(edges)
        peers["networkx"]["pagerank"], nx_pr = timed(lambda: nx.pagerank(G, alpha=0.85, tol=1e-6 / n, weight=None))
        peers["networkx"]["wcc"], _ = timed(lambda: list(nx.weakly_connected_components(G)))
        peers["networkx"]["scc"], _ = timed(lambda: list(nx.strongly_connected_components(G)))
        U = nx.Graph(G.to_undirected(as_view=True))
        U.remove_edges_from(nx.selfloop_edges(U))
        peers["networkx"]["k_core"], _ = timed(lambda: nx.core_number(U))

        def nx_paths():
            out = []
            for s, t in pairs:
                try:
                    out.append(nx.dijkstra_path_length(G, s, t, weight="weight"))
                except nx.NetworkXNoPath:
                    out.append(float("inf"))
            return out
        peers["networkx"]["paths"], _ = timed(nx_paths)

    # ---- checks --------------------------------------------------------------------
    failures = []
    ours_pr = {}
    for line in read_lines(work / "t1" / "pagerank.txt"):
        node, rank = line.split()
        ours_pr[int(node) - 1] = float(rank)
    reference = nx_pr if not args.skip_networkx else dict(enumerate(ig_pr))
    l1 = sum(abs(ours_pr[i] - reference[i]) for i in range(n))
    if l1 > 1e-4:
        failures.append(f"PageRank L1 {l1:.3g} from the reference")
    for d in ("t1", "tn"):
        if (work / d / "pagerank.txt").read_text() != (work / "t1" / "pagerank.txt").read_text():
            failures.append(f"PageRank of {d} differs from the serial form")

    def partition_of(labels):
        groups = {}
        for node, label in enumerate(labels):
            groups.setdefault(label, []).append(node)
        return sorted(sorted(members) for members in groups.values())

    ours_wcc = sorted(sorted(int(x) - 1 for x in line.split()) for line in read_lines(work / "t1" / "wcc.txt"))
    if ours_wcc != partition_of(ig_wcc):
        failures.append("WCC partition differs from igraph")
    if partition_of([int(x) for x in read_lines(work / "t1" / "scc.txt")]) != partition_of(ig_scc):
        failures.append("SCC partition differs from igraph")
    if [int(x) for x in read_lines(work / "t1" / "core.txt")] != ig_core:
        failures.append("core numbers differ from igraph")
    ours_dist = [float(x) for x in read_lines(work / "t1" / "distances.txt")]
    if [d if d >= 0 else float("inf") for d in ours_dist] != [float(d) for d in ig_dist]:
        failures.append("distances differ from igraph")

    # ---- Leiden ---------------------------------------------------------------------
    leiden_rows = []
    karate = nx.karate_club_graph()
    karate_edges = [(a, b, 1) for a, b in karate.edges()]
    for name, count, graph_edges in (("karate", 34, karate_edges), ("power-law", n, edges)):
        db = load_into_db(str(work / f"{name}.zdb"), count, graph_edges)
        t_ours, result = best(args.repeat, lambda: db.leiden_cluster(min_community_size=1, max_iterations=15,
                                                                     compute_centroids=False))
        db.close()
        membership = [0] * count
        for number, members in enumerate(result["communities"]):
            for node in members:
                membership[node - 1] = number
        ug = ig.Graph(n=count, edges=[(a, b) for a, b, _ in graph_edges], directed=False)
        ug.es["weight"] = [float(w) for _, _, w in graph_edges]
        ug.simplify(loops=True, multiple=True, combine_edges="max")
        q = lambda memb: ug.modularity(memb, weights="weight")  # noqa: E731
        t_ig, ig_part = best(args.repeat, lambda: ug.community_leiden(objective_function="modularity", weights="weight",
                                                           n_iterations=-1))
        row = {"graph": name, "ours": t_ours, "igraph": t_ig, "q_ours": q(membership), "q_igraph": q(ig_part.membership)}
        if not args.skip_networkx:
            NG = nx.Graph()
            NG.add_nodes_from(range(count))
            for a, b, w in graph_edges:
                if a != b:
                    NG.add_edge(a, b, weight=max(w, NG[a][b]["weight"]) if NG.has_edge(a, b) else w)
            t_nx, communities = timed(lambda: nx.community.louvain_communities(NG, weight="weight", seed=1))
            memb = [0] * count
            for number, members in enumerate(communities):
                for node in members:
                    memb[node] = number
            row["networkx"] = t_nx
            row["q_networkx"] = q(memb)
        if row["q_ours"] < 0.98 * row["q_igraph"]:
            failures.append(f"Leiden modularity on {name}: {row['q_ours']:.4f} below 0.98 of igraph's {row['q_igraph']:.4f}")
        leiden_rows.append(row)

    # ---- report ----------------------------------------------------------------------
    print(f"graph: {n} nodes, {len(edges)} edges; {threads} threads; ratio = peer time / ours")
    print(f"{'row':<10} {'ours 1t':>9} {'ours {}t'.format(threads):>9} {'igraph':>9} {'networkx':>9} "
          f"{'ig/ours1':>9} {'ig/oursN':>9} {'nx/ours1':>9}")
    for row in ("pagerank", "wcc", "scc", "k_core", "paths"):
        o1, on, pi = ours1[row], oursn[row], peers["igraph"][row]
        pn = peers["networkx"].get(row)
        print(f"{row:<10} {o1:9.4f} {on:9.4f} {pi:9.4f} {pn if pn is not None else float('nan'):9.4f} "
              f"{pi / o1:9.2f} {pi / on:9.2f} {(pn / o1 if pn else float('nan')):9.2f}")
    if "view_build" in ours1:
        per_edge = ours1["view_bytes"] / max(ours1["view_edges"], 1)
        print(f"{'graph':<10} {ours1['view_build']:9.4f} {oursn['view_build']:9.4f} {peers['igraph']['graph']:9.4f} "
              f"{float('nan'):9.4f} {peers['igraph']['graph'] / ours1['view_build']:9.2f} "
              f"{peers['igraph']['graph'] / oursn['view_build']:9.2f} {float('nan'):9.2f}"
              f"   (ours: flat adjacency build, {per_edge:.1f} B/edge; igraph: Graph(n, edges), "
              f"{ig_graph_bytes / len(edges):.1f} B/edge by resident size)")
    for row in leiden_rows:
        line = (f"leiden {row['graph']:<10} ours {row['ours']:.4f}s Q {row['q_ours']:.4f} | igraph {row['igraph']:.4f}s "
                f"Q {row['q_igraph']:.4f} ratio {row['igraph'] / row['ours']:.2f}")
        if "networkx" in row:
            line += f" | networkx {row['networkx']:.4f}s Q {row['q_networkx']:.4f} ratio {row['networkx'] / row['ours']:.2f}"
        print(line)
    print(f"pagerank iterations: {ours1['pagerank_iterations']}, L1 to reference {l1:.3g}")
    shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("CHECKS FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("checks passed")


if __name__ == "__main__":
    main()
