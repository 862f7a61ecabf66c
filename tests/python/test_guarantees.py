"""What the user guide promises, checked as a user would see it: its first
program and its filter table run as written; the sync modes under a process
kill; immutable and read-only handles beside a writer; the meaning of hybrid
and expansion scores."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import zorvanedb
from zorvanedb import ZorvaneDB

GUIDE = Path(__file__).resolve().parents[2] / "README.md"
MODULE_DIR = str(Path(zorvanedb.__file__).resolve().parent)


def guide_text():
    return GUIDE.read_text(encoding="utf-8")


# ---- the guide's own examples ------------------------------------------------------------------


def test_first_program_runs_and_prints_what_the_guide_says(tmp_path):
    program = re.search(r"## A first program\n\n```python\n(.*?)```", guide_text(), re.S).group(1)
    assert len(program.strip().splitlines()) <= 30
    env = dict(os.environ, PYTHONPATH=MODULE_DIR, TMPDIR=str(tmp_path))
    result = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    # "the two engineers, Ada first (her own vector, score 1.0), then [3, 4],
    # the two paths [1, 3] and [1, 3, 4], and the ZQL row"
    assert re.fullmatch(r"\[\('Ada', 1\.0\), \('Cleo', -?[0-9.]+\)\]", lines[0]), lines[0]
    zql_row = re.search(r"and the ZQL row\n`(.*?)`", guide_text()).group(1)
    assert lines[1:] == ["[3, 4]", "3 [1, 3]", "4 [1, 3, 4]", zql_row]


def test_first_program_passes_mypy_strict(tmp_path):
    program = re.search(r"## A first program\n\n```python\n(.*?)```", guide_text(), re.S).group(1)
    (tmp_path / "first.py").write_text(program, encoding="utf-8")
    env = dict(os.environ, MYPYPATH=MODULE_DIR, MYPY_CACHE_DIR=str(Path(MODULE_DIR) / ".mypy_cache"))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "first.py"], cwd=tmp_path, env=env,
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_zql_example_prints_what_its_comments_say(tmp_path):
    program = re.search(r"## Querying with ZQL\n.*?```python\n(.*?)```", guide_text(), re.S).group(1)
    promised = [m.group(1) for m in re.finditer(r"^\s*print\(.*?\)\s+# (.*)$", program, re.M)]
    assert len(promised) == 3, program
    env = dict(os.environ, PYTHONPATH=MODULE_DIR, TMPDIR=str(tmp_path))
    result = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == promised


def test_zql_limits_the_guide_names(tmp_path):
    with ZorvaneDB(str(tmp_path / "db"), dim=1) as db:
        db.zql_mut('CREATE (a {name: "Ada", role: "engineer"})')
        # "a $ parameter cannot stand inside a FIND filter or an inline node filter (use WHERE)"
        for text in ("FIND {role: $role} RETURN _.name", "MATCH (n {role: $role}) RETURN n.name"):
            with pytest.raises(RuntimeError, match="Query parse error"):
                db.prepare_zql(text)
        where = "MATCH (n) WHERE n.role == $role RETURN n.name"
        assert [r.row for r in db.execute_prepared_zql(db.prepare_zql(where), {"role": "engineer"})] == \
            [{"n.name": "Ada"}]
        # "zql reads an unbound $ parameter as null"
        assert db.zql(where) == []
        assert [r.row for r in db.zql("MATCH (n) RETURN $role AS r, n.name")] == [{"r": None, "n.name": "Ada"}]


def filter_table():
    text = guide_text()
    section = text[text.index("## Payload filters"):text.index("## Guarantees and limits")]
    payloads = [json.loads(line) for line in re.findall(r"^    (\{.*\})$", section, re.M)]
    rows = re.findall(r"^\| (\S+|equality) \| `(\{.*\})` \| ([0-9, ]+) \|$", section, re.M)
    return payloads, [(op, json.loads(f), [int(i) for i in ids.split(", ")]) for op, f, ids in rows]


def test_filter_table_rows_hold(tmp_path):
    payloads, rows = filter_table()
    assert len(payloads) == 4
    operators = {op.strip("`") for op, _, _ in rows}
    # Every operator the filter language knows has its row.
    assert operators == {"equality", "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in", "$nin", "$all", "$size",
                         "$exists", "$type", "$startsWith", "$contains", "$after", "$afterEq", "$before",
                         "$beforeEq", "$or", "$and"}
    with ZorvaneDB(str(tmp_path / "db"), dim=2) as db:
        assert db.batch_insert([[1.0, 0.0]] * 4, payloads) == [1, 2, 3, 4]
        wrong = []
        for op, flt, want in rows:
            got = sorted(h.id for h in db.search([1.0, 0.0], top_k=10, min_score=-1.0, payload_filter=flt))
            if got != want:
                wrong.append((op, flt, got, want))
        assert wrong == []


# ---- durability by sync mode -----------------------------------------------------------------

KILLED_WRITER = textwrap.dedent("""
    import os, signal, sys
    from zorvanedb import ZorvaneDB
    path, mode, flush = sys.argv[1], sys.argv[2], sys.argv[3] == "flush"
    db = ZorvaneDB(path, dim=2, sync_mode=mode)
    for n in range(3):
        db.insert([1.0, float(n)], {"n": n})  # small: far below the 8 KiB buffer of "off"
    if flush:
        db.flush()
    print("acknowledged", flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")


@pytest.mark.parametrize("mode,flush,kept", [
    ("full", False, 3),
    ("normal", False, 3),
    ("off", False, 0),  # acknowledged but still in the process's buffer
    ("off", True, 3),   # a flush writes them to the database files
])
def test_what_a_process_kill_loses_by_sync_mode(tmp_path, mode, flush, kept):
    path = str(tmp_path / "db")
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    result = subprocess.run([sys.executable, "-c", KILLED_WRITER, path, mode, "flush" if flush else "no"],
                            env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == -signal.SIGKILL, result.stderr
    assert result.stdout == "acknowledged\n"
    with ZorvaneDB(path, dim=2) as db:
        assert len(db) == kept
        assert [db.get_payload(i) for i in db.all_node_ids()] == [{"n": n} for n in range(kept)]


def test_set_sync_mode_takes_effect_for_the_next_write(tmp_path):
    path = str(tmp_path / "db")
    child = textwrap.dedent(f"""
        import os, signal
        from zorvanedb import ZorvaneDB
        db = ZorvaneDB({path!r}, dim=2, sync_mode="off")
        db.insert([1.0, 0.0], {{"lost": True}})
        db.set_sync_mode("normal")
        db.insert([0.0, 1.0], {{"kept": True}})
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    subprocess.run([sys.executable, "-c", child], env=dict(os.environ, PYTHONPATH=MODULE_DIR), timeout=120)
    with ZorvaneDB(path, dim=2) as db:
        # The switch wrote the buffered record out with the next append.
        assert [db.get_payload(i) for i in db.all_node_ids()] == [{"lost": True}, {"kept": True}]


# ---- access modes beside a writer ---------------------------------------------------------------


def test_immutable_opens_beside_a_writer_while_its_log_is_empty(tmp_path):
    path = str(tmp_path / "db")
    writer = ZorvaneDB(path, dim=2)
    try:
        writer.insert([1.0, 0.0], {"n": 1})
        writer.publish_generation_manifest("g1")  # flushes: the log is empty
        frozen = ZorvaneDB(path, dim=2, access_mode="immutable")
        writer.insert([0.0, 1.0], {"n": 2})
        assert (len(frozen), len(writer)) == (1, 2)  # it sees the published state
        with pytest.raises(zorvanedb.ReadOnlyError):
            frozen.create_index("n")
        # With writes in the log, a new immutable open is refused.
        with pytest.raises(zorvanedb.RecoveryRequiredError):
            ZorvaneDB(path, dim=2, access_mode="immutable")
        # A read-only handle never opens beside the writer.
        with pytest.raises(RuntimeError, match=r"^数据库已锁定 \(Database locked\): "):
            ZorvaneDB(path, dim=2, access_mode="read_only")
        frozen.close()
    finally:
        writer.close()


# ---- what scores mean ---------------------------------------------------------------------------


@pytest.mark.parametrize("alpha", [0.0, 0.7, 0.95, 1.0])
def test_hybrid_scores_are_fused_ranks(tmp_path, alpha):
    with ZorvaneDB(str(tmp_path / "db"), dim=2) as db:
        db.insert([1.0, 0.0], {"n": 1})
        db.insert([0.8, 0.6], {"n": 2})
        db.insert([0.0, 1.0], {"n": 3})
        db.index_text(1, "apple pie")
        db.index_text(3, "apple")
        db.build_text_index()
        hits = db.search_hybrid([1.0, 0.0], "pie", top_k=3, min_score=0.0, expand_depth=0, hybrid_alpha=alpha)
        w = 3 * max(1 - alpha, 0.1)
        # Node 1: first by vector and the only text match; node 2 second by vector.
        assert [h.id for h in hits[:2]] == [1, 2]
        assert hits[0].score == pytest.approx(60 / 61 + w * 60 / 61, rel=1e-5)
        assert hits[1].score == pytest.approx(60 / 62, rel=1e-5)
        # A text that matches nothing leaves the cosines.
        plain = db.search_hybrid([1.0, 0.0], "cherry", top_k=3, min_score=0.0, expand_depth=0, hybrid_alpha=alpha)
        assert [(h.id, h.score) for h in plain] == [(h.id, h.score) for h in db.search([1.0, 0.0], min_score=0.0)]


def test_expansion_scores_accumulate_activation_over_edges(tmp_path):
    with ZorvaneDB(str(tmp_path / "db"), dim=2) as db:
        db.insert([1.0, 0.0], {"n": 1})
        db.insert([0.0, 1.0], {"n": 2})  # cosine 0: only the edge can bring it in
        db.insert([0.6, 0.8], {"n": 3})
        db.link(1, 2, "rel", 1.0)
        flat = db.search([1.0, 0.0])
        assert [(h.id, h.score) for h in flat] == [(1, 1.0), (3, pytest.approx(0.6))]
        spread = db.search([1.0, 0.0], expand_depth=1)
        assert {h.id for h in spread} == {1, 2, 3}
        assert spread[0].id == 1 and spread[0].score > 1.0  # the seed gained activation
        grouped = db.search_grouped([1.0, 0.0], expand_depth=1, min_score=0.5)
        assert [h.id for h in grouped.semantic_hits] == [1, 3]
        assert [h.id for h in grouped.graph_hits] == [2]


# ---- exception classes ---------------------------------------------------------------------------


def nested(depth):
    value = 0
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("call,exc,start", [
    (lambda db, p: ZorvaneDB(p + "-new", dim=0), ValueError, "Vector dimension must be at least 1"),
    (lambda db, p: db.set_sync_mode("fast"), ValueError, "不支持的同步模式 (Unsupported sync_mode): 'fast'"),
    (lambda db, p: db.search([1.0, 0.0], payload_filter={"a": {"$zz": 1}}), ValueError, "未知操作符: $zz"),
    (lambda db, p: db.compare_and_set_payload_field(1, "", 1, 2), ValueError, "条件更新字段不能为空"),
    (lambda db, p: db.delete(99), RuntimeError, "节点不存在 (Node not found): 99"),
    (lambda db, p: db.insert([1.0], None), RuntimeError, "向量维度不匹配 (Vector dimension mismatch)"),
    (lambda db, p: db.insert([float("nan"), 0.0], None), RuntimeError, "非法向量 (Invalid vector)"),
    (lambda db, p: db.insert([1.0, 0.0], nested(129)), RuntimeError, "无效输入 (Invalid input): "),
    (lambda db, p: ZorvaneDB(p, dim=2), RuntimeError, "数据库已锁定 (Database locked): "),
    (lambda db, p: (db.set_memory_limit(1), db.reserve_nodes(10**7)), MemoryError,
     "容量预留被拒绝 (Capacity reservation rejected): "),
])
def test_exception_classes_the_guide_names(tmp_path, call, exc, start):
    path = str(tmp_path / "db")
    with ZorvaneDB(path, dim=2) as db:
        db.insert([1.0, 0.0], {"a": 1})
        with pytest.raises(exc) as info:
            call(db, path)
        assert type(info.value) is exc  # exactly: not a subclass
        assert str(info.value).startswith(start)


def test_typed_errors_are_runtime_errors_and_internal_error_is_not_an_exception():
    for name in ["ReadOnlyError", "RecoveryRequiredError", "ImmutableArtifactError", "GenerationBusyError",
                 "UnsupportedDatabaseVersionError"]:
        assert getattr(zorvanedb, name).__bases__ == (RuntimeError,)
    assert zorvanedb.InternalError.__bases__ == (BaseException,)
