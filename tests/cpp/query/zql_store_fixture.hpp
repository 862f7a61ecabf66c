// Small f32 stores for the ZQL case files, read from a JSON-lines fixture
// beside the case file. One JSON object per line (blank lines and lines
// starting with "#" are skipped):
//
//   {"dim": 4}                                   store settings; first line
//   {"node": 7, "payload": {...}, "vector": [..]}  one node (vector optional)
//   {"nodes": {"from": 1, "to": 1000, "payload": {...}, "cycle": {"k": [..]}}}
//       a run of nodes with one payload; each "cycle" field takes the
//       values in turn ((id - from) modulo the list's length)
//   {"edge": [1, 2, "knows"], "weight": 0.5}      weight optional (1.0)
//   {"index": "hash", "field": "a"}               hash, ordered, bitmap,
//       ngram, unique; composite and unique_composite take "fields"
//   {"quiver": true}                              builds the vector index
//
// A node without "vector" gets (id mod 5, 1, 0.5, id mod 3, ...) cut or
// padded with 0.25 to the dimension. The store is built nodes first, then
// edges, then indexes, then the vector index. With an order seed other than
// 0 the nodes, the edges and the index builds are each shuffled: the
// content is the same, only the build order differs.
//
// A malformed fixture throws std::runtime_error naming file and line.
#pragma once

#include "storage/memtable/memtable.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace zorvanedb::zql::testing {

std::unique_ptr<MemTable<float>> load_store_fixture(const std::string& path, uint64_t order_seed = 0);

}  // namespace zorvanedb::zql::testing
