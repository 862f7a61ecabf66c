// Recall, fusion and candidate filtering: the recall side of the search
// pipeline, and the admission tests every search uses.
//
// - `text_recall`: keyword matches plus BM25 scores of the query text, summed
//   per node, ranked and cut to the effective recall size R (selected while
//   the matches stream past: a query matching most documents builds no map).
// - `fuse_recall_rrf`: reciprocal-rank fusion (k = 60) of the vector and
//   text recall lists into the fused map; without text hits the vector
//   scores pass through unchanged.
// - `collect_recall_candidates` (through `FilterRecallHits`): the fused
//   entries that reach `min_score` and pass the payload filter (or, without
//   one, are live), ranked, cut to min(R, K), with copies of their payloads;
//   `collect_ranked_candidates` the same straight from a ranked vector list
//   when nothing else was fused and no filter applies.
// - `node_passes_filter` / `slot_passes_filter`: admission by node id and
//   by slot; the slot test rejects on the slot's payload signature word
//   before it reads any payload.
//
// Contract: nothing here fails; a payload that cannot be read counts as
// absent. Every list is in the ranking order (ranking.hpp). The fused map
// is keyed with NodeIdHash, text scores are summed in dense per-document
// arrays (TextScores) and every output is sorted, so no output depends on
// hash order. Sizes R and K may be 2^64 - 1: no container is sized from them
// (text recall keeps its R best in a heap that grows with what it keeps).
//
// Threading: callers hold the store's read lock. The admission tests run
// concurrently on pool threads (the payload cache locks itself). Candidate
// collection parses the payload texts it keeps on the calling thread's task
// arena (isolated_parallel.hpp); every cache read and insert stays on the
// calling thread.
#pragma once

#include "cognitive/search_config.hpp"
#include "cognitive/search_hit.hpp"
#include "common/hash_map.hpp"
#include "common/id_hash.hpp"
#include "storage/memtable/memtable.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvanedb {

class PayloadFilter;
class TextIndex;

// Node id -> fused score of one search.
using FusedMap = HashMap<NodeId, float, NodeIdHash>;

// The reciprocal-rank constant: a hit of 0-based rank r weighs 60/(r + 61).
inline constexpr float kRrfK = 60.0f;

// Fills `out` (left untouched without a query text or with text search
// off) with the text hits of `index`, ranked and cut to R. `min_score` and
// the payload filter do not apply here.
void text_recall(const TextIndex& index, const SearchConfig& config, std::optional<std::string_view> query_text,
                 std::vector<RecallHit>& out);
// The same over the store's text index (as the store holds it: a handle
// that has not loaded its saved index searches the empty one).
void text_recall(const MemTableBase& store, const SearchConfig& config, std::optional<std::string_view> query_text,
                 std::vector<RecallHit>& out);

// Replaces the map's contents by the fused scores (its capacity stays).
void fuse_recall_rrf(FusedMap& fused, std::span<const RecallHit> vector_hits, std::span<const RecallHit> text_hits,
                     float text_boost);

// Admission of a node id: never id 0; with a filter, a readable payload the
// filter matches; without one, a live node.
bool node_passes_filter(const MemTableBase& store, const PayloadFilter* filter, NodeId id);

// Admission of a slot: (admitted, the id at the slot or 0). A slot whose
// signature word lacks one of `required_bits` is refused without a payload
// read; a slot past the signature array skips that test.
std::pair<bool, NodeId> slot_passes_filter(const MemTableBase& store, const PayloadFilter* filter,
                                           uint64_t required_bits, uint64_t slot);

// Fetch hints for a payload read a few reads ahead, in two stages (only
// fetches: nothing is counted or changed): Far starts fetching the node's
// directory entry and cache slot; Near, a few reads later, finds that entry
// and starts fetching the stored text.
enum class PayloadAhead { Far, Near };
void expect_payload_read(const MemTableBase& store, NodeId id, PayloadAhead stage);

