"""Native hook libraries: loading and its refusals, the staged interface's
capacities, counts, status texts and dropped records, the legacy recall and
re-rank entries, the log lines, and the interpreter lock during a native
hook. The libraries are compiled from C by hook_libs."""

import ctypes
import math
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import hook_libs
from db_helpers import exact
from hook_helpers import ALL_THREE, HOOK_FAILED, Hook, add_three, ids, run, triples
from hook_libs import Globals, HitRecord

PREFIX = "加载 FFI Hook 失败: Hook 加载失败 (Hook load error): "
CANNOT_LOAD = "无法加载外置 Hook 动态库 (Failed to load FFI Hook library) '{}': "


@pytest.fixture(scope="session")
def libs(tmp_path_factory):
    return hook_libs.build(str(tmp_path_factory.mktemp("hook_libs")))


@pytest.fixture
def db(open_db):
    return add_three(open_db(dim=2))


class Scripted:
    """Controls of the scripted staged library. After reset, stage 2 recalls
    the three nodes (a staged library replaces the built-in recall) and every
    other stage passes its list through."""

    def __init__(self, path):
        self.g = Globals(path)
        self.status = self.g.array("zt_status", ctypes.c_int32, 7)
        self.count = self.g.array("zt_count", ctypes.c_int64, 7)
        self.nrecords = self.g.array("zt_nrecords", ctypes.c_size_t, 7)
        self.calls = self.g.array("zt_calls", ctypes.c_int64, 7)
        self.capacity = self.g.array("zt_capacity", ctypes.c_size_t, 7)
        self.count_in = self.g.array("zt_count_in", ctypes.c_size_t, 7)
        self.query_len = self.g.array("zt_query_len", ctypes.c_size_t, 7)
        self.dirty = self.g.value("zt_dirty", ctypes.c_int64)
        self.records = ((HitRecord * 16) * 7).in_dll(self.g.lib, "zt_records")
        self.ids_in = ((ctypes.c_uint64 * 16) * 7).in_dll(self.g.lib, "zt_ids_in")
        self.g.lib.zt_reset()
        self.write(2, [(1, 0.9), (3, 0.8), (2, 0.1)])

    def write(self, stage, records, count=None):
        for i, (node, score) in enumerate(records):
            self.records[stage][i] = HitRecord(node, score, 0)
        self.nrecords[stage] = len(records)
        self.count[stage] = len(records) if count is None else count


@pytest.fixture
def scripted(libs):
    return Scripted(libs["scripted"])


class Legacy:
    def __init__(self, path):
        self.g = Globals(path)
        self.g.lib.zl_reset()

    def set(self, name, value, ctype):
        self.g.value(name, ctype).value = value

    def get(self, name, ctype):
        return self.g.value(name, ctype).value

    def recall_records(self, records, count):
        array = (HitRecord * 64).in_dll(self.g.lib, "zl_recall_records")
        for i, (node, score) in enumerate(records):
            array[i] = HitRecord(node, score, 0)
        self.set("zl_recall_nrecords", len(records), ctypes.c_size_t)
        self.set("zl_recall_count", count, ctypes.c_size_t)

    def rerank_scores(self, scores):
        ids = (ctypes.c_uint64 * 8).in_dll(self.g.lib, "zl_rerank_ids")
        values = (ctypes.c_float * 8).in_dll(self.g.lib, "zl_rerank_scores")
        for i, (node, score) in enumerate(scores.items()):
            ids[i] = node
            values[i] = score
        self.set("zl_rerank_n", len(scores), ctypes.c_size_t)


@pytest.fixture
def legacy(libs):
    return Legacy(libs["legacy"])


# ---- loading --------------------------------------------------------------------------


