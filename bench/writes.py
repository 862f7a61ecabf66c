#!/usr/bin/env python3
"""ZorvaneDB writes and reads from Python, side by side with Python's sqlite3.

Both store the same data: nodes with a 128-element f32 vector and a JSON
payload whose compact text is 200 bytes. SQLite keeps them in one table
(id INTEGER PRIMARY KEY, vector BLOB, payload TEXT) in WAL journal mode, the
vector as the packed 32-bit floats, the payload as JSON text.

Durability is matched: sync_mode "full" beside synchronous=FULL (every
acknowledged write is synced to stable storage), "normal" beside
synchronous=NORMAL (every acknowledged write reaches the OS, no sync).

Rows, for each of the two durability levels:
  insert       single inserts per second: ZorvaneDB.insert beside one INSERT
               per transaction (autocommit);
  batch        nodes per second of batch_insert of the whole set beside
               executemany inside one transaction;
  get          reads per second of random ids: ZorvaneDB.get (a NodeView with
               the vector as a list and the payload as a dict) beside a SELECT
               by primary key whose vector is unpacked into a list and whose
               payload is parsed with json.loads;
  reopen       seconds to open the database of the batch row again and read
               one node (smaller is better).
Each figure is printed with the ratio ZorvaneDB/sqlite3 (for reopen, the
ratio of the times). Both sides do their Python-side conversions inside the
timed region: ZorvaneDB converts lists and dicts itself, SQLite is handed
array('f', v).tobytes() and json.dumps(payload) made in the loop.

Usage: PYTHONPATH=<build dir> bench/writes.py [--dir DIR] [--nodes N] [--inserts N] [--gets N]
"""

import argparse
import array
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

try:
    import zorvanedb
except ImportError:
    sys.exit("zorvanedb is not importable: put the build directory on PYTHONPATH")

DIM = 128
PAYLOAD_BYTES = 200
MODES = [("full", "FULL"), ("normal", "NORMAL")]


def make_payload(i):
    """A payload whose compact, key-sorted JSON text is PAYLOAD_BYTES long."""
    base = {"category": f"c{i % 17}", "i": i, "score": (i % 1000) / 1000.0, "tags": ["alpha", "beta"], "text": ""}
    short = len(json.dumps(base, separators=(",", ":"), sort_keys=True))
    base["text"] = "x" * (PAYLOAD_BYTES - short)
    assert len(json.dumps(base, separators=(",", ":"), sort_keys=True)) == PAYLOAD_BYTES
    return base


def make_data(n, seed=7):
    rng = random.Random(seed)
    vectors = [[rng.uniform(-1.0, 1.0) for _ in range(DIM)] for _ in range(n)]
    payloads = [make_payload(i) for i in range(n)]
    return vectors, payloads


# ---- ZorvaneDB --------------------------------------------------------------------


def zv_inserts(path, sync, vectors, payloads):
    db = zorvanedb.ZorvaneDB(str(path), dim=DIM, sync_mode=sync)
    insert = db.insert
    start = time.perf_counter()
    for v, p in zip(vectors, payloads):
        insert(v, p)
    elapsed = time.perf_counter() - start
    db.close()
    return len(vectors) / elapsed


def zv_batch(path, sync, vectors, payloads):
    db = zorvanedb.ZorvaneDB(str(path), dim=DIM, sync_mode=sync)
    start = time.perf_counter()
    ids = db.batch_insert(vectors, payloads)
    elapsed = time.perf_counter() - start
    assert len(ids) == len(vectors)
    db.close()
    return len(vectors) / elapsed


def zv_gets(path, sync, ids):
    db = zorvanedb.ZorvaneDB(str(path), dim=DIM, sync_mode=sync)
    get = db.get
    for i in ids[:1000]:  # warm the payload cache as a running service would have
        get(i)
    start = time.perf_counter()
    for i in ids:
        node = get(i)
        node.vector
        node.payload
    elapsed = time.perf_counter() - start
    db.close()
    return len(ids) / elapsed


def zv_reopen(path, sync):
    start = time.perf_counter()
    db = zorvanedb.ZorvaneDB(str(path), dim=DIM, sync_mode=sync)
    node = db.get(1)
    elapsed = time.perf_counter() - start
    assert node is not None
    db.close()
    return elapsed


# ---- sqlite3 ----------------------------------------------------------------------


def sq_connect(path, synchronous):
    conn = sqlite3.connect(str(path), isolation_level=None)
    mode = conn.execute("PRAGMA journal_mode=WAL").fetchone()[0]
    if mode.lower() != "wal":
        sys.exit(f"sqlite did not switch to WAL mode ({mode})")
    conn.execute(f"PRAGMA synchronous={synchronous}")
    conn.execute("CREATE TABLE IF NOT EXISTS nodes (id INTEGER PRIMARY KEY, vector BLOB NOT NULL, "
                 "payload TEXT NOT NULL)")
    return conn


def row_of(v, p):
    return array.array("f", v).tobytes(), json.dumps(p, separators=(",", ":"), sort_keys=True)


