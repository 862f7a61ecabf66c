#!/usr/bin/env python3
"""ZorvaneDB's Python search methods beside hnswlib, faiss and usearch, in one run.

Data: --n x --dim (default 100,000 x 128) seeded clustered Gaussian float32
rows (100 centres) and 1,000 held-out queries from the same centres, each row
with the payload
{"r": random 0..999} drawn independently of the clusters; scikit-learn's
digits (1,797 x 64, the last 100 rows as queries) as a real-data check.
Ground truth: numpy's exact cosine top 10.

Tables, every figure measured in this one run:
  loop      one query at a time on one thread: ZorvaneDB.search(q, top_k=10,
            recall_k=R, min_score=-1.0) sweeping R; hnswlib (M 16,
            ef_construction 128) and faiss IndexHNSWFlat (M 16,
            efConstruction 128, inner product on normalised rows) sweeping
            ef; usearch (connectivity 16, expansion_add 128, cos) sweeping
            expansion_search; numpy's exact scan (matmul + argpartition,
            one thread) over the first 100 queries;
  batch     ZorvaneDB.search_batch over all queries beside each peer's batch
            call, all on the batch pool's thread count (the logical
            processors, at most 64, or --threads);
  build     the first search (which builds the index) beside each peer's add;
  exact     ZorvaneDB.search_exact one query at a time beside numpy's
            matmul + argpartition on the same thread count;
  filtered  payload_filter {"r": {"$lt": t}} at 50 %, 10 %, 1 % and 0.1 %,
            one query at a time, recall@10 against numpy's exact answer over
            the matching rows, recall_k from the default (0: K = 80) up to
            640; "ours" without a property index on "r", "ours+ord" with
            create_ordered_index("r") (made for its sweep, dropped after),
            beside hnswlib's filter callback and faiss's IDSelectorBatch;
  reach     (--reach) for clustered sets of 10,200 rows at dims 16, 32, 64
            and 128: the share of rows a default search (top_k 10) returns
            first for their own vector.
Every side sweeps the same grid of settings; the loop and batch sweeps run
--rounds times (default 3), the sides taking turns at going first, and each
point keeps its median QPS. Each row prints recall@10 and QPS at the best
setting reaching recall@10 >= 0.95 (or the best recall when none does) and
ZorvaneDB/peer. QPS: higher is better; build: the ratio is peer seconds / ours (above 1 means we are faster).

Usage: PYTHONPATH=build bench/search.py [--dim D] [--n N] [--queries N] [--quick]
                                        [--no-digits | --only-digits] [--no-filters] [--reach]
                                        [--threads T] [--rounds R]
The tables of the issue's figures: --dim 128 --n 100000, --dim 384 --n 50000
and --dim 768 --n 50000 (digits run with each unless --no-digits;
--only-digits runs the digits set alone).
Peers: `make bench-setup` (bench/requirements.txt).
"""

import os

# Each side states its own thread count; BLAS must not add its own.
for _var in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse  # noqa: E402
import shutil  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

try:
    import zorvanedb  # noqa: E402
except ImportError:
    sys.exit("zorvanedb is not importable: put the build directory on PYTHONPATH")

import faiss  # noqa: E402
import hnswlib  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402
from usearch.index import Index as UsearchIndex  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import clustered_split  # noqa: E402

K = 10
TARGET = 0.95
# One grid for every side (our recall_k, the peers' ef), fine enough that the
# first setting reaching the target does not sit far above the one just below
# it: a coarse grid understates whichever side's threshold falls in a gap.
SWEEP = [10, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 72, 80, 88, 96, 112, 128, 160, 192, 256, 384, 512]
OUR_RECALL_K = SWEEP
PEER_EF = SWEEP
SELECTIVITY = [(500, "50 %"), (100, "10 %"), (10, "1 %"), (1, "0.1 %")]
# The filtered runs are slow on every side (selective filters fall back to
# scans, and hnswlib calls back into Python per visited node): a shorter
# sweep over the first FILTER_QUERIES queries.
FILTER_QUERIES = 100
OUR_FILTER_RECALL_K = [0, 128, 256, 640]
PEER_FILTER_EF = [16, 64, 256]
EXACT_QUERIES = 100


