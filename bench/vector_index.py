#!/usr/bin/env python3
"""The database's vector index beside hnswlib, faiss and usearch, in one run.

Data sets
- clustered: --n x --dim (default 100,000 x 128) float32, seeded Gaussian
  around 100 centres, plus 1,000 held-out queries drawn from the same centres;
- digits: scikit-learn's digits (1,797 x 64), 200 rows held out as queries.
Ground truth: the exact cosine top 10 from numpy.

Sides, on the same thread count (1, then all cores):
- ours: bench/quiver_bench --store: the rows as store nodes, the index built
  from the store and installed, each query a vector_recall at top_k 10,
  sweeping recall_k (search width 8 x recall_k);
- hnswlib and faiss IndexHNSWFlat (M 16, ef_construction 128), sweeping ef;
- usearch (connectivity 16, expansion_add 128), sweeping expansion_search.
Peers get the normalised rows and the inner product (cosine), and each
searches the whole query batch in one call on the given threads.

Printed side by side: QPS at recall@10 >= 0.95 (the best QPS of the sweep
points that reach it), build seconds, bytes per vector (index alone and with
the vectors; peers: their serialised size, minus n x dim x 4 for "alone"),
and the exact top-10 scan (ours: search_exact_scan one query at a time, the
scan spread over the threads) against numpy `Xn @ q` plus argpartition with
BLAS held to the same threads. Ratios are ours / peer (QPS: higher is
better; build: lower is better).

Usage: vector_index.py [path/to/quiver_bench] [--dim D] [--n N] [--quick] [--no-digits]
Peers: installed from bench/requirements.txt when missing.
"""

import argparse
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_util import find_binary

PEERS = ("hnswlib", "faiss", "usearch", "sklearn", "threadpoolctl")
TOP_K = 10
TARGET = 0.95
# One grid for both sides (see bench/search.py).
SWEEP = [10, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 72, 80, 88, 96, 112, 128, 160, 192, 256, 384, 512]
OUR_RECALL_K = SWEEP
PEER_EF = SWEEP


def ensure_peers():
    missing = [m for m in PEERS if importlib.util.find_spec(m) is None]
    if missing:
        req = Path(__file__).resolve().parent / "requirements.txt"
        print(f"installing benchmark peers ({', '.join(missing)}) from {req}", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "-r", str(req)], check=True)


def clustered(n, nq, dim, centres, seed):
    import numpy as np

    rng = np.random.default_rng(seed)
    c = rng.standard_normal((centres, dim)).astype(np.float32)
    rows = c[rng.integers(0, centres, n + nq)] + rng.standard_normal((n + nq, dim)).astype(np.float32)
    return rows[:n].copy(), rows[n:].copy()


def digits(seed):
    import numpy as np
    from sklearn.datasets import load_digits

    x = load_digits().data.astype(np.float32)
    order = np.random.default_rng(seed).permutation(len(x))
    x = x[order]
    return x[200:].copy(), x[:200].copy()


def normalised(x):
    import numpy as np

    norms = np.linalg.norm(x, axis=1, keepdims=True)
    return (x / np.where(norms == 0, 1, norms)).astype(np.float32)


def ground_truth(base_n, queries_n):
    import numpy as np

    truth = np.empty((len(queries_n), TOP_K), dtype=np.int64)
    for start in range(0, len(queries_n), 256):
        scores = queries_n[start:start + 256] @ base_n.T
        part = np.argpartition(-scores, TOP_K, axis=1)[:, :TOP_K]
        top = np.take_along_axis(scores, part, axis=1)
        truth[start:start + 256] = np.take_along_axis(part, np.argsort(-top, axis=1), axis=1)
    return truth


