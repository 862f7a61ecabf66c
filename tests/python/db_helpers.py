"""Helpers shared by the Python tests: messages that several methods give,
exact-match patterns for pytest.raises, and small readers of the files."""

import os
import re
import signal
import subprocess
import sys
import time

import pytest

from zorvanedb import ZorvaneDB

CLOSED = "数据库已关闭 (Database closed)"
READ_ONLY = "只读数据库不允许执行操作 (Read-only database operation denied): "
INVALID = "无效输入 (Invalid input): "
NOT_FOUND = "节点不存在 (Node not found): {}"
WAL_HEADER_BYTES = 6


def exact(message):
    """A `match` pattern that accepts `message` and nothing else."""
    return "^" + re.escape(message) + "$"


def same_value(a, b):
    """Equal with the same types throughout (1, 1.0 and True differ; -0.0 is
    not 0.0; NaN matches NaN) and dict keys in the same order."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_value(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return repr(a) == repr(b)
    return a == b


def nested(depth):
    """1 inside `depth` lists."""
    value = 1
    for _ in range(depth):
        value = [value]
    return value


def capacity(added, estimate, limit):
    """The refusal of a write of one node's worth that would pass the memory limit."""
    return ("容量预留被拒绝 (Capacity reservation rejected): 请求新增 1 个节点，"
            f"预计新增 {added} 字节，当前估算 {estimate} 字节，内存上限 {limit} 字节")


def vec(dtype, dim, x=1):
    """A vector of `dim` copies of x, as ints for u64 and floats otherwise."""
    return [x] * dim if dtype == "u64" else [float(x)] * dim


def log_size(path):
    """The size of the write-ahead log of the database at `path`."""
    return os.path.getsize(path + ".wal")


def read_only_handle(db, path):
    """Closes `db` (dimension 2) and opens its files read-only."""
    db.close()
    return ZorvaneDB(path, dim=2, access_mode="read_only")


def killed_child_writes(code, args, out_path, delay, start_timeout=30, after_acks=0):
    """Runs `code` in a child Python with `args`, waits for its "ready" line
    and then for `after_acks` lines "A", kills it with SIGKILL after `delay`
    more seconds and returns its writes: one [kind, n, acknowledged] per line
    "W <kind> <n>", acknowledged by a following line "A" (a torn last line is
    not). Waiting for acknowledgements keeps a slow build (sanitizers, a
    loaded machine) from being killed before it has written anything."""
    with open(out_path, "w") as out:
        child = subprocess.Popen([sys.executable, "-c", code, *args], stdout=out, stderr=subprocess.PIPE)
    deadline = time.monotonic() + start_timeout
    while "ready\n" not in out_path.read_text():
        if child.poll() is not None or time.monotonic() > deadline:
            child.kill()
            pytest.fail(f"child did not start: {child.communicate()[1].decode()}")
        time.sleep(0.005)
    while out_path.read_text().split("\n").count("A") < after_acks:
        if child.poll() is not None or time.monotonic() > deadline + start_timeout:
            child.kill()
            pytest.fail(f"child acknowledged too little: {child.communicate()[1].decode()}")
        time.sleep(0.005)
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    _, err = child.communicate()
    assert child.returncode == -signal.SIGKILL, err.decode()
    writes = []
    for line in out_path.read_text().split("\n")[1:]:
        if line.startswith("W "):
            _, kind, n = line.split()
            writes.append([kind, int(n), False])
        elif line == "A":
            writes[-1][2] = True
    return writes
