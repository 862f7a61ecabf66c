#!/usr/bin/env python3
"""ZQL tokenising and parsing beside DuckDB's parser and planner and SQLite's
prepare.

A seeded generator builds statement skeletons and writes each twice: as ZQL
and as comparable SQL over a nodes and edges schema with JSON payload
columns (nodes(id, payload, vscore), edges(src, dst, label, weight)): the
same predicates, literals and nesting (AND/OR/NOT trees, parenthesised the
same way), MATCH paths as joins of nodes and edges, document filters as
conditions on payload fields, $in lists as IN lists, SEARCH VECTOR as a
768-element list (an IN list in SQL), ORDER BY and LIMIT alike. Size classes
of about 100 B, 1 KB and 64 KB of ZQL, and the 768-element vector search
alone; statements with 1 to 5 step groups (SQL: chains of as many CTEs);
CREATE of 1, 100 and 100,000 node patterns (SQL: a multi-row INSERT of as
many rows; parsed by the mutation entry); and, for the bind classes, the
size classes' MATCH statements with their numbers written as $-parameters,
whose PreparedZql::bind per execution is timed beside their parse.

Engines, one thread each, every statement of a class in turn:
  zorvanedb     bench/zql_parse_bench (C++): tokenize_zql alone and parse_zql
                (tokens and the statement tree, destruction included);
  duckdb parse  duckdb_extract_statements (its parser) through ctypes;
  duckdb prep   duckdb_prepare (parse, bind, plan) on the empty tables;
  sqlite3 prep  sqlite3_prepare_v2 + sqlite3_finalize through ctypes on the
                empty tables.
The peers are timed from Python; the cost of the same ctypes calls on an
empty statement is measured and subtracted, so the peers' figures are their
own work (slightly flattering them). Times are the thread's CPU time (which
other work on a shared machine disturbs far less than wall time), medians of
--rounds rounds of at least --seconds each.

Printed per class: statements/s and MB/s of each engine, the ratios peer time
/ ours (per statement), and peak heap per MB of text: the peak of one parse, exact, for zorvanedb
(counted allocations, tokens and tree) and sqlite3's prepare
(sqlite3_memory_highwater); for duckdb, which counts no allocations, the
resident memory a separate process gains while it keeps the parsed
statements of the class (a lower bound of its peak; "-" when none shows). Targets per statement: 2x sqlite3's prepare, 5x duckdb's
parse.

Usage: bench/zql_parse.py [path/to/zql_parse_bench] [--seed N] [--seconds S] [--rounds R] [--only C1,C2]
Needs `make build` and `make bench-setup` (duckdb).
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_util import find_binary

FIELDS_NUM = ["age", "score", "weight", "year", "rating", "views"]
FIELDS_STR = ["status", "city", "name", "kind", "tag"]
WORDS = ["active", "closed", "berlin", "paris", "alpha", "beta", "gamma", "delta"]
LABELS = ["KNOWS", "LIKES", "FOLLOWS", "CITES"]
SCHEMA = [
    "CREATE TABLE nodes (id BIGINT PRIMARY KEY, payload TEXT, vscore DOUBLE)",
    "CREATE TABLE edges (src BIGINT, dst BIGINT, label TEXT, weight DOUBLE)",
]


class Gen:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.params = False  # numbers of conditions become $-parameters in ZQL
        self.param_count = 0

    def number(self):
        return str(self.rng.randrange(1000)) if self.rng.random() < 0.6 else f"{self.rng.uniform(0, 100):.3f}"

    def value(self):
        """A number: (zql, sql); a $-parameter in ZQL when parameters are on."""
        v = self.number()
        if not self.params:
            return v, v
        self.param_count += 1
        return f"$p{self.param_count}", v

    def leaf(self, var):
        """One comparison: (zql, sql)."""
        r = self.rng
        if r.random() < 0.6:
            f, (zv, v) = r.choice(FIELDS_NUM), self.value()
            op = r.choice(["==", "!=", ">", ">=", "<", "<="])
            sql_op = "=" if op == "==" else ("<>" if op == "!=" else op)
            return (f"{var}.{f} {op} {zv}", f"CAST({var}.payload->>'$.{f}' AS DOUBLE) {sql_op} {v}")
        f, w = r.choice(FIELDS_STR), r.choice(WORDS)
        op = r.choice(["==", "!="])
        return (f"{var}.{f} {op} '{w}'", f"{var}.payload->>'$.{f}' {'=' if op == '==' else '<>'} '{w}'")

    def predicate(self, leaves, vars_, depth=0):
        """A balanced AND/OR tree with `leaves` comparisons."""
        if leaves == 1:
            z, s = self.leaf(self.rng.choice(vars_))
        else:
            parts = min(leaves, self.rng.choice([2, 3, 4]))
            sizes = [leaves // parts + (1 if i < leaves % parts else 0) for i in range(parts)]
            kids = [self.predicate(n, vars_, depth + 1) for n in sizes]
            word = "AND" if depth % 2 == 0 else "OR"
            z = f" {word} ".join(f"({k[0]})" if n > 1 else k[0] for k, n in zip(kids, sizes))
            s = f" {word} ".join(f"({k[1]})" if n > 1 else k[1] for k, n in zip(kids, sizes))
        if self.rng.random() < 0.1:
            z, s = f"NOT ({z})", f"NOT ({s})"
        return z, s

    def path(self, hops):
        """MATCH path and its joins: (zql, sql_from, vars)."""
        vars_ = [f"v{i}" for i in range(hops + 1)]
        zql = f"({vars_[0]})"
        sql = f"nodes {vars_[0]}"
        for i in range(hops):
            label = self.rng.choice(LABELS)
            a, b = vars_[i], vars_[i + 1]
            if self.rng.random() < 0.7:
                zql += f"-[e{i}:{label}]->({b})"
                sql += f" JOIN edges e{i} ON e{i}.src = {a}.id AND e{i}.label = '{label}' JOIN nodes {b} ON {b}.id = e{i}.dst"
            else:
                zql += f"<-[e{i}:{label}]-({b})"
                sql += f" JOIN edges e{i} ON e{i}.dst = {a}.id AND e{i}.label = '{label}' JOIN nodes {b} ON {b}.id = e{i}.src"
        return zql, sql, vars_

    def match(self, hops, leaves):
        pz, ps, vars_ = self.path(hops)
        wz, ws = self.predicate(leaves, vars_)
        f = self.rng.choice(FIELDS_NUM)
        ret_z = ", ".join(vars_[:2]) + f", {vars_[0]}.{f}"
        ret_s = ", ".join(f"{v}.id" for v in vars_[:2]) + f", {vars_[0]}.payload->>'$.{f}'"
        limit = self.rng.randrange(1, 100)
        zql = (f"MATCH {pz} WHERE {wz} RETURN {ret_z} ORDER BY {vars_[0]}.{f} DESC LIMIT {limit}")
        sql = (f"SELECT {ret_s} FROM {ps} WHERE {ws} "
               f"ORDER BY CAST({vars_[0]}.payload->>'$.{f}' AS DOUBLE) DESC LIMIT {limit}")
        return zql, sql

    def find(self, conditions):
        zparts, sparts = [], []
        for _ in range(conditions):
            r = self.rng.random()
            if r < 0.4:
                f, w = self.rng.choice(FIELDS_STR), self.rng.choice(WORDS)
                zparts.append(f"{f}: '{w}'")
                sparts.append(f"payload->>'$.{f}' = '{w}'")
            elif r < 0.8:
                f, v = self.rng.choice(FIELDS_NUM), self.number()
                op = self.rng.choice(["$gt", "$gte", "$lt", "$lte"])
                sop = {"$gt": ">", "$gte": ">=", "$lt": "<", "$lte": "<="}[op]
                zparts.append(f"{f}: {{{op}: {v}}}")
                sparts.append(f"CAST(payload->>'$.{f}' AS DOUBLE) {sop} {v}")
            else:
                f = self.rng.choice(FIELDS_STR)
                ws = self.rng.sample(WORDS, 3)
                zparts.append(f"{f}: {{$in: [{', '.join(repr(w) for w in ws)}]}}")
                sparts.append(f"payload->>'$.{f}' IN ({', '.join(repr(w) for w in ws)})")
        return (f"FIND {{{', '.join(zparts)}}} RETURN *",
                f"SELECT id, payload FROM nodes WHERE {' AND '.join(sparts)}")

    def search(self, leaves=0):
        vec = [f"{self.rng.uniform(-1, 1):.6f}" for _ in range(768)]
        k = self.rng.randrange(1, 50)
        zql = f"SEARCH VECTOR [{', '.join(vec)}] TOP {k}"
        sql = f"SELECT id, payload FROM nodes WHERE vscore IN ({', '.join(vec)})"
        if leaves:
            wz, ws = self.predicate(leaves, ["n"])
            wz = wz  # the search binds no variable; conditions read like those of MATCH
            zql = f"SEARCH VECTOR [{', '.join(vec)}] TOP {k} WHERE {wz} RETURN *"
            sql += f" AND ({ws.replace('n.payload', 'payload')})"
        else:
            zql += " RETURN *"
        return zql, sql + f" LIMIT {k}"

    def steps(self, groups):
        """A FIND entry and `groups` step groups (WITH, EXPAND, WHERE); in SQL a
        chain of as many CTEs, each a join over the edges and a condition."""
        f, w = self.rng.choice(FIELDS_STR), self.rng.choice(WORDS)
        zql = f"FIND {{{f}: '{w}'}} AS s0"
        ctes = [f"c0 AS (SELECT id, payload FROM nodes WHERE payload->>'$.{f}' = '{w}')"]
        for i in range(1, groups + 1):
            label = self.rng.choice(LABELS)
            wz, ws = self.predicate(2, [f"s{i}"])
            ws = ws.replace(f"s{i}.payload", "n.payload")
            zql += f" WITH s{i - 1} EXPAND s{i - 1} [:{label}*1..2] AS s{i} WHERE {wz}"
            ctes.append(f"c{i} AS (SELECT n.id, n.payload FROM c{i - 1} JOIN edges e ON e.src = c{i - 1}.id "
                        f"AND e.label = '{label}' JOIN nodes n ON n.id = e.dst WHERE {ws})")
        limit = self.rng.randrange(1, 100)
        zql += f" RETURN s{groups} LIMIT {limit}"
        sql = f"WITH {', '.join(ctes)} SELECT id, payload FROM c{groups} LIMIT {limit}"
        return zql, sql

    def create(self, patterns):
        """CREATE of `patterns` nodes with two properties; in SQL a multi-row
        INSERT of as many rows."""
        zparts, sparts = [], []
        for i in range(patterns):
            w, a = self.rng.choice(WORDS), self.rng.randrange(100)
            zparts.append(f"(v{i} {{name: '{w}', age: {a}}})")
            sparts.append(f"({i}, '{{\"name\":\"{w}\",\"age\":{a}}}', 0.0)")
        return "CREATE " + ", ".join(zparts), "INSERT INTO nodes VALUES " + ", ".join(sparts)

    def classes(self):
        out = {"100B": [], "1KB": [], "64KB": [], "vector768": []}
        for _ in range(300):
            out["100B"].append(self.match(0, 2) if self.rng.random() < 0.5 else self.find(2))
        for _ in range(150):
            out["1KB"].append(self.match(2, 34) if self.rng.random() < 0.6 else self.find(50))
        for _ in range(8):
            out["64KB"].append(self.match(3, 2700) if self.rng.random() < 0.6 else self.search(2500))
        for _ in range(40):
            out["vector768"].append(self.search())
        for groups in range(1, 6):
            out[f"steps{groups}"] = [self.steps(groups) for _ in range(100)]
        out["create1"] = [self.create(1) for _ in range(300)]
        out["create100"] = [self.create(100) for _ in range(50)]
        out["create100k"] = [self.create(100000)]
        self.params = True
        out["bind100B"] = [self.match(0, 2) for _ in range(300)]
        out["bind1KB"] = [self.match(2, 34) for _ in range(150)]
        out["bind64KB"] = [self.match(3, 2700) for _ in range(8)]
        self.params = False
        return out


def median_seconds(fn, items, min_seconds, rounds):
    per = []
    for _ in range(rounds):
        done, start = 0, time.thread_time()
        while True:
            fn(items)
            done += len(items)
            elapsed = time.thread_time() - start
            if elapsed >= min_seconds:
                break
        per.append(elapsed / done)
    return statistics.median(per)


class Sqlite:
    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("sqlite3") or "libsqlite3.so.0")
        self.lib.sqlite3_prepare_v2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                                ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
        self.lib.sqlite3_finalize.argtypes = [ctypes.c_void_p]
        self.lib.sqlite3_errmsg.restype = ctypes.c_char_p
        self.lib.sqlite3_memory_used.restype = ctypes.c_int64
        self.lib.sqlite3_memory_highwater.restype = ctypes.c_int64
        self.db = ctypes.c_void_p()
        assert self.lib.sqlite3_open(b":memory:", ctypes.byref(self.db)) == 0
        for ddl in SCHEMA:
            assert self.lib.sqlite3_exec(self.db, ddl.encode(), None, None, None) == 0
        self.stmt = ctypes.c_void_p()

    def prepare_all(self, sqls):
        prep, fin, db, stmt = self.lib.sqlite3_prepare_v2, self.lib.sqlite3_finalize, self.db, self.stmt
        ref = ctypes.byref(stmt)
        for s in sqls:
            prep(db, s, len(s), ref, None)
            fin(stmt)

    def check(self, sqls):
        for s in sqls:
            if self.lib.sqlite3_prepare_v2(self.db, s, len(s), ctypes.byref(self.stmt), None) != 0:
                sys.exit(f"sqlite3 refuses: {self.lib.sqlite3_errmsg(self.db).decode()}\n{s[:300]!r}")
            self.lib.sqlite3_finalize(self.stmt)

    def peak_bytes(self, sqls):
        total = 0
        for s in sqls:
            before = self.lib.sqlite3_memory_used()
            self.lib.sqlite3_memory_highwater(1)
            self.lib.sqlite3_prepare_v2(self.db, s, len(s), ctypes.byref(self.stmt), None)
            total += self.lib.sqlite3_memory_highwater(0) - before
            self.lib.sqlite3_finalize(self.stmt)
        return total


def duckdb_library():
    import duckdb  # noqa: F401  (loads the extension the C API lives in)
    so = next(Path(duckdb.__file__).parent.parent.glob("_duckdb*.so"))
    return ctypes.CDLL(str(so))


class Duck:
    def __init__(self):
        lib = self.lib = duckdb_library()
        lib.duckdb_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.duckdb_connect.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.duckdb_query.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        lib.duckdb_extract_statements.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.duckdb_extract_statements.restype = ctypes.c_uint64
        lib.duckdb_destroy_extracted.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        lib.duckdb_prepare.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.duckdb_destroy_prepare.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        lib.duckdb_prepare_error.argtypes = [ctypes.c_void_p]
        lib.duckdb_prepare_error.restype = ctypes.c_char_p
        self.db, self.con = ctypes.c_void_p(), ctypes.c_void_p()
        assert lib.duckdb_open(None, ctypes.byref(self.db)) == 0
        assert lib.duckdb_connect(self.db, ctypes.byref(self.con)) == 0
        for q in ["SET threads=1"] + SCHEMA:
            assert lib.duckdb_query(self.con, q.encode(), None) == 0, q
        self.handle = ctypes.c_void_p()

    def parse_all(self, sqls):
        ext, destroy, con = self.lib.duckdb_extract_statements, self.lib.duckdb_destroy_extracted, self.con
        ref = ctypes.byref(self.handle)
        for s in sqls:
            ext(con, s, ref)
            destroy(ref)

    def prepare_all(self, sqls):
        prep, destroy, con = self.lib.duckdb_prepare, self.lib.duckdb_destroy_prepare, self.con
        ref = ctypes.byref(self.handle)
        for s in sqls:
            prep(con, s, ref)
            destroy(ref)

    def check(self, sqls):
        for s in sqls:
            if self.lib.duckdb_extract_statements(self.con, s, ctypes.byref(self.handle)) != 1:
                sys.exit(f"duckdb does not parse: {s[:300]!r}")
            self.lib.duckdb_destroy_extracted(ctypes.byref(self.handle))
            state = self.lib.duckdb_prepare(self.con, s, ctypes.byref(self.handle))
            if state != 0:
                sys.exit(f"duckdb refuses: {self.lib.duckdb_prepare_error(self.handle).decode()}\n{s[:300]!r}")
            self.lib.duckdb_destroy_prepare(ctypes.byref(self.handle))


def duckdb_rss_worker(path, size_class, mode):
    """Run in a child: resident bytes that the parsed (or prepared) statements
    of a class hold while all of them are kept."""
    sqls = [s.encode() for s in json.loads(Path(path).read_text())[size_class]]
    duck = Duck()
    lib = duck.lib
    warm = [b"SELECT id FROM nodes WHERE id = 1"] * 50
    (duck.prepare_all if mode == "prepare" else duck.parse_all)(warm)
    page = os.sysconf("SC_PAGE_SIZE")
    resident = lambda: int(Path("/proc/self/statm").read_text().split()[1]) * page
    before = resident()
    held = [ctypes.c_void_p() for _ in sqls]
    for s, h in zip(sqls, held):
        if mode == "prepare":
            lib.duckdb_prepare(duck.con, s, ctypes.byref(h))
        else:
            lib.duckdb_extract_statements(duck.con, s, ctypes.byref(h))
    print(resident() - before)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--duckdb-rss":
        duckdb_rss_worker(*sys.argv[2:5])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--seed", type=int, default=29)
    ap.add_argument("--seconds", type=float, default=0.3)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", help="comma-separated size classes to run (default: all)")
    args = ap.parse_args()
    binary = find_binary(args.binary, "zql_parse_bench")

    classes = Gen(args.seed).classes()
    if args.only:
        classes = {c: v for c, v in classes.items() if c in args.only.split(",")}
    tmp = Path(tempfile.mkdtemp(prefix="zorvanedb-zql-bench-"))
    zql_file, sql_file = tmp / "zql.json", tmp / "sql.json"
    zql_file.write_text(json.dumps({c: [z for z, _ in v] for c, v in classes.items()}))
    sql_file.write_text(json.dumps({c: [s for _, s in v] for c, v in classes.items()}))

    ours = json.loads(subprocess.run([str(binary), str(zql_file), "--seconds", str(args.seconds), "--rounds",
                                      str(args.rounds)], check=True, capture_output=True, text=True).stdout)
    lite, duck = Sqlite(), Duck()
    empty = [b""] * 200
    lite_base = median_seconds(lite.prepare_all, empty, args.seconds, args.rounds)
    duck_base = median_seconds(duck.parse_all, empty, args.seconds, args.rounds)

    print(f"load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f} (8 cores); "
          f"one thread per engine; medians of {args.rounds} rounds")
    print(f"ctypes call cost subtracted: sqlite3 {lite_base * 1e6:.2f} us, duckdb {duck_base * 1e6:.2f} us per statement")
    head = (f"{'class':10} {'stmts':>5} {'zql B':>7} {'sql B':>7} | {'tokenize':>17} {'parse_zql':>17} | "
            f"{'duck parse':>10} {'duck prep':>10} {'sqlite prep':>11} | {'x duck parse':>12} {'x duck prep':>11} "
            f"{'x sqlite':>8} | {'heap MB/MB: ours':>16} {'sqlite':>7} {'duck~':>6}")
    print(head)
    for name, pairs in classes.items():
        sqls = [s.encode() for _, s in pairs]
        lite.check(sqls)
        duck.check(sqls)
        o = ours[name]
        n, zbytes = o["statements"], o["bytes"]
        sbytes = sum(len(s) for s in sqls)
        t_tok, t_parse = o["tokenize_seconds"], o["parse_seconds"]
        t_dparse = max(median_seconds(duck.parse_all, sqls, args.seconds, args.rounds) - duck_base, 1e-12)
        t_dprep = max(median_seconds(duck.prepare_all, sqls, args.seconds, args.rounds) - duck_base, 1e-12)
        t_lite = max(median_seconds(lite.prepare_all, sqls, args.seconds, args.rounds) - lite_base, 1e-12)
        per_stmt_z = zbytes / n
        rate = lambda t: f"{1 / t:9.0f}/s {per_stmt_z / t / 1e6:5.0f}MB/s"
        peer = lambda t: f"{1 / t:8.0f}/s"
        lite_mem = lite.peak_bytes(sqls) / sbytes
        child = subprocess.run([sys.executable, __file__, "--duckdb-rss", str(sql_file), name, "parse"],
                               check=True, capture_output=True, text=True)
        held = int(child.stdout.strip())
        duck_mem = held / sbytes if held > 0 else None
        print(f"{name:10} {n:5d} {zbytes / n:7.0f} {sbytes / n:7.0f} | {rate(t_tok)} {rate(t_parse)} | "
              f"{peer(t_dparse):>10} {peer(t_dprep):>10} {peer(t_lite):>11} | {t_dparse / t_parse:11.1f}x "
              f"{t_dprep / t_parse:10.1f}x {t_lite / t_parse:7.1f}x | {o['peak_heap_sum'] / zbytes:16.1f} "
              f"{lite_mem:7.1f} {('%6.1f' % duck_mem) if duck_mem else '     -'}")

    print("\nCREATE: parse time per byte (linear in size when flat across the rows)")
    for name in [c for c in classes if c.startswith("create")]:
        o = ours[name]
        print(f"  {name:10} {o['bytes'] / o['statements']:10.0f} B/stmt {o['parse_seconds'] / (o['bytes'] / o['statements']) * 1e9:7.2f} ns/B")
    print("\nbind per execution (all parameters bound to integers) beside a parse of the same statement")
    for name in [c for c in classes if c.startswith("bind")]:
        o = ours[name]
        print(f"  {name:10} {o['bytes'] / o['statements']:8.0f} B/stmt  bind {o['bind_seconds'] * 1e6:9.2f} us  "
              f"parse {o['parse_seconds'] * 1e6:9.2f} us  bind/parse {o['bind_seconds'] / o['parse_seconds'] * 100:5.1f} %")


if __name__ == "__main__":
    main()