# ---- data ---------------------------------------------------------------------------

def digits():
    x = load_digits().data.astype(np.float32)
    x += 1e-3  # no all-zero rows: cosine needs a direction
    return x[:-100].copy(), x[-100:].copy()


def normalised(x):
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    return (x / np.where(norms == 0, 1, norms)).astype(np.float32)


def exact_top(base_n, queries_n, rows=None):
    """Row numbers of the exact cosine top K per query (over `rows` when given)."""
    sub = base_n if rows is None else base_n[rows]
    truth = []
    for start in range(0, len(queries_n), 256):
        scores = queries_n[start:start + 256] @ sub.T
        k = min(K, sub.shape[0])
        part = np.argpartition(-scores, k - 1, axis=1)[:, :k]
        for p in part:
            truth.append(set((p if rows is None else rows[p]).tolist()))
    return truth


def recall_at_k(found, truth):
    """found: per query, row numbers best first (-1 for none)."""
    return float(np.mean([len(set(list(f)[:K]) & t) / max(1, min(K, len(t))) for f, t in zip(found, truth)]))


# ---- bookkeeping ----------------------------------------------------------------------

def best_point(points):
    """The fastest point reaching TARGET, else the most accurate one (flagged)."""
    good = [p for p in points if p["recall"] >= TARGET]
    if good:
        return max(good, key=lambda p: p["qps"]), True
    return max(points, key=lambda p: (p["recall"], p["qps"])), False


def show_sweep(side, points):
    print(f"  {side:9} " + " ".join(f"{p['setting']}:{p['recall']:.3f}/{p['qps']:.0f}" for p in points))


def show_table(title, sides):
    """sides: name -> points; the first side is ours."""
    print(f"\n{title}")
    print(f"  {'side':9} {'setting':>8} {'recall@10':>9} {'QPS':>10} {'ours/side':>10}")
    ours, ours_ok = best_point(next(iter(sides.values())))
    for name, points in sides.items():
        best, ok = best_point(points)
        ratio = ours["qps"] / best["qps"] if ok and ours_ok and best["qps"] > 0 else None
        flag = "" if ok else "  (recall target not reached)"
        print(f"  {name:9} {best['setting']:>8} {best['recall']:9.4f} {best['qps']:10.0f} "
              f"{'-' if ratio is None else f'{ratio:.2f}x':>10}{flag}")
    print("  sweep, setting:recall/QPS")
    for name, points in sides.items():
        show_sweep(name, points)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


# ---- ZorvaneDB ------------------------------------------------------------------------

class Ours:
    def __init__(self, root, base, payloads):
        Path(root).mkdir(parents=True, exist_ok=True)
        self.path = Path(root) / "db"
        self.db = zorvanedb.ZorvaneDB(str(self.path), dim=base.shape[1], sync_mode="off")
        ids = self.db.batch_insert(base.tolist(), payloads)
        self.row_of = {node_id: row for row, node_id in enumerate(ids)}

    def rows(self, hits):
        return [self.row_of[h.id] for h in hits]

    def build(self, query):
        secs, _ = timed(lambda: self.db.search(query.tolist(), top_k=K, min_score=-1.0))
        return secs

    def loop(self, queries, recall_k, payload_filter=None):
        search, qs = self.db.search, queries.tolist()
        if payload_filter is None:
            secs, hits = timed(lambda: [search(q, top_k=K, recall_k=recall_k, min_score=-1.0) for q in qs])
        else:
            secs, hits = timed(lambda: [search(q, top_k=K, recall_k=recall_k, min_score=-1.0,
                                               payload_filter=payload_filter) for q in qs])
        return secs, [self.rows(h) for h in hits]

    def batch(self, queries, recall_k, threads):
        qs = queries.tolist()
        secs, lists = timed(lambda: self.db.search_batch(qs, top_k=K, recall_k=recall_k, min_score=-1.0,
                                                         parallelism=threads))
        return secs, [self.rows(h) for h in lists]

    def exact(self, queries):
        qs = queries.tolist()
        secs, hits = timed(lambda: [self.db.search_exact(q, K) for q in qs])
        return secs, [self.rows(h) for h in hits]

    def close(self):
        self.db.close()


