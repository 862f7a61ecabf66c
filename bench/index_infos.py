"""Index statistics of a large store: ZorvaneDB's property index descriptions
(what every EXPLAIN report lists) beside sqlite3's EXPLAIN QUERY PLAN of an
indexed lookup on a table of the same rows and indexes.

Usage: python bench/index_infos.py [BINARY] [--nodes N] [--runs R]
BINARY defaults to build/bench/index_infos_bench. Prints one JSON object:
the binary's medians ("kept_us" the kept counts, "walked_us" the walk over
every posting they replaced), sqlite3's median and the ratios.
"""

import argparse
import json
import sqlite3
import statistics
import subprocess
import time

from bench_util import find_binary


def sqlite_explain_us(nodes, runs):
    db = sqlite3.connect(":memory:", cached_statements=0)
    db.execute("CREATE TABLE n (uid INTEGER, city TEXT, v REAL, bucket INTEGER, flag INTEGER)")
    db.executemany(
        "INSERT INTO n VALUES (?, ?, ?, ?, ?)",
        ((i, f"city{i % 500}", (i % 100000) * 0.5, i % 16, None if i % 7 == 0 else i % 2) for i in range(1, nodes + 1)),
    )
    for name, cols in (("uid", "uid"), ("city", "city"), ("v", "v"), ("bc", "bucket, city"), ("b", "bucket"), ("f", "flag")):
        db.execute(f"CREATE INDEX i_{name} ON n ({cols})")
    db.execute("ANALYZE")
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        db.execute("EXPLAIN QUERY PLAN SELECT uid FROM n WHERE city = 'city7' AND bucket = 3").fetchall()
        times.append((time.perf_counter() - start) * 1e6)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--nodes", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=21)
    args = ap.parse_args()
    binary = find_binary(args.binary, "index_infos_bench")
    out = json.loads(
        subprocess.run([str(binary), "--nodes", str(args.nodes), "--runs", str(args.runs)],
                       check=True, capture_output=True, text=True).stdout)
    out["sqlite_explain_us"] = sqlite_explain_us(args.nodes, args.runs)
    out["kept_over_sqlite"] = out["kept_us"] / out["sqlite_explain_us"]
    out["walked_over_sqlite"] = out["walked_us"] / out["sqlite_explain_us"]
    out["walked_over_kept"] = out["walked_us"] / out["kept_us"]
    print(json.dumps(out, indent=1))


if __name__ == "__main__":
    main()
