#!/usr/bin/env python3
"""Store speed: open, close, cold and warm reads, bulk load and memory, beside sqlite3.

Part 1, for each node count (default 200,000 and 1,000,000): a database of
nodes with a 128-element f32 vector and a 30-byte JSON payload, plus one
labelled edge per four nodes, written with batch_insert in chunks of 10,000
and closed (which writes the main file, the vector file and the payload
sidecar). SQLite holds the same rows in one table (id INTEGER PRIMARY KEY,
vector BLOB, payload TEXT) in WAL mode. Both run with synchronous NORMAL.
Rows:
  open s        seconds to open a read-write handle (best of --runs), with the
                MB/s of main file + payload sidecar; sqlite3 opens lazily, so
                its figure is connect + first SELECT;
  close s       seconds to close a clean handle just opened and drop it (its
                memory freed), best of --runs;
  cold get/s    each node's first read, in random order: right after
                batch_insert (same handle) and right after open; sqlite3 runs
                the same reads right after its own load / a fresh connect;
  warm get/s    the same reads again on the same handle (get hits the payload
                cache for what the writes cached; it does not fill the cache,
                so the rest is converted from the stored text again);
  resident B/n  resident bytes per node added by opening the database (in a
                child process), beside the files' bytes per node.
A read is get(id) with .vector (a list) and .payload (a dict) touched,
beside SELECT vector, payload by primary key + array unpack to a list +
json.loads.

Part 2: 1,000,000 nodes (dim 2, six-key payloads) loaded with batch_insert in
chunks of 10,000 beside sqlite3's executemany of the same rows (JSON text
made inside the timed region, one transaction per chunk); prints the rate of
the first and the last chunk (and the medians of the first and last ten) and
the seconds of all timed chunks; the load runs --bulk-runs times (a shared
machine slows single chunks now and then) and each figure is the median over
the runs.

Ratios are zorvanedb / sqlite3 for rates, sqlite3 / zorvanedb for seconds
(so above 1 is better for zorvanedb everywhere).

Usage: PYTHONPATH=<build dir> bench/store_speed.py [--dir DIR] [--nodes 200000,1000000]
       [--bulk-nodes 1000000] [--runs 3] [--bulk-runs 3]
"""

import argparse
import array
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

try:
    import zorvanedb
except ImportError:
    sys.exit("zorvanedb is not importable: put the build directory on PYTHONPATH")

DIM = 128
CHUNK = 10_000
SYNC = "normal"


def payload_30(i):
    """A payload whose compact JSON text is about 30 bytes."""
    return {"c": f"k{i % 97}", "i": i, "s": (i % 1000) / 8}


def payload_six(i):
    return {"a": i, "b": f"n{i % 1000}", "c": (i % 100) / 4, "d": i % 2 == 0, "e": None, "f": [i % 7, 1]}


def vector_bank(dim, n=CHUNK, seed=7):
    rng = random.Random(seed)
    return [[rng.uniform(-1.0, 1.0) for _ in range(dim)] for _ in range(n)]


