"""Property indexes from Python: the create, drop and listing methods, the
two lookups, the writes they guard, and their persistence."""

import os
import subprocess
import sys
import textwrap

import pytest

import zorvanedb
from zorvanedb import ZorvaneDB
from db_helpers import CLOSED, READ_ONLY, exact

V = [1.0, 0.0]

SIGNATURES = {
    "create_index": "($self, field)",
    "create_ordered_index": "($self, field)",
    "create_composite_index": "($self, fields)",
    "create_bitmap_index": "($self, field)",
    "create_ngram_index": "($self, field)",
    "create_unique_index": "($self, field)",
    "create_unique_composite_index": "($self, fields)",
    "drop_index": "($self, field)",
    "drop_ordered_index": "($self, field)",
    "drop_composite_index": "($self, fields)",
    "drop_bitmap_index": "($self, field)",
    "drop_ngram_index": "($self, field)",
    "list_unique_indexes": "($self)",
    "index_info": "($self)",
    "indexed_lookup": "($self, equalities, max_results=10000)",
    "substring_lookup": "($self, field, needle, max_results=10000)",
}

CHANGERS = [name for name in SIGNATURES if name.startswith(("create_", "drop_"))]
SAMPLE_ARG = {"fields": ["a", "b"], "field": "a"}

TAKEN = "唯一约束冲突 (Unique constraint violation): 字段 [\"email\"] 的键已被节点 {} 占用，冲突节点 {}"
NO_INDEX = "等值查询没有可用属性索引，已拒绝全扫描 (No usable property index; full scan rejected)"
BUDGET = "查询行预算耗尽 (Query row budget exceeded): 最多允许处理 {} 行；请使用 LIMIT/OFFSET 分页并确保 OFFSET + LIMIT 不超过预算"


def arg_of(name):
    return SAMPLE_ARG["fields" if "composite" in name else "field"]


@pytest.fixture
def people(open_db):
    db = open_db(dim=2)
    rows = [
        {"name": "Alice", "city": "Oslo", "age": 30, "email": "a@x", "bio": "likes hiking"},
        {"name": "Bob", "city": "Oslo", "age": 30.0, "email": "b@x", "bio": "Hiking and chess"},
        {"name": "Carol", "city": "Rome", "age": 41, "email": "c@x", "bio": "chess"},
        {"name": "Dan", "city": "Rome", "id": 7, "bio": 42},
    ]
    for row in rows:
        db.insert(V, row)
    return db


# ---- signatures and docs -----------------------------------------------------------------


def test_signatures_and_docs():
    for name, sig in SIGNATURES.items():
        method = getattr(ZorvaneDB, name)
        assert method.__text_signature__ == sig, name
    assert ZorvaneDB.drop_index.__doc__.endswith("删除属性索引（查询仍可用，退化为全扫描）")
    assert "创建属性索引：对指定 payload 字段建立倒排索引，加速 MATCH/FIND 查询" in ZorvaneDB.indexed_lookup.__doc__
    assert "示例：" in ZorvaneDB.indexed_lookup.__doc__
    assert ZorvaneDB.substring_lookup.__doc__ is None


# ---- create and drop ---------------------------------------------------------------------


def test_refusals_in_order(open_db, path):
    db = open_db(dim=2)
    db.insert(V, {"a": 1})
    db.close()
    reader = open_db(dim=2, access_mode="read_only")
    for name in CHANGERS:
        with pytest.raises(zorvanedb.ReadOnlyError, match=exact(READ_ONLY + name)):
            getattr(reader, name)(arg_of(name))
    # The access mode is judged before the argument.
    with pytest.raises(zorvanedb.ReadOnlyError):
        reader.create_unique_index("")
    assert reader.list_unique_indexes() == []
    assert reader.index_info() == []
    reader.close()

    db = open_db(dim=2)
    cases = [
        ("create_composite_index", ["a"], "复合索引至少需要两个字段 (Composite index requires at least two fields)"),
        ("create_unique_composite_index", ["a", "a"],
         "复合唯一索引至少需要两个非空且不重复的字段 (Composite unique index requires at least two distinct non-empty fields)"),
        ("create_unique_composite_index", ["a", ""],
         "复合唯一索引至少需要两个非空且不重复的字段 (Composite unique index requires at least two distinct non-empty fields)"),
        ("create_unique_index", "", "唯一索引字段不能为空 (Unique index field cannot be empty)"),
        ("create_ngram_index", "", "N-gram 索引字段不能为空 (N-gram index field cannot be empty)"),
        ("create_index", "f" * (1024 * 1024 + 1), "属性索引字段名过长 (Property index field is too long)"),
        ("create_composite_index", ["a\0b", "c"],
         "复合索引字段名不能包含 NUL 字符 (Composite index field names cannot contain NUL)"),
    ]
    for name, arg, message in cases:
        with pytest.raises(ValueError, match=exact(message)):
            getattr(db, name)(arg)
    for name in CHANGERS:
        with pytest.raises(TypeError, match="argument"):
            getattr(db, name)(5)
    with pytest.raises(TypeError, match="argument 'fields'"):
        db.create_composite_index("ab")
    db.close()
    for name in CHANGERS:
        with pytest.raises(RuntimeError, match=exact(CLOSED)):
            getattr(db, name)(arg_of(name))


