#!/usr/bin/env python3
"""Vector-index upkeep by dimension: search-time build and flush after one insert.

For each dimension: N seeded Gaussian vectors (or, with --same, N copies of
one vector) in batches of 10,000, a flush, one search (which builds the
vector index once the store holds enough nodes), then twice: one insert and
a flush. A flush after a single insert should cost a small fraction of the
build; at dimensions where the 2-bit codes of most vectors are equal, the
flush-time reachability passes walk most of the graph in every round.

Printed per dimension: build (first search) seconds, then each flush after
one insert, and the ratio of the larger flush to the build.

Usage: bench/lowdim_flush.py [--dir DIR] [--nodes N] [--dims 2,4,8,16,128] [--same]
"""
import argparse
import os
import random
import shutil
import tempfile
import time

import zorvanedb


def run(path: str, n: int, dim: int, same: bool) -> tuple[float, list[float]]:
    rng = random.Random(1)
    db = zorvanedb.ZorvaneDB(path, dim=dim, sync_mode="off")
    one = [1.0] + [0.0] * (dim - 1)
    for start in range(0, n, 10000):
        m = min(10000, n - start)
        vectors = [one] * m if same else [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(m)]
        db.batch_insert(vectors, [{"i": i} for i in range(start, start + m)])
    db.flush()
    t = time.perf_counter()
    db.search([0.5] * dim, top_k=10)
    build = time.perf_counter() - t
    flushes = []
    for k in range(2):
        db.insert([0.1 * (k + 1)] * dim, {"i": -1 - k})
        t = time.perf_counter()
        db.flush()
        flushes.append(time.perf_counter() - t)
    db.close()
    return build, flushes


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=None)
    ap.add_argument("--nodes", type=int, default=20000)
    ap.add_argument("--dims", default="2,4,8,16,128")
    ap.add_argument("--same", action="store_true", help="every vector the same")
    args = ap.parse_args()
    root = args.dir or tempfile.mkdtemp(prefix="lowdim_flush_")
    os.makedirs(root, exist_ok=True)
    print(f"load {os.getloadavg()[0]:.1f}  nodes {args.nodes}  {'same vector' if args.same else 'gaussian'}")
    print(f"{'dim':>5} {'build s':>9} {'flush1 s':>9} {'flush2 s':>9} {'flush/build':>12}")
    for dim in (int(d) for d in args.dims.split(",")):
        path = os.path.join(root, f"d{dim}")
        shutil.rmtree(path, ignore_errors=True)
        build, flushes = run(path, args.nodes, dim, args.same)
        print(f"{dim:>5} {build:>9.3f} {flushes[0]:>9.3f} {flushes[1]:>9.3f} {max(flushes) / max(build, 1e-9):>12.2f}")
    if args.dir is None:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
