#!/usr/bin/env python3
"""Payload filter evaluation beside DuckDB and SQLite, and the ordered index tree
beside std::map.

Data: 1,000,000 seeded JSON payloads written once as JSON lines (reused when
the file exists), fields status (5 strings, Zipf-skewed), tenant (int
1..1000), n (int), score (float), flag (bool), tags (1-5 of 50 strings), ts
(RFC 3339 in whole seconds with mixed offsets) and name (8-40 letters).

Engines, one thread each, the same predicates:
  zorvanedb  bench/filter_bench (C++): warm = evaluation of parsed payloads,
             cold = parse plus evaluation of each line; also the fraction of
             payloads the signature mask rejects (Eq filters) and the cold
             rate of a scan that tests the stored signatures first and parses
             only the payloads that pass ("cold+sig");
  duckdb     the lines in a JSON column (threads=1), count(*) with the
             predicate written with ->> and casts;
  sqlite3    the lines in a TEXT column, count(*) with json_extract.
Every engine must report the same match count for every filter.

Printed per filter: evaluations per second of each engine (rows scanned per
second for the peers), zorvanedb warm and cold, and the ratios warm/faster
peer and cold/sqlite3, by wall time and again by process CPU time (the
steadier figure on a machine shared with other work); then index-tree
insert, lookup and walk rates beside std::map over the same keys.

With --before OLD_FILTER_BENCH (a filter_bench built from an earlier
commit) the earlier warm and cold rates are printed beside, with the ratio
now/before, from the same data in the same run.

Usage: bench/filters.py [path/to/filter_bench] [--dir DIR] [--rows N] [--repeat R] [--before OLD_BINARY]
Needs `make build` and `make bench-setup` (duckdb).
"""

import argparse
import json
import random
import sqlite3
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

STATUSES = ["open", "active", "pending", "closed", "archived"]
ZIPF = [1 / (k + 1) for k in range(len(STATUSES))]
TAGS = [f"t{i}" for i in range(50)]
OFFSETS = [timedelta(hours=-8), timedelta(hours=-2), timedelta(0), timedelta(hours=5, minutes=30),
           timedelta(hours=9)]
LETTERS = "abcdefghijklmnopqrstuvwxyz"
TIME_BOUND = "2024-06-01T00:00:00Z"

# name, ZorvaneDB filter, DuckDB predicate, SQLite predicate.
FILTERS = [
    ("eq_string", {"status": "active"},
     "doc->>'$.status' = 'active'",
     "json_extract(doc, '$.status') = 'active'"),
    ("eq_int", {"tenant": 42},
     "CAST(doc->>'$.tenant' AS BIGINT) = 42",
     "json_extract(doc, '$.tenant') = 42"),
    ("in_3", {"status": {"$in": ["pending", "closed", "archived"]}},
     "doc->>'$.status' IN ('pending', 'closed', 'archived')",
     "json_extract(doc, '$.status') IN ('pending', 'closed', 'archived')"),
    ("int_range", {"n": {"$gte": 100000, "$lt": 200000}},
     "CAST(doc->>'$.n' AS BIGINT) >= 100000 AND CAST(doc->>'$.n' AS BIGINT) < 200000",
     "json_extract(doc, '$.n') >= 100000 AND json_extract(doc, '$.n') < 200000"),
    ("float_gt", {"score": {"$gt": 0.75}},
     "CAST(doc->>'$.score' AS DOUBLE) > 0.75",
     "json_extract(doc, '$.score') > 0.75"),
    ("and_eq", {"status": "active", "flag": True},
     "doc->>'$.status' = 'active' AND doc->>'$.flag' = 'true'",
     "json_extract(doc, '$.status') = 'active' AND json_extract(doc, '$.flag') = 1"),
    ("or_eq", {"$or": [{"status": "archived"}, {"tenant": 7}]},
     "doc->>'$.status' = 'archived' OR CAST(doc->>'$.tenant' AS BIGINT) = 7",
     "json_extract(doc, '$.status') = 'archived' OR json_extract(doc, '$.tenant') = 7"),
    ("contains", {"name": {"$contains": "ab"}},
     "contains(doc->>'$.name', 'ab')",
     "instr(json_extract(doc, '$.name'), 'ab') > 0"),
    ("starts_with", {"name": {"$startsWith": "qu"}},
     "starts_with(doc->>'$.name', 'qu')",
     "substr(json_extract(doc, '$.name'), 1, 2) = 'qu'"),
    ("after_time", {"ts": {"$after": TIME_BOUND}},
     f"CAST(doc->>'$.ts' AS TIMESTAMPTZ) > TIMESTAMPTZ '{TIME_BOUND}'",
     f"unixepoch(json_extract(doc, '$.ts')) > unixepoch('{TIME_BOUND}')"),
    ("all_tags", {"tags": {"$all": ["t3", "t7"]}},
     "list_has_all(CAST(doc->'$.tags' AS VARCHAR[]), ['t3', 't7'])",
     "EXISTS (SELECT 1 FROM json_each(doc, '$.tags') WHERE value = 't3') AND "
     "EXISTS (SELECT 1 FROM json_each(doc, '$.tags') WHERE value = 't7')"),
]
EQ_FILTERS = {"eq_string", "eq_int", "and_eq"}


