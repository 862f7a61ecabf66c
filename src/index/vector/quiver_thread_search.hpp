// A whole QuIVer candidate search with the calling thread's scratch: encode
// is the caller's; this runs the greedy descent from the entry point through
// every upper layer, then the layer-0 walk (QuiverIndex::walk_layer0) from
// where it ended. The result is in ascending bq_distance; empty for an empty
// index.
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

}  // namespace zorvanedb
