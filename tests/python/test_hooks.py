"""Python search hooks: installation, the adapter's conversions and rules,
borrowing conflicts with searches, and hooks inside batch searches."""

import gc
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import pytest

from db_helpers import CLOSED, INVALID, exact
from hook_helpers import ALL_THREE, HOOK_FAILED, QUERY, Hook, add_three, ids, run, triples
from zorvanedb import ZorvaneDB

REENTRY = INVALID + "Hook 在检索读锁内禁止重入同一线程的数据库写操作"


@pytest.fixture
def db(open_db):
    return add_three(open_db(dim=2))


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class LookupFails:
    def __getattr__(self, name):
        raise KeyError(name)


def raise_(exc):
    raise exc


def set_custom_data(query, ctx):
    ctx["custom_data"] = {"k": 1}


def _abort_with(value):
    def pre_search(query, ctx):
        ctx["abort"] = value
    return pre_search


def _delete_abort(query, ctx):
    del ctx["abort"]


# (case, hook, expected ids, triples or error text)
ADAPTER_CASES = [
    ("no methods", Hook(), ALL_THREE),
    ("a plain object", object(), ALL_THREE),
    ("None", None, ALL_THREE),
    ("failing attribute lookup", LookupFails(), ALL_THREE),
    ("post_recall empty list", Hook(on_post_recall=lambda hits, ctx: []), []),
    ("post_recall None", Hook(on_post_recall=lambda hits, ctx: None), ALL_THREE),
    ("post_recall tuple", Hook(on_post_recall=lambda hits, ctx: tuple(hits)), []),
    ("post_recall list subclass", Hook(on_post_recall=lambda hits, ctx: type("L", (list,), {})(hits[:1])), [1]),
    ("pre_search ints", Hook(on_pre_search=lambda q, ctx: [0, 1]), [2, 3, 1]),
    ("pre_search str", Hook(on_pre_search=lambda q, ctx: "ab"), ALL_THREE),
    ("pre_search non-numbers", Hook(on_pre_search=lambda q, ctx: [0, "x"]), ALL_THREE),
    ("abort True", Hook(on_pre_search=_abort_with(True)), []),
    ("abort 1", Hook(on_pre_search=_abort_with(1)), ALL_THREE),
    ("abort deleted", Hook(on_pre_search=_delete_abort), ALL_THREE),
    ("custom recall", Hook(on_custom_recall=lambda q, ctx: [{"id": 2, "score": 0.9}]), [2]),
    ("custom recall None", Hook(on_custom_recall=lambda q, ctx: None), ALL_THREE),
    ("rerank None", Hook(on_rerank=lambda hits, ctx: None), ALL_THREE),
    ("rerank reversed", Hook(on_rerank=lambda hits, ctx: hits[::-1]), [2, 3, 1]),
    ("id only", Hook(on_post_search=lambda hits, ctx: [{"id": 5}]), [(5, 0.0, None)]),
    ("skipped items", Hook(on_post_search=lambda hits, ctx: [
        {"id": 0, "score": 1.0}, {"id": -1, "score": 1.0}, {"id": 5, "score": 1e39},
        {"id": 5, "score": float("nan")}, {"id": 2**64, "score": 1.0}, {"id": 1.0, "score": 1.0},
        "not a dict", {"score": 1.0},
        {"id": 6, "score": "x"}, {"id": 7, "score": 2, "payload": {"a": [1]}}, {"id": 2**64 - 1, "score": -1.5},
    ]), [(6, 0.0, None), (7, 2.0, {"a": [1]}), (2**64 - 1, -1.5, None)]),
    ("rerank raises", Hook(on_rerank=lambda hits, ctx: raise_(ValueError("x"))),
     HOOK_FAILED + "Python Hook on_rerank 执行失败: ValueError: x"),
    ("pre_search raises", Hook(on_pre_search=lambda q, ctx: raise_(KeyError("k"))),
     HOOK_FAILED + "Python Hook on_pre_search 执行失败: KeyError: 'k'"),
    ("post_search str() fails", Hook(on_post_search=lambda hits, ctx: raise_(BadStr())),
     HOOK_FAILED + "Python Hook on_post_search 执行失败: BadStr: <exception str() failed>"),
    ("post_recall raises", Hook(on_post_recall=lambda hits, ctx: raise_(RuntimeError("late"))),
     HOOK_FAILED + "Python Hook on_post_recall 执行失败: RuntimeError: late"),
]