def payload(rng):
    start = datetime(2024, 1, 1, tzinfo=timezone.utc)
    instant = start + timedelta(seconds=rng.randrange(366 * 86400))
    offset = rng.choice(OFFSETS)
    local = instant.astimezone(timezone(offset))
    ts = local.strftime("%Y-%m-%dT%H:%M:%S") + ("Z" if offset == timedelta(0) else local.strftime("%z")[:3] + ":" + local.strftime("%z")[3:])
    return {
        "status": rng.choices(STATUSES, weights=ZIPF)[0],
        "tenant": rng.randint(1, 1000),
        "n": rng.randrange(1_000_000),
        "score": round(rng.random(), 6),
        "flag": rng.random() < 0.5,
        "tags": rng.sample(TAGS, rng.randint(1, 5)),
        "ts": ts,
        "name": "".join(rng.choice(LETTERS) for _ in range(rng.randint(8, 40))),
    }


def write_data(path, rows):
    if path.exists():
        with path.open() as f:
            if sum(1 for _ in f) == rows:
                return
    rng = random.Random(13)
    with path.open("w") as f:
        for _ in range(rows):
            f.write(json.dumps(payload(rng), separators=(",", ":")) + "\n")


def find_binary(given):
    if given:
        return Path(given)
    path = Path(__file__).resolve().parent.parent / "build" / "bench" / "filter_bench"
    if not path.is_file():
        sys.exit("filter_bench not found in build/bench; run make build or pass its path")
    return path


def best_of(repeat, fn):
    """(best wall seconds, best process CPU seconds, result) over `repeat` runs."""
    best, best_cpu, result = None, None, None
    for _ in range(repeat):
        start, cpu_start = time.perf_counter(), time.process_time()
        result = fn()
        elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu_start
        best = elapsed if best is None else min(best, elapsed)
        best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
    return best, best_cpu, result


def run_duckdb(data, repeat):
    import duckdb
    con = duckdb.connect()
    con.execute("SET threads=1")
    con.execute(f"CREATE TABLE t AS SELECT json AS doc FROM read_json_objects('{data}', format='newline_delimited')")
    out = {}
    for name, _, pred, _ in FILTERS:
        secs, cpu, count = best_of(repeat, lambda: con.execute(f"SELECT count(*) FROM t WHERE {pred}").fetchone()[0])
        out[name] = (secs, cpu, count)
    return out


def run_sqlite(data, repeat):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (doc TEXT)")
    with open(data) as f:
        con.executemany("INSERT INTO t VALUES (?)", ((line.rstrip("\n"),) for line in f))
    out = {}
    for name, _, _, pred in FILTERS:
        secs, cpu, count = best_of(repeat, lambda: con.execute(f"SELECT count(*) FROM t WHERE {pred}").fetchone()[0])
        out[name] = (secs, cpu, count)
    return out


