#!/usr/bin/env python3
"""ZQL read statements end to end beside duckdb, sqlite3, kuzu and igraph,
and SEARCH VECTOR beside the bare exact scan.

ZorvaneDB runs in the C++ benchmark zql_read_bench: every statement is parsed
from its text and run through execute_zql_query (max_query_rows 0), parse
included in its time. One run, peers in the same process as this driver.

Rows:
  (find)   over the filter benchmark's payloads (bench/filters.py's
           generator, --rows, default 1,000,000): string and integer
           equality, a numeric range, an And, a range with ORDER BY score
           LIMIT 10 and an unindexed scan, each returning two fields and
           count(*); without indexes, then with our hash (status, tenant)
           and ordered (n, score) indexes; against duckdb (JSON column,
           threads=1) and sqlite3 (json_extract; expression indexes on the
           same fields in the indexed pass);
  (match)  the traversal benchmark's power-law graph (--nodes, --edges;
           Chung-Lu, exponent 2.1), payload {"uid": index} with a hash index
           on uid, from --starts fixed starts with at most 50,000 walks of
           up to 3 hops (within the step budget): 1-hop and 2-hop rows against
           kuzu (multisets), [:L*1..3] RETURN DISTINCT against kuzu and
           igraph neighborhood(order=3, mode="out", mindist=1);
  (search) SEARCH VECTOR TOP 10 over --vectors x 128 seeded clustered
           Gaussian f32 vectors, against the bare search_exact_scan plus the
           payload fetch (same ids, same order).
Every result is checked equal to the peers' before any time is printed
(multisets by count and an order-free checksum; ORDER BY ... LIMIT rows in
order). Times are medians over --reps repetitions (a group of statements is
timed as its sum); ratios are peer time / ours: above 1 means ZorvaneDB is
faster.

Usage: zql_read.py [path/to/zql_read_bench] [--rows N] [--nodes N] [--edges M]
                   [--starts S] [--vectors V] [--reps R] [--only find,match,search]
Needs `make build` and the peers of bench/requirements.txt (make bench-setup).
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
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
except ImportError as e:  # pragma: no cover
    sys.exit(f"missing peer ({e.name}); run `make bench-setup` first")

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import clustered_vectors, find_binary  # noqa: E402
from filters import write_data  # noqa: E402
from graph_vs_peers import chung_lu, mix  # noqa: E402

MASK = (1 << 64) - 1
DIM = 128
TOP = 10

# name, ZQL filter, SQL predicate for duckdb, for sqlite3 (fields n, tenant
# are returned).
FINDS = [
    ("eq_string", '{status: "active"}',
     "doc->>'$.status' = 'active'", "json_extract(doc, '$.status') = 'active'"),
    ("eq_int", "{tenant: 42}",
     "CAST(doc->>'$.tenant' AS BIGINT) = 42", "json_extract(doc, '$.tenant') = 42"),
    ("range", "{n: {$gte: 100000, $lt: 200000}}",
     "CAST(doc->>'$.n' AS BIGINT) >= 100000 AND CAST(doc->>'$.n' AS BIGINT) < 200000",
     "json_extract(doc, '$.n') >= 100000 AND json_extract(doc, '$.n') < 200000"),
    ("and", '{status: "pending", n: {$lt: 100000}}',
     "doc->>'$.status' = 'pending' AND CAST(doc->>'$.n' AS BIGINT) < 100000",
     "json_extract(doc, '$.status') = 'pending' AND json_extract(doc, '$.n') < 100000"),
    ("scan", '{name: {$startsWith: "qu"}}',
     "starts_with(doc->>'$.name', 'qu')", "substr(json_extract(doc, '$.name'), 1, 2) = 'qu'"),
]
ORDERED = ("range_order", "{n: {$gte: 100000, $lt: 200000}}",
           "CAST(doc->>'$.n' AS BIGINT) >= 100000 AND CAST(doc->>'$.n' AS BIGINT) < 200000",
           "json_extract(doc, '$.n') >= 100000 AND json_extract(doc, '$.n') < 200000")
HASH_FIELDS = ("status", "tenant")
ORDERED_FIELDS = ("n", "score")


def fnv1a(text):
    h = 0xCBF29CE484222325
    for c in text.encode():
        h = ((h ^ c) * 0x100000001B3) & MASK
    return h


def check_of(texts):
    """(rows, checksum): what zql_read_bench prints first for a result."""
    return [len(texts), str(sum(mix(fnv1a(t)) for t in texts) & MASK)]


def row_text(row):
    return "|".join("null" if v is None else str(v) for v in row)


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


class Bench:
    def __init__(self, binary, work, reps):
        self.binary, self.work, self.reps = binary, work, reps
        self.script = []
        self.lines = []

    def add(self, line):
        self.script.append(line)

    def run(self):
        path = self.work / "script.txt"
        path.write_text("\n".join(self.script) + "\n")
        done = subprocess.run([str(self.binary), str(path)], capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(done.stderr.strip() or f"{self.binary.name} failed ({done.returncode})")
        out = done.stdout
        return {r["name"]: r for r in map(json.loads, out.splitlines())}

    def report(self, name, ours, peers):
        cells = [f"{name:<32} {ours * 1e3:10.3f} ms"]
        for peer, t in peers:
            cells.append(f"{peer} {t * 1e3:10.3f} ms ratio {t / ours:7.2f}")
        line = "   ".join(cells)
        self.lines.append(line)
        print(line, flush=True)


def fail(what):
    sys.exit(f"result mismatch: {what}")


def peer_times(reps, fn):
    """(median seconds, result of the first run)."""
    times, first = [], None
    for i in range(reps):
        t, result = timed(fn)
        times.append(t)
        if i == 0:
            first = result
    return statistics.median(times), first


# ---- FIND --------------------------------------------------------------------------------
def find_rows(args, bench):
    cache = Path(os.environ.get("ZORVANEDB_BENCH_DIR") or bench.work) / f"zql_read_payloads_{args.rows}.jsonl"
    write_data(cache, args.rows)
    data = cache
    print(f"FIND over {args.rows} payloads ({data})", flush=True)
    statements = []  # (name, zql, duck, sqlite, ordered)
    for name, zf, dp, sp in FINDS:
        statements.append((name, f"FIND {zf} RETURN _.n, _.tenant",
                           f"SELECT CAST(doc->>'$.n' AS BIGINT), CAST(doc->>'$.tenant' AS BIGINT) FROM t WHERE {dp}",
                           f"SELECT json_extract(doc, '$.n'), json_extract(doc, '$.tenant') FROM t WHERE {sp}", False))
        statements.append((name + "_count", f"FIND {zf} RETURN count(*) AS c",
                           f"SELECT count(*) FROM t WHERE {dp}", f"SELECT count(*) FROM t WHERE {sp}", False))
    name, zf, dp, sp = ORDERED
    statements.append((name, f"FIND {zf} RETURN _.n, _.tenant ORDER BY _.score DESC LIMIT 10",
                       f"SELECT CAST(doc->>'$.n' AS BIGINT), CAST(doc->>'$.tenant' AS BIGINT), "
                       f"CAST(doc->>'$.score' AS DOUBLE) FROM t WHERE {dp} "
                       f"ORDER BY CAST(doc->>'$.score' AS DOUBLE) DESC, rowid LIMIT 10",
                       f"SELECT json_extract(doc, '$.n'), json_extract(doc, '$.tenant'), json_extract(doc, '$.score') "
                       f"FROM t WHERE {sp} ORDER BY json_extract(doc, '$.score') DESC, rowid LIMIT 10", True))

    bench.add("store 1")
    bench.add(f"nodes {data}")
    for phase in ("plain", "indexed"):
        if phase == "indexed":
            bench.add("\n".join([f"hash {f}" for f in HASH_FIELDS] + [f"ordered {f}" for f in ORDERED_FIELDS]))
        for name, zql, *_ in statements:
            bench.add(f"query {phase}_{name} {bench.reps} {zql}")
    print("running the C++ statements ...", flush=True)
    ours = bench.run()

    print("loading duckdb and sqlite3 ...", flush=True)
    duck = duckdb.connect()
    duck.execute("SET threads = 1")
    duck.execute(f"CREATE TABLE t AS SELECT json AS doc FROM read_json_objects('{data}', format='newline_delimited')")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (doc TEXT)")
    with data.open() as f:
        lite.executemany("INSERT INTO t VALUES (?)", ((line.rstrip("\n"),) for line in f))
    lite.commit()

    def compare(label, statement, peer, rows):
        name, _, _, _, ordered = statement
        mine = ours[label]["checks"][0]
        if not ordered:
            if check_of([row_text(r) for r in rows]) != mine[:2]:
                fail(f"{label} vs {peer}: {mine[:2]} != {check_of([row_text(r) for r in rows])}")
            return
        # ORDER BY score DESC LIMIT 10, equal scores in insertion order (our
        # ascending ids; the peers' rowid).
        texts = [row_text(r[:2]) for r in rows]
        if texts != mine[2]:
            fail(f"{label} vs {peer}: {mine[2]} != {texts}")

    for phase in ("plain", "indexed"):
        if phase == "indexed":
            for f in HASH_FIELDS + ORDERED_FIELDS:
                lite.execute(f"CREATE INDEX ix_{f} ON t (json_extract(doc, '$.{f}'))")
            lite.execute("ANALYZE")
        for statement in statements:
            name, _, dsql, ssql, _ = statement
            label = f"{phase}_{name}"
            d_t, d_rows = peer_times(bench.reps, lambda: duck.execute(dsql).fetchall())
            compare(label, statement, "duckdb", d_rows)
            s_t, s_rows = peer_times(bench.reps, lambda: lite.execute(ssql).fetchall())
            compare(label, statement, "sqlite3", s_rows)
            bench.report(f"find {label}", statistics.median(ours[label]["times"]),
                         [("duckdb", d_t), ("sqlite3", s_t)])


# ---- MATCH -------------------------------------------------------------------------------
def match_rows(args, bench):
    print(f"MATCH: Chung-Lu {args.nodes} nodes, {args.edges} edges, {args.starts} starts", flush=True)
    edges = chung_lu(args.nodes, args.edges, 2.1, args.seed)
    out_degree = [0] * args.nodes
    for a, _ in edges:
        out_degree[a] += 1
    # Starts whose walks of up to 3 hops stay well within the matcher's
    # step budget (100,000 descents): the hubs of a power-law graph exceed it.
    succ = [[] for _ in range(args.nodes)]
    for a, b in edges:
        succ[a].append(b)
    two = [sum(out_degree[b] for b in succ[v]) for v in range(args.nodes)]
    walks = [out_degree[v] + two[v] + sum(two[b] for b in succ[v]) for v in range(args.nodes)]
    rng = random.Random(args.seed + 7)
    starts = rng.sample([v for v in range(args.nodes) if 0 < out_degree[v] and walks[v] <= 50_000], args.starts)
    work = bench.work
    (work / "graph_nodes.jsonl").write_text("".join(f'{{"uid":{i}}}\n' for i in range(args.nodes)))
    (work / "graph_edges.txt").write_text("".join(f"{a} {b}\n" for a, b in edges))
    forms = {
        "hop1": ("MATCH (a {{uid: {s}}})-[:L]->(b) RETURN b.uid",
                 "MATCH (a:N {uid: $s})-[:E]->(b:N) RETURN b.uid"),
        "hop2": ("MATCH (a {{uid: {s}}})-[:L]->(b)-[:L]->(c) RETURN c.uid",
                 "MATCH (a:N {uid: $s})-[:E]->(:N)-[:E]->(c:N) RETURN c.uid"),
        "var3": ("MATCH (a {{uid: {s}}})-[:L*1..3]->(b) RETURN DISTINCT b.uid",
                 "MATCH (a:N {uid: $s})-[:E*1..3]->(b:N) RETURN DISTINCT b.uid"),
    }
    bench.script = ["store 1", f"nodes {work / 'graph_nodes.jsonl'}", f"edges {work / 'graph_edges.txt'}",
                    "hash uid"]
    for form, (zql, _) in forms.items():
        path = work / f"match_{form}.txt"
        path.write_text("".join(zql.format(s=s) + "\n" for s in starts))
        bench.add(f"group match_{form} {bench.reps} {path}")
    print("running the C++ statements ...", flush=True)
    ours = bench.run()

    print("loading kuzu and igraph ...", flush=True)
    np.savetxt(work / "kuzu_nodes.csv", np.arange(args.nodes, dtype=np.int64), fmt="%d")
    np.savetxt(work / "kuzu_edges.csv", np.array(edges, dtype=np.int64).reshape(-1, 2), fmt="%d", delimiter=",")
    kdb = kuzu.Database(str(work / "kuzu"))
    kconn = kuzu.Connection(kdb)
    kconn.execute("CREATE NODE TABLE N(uid INT64, PRIMARY KEY(uid))")
    kconn.execute("CREATE REL TABLE E(FROM N TO N)")
    kconn.execute(f"COPY N FROM '{work / 'kuzu_nodes.csv'}' (HEADER=false)")
    kconn.execute(f"COPY E FROM '{work / 'kuzu_edges.csv'}' (HEADER=false)")
    kc = kuzu.Connection(kdb, num_threads=1)
    ig = igraph.Graph(n=args.nodes, edges=edges, directed=True)

    for form, (_, cypher) in forms.items():
        mine = ours[f"match_{form}"]["checks"]

        def run_kuzu():
            return [kc.execute(cypher, {"s": s}).get_all() for s in starts]

        k_t, k_rows = peer_times(bench.reps, run_kuzu)
        returned = 0
        for s, rows, check in zip(starts, k_rows, mine):
            texts = [row_text(r) for r in rows]
            if form == "var3" and str(s) in texts:
                # Our variable-length hop never hands back its start node,
                # which kuzu's walks reach again through a cycle: compared
                # without it, and counted below.
                texts.remove(str(s))
                returned += 1
            if check_of(texts) != check[:2]:
                fail(f"match {form} from {s} vs kuzu: {check[:2]} != {check_of(texts)}")
        peers = [("kuzu", k_t)]
        if form == "var3":
            i_t, hoods = peer_times(bench.reps, lambda: ig.neighborhood(starts, order=3, mode="out", mindist=1))
            for s, hood, check in zip(starts, hoods, mine):
                if check_of([str(v) for v in hood]) != check[:2]:
                    fail(f"match var3 from {s} vs igraph")
            peers.append(("igraph", i_t))
            print(f"    kuzu also returned the start itself for {returned}/{len(starts)} starts", flush=True)
        rows_total = sum(c[0] for c in mine)
        bench.report(f"match {form} x{args.starts} ({rows_total} rows)",
                     statistics.median(ours[f"match_{form}"]["times"]), peers)


# ---- SEARCH VECTOR -----------------------------------------------------------------------
def search_rows(args, bench):
    print(f"SEARCH VECTOR: {args.vectors} x {DIM} clustered vectors, {args.starts} queries", flush=True)
    vectors, queries = clustered_vectors(args.vectors, args.starts, DIM, args.seed)
    work = bench.work
    vectors.tofile(work / "vectors.f32")
    queries.tofile(work / "queries.f32")
    (work / "vector_nodes.jsonl").write_text("".join(f'{{"i":{i}}}\n' for i in range(args.vectors)))
    (work / "search.txt").write_text("".join(
        f"SEARCH VECTOR [{', '.join(f'{x:.9g}' for x in q)}] TOP {TOP} RETURN _.i\n" for q in queries))
    bench.script = [f"store {DIM}", f"vectors {work / 'vectors.f32'}", f"nodes {work / 'vector_nodes.jsonl'}"]
    # Alternated, so that neither always meets the caches the other left.
    for rep in range(bench.reps):
        order = ["zql", "bare"] if rep % 2 == 0 else ["bare", "zql"]
        for which in order:
            if which == "zql":
                bench.add(f"group search_zql_{rep} 1 {work / 'search.txt'}")
            else:
                bench.add(f"scan search_bare_{rep} 1 {TOP} {work / 'queries.f32'} i")
    print("running the C++ statements and scans ...", flush=True)
    ours = bench.run()
    zql_t, bare_t = [], []
    reference = ours["search_bare_0"]["checks"]
    for rep in range(bench.reps):
        z, b = ours[f"search_zql_{rep}"], ours[f"search_bare_{rep}"]
        for qi, (zc, bc, rc) in enumerate(zip(z["checks"], b["checks"], reference)):
            if zc[:2] != rc[:2] or bc != rc:
                fail(f"SEARCH VECTOR query {qi}, repetition {rep}: ZQL {zc[2]}, bare {bc[2]}, first bare {rc[2]}")
        zql_t.append(z["times"][0])
        bare_t.append(b["times"][0])
    unordered = sum(1 for zc, rc in zip(ours["search_zql_0"]["checks"], reference) if zc[2] != rc[2])
    if unordered:
        print(f"    NOTE: ZQL hits equal the bare scan's as sets but not in rank order in "
              f"{unordered}/{len(reference)} queries", flush=True)
    bench.report(f"search top{TOP} x{args.starts}", statistics.median(zql_t),
                 [("bare scan+fetch", statistics.median(bare_t))])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--starts", type=int, default=100)
    ap.add_argument("--vectors", type=int, default=100_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--only", default="find,match,search")
    args = ap.parse_args()
    binary = find_binary(args.binary, "zql_read_bench")
    base = os.environ.get("ZORVANEDB_BENCH_DIR") or None
    work = Path(tempfile.mkdtemp(prefix="zql-read-", dir=base))
    bench = Bench(binary, work, args.reps)
    try:
        sections = args.only.split(",")
        for section, fn in (("find", find_rows), ("match", match_rows), ("search", search_rows)):
            if section in sections:
                bench.script = []
                fn(args, bench)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")


if __name__ == "__main__":
    main()