@pytest.mark.parametrize("case,hook,expected", ADAPTER_CASES, ids=[c[0] for c in ADAPTER_CASES])
def test_adapter_rules(db, case, hook, expected):
    db.set_hook(hook)
    if isinstance(expected, str):
        with pytest.raises(RuntimeError, match=exact(expected)):
            run(db)
        return
    hits = run(db)
    if expected and isinstance(expected[0], tuple):
        assert triples(hits) == expected
    else:
        assert ids(hits) == expected


def test_hook_points_receive_converted_data(db):
    seen = {}

    def note(name):
        def method(data, ctx):
            seen[name] = (data, dict(ctx))
        return method

    db.set_hook(Hook(**{name: note(name) for name in (
        "on_pre_search", "on_custom_recall", "on_post_recall", "on_pre_graph_expand", "on_rerank", "on_post_search")}))
    assert ids(run(db)) == ALL_THREE
    assert seen["on_pre_search"] == ([1.0, 0.0], {"custom_data": None, "abort": False})
    assert seen["on_custom_recall"] == ([1.0, 0.0], {"custom_data": None})
    for name in ("on_post_recall", "on_pre_graph_expand", "on_rerank", "on_post_search"):
        hits, ctx = seen[name]
        assert ctx == {"custom_data": None}
        assert [list(h) for h in hits] == [["id", "score", "payload"]] * 3, name
        assert [(h["id"], h["payload"]) for h in hits] == [(1, {"n": 1}), (3, {"n": 3}), (2, {"n": 2})], name
        scores = [h["score"] for h in hits]
        assert all(isinstance(x, float) for x in scores) and scores == sorted(scores, reverse=True), name


def test_custom_data_written_by_a_hook_is_not_read_back(db):
    seen = []
    db.set_hook(Hook(on_pre_search=set_custom_data, on_post_search=lambda hits, ctx: seen.append(ctx["custom_data"])))
    hits, context = db.search_with_context(QUERY, top_k=3, min_score=-1.0, expand_depth=0)
    assert ids(hits) == ALL_THREE
    assert seen == [None]
    assert context.custom_data is None


def test_abort_ends_the_search_and_is_reported(db):
    db.set_hook(Hook(on_pre_search=_abort_with(True)))
    hits, context = db.search_with_context(QUERY, top_k=3, min_score=-1.0)
    assert hits == []
    assert context.aborted is True


# ---- installation -----------------------------------------------------------------------


def test_installers_replace_and_release_hooks(db):
    first = Hook(on_post_search=lambda hits, ctx: [{"id": 11, "score": 1.0}])
    watch_first = weakref.ref(first)
    db.set_hook(first)
    del first
    gc.collect()
    # The database keeps the only reference.
    assert ids(run(db)) == [11]
    second = Hook(on_post_search=lambda hits, ctx: [{"id": 12, "score": 1.0}])
    watch_second = weakref.ref(second)
    db.set_hook(second)
    del second
    gc.collect()
    assert watch_first() is None
    assert ids(run(db)) == [12]
    db.clear_hook()
    gc.collect()
    assert watch_second() is None
    assert ids(run(db)) == ALL_THREE


def test_installer_signatures_and_docs():
    assert ZorvaneDB.set_hook.__text_signature__ == "($self, hook)"
    assert ZorvaneDB.clear_hook.__text_signature__ == "($self)"
    assert ZorvaneDB.load_ffi_hook.__text_signature__ == "($self, lib_path)"
    assert ZorvaneDB.clear_hook.__doc__ == "清除当前已注册的 Hook，恢复为默认的零开销 NoopHook"
    assert ZorvaneDB.set_hook.__doc__.startswith("注册一个 Python 原生 Hook 对象")
    for name in ("on_pre_search(self, query_vector, ctx)", "on_post_recall(self, hits, ctx)",
                 "on_rerank(self, hits, ctx)", "on_post_search(self, hits, ctx)"):
        assert name in ZorvaneDB.set_hook.__doc__
    doc = ZorvaneDB.load_ffi_hook.__doc__
    assert doc.startswith("加载 C/C++ 动态库作为检索管线 Hook")
    assert "zorvane_recall" in doc and "自定义召回" in doc and "zorvane_rerank" in doc and "自定义重排序" in doc


