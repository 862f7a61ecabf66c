#!/usr/bin/env python3
"""search_batch of two builds of the module in one process, alternated run
by run, so that the load of a shared machine falls on both alike.

Data: the database that bench/search_scaling.py --dir keeps (run it once
first with the same --n and --dim); each build opens its own copy of it.
Each round runs search_batch(queries, parallelism=p) once per build, in
turn; the figures are the median QPS over --rounds, and the median of the
per-round ratios new / old.

--reading times instead the part of a call before its searches: the same
queries with the last one an element short, so that the call reads every
query from Python and checks them all, then refuses the batch (a
DimensionMismatch) without searching.

Usage: bench/search_batch_ab.py OLD_DIR NEW_DIR --dir D [--dim 128]
           [--n 100000] [--queries 1000] [--threads 8] [--rounds 31] [--reading]
OLD_DIR and NEW_DIR each hold a zorvanedb.abi3.so.
"""

import os

for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import importlib.util  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import clustered_split  # noqa: E402


def load(folder, tag):
    """The module built in `folder`, as a module object of its own."""
    path = next(Path(folder).glob("zorvanedb*.so"))
    # A copy under a name of its own: the loader keeps one image per file.
    own = Path(tempfile.mkdtemp(prefix=f"zorvanedb-{tag}-")) / path.name
    shutil.copy(path, own)
    spec = importlib.util.spec_from_file_location("zorvanedb", own)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
    finally:
        # The loaded image stays mapped after its file is gone; the copy is
        # a few hundred megabytes, so it must not outlive the run.
        shutil.rmtree(own.parent, ignore_errors=True)
    return module


def pair_arguments():
    """The parser of the arguments both A/B scripts take: the two build
    folders and the kept database's folder and shape."""
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--dir", required=True, help="the folder bench/search_scaling.py --dir kept")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1_000)
    return ap


def open_pair(args, prefix):
    """The queries, the search options, a scratch folder and one database per
    build (args.old, args.new), each on its own copy of the kept database."""
    source = Path(args.dir) / f"scaling-{args.n}x{args.dim}"
    if not source.exists():
        sys.exit(f"no database at {source}: run bench/search_scaling.py --dir {args.dir} first")
    rng = np.random.default_rng(2026)
    _, queries = clustered_split(rng, args.n, args.queries, args.dim)
    opts = dict(top_k=10, recall_k=args.recall_k, min_score=-1.0)
    work = Path(tempfile.mkdtemp(prefix=prefix))
    dbs = {}
    for tag, folder in (("old", args.old), ("new", args.new)):
        for f in source.parent.glob(source.name + "*"):
            shutil.copy(f, work / (tag + "-" + f.name))
        module = load(folder, tag)
        dbs[tag] = module.ZorvaneDB(str(work / f"{tag}-{source.name}"), dim=args.dim, sync_mode="off")
    return queries.tolist(), opts, work, dbs


def close_pair(title, qps, work, dbs):
    """Prints the median QPS of each build and of the per-round ratios
    new / old (with their quartiles), then closes the databases and removes
    the scratch folder."""
    ratios = [n / o for o, n in zip(qps["old"], qps["new"])]
    quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
    print(title)
    print(f"  old {statistics.median(qps['old']):9.0f} QPS   new {statistics.median(qps['new']):9.0f} QPS"
          f"   new/old median {statistics.median(ratios):.3f}"
          f"   (ratio quartiles {quartiles[0]:.3f} .. {quartiles[2]:.3f})")
    print(f"load average at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    for db in dbs.values():
        db.close()
    shutil.rmtree(work, ignore_errors=True)


def main():
    ap = pair_arguments()
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--rounds", type=int, default=31)
    ap.add_argument("--recall-k", type=int, default=32)
    ap.add_argument("--reading", action="store_true",
                    help="time the reading and checks of the queries alone (see above)")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    qs, opts, work, dbs = open_pair(args, "zorvanedb-ab-")
    first = {tag: [[(h.id, h.score, h.payload) for h in hits] for hits in
                   db.search_batch(qs, parallelism=args.threads, **opts)] for tag, db in dbs.items()}
    if first["old"] != first["new"]:
        sys.exit("the two builds return different lists")
    print(f"load average at start: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
    short = qs[:-1] + [qs[-1][:-1]]
    if args.reading:
        refused = {}
        for tag, db in dbs.items():
            try:
                db.search_batch(short, parallelism=args.threads, **opts)
            except Exception as e:  # noqa: BLE001 - the refusal itself is compared
                refused[tag] = (type(e).__name__, str(e))
        if len(refused) != 2 or refused["old"] != refused["new"]:
            sys.exit(f"the short batch is not refused alike: {refused}")

    def call(db):
        if not args.reading:
            db.search_batch(qs, parallelism=args.threads, **opts)
            return
        try:
            db.search_batch(short, parallelism=args.threads, **opts)
        except Exception:  # noqa: BLE001 - checked above
            pass

    qps = {"old": [], "new": []}
    for _ in range(args.rounds):
        for tag, db in dbs.items():
            t0 = time.perf_counter()
            call(db)
            qps[tag].append(len(qs) / (time.perf_counter() - t0))
    what = "reading and checks only" if args.reading else "whole calls"
    close_pair(f"{args.n} x {args.dim}, {len(qs)} queries, parallelism {args.threads}, {args.rounds} rounds, {what}",
               qps, work, dbs)


if __name__ == "__main__":
    main()
