#!/usr/bin/env python3
"""Writes the graph-algorithm fixtures: small graphs with networkx's answers.

Run by hand (networkx comes with the bench setup, bench/requirements.txt):
    .venv/bin/python tests/data/graph/make_fixtures.py
Each fixture is one JSON file beside this script. Edges are directed records
[source, target, weight, label]; ids start at 1; weights are integers; the
graphs carry self loops, parallel records (distinct labels) and two-way
edges. The C++ test graph_fixtures_test.cpp loads them into a store and
compares every kernel with the answers recorded here.
"""

import json
import random
from pathlib import Path

import networkx as nx

HERE = Path(__file__).resolve().parent


def directed_records(undirected, rng, weight_of=None):
    """Each undirected edge becomes one directed record in a random direction,
    a fifth also get the reverse record, a tenth a parallel record with
    another label and weight; a few self loops are added."""
    records = []
    for u, v in sorted(undirected.edges()):
        a, b = (u + 1, v + 1) if rng.random() < 0.5 else (v + 1, u + 1)
        w = weight_of(u, v) if weight_of else rng.randint(1, 10)
        records.append([a, b, w, "e"])
        if rng.random() < 0.2:
            records.append([b, a, rng.randint(1, 10), "e"])
        if rng.random() < 0.1:
            records.append([a, b, rng.randint(1, 10), "p"])
    nodes = sorted(n + 1 for n in undirected.nodes())
    for n in rng.sample(nodes, max(1, len(nodes) // 40)):
        records.append([n, n, rng.randint(1, 10), "e"])
    return nodes, records


def answers(nodes, records, rng, pairs=40, yen_k=4, planted=None):
    # Directed simple graph with the smallest weight of parallel records.
    d = nx.DiGraph()
    d.add_nodes_from(nodes)
    for a, b, w, _ in records:
        if d.has_edge(a, b):
            d[a][b]["weight"] = min(d[a][b]["weight"], w)
        else:
            d.add_edge(a, b, weight=w)
    plain = nx.DiGraph()
    plain.add_nodes_from(nodes)
    plain.add_edges_from(d.edges())
    und = nx.Graph()
    und.add_nodes_from(nodes)
    und.add_edges_from((a, b) for a, b in d.edges() if a != b)

    out = {"nodes": nodes, "edges": records}
    out["wcc"] = sorted(sorted(c) for c in nx.weakly_connected_components(d))
    out["scc"] = sorted(sorted(c) for c in nx.strongly_connected_components(d))
    out["core"] = [[n, k] for n, k in sorted(nx.core_number(und).items())]
    out["articulation"] = sorted(nx.articulation_points(und))
    out["triangles"] = [[n, t] for n, t in sorted(nx.triangles(und).items())]
    if len(nodes) <= 400:
        scored = [(s, a, b) for a, b, s in nx.jaccard_coefficient(und, [(a, b) for i, a in enumerate(nodes) for b in nodes[i + 1:]])]
        scored.sort(key=lambda t: (-t[0], t[1], t[2]))
        out["jaccard"] = [[a, b, s] for s, a, b in scored[:100]]
    pagerank = nx.pagerank(plain, alpha=0.85, tol=1e-12, max_iter=10000)
    out["pagerank"] = [[n, pagerank[n]] for n in nodes]
    hubs, authorities = nx.hits(plain, max_iter=10000, tol=1e-14)
    out["hits"] = [[n, authorities[n], hubs[n]] for n in nodes]
    harmonic = nx.harmonic_centrality(d.reverse(copy=True), distance="weight")
    out["harmonic"] = [[n, harmonic[n]] for n in nodes]
    paths = []
    for _ in range(pairs):
        s, t = rng.choice(nodes), rng.choice(nodes)
        entry = {"source": s, "target": t}
        try:
            entry["distance"] = nx.dijkstra_path_length(d, s, t, weight="weight")
            entry["path"] = min(nx.all_shortest_paths(d, s, t, weight="weight"))
            weights = []
            for p in nx.shortest_simple_paths(d, s, t, weight="weight"):
                weights.append(nx.path_weight(d, p, weight="weight"))
                if len(weights) == yen_k:
                    break
            entry["yen"] = weights
        except nx.NetworkXNoPath:
            entry["distance"] = None
        paths.append(entry)
    out["paths"] = paths
    if planted is not None:
        out["blocks"] = planted
    return out


def write(name, data):
    (HERE / f"{name}.json").write_text(json.dumps(data, separators=(",", ":")) + "\n")


def main():
    rng = random.Random(21)
    karate = nx.karate_club_graph()
    nodes, records = directed_records(karate, rng, lambda u, v: int(karate[u][v].get("weight", 1)))
    write("karate", answers(nodes, records, rng))

    power = nx.powerlaw_cluster_graph(300, 3, 0.3, seed=7)
    nodes, records = directed_records(power, rng)
    write("powerlaw", answers(nodes, records, rng))

    gnp = nx.gnp_random_graph(2000, 0.0015, seed=11)
    nodes, records = directed_records(gnp, rng)
    write("random", answers(nodes, records, rng, pairs=30, yen_k=3))

    sizes = [40, 50, 60, 30]
    blocks = nx.random_partition_graph(sizes, 0.35, 0.004, seed=3)
    nodes, records = directed_records(blocks, rng)
    planted = [sorted(n + 1 for n in part) for part in blocks.graph["partition"]]
    write("blocks", answers(nodes, records, rng, planted=planted))


if __name__ == "__main__":
    main()
