"""Semantic search with payload filters.

A small catalogue of articles, each with an embedding (NumPy, float32) and a
JSON payload. Searches rank by cosine similarity and keep only the nodes whose
payload passes the filter; the example checks each answer against NumPy's
exact cosine ranking of the same nodes.

Run with the module on the path, e.g. `PYTHONPATH=build .venv/bin/python examples/semantic_search.py`.
"""

import shutil
import tempfile
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from zorvanedb import ZorvaneDB

DIM = 32
TOPICS = ["databases", "cooking", "astronomy", "music"]


def exact_top(vectors: npt.NDArray[np.float32], query: npt.NDArray[np.float32], allowed: list[int],
              k: int) -> list[int]:
    """The k allowed rows most similar to the query by cosine, best first (row i is node i + 1)."""
    norms = np.linalg.norm(vectors, axis=1) * np.linalg.norm(query)
    scores = (vectors @ query) / norms
    ranked = sorted(allowed, key=lambda row: (-scores[row], row))
    return [row + 1 for row in ranked[:k]]


def main() -> None:
    rng = np.random.default_rng(7)
    centres = rng.normal(size=(len(TOPICS), DIM)).astype(np.float32)
    vectors = np.empty((200, DIM), dtype=np.float32)
    payloads: list[dict[str, Any]] = []
    for i in range(len(vectors)):
        topic = i % len(TOPICS)
        vectors[i] = centres[topic] + 0.4 * rng.normal(size=DIM).astype(np.float32)
        payloads.append({
            "title": f"{TOPICS[topic]} note {i + 1}",
            "topic": TOPICS[topic],
            "year": 2015 + i % 10,
            "tags": ["long"] if i % 3 == 0 else ["short"],
            "draft": i % 7 == 0,
        })

    workdir = Path(tempfile.mkdtemp(prefix="zorvanedb-semantic-"))
    try:
        with ZorvaneDB(str(workdir / "articles.zdb"), dim=DIM) as db:
            # One call, one unit: the ids come back in order (1, 2, ...).
            ids = db.batch_insert(list(vectors), payloads)
            assert ids == list(range(1, len(vectors) + 1))

            query = centres[TOPICS.index("astronomy")]
            # min_score is the lowest cosine similarity kept (default 0.5);
            # top_k the number of hits (default 5).
            hits = db.search(query, top_k=3)
            print("astronomy, no filter:", [(h.id, round(h.score, 3), h.payload["title"]) for h in hits])
            everything = list(range(len(vectors)))
            assert [h.id for h in hits] == exact_top(vectors, query, everything, 3)

            # A filter is a dict over top-level payload fields: plain values
            # are equalities, operators start with "$".
            recent = {"topic": "astronomy", "year": {"$gte": 2020}, "draft": False}
            hits = db.search(query, top_k=4, payload_filter=recent)
            print("astronomy since 2020, not drafts:", [(h.id, h.payload["year"]) for h in hits])
            allowed = [i for i, p in enumerate(payloads)
                       if p["topic"] == "astronomy" and p["year"] >= 2020 and not p["draft"]]
            assert [h.id for h in hits] == exact_top(vectors, query, allowed, 4)

            # $or across fields, $in over a set of values, $all on arrays.
            mixed = {"$or": [{"topic": {"$in": ["music", "cooking"]}}, {"tags": {"$all": ["long"]}}]}
            hits = db.search(query, top_k=5, min_score=-1.0, payload_filter=mixed)
            allowed = [i for i, p in enumerate(payloads) if p["topic"] in ("music", "cooking") or "long" in p["tags"]]
            assert [h.id for h in hits] == exact_top(vectors, query, allowed, 5)
            print("music or cooking or long:", [h.payload["title"] for h in hits])

            # A filter nothing passes gives no hits, not an error.
            assert db.search(query, payload_filter={"topic": "gardening"}) == []
            print("semantic search matched the exact ranking in every case")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
