"""A small knowledge graph: labelled edges, traversals and Leiden communities.

People, the teams they work in and the projects those teams own, linked by
labelled, weighted edges. The example walks the graph (neighbours, reachability
with paths, incoming edges, a subgraph) and finds its communities.

Run with the module on the path, e.g. `PYTHONPATH=build .venv/bin/python examples/knowledge_graph.py`.
"""

import shutil
import tempfile
from pathlib import Path

from zorvanedb import ZorvaneDB


def main() -> None:
    workdir = Path(tempfile.mkdtemp(prefix="zorvanedb-graph-"))
    try:
        # A graph needs no meaningful vectors: dimension 1 will do.
        with ZorvaneDB(str(workdir / "org.zdb"), dim=1) as db:
            node = {}
            for name, kind in [("Ada", "person"), ("Ben", "person"), ("Cleo", "person"), ("Dev", "person"),
                               ("Eve", "person"), ("Finn", "person"), ("Storage", "team"), ("Search", "team"),
                               ("WAL", "project"), ("Ranking", "project")]:
                node[name] = db.insert([1.0], {"name": name, "kind": kind})
            name_of = {v: k for k, v in node.items()}

            def names(ids: list[int]) -> list[str]:
                return sorted(name_of[i] for i in ids)

            # Edges are directed: link(source, target, label, weight).
            for person, team in [("Ada", "Storage"), ("Ben", "Storage"), ("Cleo", "Storage"),
                                 ("Dev", "Search"), ("Eve", "Search"), ("Finn", "Search")]:
                db.link(node[person], node[team], "member_of")
            db.link(node["Storage"], node["WAL"], "owns")
            db.link(node["Search"], node["Ranking"], "owns")
            for a, b, w in [("Ada", "Ben", 0.9), ("Ben", "Cleo", 0.8), ("Cleo", "Ada", 0.7),
                            ("Dev", "Eve", 0.9), ("Eve", "Finn", 0.8), ("Finn", "Dev", 0.7),
                            ("Cleo", "Dev", 0.1)]:
                db.link(node[a], node[b], "knows", w)

            # Everything within two hops of Ada over outgoing edges.
            near = db.neighbors(node["Ada"], 2)
            print("within two hops of Ada:", names(near))
            assert names(near) == ["Ben", "Cleo", "Storage", "WAL"]

            # Only "knows" edges, with the path to each node reached.
            reached = db.reachable(node["Ada"], min_depth=1, max_depth=3, labels=["knows"])
            paths = {name_of[r.target_id]: [name_of[i] for i in r.path] for r in reached}
            print("Ada reaches by 'knows':", paths)
            assert paths["Dev"] == ["Ada", "Ben", "Cleo", "Dev"]
            assert "Storage" not in paths

            # Who works on the Ranking project? Walk the edges backwards.
            owners = [e.source_id for e in db.get_incoming_edges(node["Ranking"], "owns")]
            members = db.reachable(owners[0], direction="incoming", labels=["member_of"])
            print("people on Ranking:", names([r.target_id for r in members]))
            assert names([r.target_id for r in members]) == ["Dev", "Eve", "Finn"]

            # A subgraph: the nodes with their payloads and the edges between them.
            sub = db.query_subgraph(node["Search"], max_depth=1, direction="both")
            print("around Search:", sorted(n["payload"]["name"] for n in sub["nodes"]),
                  f"({len(sub['edges'])} edges, truncated={sub['truncated']})")
            assert len(sub["edges"]) == 4 and sub["truncated"] is False

            # Leiden communities over the whole graph: the two teams.
            clusters = db.leiden_cluster(min_community_size=2, compute_centroids=False)
            communities = sorted(names(c) for c in clusters["communities"])
            print("communities:", communities)
            assert communities == [["Ada", "Ben", "Cleo", "Storage", "WAL"], ["Dev", "Eve", "Finn", "Ranking", "Search"]]
            print("the graph answered every question")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
