"""Reading and changing a small graph with ZQL.

Creates people and who-knows-whom in one statement, updates a payload, then
reads with MATCH, FIND, an aggregate, a prepared statement and EXPLAIN. Every
answer is checked.

Run with the module on the path, e.g. `PYTHONPATH=build .venv/bin/python examples/zql_queries.py`.
"""

import shutil
import tempfile
from pathlib import Path

from zorvanedb import ZorvaneDB


def main() -> None:
    workdir = Path(tempfile.mkdtemp(prefix="zorvanedb-zql-"))
    try:
        # A graph needs no meaningful vectors: dimension 1 will do.
        with ZorvaneDB(str(workdir / "team.zdb"), dim=1) as db:
            made = db.zql_mut('CREATE (a {name: "Ada", role: "engineer", age: 36})'
                              '-[:KNOWS]->(b {name: "Bo", role: "designer", age: 29})')
            # Two nodes and one edge, in one atomic commit.
            assert made["affected"] == 3 and len(made["created_ids"]) == 2, made
            bo = made["created_ids"][1]
            db.zql_mut('MATCH (n {name: "Bo"}) CREATE (n)-[:KNOWS]->(c {name: "Cy", role: "engineer", age: 41})')
            db.zql_mut('MATCH (n {name: "Bo"}) SET n.role == "lead"')

            pairs = sorted((r.row["a.name"], r.row["b.name"])
                           for r in db.zql("MATCH (a)-[:KNOWS]->(b) RETURN a.name, b.name"))
            assert pairs == [("Ada", "Bo"), ("Bo", "Cy")], pairs

            engineers = db.zql('FIND {role: "engineer"} RETURN _.name ORDER BY _.age DESC')
            assert [r.row["_.name"] for r in engineers] == ["Cy", "Ada"], engineers

            counted = db.zql('FIND {role: "engineer"} RETURN count(*) AS n')
            assert counted[0].row["n"] == 2, counted

            # A node cell carries its id, payload and number of edges.
            cell = db.zql('MATCH (n {name: "Bo"}) RETURN n')[0].row["n"]
            assert cell["id"] == bo and cell["payload"]["role"] == "lead" and cell["num_edges"] == 1, cell

            older = db.prepare_zql("MATCH (n) WHERE n.age > $min RETURN n.name")
            assert older.parameter_names() == ["min"]
            names = sorted(r.row["n.name"] for r in db.execute_prepared_zql(older, {"min": 30}))
            assert names == ["Ada", "Cy"], names

            # EXPLAIN answers with the plan instead of running the statement.
            plan = db.zql('EXPLAIN FIND {role: "engineer"} RETURN _.name')
            assert len(plan) == 1 and "access_path" in plan[0].row["plan"]["payload"], plan
            print("the plan starts from", plan[0].row["plan"]["payload"]["access_path"])
        print("ZQL answered every question")
    finally:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
