#!/usr/bin/env python3
"""How ZorvaneDB's vector search scales with threads, on one data set.

Data: the clustered Gaussian rows of bench/search.py (--n x --dim, seeded,
100 centres, payload {"r": 0..999}) and --queries held-out queries. The
first search builds the index; every figure after it is a warm search with
top_k 10, min_score -1 and the given --recall-k.

Rows, each the median QPS of --repeats runs over all the queries:
  loop        one search() after another on the calling thread;
  batch p     search_batch(queries, parallelism=p) for each p of --threads;
  threads p   p Python threads, each a loop of search() over its share of
              the queries (the interpreter lock is released around a
              search, so they run at once).
Per-thread efficiency = QPS / (p x loop QPS). cpu-us/query is the process's
CPU time (every thread) per query: when it stays flat as threads are added,
the threads do not slow each other down, whatever cores the machine has
free. The machine's load average is printed at the start and the end: on a
shared machine only the thread counts that fit the free cores say anything
about QPS.

Usage: PYTHONPATH=build bench/search_scaling.py [--dim D] [--n N] [--queries Q]
           [--threads 1,2,4] [--repeats R] [--recall-k K] [--dir D]
--dir keeps the database there and reopens it on the next run (the same
--n, --dim and seed), so two builds of the module can be compared on one
database without building it twice.
"""

import os

# The searches state their own thread counts; BLAS must not add its own.
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import clustered_split  # noqa: E402

try:
    import zorvanedb  # noqa: E402
except ImportError:
    sys.exit("zorvanedb is not importable: put the build directory on PYTHONPATH")

K = 10


def open_db(root, base, rng):
    path = Path(root) / f"scaling-{base.shape[0]}x{base.shape[1]}"
    fresh = not path.exists()
    db = zorvanedb.ZorvaneDB(str(path), dim=base.shape[1], sync_mode="off")
    if fresh:
        payloads = [{"r": int(v)} for v in rng.integers(0, 1000, size=len(base))]
        db.batch_insert(base.tolist(), payloads)
    return db


def median_qps(n, run, repeats):
    """Median QPS and median process CPU microseconds per query (every thread's)."""
    rates, cpu = [], []
    for _ in range(repeats):
        c0, t0 = time.process_time(), time.perf_counter()
        run()
        rates.append(n / (time.perf_counter() - t0))
        cpu.append((time.process_time() - c0) / n * 1e6)
    return statistics.median(rates), statistics.median(cpu)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--threads", default="1,2,4", help="comma-separated thread counts")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--recall-k", type=int, default=32)
    ap.add_argument("--dir", help="keep the database here (default: a temporary folder, removed)")
    ap.add_argument("--skip", default="", help="comma-separated rows to skip: loop, batch, threads")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    counts = [int(t) for t in args.threads.split(",") if t]
    skip = set(args.skip.split(","))
    print(f"load average at start: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")

    rng = np.random.default_rng(2026)
    base, queries = clustered_split(rng, args.n, args.queries, args.dim)
    root = args.dir or tempfile.mkdtemp(prefix="zorvanedb-scaling-")
    db = open_db(root, base, rng)
    qs = queries.tolist()
    opts = dict(top_k=K, recall_k=args.recall_k, min_score=-1.0)
    db.search(qs[0], **opts)  # builds the index when it is not there yet
    # The same hits on every path, or the figures compare different work.
    one = [[(h.id, h.score) for h in db.search(q, **opts)] for q in qs[:50]]
    got = [[(h.id, h.score) for h in hits] for hits in db.search_batch(qs[:50], parallelism=max(counts), **opts)]
    if one != got:
        sys.exit("search_batch differs from search")

    print(f"{args.n} x {args.dim}, {len(qs)} queries, recall_k {args.recall_k}, median of {args.repeats}")
    loop = None
    if "loop" not in skip:
        search = db.search
        loop, cpu = median_qps(len(qs), lambda: [search(q, **opts) for q in qs], args.repeats)
        print(f"  {'loop':10} {loop:10.0f} QPS  {cpu:7.1f} cpu-us/query")

    def show(name, p, measured):
        qps, cpu = measured
        eff = f"{qps / (p * loop):6.2f}" if loop else "     -"
        print(f"  {name:10} {qps:10.0f} QPS  {cpu:7.1f} cpu-us/query  x{qps / loop if loop else 0:5.2f}"
              f"  per-thread {eff}")

    if "batch" not in skip:
        for p in counts:
            show(f"batch {p}", p, median_qps(len(qs), lambda: db.search_batch(qs, parallelism=p, **opts),
                                             args.repeats))
    if "threads" not in skip:
        for p in counts:
            shares = [qs[i::p] for i in range(p)]

            def run():
                workers = [threading.Thread(target=lambda s=s: [db.search(q, **opts) for q in s]) for s in shares]
                for w in workers:
                    w.start()
                for w in workers:
                    w.join()
            show(f"threads {p}", p, median_qps(len(qs), run, args.repeats))
    db.close()
    if not args.dir:
        import shutil
        shutil.rmtree(root, ignore_errors=True)
    print(f"load average at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