def test_loader_refusals_keep_the_installed_hook(db, libs, tmp_path):
    not_elf = tmp_path / "not_a_library.so"
    not_elf.write_text("plain text")
    missing = str(tmp_path / "missing.so")
    with_nul = libs["scripted"] + "\0tail"
    cases = [
        (missing, PREFIX + CANNOT_LOAD.format(missing), "cannot open shared object file"),
        (str(not_elf), PREFIX + CANNOT_LOAD.format(not_elf), str(not_elf)),
        (with_nul, PREFIX + CANNOT_LOAD.format(with_nul) + "路径包含 NUL 字节 (Path contains a NUL byte)", None),
        (libs["v2_no_version"], PREFIX + "FFI Hook ABI 版本不匹配：期望 2，实际 None", None),
        (libs["v2_version_1"], PREFIX + "FFI Hook ABI 版本不匹配：期望 2，实际 Some(1)", None),
    ]
    db.set_hook(Hook(on_post_search=lambda hits, ctx: [{"id": 42, "score": 1.0}]))
    for path, message, inside in cases:
        with pytest.raises(RuntimeError) as raised:
            db.load_ffi_hook(path)
        text = str(raised.value)
        if inside is None:
            assert text == message
        else:
            assert text.startswith(message) and len(text) > len(message), text
            assert inside in text[len(message):], text
        assert ids(run(db)) == [42], path


def test_a_failed_load_keeps_a_native_hook(db, libs, scripted):
    db.load_ffi_hook(libs["scripted"])
    with pytest.raises(RuntimeError, match=r"实际 None$"):
        db.load_ffi_hook(libs["v2_no_version"])
    before = scripted.calls[6]
    assert ids(run(db)) == ALL_THREE
    assert scripted.calls[6] == before + 1


@pytest.mark.parametrize("name,expected", [("version_only_7", ALL_THREE), ("version_only_3", ALL_THREE),
                                           ("recall_only", [])])
def test_libraries_without_the_staged_entry_load(db, libs, name, expected):
    db.load_ffi_hook(libs[name])
    hits = run(db)
    # The recall-only library answers with no hits, which replaces the
    # built-in recall.
    assert ids(hits) == expected
    assert all(h.payload == {"n": h.id} for h in hits)


def test_load_log_lines(libs, tmp_path):
    script = textwrap.dedent(f"""
        import zorvanedb
        zorvanedb.init_logger()
        db = zorvanedb.ZorvaneDB({str(tmp_path / "log.zdb")!r}, dim=2)
        for name in ("scripted", "legacy", "recall_only", "version_only_7"):
            db.load_ffi_hook({libs!r}[name])
        print("done")
    """)
    env = dict(os.environ, ZORVANEDB_LOG="zorvanedb::hook=info", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60,
                         check=True).stdout.splitlines()
    events = [line.split(" INFO zorvanedb::hook: ", 1)[1] for line in out if " INFO zorvanedb::hook: " in line]
    assert events == [
        f"已加载外置 Hook 模块 (FFI Hook loaded): {libs['scripted']} (recall=false, rerank=false)",
        f"已加载外置 Hook 模块 (FFI Hook loaded): {libs['legacy']} (recall=true, rerank=true)",
        f"已加载外置 Hook 模块 (FFI Hook loaded): {libs['recall_only']} (recall=true, rerank=false)",
        f"已加载外置 Hook 模块 (FFI Hook loaded): {libs['version_only_7']} (recall=false, rerank=false)",
    ]
    assert out[-1] == "done"


def test_legacy_warnings(libs, tmp_path):
    script = textwrap.dedent(f"""
        import ctypes, zorvanedb
        zorvanedb.init_logger()
        db = zorvanedb.ZorvaneDB({str(tmp_path / "warn.zdb")!r}, dim=2)
        db.insert_with_id(1, [1.0, 0.0], {{}})
        db.insert_with_id(2, [0.0, 1.0], {{}})
        db.load_ffi_hook({libs["legacy"]!r})
        lib = ctypes.CDLL({libs["legacy"]!r})
        ctypes.c_int32.in_dll(lib, "zl_recall_status").value = 9
        ctypes.c_int32.in_dll(lib, "zl_rerank_status").value = -4
        print("hits", [h.id for h in db.search([1.0, 0.0], min_score=-1.0)])
        ctypes.c_int32.in_dll(lib, "zl_recall_status").value = 0
        ctypes.c_int32.in_dll(lib, "zl_rerank_status").value = 0
        ctypes.c_size_t.in_dll(lib, "zl_rerank_n").value = 0
        print("hits", [h.id for h in db.search([1.0, 0.0], top_k=500001, min_score=-1.0)])
        print("recall calls", ctypes.c_int64.in_dll(lib, "zl_recall_calls").value)
    """)
    env = dict(os.environ, ZORVANEDB_LOG="zorvanedb::hook=warn", NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60,
                         check=True).stdout.splitlines()
    warnings = [line.split(" WARN zorvanedb::hook: ", 1)[1] for line in out if " WARN zorvanedb::hook: " in line]
    assert warnings == [
        "FFI recall 函数返回错误码 (FFI recall returned error code): 9",
        "FFI rerank 函数返回错误码 (FFI rerank returned error code): -4",
        "FFI recall 已跳过：top_k 500001 超过上限 500000 (FFI recall skipped: top_k 500001 exceeds 500000)",
    ]
    # Both failures fall back to the built-in stages; the skipped recall too,
    # while the re-rank (listing no ids) then drops every candidate.
    assert [line for line in out if "zorvanedb::" not in line] == ["hits [1, 2]", "hits []", "recall calls 1"]


