#!/usr/bin/env python3
"""Secondary indexes beside SQLite and DuckDB, in one run.

Data: the filter benchmark's seeded payloads (bench/filters.py, reused from
its JSON-lines file) plus uid (unique, the row number), city (one of 10,000
values) and bucket (one of 100 values).

Engines, one thread each:
  zorvanedb  the Python module: create_* methods, indexed_lookup (its
             verification included), substring_lookup;
  sqlite3    the payloads in a TEXT column, expression indexes on
             json_extract, an FTS5 trigram table (case-sensitive) on name;
  duckdb     the payloads in a JSON column (threads=1), the same predicates
             (no secondary index: a filtered scan).
Every lookup must return the same id list in every engine.

Printed: build time of every create method (sqlite's CREATE INDEX beside
it); indexed_lookup p50/p99 for about 1, 100 and 10,000 hits through hash,
bitmap and composite indexes; a filtered exact search returning every
match at about 1, 5 and 22 % selectivity beside sqlite's scan, and small
filtered searches from one and eight threads; substring_lookup for needles
of 3, 5 and 10 characters; memory per posting (estimated_memory and RSS deltas) against
sqlite's index bytes per row; batch_insert of 100,000 nodes with and without
the six indexes; ".pidx" flush time and reopen read-write vs read-only beside the time to
read the database's files.
Ratios are peer time / zorvanedb time (above 1: zorvanedb faster) and
zorvanedb bytes / sqlite bytes for memory.

Usage: bench/indexes.py [--dir DIR] [--rows N] [--queries Q] [--payload-cache-mb MB]
       bench/indexes.py --dir DIR --reopen-only RUNS   (the reopen alone, on what a full run left in DIR)
       bench/indexes.py --dir DIR --search-only RUNS   (the filtered search rows alone, likewise)
       bench/indexes.py --dir DIR --every-match-only RUNS   (the every-match rows alone, likewise)
       bench/indexes.py [--dir DIR] --builds-only      (the load, build and memory rows alone)
Needs `make build` and the bench peers (duckdb) in .venv.
"""

import argparse
import gc
import json
import os
import random
import resource
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from filters import write_data  # noqa: E402  the filter benchmark's payloads

import zorvanedb  # noqa: E402

CITIES = 10_000
BUCKETS = 100
BATCH = 10_000
INSERT_ROWS = 100_000


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def load_rows(data, rows):
    rng = random.Random(15)
    out = []
    with data.open() as f:
        for uid, line in enumerate(f, start=1):
            if uid > rows:
                break
            p = json.loads(line)
            p["uid"] = uid
            p["city"] = f"c{rng.randrange(CITIES)}"
            p["bucket"] = rng.randrange(BUCKETS)
            out.append(p)
    return out


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2], s[min(len(s) - 1, int(len(s) * 0.99))]


def ratio(peer, ours):
    return f"{peer / ours:7.2f}x" if ours > 0 else "    n/a"


# The create methods, with the sqlite statement that builds the same index.
CREATES = [
    ("create_index(city)", lambda db: db.create_index("city"),
     "CREATE INDEX i_city ON docs(json_extract(doc, '$.city'))"),
    ("create_bitmap_index(bucket)", lambda db: db.create_bitmap_index("bucket"),
     "CREATE INDEX i_bucket ON docs(json_extract(doc, '$.bucket'))"),
    ("create_composite_index(bucket,city)", lambda db: db.create_composite_index(["bucket", "city"]),
     "CREATE INDEX i_bc ON docs(json_extract(doc, '$.bucket'), json_extract(doc, '$.city'))"),
    ("create_ordered_index(n)", lambda db: db.create_ordered_index("n"),
     "CREATE INDEX i_n ON docs(json_extract(doc, '$.n'))"),
    ("create_unique_index(uid)", lambda db: db.create_unique_index("uid"),
     "CREATE UNIQUE INDEX i_uid ON docs(json_extract(doc, '$.uid'))"),
    ("create_unique_composite_index(uid,city)", lambda db: db.create_unique_composite_index(["uid", "city"]),
     "CREATE UNIQUE INDEX i_uc ON docs(json_extract(doc, '$.uid'), json_extract(doc, '$.city'))"),
    ("create_ngram_index(name)", lambda db: db.create_ngram_index("name"),
     "INSERT INTO names(rowid, name) SELECT rowid, json_extract(doc, '$.name') FROM docs"),
]

