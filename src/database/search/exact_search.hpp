// search_exact_scan: the exact top-k scan behind the exact-search method.
//
// Every slot [0, n) of the store (free slots included; they are skipped) is
// scored against the query on the calling thread's task arena (the global
// pool from an ordinary thread): f32 by cosine_similarity, f16 by cosine of
// the exactly widened values, u64 by Hamming similarity (exact_similarity.hpp).
// f32 and f16 scores that are NaN or infinite are skipped; u64 scores have
// no such test. Each piece of the split range keeps its k best (a sorted
// SmallTopK for k up to kSmallTopK, a TopKHeap above); joined pieces merge
// into one. The result is the k best hits by (score descending under the
// total order, so -0.0 ranks below +0.0; id ascending), whatever the split,
// in no promised order (best first for a small k). Callers order it
// (sort_by_rank) and attach payloads.
//
// search_exact_scan_at_least: the same scan, split and order, keeping the
// scores with score >= min_score instead of the finite ones (NaN never;
// an infinity as that comparison says; u64 scores too): the admission of
// the search pipeline's exact vector recall.
//
// Errors: none. Threading: the caller holds the store's read lock for the
// whole scan; the parallel work runs through isolated_parallel_reduce, so a
// waiting thread never takes up unrelated work (another search, a task that
// wants the store lock) while that lock is held, the calling thread runs
// pieces itself (the scan ends even when every pool worker is blocked, in a
// batch's hooks say), and a cancelled enclosing task never truncates it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cognitive/ranking.hpp"
#include "storage/memtable/memtable.hpp"

namespace zorvanedb {

template <typename T>
std::vector<TopKHeap::Entry> search_exact_scan(const MemTable<T>& store, std::span<const T> query, uint64_t k,
                                               uint64_t n);

template <typename T>
std::vector<TopKHeap::Entry> search_exact_scan_at_least(const MemTable<T>& store, std::span<const T> query,
                                                        uint64_t k, uint64_t n, float min_score);

}  // namespace zorvanedb