// What a search knows of its fused entries and its payload filter: nothing
// (Untested), or that every entry passed that very filter under the store
// read lock still held (Passed: each came from the filtered vector recall
// alone, whose admission tests read the same payloads).
enum class FusedVerdict { Untested, Passed };

// The fused entries that pass `min_score` and the filter, one at a time, in
// the map's own (meaningless) order. With a filter a cached payload read
// for the test comes along, and so does the stored text a payload was
// tested over, so collection need not look either up again; a node the
// filter's admission decided brings neither.
// With FusedVerdict::Passed the filter is not evaluated again, but every
// payload is still looked up (peek) exactly as the test would, in the same
// order: the cache's counters, meters and recency stay those of the test.
class FilterRecallHits {
 public:
  struct Passed {
    RecallHit hit;
    PayloadRef payload;     // set when a filter was tested on the cached value
    std::string_view text;  // the stored text a filter was tested on, when set
  };
  FilterRecallHits(const FusedMap& fused, const SearchConfig& config, const MemTableBase& store,
                   FusedVerdict verdict = FusedVerdict::Untested);
  std::optional<Passed> next();

 private:
  // Starts fetching, a few entries ahead of it_, what their payload tests
  // read at random (only fetches: nothing counted or changed).
  void fetch_ahead();

  FusedMap::const_iterator it_;
  FusedMap::const_iterator end_;
  const SearchConfig& config_;
  const MemTableBase& store_;
  // The filter's verdict on every entry is known (passed): only the lookup
  // of each payload remains.
  bool passed_;
  // The entries a few places ahead of it_ whose reads are fetched next (end_
  // when the filter's test reads no payload).
  FusedMap::const_iterator far_;
  FusedMap::const_iterator near_;
};

// Appends the ranked, filtered candidates, at most min(R, K), each with a
// copy of its payload; a candidate without one is skipped and nothing takes
// its place. A payload the filter already looked up is not looked up again
// (one it tested over its text is built from that text and cached, as get()
// would have done), so the cache counts one lookup per candidate tested.
// With `max_hits`, collection stops once that many hits are out (the
// payloads of the rest are never copied). `verdict` as for FilterRecallHits:
// Passed is a promise of the caller, and gives the same hits, reads and
// counts as Untested.
// The SharedHit form appends the same hits, each with a share of the
// payload value read instead of a copy: the same reads and counts.
void collect_recall_candidates(const MemTableBase& store, const SearchConfig& config, const FusedMap& fused,
                               std::vector<SearchHit>& out, uint64_t max_hits = UINT64_MAX,
                               FusedVerdict verdict = FusedVerdict::Untested);
void collect_recall_candidates(const MemTableBase& store, const SearchConfig& config, const FusedMap& fused,
                               std::vector<SharedHit>& out, uint64_t max_hits = UINT64_MAX,
                               FusedVerdict verdict = FusedVerdict::Untested);

// Whether `hits` can stand for the fused map a search would build from them
// alone: each entry ranks strictly before the next, and no id repeats.
bool ranked_and_distinct(std::span<const RecallHit> hits);

// collect_recall_candidates over the map holding exactly `ranked` (its
// scores as they are), without building the map: the same hits, payload
// reads in the same order and so the same cache counters. Preconditions:
// no payload filter, ranked_and_distinct(ranked). Only the hits it returns
// are tested for liveness and have their payloads read. A SharedHit form
// as for collect_recall_candidates.
void collect_ranked_candidates(const MemTableBase& store, const SearchConfig& config,
                               std::span<const RecallHit> ranked, std::vector<SearchHit>& out,
                               uint64_t max_hits = UINT64_MAX);
void collect_ranked_candidates(const MemTableBase& store, const SearchConfig& config,
                               std::span<const RecallHit> ranked, std::vector<SharedHit>& out,
                               uint64_t max_hits = UINT64_MAX);

}  // namespace zorvanedb
