#!/usr/bin/env python3
"""Query planning beside sqlite3 and duckdb preparing the equivalent SELECT.

Data: N nodes (dim 32 f32 vectors) with the index benchmark's payloads
(bench/indexes.py: the filter benchmark's documents plus uid, city and
bucket), a directed power-law graph (bench/graph_vs_peers.py's Chung-Lu,
exponent 2.1) of M edges under four labels, and indexes of every kind. The
C++ benchmark planner_bench builds the store, draws a seeded corpus of
statements (FIND filters of every kind, MATCH paths of 1 to 50 nodes,
pipelines of 1 to 200 steps) and times, per statement, the smallest of
three plannings:
  find       the FIND start (candidate_ids_from_indexes, ids included)
  match      the MATCH start (plan_match_candidates)
  opt_warm   the optimizer (cascades_optimize), statistics cached
  opt_write  the optimizer right after a payload write (one run)
  explain    EXPLAIN of the FIND statements written as ZQL text: parsing and
             the EXPLAIN report (build_explain_report); a second line gives
             the report alone and the heap allocations of parse and report
It also prints each statement's equivalent SELECT over a JSON column (MATCH
paths as joins with an edges(src, dst, label) table, cut at 31 nodes where
sqlite's 64-table join limit stops; pipelines as one CTE per step: EXPAND a
join with edges, WHERE a filter, RANK an ORDER BY on the score column with
LIMIT). The peers hold the same payloads and edges; sqlite3 has expression
indexes on the fields we index; each peer prepares every statement (sqlite3:
EXPLAIN QUERY PLAN on a connection without a statement cache; duckdb:
PREPARE and DEALLOCATE, threads=1), the smallest of three; for the explain
class the peers explain the equivalent SELECT (sqlite3: EXPLAIN QUERY PLAN;
duckdb: EXPLAIN, fetched).

Rows: p50 and p99 per class, over all statements and over those whose start
yields at most 1,000 candidates, with the ratios peer / ours (above 1: we
plan faster). Then EXPLAIN ANALYZE against the plain run of the same
pipeline statements (SEARCH VECTOR entries; their run needs no statement
execution): p50/p99 of both and the median of analyze / plain. Then the cost check: on 10,000 nodes, for P pipelines of up to
6 steps, the best total cost over every combination of the cost model's
alternatives divided by the chosen plan's cost (1 means the chosen plan is
the cheapest).

Usage: planner.py [path/to/planner_bench] [--nodes N] [--edges M]
                  [--statements S] [--cost-pipelines P] [--analyze A] [--dir DIR]
Needs the peers of bench/requirements.txt (make bench-setup).
"""

import argparse
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import find_binary  # noqa: E402
from filters import write_data  # noqa: E402
from graph_vs_peers import chung_lu  # noqa: E402
from indexes import load_rows  # noqa: E402

try:
    import duckdb
except ImportError as e:  # pragma: no cover
    sys.exit(f"missing peer ({e.name}); run `make bench-setup` first")

SQLITE_INDEXES = [
    "CREATE INDEX i_city ON docs(json_extract(doc, '$.city'))",
    "CREATE INDEX i_uid ON docs(json_extract(doc, '$.uid'))",
    "CREATE INDEX i_tenant ON docs(json_extract(doc, '$.tenant'))",
    "CREATE INDEX i_n ON docs(json_extract(doc, '$.n'))",
    "CREATE INDEX i_ts ON docs(json_extract(doc, '$.ts'))",
    "CREATE INDEX i_bucket ON docs(json_extract(doc, '$.bucket'))",
    "CREATE INDEX i_status ON docs(json_extract(doc, '$.status'))",
    "CREATE INDEX i_flag ON docs(json_extract(doc, '$.flag'))",
    "CREATE INDEX i_bc ON docs(json_extract(doc, '$.bucket'), json_extract(doc, '$.city'))",
    "CREATE INDEX i_st ON docs(json_extract(doc, '$.status'), json_extract(doc, '$.tenant'))",
    "CREATE INDEX e_src ON edges(src, label)",
    "CREATE INDEX e_dst ON edges(dst, label)",
]


