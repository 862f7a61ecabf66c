"""Query-language mutations across process kills.

A child process runs, in a loop, a SET over 10,000 nodes and a DETACH DELETE
of one node that has edges into and out of the 10,000, each through zql_mut,
and reports each statement before it starts ("W <kind> <n>") and once it
returned ("A"). It is killed with SIGKILL at random moments; the parent
reopens the files and checks that every statement is applied wholly or not
at all, and every acknowledged one is applied.
"""

import random
import subprocess
import sys
import textwrap

from db_helpers import killed_child_writes
from zorvanedb import ZorvaneDB

NODES = 10_000
SIDES = 400
ROUNDS = 6

SETUP = textwrap.dedent("""
    import sys
    from zorvanedb import ZorvaneDB
    path, nodes, sides = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    db = ZorvaneDB(path, dim=2)
    db.batch_insert([[1.0, 0.0]] * nodes, [{"grp": "all", "v": 0}] * nodes)
    side_ids = db.batch_insert([[0.0, 1.0]] * sides, [{"side": i} for i in range(1, sides + 1)])
    tx = db.transaction()
    for i, s in enumerate(side_ids):
        tx.link(s, 1 + i % nodes, "out")
        tx.link(1 + (i * 7) % nodes, s, "in")
        tx.link(1 + (i * 7) % nodes, s, "in2")
    tx.commit()
    db.close()
""")

CHILD = textwrap.dedent("""
    import sys
    from zorvanedb import ZorvaneDB
    path = sys.argv[1]

    def say(line):
        print(line, flush=True)

    db = ZorvaneDB(path, dim=2)
    v = max(p["v"] for p in (db.get_payload(i) for i in range(1, 11)))
    sides = sorted(db.get_payload(i)["side"] for i in db.all_node_ids() if "side" in db.get_payload(i))
    say("ready")
    for side in sides:
        v += 1
        say(f"W S {v}")
        assert db.zql_mut(f"MATCH (n) WHERE n.grp == 'all' SET n.v == {v}")["affected"] == 10000
        say("A")
        say(f"W D {side}")
        assert db.zql_mut(f"MATCH (n {{side: {side}}}) DETACH DELETE n")["affected"] == 1
        say("A")
    say("done")
""")


def test_each_statement_is_applied_wholly_or_not_at_all(tmp_path):
    path = str(tmp_path / "db.zdb")
    subprocess.run([sys.executable, "-c", SETUP, path, str(NODES), str(SIDES)], check=True, timeout=120)
    rng = random.Random("zql-mut-crash")
    acked_v = 0
    deleted = set()
    acknowledged = 0
    for round_no in range(ROUNDS):
        writes = killed_child_writes(CHILD, [path], tmp_path / f"round-{round_no}.out", rng.uniform(0.0, 1.0),
                                     start_timeout=60, after_acks=rng.randint(1, 4))
        acknowledged += sum(1 for w in writes if w[2])
        for kind, n, acked in writes:
            if acked and kind == "S":
                acked_v = n
            if acked and kind == "D":
                deleted.add(n)
        db = ZorvaneDB(path, dim=2)
        try:
            # The SET: all 10,000 nodes hold one value, the acknowledged one
            # or the one in flight.
            values = {db.get_payload(i)["v"] for i in range(1, NODES + 1)}
            assert len(values) == 1, sorted(values)[:5]
            (v,) = values
            pending_v = [n for kind, n, acked in writes if kind == "S" and not acked]
            assert v == acked_v or (pending_v and v == pending_v[0]), (v, acked_v, pending_v)
            acked_v = v
            # The DETACH DELETE: a side node is either whole (three edges) or
            # gone with every edge; every acknowledged one is gone.
            present = {}
            for i in range(NODES + 1, NODES + SIDES + 1):
                if i in db:
                    present[db.get_payload(i)["side"]] = i
            assert deleted.isdisjoint(present)
            for side, i in present.items():
                assert len(db.get_edges(i)) == 1 and len(db.get_incoming_edges(i)) == 2, side
            gone = set(range(1, SIDES + 1)) - set(present)
            deleted |= gone
            report = db.validate_graph()
            assert report["valid"], report
            edge_count = sum(len(db.get_edges(i)) for i in range(1, NODES + 1))
            assert edge_count == 2 * len(present)
        finally:
            if round_no % 2:
                db.close()
            else:
                del db
    assert acknowledged > ROUNDS