def test_creates_are_idempotent_and_drops_of_nothing_are_quiet(people):
    people.create_index("city")
    people.create_index("city")
    people.create_composite_index(("city", "age"))
    people.create_composite_index(["city", "age"])
    people.create_unique_index("email")
    people.create_unique_index("email")
    assert [i["kind"] for i in people.index_info()] == ["composite", "hash", "hash"]
    for name in CHANGERS:
        if name.startswith("drop_"):
            assert getattr(people, name)(arg_of(name) if name != "drop_composite_index" else ["x", "y"]) is None
    # Reverse order names another composite index.
    people.drop_composite_index(["age", "city"])
    assert len(people.index_info()) == 3
    people.drop_composite_index(["city", "age"])
    assert len(people.index_info()) == 2


def test_index_info_order_and_keys(people):
    people.create_ordered_index("age")
    people.create_index("city")
    people.create_composite_index(["age", "city"])
    people.create_bitmap_index("city")
    people.create_ngram_index("name")
    people.create_unique_index("email")
    people.create_unique_composite_index(["name", "city"])
    info = people.index_info()
    assert [(i["kind"], i["field"]) for i in info] == [
        ("bitmap", "city"), ("composite", "age,city"), ("composite", "name,city"), ("hash", "city"),
        ("hash", "email"), ("ngram", "name"), ("ordered", "age")]
    for item in info:
        assert list(item) == ["distinct_count", "entry_count", "field", "fields", "kind", "null_count", "unique"]
    by = {(i["kind"], i["field"]): i for i in info}
    assert by[("hash", "email")]["unique"] is True
    assert by[("composite", "name,city")]["unique"] is True
    assert by[("composite", "name,city")]["fields"] == ["name", "city"]
    assert by[("hash", "city")] == {"distinct_count": 2, "entry_count": 4, "field": "city", "fields": ["city"],
                                     "kind": "hash", "null_count": 0, "unique": False}
    assert by[("ordered", "age")]["entry_count"] == 3
    assert people.list_unique_indexes() == [["email"], ["name", "city"]]


def test_failed_builds_change_nothing(people):
    people.insert(V, {"email": "a@x"})
    with pytest.raises(RuntimeError, match=exact(TAKEN.format(1, 5))):
        people.create_unique_index("email")
    with pytest.raises(ValueError, match=exact("N-gram 索引字段只支持字符串 (N-gram index only supports strings)")):
        people.create_ngram_index("bio")
    people.insert(V, {"tags": [1]})
    with pytest.raises(ValueError, match="只支持 JSON 标量"):
        people.create_unique_index("tags")
    assert people.index_info() == []
    assert people.list_unique_indexes() == []


# ---- lookups -----------------------------------------------------------------------------


def test_indexed_lookup(people):
    with pytest.raises(ValueError, match=exact(NO_INDEX)):
        people.indexed_lookup({"city": "Oslo"})
    people.create_index("city")
    assert people.indexed_lookup({"city": "Oslo"}) == [1, 2]
    assert people.indexed_lookup({"city": "Paris"}) == []
    assert people.indexed_lookup({"city": "Oslo", "age": 30}) == [1]  # 30.0 is not 30
    assert people.indexed_lookup({"city": "Rome", "id": 7}) == [4]  # the payload's own "id"
    for refused in ({"age": 30}, {"id": 4}, {"city": ["Oslo"]}, {"city": {"$gt": 5}}):
        with pytest.raises(ValueError, match=exact(NO_INDEX)):
            people.indexed_lookup(refused)
    people.create_ordered_index("age")
    people.create_ngram_index("name")
    for refused in ({"age": 41}, {"name": "Alice"}):
        with pytest.raises(ValueError, match=exact(NO_INDEX)):
            people.indexed_lookup(refused)
    people.create_bitmap_index("age")
    assert people.indexed_lookup({"age": 30.0}) == [2]
    people.create_composite_index(["city", "name"])
    assert people.indexed_lookup({"city": "Rome", "name": "Carol"}) == [3]
    assert people.indexed_lookup(equalities={"city": "Oslo"}, max_results=2) == [1, 2]
    with pytest.raises(RuntimeError, match=exact(BUDGET.format(1))):
        people.indexed_lookup({"city": "Oslo"}, 1)


