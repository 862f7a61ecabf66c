#!/usr/bin/env python3
"""Text index (BM25) beside bm25s and rank-bm25.

Runs the C++ benchmark binary text_bench (indexing, build_text_index, the
text query of a search cut to the 10 best, ".text" save and load) and, in
the same run, bm25s (method "lucene", k1 1.2, b 0.75) and rank-bm25
(BM25Okapi, k1 1.2, b 0.75) over the token lists our tokenizer wrote, so
every side ranks the same terms. Two corpora:

- zipf: 100,000 documents of 20 to 200 tokens drawn from a Zipf law
  (vocabulary 50,000, s 1.1, fixed seed), 1,000 queries of 2 to 5 terms drawn
  from the same law;
- stdlib: the docstrings of the Python standard library's modules, classes
  and functions (read with ast, nothing imported), 1,000 queries of 2 to 5
  consecutive words cut from them.

Reported per corpus: build time (ours: indexing + build_text_index; bm25s:
index; rank-bm25: the constructor), single-thread query rate, top-10
agreement with each peer (a result counts as shared when the peer also has it
in its top 10 or gives it the peer's 10th score: ties at the cut are shared),
".text" bytes and save/load times. rank-bm25's idf differs from the Lucene
form, so its agreement is only reported. rank-bm25 scores in Python, so its
query rate is measured on the first 100 queries.

Memory, per byte of indexed text: the anonymous resident-set growth (RssAnon:
the program's own code pages faulted in on first use are not the index's) of
text_bench over indexing and build_text_index beside the index's own
estimate, and, in a fresh interpreter, the growth over `index_text` of the first 35 MB of the
zipf corpus through the Python module (nodes inserted first; the texts are
already in memory) beside `estimated_memory()`'s growth.

Usage: text_vs_bm25.py [path/to/text_bench] [--docs N] [--queries N] [--python-mb MB]
"""

import argparse
import ast
import json
import os
import random
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

from bench_util import find_binary

import numpy as np

K1, B = 1.2, 0.75
RANK_BM25_QUERIES = 100


def zipf_corpus(n_docs, n_queries, vocab=50_000, s=1.1, seed=20261212):
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, vocab + 1) ** s
    cdf = np.cumsum(weights / weights.sum())

    def draw(n):
        return np.searchsorted(cdf, rng.random(n))

    lengths = rng.integers(20, 201, n_docs)
    ranks = draw(int(lengths.sum()))
    words = np.array([f"w{i}" for i in range(vocab)])
    docs, pos = [], 0
    for n in lengths:
        docs.append(" ".join(words[ranks[pos:pos + n]]))
        pos += n
    queries = [" ".join(words[draw(int(rng.integers(2, 6)))]) for _ in range(n_queries)]
    return docs, queries


