// A whole QuIVer candidate search with the calling thread's scratch: encode
// is the caller's; this runs the greedy descent from the entry point through
// every upper layer, then the layer-0 walk (QuiverIndex::walk_layer0) from
// where it ended. The result is in ascending bq_distance; empty for an empty
// index.
//
// quiver_search_candidate_set is the same search without the ranking: the
// same candidates, each with its walk distance (two-plane Hamming, not
// bq_distance), in no defined order. The ranking costs a rescoring and a
// sort of every result, which a caller that scores every candidate again
// and orders them under a total order of its own does not need.
// quiver_walk_layer0_set is that form of QuiverIndex::walk_layer0 (entry
// and scratch the caller's; it leaves the scratch as walk_layer0 does).
//
// Threading: each thread owns one QuiverSearchScratch, made on first use and
// grown (never shrunk) to the index size. It is borrowed for one call;
// re-entering from the same thread while a search holds it is a programming
// error that stops the process.
#pragma once

#include <cstdint>
#include <vector>

#include "index/vector/quiver.hpp"

namespace zorvanedb {

std::vector<QuiverCandidate> quiver_search_candidates(const QuiverIndex& index, const BqQueryCode& query,
                                                      uint64_t ef);
std::vector<QuiverCandidate> quiver_search_candidate_set(const QuiverIndex& index, const BqQueryCode& query,
                                                         uint64_t ef);
std::vector<QuiverCandidate> quiver_walk_layer0_set(const QuiverIndex& index, const BqQueryCode& query, uint32_t entry,
                                                    uint64_t ef, QuiverSearchScratch& scratch);

}  // namespace zorvanedb