def in_rounds(sides, rounds):
    """Each side's sweep run `rounds` times, the sides taking turns at going
    first, so that a busy spell of a shared machine does not fall on one side
    alone; each point keeps the median QPS of its runs (recall is the same in
    every run: each side answers deterministically)."""
    runs = {name: [] for name in sides}
    names = list(sides)
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            runs[name].append(sides[name]())
    merged = {}
    for name, sweeps in runs.items():
        merged[name] = [dict(point, qps=statistics.median(s[i]["qps"] for s in sweeps))
                        for i, point in enumerate(sweeps[0])]
    return merged


def sweep_ours(run, truth, nq, settings=OUR_RECALL_K):
    points = []
    for r in settings:
        secs, found = run(r)
        points.append({"setting": r, "recall": recall_at_k(found, truth), "qps": nq / secs})
    return points


# ---- peers ----------------------------------------------------------------------------

def build_hnswlib(base_n, threads):
    index = hnswlib.Index(space="ip", dim=base_n.shape[1])
    secs, _ = timed(lambda: (index.init_index(max_elements=base_n.shape[0], M=16, ef_construction=128, random_seed=1),
                             index.add_items(base_n, np.arange(base_n.shape[0]), num_threads=threads)))
    return index, secs


def build_faiss(base_n, threads):
    faiss.omp_set_num_threads(threads)
    index = faiss.IndexHNSWFlat(base_n.shape[1], 16, faiss.METRIC_INNER_PRODUCT)
    index.hnsw.efConstruction = 128
    secs, _ = timed(lambda: index.add(base_n))
    return index, secs


def build_usearch(base_n, threads):
    index = UsearchIndex(ndim=base_n.shape[1], metric="cos", dtype="f32", connectivity=16, expansion_add=128)
    secs, _ = timed(lambda: index.add(np.arange(base_n.shape[0], dtype=np.uint64), base_n, threads=threads))
    return index, secs


def hnswlib_points(index, queries_n, truth, batch_threads=None, filter_fn=None, settings=PEER_EF):
    points = []
    for ef in settings:
        index.set_ef(max(ef, K))
        if batch_threads is not None:
            secs, (labels, _) = timed(lambda: index.knn_query(queries_n, k=K, num_threads=batch_threads))
            found = labels.tolist()
        else:
            secs, found = timed(lambda: [index.knn_query(q, k=K, num_threads=1, filter=filter_fn)[0][0].tolist()
                                         for q in queries_n])
        points.append({"setting": ef, "recall": recall_at_k(found, truth), "qps": len(queries_n) / secs})
    return points


def faiss_points(index, queries_n, truth, batch_threads=None, selector=None, settings=PEER_EF):
    points = []
    faiss.omp_set_num_threads(batch_threads or 1)
    for ef in settings:
        params = faiss.SearchParametersHNSW()
        params.efSearch = max(ef, K)
        if selector is not None:
            params.sel = selector
        if batch_threads is not None:
            secs, (_, labels) = timed(lambda: index.search(queries_n, K, params=params))
            found = labels.tolist()
        else:
            secs, found = timed(lambda: [index.search(q[None, :], K, params=params)[1][0].tolist()
                                         for q in queries_n])
        points.append({"setting": ef, "recall": recall_at_k(found, truth), "qps": len(queries_n) / secs})
    return points


def usearch_points(index, queries_n, truth, batch_threads=None):
    points = []
    for ef in PEER_EF:
        index.expansion_search = max(ef, K)
        if batch_threads is not None:
            secs, matches = timed(lambda: index.search(queries_n, K, threads=batch_threads))
            found = matches.keys.astype(np.int64).tolist()
        else:
            secs, found = timed(lambda: [index.search(q, K, threads=1).keys.astype(np.int64).tolist()
                                         for q in queries_n])
        points.append({"setting": ef, "recall": recall_at_k(found, truth), "qps": len(queries_n) / secs})
    return points


def numpy_exact(base_n, queries_n, threads):
    with threadpool_limits(limits=threads):
        def run():
            out = []
            for q in queries_n:
                scores = base_n @ q
                top = np.argpartition(-scores, K - 1)[:K]
                out.append(top[np.argsort(-scores[top])].tolist())
            return out
        return timed(run)