def test_installer_arguments(db):
    with pytest.raises(TypeError, match=exact("argument 'lib_path': 'int' object cannot be converted to 'PyString'")):
        db.load_ffi_hook(1)
    with pytest.raises(TypeError):
        db.set_hook()
    with pytest.raises(TypeError):
        db.clear_hook(None)


@pytest.mark.parametrize("handle_kind", ["closed", "read_only"])
def test_hook_methods_on_closed_and_read_only_handles(open_db, path, handle_kind):
    writer = open_db(dim=2)
    writer.insert_with_id(1, [1.0, 0.0], {"n": 1})
    writer.close()
    if handle_kind == "closed":
        handle = writer
    else:
        handle = open_db(dim=2, access_mode="read_only")
    handle.set_hook(Hook(on_post_search=lambda hits, ctx: [{"id": 42, "score": 1.0}]))
    with pytest.raises(RuntimeError, match=r"^加载 FFI Hook 失败: Hook 加载失败 \(Hook load error\): "):
        handle.load_ffi_hook(str(path) + ".missing.so")
    if handle_kind == "closed":
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            run(handle)
        handle.clear_hook()
        return
    assert ids(run(handle)) == [42]
    handle.clear_hook()
    assert ids(run(handle)) == [1]


# ---- borrowing -------------------------------------------------------------------------


INSTALLERS = [
    ("set_hook", lambda db: db.set_hook(None)),
    ("clear_hook", lambda db: db.clear_hook()),
    ("load_ffi_hook", lambda db: db.load_ffi_hook("/nonexistent/lib.so")),
]


@pytest.mark.parametrize("name,install", INSTALLERS, ids=[n for n, _ in INSTALLERS])
def test_installing_from_inside_a_hook_is_refused(db, name, install):
    db.set_hook(Hook(on_pre_search=lambda q, ctx: install(db)))
    with pytest.raises(RuntimeError, match=exact(
            HOOK_FAILED + "Python Hook on_pre_search 执行失败: RuntimeError: Already borrowed")):
        run(db)


def test_a_hook_writing_to_another_database_is_refused(db, tmp_path):
    other = ZorvaneDB(str(tmp_path / "other.zdb"), dim=2)
    errors = []

    def post_search(hits, ctx):
        for write in (lambda: other.insert([1.0, 0.0], {}), lambda: db.insert([1.0, 0.0], {})):
            try:
                write()
            except RuntimeError as e:
                errors.append(str(e))

    db.set_hook(Hook(on_post_search=post_search))
    assert ids(run(db)) == ALL_THREE
    assert errors == [REENTRY, "Already borrowed"]
    assert len(other) == 0 and len(db) == 3
    # Outside the hook the same write works.
    other.insert([1.0, 0.0], {})
    assert len(other) == 1
    other.close()


def test_installers_and_writes_are_refused_while_a_search_runs_elsewhere(db):
    entered = threading.Event()
    release = threading.Event()

    def pre_search(query, ctx):
        entered.set()
        release.wait(30)

    db.set_hook(Hook(on_pre_search=pre_search))
    results = []
    searcher = threading.Thread(target=lambda: results.append(ids(run(db))))
    searcher.start()
    try:
        assert entered.wait(30)
        calls = [install for _, install in INSTALLERS] + [lambda d: d.insert([1.0, 0.0], {})]
        for call in calls:
            with pytest.raises(RuntimeError, match=exact("Already borrowed")):
                call(db)
    finally:
        release.set()
        searcher.join(30)
    assert results == [ALL_THREE]
    assert len(db) == 3


def test_clear_search_state_inside_a_hook_is_refused(db):
    db.set_hook(Hook(on_pre_search=lambda q, ctx: db.clear_search_state()))
    with pytest.raises(RuntimeError, match=exact(
            HOOK_FAILED + "Python Hook on_pre_search 执行失败: RuntimeError: " + REENTRY)):
        run(db)