def stdlib_corpus(n_queries, seed=7):
    root = Path(sysconfig.get_paths()["stdlib"])
    docs = []
    for path in sorted(root.rglob("*.py")):
        if "site-packages" in path.parts or "test" in path.parts:
            continue
        try:
            tree = ast.parse(path.read_bytes())
        except (SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                doc = ast.get_docstring(node)
                if doc and doc.split():
                    docs.append(" ".join(doc.split()))
    rng = random.Random(seed)
    queries = []
    while len(queries) < n_queries:
        words = rng.choice(docs).split()
        if len(words) < 2:
            continue
        n = rng.randint(2, min(5, len(words)))
        start = rng.randint(0, len(words) - n)
        queries.append(" ".join(words[start:start + n]))
    return docs, queries


def run_ours(binary, docs, queries, workdir):
    (workdir / "docs.txt").write_text("\n".join(d.replace("\n", " ") for d in docs) + "\n")
    (workdir / "queries.txt").write_text("\n".join(queries) + "\n")
    out = subprocess.run([str(binary), str(workdir / "docs.txt"), str(workdir / "queries.txt"), str(workdir / "out")],
                         check=True, capture_output=True, text=True).stdout
    figures = json.loads(out)
    tokens = [line.split() for line in (workdir / "out" / "tokens.txt").read_text().split("\n")[:len(docs)]]
    qtokens = [line.split() for line in (workdir / "out" / "query_tokens.txt").read_text().split("\n")[:len(queries)]]
    results = []
    for line in (workdir / "out" / "results.txt").read_text().split("\n")[:len(queries)]:
        results.append([int(p.split(":")[0]) - 1 for p in line.split()])  # document index
    return figures, tokens, qtokens, results


def agreement(ours, peer_scores):
    """Share of our top 10 that the peer also ranks in its top 10 (ties at its 10th score shared)."""
    positive = np.flatnonzero(peer_scores != 0)
    k = min(10, len(positive))
    if k == 0 and not ours:
        return 1.0
    top = positive[np.argsort(-peer_scores[positive], kind="stable")[:k]]
    tenth = peer_scores[top[-1]] if k else 0.0
    top_set = set(top.tolist())
    shared = sum(1 for d in ours if d in top_set or (k and abs(peer_scores[d] - tenth) <= 1e-5 * abs(tenth)))
    return shared / max(len(ours), k)


def run_bm25s(tokens, qtokens, ours):
    import bm25s
    start = time.perf_counter()
    retriever = bm25s.BM25(k1=K1, b=B, method="lucene")
    retriever.index(tokens, show_progress=False)
    build = time.perf_counter() - start
    start = time.perf_counter()
    retriever.retrieve(qtokens, k=10, show_progress=False, n_threads=1)
    query = time.perf_counter() - start
    n_docs = len(tokens)
    agree = [agreement(ours[i], retriever.get_scores(q) if q else np.zeros(n_docs)) for i, q in enumerate(qtokens)]
    return build, len(qtokens) / query, float(np.mean(agree))


def run_rank_bm25(tokens, qtokens, ours):
    from rank_bm25 import BM25Okapi
    start = time.perf_counter()
    model = BM25Okapi(tokens, k1=K1, b=B)
    build = time.perf_counter() - start
    subset = qtokens[:RANK_BM25_QUERIES]
    start = time.perf_counter()
    scores = [model.get_scores(q) if q else np.zeros(len(tokens)) for q in subset]
    query = time.perf_counter() - start
    for s in scores:  # rank-bm25 never returns exact zeros for missing terms' documents
        s[np.abs(s) < 1e-12] = 0.0
    agree = [agreement(ours[i], np.asarray(s, dtype=np.float64)) for i, s in enumerate(scores)]
    return build, len(subset) / query, float(np.mean(agree))


def rss_bytes():
    """Anonymous resident bytes: without the pages of code and data files the first calls fault in."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def index_text_memory(mb, docs_count):
    """Run in a fresh interpreter: RSS and estimate growth of index_text over `mb` MB of zipf text."""
    import gc
    from zorvanedb import ZorvaneDB
    docs, _ = zipf_corpus(docs_count, 1)
    texts, size = [], 0
    for d in docs:
        if size >= mb * 1_000_000:
            break
        texts.append(d)
        size += len(d.encode())
    del docs
    with tempfile.TemporaryDirectory() as tmp:
        db = ZorvaneDB(str(Path(tmp) / "t.zdb"), dim=1, sync_mode="off")
        ids = []
        for start in range(0, len(texts), 10_000):
            n = len(texts[start:start + 10_000])
            ids.extend(db.batch_insert([[0.0]] * n, [{}] * n))
        gc.collect()
        rss0, est0 = rss_bytes(), db.estimated_memory()
        start = time.perf_counter()
        for node, text in zip(ids, texts):
            db.index_text(node, text)
        db.build_text_index()
        seconds = time.perf_counter() - start
        rss1, est1 = rss_bytes(), db.estimated_memory()
        db.close()
    print(json.dumps({"docs": len(texts), "text_bytes": size, "rss_growth": rss1 - rss0,
                      "estimate_growth": est1 - est0, "seconds": seconds}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?")
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--python-mb", type=float, default=35.0)
    parser.add_argument("--index-text-memory", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.index_text_memory:
        index_text_memory(args.python_mb, args.docs)
        return
    binary = find_binary(args.binary, "text_bench")

    corpora = [("zipf", *zipf_corpus(args.docs, args.queries)), ("stdlib", *stdlib_corpus(args.queries))]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, docs, queries in corpora:
            workdir = Path(tmp) / name
            workdir.mkdir()
            figures, tokens, qtokens, ours = run_ours(binary, docs, queries, workdir)
            print(name, "ours", json.dumps(figures), file=sys.stderr, flush=True)
            our_build = figures["index_s"] + figures["rebuild_s"]
            our_rate = figures["queries"] / figures["query_s"]
            s_build, s_rate, s_agree = run_bm25s(tokens, qtokens, ours)
            print(name, "bm25s", s_build, s_rate, s_agree, file=sys.stderr, flush=True)
            r_build, r_rate, r_agree = run_rank_bm25(tokens, qtokens, ours)
            rows.append((name, len(docs), figures, our_build, our_rate, s_build, s_rate, s_agree, r_build, r_rate,
                         r_agree))

    print(f"{'corpus':8} {'docs':>7} | {'build s':>8} {'vs bm25s':>9} {'vs rank':>8} | {'q/s':>9} {'vs bm25s':>9} "
          f"{'vs rank':>8} | {'agree bm25s':>11} {'agree rank':>10} | {'.text MB':>8} {'save s':>7} {'load s':>7}")
    for (name, n, fig, ob, orate, sb, srate, sagree, rb, rrate, ragree) in rows:
        print(f"{name:8} {n:7d} | {ob:8.3f} {ob / sb:9.3f} {ob / rb:8.3f} | {orate:9.1f} {orate / srate:9.2f} "
              f"{orate / rrate:8.1f} | {sagree:11.4f} {ragree:10.4f} | {fig['text_bytes'] / 1e6:8.1f} "
              f"{fig['save_s']:7.3f} {fig['load_s']:7.3f}")
    print("build ratios: ours / peer (lower is better); query ratios: ours / peer (higher is better)")
    print()
    print(f"{'memory per byte of text':24} {'text MB':>8} | {'resident':>8} {'estimate':>8} {'est/res':>7}")
    for (name, n, fig, *_rest) in rows:
        text = fig["text_bytes_indexed"]
        print(f"{name + ' (text_bench)':24} {text / 1e6:8.1f} | {fig['rss_growth'] / text:8.3f} "
              f"{fig['estimate'] / text:8.3f} {fig['estimate'] / max(fig['rss_growth'], 1):7.3f}")
    if args.python_mb > 0:
        out = subprocess.run([sys.executable, __file__, "--index-text-memory", "--python-mb", str(args.python_mb),
                              "--docs", str(max(args.docs, 100_000))],
                             check=True, capture_output=True, text=True, env={**os.environ}).stdout
        py = json.loads(out)
        text = py["text_bytes"]
        print(f"{'zipf index_text (Python)':24} {text / 1e6:8.1f} | {py['rss_growth'] / text:8.3f} "
              f"{py['estimate_growth'] / text:8.3f} {py['estimate_growth'] / max(py['rss_growth'], 1):7.3f}"
              f"   ({py['docs']} documents, {py['seconds']:.2f} s)")


if __name__ == "__main__":
    main()