def best_of_three(fn):
    best = None
    for _ in range(3):
        t = time.perf_counter()
        fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=5_000_000)
    ap.add_argument("--statements", type=int, default=10_000)
    ap.add_argument("--cost-pipelines", type=int, default=1000)
    ap.add_argument("--analyze", type=int, default=200)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    binary = find_binary(args.binary, "planner_bench")
    base = os.environ.get("ZORVANEDB_BENCH_DIR") or None
    work = Path(args.dir or tempfile.mkdtemp(prefix="zorvanedb-planner-", dir=base))
    work.mkdir(parents=True, exist_ok=True)

    print(f"generating: {args.nodes} payloads, Chung-Lu {args.edges} edges (exponent 2.1, seed 2024), "
          f"4 labels; dir {work}", flush=True)
    raw = work / "payloads_raw.jsonl"
    write_data(raw, args.nodes)
    rows = load_rows(raw, args.nodes)
    texts = [json.dumps(p, separators=(",", ":")) for p in rows]
    (work / "payloads.jsonl").write_text("".join(t + "\n" for t in texts))
    edges = chung_lu(args.nodes, args.edges, 2.1, 2024)
    rng = random.Random(5)
    labelled = [(a, b, rng.randrange(4)) for a, b in edges]
    del edges
    with open(work / "edges.txt", "w") as f:
        f.write(f"{args.nodes} {len(labelled)}\n")
        f.writelines(f"{a} {b} {lab}\n" for a, b, lab in labelled)

    print("running planner_bench ...", flush=True)
    out = subprocess.run([str(binary), str(work), "--statements", str(args.statements),
                          "--cost-pipelines", str(args.cost_pipelines), "--analyze", str(args.analyze)],
                         check=True, capture_output=True, text=True)
    sys.stderr.write(out.stderr)
    cpp = json.loads(out.stdout)
    samples = cpp["samples"]

    print("loading the peers ...", flush=True)
    names = ["knows", "likes", "owns", "cites"]
    sq_path = work / "planner.sqlite"
    if sq_path.exists():
        sq_path.unlink()
    sq = sqlite3.connect(sq_path, cached_statements=0)
    sq.executescript("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                     "CREATE TABLE docs(doc TEXT); CREATE TABLE edges(src INTEGER, dst INTEGER, label TEXT);")
    sq.executemany("INSERT INTO docs(rowid, doc) VALUES (?, ?)", ((i + 1, t) for i, t in enumerate(texts)))
    sq.executemany("INSERT INTO edges VALUES (?, ?, ?)", ((a + 1, b + 1, names[lab]) for a, b, lab in labelled))
    for stmt in SQLITE_INDEXES:
        sq.execute(stmt)
    sq.execute("ANALYZE")
    sq.commit()
    dk = duckdb.connect()
    dk.execute("SET threads=1")
    dk.execute(f"CREATE TABLE docs AS SELECT row_number() OVER () AS id, json AS doc FROM "
               f"read_json_objects('{work / 'payloads.jsonl'}', format='newline_delimited')")
    (work / "edges.csv").write_text("".join(f"{a + 1},{b + 1},{names[lab]}\n" for a, b, lab in labelled))
    dk.execute(f"CREATE TABLE edges AS SELECT * FROM read_csv('{work / 'edges.csv'}', header=false, "
               "columns={'src': 'BIGINT', 'dst': 'BIGINT', 'label': 'VARCHAR'})")
    del labelled

    print("preparing the equivalents ...", flush=True)
    failures = {"sqlite3": 0, "duckdb": 0}
    for s in samples:
        try:
            s["t_sqlite"] = best_of_three(lambda: sq.execute("EXPLAIN QUERY PLAN " + s["sqlite"]).fetchall())
        except sqlite3.Error as e:
            failures["sqlite3"] += 1
            if failures["sqlite3"] == 1:
                print(f"sqlite3 refused: {e}: {s['sqlite'][:300]}")
            s["t_sqlite"] = None

        def duck_prepare():
            dk.execute("PREPARE p AS " + s["duckdb"])
            dk.execute("DEALLOCATE p")

        def duck_explain():
            dk.execute("EXPLAIN " + s["duckdb"]).fetchall()
        try:
            s["t_duckdb"] = best_of_three(duck_explain if s["class"] == "explain" else duck_prepare)
        except duckdb.Error as e:
            failures["duckdb"] += 1
            if failures["duckdb"] == 1:
                print(f"duckdb refused: {e}: {s['duckdb'][:300]}")
            s["t_duckdb"] = None
    samples = [s for s in samples if s["t_sqlite"] is not None and s["t_duckdb"] is not None]
    print(f"statements a peer refused (left out): {failures}")

    load = os.getloadavg()
    print(f"\nload average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} cores; "
          f"{cpp['nodes']} nodes, {args.edges} edges, {len(samples)} timed plannings")
    print(f"\n{'class':<11} {'subset':<8} {'n':>6}  {'ours p50/p99 (us)':>20}  {'sqlite3 p50/p99':>18}  "
          f"{'duckdb p50/p99':>18}  {'ratio p50 sq/dk':>16}")
    def rows_of(cls):
        # (subset, its samples, sqlite3's and duckdb's times in microseconds)
        for subset in ("all", "<=1000"):
            chosen = [s for s in samples if s["class"] == cls and (subset == "all" or s["candidates"] <= 1000)]
            if chosen:
                yield subset, chosen, [s["t_sqlite"] * 1e6 for s in chosen], [s["t_duckdb"] * 1e6 for s in chosen]

    for cls in ("find", "match", "opt_warm", "opt_write", "explain"):
        for subset, chosen, sql, duk in rows_of(cls):
            ours = [s["seconds"] * 1e6 for s in chosen]
            print(f"{cls:<11} {subset:<8} {len(chosen):>6}  {pct(ours, .5):9.1f}/{pct(ours, .99):9.1f}  "
                  f"{pct(sql, .5):8.1f}/{pct(sql, .99):9.1f}  {pct(duk, .5):8.1f}/{pct(duk, .99):9.1f}  "
                  f"{pct(sql, .5) / pct(ours, .5):7.2f} {pct(duk, .5) / pct(ours, .5):8.2f}")

    print(f"explain: {cpp['explain_skipped']} FIND filters without ZQL text left out")
    for subset, chosen, sql, duk in rows_of("explain"):
        report = [s["report_seconds"] * 1e6 for s in chosen]
        print(f"explain {subset:<6} report alone (parsed beforehand) p50/p99 {pct(report, .5):.1f}/"
              f"{pct(report, .99):.1f} us, ratio p50 sq/dk {pct(sql, .5) / pct(report, .5):.2f} "
              f"{pct(duk, .5) / pct(report, .5):.2f}; allocations p50/max: parse "
              f"{pct([s['parse_allocations'] for s in chosen], .5)}/{max(s['parse_allocations'] for s in chosen)}, "
              f"report {pct([s['report_allocations'] for s in chosen], .5)}/"
              f"{max(s['report_allocations'] for s in chosen)}")
    analyzed = cpp["analyze"]
    if analyzed:
        plain = [a["plain"] * 1e6 for a in analyzed]
        ana = [a["analyze"] * 1e6 for a in analyzed]
        per = [a["analyze"] / a["plain"] for a in analyzed if a["plain"] > 0]
        print(f"\nEXPLAIN ANALYZE vs plain run, {len(analyzed)} SEARCH VECTOR pipelines "
              f"({cpp['analyze_failed']} runs failed and left out): plain p50/p99 {pct(plain, .5):.1f}/"
              f"{pct(plain, .99):.1f} us, analyze p50/p99 {pct(ana, .5):.1f}/{pct(ana, .99):.1f} us, "
              f"analyze / plain: median {statistics.median(per):.3f}, p99 {pct(per, .99):.3f}")

    ratios = cpp["cost_ratios"]
    print(f"\ncost check: {len(ratios)} pipelines of up to 6 steps on 10,000 nodes, {cpp['plans_for_cost']} plans "
          f"enumerated; best / chosen: min {min(ratios):.4f}, p50 {statistics.median(ratios):.4f}, "
          f"below 0.9: {sum(1 for x in ratios if x < 0.9)}")


if __name__ == "__main__":
    main()