def test_clear_search_state_waits_for_a_fatigue_search_without_the_interpreter_lock(db):
    # A fatigue search holds the database's fatigue lock while its hook runs;
    # the hook needs the interpreter lock. clear_search_state, called from
    # another thread meanwhile, must wait for the search with the interpreter
    # lock released, or the two would deadlock.
    entered = threading.Event()
    release = threading.Event()
    order = []

    def pre_search(query, ctx):
        entered.set()
        release.wait(30)
        order.append("search hook done")

    db.set_hook(Hook(on_pre_search=pre_search))
    searcher = threading.Thread(target=lambda: db.search_advanced(
        QUERY, top_k=3, min_score=-1.0, enable_refractory_fatigue=True))
    clearer = threading.Thread(target=lambda: (db.clear_search_state(), order.append("cleared")))
    searcher.start()
    try:
        assert entered.wait(30)
        clearer.start()
        clearer.join(0.3)
        assert clearer.is_alive(), "clear_search_state did not wait for the fatigue search"
        assert order == []
    finally:
        release.set()
        searcher.join(30)
        if clearer.is_alive() or clearer.ident is not None:
            clearer.join(30)
    assert not searcher.is_alive() and not clearer.is_alive()
    assert order == ["search hook done", "cleared"]


def test_a_search_inside_an_insert_conversion_is_refused(db):
    class Element:
        def __float__(self):
            db.search(QUERY)
            return 1.0

    with pytest.raises(RuntimeError, match=exact("Already mutably borrowed")):
        db.insert([Element(), 0.0], {})
    assert len(db) == 3


@pytest.mark.parametrize("registered_first,output", [(False, ["1", "released"]), (True, ["1"])])
def test_a_hook_released_after_the_exit_handlers_is_left_to_the_process(tmp_path, registered_first, output):
    # An exit handler drops the last reference to a hooked database. Exit
    # handlers run last-registered first: one registered before the module's
    # import runs after the module's own handler, when the interpreter counts
    # as finalizing, and the hook's object is then left alone.
    drop = "atexit.register(holder.clear)"
    script = textwrap.dedent(f"""
        import atexit, os
        holder = {{}}
        {drop if registered_first else ""}
        import zorvanedb
        {"" if registered_first else drop}
        db = zorvanedb.ZorvaneDB({str(tmp_path / "exit.zdb")!r}, dim=2)
        db.insert([1.0, 0.0], {{}})
        class Hook:
            def on_post_search(self, hits, ctx):
                return hits
            def __del__(self, write=os.write):
                write(1, b"released\\n")
        db.set_hook(Hook())
        print(len(db.search([1.0, 0.0], min_score=-1.0)), flush=True)
        holder["db"] = db
        del db
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == output


# ---- hooks in batch searches ---------------------------------------------------------


@pytest.mark.parametrize("parallelism", [1, 3])
def test_each_batch_query_gets_a_fresh_context(db, parallelism):
    seen = []
    lock = threading.Lock()

    def pre_search(query, ctx):
        with lock:
            seen.append(ctx["abort"])
        if query[0] > 0.5:
            ctx["abort"] = True

    db.set_hook(Hook(on_pre_search=pre_search))
    queries = [[1.0, 0.0], [0.0, 1.0]] * 5
    results = db.search_batch(queries, top_k=3, min_score=-1.0, parallelism=parallelism)
    assert seen == [False] * len(queries)
    assert [ids(r) for r in results] == [[], [2, 3, 1]] * 5


@pytest.mark.parametrize("parallelism", [1, 2, 3, 4])
def test_a_hook_failing_one_pool_query_fails_every_batch(db, parallelism):
    def pre_search(query, ctx):
        if query[1] == 0.5:
            raise ValueError("bad query")

    db.set_hook(Hook(on_pre_search=pre_search))
    queries = [[1.0, 0.0]] * 20
    queries[13] = [1.0, 0.5]
    message = exact(HOOK_FAILED + "Python Hook on_pre_search 执行失败: ValueError: bad query")
    for _ in range(25):
        with pytest.raises(RuntimeError, match=message):
            db.search_batch(queries, top_k=3, min_score=-1.0, parallelism=parallelism)


def test_a_hooked_database_dropped_after_a_batch_releases_its_hook(tmp_path):
    handle = ZorvaneDB(str(tmp_path / "dropped.zdb"), dim=2)
    for i in range(1, 40):
        handle.insert([1.0, float(i)], {"i": i})
    hook = Hook(on_post_recall=lambda hits, ctx: hits[:5], on_post_search=lambda hits, ctx: hits)
    watch = weakref.ref(hook)
    handle.set_hook(hook)
    del hook
    results = handle.search_batch([[1.0, float(i)] for i in range(32)], top_k=3, min_score=-1.0, parallelism=4)
    assert len(results) == 32 and all(len(r) == 3 for r in results)
    del handle, results
    gc.collect()
    assert watch() is None
