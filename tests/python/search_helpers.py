"""A small graph that the search tests share, and the messages of the search
pipeline's refusals."""

import math

from db_helpers import INVALID

DIM = 3

# id -> (vector, payload). Node 1 points along x, 2 close to it, 5 between x
# and y, 3 along y and 4 along z (orthogonal to a query along x).
NODES = {
    1: ([1.0, 0.0, 0.0], {"name": "a", "r": 1, "nested": {"y": [1, 2], "x": None}}),
    2: ([0.9, 0.1, 0.0], {"name": "b", "r": 2}),
    3: ([0.0, 1.0, 0.0], {"name": "c", "r": 3}),
    4: ([0.0, 0.0, 1.0], {"name": "d", "r": 4}),
    5: ([0.7, 0.7, 0.0], {"name": "e", "r": 5}),
}
# (src, dst, label): 1 leads to the orthogonal node 4.
EDGES = [(1, 4, "rel"), (2, 3, "other")]

# Word vectors of the u64 databases: equal bits count as similarity.
WORDS = {
    1: [0, 0, 0],
    2: [1, 0, 0],
    3: [2**64 - 1, 0, 0],
    4: [2**64 - 1, 2**64 - 1, 2**64 - 1],
    5: [3, 0, 0],
}

Q = [1.0, 0.0, 0.0]

CLOSED = "数据库已关闭 (Database closed)"
DIM_MISMATCH = "向量维度不匹配 (Vector dimension mismatch): 期望 {}，实际 {}"
BAD_QUERY = "非法向量 (Invalid vector): 查询向量包含 NaN 或 Infinity (Query vector contains NaN or Infinity)"
NEGATIVE_EDGE_WEIGHT = "min_edge_weight 不得为负数 (min_edge_weight must be non-negative)"
FATIGUE_READ_ONLY = "ReadOnly/Immutable Reader 禁止启用进程本地 refractory fatigue"
HOOK_REENTRY = INVALID + "Hook 在检索读锁内禁止重入同一线程的数据库写操作"
EMPTY_FILTER = "过滤条件不能为空"
BAD_DIRECTION = "edge_direction 必须是 out / in / both"
U64_MAX = 2**64 - 1


def not_finite(option):
    return f"检索配置 {option} 必须是有限数值 (Search config {option} must be finite)"


def fill(db, dtype="f32"):
    """Writes NODES (WORDS on u64) and EDGES into `db`."""
    for node_id, (vector, payload) in NODES.items():
        db.insert_with_id(node_id, WORDS[node_id] if dtype == "u64" else vector, payload)
    for src, dst, label in EDGES:
        db.link(src, dst, label)
    return db


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def ids(hits):
    return [h.id for h in hits]


def as_tuples(hits):
    return [(h.id, h.score, h.payload) for h in hits]