# ---- the staged interface -----------------------------------------------------------


@pytest.mark.parametrize("stage", [1, 2, 3, 4, 5, 6])
def test_a_failing_status_fails_the_search(db, libs, scripted, stage):
    db.load_ffi_hook(libs["scripted"])
    scripted.status[stage] = -7
    with pytest.raises(RuntimeError, match=exact(HOOK_FAILED + f"FFI Hook v2 阶段 {stage} 返回错误码 -7")):
        run(db)


def test_a_count_above_the_capacity_fails_the_search(db, libs, scripted):
    db.load_ffi_hook(libs["scripted"])
    scripted.count[3] = 2**40
    with pytest.raises(RuntimeError, match=exact(HOOK_FAILED + f"FFI Hook v2 阶段 3 返回数量 {2**40} 超过容量 3")):
        run(db)
    # 10 candidates, count 11.
    for node in range(4, 11):
        db.insert_with_id(node, [1.0, float(node)], {"n": node})
    scripted.write(2, [(node, 1.0 - node / 100) for node in range(1, 11)])
    scripted.count[3] = 11
    with pytest.raises(RuntimeError, match=exact(HOOK_FAILED + "FFI Hook v2 阶段 3 返回数量 11 超过容量 10")):
        run(db, top_k=10)
    assert scripted.count_in[3] == 10


def test_capacities_lengths_and_zero_filled_arrays(db, libs, scripted):
    db.load_ffi_hook(libs["scripted"])
    hits = run(db)
    assert ids(hits) == ALL_THREE
    # A staged library's hits carry no payload.
    assert [h.payload for h in hits] == [None] * 3
    assert list(scripted.calls)[1:] == [1] * 6
    assert list(scripted.capacity)[1:] == [1, 6, 3, 3, 3, 3]
    assert list(scripted.count_in)[1:] == [0, 0, 3, 3, 3, 3]
    assert list(scripted.query_len)[1:] == [2, 2, 0, 0, 0, 0]
    assert scripted.dirty.value == 0

    hits = run(db, top_k=2**64 - 1)
    assert scripted.capacity[2] == 1_000_000
    assert ids(hits) == ALL_THREE
    assert scripted.dirty.value == 0


def test_returned_records_drop_empty_and_non_finite_ones(db, libs, scripted):
    db.load_ffi_hook(libs["scripted"])
    # Stage 2 has room for 2 x top_k records.
    scripted.write(2, [(1, 0.5), (0, 1.0), (2, math.nan), (3, math.inf), (3, -math.inf), (2, 0.25)])
    assert ids(run(db)) == [1, 2]
    assert scripted.count_in[3] == 2
    assert list(scripted.ids_in[3][:2]) == [1, 2]
    # The final stage may not grow the list: three hits, three records.
    scripted.write(2, [(1, 0.9), (3, 0.8), (2, 0.1)])
    scripted.write(6, [(5, 0.5), (0, 1.0), (7, math.inf)])
    assert triples(run(db)) == [(5, 0.5, None)]


def test_recall_without_records_leaves_no_candidates(db, libs, scripted):
    db.load_ffi_hook(libs["scripted"])
    scripted.write(2, [])
    assert run(db) == []
    assert scripted.calls[3] == 1 and scripted.capacity[3] == 1
    # With an empty candidate list a library may add one hit.
    scripted.write(3, [(2, 0.5)])
    assert ids(run(db)) == [2]