# Filters passing about 1 %, 5 % and 22 % of the payloads, with the sqlite
# predicate that selects the same rows: one decided by the bitmap index on
# bucket, one no index serves, one the signature narrows (status is Zipf-skewed).
SELECTIVE_SEARCHES = [
    ("1 % bucket = 7 (bitmap index)", {"bucket": 7}, "json_extract(doc, '$.bucket') = 7"),
    ("5 % tenant <= 50 (no index)", {"tenant": {"$lte": 50}}, "json_extract(doc, '$.tenant') <= 50"),
    ("22 % status = active (signature)", {"status": "active"}, "json_extract(doc, '$.status') = 'active'"),
]

SQLITE_SCHEMA = ("CREATE TABLE docs(doc TEXT);"
                 "CREATE VIRTUAL TABLE names USING fts5(name, tokenize='trigram case_sensitive 1');")


def sqlite_pages(con):
    return con.execute("PRAGMA page_count").fetchone()[0] * con.execute("PRAGMA page_size").fetchone()[0]


def reopen_line(work, db_path):
    """Reopen read-write and read-only beside the time to read the database's files."""
    files = sorted(work.glob("idx.zdb*"))

    def read_files():
        total = 0
        for f in files:
            with f.open("rb") as h:
                while chunk := h.read(1 << 24):
                    total += len(chunk)
        return total
    read_files()  # the page cache holds them, as for the opens below
    read_time, read_bytes = timed(read_files)
    rw_time, rw = timed(lambda: zorvanedb.ZorvaneDB(db_path, dim=2))
    rw.close()
    ro_time, ro = timed(lambda: zorvanedb.ZorvaneDB(db_path, dim=2, access_mode="read_only"))
    ro.close()
    return (f"reopen read-write {rw_time:.3f} s, read-only {ro_time:.3f} s;  reading its {len(files)} files "
            f"({read_bytes / 1e6:.0f} MB) {read_time:.3f} s "
            f"(reopen / read: {rw_time / read_time:.1f}x, {ro_time / read_time:.1f}x)")


