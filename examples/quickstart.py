"""A first look at ZorvaneDB: create a database, write nodes and edges, read
them back, close it, open it again, find everything still there, search it
and query it with a ZQL statement.

Run with the module on the path, e.g. `make demo`.
"""

import shutil
import tempfile
from pathlib import Path

import zorvanedb
from zorvanedb import ZorvaneDB


def show(db: ZorvaneDB, title: str) -> None:
    print(f"\n{title}: {db!r}")
    for node_id in db.all_node_ids():
        node = db.get(node_id)
        assert node is not None  # every listed id is live
        edges = ", ".join(f"-[{e.label} {e.weight}]-> {e.target_id}" for e in node.edges) or "no edges"
        print(f"  node {node.id}: vector={node.vector} payload={node.payload} ({edges})")


def main() -> None:
    # Nothing is logged until a program asks for it; ZORVANEDB_LOG chooses
    # the levels ("debug", "zorvanedb::database=debug,info", ...).
    zorvanedb.init_logger()

    workdir = Path(tempfile.mkdtemp(prefix="zorvanedb-quickstart-"))
    path = str(workdir / "people.zdb")
    try:
        # A new database: 4-dimensional f32 vectors, every write synced to disk.
        # (The example vectors are exact in 32 bits, so they print as given.)
        with ZorvaneDB(path, dim=4, sync_mode="full") as db:
            alice = db.insert([0.75, 0.25, 0.0, 0.125], {"name": "Alice", "role": "engineer", "visits": 1})
            bob = db.insert([0.5, 0.25, 0.125, 0.0], {"name": "Bob", "role": "designer", "visits": 1})
            # Many nodes at once: validated, logged and applied as one unit.
            carol, dave = db.batch_insert(
                [[0.125, 0.75, 0.25, 0.0], [0.0, 0.5, 0.5, 0.125]],
                [{"name": "Carol", "role": "manager"}, {"name": "Dave", "role": "engineer"}],
            )

            # Directed, labelled, weighted edges.
            db.link(alice, bob, "knows", 0.9)
            db.link(alice, carol, "reports_to")
            db.link(dave, carol, "reports_to")

            # Replace a vector; edit a payload in place with operators.
            db.update_vector([1.0, 0.0, 0.0, 0.0], alice)
            db.patch_payload(bob, {"$set": {"role": "lead designer"}, "$inc": {"visits": 1}})

            show(db, "after the writes")
            print("\nwho reports to Carol:", [e.source_id for e in db.get_incoming_edges(carol, "reports_to")])
            knows = db.get_edge(alice, bob, "knows")  # None when there is no such edge
            assert knows is not None
            print("Alice knows Bob with weight", knows.weight)
        # Leaving the with block closed the database: its files are written.

        with ZorvaneDB(path, dim=4) as db:
            show(db, "after reopening")
            assert db.get_payload(bob) == {"name": "Bob", "role": "lead designer", "visits": 2}
            alice_node = db.get(alice)
            assert alice_node is not None and alice_node.vector == [1.0, 0.0, 0.0, 0.0]
            assert [e.target_id for e in db.get_edges(alice)] == [bob, carol]
            print("\nall writes survived the reopen")

            # Secondary indexes answer equality lookups without a scan, and
            # graph traversals walk the edges within their budgets.
            db.create_index("role")
            engineers = db.indexed_lookup({"role": "engineer"})
            print("engineers (through the index):", sorted(engineers))
            assert sorted(engineers) == [alice, dave]
            print("within two hops of Alice:", db.neighbors(alice, 2))
            print("communities:", db.leiden_cluster(min_community_size=1, compute_centroids=False))

            # Vector search: nearest by cosine similarity, optionally with a
            # payload filter; search_exact ranks every node exactly.
            query = [0.9, 0.1, 0.0, 0.0]
            hits = db.search(query, top_k=2, min_score=0.0)
            print("nearest to", query, [(h.id, round(h.score, 3), h.payload["name"]) for h in hits])
            assert hits[0].id == alice
            designers = db.search(query, top_k=2, min_score=0.0, payload_filter={"role": "lead designer"})
            assert [h.id for h in designers] == [bob]
            # A range filter on a field with an ordered index is answered
            # through the index: the same hits, without reading every payload.
            db.create_ordered_index("visits")
            frequent = db.search(query, top_k=2, min_score=0.0, payload_filter={"visits": {"$gte": 2}})
            print("visited at least twice:", [h.payload["name"] for h in frequent])
            assert [h.id for h in frequent] == [bob]
            assert [h.id for h in db.search_exact(query, 2)] == [h.id for h in hits]

            # ZQL: one statement matches a pattern over edges and payloads
            # (zql reads; zql_mut writes in one atomic commit).
            rows = db.zql('MATCH (p)-[:reports_to]->(m {name: "Carol"}) WHERE p.role == "engineer" '
                          "RETURN p.name ORDER BY p.name")
            print("engineers reporting to Carol (ZQL):", [r.row["p.name"] for r in rows])
            assert [r.row["p.name"] for r in rows] == ["Alice", "Dave"]
            made = db.zql_mut('MATCH (n {name: "Dave"}) CREATE (n)-[:mentors]->(e {name: "Erin", role: "intern"})')
            assert made["affected"] == 2 and len(made["created_ids"]) == 1, made
            mentored = db.zql('MATCH (a)-[:mentors]->(b) RETURN a.name, b.name')
            print("mentoring (ZQL):", [(r.row["a.name"], r.row["b.name"]) for r in mentored])
            assert [(r.row["a.name"], r.row["b.name"]) for r in mentored] == [("Dave", "Erin")]
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
