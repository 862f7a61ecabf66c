#!/usr/bin/env python3
"""The one-thread search() loop of two builds of the module in one process,
alternated run by run, so that the load of a shared machine falls on both
alike.

Data: the database that bench/search_scaling.py --dir keeps (run it once
first with the same --n and --dim); each build opens its own copy of it.
Before timing, both builds answer every query and must return the same
hits (ids, score bits, payloads, order). Each round runs the whole loop of
search(q, top_k=10, recall_k=R, min_score=-1.0) once per build, in turn,
the first build of a round alternating between rounds; the figures are
the median QPS over --rounds, and the median of the per-round ratios
new / old.

Usage: bench/search_loop_ab.py OLD_DIR NEW_DIR --dir D [--dim 128]
           [--n 100000] [--queries 1000] [--rounds 21] [--recall-k 80]
OLD_DIR and NEW_DIR each hold a zorvanedb.abi3.so.
"""

import os

for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import struct  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from search_batch_ab import close_pair, open_pair, pair_arguments  # noqa: E402


def main():
    ap = pair_arguments()
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--recall-k", type=int, default=80)
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    qs, opts, work, dbs = open_pair(args, "zorvanedb-loop-ab-")
    # Scores compared as their bits: the same float printed alike is not enough.
    first = {tag: [[(h.id, struct.pack("<f", h.score), h.payload) for h in db.search(q, **opts)] for q in qs]
             for tag, db in dbs.items()}
    if first["old"] != first["new"]:
        sys.exit("the two builds return different hits")
    print(f"load average at start: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
    qps = {"old": [], "new": []}
    order = list(dbs.items())
    for r in range(args.rounds):
        for tag, db in (order if r % 2 == 0 else order[::-1]):
            search = db.search
            t0 = time.perf_counter()
            for q in qs:
                search(q, **opts)
            qps[tag].append(len(qs) / (time.perf_counter() - t0))
    close_pair(f"{args.n} x {args.dim}, {len(qs)} queries, recall_k {args.recall_k}, one thread, {args.rounds} rounds",
               qps, work, dbs)


if __name__ == "__main__":
    main()