def numpy_loop_point(base_n, queries_n, truth):
    """numpy's exact scan as a side of the single-query table: one query at
    a time on one thread over the first EXACT_QUERIES queries."""
    nq = min(EXACT_QUERIES, len(queries_n))
    secs, found = numpy_exact(base_n, queries_n[:nq], 1)
    return [{"setting": "exact", "recall": recall_at_k(found, truth[:nq]), "qps": nq / secs}]


# ---- the run ----------------------------------------------------------------------------

def run_set(name, base, queries, payloads, root, threads, with_filters, rounds):
    base_n, queries_n = normalised(base), normalised(queries)
    truth = exact_top(base_n, queries_n)
    nq = len(queries)
    print(f"\n=== {name}: {base.shape[0]} x {base.shape[1]}, {nq} queries, top {K}")

    ours = Ours(root, base, payloads)
    builds = {"ours": ours.build(queries[0])}
    hn, builds["hnswlib"] = build_hnswlib(base_n, threads)
    fa, builds["faiss"] = build_faiss(base_n, threads)
    us, builds["usearch"] = build_usearch(base_n, threads)
    if base.shape[0] < 10_000:
        print("(ZorvaneDB builds no index below 10,000 nodes: its searches are exact scans)")
    print(f"\nbuild seconds ({threads} threads for the peers; ours: the first search)")
    for side, secs in builds.items():
        ratio = "" if side == "ours" else f"   peer/ours {secs / builds['ours']:.2f}x"
        print(f"  {side:9} {secs:8.2f}{ratio}")

    show_table(f"single-query loop, one thread (median of {rounds} rounds)", in_rounds({
        "ours": lambda: sweep_ours(lambda r: ours.loop(queries, r), truth, nq),
        "hnswlib": lambda: hnswlib_points(hn, queries_n, truth),
        "faiss": lambda: faiss_points(fa, queries_n, truth),
        "usearch": lambda: usearch_points(us, queries_n, truth),
        "numpy": lambda: numpy_loop_point(base_n, queries_n, truth),
    }, rounds))
    if hasattr(ours.db, "search_batch"):
        show_table(f"batch, {threads} threads (median of {rounds} rounds)", in_rounds({
            "ours": lambda: sweep_ours(lambda r: ours.batch(queries, r, threads), truth, nq),
            "hnswlib": lambda: hnswlib_points(hn, queries_n, truth, batch_threads=threads),
            "faiss": lambda: faiss_points(fa, queries_n, truth, batch_threads=threads),
            "usearch": lambda: usearch_points(us, queries_n, truth, batch_threads=threads),
        }, rounds))
    else:
        print("\nbatch: this build has no search_batch")

    if hasattr(ours.db, "search_exact"):
        eq = queries[:EXACT_QUERIES]
        secs_ours, found = ours.exact(eq)
        exact_recall = recall_at_k(found, truth[:EXACT_QUERIES])
        secs_np, _ = numpy_exact(base_n, queries_n[:EXACT_QUERIES], threads)
        print(f"\nexact top {K}, one query at a time, {threads} threads: search_exact "
              f"{len(eq) / secs_ours:.0f} q/s (recall@10 {exact_recall:.4f}), numpy matmul+argpartition "
              f"{len(eq) / secs_np:.0f} q/s, ours/numpy {secs_np / secs_ours:.2f}x")
    else:
        print("\nexact: this build has no search_exact")

    if with_filters:
        r = np.array([p["r"] for p in payloads])
        fq, fq_n = queries[:FILTER_QUERIES], queries_n[:FILTER_QUERIES]
        for t, label in SELECTIVITY:
            rows = np.flatnonzero(r < t)
            ftruth = exact_top(base_n, fq_n, rows)
            allowed = np.zeros(len(base), dtype=bool)
            allowed[rows] = True
            selector = faiss.IDSelectorBatch(rows.astype(np.int64))
            unindexed = sweep_ours(lambda rk: ours.loop(fq, rk, {"r": {"$lt": t}}), ftruth, len(fq),
                                   OUR_FILTER_RECALL_K)
            ours.db.create_ordered_index("r")
            ordered = sweep_ours(lambda rk: ours.loop(fq, rk, {"r": {"$lt": t}}), ftruth, len(fq),
                                 OUR_FILTER_RECALL_K)
            ours.db.drop_ordered_index("r")
            show_table(f"filtered r < {t} ({label}, {len(rows)} rows), {len(fq)} queries, one thread", {
                "ours": unindexed,
                "ours+ord": ordered,
                "hnswlib": hnswlib_points(hn, fq_n, ftruth, filter_fn=lambda label: bool(allowed[label]),
                                          settings=PEER_FILTER_EF),
                "faiss": faiss_points(fa, fq_n, ftruth, selector=selector, settings=PEER_FILTER_EF),
            })
    ours.close()