def sq_connect(path):
    conn = sqlite3.connect(str(path), isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    conn.execute("CREATE TABLE IF NOT EXISTS nodes (id INTEGER PRIMARY KEY, vector BLOB NOT NULL, "
                 "payload TEXT NOT NULL)")
    return conn


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- part 1 -------------------------------------------------------------------------


def zv_reads(db, ids):
    get = db.get
    start = time.perf_counter()
    for i in ids:
        node = get(i)
        node.vector
        node.payload
    return len(ids) / (time.perf_counter() - start)


def sq_reads(conn, ids):
    execute = conn.execute
    sql = "SELECT vector, payload FROM nodes WHERE id = ?"
    start = time.perf_counter()
    for i in ids:
        blob, text = execute(sql, (i,)).fetchone()
        vector = array.array("f")
        vector.frombytes(blob)
        vector.tolist()
        json.loads(text)
    return len(ids) / (time.perf_counter() - start)


def build_zv(path, n, bank):
    db = zorvanedb.ZorvaneDB(str(path), dim=DIM, sync_mode=SYNC)
    for base in range(0, n, CHUNK):
        count = min(CHUNK, n - base)
        db.batch_insert(bank[:count], [payload_30(base + k + 1) for k in range(count)])
    rng = random.Random(3)
    with db.transaction() as tx:
        for _ in range(n // 4):
            tx.link(rng.randint(1, n), rng.randint(1, n), "near", 1.0)
    return db


def build_sq(path, n, bank):
    conn = sq_connect(path)
    blobs = [array.array("f", v).tobytes() for v in bank]
    for base in range(0, n, CHUNK):
        count = min(CHUNK, n - base)
        conn.execute("BEGIN")
        conn.executemany("INSERT INTO nodes (id, vector, payload) VALUES (?, ?, ?)",
                         ((base + k + 1, blobs[k], json.dumps(payload_30(base + k + 1), separators=(",", ":")))
                          for k in range(count)))
        conn.execute("COMMIT")
    return conn


def file_bytes(path):
    main = Path(path)
    total = main.stat().st_size
    for side in main.parent.glob(main.name + ".pld.*"):
        total += side.stat().st_size
    return total


def all_file_bytes(path):
    main = Path(path)
    return sum(p.stat().st_size for p in main.parent.iterdir() if p.name.startswith(main.name))


RSS_CHILD = r"""
import os, sys, zorvanedb
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
before = rss()
db = zorvanedb.ZorvaneDB(sys.argv[1], dim=int(sys.argv[2]), sync_mode="normal")
after = rss()
print(after - before)
db.close()
"""


def resident_per_node(path, n):
    out = subprocess.run([sys.executable, "-c", RSS_CHILD, str(path), str(DIM)], check=True,
                         capture_output=True, text=True, env=os.environ).stdout
    return int(out.strip()) / n


def part1(root, n, runs):
    bank = vector_bank(DIM)
    rng = random.Random(11)
    ids = list(range(1, n + 1))
    rng.shuffle(ids)
    zpath, spath = root / f"z{n}" / "db", root / f"s{n}" / "db"
    zpath.parent.mkdir()
    spath.parent.mkdir()

    db = build_zv(zpath, n, bank)
    zv_cold_insert = zv_reads(db, ids)
    db.close()
    conn = build_sq(spath, n, bank)
    sq_cold_insert = sq_reads(conn, ids)
    conn.close()

    opens, closes, open_cpu, close_cpu = [], [], [], []
    for _ in range(runs):
        start, cpu = time.perf_counter(), time.process_time()
        db = zorvanedb.ZorvaneDB(str(zpath), dim=DIM, sync_mode=SYNC)
        opens.append(time.perf_counter() - start)
        open_cpu.append(time.process_time() - cpu)
        start, cpu = time.perf_counter(), time.process_time()
        db.close()
        del db  # the handle's memory is freed here, so it counts
        closes.append(time.perf_counter() - start)
        close_cpu.append(time.process_time() - cpu)
    sq_opens = []
    for _ in range(runs):
        start = time.perf_counter()
        conn = sq_connect(spath)
        conn.execute("SELECT vector, payload FROM nodes WHERE id = 1").fetchone()
        sq_opens.append(time.perf_counter() - start)
        conn.close()

    db = zorvanedb.ZorvaneDB(str(zpath), dim=DIM, sync_mode=SYNC)
    zv_cold_open = zv_reads(db, ids)
    zv_warm = zv_reads(db, ids)
    db.close()
    conn = sq_connect(spath)
    sq_cold_open = sq_reads(conn, ids)
    sq_warm = sq_reads(conn, ids)
    conn.close()

    size = file_bytes(zpath)
    z_open = min(opens)
    resident = resident_per_node(zpath, n)
    print(f"\n{n:,} nodes, dim {DIM} f32, 30-byte payloads, {n // 4:,} edges; main + payload files "
          f"{size / 1e6:.1f} MB (all files {all_file_bytes(zpath) / 1e6:.1f} MB, sqlite3 "
          f"{all_file_bytes(spath) / 1e6:.1f} MB)")
    print(f"{'row':<24} {'zorvanedb':>14} {'sqlite3':>14} {'ratio':>8}")
    rows = [
        ("open s", z_open, min(sq_opens), "{:>14.4f}", False),
        ("close s", min(closes), None, "{:>14.4f}", False),
        ("cold get/s after insert", zv_cold_insert, sq_cold_insert, "{:>14,.0f}", True),
        ("cold get/s after open", zv_cold_open, sq_cold_open, "{:>14,.0f}", True),
        ("warm get/s", zv_warm, sq_warm, "{:>14,.0f}", True),
    ]
    for name, ours, theirs, fmt, higher in rows:
        if theirs is None:
            print(f"{name:<24} {fmt.format(ours)} {'':>14} {'':>8}")
        else:
            ratio = ours / theirs if higher else theirs / ours
            print(f"{name:<24} {fmt.format(ours)} {fmt.format(theirs)} {ratio:>7.2f}x")
    print(f"{'open MB/s':<24} {size / z_open / 1e6:>14,.0f}")
    # On a busy machine the wall clock also counts waiting for a processor.
    print(f"{'open / close CPU s':<24} {min(open_cpu):>14.4f} {min(close_cpu):>14.4f}")
    print(f"{'close / open':<24} {min(closes) / z_open:>14.3f}")
    print(f"{'resident B/node':<24} {resident:>14,.0f}   (main + payload files {size / n:,.0f} B/node)")
    sys.stdout.flush()


# ---- part 2 -------------------------------------------------------------------------


def timed_chunks(n, load):
    """Runs load(count, payloads) per chunk (payloads made outside the timed
    region); returns the nodes/s of every chunk and the seconds of all."""
    rates, total = [], 0.0
    for base in range(0, n, CHUNK):
        count = min(CHUNK, n - base)
        payloads = [payload_six(base + k) for k in range(count)]
        start = time.perf_counter()
        load(count, payloads)
        elapsed = time.perf_counter() - start
        rates.append(count / elapsed)
        total += elapsed
    return rates, total


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def bulk_once(root, n, run):
    bank = vector_bank(2)
    zpath, spath = root / f"zbulk{run}" / "db", root / f"sbulk{run}" / "db"
    zpath.parent.mkdir()
    spath.parent.mkdir()
    db = zorvanedb.ZorvaneDB(str(zpath), dim=2, sync_mode=SYNC)
    z_rates, z_total = timed_chunks(n, lambda count, payloads: db.batch_insert(bank[:count], payloads))
    db.close()

    conn = sq_connect(spath)
    blobs = [array.array("f", v).tobytes() for v in bank]

    def sq_chunk(count, payloads):
        conn.execute("BEGIN")
        conn.executemany("INSERT INTO nodes (vector, payload) VALUES (?, ?)",
                         ((blobs[k], json.dumps(payloads[k], separators=(",", ":"))) for k in range(count)))
        conn.execute("COMMIT")

    s_rates, s_total = timed_chunks(n, sq_chunk)
    conn.close()
    shutil.rmtree(zpath.parent, ignore_errors=True)
    shutil.rmtree(spath.parent, ignore_errors=True)
    return (z_rates, z_total), (s_rates, s_total)


def bulk_figures(rates, total):
    return {
        "first": rates[0],
        "last": rates[-1],
        # Medians of the first and last ten chunks: one chunk slowed by the
        # machine (a shared host) does not move them.
        "head": median(rates[:10]),
        "tail": median(rates[-10:]),
        "total": total,
    }


def part2(root, n, runs):
    results = [bulk_once(root, n, run) for run in range(runs)]
    zs = [bulk_figures(*z) for z, _ in results]
    ss = [bulk_figures(*s) for _, s in results]

    print(f"\nbulk load: {n:,} nodes, dim 2, six-key payloads, batch_insert / executemany in chunks of {CHUNK:,}; "
          f"{runs} run(s), each figure the median over runs")
    print(f"{'row':<24} {'zorvanedb':>14} {'sqlite3':>14} {'ratio':>8}")

    def row(name, key, fmt="{:>14,.0f}"):
        z, q = median([f[key] for f in zs]), median([f[key] for f in ss])
        print(f"{name:<24} {fmt.format(z)} {fmt.format(q)} {z / q:>7.2f}x")

    row("first chunk nodes/s", "first")
    row("last chunk nodes/s", "last")
    row("first 10 median nodes/s", "head")
    row("last 10 median nodes/s", "tail")
    z_ratio = median([f["last"] / f["first"] for f in zs])
    s_ratio = median([f["last"] / f["first"] for f in ss])
    print(f"{'last / first':<24} {z_ratio:>14.2f} {s_ratio:>14.2f}")
    z_ratio = median([f["tail"] / f["head"] for f in zs])
    s_ratio = median([f["tail"] / f["head"] for f in ss])
    print(f"{'last 10 / first 10':<24} {z_ratio:>14.2f} {s_ratio:>14.2f}")
    z_total, s_total = median([f["total"] for f in zs]), median([f["total"] for f in ss])
    print(f"{'whole load s':<24} {z_total:>14.2f} {s_total:>14.2f} {s_total / z_total:>7.2f}x")
    if runs > 1:
        per_run = ", ".join(f"{f['last'] / f['first']:.2f}" for f in zs)
        print(f"{'zorvanedb last / first':<24} per run: {per_run}")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", default=None, help="directory for the scratch files (default: system temp)")
    parser.add_argument("--nodes", default="200000,1000000", help="node counts of part 1, comma-separated")
    parser.add_argument("--bulk-nodes", type=int, default=1_000_000, help="nodes of part 2 (0 skips it)")
    parser.add_argument("--runs", type=int, default=3, help="runs of open and close; the best is kept")
    parser.add_argument("--bulk-runs", type=int, default=3, help="runs of part 2; medians are printed")
    args = parser.parse_args()
    root = Path(tempfile.mkdtemp(prefix="zorvanedb-store-bench-", dir=args.dir))
    try:
        print(f"zorvanedb beside sqlite {sqlite3.sqlite_version}, synchronous NORMAL; scratch {root}")
        for n in (int(x) for x in args.nodes.split(",") if x):
            part1(root, n, args.runs)
        if args.bulk_nodes:
            part2(root, args.bulk_nodes, max(1, args.bulk_runs))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
