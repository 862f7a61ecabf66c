"""Prepared query-language statements: prepare_zql and PreparedZql.parameter_names."""

import inspect
import threading

import pytest

from db_helpers import CLOSED, exact
from zorvanedb import PreparedZql, ZorvaneDB

PARSE = "查询解析错误 (Query parse error): "


def test_signatures_and_no_constructor(db):
    assert str(inspect.signature(db.prepare_zql)) == "(query)"
    assert vars(ZorvaneDB)["prepare_zql"].__doc__ is None
    prepared = db.prepare_zql("FIND {a: 1} RETURN *")
    assert str(inspect.signature(prepared.parameter_names)) == "()"
    assert PreparedZql.__doc__ is None
    with pytest.raises(TypeError, match="No constructor defined for PreparedZql"):
        PreparedZql()
    with pytest.raises(TypeError):
        class Sub(PreparedZql):  # noqa: F841
            pass


@pytest.mark.parametrize("query, names", [
    ("FIND {a: 1} RETURN *", []),
    ("MATCH (n) WHERE n.b == $b AND n.a == $a AND n.c == $b RETURN n", ["a", "b"]),
    ("SEARCH VECTOR [$y, 1, $x] TOP 3 RETURN *", ["x", "y"]),
    ("MATCH (n) WHERE n.a == $B OR n.a == $a RETURN n", ["B", "a"]),  # byte order, case kept
])
def test_parameter_names_sorted_and_unique(db, query, names):
    prepared = db.prepare_zql(query)
    assert prepared.parameter_names() == names
    assert prepared.parameter_names() is not prepared.parameter_names()


def test_errors(db):
    with pytest.raises(TypeError, match="query"):
        db.prepare_zql(1)
    with pytest.raises(TypeError, match="query"):
        db.prepare_zql()
    with pytest.raises(RuntimeError, match=exact(PARSE + "Expected LParen, got Eof")):
        db.prepare_zql("MATCH")
    # Mutations are no read statements.
    with pytest.raises(RuntimeError) as info:
        db.prepare_zql("CREATE (a)")
    assert str(info.value).startswith(PARSE)
    kept = db.prepare_zql("MATCH (n) WHERE n.a == $a RETURN n")
    db.close()
    with pytest.raises(RuntimeError, match=exact(CLOSED)):
        db.prepare_zql("MATCH")  # the gate comes before the parse
    assert kept.parameter_names() == ["a"]  # holds no reference to the handle


def test_parameter_names_from_many_threads(db):
    prepared = db.prepare_zql("MATCH (n) WHERE n.a == $a AND n.b == $b RETURN n")
    seen = []

    def read():
        for _ in range(200):
            seen.append(prepared.parameter_names())

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == [["a", "b"]] * 1600
