"""Durability across process kills, and the file lock between processes.

A child process inserts, links and patches in a loop and reports each write
before it starts it ("W <op> <id>") and once it returned ("A"). It is killed
with SIGKILL at a random moment; the parent then reopens the database, which
must hold every acknowledged write exactly, and the write that was in flight
either completely or not at all. The next round continues on the same files.
"""

import os
import random
import subprocess
import sys
import textwrap

import pytest

from db_helpers import killed_child_writes
from zorvanedb import ZorvaneDB

DIM = 4
ROUNDS = 20

CHILD = textwrap.dedent("""
    import sys
    from zorvanedb import ZorvaneDB

    path, sync_mode, dim = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def vector(n):
        return [float((n * 7 + j) % 1000) / 4.0 for j in range(dim)]

    def payload(n):
        return {"n": n, "text": "t" * (n % 37), "tags": [n % 3, None, True]}

    def say(line):
        print(line, flush=True)

    db = ZorvaneDB(path, dim=dim, sync_mode=sync_mode)
    ids = db.all_node_ids()
    n = (ids[-1] if ids else 0) + 1
    say("ready")
    while True:
        say(f"W I {n}")
        got = db.insert(vector(n), payload(n))
        assert got == n, (got, n)
        say("A")
        if n > 1:
            say(f"W L {n}")
            db.link(n - 1, n, "next", n / 8.0)
            say("A")
        say(f"W P {n}")
        db.patch_payload(n, {"$set": {"patched": n}})
        say("A")
        n += 1
""")


def vector(n):
    return [float((n * 7 + j) % 1000) / 4.0 for j in range(DIM)]


def payload(n, patched):
    p = {"n": n, "tags": [n % 3, None, True], "text": "t" * (n % 37)}
    if patched:
        p["patched"] = n
    return p


def run_round(path, sync_mode, tmp_path, round_no, rng):
    """Runs the child until it is killed; returns its (op, id, acknowledged) writes."""
    return killed_child_writes(CHILD, [path, sync_mode, str(DIM)], tmp_path / f"round-{sync_mode}-{round_no}.out",
                               rng.uniform(0.0, 0.12))


class Model:
    """What the database must hold: node id -> patched?, and the ids n with an edge n-1 -> n."""

    def __init__(self):
        self.nodes = {}
        self.links = set()

    def check(self, db, writes):
        acked = [w for w in writes if w[2]]
        in_flight = [w for w in writes if not w[2]]
        assert len(in_flight) <= 1
        for op, n, _ in acked:
            if op == "I":
                self.nodes[n] = False
            elif op == "L":
                self.links.add(n)
            else:
                self.nodes[n] = True
        pending = in_flight[0] if in_flight else None

        expected_ids = sorted(self.nodes)
        if pending and pending[0] == "I" and pending[1] in db:
            expected_ids = sorted(expected_ids + [pending[1]])
            self.nodes[pending[1]] = False
        assert db.all_node_ids() == expected_ids
        if pending and pending[0] == "P" and db.get_payload(pending[1]) == payload(pending[1], True):
            self.nodes[pending[1]] = True
        if pending and pending[0] == "L" and db.get_edge(pending[1] - 1, pending[1], "next") is not None:
            self.links.add(pending[1])

        for n, patched in self.nodes.items():
            node = db.get(n)
            assert node.vector == vector(n), n
            assert node.payload == payload(n, patched), n
            if n + 1 in self.links:
                assert [(e.target_id, e.label, e.weight, e.metadata) for e in node.edges] == [
                    (n + 1, "next", (n + 1) / 8.0, None)], n
            else:
                assert node.edges == [], n


@pytest.mark.parametrize("sync_mode", ["normal", "full"])
def test_every_acknowledged_write_survives_sigkill(tmp_path, sync_mode):
    path = str(tmp_path / "db.zdb")
    rng = random.Random(f"durability-{sync_mode}")
    model = Model()
    total = 0
    for round_no in range(ROUNDS):
        writes = run_round(path, sync_mode, tmp_path, round_no, rng)
        total += sum(1 for w in writes if w[2])
        db = ZorvaneDB(path, dim=DIM)
        try:
            model.check(db, writes)
        finally:
            if round_no % 2:
                db.close()  # flushed: the next child starts from the main file
            else:
                del db  # left in the log: the next child replays it
    assert total > ROUNDS  # the kills did not all land before the first write
    assert len(model.links) > 0 and any(model.nodes.values())


# ---- the lock between processes --------------------------------------------------------------

HOLDER = textwrap.dedent("""
    import sys
    from zorvanedb import ZorvaneDB
    path, mode = sys.argv[1], sys.argv[2]
    try:
        db = ZorvaneDB(path, dim=2, access_mode=mode)
    except RuntimeError as e:
        print("refused", type(e).__name__, e, flush=True)
        sys.exit(0)
    print("open", len(db), db.get_payload(1), flush=True)
    sys.stdin.readline()  # hold the handle until told to go
    print("nodes", db.all_node_ids(), flush=True)
    db.close()
""")


def start_holder(path, mode):
    child = subprocess.Popen([sys.executable, "-c", HOLDER, path, mode], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return child, child.stdout.readline().strip()


def finish(child):
    out, err = child.communicate("\n", timeout=30)
    assert child.returncode == 0, err
    return out.strip()


def test_two_processes_and_the_lock(tmp_path):
    path = str(tmp_path / "db.zdb")
    locked = (f"refused RuntimeError 数据库已锁定 (Database locked): Database '{os.path.realpath(path)}' "
              "is already opened with an incompatible access mode")
    with ZorvaneDB(path, dim=2) as db:
        db.insert([1.0, 2.0], {"first": True})
        db.insert([3.0, 4.0], None)
        db.flush()  # a reader needs the main file
        # the writer holds the lock: no second writer, no reader
        for mode in ("read_write", "read_only"):
            child, line = start_holder(path, mode)
            assert line == locked
            finish(child)

    # readers in several processes at once
    readers = [start_holder(path, "read_only") for _ in range(3)]
    assert [line for _, line in readers] == ["open 2 {'first': True}"] * 3
    with pytest.raises(RuntimeError) as info:
        ZorvaneDB(path, dim=2)
    assert f"{info.value}" == locked[len("refused RuntimeError "):]
    child, line = start_holder(path, "read_write")
    assert line == locked
    finish(child)
    assert [finish(child) for child, _ in readers] == ["nodes [1, 2]"] * 3

    # once they are gone, a writer may open again
    writer, line = start_holder(path, "read_write")
    assert line == "open 2 {'first': True}"
    assert finish(writer) == "nodes [1, 2]"
