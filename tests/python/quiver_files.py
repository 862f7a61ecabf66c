"""Writes and reads the vector index's file pair of a closed database by
their byte layouts: "<path>.quiver" (the index) and "<path>.quiver.meta"
(its 48-byte binding record to the main and vector files)."""

import os
import struct
import zlib

import numpy as np

HEADER = struct.Struct("<13I")
M = 16
M0 = 2 * M


def words_per_code(dim):
    return max(1, (dim + 63) // 64)


def code_of(vector, dim):
    """The two code planes of one vector: sign bit for an element > 0, strong
    bit for |element| above the mean absolute value (summed in 32-bit floats
    in element order)."""
    x = np.asarray(vector, dtype=np.float64).astype(np.float32)
    total = np.float32(0.0)
    for v in np.abs(x):
        total = np.float32(total + v)
    mean = np.float32(total / np.float32(len(x)))
    words = words_per_code(dim)
    sign = [0] * words
    strong = [0] * words
    for j, v in enumerate(x):
        if v > 0:
            sign[j // 64] |= 1 << (j % 64)
        if abs(v) > mean:
            strong[j // 64] |= 1 << (j % 64)
    return sign, strong


class QuiverPair:
    """What write_pair wrote: node count, dirty count and the index's heap
    bytes as the store's memory estimate counts them."""

    def __init__(self, nodes, heap_bytes):
        self.nodes = nodes
        self.heap_bytes = heap_bytes


def write_pair(path, dim, ids, vectors, slots=None, dirty=0):
    """A valid index over (ids, vectors): layer 0 a ring (each node linked to
    the next and the previous), one upper layer in which nodes 0 and 1 link
    to each other, entry point 0; then its binding record for the files now
    at `path` (live node count = len(ids))."""
    n = len(ids)
    slots = list(range(n)) if slots is None else slots
    words = words_per_code(dim)
    stride = 2 * M0 + 1
    sign_plane, strong_plane = [], []
    for v in vectors:
        s, g = code_of(v, dim)
        sign_plane += s
        strong_plane += g
    layer0 = []
    for i in range(n):
        neighbours = sorted({(i + 1) % n, (i - 1) % n} - {i})
        layer0 += [len(neighbours)] + neighbours + [0xFFFFFFFF] * (stride - 1 - len(neighbours))
    upper = [[1] if n > 1 else []] + ([[0]] if n > 1 else []) + [[] for _ in range(n - 2)]
    alpha_bits = struct.unpack("<I", struct.pack("<f", 1.2))[0]
    out = bytearray(HEADER.pack(0x56495551, 1, dim, n, M, M0, 128, alpha_bits, 0, 1, dirty, 0, words))
    out += struct.pack(f"<{n * words}Q", *sign_plane)
    out += struct.pack(f"<{n * words}Q", *strong_plane)
    out += struct.pack(f"<{n * stride}I", *layer0)
    out += bytes(n)  # no tombstone
    out += struct.pack(f"<{n}Q", *ids)
    out += struct.pack(f"<{n}Q", *slots)
    out += bytes([1 if i < 2 else 0 for i in range(n)])
    out += struct.pack("<II", 1, n)
    for lst in upper:
        out += struct.pack(f"<H{len(lst)}I", len(lst), *lst)
    with open(path + ".quiver", "wb") as f:
        f.write(out)
    write_meta(path, n, dim)
    heap = 16 * n * words + 4 * n * stride + sum(24 + 4 * len(lst) for lst in upper)
    return QuiverPair(n, heap)


def write_meta(path, live_nodes, dim):
    """The binding record of the current ".quiver" to the current files."""
    with open(path + ".quiver", "rb") as f:
        index = f.read()
    vec_size = os.path.getsize(path + ".vec") if os.path.exists(path + ".vec") else 0
    record = b"QMET" + struct.pack("<IQQQQII", 1, os.path.getsize(path), vec_size, len(index), live_nodes, dim,
                                   zlib.crc32(index))
    assert len(record) == 48
    with open(path + ".quiver.meta", "wb") as f:
        f.write(record)


def read_header(path):
    """The header of "<path>.quiver" as a dict."""
    with open(path + ".quiver", "rb") as f:
        fields = HEADER.unpack(f.read(HEADER.size))
    names = ["magic", "version", "dim", "n", "m", "m0", "ef_construction", "alpha", "entry", "max_level", "dirty",
             "reserved", "words"]
    return dict(zip(names, fields))


def read_ids(path):
    """The external ids of "<path>.quiver" in internal order, with their
    tombstones."""
    with open(path + ".quiver", "rb") as f:
        data = f.read()
    h = read_header(path)
    n, words, stride = h["n"], h["words"], 2 * h["m0"] + 1
    at = HEADER.size + 16 * n * words + 4 * n * stride
    tombstones = list(data[at:at + n])
    ids = list(struct.unpack_from(f"<{n}Q", data, at + n))
    return ids, tombstones