# ---- the legacy entries --------------------------------------------------------------


def test_legacy_recall_replaces_the_built_in_one(db, libs, legacy):
    db.load_ffi_hook(libs["legacy"])
    legacy.rerank_scores({1: 0.5, 2: 0.5, 3: 0.5})  # keeps every candidate
    legacy.recall_records([(3, 0.9), (0, 0.8), (2, math.nan), (2, 0.7)], count=20)
    hits = run(db, top_k=5)
    assert legacy.get("zl_recall_top_k", ctypes.c_size_t) == 5
    assert sorted(ids(hits)) == [2, 3]

    legacy.set("zl_recall_status", 3, ctypes.c_int32)
    assert sorted(ids(run(db))) == [1, 2, 3]
    # 2 x top_k above one million: not called, the built-in recall runs.
    calls = legacy.get("zl_recall_calls", ctypes.c_int64)
    legacy.set("zl_recall_status", 0, ctypes.c_int32)
    assert sorted(ids(run(db, top_k=500_001))) == [1, 2, 3]
    assert legacy.get("zl_recall_calls", ctypes.c_int64) == calls


def test_legacy_rerank_rescores_and_drops_by_position(db, libs, legacy):
    db.load_ffi_hook(libs["legacy"])
    legacy.set("zl_recall_status", 1, ctypes.c_int32)  # built-in recall: candidates 1, 3, 2
    legacy.rerank_scores({1: 0.1, 2: math.nan, 3: 0.95})
    hits = run(db)
    assert [(h.id, h.payload) for h in hits] == [(3, {"n": 3}), (1, {"n": 1})]
    assert [h.score for h in hits] == [pytest.approx(0.95), pytest.approx(0.1)]
    assert legacy.get("zl_rerank_calls", ctypes.c_int64) == 1

    legacy.set("zl_rerank_status", 2, ctypes.c_int32)
    assert ids(run(db)) == ALL_THREE


# ---- the interpreter lock ----------------------------------------------------------


def test_a_native_hook_runs_without_the_interpreter_lock(libs, tmp_path):
    script = textwrap.dedent(f"""
        import ctypes, threading, time, zorvanedb
        db = zorvanedb.ZorvaneDB({str(tmp_path / "lock.zdb")!r}, dim=2)
        db.insert_with_id(1, [1.0, 0.0], {{}})
        db.load_ffi_hook({libs["blocking"]!r})
        lib = ctypes.CDLL({libs["blocking"]!r})
        entered = ctypes.c_int.in_dll(lib, "zb_entered")
        release = ctypes.c_int.in_dll(lib, "zb_release")
        result = []
        t = threading.Thread(target=lambda: result.append(db.search([1.0, 0.0], min_score=-1.0)))
        t.start()
        # This thread runs Python while the search waits inside the library.
        while not entered.value:
            time.sleep(0.001)
        release.value = 1
        t.join()
        print("done", result[0])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "done []"


# ---- threads ----------------------------------------------------------------------


def test_searches_with_hooks_while_installers_loop(db, libs, scripted):
    stop = threading.Event()
    failures = []
    counts = {"searches": 0, "installs": 0}

    def installer():
        hooks = [lambda: db.set_hook(Hook(on_post_search=lambda hits, ctx: hits)),
                 lambda: db.load_ffi_hook(libs["scripted"]),
                 lambda: db.clear_hook()]
        i = 0
        while not stop.is_set():
            try:
                hooks[i % 3]()
                counts["installs"] += 1
            except RuntimeError as e:
                if str(e) != "Already borrowed":
                    failures.append(repr(e))
            i += 1

    def searcher():
        for _ in range(150):
            try:
                hits = run(db)
            except RuntimeError as e:
                if str(e) != "Already mutably borrowed":
                    failures.append(repr(e))
                continue
            if ids(hits) != ALL_THREE:
                failures.append(ids(hits))
            counts["searches"] += 1

    threads = [threading.Thread(target=searcher) for _ in range(4)]
    loop = threading.Thread(target=installer)
    loop.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    stop.set()
    loop.join(30)
    assert failures == []
    assert counts["searches"] > 0 and counts["installs"] > 0
