#!/usr/bin/env python3
"""Search building blocks beside their references, in one run.

- Spreading-activation expansion (teleport 0.15, depths 2 and 3) on a seeded
  synthetic graph of 100k nodes with mean out-degree 10, from 32 seeds,
  beside igraph's personalised PageRank (damping 0.85, reset weighted by the
  same seed scores): time ratio and top-20 overlap.
- FISTA (512 atoms x 768 dims, lambda 0.1, 80 iterations), DPP (512 x 768,
  k 50, weight 1) and NMF (512 x 768, rank 32, 256 iterations) beside numpy
  implementations of the same algorithms in float32, one BLAS thread.

The C++ side is bench/search_kernels_bench (build/bench); both sides get
the same inputs, written once to a temporary directory. The two sides take
turns for --rounds rounds of --repeats runs each (NMF: at most 3 per
round); a figure is the median over the rounds of each round's median. The
numpy NMF starts from the same seeded values, drawn before its clock starts.

Usage: search_kernels.py [path/to/search_kernels_bench] [--repeats N] [--rounds N]
Peers: pip install -r bench/requirements.txt
"""

import os

for var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ[var] = "1"

import argparse  # noqa: E402
import json  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

from bench_util import find_binary  # noqa: E402

import igraph  # noqa: E402
import numpy as np  # noqa: E402

NODES = 100_000
OUT_DEGREE = 10
SEEDS = 32
ROWS, DIM = 512, 768


def median_time(repeats, fn):
    times, result = [], None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def make_inputs(rng):
    src = np.repeat(np.arange(1, NODES + 1, dtype=np.uint32), OUT_DEGREE)
    dst = rng.integers(1, NODES + 1, size=src.size, dtype=np.uint32)
    keep = src != dst
    src, dst = src[keep], dst[keep]
    # One edge per (source, target): the store keeps one edge per label.
    pairs = np.unique(np.stack([src, dst], axis=1), axis=0)
    src, dst = pairs[:, 0], pairs[:, 1]
    weight = rng.uniform(0.1, 1.0, size=src.size).astype(np.float32)
    seeds = rng.choice(np.arange(1, NODES + 1), size=SEEDS, replace=False).astype(np.uint64)
    scores = np.sort(rng.uniform(0.5, 1.0, size=SEEDS).astype(np.float32))[::-1].copy()
    atoms = rng.standard_normal((ROWS, DIM)).astype(np.float32)
    query = (atoms[:8].sum(axis=0) * 0.25 + rng.standard_normal(DIM).astype(np.float32) * 0.5).astype(np.float32)
    quality = rng.uniform(0.1, 1.0, size=ROWS).astype(np.float32)
    return src, dst, weight, seeds, scores, atoms, query, quality


def write_inputs(d, src, dst, weight, seeds, scores, atoms, query, quality):
    edges = np.zeros(src.size, dtype=[("s", "<u4"), ("d", "<u4"), ("w", "<f4")])
    edges["s"], edges["d"], edges["w"] = src, dst, weight
    with open(d / "graph.bin", "wb") as f:
        f.write(np.array([NODES, src.size], dtype="<u8").tobytes())
        f.write(edges.tobytes())
    rec = np.zeros(SEEDS, dtype=[("id", "<u8"), ("score", "<f4")])
    rec["id"], rec["score"] = seeds, scores
    with open(d / "seeds.bin", "wb") as f:
        f.write(np.array([SEEDS], dtype="<u8").tobytes())
        f.write(rec.tobytes())
    with open(d / "atoms.bin", "wb") as f:
        f.write(np.array([ROWS, DIM], dtype="<u8").tobytes())
        f.write(atoms.tobytes())
    with open(d / "query.bin", "wb") as f:
        f.write(np.array([DIM], dtype="<u8").tobytes())
        f.write(query.tobytes())
    with open(d / "quality.bin", "wb") as f:
        f.write(np.array([ROWS], dtype="<u8").tobytes())
        f.write(quality.tobytes())


def fista_np(x, a, lam, iterations):
    g = a @ a.T
    b = a @ x
    lip = np.float32(np.abs(g).sum(axis=1).max())
    step = np.float32(1.0) / lip
    tau = np.float32(lam) * step
    c = np.zeros(a.shape[0], dtype=np.float32)
    y = np.zeros_like(c)
    t = np.float32(1.0)
    for _ in range(iterations):
        e = y - (g @ y - b) * step
        d = np.sign(e) * np.maximum(np.abs(e) - tau, np.float32(0.0))
        t_next = (np.sqrt(t * np.float32(4.0) * t + np.float32(1.0)) + np.float32(1.0)) * np.float32(0.5)
        y = d + (d - c) * ((t - np.float32(1.0)) / t_next)
        c, t = d, t_next
    c_used = np.where(np.abs(c) > 1e-10, c, np.float32(0.0))
    residual = x - c_used @ a
    return float(np.linalg.norm(residual)), int(np.count_nonzero(c))


def dpp_np(v, quality, k, w):
    u = v / np.maximum(np.linalg.norm(v, axis=1), np.float32(1e-10))[:, None]
    q = np.maximum(quality, np.float32(1e-10)) ** np.float32(w)
    d = q * q + np.float32(1e-8)
    n = v.shape[0]
    rows = np.zeros((k, n), dtype=np.float32)
    taken = np.zeros(n, dtype=bool)
    selected = []
    for m in range(k):
        b = int(np.argmax(np.where(taken, -np.inf, d)))
        selected.append(b)
        taken[b] = True
        if len(selected) >= k or d[b] < 1e-10:
            break
        e = (u @ u[b]) * q[b] * q
        if m:
            e = e - rows[:m].T @ rows[:m, b]
        e = e * (np.float32(1.0) / np.sqrt(d[b]))
        d = np.maximum(np.float32(0.0), d - e * e)
        rows[m] = e
    return selected


