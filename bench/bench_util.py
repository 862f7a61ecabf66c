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


def clustered_split(rng, n, q, dim, centres=100):
    """`n` stored and `q` query float32 vectors drawn from one seeded
    generator `rng` around `centres` Gaussian centres (noise 0.35): the
    data of the vector search rows."""
    import numpy as np

    c = rng.normal(0, 1, size=(centres, dim)).astype(np.float32)
    labels = rng.integers(0, centres, size=n + q)
    x = (c[labels] + rng.normal(0, 0.35, size=(n + q, dim))).astype(np.float32)
    return x[:n].copy(), x[n:].copy()
