"""A WHERE comparison of a payload member with a literal is decided on the
member itself; every verdict must be the general evaluator's. The general
road is reached by wrapping the member in coalesce(), which gives the same
value through the full expression walk. Checked through MATCH ... RETURN,
FIND ... WHERE and MATCH ... SET, with payloads cached, read from their
stored text and without a cache."""

import pytest

# Member values of every kind the comparison distinguishes: integers and
# floats near each other and past 2^63, -0.0, strings bytewise, booleans,
# null, containers; one node has no member at all.
VALUES = [0, 1, -1, 2, 2**63 - 1, 2**63, 2**64 - 1, -(2**63), 0.0, -0.0, 1.0, 0.5, 1e-17, 1e308,
          "", "a", "ab", "b", 'a"b', "caf\u00e9", "\U0001F600", "1", True, False, None, [1], {"k": 1}]
MISSING = len(VALUES)

LITERALS = ["0", "1", "-1", "1.0", "0.5", "-0.0", "9223372036854775807", "1e-17", "''", "'a'", "'ab'",
            "'caf\u00e9'", "'1'", "true", "false", "null"]
OPS = ["==", "!=", "<", "<=", ">", ">="]


def uids(result):
    return sorted(row.row["n.uid"] for row in result)


def fill(db):
    db.batch_insert_with_ids(list(range(1, len(VALUES) + 2)), [[1.0, 0.0]] * (len(VALUES) + 1),
                             [{"uid": i, "g": 1, "k": v} for i, v in enumerate(VALUES)] + [{"uid": MISSING, "g": 1}])


@pytest.fixture(params=["cached", "stored", "uncached"])
def store(request, tmp_path):
    from zorvanedb import ZorvaneDB
    path = str(tmp_path / "m.zdb")
    cache = 0 if request.param == "uncached" else 64
    db = ZorvaneDB(path, dim=2, payload_cache_mb=cache)
    fill(db)
    if request.param == "stored":
        # Reopened after a flush: the payloads are read from their stored text.
        db.flush()
        db.close()
        db = ZorvaneDB(path, dim=2, payload_cache_mb=cache)
    yield db
    db.close()


def test_match_and_find_verdicts_are_the_general_evaluators(store):
    held = 0
    for op in OPS:
        for lit in LITERALS:
            want = uids(store.zql(f"MATCH (n) WHERE coalesce(n.k) {op} {lit} RETURN n.uid"))
            held += len(want)
            assert uids(store.zql(f"MATCH (n) WHERE n.k {op} {lit} RETURN n.uid")) == want, (op, lit)
            both = uids(store.zql(f"MATCH (n) WHERE n.g == 1 AND NOT n.k {op} {lit} RETURN n.uid"))
            assert both == sorted(set(range(MISSING + 1)) - set(want)), (op, lit)
            found = store.zql(f"FIND {{g: 1}} WHERE n.k {op} {lit} RETURN *")
            assert sorted(r.row["_"]["payload"]["uid"] for r in found) == want, (op, lit)
    assert held > 0


@pytest.mark.parametrize("op,lit", [("==", "1"), ("!=", "1"), ("<", "1.0"), (">=", "'a'"), ("==", "true"),
                                    ("!=", "null"), ("<=", "-0.0")])
def test_set_changes_exactly_the_nodes_the_general_evaluator_picks(store, op, lit):
    want = uids(store.zql(f"MATCH (n) WHERE coalesce(n.k) {op} {lit} RETURN n.uid"))
    out = store.zql_mut(f"MATCH (n) WHERE n.k {op} {lit} SET n.f == 7")
    assert out["affected"] == len(want)
    assert uids(store.zql("MATCH (n) WHERE n.f == 7 RETURN n.uid")) == want
