#!/usr/bin/env python3
"""The search pipeline beside the bare vector recall and hnswlib, in one run.

Data: 100k x 128 seeded clustered Gaussian float32 vectors (100 centres) with
1,000 held-out queries, and scikit-learn's digits (1,797 x 64; the last 100
rows are the queries). Ground truth: the exact cosine top 10 from numpy.

Ours (bench/search_pipeline_bench, build/bench): on one store, the bare
vector recall and run_search (expand_depth 0, NoopHook, top_k 10) on both
routes (the QuIVer index the first search builds, and the exact scan),
sweeping recall_k; at recall_k 80 also expand_depth 2 on a graph of mean
out-degree 10 and each advanced stage (sparse residual, DPP) at its
defaults. hnswlib: M 16, ef_construction 128, sweeping ef, one query at a
time on one thread, as ours runs them.

Printed side by side: recall@10, QPS, the pipeline's latency over the bare
recall's (aim: at most 1.10) and the QPS at recall@10 >= 0.95 against
hnswlib's (aim: at least 0.9).

Usage: search_pipeline.py [path/to/search_pipeline_bench] [--queries N] [--repeats N]
Peers: pip install -r bench/requirements.txt
"""

import os

for var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[var] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import hnswlib  # noqa: E402
import numpy as np  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402

from bench_util import find_binary  # noqa: E402

K = 10
OUT_DEGREE = 10


def clustered(rng, n, q, dim=128, centres=100):
    c = rng.normal(0, 1, size=(centres, dim)).astype(np.float32)
    labels = rng.integers(0, centres, size=n + q)
    x = (c[labels] + rng.normal(0, 0.35, size=(n + q, dim))).astype(np.float32)
    return x[:n], x[n:]


def digits():
    x = load_digits().data.astype(np.float32)
    x += 1e-3  # no all-zero rows: cosine needs a direction
    return x[:-100], x[-100:]


def ground_truth(base, queries):
    bn = base / np.linalg.norm(base, axis=1, keepdims=True)
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    out = []
    for row in qn @ bn.T:
        top = np.argpartition(-row, K)[:K]
        out.append(set((top + 1).tolist()))  # node ids are 1-based
    return out


def recall_at_k(found, truth):
    return float(np.mean([len(set(f[:K]) & t) / K for f, t in zip(found, truth)]))


def run_ours(binary, base, queries, edges, repeats):
    with tempfile.TemporaryDirectory() as tmp:
        base.tofile(Path(tmp) / "vectors.f32")
        queries.tofile(Path(tmp) / "queries.f32")
        if edges is not None:
            edges.tofile(Path(tmp) / "edges.u32")
        out = subprocess.run([str(binary), tmp, str(base.shape[1]), str(K), str(repeats)],
                             check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def run_hnswlib(base, queries):
    t0 = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=base.shape[1])
    index.init_index(max_elements=base.shape[0], M=16, ef_construction=128, random_seed=1)
    index.add_items(base, np.arange(1, base.shape[0] + 1))
    build = time.perf_counter() - t0
    index.set_num_threads(1)
    rows = []
    for ef in (10, 16, 24, 32, 48, 64, 96, 128, 192, 256):
        index.set_ef(ef)
        t0 = time.perf_counter()
        labels = [index.knn_query(q, k=K)[0][0].tolist() for q in queries]
        rows.append((ef, time.perf_counter() - t0, labels))
    return build, rows


def random_edges(rng, n):
    src = np.repeat(np.arange(1, n + 1, dtype=np.uint32), OUT_DEGREE)
    dst = rng.integers(1, n + 1, size=src.size, dtype=np.uint32)
    keep = src != dst
    pairs = np.unique(np.stack([src[keep], dst[keep]], axis=1), axis=0)
    return pairs.astype(np.uint32).reshape(-1)


def best_qps_at(rows, target=0.95):
    good = [qps for rec, qps in rows if rec >= target]
    return max(good) if good else None


def report(name, base, queries, ours, hnsw_build, hnsw_rows):
    truth = ground_truth(base, queries)
    q = len(queries)
    print(f"\n== {name}: {base.shape[0]} x {base.shape[1]}, {q} queries, top {K} ==")
    print(f"build: ours {ours['build_seconds']:.2f} s (index: {ours['indexed']}), hnswlib {hnsw_build:.2f} s")
    print(f"{'route':7} {'recall_k':>8} {'mode':9} {'recall@10':>9} {'QPS':>9} {'latency / recall':>17}")
    bare = {}
    ours_rows = []
    for run in ours["runs"]:
        rec = recall_at_k(run["ids"], truth)
        qps = q / run["seconds"] if run["seconds"] > 0 else float("inf")
        key = (run["route"], run["recall_k"])
        if run["mode"] == "recall":
            bare[key] = run["seconds"]
        ratio = run["seconds"] / bare[key] if key in bare and bare[key] > 0 else float("nan")
        print(f"{run['route']:7} {run['recall_k']:>8} {run['mode']:9} {rec:9.4f} {qps:9.0f} {ratio:17.3f}")
        if run["mode"] == "pipeline":
            ours_rows.append((rec, qps))
    hn = []
    for ef, seconds, labels in hnsw_rows:
        rec = recall_at_k(labels, truth)
        hn.append((rec, q / seconds))
        print(f"hnswlib ef {ef:>4}          {rec:9.4f} {q / seconds:9.0f}")
    ours_best, hn_best = best_qps_at(ours_rows), best_qps_at(hn)
    if ours_best and hn_best:
        print(f"QPS at recall@10 >= 0.95: run_search {ours_best:.0f}, hnswlib {hn_best:.0f}, "
              f"ratio {ours_best / hn_best:.2f} (aim >= 0.90)")
    else:
        print(f"QPS at recall@10 >= 0.95: run_search {ours_best}, hnswlib {hn_best}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    binary = find_binary(args.binary, "search_pipeline_bench")
    rng = np.random.default_rng(2026)
    base, queries = clustered(rng, 100_000, args.queries)
    edges = random_edges(rng, base.shape[0])
    ours = run_ours(binary, base, queries, edges, args.repeats)
    report("clustered Gaussian", base, queries, ours, *run_hnswlib(base, queries))
    base, queries = digits()
    ours = run_ours(binary, base, queries, random_edges(rng, base.shape[0]), args.repeats)
    report("digits", base, queries, ours, *run_hnswlib(base, queries))


if __name__ == "__main__":
    main()
