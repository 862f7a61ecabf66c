"""Crash-safe writes: kill a writing process, reopen, find every acknowledged write.

A child process inserts nodes in a loop and prints the id of each insert once
the call has returned. The parent kills it with SIGKILL in the middle of its
writes (no flush, no close, no exit handlers), then opens the database again:
every id the child printed is there with its payload, because each write
reached the write-ahead log before the call returned. The open replays the log.

Run with the module on the path, e.g. `PYTHONPATH=build .venv/bin/python examples/crash_safe_writes.py`.
"""

import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Literal

from zorvanedb import ZorvaneDB

ACKNOWLEDGED_BEFORE_KILL = 300


SyncMode = Literal["full", "normal"]


def child(path: str, sync_mode: SyncMode) -> None:
    db = ZorvaneDB(path, dim=3, sync_mode=sync_mode)
    n = 0
    while True:
        n += 1
        node = db.insert([float(n), 1.0, 0.0], {"n": n, "note": "written before the kill"})
        print(node, flush=True)  # acknowledged: the insert returned


def kill_while_writing(path: str, sync_mode: SyncMode) -> list[int]:
    """Runs the child until it has acknowledged enough writes, kills it and returns the ids it printed."""
    proc = subprocess.Popen([sys.executable, __file__, "--child", path, sync_mode],
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout is not None
    acknowledged = []
    for line in proc.stdout:
        acknowledged.append(int(line))
        if len(acknowledged) == ACKNOWLEDGED_BEFORE_KILL:
            proc.send_signal(signal.SIGKILL)  # the child is still writing
            break
    # Lines already in the pipe were acknowledged too.
    acknowledged += [int(line) for line in proc.stdout.read().split()]
    proc.wait()
    assert proc.returncode == -signal.SIGKILL
    return acknowledged


def main() -> None:
    workdir = Path(tempfile.mkdtemp(prefix="zorvanedb-crash-"))
    try:
        modes: list[SyncMode] = ["full", "normal"]
        for sync_mode in modes:
            path = str(workdir / f"{sync_mode}.zdb")
            acknowledged = kill_while_writing(path, sync_mode)
            with ZorvaneDB(path, dim=3) as db:  # replays the log the killed process left
                missing = [n for n in acknowledged if db.get_payload(n) != {"n": n, "note": "written before the kill"}]
                assert missing == [], missing
                # The write in flight at the kill is either there whole or absent.
                extra = len(db) - len(acknowledged)
                assert extra in (0, 1), extra
                print(f'sync_mode="{sync_mode}": all {len(acknowledged)} acknowledged writes survived the kill')
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], "full" if sys.argv[3] == "full" else "normal")
    else:
        main()
