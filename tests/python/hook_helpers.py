"""What the hook tests share: a three-node database, a hook object made of
plain functions, and short readers of search results."""

HOOK_FAILED = "Hook 执行失败 (Hook execution error): "
QUERY = [1.0, 0.0]
# The ids a search for QUERY ranks, best first, in a database from add_three.
ALL_THREE = [1, 3, 2]


def add_three(handle):
    handle.insert_with_id(1, [1.0, 0.0], {"n": 1})
    handle.insert_with_id(2, [0.0, 1.0], {"n": 2})
    handle.insert_with_id(3, [0.8, 0.6], {"n": 3})
    return handle


class Hook:
    """A hook object whose methods are the given functions of (data, ctx)."""

    def __init__(self, **methods):
        self.__dict__.update(methods)


def run(db, **options):
    """A search for QUERY returning every node by default."""
    options.setdefault("top_k", 3)
    options.setdefault("min_score", -1.0)
    return db.search(QUERY, **options)


def ids(hits):
    return [h.id for h in hits]


def triples(hits):
    return [(h.id, h.score, h.payload) for h in hits]
