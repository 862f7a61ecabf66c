#!/usr/bin/env python3
"""ZQL evaluation beside DuckDB and SQLite: a WHERE predicate per node, ORDER
BY over statement rows, and grouping with aggregates on both roads.

Data: the 1,000,000 seeded payloads of bench/filters.py (the same JSON-lines
file, written once and reused), node i being line i.

Cases, one thread per engine, the same work and the same answers:
  where          WHERE n.status == 'active' AND n.tenant < 500
                 AND n.score * 100 > 75 on every node (match count), one
                 evaluation call per node;
  where_entry    the same as the statement MATCH (n) WHERE ... RETURN n
                 runs it: its MATCH entry walks the nodes (payload lookups
                 in runs) and returns the passing rows (their count);
  order          ORDER BY n.score over 1,000,000 statement rows, ties in
                 input order (checksum: sum of position x node id);
  group_rows     RETURN n.status, count(*), sum(n.score), avg(n.score),
                 collect(n.tenant) over 1,000,000 statement rows;
  group_pipeline the same over the first 100,000 nodes as pipeline rows.
Ours (bench/zql_eval_bench, C++): warm = the payloads parsed once and held
(the store's cache holds them all; statement rows built beforehand), cold =
through PayloadStore::get with the default cache (statement rows built from
the store inside the timing). DuckDB (threads=1): the lines in a JSON column,
->> with casts; SQLite: json_extract. Every engine must give the same counts,
checksums and group figures (sums to 1e-9 relative).

Printed: seconds of each engine (best of --repeat, wall and process CPU),
and the ratios peer time / ours: warm against duckdb, cold against sqlite3.

Usage: bench/zql_eval.py [path/to/zql_eval_bench] [--dir DIR] [--rows N] [--repeat R]
Needs `make build` and `make bench-setup` (duckdb).
"""

import argparse
import json
import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_util import find_binary  # noqa: E402
from filters import best_of, write_data  # noqa: E402

PIPELINE_ROWS = 100_000

DUCK = {
    "status": "doc->>'$.status'",
    "tenant": "CAST(doc->>'$.tenant' AS BIGINT)",
    "score": "CAST(doc->>'$.score' AS DOUBLE)",
}
LITE = {
    "status": "json_extract(doc, '$.status')",
    "tenant": "json_extract(doc, '$.tenant')",
    "score": "json_extract(doc, '$.score')",
}


def queries(f, group):
    where = f"{f['status']} = 'active' AND {f['tenant']} < 500 AND {f['score']} * 100 > 75"
    return {
        "where": f"SELECT count(*) FROM t WHERE {where}",
        "order": f"SELECT sum(i * p) FROM (SELECT i, row_number() OVER (ORDER BY {f['score']}, i) AS p FROM t)",
        "group": group,
    }


# Grouping: per status count, sum, avg and the collected tenants, the list
# built and then measured (length, sum) so that it need not be shipped.
DUCK_GROUP = (f"SELECT {DUCK['status']} AS s, count(*), sum({DUCK['score']}), avg({DUCK['score']}), "
              f"len(list({DUCK['tenant']})), list_sum(list({DUCK['tenant']})) FROM t {{filter}} GROUP BY s")
LITE_GROUP = ("SELECT s, c, sm, av, json_array_length(arr), (SELECT sum(value) FROM json_each(arr)) FROM ("
              f"SELECT {LITE['status']} AS s, count(*) AS c, sum({LITE['score']}) AS sm, avg({LITE['score']}) AS av, "
              f"json_group_array({LITE['tenant']}) AS arr FROM t {{filter}} GROUP BY s)")


def groups_of(rows):
    """status -> (count, sum, avg, collected count, collected sum)."""
    return {r[0]: tuple(r[1:]) for r in rows}


def run_peer(con, q, repeat):
    out = {}
    out["where"] = best_of(repeat, lambda: con.execute(q["where"]).fetchone()[0])
    out["order"] = best_of(repeat, lambda: con.execute(q["order"]).fetchone()[0])
    for name, flt in (("group_rows", ""), ("group_pipeline", f"WHERE i <= {PIPELINE_ROWS}")):
        sql = q["group"].format(filter=flt)
        out[name] = best_of(repeat, lambda: groups_of(con.execute(sql).fetchall()))
    return out


def run_duckdb(data, repeat):
    import duckdb
    con = duckdb.connect()
    con.execute("SET threads=1")
    con.execute("CREATE TABLE t AS SELECT row_number() OVER () AS i, json AS doc "
                f"FROM read_json_objects('{data}', format='newline_delimited')")
    return run_peer(con, queries(DUCK, DUCK_GROUP), repeat)


def run_sqlite(data, repeat):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (i INTEGER PRIMARY KEY, doc TEXT)")
    with open(data) as f:
        con.executemany("INSERT INTO t (doc) VALUES (?)", ((line.rstrip("\n"),) for line in f))
    return run_peer(con, queries(LITE, LITE_GROUP), repeat)


def same_groups(a, b):
    if set(a) != set(b):
        return False
    for k in a:
        ca, sa, aa, na, ta = a[k]
        cb, sb, ab, nb, tb = b[k]
        if ca != cb or na != nb or ta != tb:
            return False
        if abs(sa - sb) > 1e-9 * max(1.0, abs(sa)) or abs(aa - ab) > 1e-9 * max(1.0, abs(aa)):
            return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    binary = find_binary(args.binary, "zql_eval_bench")
    data = Path(args.dir) / f"zorvanedb-filter-bench-{args.rows}.jsonl"
    write_data(data, args.rows)

    ours = json.loads(subprocess.run([str(binary), str(data), str(PIPELINE_ROWS), str(args.repeat)], check=True,
                                     capture_output=True, text=True).stdout)
    duck = run_duckdb(data, args.repeat)
    lite = run_sqlite(data, args.repeat)

    print(f"{ours['nodes']} payloads, one thread per engine; seconds (best of {args.repeat}), "
          "ratios = peer time / ours")
    print(f"{'case':15} {'warm':>8} {'cold':>8} {'duckdb':>8} {'sqlite3':>8} {'duck/warm':>10} {'sqlite/cold':>11}"
          f"   (cpu: {'duck/warm':>9} {'sqlite/cold':>11})")
    failures = []
    for case in ("where", "where_entry", "order", "group_rows", "group_pipeline"):
        o = ours["cases"][case]
        peer_case = "where" if case == "where_entry" else case
        d_secs, d_cpu, d_res = duck[peer_case]
        s_secs, s_cpu, s_res = lite[peer_case]
        if case.startswith("group"):
            mine = {g["status"]: (g["count"], g["sum"], g["avg"], g["collected"], g["collected_sum"])
                    for g in o["result"]}
            ok = same_groups(mine, d_res) and same_groups(mine, s_res)
            ok = ok and o["cold_result_equal"]
        else:
            ok = o["result"] == d_res == s_res and o["cold_result"] == o["result"]
        if not ok:
            failures.append(f"{case}: results differ (ours {o['result']}, duckdb {d_res}, sqlite3 {s_res})")
        print(f"{case:15} {o['warm_secs']:8.3f} {o['cold_secs']:8.3f} {d_secs:8.3f} {s_secs:8.3f} "
              f"{d_secs / o['warm_secs']:9.2f}x {s_secs / o['cold_secs']:10.2f}x"
              f"   (cpu: {d_cpu / o['warm_cpu']:8.2f}x {s_cpu / o['cold_cpu']:10.2f}x)")
    if failures:
        print("\n".join(failures), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