def filtered_search_lines(db, sq, queries_count, every_match_only=False):
    """The filtered search rows: every match at three selectivities beside sqlite's scan, then
    (unless every_match_only) small searches at 1 % from one and from eight threads."""
    vec = [1.0, 0.0]
    # An exact search (force_brute_force, no expansion) whose top_k is the
    # match count, beside sqlite's scan of the same predicate. The first
    # search of a large store may build its vector index: it runs untimed.
    db.search_advanced(vec, top_k=1, expand_depth=0, payload_filter={"bucket": 0}, force_brute_force=True)
    # sqlite's scan is forced (NOT INDEXED): the expression index the build
    # rows made on bucket would otherwise answer the 1 % row from its keys.
    # That indexed time is printed beside it, for reference.
    print(f"\nfiltered search, every match (s)        hits   zorvanedb    sqlite3 scan    ratio   "
          f"sqlite3 indexed   (load {os.getloadavg()[0]:.1f})")
    for label, flt, where in SELECTIVE_SEARCHES:
        want = [r[0] for r in sq.execute(f"SELECT rowid FROM docs WHERE {where} ORDER BY rowid")]
        peer = min(timed(lambda: sq.execute(f"SELECT rowid FROM docs NOT INDEXED WHERE {where}").fetchall())[0]
                   for _ in range(2))
        indexed = min(timed(lambda: sq.execute(f"SELECT rowid FROM docs WHERE {where}").fetchall())[0]
                      for _ in range(2))
        ours = None
        for _ in range(2):
            t, hits = timed(lambda: db.search_advanced(vec, top_k=len(want), expand_depth=0, min_score=0.0,
                                                       payload_filter=flt, force_brute_force=True))
            ours = t if ours is None else min(ours, t)
        assert sorted(h.id for h in hits) == want, label
        print(f"  {label:36s} {len(want):8d} {ours:9.3f} {peer:15.3f}  {ratio(peer, ours)} {indexed:16.3f}")
    if every_match_only:
        return
    # Throughput of small filtered searches from one and from eight threads.
    # The rows above leave up to a few hundred thousand hits alive; the
    # collector's passes over them must not fall into the timed runs.
    del hits
    gc.collect()
    flt = SELECTIVE_SEARCHES[0][1]
    qrng = random.Random(21)
    queries = [[1.0, qrng.random() * 0.01] for _ in range(queries_count)]

    def run_searches(threads):
        from concurrent.futures import ThreadPoolExecutor
        with ThreadPoolExecutor(threads) as pool:
            return list(pool.map(lambda q: db.search(q, top_k=10, min_score=0.0, payload_filter=flt), queries))
    # The process CPU time per query beside each rate: when it stays flat
    # from one thread to eight, a ratio under 8 is the cores the machine
    # had to spare, not contention.
    cpu = time.process_time()
    one, first = timed(lambda: run_searches(1))
    cpu_one, cpu = time.process_time() - cpu, time.process_time()
    eight, second = timed(lambda: run_searches(8))
    cpu_eight = time.process_time() - cpu
    assert [[h.id for h in r] for r in first] == [[h.id for h in r] for r in second]
    print(f"  search top_k=10 at 1 %, {len(queries)} queries: 1 thread {len(queries) / one:8.1f}/s, "
          f"8 threads {len(queries) / eight:8.1f}/s  ({one / eight:.2f}x);  CPU ms per query "
          f"{cpu_one / len(queries) * 1e3:.2f} / {cpu_eight / len(queries) * 1e3:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=None)
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--payload-cache-mb", type=int, default=64)
    ap.add_argument("--reopen-only", type=int, default=0, metavar="RUNS",
                    help="only reopen the database a full run left in --dir, RUNS times")
    ap.add_argument("--search-only", type=int, default=0, metavar="RUNS",
                    help="only the filtered search rows, on what a full run left in --dir, RUNS times")
    ap.add_argument("--every-match-only", type=int, default=0, metavar="RUNS",
                    help="only the every-match filtered search rows, on what a full run left in --dir, RUNS times")
    ap.add_argument("--builds-only", action="store_true",
                    help="only the build time and memory per posting rows")
    args = ap.parse_args()
    if args.search_only or args.every_match_only:
        work = Path(args.dir)
        db = zorvanedb.ZorvaneDB(str(work / "idx.zdb"), dim=2, payload_cache_mb=args.payload_cache_mb,
                                 access_mode="read_only")
        sq = sqlite3.connect(f"file:{work / 'idx.sqlite'}?mode=ro", uri=True)
        for _ in range(args.search_only or args.every_match_only):
            filtered_search_lines(db, sq, args.queries, every_match_only=bool(args.every_match_only))
        db.close()
        return
    if args.reopen_only:
        work = Path(args.dir)
        for _ in range(args.reopen_only):
            print(f"load {os.getloadavg()[0]:.1f}  " + reopen_line(work, str(work / "idx.zdb")), flush=True)
        return
    work = Path(args.dir or tempfile.mkdtemp(prefix="zorvanedb-indexes-"))
    work.mkdir(parents=True, exist_ok=True)
    data = work / "payloads.jsonl"
    write_data(data, args.rows)
    rows = load_rows(data, args.rows)
    texts = [json.dumps(p, separators=(",", ":")) for p in rows]
    print(f"rows: {len(rows)}  dir: {work}")

    # ---- load -----------------------------------------------------------------------
    db_path = str(work / "idx.zdb")
    for leftover in work.glob("idx.zdb*"):
        leftover.unlink()
    db = zorvanedb.ZorvaneDB(db_path, dim=2, sync_mode="off", payload_cache_mb=args.payload_cache_mb)
    vec = [1.0, 0.0]
    for start in range(0, len(rows), BATCH):
        chunk = rows[start:start + BATCH]
        db.batch_insert([vec] * len(chunk), chunk)
    db.flush()

    sq_path = work / "idx.sqlite"
    if sq_path.exists():
        sq_path.unlink()
    sq = sqlite3.connect(sq_path)
    sq.executescript("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;" + SQLITE_SCHEMA)
    sq.executemany("INSERT INTO docs(rowid, doc) VALUES (?, ?)", ((i + 1, t) for i, t in enumerate(texts)))
    sq.commit()

    if not args.builds_only:
        import duckdb
        dk = duckdb.connect()
        dk.execute("SET threads=1")
        full = work / "payloads_indexed.jsonl"
        with full.open("w") as f:
            for t in texts:
                f.write(t + "\n")
        dk.execute(f"CREATE TABLE docs AS SELECT json AS doc FROM read_json_objects('{full}')")

    # ---- builds ---------------------------------------------------------------------
    print(f"\nbuild time (s)                              zorvanedb    sqlite3    ratio   (load {os.getloadavg()[0]:.1f})")
    mem = {}
    for name, create, sql in CREATES:
        est0, rss0, pages0 = db.estimated_memory(), rss_bytes(), sqlite_pages(sq)
        ours, _ = timed(lambda: create(db))
        peer, _ = timed(lambda: (sq.execute(sql), sq.commit()))
        mem[name] = (db.estimated_memory() - est0, rss_bytes() - rss0, sqlite_pages(sq) - pages0)
        print(f"  {name:40s} {ours:9.3f} {peer:10.3f}  {ratio(peer, ours)}")

    # ---- memory per posting ---------------------------------------------------------
    print("\nmemory per posting (bytes)                  estimate       RSS    sqlite3  est/sqlite")
    info = {(i["kind"], i["field"]): i for i in db.index_info()}
    kinds = {"create_index(city)": ("hash", "city"), "create_bitmap_index(bucket)": ("bitmap", "bucket"),
             "create_composite_index(bucket,city)": ("composite", "bucket,city"),
             "create_ordered_index(n)": ("ordered", "n"), "create_unique_index(uid)": ("hash", "uid"),
             "create_ngram_index(name)": ("ngram", "name")}
    for name, key in kinds.items():
        postings = max(1, info[key]["entry_count"])
        est, rss, pages = mem[name]
        print(f"  {name:40s} {est / postings:9.1f} {rss / postings:9.1f} {pages / len(rows):10.1f}  "
              f"{(est / postings) / max(1e-9, pages / len(rows)):9.2f}")
    if args.builds_only:
        db.close()
        return

    # ---- indexed_lookup -------------------------------------------------------------
    rng = random.Random(7)
    sample = [rows[rng.randrange(len(rows))] for _ in range(args.queries)]
    cases = [
        ("hash ~1 (uid)", lambda p: {"uid": p["uid"]},
         "json_extract(doc, '$.uid') = ?", lambda p: [p["uid"]], "CAST(doc->>'$.uid' AS UBIGINT) = ?"),
        ("hash ~100 (city)", lambda p: {"city": p["city"]},
         "json_extract(doc, '$.city') = ?", lambda p: [p["city"]], "doc->>'$.city' = ?"),
        ("bitmap ~10000 (bucket)", lambda p: {"bucket": p["bucket"]},
         "json_extract(doc, '$.bucket') = ?", lambda p: [p["bucket"]], "CAST(doc->>'$.bucket' AS BIGINT) = ?"),
        ("composite ~1 (bucket,city)", lambda p: {"bucket": p["bucket"], "city": p["city"]},
         "json_extract(doc, '$.bucket') = ? AND json_extract(doc, '$.city') = ?",
         lambda p: [p["bucket"], p["city"]], "CAST(doc->>'$.bucket' AS BIGINT) = ? AND doc->>'$.city' = ?"),
    ]
    print("\nindexed_lookup (ms)          hits   zorvanedb p50/p99    sqlite3 p50/p99     duckdb p50   "
          "p50 ratio sqlite/duckdb")
    for label, eq, where, params, dwhere in cases:
        ours, peer, hits = [], [], 0
        for p in sample:
            t, got = timed(lambda: db.indexed_lookup(eq(p), 1_000_000))
            ours.append(t)
            t, want = timed(lambda: [r[0] for r in sq.execute(f"SELECT rowid FROM docs WHERE {where} ORDER BY rowid",
                                                             params(p))])
            peer.append(t)
            assert got == want, (label, got[:5], want[:5])
            hits += len(got)
        duck = []
        for p in sample[:5]:
            t, dgot = timed(lambda: [r[0] for r in dk.execute(
                f"SELECT CAST(doc->>'$.uid' AS UBIGINT) AS id FROM docs WHERE {dwhere} ORDER BY id",
                params(p)).fetchall()])
            duck.append(t)
            assert dgot == db.indexed_lookup(eq(p), 1_000_000), label
        o50, o99 = percentiles(ours)
        s50, s99 = percentiles(peer)
        d50, _ = percentiles(duck)
        print(f"  {label:26s} {hits / len(sample):7.0f}  {o50 * 1e3:8.3f}/{o99 * 1e3:8.3f}  "
              f"{s50 * 1e3:8.3f}/{s99 * 1e3:8.3f}  {d50 * 1e3:10.2f}   {ratio(s50, o50)} {ratio(d50, o50)}")

    # ---- filtered search returning every match ----------------------------------------
    filtered_search_lines(db, sq, args.queries)

    # ---- substring_lookup -----------------------------------------------------------
    print("\nsubstring_lookup (ms)      hits   zorvanedb p50   sqlite3 p50   duckdb p50   ratio sqlite/duckdb")
    for length in (3, 5, 10):
        needles = []
        for p in sample:
            name = p["name"]
            if len(name) >= length:
                start = rng.randrange(len(name) - length + 1)
                needles.append(name[start:start + length])
        ours, peer, duck, hits = [], [], [], 0
        for i, needle in enumerate(needles):
            t, got = timed(lambda: db.substring_lookup("name", needle, 1_000_000))
            ours.append(t)
            t, want = timed(lambda: [r[0] for r in sq.execute(
                "SELECT rowid FROM names WHERE name MATCH ? ORDER BY rowid", ['"' + needle + '"'])])
            peer.append(t)
            assert got == want, (needle, got[:5], want[:5])
            hits += len(got)
            if i < 3:
                t, dgot = timed(lambda: [r[0] for r in dk.execute(
                    "SELECT CAST(doc->>'$.uid' AS UBIGINT) AS id FROM docs WHERE contains(doc->>'$.name', ?) "
                    "ORDER BY id", [needle]).fetchall()])
                duck.append(t)
                assert dgot == got, needle
        o50, _ = percentiles(ours)
        s50, _ = percentiles(peer)
        d50, _ = percentiles(duck)
        print(f"  needle {length:2d}             {hits / max(1, len(needles)):7.0f}  {o50 * 1e3:12.3f}  "
              f"{s50 * 1e3:12.3f}  {d50 * 1e3:11.2f}   {ratio(s50, o50)} {ratio(d50, o50)}")

    # ---- flush and reopen -----------------------------------------------------------
    db.insert(vec, {"uid": len(rows) + 1})  # something to flush
    flush_time, _ = timed(db.flush)
    pidx = os.path.getsize(db_path + ".pidx")
    db.close()
    print(f"\nflush with .pidx ({pidx / 1e6:.1f} MB): {flush_time:.3f} s;  " + reopen_line(work, db_path))

    # ---- upkeep ---------------------------------------------------------------------
    print("\nbatch_insert of 100,000 (s)                 zorvanedb    sqlite3    ratio")
    new_rows = [dict(p, uid=p["uid"] + 10 * len(rows)) for p in rows[:INSERT_ROWS]]
    new_texts = [json.dumps(p, separators=(",", ":")) for p in new_rows]
    for indexed in (False, True):
        path = str(work / f"upkeep{int(indexed)}.zdb")
        for leftover in work.glob(f"upkeep{int(indexed)}.zdb*"):
            leftover.unlink()
        u = zorvanedb.ZorvaneDB(path, dim=2, sync_mode="off")
        s = sqlite3.connect(":memory:")
        s.executescript(SQLITE_SCHEMA)
        if indexed:
            for name, create, sql in CREATES:
                if "unique_composite" in name:
                    continue
                create(u)
                s.execute(sql)
        def ours_insert():
            for start in range(0, len(new_rows), BATCH):
                chunk = new_rows[start:start + BATCH]
                u.batch_insert([vec] * len(chunk), chunk)
        def peer_insert():
            s.executemany("INSERT INTO docs(doc) VALUES (?)", ((t,) for t in new_texts))
            if indexed:
                s.execute("INSERT INTO names(rowid, name) SELECT rowid, json_extract(doc, '$.name') FROM docs")
            s.commit()
        ours, _ = timed(ours_insert)
        peer, _ = timed(peer_insert)
        u.close()
        print(f"  {'with the six indexes' if indexed else 'without indexes':40s} {ours:9.3f} {peer:10.3f}  "
              f"{ratio(peer, ours)}")
    print(f"\npeak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
