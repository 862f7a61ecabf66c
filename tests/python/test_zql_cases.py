"""The ZQL case files through the Python methods.

- `statement` blocks through zql_mut and `prepared` blocks through
  prepare_zql and execute_prepared_zql, on databases built from the store
  fixtures beside the files; blocks naming the same store share one
  database, in file order.
- `rows` blocks through zql, on the database of the file's `load` blocks
  (reopened with max_query_rows and row_overflow for their options): the
  same lines, each row as compact JSON with sorted keys, an edge cell
  without its "type"; `rowsort` sorts them. A memory= option is no whole
  number of MiB, which the handle's memory_limit_mb cannot express: such
  blocks are the C++ runner's alone.
- `query` blocks through zql, on that database: the rows must be the
  expected ones, in order, by node id (the expected lines also print
  pipeline columns that a RETURN of the node leaves out).
Other directives belong to the C++ runner.
"""

import json

import pytest

from zorvanedb import ZorvaneDB
from zql_case_files import case_files, load_lines, load_store, read_cases, row_lines

PARSE = "查询解析错误 (Query parse error): "


def run_statement(db, case):
    return json.dumps(db.zql_mut(case.statement), separators=(",", ":"))


def run_prepared(db, case):
    *query, params = case.statement.split("\n")
    assert params.startswith("parameters "), f"{case.file}:{case.line}: no parameters line"
    prepared = db.prepare_zql("\n".join(query))
    return row_lines(db.execute_prepared_zql(prepared, json.loads(params[len("parameters "):])))


def run_query(db, case):
    """The node ids of the rows, one line each, for comparison with the first
    word of each expected line; errors as the C++ runner prints them."""
    try:
        result = db.zql(case.statement)
    except RuntimeError as e:
        text = str(e)
        return "error: " + (text[len(PARSE):] if text.startswith(PARSE) else text)
    if not result:
        return "(no rows)"
    lines = []
    for r in result:
        nodes = [cell["id"] for cell in r.row.values() if isinstance(cell, dict) and "num_edges" in cell]
        lines.append(str(nodes[0]) if nodes else json.dumps(r.row))
    return "\n".join(lines)


def plain_cell(cell):
    if isinstance(cell, dict) and cell.get("type") == "edge" and "weight" in cell:
        return {k: v for k, v in cell.items() if k != "type"}
    return cell


def run_rows(db, case):
    try:
        result = db.zql(case.statement)
    except RuntimeError as e:
        text = str(e)
        return "error: " + (text[len(PARSE):] if text.startswith(PARSE) else text)
    if not result:
        return "(no rows)"
    lines = [json.dumps({k: plain_cell(v) for k, v in r.row.items()}, ensure_ascii=False, separators=(",", ":"),
                        sort_keys=True) for r in result]
    return "\n".join(sorted(lines) if "rowsort" in case.options else lines)


def expected_ids(expected):
    if expected.startswith("error: ") or expected == "(no rows)":
        return expected
    return "\n".join(line.split(" ")[0] for line in expected.split("\n"))


RUNNERS = {"statement": run_statement, "prepared": run_prepared, "query": run_query, "rows": run_rows}

FILES = [f for f in case_files() if any(c.directive in RUNNERS for c in read_cases(f))]


def load_block(loaded, case, tmp_path):
    """The file's `load` database: a new one for a block with dim=."""
    if "dim" in case.options:
        if loaded.get("db") is not None:
            loaded["db"].close()
        dtype = case.options.get("type", "f32")
        loaded["path"] = str(tmp_path / f"load{case.line}.zdb")
        loaded["open"] = dict(dim=int(case.options["dim"]), dtype=dtype, auto_build_quiver=False)
        loaded["db"] = ZorvaneDB(loaded["path"], **loaded["open"])
        loaded["dtype"] = dtype
    load_lines(loaded["db"], loaded["dtype"], case.statement)


def reopen(loaded, **options):
    loaded["db"].close()
    loaded["db"] = ZorvaneDB(loaded["path"], **loaded["open"], **options)
    return loaded["db"]


@pytest.mark.parametrize("path", FILES, ids=lambda p: str(p.relative_to(p.parents[1])))
def test_case_file(path, tmp_path):
    stores = {}
    loaded = {}
    failures = []
    try:
        for case in read_cases(path):
            if case.directive == "load":
                load_block(loaded, case, tmp_path)
                continue
            runner = RUNNERS.get(case.directive)
            if runner is None:
                continue
            expected = case.expected
            if case.directive == "rows" and "memory" in case.options:
                continue
            options = {}
            if case.directive in ("query", "rows"):
                db = loaded["db"]
                if case.directive == "query":
                    expected = expected_ids(expected)
                if "max_rows" in case.options:
                    options["max_query_rows"] = int(case.options["max_rows"])
                if "overflow" in case.options:
                    options["row_overflow"] = case.options["overflow"]
                if options:
                    db = reopen(loaded, **options)
            else:
                name = case.options["store"]
                if name not in stores:
                    stores[name] = load_store(path.parent / name, tmp_path / f"{name}.zdb")
                db = stores[name]
            try:
                actual = runner(db, case)
            except (RuntimeError, ValueError) as e:
                actual = f"error: {e}"
            if options:
                reopen(loaded)
            if actual != expected:
                failures.append(f"{path}:{case.line}: {case.directive}\n{case.statement}\n"
                                f"expected:\n{expected}\nactual:\n{actual}")
    finally:
        for db in [*stores.values(), loaded.get("db")]:
            if db is not None:
                db.close()
    assert not failures, "\n\n".join(failures)


def test_the_files_hold_blocks():
    assert FILES