def rate(x):
    return f"{x / 1e6:8.2f}M"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--before", default=None)
    args = ap.parse_args()
    binary = find_binary(args.binary)
    data = Path(args.dir) / f"zorvanedb-filter-bench-{args.rows}.jsonl"
    write_data(data, args.rows)
    filters_file = Path(args.dir) / "zorvanedb-filter-bench-filters.json"
    filters_file.write_text(json.dumps([{"name": n, "filter": f} for n, f, _, _ in FILTERS]))

    def run_binary(path):
        return json.loads(subprocess.run([str(path), str(data), str(filters_file)], check=True, capture_output=True,
                                         text=True).stdout)

    ours = run_binary(binary)
    before = run_binary(args.before) if args.before else None
    duck = run_duckdb(data, args.repeat)
    lite = run_sqlite(data, args.repeat)

    rows = ours["payloads"]
    print(f"{rows} payloads, one thread per engine; evaluations (rows) per second")
    print(f"{'filter':12} {'matches':>8} {'warm':>9} {'cold':>9} {'duckdb':>9} {'sqlite3':>9} "
          f"{'warm/peer':>9} {'cold/sqlite':>11} {'sig rejects':>11} {'cold+sig':>9}")
    failures = []
    for f in ours["filters"]:
        name = f["name"]
        d_secs, d_cpu, d_count = duck[name]
        s_secs, s_cpu, s_count = lite[name]
        counts = {f["matches"], f["cold_matches"], d_count, s_count}
        if name in EQ_FILTERS:
            counts.add(f["sig_matches"])
            counts.add(f["warm_sig_matches"])
        if len(counts) != 1:
            failures.append(f"{name}: counts differ (ours {f['matches']}/{f['cold_matches']}, duckdb {d_count}, "
                            f"sqlite3 {s_count})")
        d_rate, s_rate = rows / d_secs, rows / s_secs
        warm_ratio = f["warm_per_sec"] / max(d_rate, s_rate)
        cold_ratio = f["cold_per_sec"] / s_rate
        sig = (f"{f['signature_rejected'] * 100:10.1f}% {rate(f['cold_sig_per_sec'])}" if name in EQ_FILTERS
               else f"{'-':>11} {'-':>9}")
        print(f"{name:12} {f['matches']:8d} {rate(f['warm_per_sec'])} {rate(f['cold_per_sec'])} {rate(d_rate)} "
              f"{rate(s_rate)} {warm_ratio:8.1f}x {cold_ratio:10.2f}x {sig}")
    # The same ratios by CPU time: other work on the machine stretches wall
    # time unevenly between the engines, CPU time far less.
    print(f"\nby process CPU time (evaluations per CPU second); warm+sig: the warm scan testing the stored "
          f"signature first, as the store's scans do, where the filter has a mask")
    print(f"{'filter':12} {'warm':>9} {'warm+sig':>9} {'cold':>9} {'duckdb':>9} {'sqlite3':>9} {'warm/peer':>9} "
          f"{'cold/sqlite':>11}")
    for f in ours["filters"]:
        name = f["name"]
        d_rate, s_rate = rows / duck[name][1], rows / lite[name][1]
        warm = max(f["warm_cpu_per_sec"], f["warm_sig_cpu_per_sec"] if name in EQ_FILTERS else 0.0)
        sig = rate(f["warm_sig_cpu_per_sec"]) if name in EQ_FILTERS else f"{'-':>9}"
        print(f"{name:12} {rate(f['warm_cpu_per_sec'])} {sig} {rate(f['cold_cpu_per_sec'])} {rate(d_rate)} "
              f"{rate(s_rate)} {warm / max(d_rate, s_rate):8.1f}x {f['cold_cpu_per_sec'] / s_rate:10.2f}x")
    if before:
        print(f"\nbefore and now (evaluations per CPU second, one thread)")
        print(f"{'filter':12} {'warm then':>9} {'warm now':>9} {'x':>6} {'cold then':>9} {'cold now':>9} {'x':>6}")
        then = {f["name"]: f for f in before["filters"]}
        for f in ours["filters"]:
            b = then[f["name"]]
            if b["matches"] != f["matches"]:
                failures.append(f"{f['name']}: counts differ from before ({b['matches']} then, {f['matches']} now)")
            print(f"{f['name']:12} {rate(b['warm_cpu_per_sec'])} {rate(f['warm_cpu_per_sec'])} "
                  f"{f['warm_cpu_per_sec'] / b['warm_cpu_per_sec']:5.1f}x {rate(b['cold_cpu_per_sec'])} "
                  f"{rate(f['cold_cpu_per_sec'])} {f['cold_cpu_per_sec'] / b['cold_cpu_per_sec']:5.1f}x")
    t = ours["tree"]
    print(f"\nindex tree beside std::map, {t['keys']} keys (ordered keys of n and name); operations per second")
    for op in ("insert", "lookup", "walk"):
        a, m = t[f"tree_{op}_per_sec"], t[f"map_{op}_per_sec"]
        print(f"  {op:7} tree {rate(a)}  std::map {rate(m)}  ratio {a / m:5.2f}x")
    if failures:
        print("\n".join(failures), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
