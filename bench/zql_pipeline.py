#!/usr/bin/env python3
"""Query pipeline stages beside kuzu, igraph, duckdb, numpy and the bare kernels.

Data: the traversal benchmark's directed Chung-Lu graph (N nodes, M distinct
edges, exponent 2.1, fixed seed), a 128-dimensional f32 vector per node drawn
around 64 Gaussian centres (fixed seed), small payloads. ZorvaneDB runs in the
C++ benchmark zql_pipeline_bench (its times are the sums of the stage actuals
of each run); the peers load nodes(id, v FLOAT[128]) and edges(src, dst).

Rows, each a median over the seed sets or queries, at 1 thread and at all
threads (budgets raised):
  (a) node_ids then expand [*1..2] from 1, 100 and 4096 seeds, against kuzu
      (MATCH (a:N)-[:E*1..2]->(b:N) WHERE a.id IN $seeds RETURN DISTINCT b.id),
      igraph neighborhood(order=2, mindist=1) and a duckdb self-join;
  (b) exact_vector_search (and quiver_vector_search) TOP 10 then expand
      [*1..2] keeping the hits, against duckdb in one SQL statement and
      numpy's top 10 plus kuzu's two hops;
  (c) each stage against the kernel it wraps on the same input (expand
      also against the kernel that leaves each source's hits as reached,
      and the indexed form the stage calls on this input (per source, hits
      as node indices in one buffer); `zql_pipeline_bench DIR expand` runs only
      these rows); the subset
      stages (pagerank, degree, wcc, label_propagation, scc, k_core,
      triangle_count) over the two-hop set of 100 seeds, rows checked equal
      to the kernel's values (per set: one untimed run of each, then three
      timed pairs in alternating order; the workspace kernels take the kept
      workspace, as the stages do);
  (s) whole statements (planning, lowering and the run; the first two are
      also printed alone), the seeds being the nodes whose index is a
      multiple of 1000 (payload "seed": 1 with a hash index; a seed column
      for the peers): FIND {seed: 1} WITH _ AS s EXPAND s [*1..2] AS n
      against kuzu, duckdb and igraph; the same two-hop set followed by
      `WITH n pagerank n AS p` against igraph (induced subgraph, pagerank),
      kuzu (the set marked, projected and ranked with page_rank, its ranks
      divided by their sum: kuzu drops the rank of nodes without out-edges)
      and duckdb
      (power iteration in SQL, 100 rounds), each within 1e-4 L1; SEARCH VECTOR [q] TOP 10 WITH _ AS h EXPAND h
      [*1..2] AS n against duckdb (exact top 10 and two hops in one query)
      and numpy + kuzu, once with the QuIVer index (the plan's source) and
      once without it (the exact scan).
Checked before any time is printed: the reached sets are equal (kuzu and
duckdb follow walks, so a seed that only reaches itself through a cycle is
theirs alone: seeds are compared against igraph, the other nodes against
all), the exact top 10 equals numpy's (ties by id), the kernel rows agree;
QuIVer recall@10 is printed. Ratios are peer (or kernel) time / ours: above 1
means ZorvaneDB is faster.

Usage: zql_pipeline.py [path/to/zql_pipeline_bench] [--nodes N] [--edges M]
                       [--sets S] [--seed X] [--write-data DIR]
Needs the peers of bench/requirements.txt (make bench-setup).
"""

import argparse
import json
import os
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
    import duckdb
    import igraph
    import kuzu
    from threadpoolctl import threadpool_limits
except ImportError as e:  # pragma: no cover
    sys.exit(f"missing peer ({e.name}); run `make bench-setup` first")

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import clustered_vectors  # noqa: E402
from graph_vs_peers import chung_lu, mix  # noqa: E402

MASK = (1 << 64) - 1
DIM = 128
TOP = 10
SIZES = (1, 100, 4096)
# The subset algorithm stages of row (c), over the two-hop sets of the first
# 10 seed sets of 100 (seeds kept), against their kernels.
SUBSET_STAGES = ("pagerank", "degree", "wcc", "label_propagation", "scc", "k_core", "triangle_count")