def nmf_start(v, rank):
    rows, cols = v.shape
    u = np.float32(np.sqrt(np.float32(v.sum(dtype=np.float32)) / np.float32(rows * cols) / np.float32(rank)))
    u = max(u, np.float32(0.01))
    half = np.float32(0.5) * u
    count = rows * rank + rank * cols
    state = 42
    draws = np.empty(count, dtype=np.float32)
    mask = (1 << 64) - 1
    for i in range(count):
        state = (state * 6364136223846793005 + 1) & mask
        draws[i] = state >> 33
    x = np.abs((draws * np.float32(2.0**-32) - np.float32(0.5)) * half + u) + np.float32(1e-10)
    return x[: rows * rank].reshape(rows, rank), x[rows * rank:].reshape(rank, cols)


def nmf_np(v, w, h, iterations):
    w, h = w.copy(), h.copy()
    eps = np.float32(1e-10)
    norm = float((v * v).sum())
    for i in range(iterations):
        h *= (w.T @ v) / (w.T @ w @ h + eps)
        w *= (v @ h.T) / (w @ (h @ h.T) + eps)
        if i > 0 and i % 10 == 0:
            err = float(((v - w @ h) ** 2).sum())
            if norm > 0 and np.sqrt(err / norm) < 1e-4:
                break
    return float(np.sqrt(((v - w @ h) ** 2).sum() / norm))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    binary = find_binary(args.binary, "search_kernels_bench")
    rng = np.random.default_rng(20261212)
    src, dst, weight, seeds, scores, atoms, query, quality = make_inputs(rng)

    # Personalised PageRank from the same seeds (reset weighted by score).
    graph = igraph.Graph(n=NODES + 1, edges=np.stack([src, dst], axis=1).tolist(), directed=True)
    graph.es["weight"] = weight.tolist()
    reset = np.zeros(NODES + 1)
    reset[seeds.astype(np.int64)] = scores
    v = np.abs(atoms)
    w0, h0 = nmf_start(v, 32)

    # The two sides alternate round by round, so a change in machine load
    # meets both; each figure is the median over the rounds.
    rounds = {key: [] for key in ("ppr", "fista", "dpp", "nmf", "ours")}
    with tempfile.TemporaryDirectory() as tmp:
        d = Path(tmp)
        write_inputs(d, src, dst, weight, seeds, scores, atoms, query, quality)
        for _ in range(args.rounds):
            out = subprocess.run([str(binary), str(d), str(args.repeats)], check=True, capture_output=True,
                                 text=True)
            rounds["ours"].append(json.loads(out.stdout))
            rounds["ppr"].append(median_time(args.repeats, lambda: graph.personalized_pagerank(
                directed=True, damping=0.85, reset=reset.tolist(), weights="weight")))
            rounds["fista"].append(median_time(args.repeats, lambda: fista_np(query, atoms, 0.1, 80)))
            rounds["dpp"].append(median_time(args.repeats, lambda: dpp_np(atoms, quality, 50, 1.0)))
            rounds["nmf"].append(median_time(min(args.repeats, 3), lambda: nmf_np(v, w0, h0, 256)))

    def peer(key):
        return statistics.median(t for t, _ in rounds[key]), rounds[key][-1][1]

    ours = rounds["ours"][-1]
    for key in ("expand_depth2", "expand_depth3", "fista", "dpp", "nmf"):
        ours[key]["seconds"] = statistics.median(r[key]["seconds"] for r in rounds["ours"])
    ppr_time, ppr = peer("ppr")
    ppr_top = set(np.argsort(-np.asarray(ppr), kind="stable")[:20].tolist())
    fista_time, (fista_norm, fista_nonzero) = peer("fista")
    dpp_time, dpp_sel = peer("dpp")
    nmf_time, nmf_err = peer("nmf")

    print(f"graph: {NODES} nodes, {src.size} edges, {SEEDS} seeds; kernels: {ROWS} x {DIM}; "
          f"medians of {args.rounds} alternating rounds of {args.repeats} runs, one BLAS thread")
    print(f"{'workload':<28}{'ours (ms)':>12}{'peer (ms)':>12}{'peer/ours':>11}  check")
    rows = []
    for depth in (2, 3):
        r = ours[f"expand_depth{depth}"]
        overlap = len(ppr_top & set(r["top20"]))
        rows.append((f"expansion depth {depth} vs PPR", r["seconds"], ppr_time,
                     f"top-20 overlap {overlap}/20, {r['reached']} nodes reached"))
    rows.append(("FISTA vs numpy", ours["fista"]["seconds"], fista_time,
                 f"residual {ours['fista']['residual_norm']:.5f} vs {fista_norm:.5f}, "
                 f"nonzero {ours['fista']['nonzero']} vs {fista_nonzero}"))
    same = sum(1 for a, b in zip(ours["dpp"]["selected"], dpp_sel) if a == b)
    rows.append(("DPP vs numpy", ours["dpp"]["seconds"], dpp_time,
                 f"same pick at {same}/{len(dpp_sel)} positions"))
    rows.append(("NMF vs numpy", ours["nmf"]["seconds"], nmf_time,
                 f"relative error {ours['nmf']['relative_error']:.5f} vs {nmf_err:.5f}"))
    for name, mine, peer, check in rows:
        print(f"{name:<28}{mine * 1e3:>12.3f}{peer * 1e3:>12.3f}{peer / mine:>10.1f}x  {check}")


if __name__ == "__main__":
    main()
