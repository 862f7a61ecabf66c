#!/usr/bin/env python3
"""Graph traversal beside networkx and igraph, on one directed power-law graph.

The driver generates a Chung-Lu graph (N nodes, M distinct directed edges, no
self-loops, one label, exponent 2.1, fixed seed), loads it into ZorvaneDB
(the Python module, for `neighbors` and `reachable`), into the C++ benchmark
binary graph_bench (for the kernels), into a networkx DiGraph (edges added in
ascending (source, target) order, so its adjacency lists ascend like ours)
and into igraph. Every row is timed over the same sources (median per
source) and every result is checked before its time is printed: node sets
and depths, paths (both sides keep the first discovery of a breadth-first
pass over ascending neighbours), pair lengths. In the k-hop rows every side
times each source's call right after an untimed one of the same call (warm
memory: a few hundred nodes that the first form to read them would otherwise
pay for). The k-hop, SSSP and pair rows take turns with the peers in three
rounds: each round runs graph_bench's rows of the section again and then
times the peers on a third of the sources (pairs), so both sides' medians
come from the same stretch of a shared machine's time. Ratios are peer time
divided by ZorvaneDB time (above 1: ZorvaneDB is faster).

Three rows at the end: the flat adjacency's build time and bytes per edge
(reported by graph_bench) beside igraph's Graph(n, edges) and its growth of
the resident size; writing the whole graph by `link` in transactions of
10,000 (a fresh database, three passes a side, medians) beside networkx's
and igraph's construction; and
a write-then-traverse loop (one `link`, then `neighbors(s, 2)`, 10,000
rounds) beside networkx doing the same, every 500th result checked.

Usage: graph_vs_peers.py [path/to/graph_bench] [--nodes N] [--edges M]
                         [--sources S] [--pairs P] [--nx-sources K]
                         [--only-writes]
networkx is slow on whole-graph rows; --nx-sources limits how many of the
sources it is timed on (its median is over those; all are still checked).
Needs the module on PYTHONPATH (build/) and the peers from
bench/requirements.txt (make bench-setup).
"""

import argparse
import gc
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

try:
    import igraph
    import networkx as nx
except ImportError as e:  # pragma: no cover
    sys.exit(f"missing peer ({e.name}); run `make bench-setup` first")

from zorvanedb import ZorvaneDB

MASK = (1 << 64) - 1
WRITE_ROUNDS = 3
# Turns of ours and the peers in the k-hop, SSSP and pairs rows.
PEER_ROUNDS = 3


