"""Helpers shared by the Python benchmark drivers in bench/."""

import sys
from pathlib import Path


def find_binary(given, name):
    """The C++ benchmark binary: `given` when set, else build/bench/<name> of the repository."""
    if given:
        path = Path(given)
        if not path.is_file():
            sys.exit(f"no benchmark binary at {path}")
        return path
    candidate = Path(__file__).resolve().parent.parent / "build" / "bench" / name
    if candidate.is_file():
        return candidate
    sys.exit(f"{name} not found in build/bench; pass its path as the first argument")
