"""The text-index methods: index_text, index_keyword and build_text_index.

The ".text" file is read back by a small decoder of its own, so the tests see
exactly what the flush saved.
"""

import inspect
import os
import signal
import struct
import subprocess
import sys
import textwrap

import pytest

from zorvanedb import ZorvaneDB

from db_helpers import CLOSED, READ_ONLY, exact

VEC = [1.0, 2.0]


def decode_text_file(path):
    """The ".text" file as (keywords, terms, documents): keyword -> id list,
    term -> {id: frequency}, id -> length."""
    data = open(path, "rb").read()
    assert data[:4] == b"ZIDX"
    assert struct.unpack_from("<I", data, 4)[0] == 2
    pos = 8

    def u64():
        nonlocal pos
        (v,) = struct.unpack_from("<Q", data, pos)
        pos += 8
        return v

    def text():
        nonlocal pos
        n = u64()
        s = data[pos:pos + n].decode("utf-8")
        pos += n
        return s

    keywords = {}
    for _ in range(u64()):
        key = text()
        keywords[key] = [u64() for _ in range(u64())]
    terms = {}
    for _ in range(u64()):
        term = text()
        terms[term] = {}
        for _ in range(u64()):
            node = u64()
            terms[term][node] = u64()
    documents = {}
    for _ in range(u64()):
        node = u64()
        documents[node] = u64()
    assert pos == len(data)
    return keywords, terms, documents


@pytest.fixture
def db(open_db):
    handle = open_db(dim=2)
    for i in (1, 2, 3):
        handle.insert_with_id(i, VEC, {"i": i})
    return handle


@pytest.mark.parametrize("name, signature", [
    ("index_text", "(id, text)"),
    ("index_keyword", "(id, keyword)"),
    ("build_text_index", "()"),
])
def test_signatures(db, name, signature):
    assert str(inspect.signature(getattr(db, name))) == signature
    assert getattr(ZorvaneDB, name).__doc__ in (None, "")


def test_methods_return_none_and_file_holds_exactly_what_was_indexed(db, path):
    assert db.index_text(1, "Red apple, RED apple!") is None
    assert db.index_text(1, "green Apple") is None  # replaces the document
    assert db.index_text(2, "東京タワー") is None
    assert db.index_text(3, " ... ") is None  # no terms: nothing
    assert db.index_keyword(2, "Fruit") is None
    assert db.index_keyword(3, "fruit") is None
    assert db.index_keyword(2, "") is None
    assert db.index_text(99, "unknown id") is None
    assert db.index_keyword(99, "unknown") is None
    assert db.build_text_index() is None
    db.close()
    keywords, terms, documents = decode_text_file(path + ".text")
    assert keywords == {"": [2], "fruit": [2, 3]}
    assert terms == {"green": {1: 1}, "apple": {1: 1}, "東京": {2: 1}, "京タ": {2: 1}, "タワ": {2: 1},
                     "ワー": {2: 1}}
    assert documents == {1: 2, 2: 4}
    assert os.path.getsize(path + ".text.meta") == 32


def test_deleted_node_leaves_the_saved_index(db, path):
    db.index_text(1, "alpha beta")
    db.index_keyword(1, "k")
    db.index_keyword(2, "k")
    db.delete(1)
    db.close()
    keywords, terms, documents = decode_text_file(path + ".text")
    assert keywords == {"k": [2]}
    assert terms == {}
    assert documents == {}


def test_unknown_ids_change_nothing(db, path):
    before = db.estimated_memory()
    db.index_text(42, "nothing here")
    db.index_keyword(42, "nothing")
    assert db.estimated_memory() == before
    db.close()
    assert not os.path.exists(path + ".text")


def test_estimated_memory_grows_with_indexed_text(db):
    before = db.estimated_memory()
    db.index_text(1, " ".join(f"word{i}" for i in range(200)))
    middle = db.estimated_memory()
    assert middle > before
    db.index_keyword(2, "a keyword of some length")
    assert db.estimated_memory() > middle


def test_read_only_handle(db, path, open_db):
    db.close()
    reader = open_db(dim=2, access_mode="read_only")
    for name, args in (("index_text", (1, "x")), ("index_keyword", (1, "x"))):
        with pytest.raises(RuntimeError, match=exact(READ_ONLY + name)) as info:
            getattr(reader, name)(*args)
        assert type(info.value) is RuntimeError
    assert reader.build_text_index() is None


def test_closed_handle(db):
    db.close()
    for name in ("index_text", "index_keyword"):
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            getattr(db, name)(1, "x")
    assert db.build_text_index() is None


@pytest.mark.parametrize("call, message", [
    (lambda db: db.index_text(1, 5), "argument 'text': 'int' object cannot be converted to 'PyString'"),
    (lambda db: db.index_keyword(1, None), "argument 'keyword': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda db: db.index_text("1", "x"), "argument 'id': 'str' object cannot be interpreted as an integer"),
])
def test_argument_errors(db, call, message):
    with pytest.raises(TypeError, match=exact(message)):
        call(db)


def test_keyword_arguments(db, path):
    db.index_text(id=1, text="kw args")
    db.index_keyword(keyword="Key", id=2)
    db.close()
    keywords, terms, _ = decode_text_file(path + ".text")
    assert keywords == {"key": [2]}
    assert set(terms) == {"kw", "args"}


def test_load_text_index_brings_it_back_and_other_handles_keep_it(path, open_db):
    db = open_db(dim=2)
    db.insert_with_id(1, VEC, {})
    db.insert_with_id(2, VEC, {})
    db.index_text(1, "saved text")
    db.close()
    saved = open(path + ".text", "rb").read()
    # A handle that does not load the index and changes no text leaves it.
    other = open_db(dim=2)
    other.insert_with_id(3, VEC, {})
    other.close()
    assert open(path + ".text", "rb").read() == saved
    # One that adds a keyword merges into it.
    other = open_db(dim=2)
    other.index_keyword(2, "merged")
    other.close()
    keywords, terms, documents = decode_text_file(path + ".text")
    assert keywords == {"merged": [2]}
    assert terms == {"saved": {1: 1}, "text": {1: 1}}
    assert documents == {1: 2}


CHILD = textwrap.dedent("""
    import os, signal, sys
    from zorvanedb import ZorvaneDB
    db = ZorvaneDB(sys.argv[1], dim=2, sync_mode="full")
    for i in (1, 2, 3):
        db.insert_with_id(i, [1.0, 2.0], {"i": i})
    db.index_text(1, "flushed words")
    db.index_keyword(2, "flushed")
    db.flush()
    db.index_text(3, "never flushed")
    db.index_keyword(1, "lost")
    db.insert_with_id(4, [3.0, 4.0], {"i": 4})
    print("acknowledged", flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
""")


def test_crash_keeps_acknowledged_nodes_and_the_flushed_text(path):
    child = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True)
    assert child.returncode == -signal.SIGKILL, child.stderr
    assert child.stdout == "acknowledged\n"
    keywords, terms, documents = decode_text_file(path + ".text")
    assert keywords == {"flushed": [2]}
    assert terms == {"flushed": {1: 1}, "words": {1: 1}}
    assert documents == {1: 2}
    db = ZorvaneDB(path, dim=2, load_text_index=True)
    try:
        assert sorted(db.all_node_ids()) == [1, 2, 3, 4]
        assert db.get_payload(4) == {"i": 4}
    finally:
        db.close()
    # The reopen loaded the flushed index and changed nothing in it.
    assert decode_text_file(path + ".text") == (keywords, terms, documents)
