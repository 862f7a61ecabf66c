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


def clustered_vectors(n, queries, dim, seed):
    """Seeded clustered float32 data for the vector rows: `n` stored vectors
    and `queries` query vectors around 64 Gaussian centres (noise 0.35)."""
    import numpy as np

    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(64, dim)).astype(np.float32)
    vectors = (centres[rng.integers(0, 64, size=n)] + 0.35 * rng.normal(size=(n, dim))).astype(np.float32)
    qs = (centres[rng.integers(0, 64, size=queries)] + 0.35 * rng.normal(size=(queries, dim))).astype(np.float32)
    return vectors, qs
