#!/usr/bin/env python3
"""Query-language writes, prepared reads and vector reads from Python, beside
sqlite3 and kuzu.

Durability is matched: ZorvaneDB with sync_mode "normal" beside sqlite3 in WAL
journal mode with synchronous=NORMAL (every acknowledged write reaches the
OS, no sync); kuzu has no such setting and runs with its defaults.

Rows (each result checked equal across the systems before its time is
printed):
  create       10,000 single-node CREATE statements, one commit each: zql_mut
               beside one INSERT per autocommitted statement and kuzu CREATE;
  set          MATCH (n) WHERE n.k == v SET n.f == x over 100,000 nodes, 1 %
               matching, 20 statements (v = 0..19) a round, five rounds with
               the system going first rotating, medians; without and with a hash
               index on k (sqlite3: json_set, with an expression index on
               json_extract(payload, '$.k') for the indexed row; kuzu: the same
               statement both times, it has no secondary index);
  detach       DETACH DELETE of 1,000 nodes, one statement each, out of 10,000
               nodes with 4 out-edges each (sqlite3: one transaction deleting
               the node and its edges, edges indexed on both ends);
  prepared     10,000 point reads by an indexed uid: execute_prepared_zql beside
               zql with the value in the text and sqlite3's prepared SELECT
               (json_extract over an expression index). A parameter cannot
               stand in a document filter, so the prepared statement is
               MATCH (n) WHERE n.uid == $u RETURN n: the MATCH start takes
               the WHERE equality on the start variable to the hash index.
               The text road runs that same MATCH with the value written in
               (what preparing saves), and FIND {uid: v} (the shortest text
               for the read). The first pass fills the payload cache for
               the wanted ids; the roads take turns at going first over
               five passes and each figure is a median, so that no road
               alone pays for the fill;
  search       SEARCH VECTOR [...] TOP 10 over 100,000 x 128 clustered float32
               vectors without a vector index, beside search_exact(q, top_k=10)
               and search(q, top_k=10, min_score=-1.0) (both exact there), the
               same ids. The three calls of a query take turns at going first:
               the first call after the checks meets the scan's worker
               threads asleep and pays for waking them (a few per cent of a
               call here), which a fixed order would charge to one side only;
  conversion   zql beside the C++ execute_zql_query alone (zql_rows_bench, on
               the same flushed database) for a FIND and a one-hop MATCH of
               1,000 rows each: the share of zql's time spent outside the
               query (parsing, locking and the conversion to Python). Both
               sides stay alive, pinned to one processor, and take turns
               of five calls each over 40 rounds; the share is the median
               of the rounds' shares. The row runs in a fresh interpreter of its own, as the C++
               side does: after the rows above, the query itself ran up to
               a sixth slower inside the long-lived process than in a fresh
               one, which is no cost of the conversion.
Ratios are peer time / ours: above 1 means ZorvaneDB is faster.

Usage: PYTHONPATH=<build dir> bench/zql_write.py [--dir DIR] [--quick] [--only-set] [--rows-bench PATH]
Needs the peers of bench/requirements.txt (make bench-setup).
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

try:
    import zorvanedb
except ImportError:
    sys.exit("zorvanedb is not importable: put the build directory on PYTHONPATH")
try:
    import kuzu
except ImportError as e:  # pragma: no cover
    sys.exit(f"missing peer ({e.name}); run `make bench-setup` first")

DIM = 16
SEARCH_DIM = 128
# Rounds of the set rows (each system runs every statement once a round).
SET_ROUNDS = 5
# Passes of the prepared row's reads per road.
PREPARED_PASSES = 5


def fail(what):
    sys.exit(f"result mismatch: {what}")


class Report:
    def __init__(self):
        self.lines = []

    def row(self, name, ours, peers, unit="s"):
        cells = [f"{name:<30} ours {ours:9.4f} {unit}"]
        for peer, t in peers:
            cells.append(f"{peer} {t:9.4f} {unit} ratio {t / ours:6.2f}")
        line = "   ".join(cells)
        self.lines.append(line)
        print(line, flush=True)


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def sqlite_open(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    return conn


def kuzu_open(path):
    os.makedirs(path, exist_ok=True)
    db = kuzu.Database(os.path.join(path, "db"))
    return db, kuzu.Connection(db)


# ---- create ----------------------------------------------------------------------------------

def bench_create(work, report, n):
    db = zorvanedb.ZorvaneDB(str(work / "create.zdb"), dim=DIM, sync_mode="normal")
    ours, _ = timed(lambda: [db.zql_mut(f"CREATE (a {{k: {i}}})") for i in range(n)])
    count = len(db)
    db.close()

    sq = sqlite_open(str(work / "create.sqlite"))
    sq.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, payload TEXT)")
    s_t, _ = timed(lambda: [sq.execute("INSERT INTO nodes (payload) VALUES (?)", (json.dumps({"k": i}),))
                            for i in range(n)])
    s_count = sq.execute("SELECT count(*) FROM nodes").fetchone()[0]
    sq.close()

    kdb, kc = kuzu_open(str(work / "create.kuzu"))
    kc.execute("CREATE NODE TABLE N(id SERIAL, k INT64, PRIMARY KEY(id))")
    k_t, _ = timed(lambda: [kc.execute("CREATE (:N {k: $k})", {"k": i}) for i in range(n)])
    k_count = kc.execute("MATCH (n:N) RETURN count(n)").get_next()[0]
    if not count == s_count == k_count == n:
        fail(f"create counts {count} {s_count} {k_count}")
    report.row(f"create x{n}", ours, [("sqlite3", s_t), ("kuzu", k_t)])


# ---- set ---------------------------------------------------------------------------------------

def bench_set(work, report, n, statements):
    db = zorvanedb.ZorvaneDB(str(work / "set.zdb"), dim=DIM, sync_mode="normal", auto_build_quiver=False)
    vec = [0.0] * DIM
    for start in range(0, n, 10_000):
        ids = range(start + 1, min(n, start + 10_000) + 1)
        db.batch_insert_with_ids(list(ids), [vec] * len(ids), [{"k": i % 100, "f": 0, "uid": i} for i in ids])
    db.flush()

    sq = sqlite_open(str(work / "set.sqlite"))
    sq.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, payload TEXT)")
    sq.execute("BEGIN")
    sq.executemany("INSERT INTO nodes VALUES (?, ?)",
                   ((i, json.dumps({"f": 0, "k": i % 100, "uid": i}, separators=(",", ":")))
                    for i in range(1, n + 1)))
    sq.execute("COMMIT")

    kdb, kc = kuzu_open(str(work / "set.kuzu"))
    kc.execute("CREATE NODE TABLE N(id INT64, k INT64, f INT64, PRIMARY KEY(id))")
    csv = work / "set_nodes.csv"
    csv.write_text("".join(f"{i},{i % 100},0\n" for i in range(1, n + 1)))
    kc.execute(f"COPY N FROM '{csv}' (HEADER=false)")

    for indexed in (False, True):
        if indexed:
            db.create_index("k")
            sq.execute("CREATE INDEX nodes_k ON nodes (json_extract(payload, '$.k'))")
        base = 1000 if indexed else 100
        # Each system runs the 20 statements once per round, the one going
        # first rotating; each figure is the median of its rounds. A single
        # timed pass per side (about a tenth of a second) left the ratio to
        # whatever the shared machine was doing during it.
        sides = {"ours": [], "sqlite3": [], "kuzu": []}

        def run(side, x):
            if side == "ours":
                return [db.zql_mut(f"MATCH (n) WHERE n.k == {v} SET n.f == {x + v}")["affected"]
                        for v in range(statements)]
            if side == "sqlite3":
                return [sq.execute("UPDATE nodes SET payload = json_set(payload, '$.f', ?) "
                                   "WHERE json_extract(payload, '$.k') = ?", (x + v, v)).rowcount
                        for v in range(statements)]
            return [kc.execute("MATCH (n:N) WHERE n.k = $v SET n.f = $x RETURN count(n)",
                               {"v": v, "x": x + v}).get_next()[0]
                    for v in range(statements)]

        order = list(sides)
        for r in range(SET_ROUNDS):
            x = base + 100 * r
            for side in order[r % 3:] + order[:r % 3]:
                t, counts = timed(lambda: run(side, x))
                if counts != [n // 100] * statements:
                    fail(f"set counts of {side}: {counts[:3]}")
                sides[side].append(t)
        ours, s_t, k_t = (statistics.median(sides[k]) for k in ("ours", "sqlite3", "kuzu"))
        probe = [db.get_payload(i)["f"] for i in (1, n // 2, n)]
        s_probe = [json.loads(sq.execute("SELECT payload FROM nodes WHERE id = ?", (i,)).fetchone()[0])["f"]
                   for i in (1, n // 2, n)]
        k_probe = [kc.execute("MATCH (n:N) WHERE n.id = $i RETURN n.f", {"i": i}).get_next()[0]
                   for i in (1, n // 2, n)]
        if not probe == s_probe == k_probe:
            fail(f"set values {probe} {s_probe} {k_probe}")
        name = f"set 1% of {n} x{statements}" + (" (index)" if indexed else "")
        report.row(name, ours, [("sqlite3", s_t), ("kuzu", k_t)])
        if indexed:
            # The same change with the equality written as an inline filter,
            # which the MATCH start planner serves from the hash index.
            y = 5000
            inline, inline_counts = timed(lambda: [db.zql_mut(f"MATCH (n {{k: {v}}}) SET n.f == {y + v}")["affected"]
                                                  for v in range(statements)])
            s_t2, _ = timed(lambda: [sq.execute("UPDATE nodes SET payload = json_set(payload, '$.f', ?) "
                                                "WHERE json_extract(payload, '$.k') = ?", (y + v, v)).rowcount
                                     for v in range(statements)])
            if inline_counts != [n // 100] * statements:
                fail(f"inline set counts {inline_counts[:3]}")
            report.row(f"set 1% inline filter (index)", inline, [("sqlite3", s_t2)])
    db.close()
    sq.close()


# ---- detach delete -----------------------------------------------------------------------------

def bench_detach(work, report, n, deletes):
    rng = np.random.default_rng(7)
    targets = rng.integers(1, n + 1, size=(n, 4))
    edges = sorted({(s, int(t)) for s in range(1, n + 1) for t in targets[s - 1] if t != s})
    victims = [int(v) for v in rng.choice(np.arange(1, n + 1), size=deletes, replace=False)]

    db = zorvanedb.ZorvaneDB(str(work / "detach.zdb"), dim=DIM, sync_mode="normal", auto_build_quiver=False)
    db.batch_insert_with_ids(list(range(1, n + 1)), [[0.0] * DIM] * n, [{"uid": i} for i in range(1, n + 1)])
    tx = db.transaction()
    for s, t in edges:
        tx.link(s, t, "r")
    tx.commit()
    db.create_index("uid")
    db.flush()
    ours, counts = timed(lambda: [db.zql_mut(f"MATCH (n {{uid: {v}}}) DETACH DELETE n")["affected"] for v in victims])
    left = len(db)
    left_edges = sum(len(db.get_edges(i)) for i in db.all_node_ids())
    db.close()

    sq = sqlite_open(str(work / "detach.sqlite"))
    sq.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, payload TEXT)")
    sq.execute("CREATE TABLE edges (src INTEGER, dst INTEGER, label TEXT)")
    sq.execute("BEGIN")
    sq.executemany("INSERT INTO nodes VALUES (?, ?)", ((i, json.dumps({"uid": i})) for i in range(1, n + 1)))
    sq.executemany("INSERT INTO edges VALUES (?, ?, 'r')", edges)
    sq.execute("COMMIT")
    sq.execute("CREATE INDEX edges_src ON edges (src)")
    sq.execute("CREATE INDEX edges_dst ON edges (dst)")

    def sqlite_delete(v):
        sq.execute("BEGIN")
        sq.execute("DELETE FROM edges WHERE src = ? OR dst = ?", (v, v))
        gone = sq.execute("DELETE FROM nodes WHERE id = ?", (v,)).rowcount
        sq.execute("COMMIT")
        return gone

    s_t, s_counts = timed(lambda: [sqlite_delete(v) for v in victims])
    s_left = sq.execute("SELECT count(*) FROM nodes").fetchone()[0]
    s_edges = sq.execute("SELECT count(*) FROM edges").fetchone()[0]
    sq.close()

    kdb, kc = kuzu_open(str(work / "detach.kuzu"))
    kc.execute("CREATE NODE TABLE N(id INT64, PRIMARY KEY(id))")
    kc.execute("CREATE REL TABLE R(FROM N TO N)")
    (work / "detach_nodes.csv").write_text("".join(f"{i}\n" for i in range(1, n + 1)))
    (work / "detach_edges.csv").write_text("".join(f"{s},{t}\n" for s, t in edges))
    kc.execute(f"COPY N FROM '{work / 'detach_nodes.csv'}' (HEADER=false)")
    kc.execute(f"COPY R FROM '{work / 'detach_edges.csv'}' (HEADER=false)")
    k_t, _ = timed(lambda: [kc.execute("MATCH (n:N) WHERE n.id = $v DETACH DELETE n", {"v": v}) for v in victims])
    k_left = kc.execute("MATCH (n:N) RETURN count(n)").get_next()[0]
    k_edges = kc.execute("MATCH (a:N)-[r:R]->(b:N) RETURN count(r)").get_next()[0]
    if not (counts == s_counts == [1] * deletes and left == s_left == k_left and left_edges == s_edges):
        fail(f"detach: {left} {s_left} {k_left} nodes, {left_edges} {s_edges} edges")
    if k_edges != left_edges:
        print(f"    note: kuzu counts {k_edges} edges left where ZorvaneDB and sqlite3 count {left_edges}", flush=True)
    report.row(f"detach delete x{deletes}", ours, [("sqlite3", s_t), ("kuzu", k_t)])


# ---- prepared point reads ------------------------------------------------------------------------

def bench_prepared(work, report, n, reads):
    db = zorvanedb.ZorvaneDB(str(work / "prepared.zdb"), dim=DIM, auto_build_quiver=False)
    for start in range(0, n, 10_000):
        ids = list(range(start + 1, min(n, start + 10_000) + 1))
        db.batch_insert_with_ids(ids, [[0.0] * DIM] * len(ids), [{"uid": i, "kind": "doc"} for i in ids])
    db.create_index("uid")
    rng = np.random.default_rng(11)
    wanted = [int(u) for u in rng.integers(1, n + 1, size=reads)]
    prepared = db.prepare_zql("MATCH (n) WHERE n.uid == $u RETURN n")
    # The first pass over the wanted ids fills the payload cache, which the
    # later passes find full: the roads take turns at going first, and each
    # figure is the median of its passes.
    roads = {"prepared": lambda: [db.execute_prepared_zql(prepared, {"u": u}) for u in wanted],
             "match": lambda: [db.zql(f"MATCH (n) WHERE n.uid == {u} RETURN n") for u in wanted],
             "find": lambda: [db.zql(f"FIND {{uid: {u}}} RETURN *") for u in wanted]}
    times = {name: [] for name in roads}
    results = {}
    names = list(roads)
    for turn in range(PREPARED_PASSES):
        for name in names[turn % 3:] + names[:turn % 3]:
            t, results[name] = timed(roads[name])
            times[name].append(t)
    p_t, m_t, z_t = (statistics.median(times[name]) for name in names)
    p_rows, m_rows, z_rows = (results[name] for name in names)

    sq = sqlite_open(str(work / "prepared.sqlite"))
    sq.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, payload TEXT)")
    sq.execute("BEGIN")
    sq.executemany("INSERT INTO nodes VALUES (?, ?)",
                   ((i, json.dumps({"kind": "doc", "uid": i})) for i in range(1, n + 1)))
    sq.execute("COMMIT")
    sq.execute("CREATE INDEX nodes_uid ON nodes (json_extract(payload, '$.uid'))")
    select = "SELECT id, payload FROM nodes WHERE json_extract(payload, '$.uid') = ?"
    s_times = []
    for _ in range(PREPARED_PASSES):
        t, s_rows = timed(lambda: [[(i, json.loads(p)) for i, p in sq.execute(select, (u,))] for u in wanted])
        s_times.append(t)
    s_t = statistics.median(s_times)
    sq.close()

    def ids_of(result):
        return [[next(iter(r.row.values()))["id"] for r in rows] for rows in result]

    if not (ids_of(p_rows) == ids_of(m_rows) == ids_of(z_rows) == [[i for i, _ in rows] for rows in s_rows]
            == [[u] for u in wanted]):
        fail("prepared point reads")
    report.row(f"prepared find by uid x{reads} (median)", p_t,
               [("zql text (same MATCH)", m_t), ("zql text (FIND)", z_t), ("sqlite3", s_t)])
    db.close()


# ---- vector search -----------------------------------------------------------------------------

def bench_search(work, report, n, queries):
    rng = np.random.default_rng(2024)
    centres = rng.normal(size=(64, SEARCH_DIM)).astype(np.float32)
    vectors = (centres[rng.integers(0, 64, size=n)] + 0.35 * rng.normal(size=(n, SEARCH_DIM))).astype(np.float32)
    qs = (centres[rng.integers(0, 64, size=queries)] + 0.35 * rng.normal(size=(queries, SEARCH_DIM))).astype(np.float32)
    db = zorvanedb.ZorvaneDB(str(work / "search.zdb"), dim=SEARCH_DIM, auto_build_quiver=False)
    for start in range(0, n, 10_000):
        chunk = vectors[start:start + 10_000]
        db.batch_insert_with_ids(list(range(start + 1, start + len(chunk) + 1)), [v for v in chunk],
                                 [{"i": start + j} for j in range(len(chunk))])
    texts = ["SEARCH VECTOR [" + ", ".join(repr(float(x)) for x in q) + "] TOP 10 RETURN *" for q in qs]
    lists = [q.tolist() for q in qs]
    calls = {"zql": lambda text, q: db.zql(text), "search_exact": lambda text, q: db.search_exact(q, top_k=10),
             "search": lambda text, q: db.search(q, top_k=10, min_score=-1.0)}
    times = {name: [] for name in calls}
    names = list(calls)
    for turn, (text, q) in enumerate(zip(texts, lists)):
        out = {}
        for name in names[turn % 3:] + names[:turn % 3]:
            t, out[name] = timed(lambda: calls[name](text, q))
            times[name].append(t)
        z, e, s = out["zql"], out["search_exact"], out["search"]
        z_ids = [next(iter(r.row.values()))["id"] for r in z]
        if not z_ids == [h.id for h in e] == [h.id for h in s]:
            fail(f"search ids {z_ids} {[h.id for h in e]} {[h.id for h in s]}")
    ours = statistics.median(times["zql"])
    report.row(f"search vector {n}x{SEARCH_DIM} top10 (median)", ours,
               [("search_exact", statistics.median(times["search_exact"])),
                ("search", statistics.median(times["search"]))])
    db.close()


def bench_conversion(work, report, binary, repeat):
    n = 100_000
    path = str(work / "rows.zdb")
    db = zorvanedb.ZorvaneDB(path, dim=DIM, auto_build_quiver=False)
    for start in range(0, n, 10_000):
        ids = list(range(start + 1, start + 10_001))
        db.batch_insert_with_ids(ids, [[0.5] * DIM] * len(ids),
                                 [{"grp": i % 100, "name": f"n{i}", "score": i / 7} for i in ids])
    tx = db.transaction()
    for i in range(1, 1001):
        tx.link(100_000, i, "r", 0.5)
    tx.commit()
    db.create_index("grp")
    db.close()
    statements = ["FIND {grp: 7} RETURN *", "MATCH (a)-[:r]->(b) RETURN a, b"]
    # Both sides stay alive and take short turns (a few calls of each
    # statement on each side per round, the side going first alternating),
    # pinned to one processor, so that a change of the machine's load or of
    # the processor meets both alike. Each round gives one share per
    # statement from that round's two medians; the figure is the median of
    # the rounds' shares.
    per_turn = 5
    rounds = max(1, repeat // per_turn)
    pin = None
    if hasattr(os, "sched_getaffinity"):
        pin = {max(os.sched_getaffinity(0))}
        os.sched_setaffinity(0, pin)
    db = zorvanedb.ZorvaneDB(path, dim=DIM, access_mode="read_only")
    child = subprocess.Popen([str(binary), path, *statements], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, bufsize=1)
    try:
        if pin is not None:
            os.sched_setaffinity(child.pid, pin)

        def cpp_turn():
            child.stdin.write(f"{per_turn}\n")
            child.stdin.flush()
            line = child.stdout.readline()
            if not line:
                fail("zql_rows_bench ended early")
            return json.loads(line)

        def py_turn(text):
            out = []
            for _ in range(per_turn):
                t, rows = timed(lambda: db.zql(text))
                out.append(t)
            if len(rows) != 1000:
                fail(f"conversion rows {len(rows)}")
            return out

        cpp_turn()  # warm-up on both sides, not counted
        for text in statements:
            py_turn(text)
        ours = {text: [] for text in statements}
        theirs = {text: [] for text in statements}
        shares = {text: [] for text in statements}
        for r in range(rounds):
            py = {}
            if r % 2:
                py = {text: py_turn(text) for text in statements}
            cpp = cpp_turn()
            if not r % 2:
                py = {text: py_turn(text) for text in statements}
            for text in statements:
                if cpp[text]["rows"] != 1000:
                    fail(f"conversion rows {cpp[text]['rows']}")
                ours[text] += py[text]
                theirs[text] += cpp[text]["times_s"]
                mine, bare = statistics.median(py[text]), statistics.median(cpp[text]["times_s"])
                shares[text].append((mine - bare) / mine)
    finally:
        child.stdin.close()
        child.wait()
    for text in statements:
        report.row(f"{text.split()[0].lower()} 1000 rows (median)", statistics.median(ours[text]),
                   [("execute_zql_query", statistics.median(theirs[text]))])
        q = statistics.quantiles(shares[text], n=4) if len(shares[text]) > 1 else shares[text] * 3
        line = (f"    outside the query: {statistics.median(shares[text]) * 100:.1f} % of zql's time "
                f"(median of {rounds} rounds; quartiles {q[0] * 100:.1f} / {q[2] * 100:.1f} %)")
        report.lines.append(line)
        print(line, flush=True)
    db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default=os.environ.get("ZORVANEDB_BENCH_DIR"))
    ap.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    ap.add_argument("--only-reads", action="store_true", help="skip the write rows")
    ap.add_argument("--only-set", action="store_true", help="run only the set rows")
    ap.add_argument("--prepared-reads", type=int, default=10_000, help="point reads of the prepared row")
    ap.add_argument("--rows-bench", help="the zql_rows_bench binary (default: build/bench/zql_rows_bench)")
    ap.add_argument("--only-conversion", action="store_true", help="run only the conversion row")
    args = ap.parse_args()
    rows_bench = Path(args.rows_bench) if args.rows_bench else (
        Path(__file__).resolve().parent.parent / "build" / "bench" / "zql_rows_bench")
    # Only the conversion row runs the binary.
    if not args.only_set and not rows_bench.is_file():
        sys.exit(f"no zql_rows_bench at {rows_bench}")
    work = Path(tempfile.mkdtemp(prefix="zql-write-", dir=args.dir))
    q = args.quick
    report = Report()
    print(f"load: {os.getloadavg()}", flush=True)
    try:
        if args.only_conversion:
            bench_conversion(work, report, rows_bench, 5 if q else 200)
            return
        if args.only_set:
            bench_set(work, report, 10_000 if q else 100_000, 5 if q else 20)
            return
        if not args.only_reads:
            bench_create(work, report, 1000 if q else 10_000)
            bench_set(work, report, 10_000 if q else 100_000, 5 if q else 20)
            bench_detach(work, report, 2000 if q else 10_000, 100 if q else 1000)
        bench_prepared(work, report, 10_000 if q else 100_000, 1000 if q else args.prepared_reads)
        bench_search(work, report, 10_000 if q else 100_000, 10 if q else 300)
        # The conversion row in a fresh interpreter (see the docstring).
        argv = [sys.executable, str(Path(__file__).resolve()), "--only-conversion", "--rows-bench", str(rows_bench),
                "--dir", str(work)] + (["--quick"] if q else [])
        subprocess.run(argv, check=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load: {os.getloadavg()}", flush=True)


if __name__ == "__main__":
    main()
