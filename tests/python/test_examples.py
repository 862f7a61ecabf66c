"""Every program in examples/ runs to the end, as a user would start it, and
prints the line that says it reached its last check. Each example checks its
own answers with assertions, so a wrong answer fails it with a traceback."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import zorvanedb

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
MODULE_DIR = str(Path(zorvanedb.__file__).resolve().parent)

LAST_LINES = {
    "quickstart.py": "all writes survived the reopen",
    "semantic_search.py": "semantic search matched the exact ranking in every case",
    "hybrid_search.py": "hybrid search ranked text and vectors together",
    "knowledge_graph.py": "the graph answered every question",
    "crash_safe_writes.py": 'sync_mode="normal": all ',
    "zql_queries.py": "ZQL answered every question",
}


def test_every_example_is_listed():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(LAST_LINES)


@pytest.mark.parametrize("name", sorted(LAST_LINES))
def test_example_runs(tmp_path, name):
    env = dict(os.environ, PYTHONPATH=MODULE_DIR, TMPDIR=str(tmp_path))
    result = subprocess.run([sys.executable, str(EXAMPLES / name)], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert LAST_LINES[name] in result.stdout
    # The examples clean up after themselves.
    assert list(tmp_path.iterdir()) == []
