#!/usr/bin/env python3
"""Write-ahead log appends per second beside SQLite's WAL mode.

Runs the C++ benchmark binary wal_bench (BM_WalAppend, one small record per
append in sync modes full/normal/off) and the same workload through Python's
sqlite3: a database in WAL journal mode with synchronous FULL, NORMAL or OFF,
one small row per transaction (autocommit). Both write into the same
directory. Prints appends per second of each and their ratio.

SQLite is driven from Python, so every row also pays the interpreter's cost
(a few microseconds); where neither side waits for the disk ("off", and
mostly "normal") that cost, not SQLite's, dominates the SQLite figure.

Usage: wal_vs_sqlite.py [path/to/wal_bench] [--dir DIR] [--seconds S]
Without a path, the binary is looked for in build/bench under the repository.
"""

import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_util import find_binary

MODES = [("full", "FULL"), ("normal", "NORMAL"), ("off", "OFF")]
# The size of the C++ benchmark's record: an Insert of 8 f32 and a 7-byte payload.
ROW_BYTES = 75


def run_cpp(binary, workdir, seconds):
    env = dict(os.environ, ZORVANEDB_BENCH_DIR=str(workdir))
    out = subprocess.run(
        [str(binary), "--benchmark_format=json", "--benchmark_filter=^BM_WalAppend/",
         f"--benchmark_min_time={seconds}"],
        check=True, capture_output=True, text=True, env=env).stdout
    rates = {}
    for bench in json.loads(out)["benchmarks"]:
        # "BM_WalAppend/full/real_time"
        parts = bench["name"].split("/")
        if parts[0] == "BM_WalAppend" and bench.get("run_type", "iteration") == "iteration":
            rates[parts[1]] = bench["items_per_second"]
    return rates


def run_sqlite(workdir, synchronous, seconds):
    path = Path(tempfile.mkdtemp(prefix="zorvanedb-sqlite-bench-", dir=workdir)) / "bench.db"
    try:
        conn = sqlite3.connect(str(path), isolation_level=None)
        mode = conn.execute("PRAGMA journal_mode=WAL").fetchone()[0]
        if mode.lower() != "wal":
            sys.exit(f"sqlite did not switch to WAL mode ({mode})")
        conn.execute(f"PRAGMA synchronous={synchronous}")
        conn.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)")
        blob = bytes(ROW_BYTES)
        insert = "INSERT INTO t (id, v) VALUES (?, ?)"
        rows = 0
        start = time.perf_counter()
        deadline = start + seconds
        while True:
            # Check the clock every 64 rows; each execute is its own transaction.
            for _ in range(64):
                conn.execute(insert, (rows, blob))
                rows += 1
            now = time.perf_counter()
            if now >= deadline:
                break
        conn.close()
        return rows / (now - start)
    finally:
        shutil.rmtree(path.parent, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", help="path of the wal_bench executable")
    parser.add_argument("--dir", default=None, help="directory for the scratch files (default: system temp)")
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement (default 1)")
    args = parser.parse_args()

    binary = find_binary(args.binary, "wal_bench")
    workdir = Path(args.dir) if args.dir else Path(tempfile.gettempdir())
    workdir.mkdir(parents=True, exist_ok=True)

    ours = run_cpp(binary, workdir, args.seconds)
    print(f"sqlite {sqlite3.sqlite_version}, scratch directory {workdir}")
    print(f"{'sync mode':<10} {'zorvanedb appends/s':>20} {'sqlite rows/s':>15} {'ratio':>8}")
    for name, synchronous in MODES:
        if name not in ours:
            sys.exit(f"the benchmark output has no BM_WalAppend/{name}")
        theirs = run_sqlite(workdir, synchronous, args.seconds)
        print(f"{name:<10} {ours[name]:>20,.0f} {theirs:>15,.0f} {ours[name] / theirs:>7.2f}x")


if __name__ == "__main__":
    main()
