"""The type stubs beside the module: they name exactly what the module has, with
the runtime's own parameter lists and defaults, and the examples type-check
against them.

mypy's stubtest imports the module and compares it with zorvanedb.pyi: a name
on one side only, a parameter name, kind or default that differs from the
method's text signature, a missing @final all fail it. The checks of our own
cover what it leaves out: names outside __all__ (InternalError) and a one-line
English docstring on everything the stub declares.
"""

import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest

import zorvanedb

REPO = Path(__file__).resolve().parents[2]
MODULE_DIR = Path(zorvanedb.__file__).resolve().parent
STUB = MODULE_DIR / "zorvanedb.pyi"


def run_mypy_tool(args, cwd=REPO):
    """Runs a mypy tool with the stub's folder on its search path (stubtest
    leaves its cache in the working directory)."""
    env = dict(os.environ, MYPYPATH=str(MODULE_DIR), PYTHONPATH=str(MODULE_DIR),
               MYPY_CACHE_DIR=str(MODULE_DIR / ".mypy_cache"))
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=600)


def stub_tree():
    return ast.parse(STUB.read_text(encoding="utf-8"))


def test_stub_files_sit_beside_the_module():
    # Editors read zorvanedb.pyi beside the module; type checkers read the
    # stub package, the only form they look for in site-packages.
    assert STUB.is_file()
    package = MODULE_DIR / "zorvanedb-stubs"
    assert (package / "__init__.pyi").read_bytes() == STUB.read_bytes()
    assert (package / "py.typed").is_file()


def test_stubtest_finds_no_difference():
    result = run_mypy_tool(["mypy.stubtest", "zorvanedb"], cwd=MODULE_DIR)
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_public_runtime_name_has_a_stub():
    tree = stub_tree()
    declared = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    public = {name for name in dir(zorvanedb) if not name.startswith("_")}
    assert public - declared == set()
    # Private helpers of the stub (type aliases, protocols) are not runtime names.
    assert {name for name in declared if not name.startswith("_")} - public == set()


def declarations(tree):
    """(qualified name, node) of every class and function the stub declares
    for users (the stub's own helpers, named with one underscore, are left out)."""
    out = []

    def walk(body, prefix):
        for node in body:
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                if node.name.startswith("_") and not node.name.startswith("__"):
                    continue
                name = prefix + node.name
                out.append((name, node))
                if isinstance(node, ast.ClassDef):
                    walk(node.body, name + ".")

    walk(tree.body, "")
    return out


def test_each_declaration_has_a_one_line_english_docstring():
    found = declarations(stub_tree())
    assert {"ZorvaneDB.search", "SearchHit.score", "Transaction.commit", "init_logger"} <= {n for n, _ in found}
    bad = []
    for name, node in found:
        doc = ast.get_docstring(node, clean=False)
        if not doc or "\n" in doc or not doc.isascii() or not doc.endswith("."):
            bad.append((name, doc))
    assert bad == []


def test_stubtest_reports_a_changed_default(tmp_path):
    # The comparison is live: a stub that disagrees with the runtime fails.
    text = STUB.read_text(encoding="utf-8")
    changed = text.replace("payload_cache_mb: int = 64,", "payload_cache_mb: int = 63,")
    assert changed != text
    (tmp_path / "zorvanedb.pyi").write_text(changed, encoding="utf-8")
    env = dict(os.environ, MYPYPATH=str(tmp_path), PYTHONPATH=str(MODULE_DIR),
               MYPY_CACHE_DIR=str(tmp_path / ".mypy_cache"))
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "zorvanedb", "--concise"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert result.returncode == 1
    assert "payload_cache_mb" in result.stdout


def test_examples_pass_mypy_strict():
    result = run_mypy_tool(["mypy", "--strict", "examples"])
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("snippet,error", [
    ("db.search([1.0], top_k='3')", 'Argument "top_k" to "search" of "ZorvaneDB" has incompatible type'),
    ("ZorvaneDB('p', sync_mode='fast')", 'Argument "sync_mode" to "ZorvaneDB" has incompatible type'),
    ("x: str = db.insert([1.0], None)", "Incompatible types in assignment"),
    ("db.get(1).payload", 'Item "None" of "NodeView | None" has no attribute "payload"'),
])
def test_mypy_uses_the_stub_types(tmp_path, snippet, error):
    program = tmp_path / "program.py"
    program.write_text("from zorvanedb import ZorvaneDB\n"
                       "db = ZorvaneDB('p', dim=1)\n"
                       f"{snippet}\n", encoding="utf-8")
    result = run_mypy_tool(["mypy", "--strict", str(program)])
    assert result.returncode == 1
    assert error in result.stdout