def test_indexed_lookup_refusals_in_order(people):
    for bad in ([("a", 1)], "city", None, 5):
        with pytest.raises(ValueError, match=exact("equalities 必须是对象 (equalities must be an object)")):
            people.indexed_lookup(bad, 0)
    for empty in ({}, {1: "x"}):
        with pytest.raises(ValueError, match="至少需要一个字段"):
            people.indexed_lookup(empty, 0)
    for bad_max in (0, 1000001):
        with pytest.raises(ValueError, match=r"max_results 必须在 1\.\.=1000000"):
            people.indexed_lookup({"city": "Oslo"}, bad_max)
    people.create_index("city")
    assert people.indexed_lookup({"city": "Oslo"}, 1000000) == [1, 2]
    with pytest.raises(OverflowError):
        people.indexed_lookup({"city": "Oslo"}, -1)


def test_substring_lookup(people):
    invalid = "子串查询参数无效 (Invalid substring lookup parameters)"
    for args in (("", "abc"), ("bio", ""), ("bio", "abc", 0), ("bio", "abc", 1000001)):
        with pytest.raises(ValueError, match=exact(invalid)):
            people.substring_lookup(*args)
    missing = "字段没有 N-gram 索引，已拒绝全扫描 (Field has no N-gram index; full scan rejected)"
    with pytest.raises(ValueError, match=exact(missing)):
        people.substring_lookup("bio", "ab")
    people.insert(V, {"bio": "x"})
    people.update_payload(4, {"name": "Dan", "city": "Rome", "bio": "42 chess"})
    people.create_ngram_index("bio")
    with pytest.raises(ValueError, match=exact("N-gram 查询至少需要 3 个 Unicode 字符 (N-gram lookup requires at least 3 Unicode characters)")):
        people.substring_lookup("bio", "ab")
    assert people.substring_lookup("bio", "iking") == [1, 2]
    assert people.substring_lookup("bio", "Hiking") == [2]  # case-sensitive
    assert people.substring_lookup("bio", "chess") == [2, 3, 4]
    assert people.substring_lookup(field="bio", needle="chess", max_results=3) == [2, 3, 4]
    with pytest.raises(RuntimeError, match=exact(BUDGET.format(2))):
        people.substring_lookup("bio", "chess", 2)
    with pytest.raises(ValueError, match="预算"):
        people.substring_lookup("bio", "y" * 4099)


# ---- guarded writes ----------------------------------------------------------------------


def test_writes_refused_by_a_unique_constraint(people, path):
    people.create_unique_index("email")
    size = os.path.getsize(path + ".wal")
    writes = [
        (lambda: people.insert(V, {"email": "a@x"}), TAKEN.format(1, 5)),
        (lambda: people.insert_with_id(50, V, {"email": "a@x"}), TAKEN.format(1, 50)),
        (lambda: people.upsert_with_id(2, V, {"email": "a@x"}), TAKEN.format(1, 2)),
        (lambda: people.update_payload(2, {"email": "a@x"}), TAKEN.format(1, 2)),
        (lambda: people.patch_payload(2, {"$set": {"email": "a@x"}}), TAKEN.format(1, 2)),
        (lambda: people.compare_and_set_payload_field(2, "email", "b@x", "a@x"), TAKEN.format(1, 2)),
        (lambda: people.batch_insert([V, V], [{"email": "n@x"}, {"email": "n@x"}]), TAKEN.format(5, 6)),
    ]
    for write, message in writes:
        with pytest.raises(RuntimeError, match=exact(message)):
            write()
    t = people.transaction()
    t.insert_with_id(60, V, {"email": "z@x"})
    t.insert_with_id(61, V, {"email": "z@x"})
    with pytest.raises(RuntimeError, match=exact(TAKEN.format(60, 61))):
        t.commit()
    assert os.path.getsize(path + ".wal") == size
    assert people.node_count() == 4
    t = people.transaction()
    t.delete(1)
    t.insert_with_id(70, V, {"email": "a@x"})
    t.commit()
    assert people.indexed_lookup({"email": "a@x"}) == [70]


def test_replayed_inserts_are_found(path):
    child = textwrap.dedent(f"""
        import os, zorvanedb
        db = zorvanedb.ZorvaneDB({path!r}, dim=2)
        db.create_index("k")
        db.flush()
        db.insert([1.0, 0.0], {{"k": "v"}})
        os._exit(0)
    """)
    subprocess.run([sys.executable, "-c", child], check=True, timeout=60, env=dict(os.environ))
    db = ZorvaneDB(path, dim=2)
    try:
        assert db.indexed_lookup({"k": "v"}) == [1]
    finally:
        db.close()