def recall_at_k(found, truth):
    hits = sum(len(set(f[f >= 0].tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


def best_qps(points):
    ok = [p["qps"] for p in points if p["recall"] >= TARGET]
    return max(ok) if ok else None


def run_ours(binary, base, queries, truth, threads, tmp, exact_queries):
    import numpy as np

    bpath, qpath, ids = tmp / "base.f32", tmp / "queries.f32", tmp / "ids.u64"
    base.tofile(bpath)
    queries.tofile(qpath)
    cmd = [str(binary), "--store", "--base", str(bpath), "--queries", str(qpath), "--dim", str(base.shape[1]),
           "--threads", str(threads), "--k", str(TOP_K), "--ids", str(ids),
           "--recall-k", ",".join(map(str, OUR_RECALL_K)), "--exact-queries", str(exact_queries)]
    out = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    found = np.fromfile(ids, dtype=np.uint64).reshape(len(out["runs"]), len(queries), TOP_K).astype(np.int64) - 1
    points = [{"width": r["recall_k"], "qps": r["qps"], "recall": recall_at_k(found[i], truth)}
              for i, r in enumerate(out["runs"])]
    return {"build": out["build_seconds"], "points": points, "alone": out["index_bytes_per_vector"],
            "total": out["total_bytes_per_vector"], "exact_qps": out["exact_qps"]}


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def run_hnswlib(base_n, queries_n, truth, threads, tmp):
    import hnswlib

    n, dim = base_n.shape
    index = hnswlib.Index(space="ip", dim=dim)
    build, _ = timed(lambda: (index.init_index(max_elements=n, M=16, ef_construction=128, random_seed=100),
                              index.add_items(base_n, num_threads=threads)))
    points = []
    for ef in PEER_EF:
        index.set_ef(max(ef, TOP_K))
        secs, (labels, _) = timed(lambda: index.knn_query(queries_n, k=TOP_K, num_threads=threads))
        points.append({"width": ef, "qps": len(queries_n) / secs, "recall": recall_at_k(labels.astype("int64"), truth)})
    path = tmp / "hnsw.bin"
    index.save_index(str(path))
    total = path.stat().st_size / n
    return {"build": build, "points": points, "total": total, "alone": total - dim * 4}


def run_faiss(base_n, queries_n, truth, threads):
    import faiss

    faiss.omp_set_num_threads(threads)
    n, dim = base_n.shape
    index = faiss.IndexHNSWFlat(dim, 16, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = 128
    build, _ = timed(lambda: index.add(base_n))
    points = []
    for ef in PEER_EF:
        index.hnsw.efSearch = max(ef, TOP_K)
        secs, (_, labels) = timed(lambda: index.search(queries_n, TOP_K))
        points.append({"width": ef, "qps": len(queries_n) / secs, "recall": recall_at_k(labels, truth)})
    total = faiss.serialize_index(index).size / n
    return {"build": build, "points": points, "total": total, "alone": total - dim * 4}


def run_usearch(base_n, queries_n, truth, threads):
    import numpy as np
    from usearch.index import Index

    n, dim = base_n.shape
    index = Index(ndim=dim, metric="ip", dtype="f32", connectivity=16, expansion_add=128)
    keys = np.arange(n, dtype=np.uint64)
    build, _ = timed(lambda: index.add(keys, base_n, threads=threads))
    points = []
    for ef in PEER_EF:
        index.expansion_search = max(ef, TOP_K)
        secs, matches = timed(lambda: index.search(queries_n, TOP_K, threads=threads))
        points.append({"width": ef, "qps": len(queries_n) / secs,
                       "recall": recall_at_k(matches.keys.astype(np.int64), truth)})
    total = index.serialized_length / n
    return {"build": build, "points": points, "total": total, "alone": total - dim * 4}


def numpy_exact_qps(base_n, queries_n, threads, count):
    import numpy as np
    from threadpoolctl import threadpool_limits

    count = min(count, len(queries_n))
    with threadpool_limits(limits=threads):
        t0 = time.perf_counter()
        for q in queries_n[:count]:
            scores = base_n @ q
            np.argpartition(-scores, TOP_K)[:TOP_K]
        return count / (time.perf_counter() - t0)


def fmt(v, spec=".0f"):
    return "-" if v is None else format(v, spec)


def ratio(ours, peer, invert=False):
    if ours is None or peer is None or peer == 0 or ours == 0:
        return "-"
    return f"{(peer / ours if invert else ours / peer):.2f}x"


def report(name, threads, n, dim, sides, exact_ours, exact_numpy):
    ours = sides["ours"]
    print(f"\n== {name}, {n} x {dim} vectors, {threads} thread(s)")
    print(f"{'side':10} {'QPS@R>=.95':>11} {'build s':>8} {'B/vec idx':>10} {'B/vec all':>10}  recall sweep (width:recall)")
    for side, r in sides.items():
        sweep = " ".join(f"{p['width']}:{p['recall']:.3f}" for p in r["points"])
        print(f"{side:10} {fmt(best_qps(r['points'])):>11} {r['build']:8.2f} {r['alone']:10.0f} {r['total']:10.0f}  {sweep}")
    for side, r in sides.items():
        if side == "ours":
            continue
        print(f"ours/{side:8} QPS {ratio(best_qps(ours['points']), best_qps(r['points']))}"
              f"  build speed {ratio(ours['build'], r['build'], invert=True)}")
    print(f"exact top-10 scan: ours {exact_ours:.1f} q/s, numpy {exact_numpy:.1f} q/s, "
          f"ours/numpy {ratio(exact_ours, exact_numpy)}")
    return {"name": name, "threads": threads, "sides": sides, "exact": {"ours": exact_ours, "numpy": exact_numpy}}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--quick", action="store_true", help="20,000 clustered vectors instead of --n")
    ap.add_argument("--dim", type=int, default=128, help="clustered dimension")
    ap.add_argument("--n", type=int, default=100_000, help="clustered vectors")
    ap.add_argument("--no-digits", action="store_true", help="skip the digits set")
    ap.add_argument("--json", help="also write every figure to this file")
    args = ap.parse_args()
    binary = find_binary(args.binary, "quiver_bench")
    ensure_peers()

    try:
        load = os.getloadavg()
        print(f"load average at start: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} cores")
    except OSError:
        pass
    sets = [("clustered", *clustered(20_000 if args.quick else args.n, 1_000, args.dim, 100, 20261212))]
    if not args.no_digits:
        sets.append(("digits", *digits(20261212)))
    all_threads = os.cpu_count() or 1
    results = []
    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = Path(tmpdir)
        for name, base, queries in sets:
            base_n, queries_n = normalised(base), normalised(queries)
            truth = ground_truth(base_n, queries_n)
            for threads in sorted({1, all_threads}):
                sides = {"ours": run_ours(binary, base, queries, truth, threads, tmp, 200)}
                sides["hnswlib"] = run_hnswlib(base_n, queries_n, truth, threads, tmp)
                sides["faiss"] = run_faiss(base_n, queries_n, truth, threads)
                sides["usearch"] = run_usearch(base_n, queries_n, truth, threads)
                numpy_qps = numpy_exact_qps(base_n, queries_n, threads, 200)
                results.append(report(name, threads, len(base), base.shape[1], sides, sides["ours"].pop("exact_qps"),
                                      numpy_qps))
    try:
        load = os.getloadavg()
        print(f"\nload average at end: {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    except OSError:
        pass
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