def reach_table(root):
    """Share of rows returned first for their own vector, per dimension."""
    print("\nreachability: rows returned first for their own vector (top_k 10, default recall_k)")
    print(f"  {'dim':>5} {'rows':>7} {'first':>7} {'share':>7}")
    for dim in (16, 32, 64, 128):
        rng = np.random.default_rng(dim)
        base, _ = clustered_split(rng, 10_200, 0, dim=dim)
        ours = Ours(root / f"reach{dim}", base, [{} for _ in range(len(base))])
        ours.build(base[0])
        rows = base.tolist()
        first = sum(1 for row, v in enumerate(rows)
                    if (h := ours.db.search(v, top_k=K, min_score=-1.0)) and ours.row_of[h[0].id] == row)
        print(f"  {dim:5} {len(rows):7} {first:7} {first / len(rows):7.3f}")
        ours.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", "--rows", dest="rows", type=int, default=100_000, help="clustered rows")
    ap.add_argument("--dim", type=int, default=128, help="clustered dimension")
    ap.add_argument("--no-digits", action="store_true", help="skip the digits set")
    ap.add_argument("--only-digits", action="store_true", help="only the digits set (no clustered set)")
    ap.add_argument("--no-filters", action="store_true", help="skip the filtered tables")
    ap.add_argument("--reach", action="store_true", help="only the reachability table")
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--rounds", type=int, default=3,
                    help="runs of the loop and batch sweeps, the sides taking turns at going first (median QPS)")
    ap.add_argument("--quick", action="store_true", help="20,000 rows and 200 queries")
    ap.add_argument("--dir", help="where the databases go (default: a temporary folder)")
    ap.add_argument("--threads", type=int, default=0,
                    help="processors for the whole run, ours and the peers alike (default: all, at most 64); "
                         "fewer bind the process to the first THREADS it may run on, before ZorvaneDB's pool "
                         "starts, so the pool has that many threads too")
    args = ap.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    if args.quick:
        args.rows, args.queries = 20_000, 200
        global FILTER_QUERIES
        FILTER_QUERIES = 50
    threads = min(os.cpu_count() or 1, 64)
    if args.threads:
        allowed = sorted(os.sched_getaffinity(0))
        if not 1 <= args.threads <= min(len(allowed), 64):
            ap.error(f"--threads must be 1 to {min(len(allowed), 64)} here")
        os.sched_setaffinity(0, allowed[:args.threads])
        threads = args.threads
    print(f"load average at start: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")

    if args.only_digits and args.no_digits:
        ap.error("--only-digits and --no-digits exclude each other")
    rng = np.random.default_rng(2026)
    if not args.only_digits:
        base, queries = clustered_split(rng, args.rows, args.queries, dim=args.dim)
        payloads = [{"r": int(v)} for v in rng.integers(0, 1000, size=len(base))]
    root = Path(tempfile.mkdtemp(prefix="zorvanedb-search-bench-", dir=args.dir))
    if args.reach:
        try:
            reach_table(root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        return
    try:
        if not args.only_digits:
            run_set("clustered Gaussian", base, queries, payloads, root / "clustered", threads,
                    with_filters=not args.no_filters, rounds=args.rounds)
        if not args.no_digits:
            base, queries = digits()
            run_set("digits", base, queries, [{} for _ in range(len(base))], root / "digits", threads,
                    with_filters=False, rounds=args.rounds)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"\nload average at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