def set_check(reached, exclude):
    """(count, checksum) of the reached indexes outside `exclude`, then of those inside."""
    out = [v for v in reached if v not in exclude]
    inside = [v for v in reached if v in exclude]
    return [len(out), str(sum(mix(v) for v in out) & MASK), len(inside), str(sum(mix(v) for v in inside) & MASK)]


def timed(fn, *args):
    bytearray(1 << 16)
    t = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - t, result


def find_binary(given):
    if given:
        return Path(given)
    binary = Path(__file__).resolve().parent.parent / "build" / "bench" / "zql_pipeline_bench"
    if not binary.is_file():
        sys.exit("zql_pipeline_bench not found in build/bench; pass its path as the first argument")
    return binary


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--sets", type=int, default=100)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--write-data", metavar="DIR",
                    help="only write the C++ bench's input files to DIR (for profiling it alone) and stop")
    args = ap.parse_args()
    binary = None if args.write_data else find_binary(args.binary)
    all_threads = os.cpu_count() or 1

    print(f"generating: Chung-Lu {args.nodes} nodes, {args.edges} edges, exponent 2.1, seed {args.seed}; "
          f"{DIM}-dim clustered vectors", flush=True)
    edges = chung_lu(args.nodes, args.edges, 2.1, args.seed)
    rng = random.Random(args.seed + 1)
    vectors, queries = clustered_vectors(args.nodes, args.sets, DIM, args.seed)
    out_degree = [0] * args.nodes
    for a, _ in edges:
        out_degree[a] += 1
    candidates = [v for v in range(args.nodes) if out_degree[v] > 0]
    seed_sets = {s: [rng.sample(candidates, s) for _ in range(args.sets)] for s in SIZES}

    base = os.environ.get("ZORVANEDB_BENCH_DIR") or None
    work = Path(args.write_data) if args.write_data else Path(tempfile.mkdtemp(prefix="zql-pipeline-", dir=base))
    work.mkdir(parents=True, exist_ok=True)
    (work / "edges.txt").write_text(f"{args.nodes} {len(edges)}\n" + "".join(f"{a} {b}\n" for a, b in edges))
    vectors.tofile(work / "vectors.f32")
    queries.tofile(work / "queries.f32")
    for s, sets in seed_sets.items():
        (work / f"seeds_{s}.txt").write_text("".join(" ".join(map(str, x)) + "\n" for x in sets))
    if args.write_data:
        print(f"input files written to {work}")
        return

    print("running the C++ stages and kernels ...", flush=True)
    cpp = json.loads(subprocess.run([str(binary), str(work)], check=True, capture_output=True, text=True).stdout)
    rows = cpp["rows"]
    cpu_all = cpp["processors"]

    print("loading the peers ...", flush=True)
    src = np.array([a for a, _ in edges], dtype=np.int64)
    dst = np.array([b for _, b in edges], dtype=np.int64)
    ig = igraph.Graph(n=args.nodes, edges=edges, directed=True)
    with open(work / "nodes.csv", "w") as f:
        for i in range(args.nodes):
            f.write(f'{i},"[' + ",".join(f"{x:.9g}" for x in vectors[i]) + ']"\n')
    np.savetxt(work / "edges.csv", np.stack([src, dst], axis=1), fmt="%d", delimiter=",")
    duck = duckdb.connect()
    duck.execute("CREATE TABLE nodes AS SELECT id, v::FLOAT[128] AS v FROM "
                 f"read_csv('{work / 'nodes.csv'}', header=false, columns={{'id': 'INTEGER', 'v': 'VARCHAR'}})")
    duck.execute("CREATE TABLE edges AS SELECT * FROM "
                 f"read_csv('{work / 'edges.csv'}', header=false, columns={{'src': 'INTEGER', 'dst': 'INTEGER'}})")
    duck.execute("ALTER TABLE nodes ADD COLUMN seed INTEGER DEFAULT 0")
    duck.execute("UPDATE nodes SET seed = 1 WHERE id % 1000 = 0")
    kdb = kuzu.Database(str(work / "kuzu"))
    kconn = kuzu.Connection(kdb)
    kconn.execute(f"CREATE NODE TABLE N(id INT64, v FLOAT[{DIM}], PRIMARY KEY(id))")
    kconn.execute("CREATE REL TABLE E(FROM N TO N)")
    kconn.execute(f"COPY N FROM '{work / 'nodes.csv'}' (HEADER=false)")
    kconn.execute(f"COPY E FROM '{work / 'edges.csv'}' (HEADER=false)")
    seed_nodes = list(range(0, args.nodes, 1000))
    kconn.execute("ALTER TABLE N ADD seed INT64 DEFAULT 0")
    kconn.execute("MATCH (a:N) WHERE a.id % 1000 = 0 SET a.seed = 1")
    kconn.execute("ALTER TABLE N ADD r INT64 DEFAULT 0")
    kconn.execute("LOAD algo")
    ig.vs["seed"] = [1 if v % 1000 == 0 else 0 for v in range(args.nodes)]
    norms = np.linalg.norm(vectors.astype(np.float64), axis=1)
    unit = vectors.astype(np.float64) / np.where(norms == 0, 1, norms)[:, None]

    lines = []

    def report(name, ours, peers):
        cells = [f"{name:<34} {ours * 1e3:9.3f} ms"]
        for peer, t in peers:
            cells.append(f"{peer} {t * 1e3:9.3f} ms ratio {t / ours:7.2f}")
        line = "   ".join(cells)
        lines.append(line)
        print(line, flush=True)

    def fail(what):
        sys.exit(f"result mismatch: {what}")

    def median(xs):
        return statistics.median(xs)

    khop = "MATCH (a:N)-[:E*1..2]->(b:N) WHERE a.id IN $seeds RETURN DISTINCT b.id"
    duck_khop = ("SELECT dst FROM edges WHERE src IN (SELECT unnest($seeds)) UNION "
                 "SELECT e2.dst FROM edges e1 JOIN edges e2 ON e1.dst = e2.src "
                 "WHERE e1.src IN (SELECT unnest($seeds))")

    for threads in (1, cpu_all):
        tag = f"t{threads}"
        duck.execute(f"SET threads = {threads}")
        kc = kuzu.Connection(kdb, num_threads=threads)
        # ---- (a) ---------------------------------------------------------------------
        for size in SIZES:
            row = rows[f"a_expand_s{size}_t{threads}"]
            k_t, i_t, d_t = [], [], []
            for seeds, ours in zip(seed_sets[size], row["checks"]):
                exclude = set(seeds)
                t, hoods = timed(lambda s: ig.neighborhood(s, order=2, mode="out", mindist=1), seeds)
                t2, reached = timed(lambda h: set().union(*h), hoods)
                i_t.append(t + t2)
                expected = set_check(reached, exclude)
                if ours != expected:
                    fail(f"(a) {size} seeds vs igraph: {ours} != {expected}")
                t, res = timed(lambda: kc.execute(khop, {"seeds": seeds}).get_all())
                k_t.append(t)
                if set_check({r[0] for r in res}, exclude)[:2] != ours[:2]:
                    fail(f"(a) {size} seeds vs kuzu")
                t, res = timed(lambda: duck.execute(duck_khop, {"seeds": seeds}).fetchall())
                d_t.append(t)
                if set_check({r[0] for r in res}, exclude)[:2] != ours[:2]:
                    fail(f"(a) {size} seeds vs duckdb")
            report(f"(a) expand x{size} {tag}", median(row["times"]),
                   [("kuzu", median(k_t)), ("igraph", median(i_t)), ("duckdb", median(d_t))])

        # ---- (b) ---------------------------------------------------------------------
        duck_b = ("WITH hits AS (SELECT id FROM nodes ORDER BY array_cosine_similarity(v, $q::FLOAT[128]) DESC, "
                  "id ASC LIMIT 10) SELECT id FROM hits UNION SELECT dst FROM edges WHERE src IN (SELECT id FROM hits) "
                  "UNION SELECT e2.dst FROM edges e1 JOIN edges e2 ON e1.dst = e2.src "
                  "WHERE e1.src IN (SELECT id FROM hits)")
        exact, quiver = rows[f"b_exact_t{threads}"], rows[f"b_quiver_t{threads}"]
        d_t, nk_t, recall = [], [], []
        with threadpool_limits(limits=threads):
            for qi, q in enumerate(queries):
                ours_top, ours_set = exact["checks"][qi]
                t0 = time.perf_counter()
                scores = unit @ (q.astype(np.float64) / np.linalg.norm(q))
                part = np.argpartition(-scores, TOP)[:TOP * 4]
                top = sorted(part.tolist(), key=lambda i: (-scores[i], i))[:TOP]
                t_np = time.perf_counter() - t0
                if top != ours_top:
                    # Near-equal scores at the cut may round differently.
                    differ = set(top) ^ set(ours_top)
                    if max(abs(scores[i] - scores[top[-1]]) for i in differ) > 1e-6:
                        fail(f"(b) top 10 of query {qi}: {ours_top} != {top}")
                t, res = timed(lambda: kc.execute(khop, {"seeds": ours_top}).get_all())
                nk_t.append(t_np + t)
                if set_check({r[0] for r in res} | set(ours_top), set())[:2] != ours_set[:2]:
                    fail(f"(b) reached set of query {qi} vs kuzu")
                t, res = timed(lambda: duck.execute(duck_b, {"q": q.tolist()}).fetchall())
                d_t.append(t)
                if set_check({r[0] for r in res}, set())[:2] != ours_set[:2]:
                    fail(f"(b) reached set of query {qi} vs duckdb")
                recall.append(len(set(quiver["checks"][qi][0]) & set(ours_top)) / TOP)
        peers = [("duckdb", median(d_t)), ("numpy+kuzu", median(nk_t))]
        report(f"(b) exact top10+expand {tag}", median(exact["times"]), peers)
        report(f"(b) quiver top10+expand {tag}", median(quiver["times"]), peers)
        print(f"    QuIVer recall@10 {statistics.mean(recall):.3f}", flush=True)

        # ---- (c) ---------------------------------------------------------------------
        for stage in ("expand", "exact", "property", "text", "dpp", "fista", "nmf") + SUBSET_STAGES:
            s, k = rows[f"c_{stage}_stage_t{threads}"], rows[f"c_{stage}_kernel_t{threads}"]
            if stage in ("exact", "property", "text") + SUBSET_STAGES and s["checks"] != k["checks"]:
                fail(f"(c) {stage}: stage and kernel rows differ")
            report(f"(c) {stage} stage {tag}", median(s["times"]), [("kernel", median(k["times"]))])
        report(f"(c) expand stage {tag}, kernel as reached", median(rows[f"c_expand_stage_t{threads}"]["times"]),
               [("kernel", median(rows[f"c_expand_reached_kernel_t{threads}"]["times"]))])
        indexed = rows[f"c_expand_indexed_kernel_t{threads}"]
        if indexed["checks"] != rows[f"c_expand_reached_kernel_t{threads}"]["checks"]:
            fail("(c) expand: the indexed kernel's hit counts differ")
        report(f"(c) expand stage {tag}, kernel indexed", median(rows[f"c_expand_stage_t{threads}"]["times"]),
               [("kernel", median(indexed["times"]))])

        # ---- (s) ---------------------------------------------------------------------
        khop_seed = "MATCH (a:N)-[:E*1..2]->(b:N) WHERE a.seed = 1 RETURN DISTINCT b.id"
        duck_seed = ("SELECT dst FROM edges WHERE src IN (SELECT id FROM nodes WHERE seed = 1) UNION "
                     "SELECT e2.dst FROM edges e1 JOIN edges e2 ON e1.dst = e2.src "
                     "WHERE e1.src IN (SELECT id FROM nodes WHERE seed = 1)")
        exclude = set(seed_nodes)
        k_t, i_t, d_t, p_t = [], [], [], []
        find = rows[f"s_find_t{threads}"]
        for ours in find["checks"]:
            t, reached = timed(lambda: set().union(*ig.neighborhood(ig.vs.select(seed=1), order=2, mode="out",
                                                                    mindist=1)))
            i_t.append(t)
            if ours != set_check(reached, exclude):
                fail("(s) FIND + expand vs igraph")
            t, res = timed(lambda: kc.execute(khop_seed).get_all())
            k_t.append(t)
            if set_check({r[0] for r in res}, exclude)[:2] != ours[:2]:
                fail("(s) FIND + expand vs kuzu")
            t, res = timed(lambda: duck.execute(duck_seed).fetchall())
            d_t.append(t)
            if set_check({r[0] for r in res}, exclude)[:2] != ours[:2]:
                fail("(s) FIND + expand vs duckdb")
        report(f"(s) FIND+expand {tag}", median(find["times"]),
               [("kuzu", median(k_t)), ("igraph", median(i_t)), ("duckdb", median(d_t))])
        print(f"    planning {median(rows[f's_find_plan_t{threads}']['times']) * 1e3:.3f} ms, lowering "
              f"{median(rows[f's_find_lower_t{threads}']['times']) * 1e3:.3f} ms", flush=True)

        def igraph_pagerank():
            reached = sorted(set().union(*ig.neighborhood(ig.vs.select(seed=1), order=2, mode="out", mindist=1)))
            sub = ig.induced_subgraph(reached)
            return dict(zip(reached, sub.pagerank(damping=0.85, directed=True)))

        def kuzu_pagerank(token):
            # The two-hop set marked, projected (induced) and ranked, as one
            # would run it in kuzu; the token tells the runs' marks apart.
            kc.execute(f"MATCH (a:N)-[:E*1..2]->(b:N) WHERE a.seed = 1 WITH DISTINCT b SET b.r = {token}")
            kc.execute(f"CALL project_graph('PR{token}', {{'N': 'n.r = {token}'}}, ['E'])")
            res = kc.execute(f"CALL page_rank('PR{token}', dampingFactor := 0.85, maxIterations := 100, "
                             "tolerance := 1e-9) RETURN node.id, rank").get_all()
            kc.execute(f"CALL drop_projected_graph('PR{token}')")
            # kuzu's page_rank lets the rank of nodes without out-edges drain
            # away (each round gives every node (1 - d) / n plus d times what
            # its in-neighbours pass on), so its ranks sum to less than 1.
            # The fixed point of that linear system is the uniform-dangling
            # PageRank (ours, igraph's) scaled by one constant: dividing by
            # the sum gives the same ranks.
            total = sum(r for _, r in res)
            return {v: r / total for v, r in res}

        def duckdb_pagerank():
            # Power iteration in SQL over the induced two-hop subgraph, the
            # dangling nodes' rank spread evenly, 100 iterations.
            duck.execute("CREATE OR REPLACE TEMP TABLE pr_set AS " + duck_seed)
            duck.execute("CREATE OR REPLACE TEMP TABLE pr_sub AS SELECT e.src, e.dst FROM edges e "
                         "JOIN pr_set a ON e.src = a.dst JOIN pr_set b ON e.dst = b.dst")
            duck.execute("CREATE OR REPLACE TEMP TABLE pr_deg AS SELECT src, count(*)::DOUBLE AS d FROM pr_sub "
                         "GROUP BY src")
            n = duck.execute("SELECT count(*) FROM pr_set").fetchone()[0]
            duck.execute(f"CREATE OR REPLACE TEMP TABLE pr AS SELECT dst AS id, 1.0 / {n} AS r FROM pr_set")
            for _ in range(100):
                duck.execute(
                    "CREATE OR REPLACE TEMP TABLE pr AS WITH dangling AS ("
                    "SELECT coalesce(sum(pr.r), 0) AS m FROM pr LEFT JOIN pr_deg ON pr.id = pr_deg.src "
                    "WHERE pr_deg.src IS NULL), flow AS (SELECT s.dst AS id, sum(pr.r / pr_deg.d) AS f "
                    "FROM pr_sub s JOIN pr ON pr.id = s.src JOIN pr_deg ON pr_deg.src = s.src GROUP BY s.dst) "
                    f"SELECT pr.id, 0.15 / {n} + 0.85 * (coalesce(flow.f, 0) + (SELECT m FROM dangling) / {n}) AS r "
                    "FROM pr LEFT JOIN flow ON flow.id = pr.id")
            return dict(duck.execute("SELECT id, r FROM pr").fetchall())

        pr = rows[f"s_pagerank_t{threads}"]
        k_t, d_t = [], []
        for run, ours in enumerate(pr["checks"]):
            mine = {v: s for v, s in ours}
            for name, fn, times in (("igraph", igraph_pagerank, p_t),
                                    ("kuzu", lambda: kuzu_pagerank(threads * 1000 + run + 1), k_t),
                                    ("duckdb", duckdb_pagerank, d_t)):
                t, theirs = timed(fn)
                if set(mine) != set(theirs):
                    fail(f"(s) pagerank node set vs {name}")
                l1 = sum(abs(mine[v] - theirs[v]) for v in mine)
                if l1 > 1e-4:
                    if name == "igraph":
                        fail(f"(s) pagerank vs {name}: L1 {l1:.3g}")
                    # Another definition of the rank: no ratio is printed.
                    print(f"    pagerank of {name} differs: L1 {l1:.3g}", flush=True)
                    continue
                times.append(t)
        report(f"(s) FIND+expand+pagerank {tag}", median(pr["times"]),
               [(name, median(times)) for name, times in (("igraph", p_t), ("kuzu", k_t), ("duckdb", d_t)) if times])

        duck_s = ("WITH hits AS (SELECT id FROM nodes ORDER BY array_cosine_similarity(v, $q::FLOAT[128]) DESC, "
                  "id ASC LIMIT 10) SELECT dst FROM edges WHERE src IN (SELECT id FROM hits) "
                  "UNION SELECT e2.dst FROM edges e1 JOIN edges e2 ON e1.dst = e2.src "
                  "WHERE e1.src IN (SELECT id FROM hits)")
        for label, key in (("SEARCH+expand", "s_search"), ("SEARCH+expand, exact", "s_search_exact")):
            search = rows[f"{key}_t{threads}"]
            d_t, nk_t, exact_hits, source = [], [], 0, None
            with threadpool_limits(limits=threads):
                for qi, q in enumerate(queries):
                    ours_top, ours_set, source = search["checks"][qi]
                    t0 = time.perf_counter()
                    scores = unit @ (q.astype(np.float64) / np.linalg.norm(q))
                    part = np.argpartition(-scores, TOP)[:TOP * 4]
                    top = sorted(part.tolist(), key=lambda i: (-scores[i], i))[:TOP]
                    t_np = time.perf_counter() - t0
                    t, res = timed(lambda: kc.execute(khop, {"seeds": top}).get_all())
                    nk_t.append(t_np + t)
                    t, res_d = timed(lambda: duck.execute(duck_s, {"q": q.tolist()}).fetchall())
                    d_t.append(t)
                    # Our reached set from our own hits, against kuzu from the same hits.
                    mine_k = kc.execute(khop, {"seeds": ours_top}).get_all()
                    if set_check({r[0] for r in mine_k}, set(ours_top))[:2] != ours_set[:2]:
                        fail(f"(s) {label} of query {qi} vs kuzu")
                    if set(top) == set(ours_top):
                        exact_hits += 1
                        if set_check({r[0] for r in res_d}, set(top))[:2] != ours_set[:2]:
                            fail(f"(s) {label} of query {qi} vs duckdb")
                    elif source == "exact_vector_search":
                        differ = set(top) ^ set(ours_top)
                        if max(abs(scores[i] - scores[top[-1]]) for i in differ) > 1e-6:
                            fail(f"(s) {label}: exact hits of query {qi} differ from numpy's")
            report(f"(s) {label} {tag}", median(search["times"]),
                   [("duckdb", median(d_t)), ("numpy+kuzu", median(nk_t))])
            print(f"    source {source}; hits equal to the exact top 10 in {exact_hits}/{len(queries)} queries; "
                  f"planning {median(rows[f'{key}_plan_t{threads}']['times']) * 1e3:.3f} ms, lowering "
                  f"{median(rows[f'{key}_lower_t{threads}']['times']) * 1e3:.3f} ms", flush=True)

    shutil.rmtree(work, ignore_errors=True)
    print(f"processors: {cpu_all}")


if __name__ == "__main__":
    main()
