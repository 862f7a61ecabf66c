import ctypes
import inspect
import os
import shutil
import subprocess

import pytest

import zorvanedb

EXPECTED_ALL = [
    "ReadOnlyError",
    "RecoveryRequiredError",
    "ImmutableArtifactError",
    "GenerationBusyError",
    "UnsupportedDatabaseVersionError",
    "PreparedZql",
    "ZorvaneDB",
    "SearchHit",
    "GroupedSearchResult",
    "ReachabilityStep",
    "ReachabilityResult",
    "Edge",
    "IncomingEdge",
    "NodeView",
    "QueryRow",
    "HookContext",
    "Transaction",
    "init_logger",
]

EXCEPTIONS = EXPECTED_ALL[:5]
CLASSES = EXPECTED_ALL[5:17]
VALUE_CLASSES = [
    "SearchHit",
    "GroupedSearchResult",
    "ReachabilityStep",
    "ReachabilityResult",
    "Edge",
    "IncomingEdge",
    "NodeView",
    "QueryRow",
    "HookContext",
]


def test_module_contents_in_registration_order():
    assert zorvanedb.__all__ == EXPECTED_ALL
    assert zorvanedb.__doc__ == ""
    for name in EXPECTED_ALL:
        assert hasattr(zorvanedb, name)


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_typed_exceptions(name):
    exc = getattr(zorvanedb, name)
    assert issubclass(exc, RuntimeError)
    assert exc.__module__ == "zorvanedb"
    assert exc.__name__ == name
    assert exc.__doc__ is None
    err = exc("message text")
    assert err.args == ("message text",)
    assert str(err) == "message text"


def test_internal_error_is_not_an_exception():
    assert issubclass(zorvanedb.InternalError, BaseException)
    assert not issubclass(zorvanedb.InternalError, Exception)
    assert "InternalError" not in zorvanedb.__all__


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_builtins_and_final(name):
    cls = getattr(zorvanedb, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", VALUE_CLASSES + ["Transaction", "PreparedZql"])
def test_no_constructor(name):
    cls = getattr(zorvanedb, name)
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()


CLASS_DOCS = {
    "NodeView": "Python 侧的节点完整视图",
    "SearchHit": "Python 侧的查询命中结果",
    "HookContext": "Hook 管线执行上下文（包含各阶段计时统计和自定义数据）",
    "GroupedSearchResult": None,
    "Edge": None,
    "IncomingEdge": None,
    "ReachabilityStep": None,
    "ReachabilityResult": None,
    "PreparedZql": None,
}


@pytest.mark.parametrize("name,doc", sorted(CLASS_DOCS.items()))
def test_class_docs(name, doc):
    assert getattr(zorvanedb, name).__doc__ == doc


def test_multi_line_docs():
    lines = zorvanedb.QueryRow.__doc__.split("\n")
    assert len(lines) == 4
    assert lines[1] == "每一行是一个变量名 -> 节点视图的映射"
    assert lines[2] == "例如: MATCH (a)-[:knows]->(b) RETURN a, b"
    tx = zorvanedb.Transaction.__doc__.split("\n")
    assert tx[0] == "Python 侧的轻量级事务对象"
    assert tx[1] == ""
    assert "TxBuilder" in tx[2] and "Database::commit_tx" in tx[2]
    assert tx[3] == "支持上下文管理器 (with 语句)。"


GETTERS = {
    "NodeView": ["id", "vector", "payload", "edges", "num_edges"],
    "SearchHit": ["id", "score", "payload"],
    "GroupedSearchResult": ["semantic_hits", "graph_hits"],
    "HookContext": ["timings", "counts", "custom_data", "observations", "aborted"],
    "QueryRow": ["row"],
    "Edge": ["target_id", "label", "weight", "metadata"],
    "IncomingEdge": ["source_id", "target_id", "label", "weight", "metadata"],
    "ReachabilityStep": ["from_id", "to_id", "label", "weight", "metadata"],
    "ReachabilityResult": ["source_id", "target_id", "depth", "path", "steps"],
}


@pytest.mark.parametrize("name,fields", sorted(GETTERS.items()))
def test_getters_in_declaration_order(name, fields):
    cls = getattr(zorvanedb, name)
    descriptors = [k for k, v in vars(cls).items() if inspect.isgetsetdescriptor(v)]
    assert descriptors == fields


def test_getter_docs():
    hc = zorvanedb.HookContext
    assert hc.timings.__doc__ == "各管线阶段的耗时统计（阶段名 → 耗时微秒数）"
    assert hc.counts.__doc__ == "每阶段候选数量"
    assert hc.custom_data.__doc__ == "Hook 注入的自定义数据"
    assert hc.aborted.__doc__ == "管线是否被 Hook 提前终止"
    assert zorvanedb.QueryRow.row.__doc__ == "变量名 -> (id, payload_dict)"
    assert zorvanedb.NodeView.id.__doc__ == ""


def test_zorvanedb_class_signature_and_doc():
    sig = inspect.signature(zorvanedb.ZorvaneDB)
    assert str(sig) == (
        "(path, dim=1536, dtype='f32', sync_mode='normal', load_text_index=False, "
        "auto_build_quiver=True, expected_nodes=None, memory_limit_mb=0, payload_cache_mb=64, "
        "payload_cache_entry_mb=8, access_mode='read_write', missing_index_policy='fallback', "
        "max_query_rows=None, row_overflow='throw')"
    )
    assert zorvanedb.ZorvaneDB.__doc__ == "Python 侧的 ZorvaneDB 包装器"
    assert inspect.isgetsetdescriptor(vars(zorvanedb.ZorvaneDB)["dtype"])


def test_init_logger():
    fn = zorvanedb.init_logger
    assert fn.__module__ == "zorvanedb"
    assert fn.__doc__ is None
    assert fn.__text_signature__ == "()"
    assert fn() is None
    assert fn() is None
    with pytest.raises(TypeError):
        fn(1)


def test_second_initialisation_is_refused():
    lib = ctypes.PyDLL(zorvanedb.__file__)
    init = lib.PyInit_zorvanedb
    init.restype = ctypes.py_object
    with pytest.raises(ImportError, match="only once"):
        init()


def test_module_file_is_abi3_and_exports_only_its_initialiser():
    assert zorvanedb.__file__.endswith(".abi3.so")
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", zorvanedb.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_zorvanedb"]