def sq_inserts(path, synchronous, vectors, payloads):
    conn = sq_connect(path, synchronous)
    execute = conn.execute
    sql = "INSERT INTO nodes (vector, payload) VALUES (?, ?)"
    start = time.perf_counter()
    for v, p in zip(vectors, payloads):
        execute(sql, row_of(v, p))  # autocommit: one transaction per row
    elapsed = time.perf_counter() - start
    conn.close()
    return len(vectors) / elapsed


def sq_batch(path, synchronous, vectors, payloads):
    conn = sq_connect(path, synchronous)
    start = time.perf_counter()
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO nodes (vector, payload) VALUES (?, ?)",
                     (row_of(v, p) for v, p in zip(vectors, payloads)))
    conn.execute("COMMIT")
    elapsed = time.perf_counter() - start
    conn.close()
    return len(vectors) / elapsed


def sq_gets(path, synchronous, ids):
    conn = sq_connect(path, synchronous)
    execute = conn.execute
    sql = "SELECT vector, payload FROM nodes WHERE id = ?"

    def get(i):
        blob, text = execute(sql, (i,)).fetchone()
        vector = array.array("f")
        vector.frombytes(blob)
        return vector.tolist(), json.loads(text)

    for i in ids[:1000]:
        get(i)
    start = time.perf_counter()
    for i in ids:
        get(i)
    elapsed = time.perf_counter() - start
    conn.close()
    return len(ids) / elapsed


def sq_reopen(path, synchronous):
    start = time.perf_counter()
    conn = sq_connect(path, synchronous)
    row = conn.execute("SELECT vector, payload FROM nodes WHERE id = 1").fetchone()
    elapsed = time.perf_counter() - start
    assert row is not None
    conn.close()
    return elapsed


# ---- driver -----------------------------------------------------------------------


def best_of(runs, fn, *args, larger_is_better=True):
    results = [fn(*args) for _ in range(runs)]
    return max(results) if larger_is_better else min(results)


def fresh_dir(root, name):
    d = root / name
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    return d


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", default=None, help="directory for the scratch files (default: system temp)")
    parser.add_argument("--nodes", type=int, default=10_000, help="nodes of the batch and get rows (default 10000)")
    parser.add_argument("--inserts", type=int, default=0,
                        help="single inserts per run (default: 1000 for full, the node count for normal)")
    parser.add_argument("--gets", type=int, default=50_000, help="reads of the get row (default 50000)")
    parser.add_argument("--runs", type=int, default=3, help="runs per figure; the best is kept (default 3)")
    args = parser.parse_args()

    root = Path(tempfile.mkdtemp(prefix="zorvanedb-writes-bench-", dir=args.dir))
    try:
        vectors, payloads = make_data(args.nodes)
        rng = random.Random(11)
        ids = [rng.randint(1, args.nodes) for _ in range(args.gets)]
        print(f"zorvanedb beside sqlite {sqlite3.sqlite_version}: {args.nodes} nodes, dim {DIM} f32, "
              f"{PAYLOAD_BYTES}-byte payloads; best of {args.runs}; scratch {root}")
        print(f"{'sync':<7} {'row':<8} {'zorvanedb':>14} {'sqlite3':>14} {'ratio':>8}")
        for sync, synchronous in MODES:
            n_single = args.inserts or (1000 if sync == "full" else args.nodes)
            sv, sp = vectors[:n_single], payloads[:n_single]

            def zv_single():
                return zv_inserts(fresh_dir(root, "zi") / "db", sync, sv, sp)

            def sq_single():
                return sq_inserts(fresh_dir(root, "si") / "db", synchronous, sv, sp)

            def zv_bulk():
                return zv_batch(fresh_dir(root, "zb") / "db", sync, vectors, payloads)

            def sq_bulk():
                return sq_batch(fresh_dir(root, "sb") / "db", synchronous, vectors, payloads)

            rows = [("insert/s", best_of(args.runs, zv_single), best_of(args.runs, sq_single), "{:>14,.0f}")]
            rows.append(("batch/s", best_of(args.runs, zv_bulk), best_of(args.runs, sq_bulk), "{:>14,.0f}"))
            # The last batch run left both databases in place for the reads.
            zpath, spath = root / "zb" / "db", root / "sb" / "db"
            rows.append(("get/s", best_of(args.runs, zv_gets, zpath, sync, ids),
                         best_of(args.runs, sq_gets, spath, synchronous, ids), "{:>14,.0f}"))
            rows.append(("reopen s", best_of(args.runs, zv_reopen, zpath, sync, larger_is_better=False),
                         best_of(args.runs, sq_reopen, spath, synchronous, larger_is_better=False), "{:>14.6f}"))
            for name, ours, theirs, fmt in rows:
                print(f"{sync:<7} {name:<8} {fmt.format(ours)} {fmt.format(theirs)} {ours / theirs:>7.2f}x")
            sys.stdout.flush()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