@pytest.mark.parametrize("op,survives", [
    ("db.create_unique_index('u')", True),
    ("db.create_unique_composite_index(['u', 'k'])", True),
    ("db.create_index('k')", False),
])
def test_unique_changes_survive_an_abrupt_exit(path, op, survives):
    child = textwrap.dedent(f"""
        import os, zorvanedb
        db = zorvanedb.ZorvaneDB({path!r}, dim=2)
        db.insert([1.0, 0.0], {{"u": 1, "k": 2}})
        db.flush()
        {op}
        os._exit(0)
    """)
    subprocess.run([sys.executable, "-c", child], check=True, timeout=60, env=dict(os.environ))
    db = ZorvaneDB(path, dim=2)
    try:
        assert (len(db.index_info()) == 1) == survives
        if "unique" in op:
            assert len(db.list_unique_indexes()) == 1
            with pytest.raises(RuntimeError, match="唯一约束冲突"):
                db.insert(V, {"u": 1, "k": 2})
    finally:
        db.close()


def test_unique_drop_survives_an_abrupt_exit(path):
    child = textwrap.dedent(f"""
        import os, zorvanedb
        db = zorvanedb.ZorvaneDB({path!r}, dim=2)
        db.insert([1.0, 0.0], {{"u": 1}})
        db.create_unique_index('u')
        db.drop_index('u')
        os._exit(0)
    """)
    subprocess.run([sys.executable, "-c", child], check=True, timeout=60, env=dict(os.environ))
    db = ZorvaneDB(path, dim=2)
    try:
        assert db.list_unique_indexes() == []
        db.insert(V, {"u": 1})
    finally:
        db.close()


# ---- read-only handles -------------------------------------------------------------------


@pytest.mark.parametrize("mode", ["read_only", "immutable"])
def test_readers_answer_like_the_writer(people, open_db, mode):
    people.create_index("city")
    people.create_bitmap_index("age")
    people.create_composite_index(["city", "name"])
    people.create_ngram_index("name")
    people.create_unique_index("email")
    people.publish_generation_manifest("g1")
    queries = [{"city": "Oslo"}, {"age": 30}, {"city": "Rome", "name": "Carol"}, {"email": "b@x"}, {"city": "Nowhere"}]
    want = [people.indexed_lookup(q) for q in queries]
    want_info = people.index_info()
    want_sub = people.substring_lookup("name", "aro")
    people.close()
    reader = open_db(dim=2, access_mode=mode)
    assert [reader.indexed_lookup(q) for q in queries] == want
    assert reader.index_info() == want_info
    assert reader.substring_lookup("name", "aro") == want_sub
    assert reader.list_unique_indexes() == [["email"]]


def test_three_character_needles_answer_from_the_grams(open_db):
    # A needle of exactly three characters is its own only gram; the answer
    # must equal a scan of every stored string, multi-byte characters and
    # overlapping windows included.
    import random
    db = open_db(dim=2)
    rng = random.Random(5)
    letters = ["a", "b", "é", "中", "😀"]
    texts = {}
    for i in range(300):
        text = "".join(rng.choice(letters) for _ in range(rng.randint(0, 9)))
        texts[db.insert(V, {"s": text})] = text
    db.insert(V, {"other": "abc"})
    db.create_ngram_index("s")
    needles = {t[i:i + 3] for t in texts.values() for i in range(len(t) - 2)} | {"zzz", "aé中", "é😀a"}
    for needle in sorted(needles):
        want = sorted(i for i, t in texts.items() if needle in t)
        assert db.substring_lookup("s", needle, 1_000_000) == want, needle
    # Edits keep the answer current.
    some = next(iter(texts))
    db.update_payload(some, {"s": "qqq"})
    assert some in db.substring_lookup("s", "qqq")
    db.delete(some)
    assert some not in db.substring_lookup("s", "qqq")


def test_filtered_search_answers_the_same_with_indexes(open_db):
    # The same filtered searches before and after indexes exist on the
    # filtered fields: the indexes decide admissions, never the answers.
    import random
    db = open_db(dim=2)
    rng = random.Random(9)
    for i in range(400):
        p = {"g": rng.choice(["a", "b", None]), "n": rng.choice([1, 2, 2.0, -0.0, 0.0]), "t": rng.random() < 0.5}
        if i % 9 == 0:
            del p["g"]
        db.insert([rng.random(), rng.random()], p)
    filters = [{"g": "a"}, {"g": None}, {"n": 2}, {"n": 2.0}, {"n": 0.0}, {"g": "b", "t": True},
               {"g": "a", "n": {"$gt": 1}}, {"g": "a", "missing": 1}, {"$or": [{"g": "a"}, {"n": 1}]}]
    query = [0.3, 0.7]

    def answers():
        out = []
        for f in filters:
            for k in (5, 400):
                out.append([(h.id, h.score, h.payload) for h in db.search(query, top_k=k, payload_filter=f)])
        return out

    before = answers()
    db.create_index("g")
    db.create_bitmap_index("n")
    db.create_composite_index(["g", "t"])
    assert answers() == before