def mix(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def checksum_pairs(dist):
    return sum(mix(v * 1000003 + d) for v, d in dist.items()) & MASK


def checksum_paths(paths):
    total = 0
    for path in paths:
        h = 0
        for v in path:
            h = mix(h ^ v)
        total += h
    return total & MASK


def chung_lu(n, m, exponent, seed):
    """m distinct directed edges without self-loops; endpoint i drawn with
    weight (i + 1) ** (-1 / (exponent - 1)), sources and targets independently
    (vertex labels shuffled separately for each side)."""
    rng = random.Random(seed)
    weights = [(i + 1) ** (-1.0 / (exponent - 1.0)) for i in range(n)]
    out_perm = list(range(n))
    in_perm = list(range(n))
    rng.shuffle(out_perm)
    rng.shuffle(in_perm)
    edges = set()
    while len(edges) < m:
        batch = m - len(edges)
        srcs = rng.choices(out_perm, weights=weights, k=batch + batch // 4)
        dsts = rng.choices(in_perm, weights=weights, k=batch + batch // 4)
        for a, b in zip(srcs, dsts):
            if a != b:
                edges.add((a, b))
                if len(edges) == m:
                    break
    return sorted(edges)


def find_binary(given):
    if given:
        return Path(given)
    repo = Path(__file__).resolve().parent.parent
    binary = repo / "build" / "bench" / "graph_bench"
    if not binary.is_file():
        sys.exit("graph_bench not found in build/bench; pass its path as the first argument")
    return binary


def timed(fn, *args):
    # A heap request above the small-bin range first makes the C allocator
    # merge the chunks the previous call freed; left inside the timing, that
    # merge is charged to whichever call comes next (after igraph's
    # whole-graph path lists it cost the next depth-2 `reachable` 3.6 ms of
    # its 0.04 ms).
    bytearray(1 << 16)
    t = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - t, result


def median(xs):
    return statistics.median(xs)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--sources", type=int, default=100)
    ap.add_argument("--pairs", type=int, default=1000)
    ap.add_argument("--nx-sources", type=int, default=100)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--only-writes", action="store_true",
                    help="run only the two rows that write the graph (no kernels, no traversal rows)")
    args = ap.parse_args()
    binary = None if args.only_writes else find_binary(args.binary)

    print(f"generating Chung-Lu graph: {args.nodes} nodes, {args.edges} edges, exponent 2.1, seed {args.seed}",
          flush=True)
    edges = chung_lu(args.nodes, args.edges, 2.1, args.seed)
    rng = random.Random(args.seed + 1)
    out_degree = [0] * args.nodes
    for a, _ in edges:
        out_degree[a] += 1
    # Sources with out-edges, so every row has work to do.
    candidates = [v for v in range(args.nodes) if out_degree[v] > 0]
    sources = rng.sample(candidates, args.sources)
    pairs = [(rng.choice(candidates), rng.randrange(args.nodes)) for _ in range(args.pairs)]

    base = os.environ.get("ZORVANEDB_BENCH_DIR") or None
    work = Path(tempfile.mkdtemp(prefix="graph-vs-peers-", dir=base))
    (work / "edges.txt").write_text(f"{args.nodes} {len(edges)}\n" + "".join(f"{a} {b}\n" for a, b in edges))
    (work / "sources.txt").write_text("".join(f"{s}\n" for s in sources))
    (work / "pairs.txt").write_text("".join(f"{a} {b}\n" for a, b in pairs))

    if args.only_writes:
        cpp = {"processors": os.cpu_count()}
    else:
        print("running the C++ kernels ...", flush=True)
        cpp = json.loads(subprocess.run([str(binary), str(work / "edges.txt"), str(work / "sources.txt"),
                                         str(work / "pairs.txt")], check=True, capture_output=True, text=True).stdout)

    def cpp_rows(prefix):
        # graph_bench again, only the rows whose names start with `prefix`.
        return json.loads(subprocess.run([str(binary), str(work / "edges.txt"), str(work / "sources.txt"),
                                          str(work / "pairs.txt"), prefix],
                                         check=True, capture_output=True, text=True).stdout)

    print("loading the peers and the Python module ...", flush=True)
    g = nx.DiGraph()
    g.add_nodes_from(range(args.nodes))
    g.add_edges_from(edges)  # ascending (source, target)
    ig = igraph.Graph(n=args.nodes, edges=edges, directed=True)
    db_path = str(work / "graph.zdb")
    db = ZorvaneDB(db_path, dim=1, sync_mode="off")
    ids = list(range(1, args.nodes + 1))
    db.batch_insert_with_ids(ids, [[0.0]] * args.nodes, [None] * args.nodes)
    for start in range(0, len(edges), 100_000):
        with db.transaction() as t:
            for a, b in edges[start:start + 100_000]:
                t.link(a + 1, b + 1)

    nx_sources = sources[:args.nx_sources]
    # The cyclic collector stays off while rows are timed, as timeit keeps it:
    # otherwise whichever call allocates next pays for scanning the millions
    # of objects of the networkx graph and the lists the previous peer call left.
    gc.collect()
    gc.disable()
    lines = []

    def report(name, ours, peers):
        cells = [f"{name:<44} {ours * 1e3:10.3f} ms"]
        for peer, t in peers:
            cells.append(f"{peer} {t * 1e3:10.3f} ms  ratio {t / ours:8.2f}")
        line = "   ".join(cells)
        lines.append(line)
        print(line, flush=True)

    def fail(what):
        sys.exit(f"result mismatch: {what}")

    if not args.only_writes:
        # ---- whole-graph BFS: neighbors(s, 2**63) ----------------------------------------
        ours, nx_t, ig_t = [], [], []
        for s in sources:
            t, got = timed(db.neighbors, s + 1, 2**63)
            ours.append(t)
            t, dist = timed(nx.single_source_shortest_path_length, g, s) if s in nx_sources else (None, None)
            if dist is None:
                dist = nx.single_source_shortest_path_length(g, s)
            else:
                nx_t.append(t)
            expected = sorted((d, v + 1) for v, d in dist.items() if v != s)
            if got != [v for _, v in expected]:
                fail(f"neighbors from {s}")
            t, row = timed(ig.distances, s, None, None, "out")
            ig_t.append(t)
            reach = sum(1 for x in row[0] if x != float("inf"))
            if reach != len(dist):
                fail(f"igraph reach from {s}")
        report("whole-graph BFS  neighbors (Python)", median(ours), [("networkx", median(nx_t)), ("igraph", median(ig_t))])

        # ---- k-hop expansion ---------------------------------------------------------------
        # This row, SSSP and the pairs are timed in PEER_ROUNDS rounds: each
        # round runs graph_bench's rows of the section again (every source)
        # and then times the peers on a share of the sources, so both sides'
        # figures come from the same stretch of the machine's time (one run
        # of ours before all the peers put its whole row in one phase of a
        # shared machine's load).
        hop_rounds = []
        hop_nx = {2: [], 3: []}
        hop_ig = {2: [], 3: []}
        hop_checks = {2: [None] * len(sources), 3: [None] * len(sources)}
        for r in range(PEER_ROUNDS):
            hop_rounds.append(cpp_rows("expand_from_source"))
            for k in (2, 3):
                for i in range(r, len(sources), PEER_ROUNDS):
                    s = sources[i]
                    # Each timed call follows an untimed one of the same call, as
                    # graph_bench times ours: every side reads the source's
                    # neighbourhood warm.
                    dist = nx.single_source_shortest_path_length(g, s, k)
                    if s in nx_sources:
                        t, dist = timed(nx.single_source_shortest_path_length, g, s, k)
                        hop_nx[k].append(t)
                    hop_checks[k][i] = checksum_pairs(dist)
                    ig.neighborhood(s, k, "out")
                    t, hood = timed(ig.neighborhood, s, k, "out")
                    hop_ig[k].append(t)
                    if len(hood) != len(dist):
                        fail(f"igraph neighbourhood size from {s}, k={k}")
        for k in (2, 3):
            nx_t, ig_t, checks = hop_nx[k], hop_ig[k], hop_checks[k]
            for name in [f"expand_from_source_k{k}"] + [f"expand_from_source_parallel_t{n}_k{k}" for n in (1, 2, 8)]:
                times = []
                for rows in hop_rounds:
                    if [int(c) for c in rows[name]["checks"]] != checks:
                        fail(name)
                    times += rows[name]["times"]
                report(f"{k}-hop {name[:-3]}", median(times), [("networkx", median(nx_t)), ("igraph", median(ig_t))])
            # 4096 sources in one call (graph_bench's first run)
            many = [sources[i % len(sources)] for i in range(4096)]
            t, hoods = timed(ig.neighborhood, many, k, "out")
            ig_many = t
            per_source_nx = median(nx_t)
            expected = sum(checks[i % len(sources)] for i in range(4096)) & MASK
            row = cpp[f"expand_sources_parallel_t8_k{k}"]
            if any(int(c) != expected for c in row["checks"]):
                fail(f"expand_sources_parallel k={k}")
            report(f"{k}-hop expand_sources_parallel x4096 t8", median(row["times"]),
                   [("networkx(est. 4096 x median)", per_source_nx * 4096), ("igraph", ig_many)])

        # ---- single-source shortest paths with paths ---------------------------------------------
        nx_t, ig_t, checks, rounds = [], [], [None] * len(sources), []
        for r in range(PEER_ROUNDS):
            rounds.append(cpp_rows("reachability_traverse")["reachability_traverse"])
            for i in range(r, len(sources), PEER_ROUNDS):
                s = sources[i]
                if s in nx_sources:
                    t, paths = timed(nx.single_source_shortest_path, g, s)
                    nx_t.append(t)
                else:
                    paths = nx.single_source_shortest_path(g, s)
                checks[i] = checksum_paths(p for v, p in paths.items() if v != s)
                t, ig_paths = timed(ig.get_shortest_paths, s, None, None, "out")
                ig_t.append(t)
                if sum(1 for p in ig_paths if p) != len(paths):
                    fail(f"igraph shortest paths from {s}")
        times = []
        for row in rounds:
            if [int(c) for c in row["checks"]] != checks:
                fail("reachability_traverse paths")
            times += row["times"]
        report("SSSP with paths  reachability_traverse", median(times),
               [("networkx", median(nx_t)), ("igraph", median(ig_t))])
        print(f"    peak RSS of the whole-graph reachability run: {cpp['peak_rss'] / 2**20:.1f} MiB "
              f"(graph loaded: {cpp['loaded_rss'] / 2**20:.1f} MiB)", flush=True)

        ours, nx_t, ig_t = [], [], []
        for s in sources:
            t, got = timed(db.reachable, s + 1, 1, 2)
            ours.append(t)
            t, paths = timed(nx.single_source_shortest_path, g, s, 2)
            nx_t.append(t)
            expected = sorted(((len(p) - 1, v + 1, [x + 1 for x in p]) for v, p in paths.items() if v != s))
            if [(r.depth, r.target_id, r.path) for r in got] != expected[:10000]:
                fail(f"reachable from {s}")
            t, _ = timed(ig.get_shortest_paths, s, None, None, "out")
            ig_t.append(t)
        report("paths at depth 2  reachable (Python)", median(ours),
               [("networkx", median(nx_t)), ("igraph(whole graph)", median(ig_t))])

        # ---- batch shortest paths -----------------------------------------------------------
        nx_t, ig_t, lengths, rounds = [], [], [None] * len(pairs), []
        for r in range(PEER_ROUNDS):
            rounds.append(cpp_rows("batch_shortest_paths")["batch_shortest_paths"])
            for i in range(r, len(pairs), PEER_ROUNDS):
                a, b = pairs[i]
                bytearray(1 << 16)
                t0 = time.perf_counter()
                try:
                    length = len(nx.bidirectional_shortest_path(g, a, b)) - 1
                except nx.NetworkXNoPath:
                    length = None
                nx_t.append(time.perf_counter() - t0)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # igraph warns when there is no path
                    t, ig_path = timed(ig.get_shortest_path, a, b, None, "out")
                ig_t.append(t)
                ig_len = len(ig_path) - 1 if ig_path else None
                if ig_len != length:
                    fail(f"pair {a}->{b}: networkx {length}, igraph {ig_len}")
                lengths[i] = length
        times = []
        for row in rounds:
            for (a, b), check, length in zip(pairs, row["checks"], lengths):
                ours_len = None if int(check) == MASK else int(check)
                if ours_len != length:
                    fail(f"pair {a}->{b}: ours {ours_len}, networkx {length}")
            times += row["times"]
        report(f"{len(pairs)} pairs  batch_shortest_paths", median(times),
               [("networkx", median(nx_t)), ("igraph", median(ig_t))])

        # ---- the flat adjacency beside igraph's graph object ----------------------------------
        if "view_build_seconds" in cpp:
            rss_before = resident_bytes()
            ig_copy = igraph.Graph(n=args.nodes, edges=edges, directed=True)
            ig_bytes = resident_bytes() - rss_before
            del ig_copy
            ig_build = median([timed(igraph.Graph, args.nodes, edges, True)[0] for _ in range(3)])
            line = (f"{'graph structure  flat adjacency build':<44} {cpp['view_build_seconds'] * 1e3:10.3f} ms   "
                    f"igraph Graph(n, edges) {ig_build * 1e3:10.3f} ms  ratio {ig_build / cpp['view_build_seconds']:8.2f}   "
                    f"bytes/edge: ours {cpp['view_bytes'] / cpp['view_edges']:.1f}, igraph {ig_bytes / len(edges):.1f} "
                    f"(resident size)")
            lines.append(line)
            print(line, flush=True)

    # ---- writing the graph: link in transactions of 10,000 ---------------------------------
    # Each side builds the whole graph WRITE_ROUNDS times (ours into a fresh
    # database each time), the sides taking turns within a round, and each
    # figure is the median: one pass of about a second is at the mercy of
    # whatever else the machine does during it.
    def nx_build():
        h = nx.DiGraph()
        h.add_nodes_from(range(args.nodes))
        h.add_edges_from(edges)
        return h

    ours_t, ig_t, nx_t = [], [], []
    for round_no in range(WRITE_ROUNDS):
        round_dir = work / f"write{round_no}"
        round_dir.mkdir()
        write_db = ZorvaneDB(str(round_dir / "write.zdb"), dim=1, sync_mode="off")
        write_db.batch_insert_with_ids(ids, [[0.0]] * args.nodes, [None] * args.nodes)
        t0 = time.perf_counter()
        for start in range(0, len(edges), 10_000):
            with write_db.transaction() as t:
                for a, b in edges[start:start + 10_000]:
                    t.link(a + 1, b + 1)
        ours_t.append(time.perf_counter() - t0)
        for s in sources[:10]:
            if write_db.neighbors(s + 1, 1) != db.neighbors(s + 1, 1):
                fail(f"written graph differs at {s}")
        write_db.close()
        shutil.rmtree(round_dir)
        ig_t.append(timed(igraph.Graph, args.nodes, edges, True)[0])
        nx_t.append(timed(nx_build)[0])
    ours = median(ours_t)
    report(f"write {len(edges)} edges  link, tx of 10,000", ours,
           [("networkx", median(nx_t)), ("igraph(from list)", median(ig_t))])
    print(f"    {len(edges) / ours:,.0f} edges/s through transactions (median of {WRITE_ROUNDS}; "
          f"passes {', '.join(f'{len(edges) / t:,.0f}' for t in ours_t)})", flush=True)

    # ---- write-then-traverse: one edge written between traversals ------------------------------
    rounds = 10_000
    wrng = random.Random(args.seed + 3)
    new_edges = [(wrng.randrange(args.nodes), wrng.randrange(args.nodes)) for _ in range(rounds)]
    starts = [sources[i % len(sources)] for i in range(rounds)]
    t0 = time.perf_counter()
    got = []
    for i, ((a, b), s) in enumerate(zip(new_edges, starts)):
        db.link(a + 1, b + 1)
        result = db.neighbors(s + 1, 2)
        if i % 500 == 0:
            got.append(result)
    ours = (time.perf_counter() - t0) / rounds
    t0 = time.perf_counter()
    k = 0
    for i, ((a, b), s) in enumerate(zip(new_edges, starts)):
        g.add_edge(a, b)
        dist = nx.single_source_shortest_path_length(g, s, 2)
        if i % 500 == 0:
            expected = [v + 1 for _, v in sorted((d, v) for v, d in dist.items() if v != s)]
            if got[k] != expected:
                fail(f"write-then-traverse round {i}")
            k += 1
    nx_t = (time.perf_counter() - t0) / rounds
    report(f"write-then-traverse  link + neighbors(s, 2) x{rounds}", ours, [("networkx", nx_t)])

    gc.enable()
    db.close()
    shutil.rmtree(work, ignore_errors=True)
    print(f"processors: {cpp['processors']}")


if __name__ == "__main__":
    main()
