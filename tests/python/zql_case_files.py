"""The ZQL case files (tests/zql/**/*.zqltest) read from Python, and the
JSON-lines store fixtures beside them built into ZorvaneDB databases.

A case file is a list of blocks: a directive line with options, the statement
up to a line "----", then the expected text up to a blank line (the format of
tests/cpp/query/zql_case_file.hpp; option "escaped" writes \\u{h} for a code
point and \\\\ for a backslash).

A store fixture holds one JSON object per line (blank and "#" lines skipped):
{"dim": 4} first; {"node": id, "payload": ..., "vector": [...]} (vector
optional); {"nodes": {"from": a, "to": b, "payload": {...}, "cycle": {"k":
[...]}}}, each cycle field taking its values in turn; {"edge": [src, dst,
label], "weight": w}; {"index": kind, "field": f} or {"index": kind,
"fields": [...]}. A node without a vector gets (id mod 5, 1, 0.5, id mod 3)
cut or padded with 0.25 to the dimension.
"""

import json
import re
from dataclasses import dataclass, field
from pathlib import Path

from zorvanedb import ZorvaneDB

CASES_DIR = Path(__file__).resolve().parents[1] / "zql"


@dataclass
class Case:
    file: Path
    line: int
    directive: str
    options: dict = field(default_factory=dict)
    statement: str = ""
    expected: str | None = None


def unescape(text):
    def replace(m):
        if m.group(0) == "\\\\":
            return "\\"
        return chr(int(m.group(1), 16))
    return re.sub(r"\\u\{([0-9a-fA-F]+)\}|\\\\", replace, text)


def read_cases(path):
    lines = Path(path).read_text(encoding="utf-8").split("\n")
    cases, i = [], 0
    while i < len(lines):
        head = lines[i]
        if not head or head.startswith("#"):
            i += 1
            continue
        words = head.split()
        options = {}
        for word in words[1:]:
            key, _, value = word.partition("=")
            options[key] = value
        case = Case(Path(path), i + 1, words[0], options)
        i += 1
        body = []
        while i < len(lines) and lines[i] not in ("----", ""):
            body.append(lines[i])
            i += 1
        if i < len(lines) and lines[i] == "----":
            i += 1
            expected = []
            while i < len(lines) and lines[i]:
                expected.append(lines[i])
                i += 1
            case.expected = "\n".join(expected)
        case.statement = "\n".join(body)
        if "escaped" in options:
            case.statement = unescape(case.statement)
            case.expected = unescape(case.expected) if case.expected is not None else None
        cases.append(case)
    return cases


def case_files():
    return sorted(CASES_DIR.rglob("*.zqltest"))


def default_vector(node_id, dim):
    base = [float(node_id % 5), 1.0, 0.5, float(node_id % 3)]
    return (base + [0.25] * dim)[:dim]


INDEX_METHODS = {
    "hash": "create_index", "ordered": "create_ordered_index", "bitmap": "create_bitmap_index",
    "ngram": "create_ngram_index", "unique": "create_unique_index",
    "composite": "create_composite_index", "unique_composite": "create_unique_composite_index",
}


def load_store(fixture, path):
    """A read-write f32 database at `path` holding the fixture: nodes, then
    edges, then indexes."""
    records = [json.loads(line) for line in Path(fixture).read_text(encoding="utf-8").split("\n")
               if line.strip() and not line.startswith("#")]
    dim = records[0]["dim"]
    db = ZorvaneDB(str(path), dim=dim, auto_build_quiver=False)
    nodes, edges, indexes = [], [], []
    for r in records[1:]:
        if "node" in r:
            nodes.append((r["node"], r.get("vector") or default_vector(r["node"], dim), r.get("payload", {})))
        elif "nodes" in r:
            spec = r["nodes"]
            for i in range(spec["from"], spec["to"] + 1):
                payload = dict(spec.get("payload", {}))
                for key, values in spec.get("cycle", {}).items():
                    payload[key] = values[(i - spec["from"]) % len(values)]
                nodes.append((i, default_vector(i, dim), payload))
        elif "edge" in r:
            edges.append((*r["edge"], r.get("weight", 1.0)))
        elif "index" in r:
            indexes.append(r)
    if nodes:
        db.batch_insert_with_ids([n[0] for n in nodes], [n[1] for n in nodes], [n[2] for n in nodes])
    for src, dst, label, weight in edges:
        db.link(src, dst, label, weight)
    for r in indexes:
        getattr(db, INDEX_METHODS[r["index"]])(r["fields"] if "fields" in r else r["field"])
    return db


def load_lines(db, dtype, text):
    """The lines of a `load` block added to `db`: node <id> [vector] {payload},
    edge <from> <to> [label [weight]], index hash|ordered|bitmap <field>,
    index composite <a,b>, text <id> <words>, keyword <id> <word>, quiver
    (the exact search gives the vector index's hits on these small stores,
    so it is not built here). The text index is rebuilt at the end."""
    for line in text.split("\n"):
        if not line or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        if word == "node":
            node_id, _, rest = rest.partition(" ")
            close = rest.index("]")
            vector = json.loads(rest[:close + 1])
            vector = [int(x) for x in vector] if dtype == "u64" else [float(x) for x in vector]
            payload = rest[close + 1:].strip()
            db.insert_with_id(int(node_id), vector, json.loads(payload) if payload else {})
        elif word == "edge":
            parts = rest.split()
            label = parts[2] if len(parts) > 2 else "related"
            weight = float(parts[3]) if len(parts) > 3 else 1.0
            db.link(int(parts[0]), int(parts[1]), label, weight)
        elif word == "index":
            kind, field = rest.split()
            if kind == "composite":
                db.create_composite_index(field.split(","))
            else:
                getattr(db, INDEX_METHODS[kind])(field)
        elif word == "text":
            node_id, _, words = rest.partition(" ")
            db.index_text(int(node_id), words)
        elif word == "keyword":
            node_id, _, keyword = rest.partition(" ")
            db.index_keyword(int(node_id), keyword)
        elif word != "quiver":
            raise ValueError(f"unknown load line: {line}")
    db.build_text_index()


def row_lines(rows):
    """Rows as the case files print them: one compact JSON object a row, in
    the row's own key order; "(no rows)" for none."""
    if not rows:
        return "(no rows)"
    return "\n".join(json.dumps(r.row, ensure_ascii=False, separators=(",", ":")) for r in rows)
