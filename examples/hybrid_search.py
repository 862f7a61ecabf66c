"""Hybrid search: vector similarity and full-text matches in one ranking.

Each recipe has an embedding and a text. `search_hybrid` ranks the nodes by
the vector, ranks the documents by the words of the query text (BM25), and
fuses the two rankings: a node found by both comes first, and a node whose
vector is far from the query can still come in through its text.

Run with the module on the path, e.g. `PYTHONPATH=build .venv/bin/python examples/hybrid_search.py`.
"""

import shutil
import tempfile
from pathlib import Path

from zorvanedb import ZorvaneDB

# Hand-made 4-d "embeddings": soup-ness, baking, spice, sweetness.
RECIPES = [
    ([0.9, 0.0, 0.3, 0.1], "Tomato soup", "Simmer tomatoes with garlic and basil, then blend until smooth."),
    ([0.8, 0.1, 0.6, 0.0], "Lentil soup", "Red lentils, cumin and ginger cooked slowly in a spicy broth."),
    ([0.1, 0.9, 0.0, 0.8], "Apple pie", "Bake sliced apples with cinnamon under a butter crust."),
    ([0.0, 0.8, 0.1, 0.9], "Honey cake", "A soft sponge sweetened with honey, baked in a slow oven."),
    ([0.2, 0.7, 0.7, 0.3], "Ginger bread", "Dark bread with ginger, cloves and molasses."),
]


def main() -> None:
    workdir = Path(tempfile.mkdtemp(prefix="zorvanedb-hybrid-"))
    try:
        with ZorvaneDB(str(workdir / "recipes.zdb"), dim=4) as db:
            for vector, title, text in RECIPES:
                node = db.insert(vector, {"title": title})
                db.index_text(node, f"{title}. {text}")  # the node's document in the text index
            db.build_text_index()  # refresh the text statistics after a batch of documents

            query = [0.8, 0.0, 0.6, 0.0]  # "a spicy soup"

            plain = db.search(query, top_k=3, min_score=0.0)
            print("vector only:", [h.payload["title"] for h in plain])
            assert [h.payload["title"] for h in plain] == ["Lentil soup", "Tomato soup", "Ginger bread"]

            # "ginger" matches two documents. Lentil soup is near the query
            # and mentions ginger: it leads. Ginger bread is further away by
            # vector but matches the text, so it climbs above Tomato soup.
            hits = db.search_hybrid(query, "ginger", top_k=3, expand_depth=0)
            print("hybrid 'ginger':", [(h.payload["title"], round(h.score, 3)) for h in hits])
            assert [h.payload["title"] for h in hits] == ["Lentil soup", "Ginger bread", "Tomato soup"]

            # With text hits the scores are fused ranks, not cosines: a hit at
            # rank r (from 0) of the vector list adds 60/(r + 61), one of the
            # text list adds w*60/(r + 61) with w = 3 * max(1 - hybrid_alpha, 0.1),
            # so a node found by both lists can score above 1.
            assert hits[0].score > 1.0

            # A query text that matches nothing leaves the vector ranking and
            # its cosine scores as they were.
            hits = db.search_hybrid(query, "chocolate", top_k=3, min_score=0.0, expand_depth=0)
            assert [(h.id, h.score) for h in hits] == [(h.id, h.score) for h in plain]
            print("hybrid search ranked text and vectors together")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
