#include "index/vector/vector_recall.hpp"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <type_traits>

#include "cognitive/ranking.hpp"
#include "cognitive/recall.hpp"
#include "index/isolated_reduce.hpp"
#include "common/check.hpp"
#include "common/isolated_parallel.hpp"
#include "common/log.hpp"
#include "common/saturating.hpp"
#include "common/text_prefetch.hpp"
#include "filter/payload_filter.hpp"
#include "filter/stored_filter.hpp"
#include "index/vector/bq_distance.hpp"
#include "index/vector/cosine.hpp"
#include "index/vector/exact_similarity.hpp"
#include "index/vector/quiver_heap.hpp"
#include "index/vector/quiver_thread_search.hpp"
#include "index/vector/rerank_order.hpp"
#include "index/scratch_borrow.hpp"

namespace zorvanedb {

uint64_t vector_recall_size(const VectorRecallOptions& options) {
  if (options.recall_k != 0) return std::max(options.recall_k, options.top_k);
  return std::max<uint64_t>(64, saturating_mul(8, options.top_k));
}

uint64_t vector_recall_width(uint64_t k, uint64_t n) { return std::min(saturating_mul(8, k), n); }

uint64_t vector_recall_candidate_cap(uint64_t k, uint64_t n) {
  return std::min(std::max(saturating_mul(8, k), saturating_mul(2, k)), n);
}

template <typename T>
std::optional<std::span<const T>> slot_vector_if_alive(const MemTable<T>& store, const PayloadFilter* filter,
                                                       uint64_t required_bits, uint64_t slot) {
  const auto [passes, id] = slot_passes_filter(store, filter, required_bits, slot);
  if (!passes) return std::nullopt;
  // Without a filter that test was the node-table lookup itself.
  if (filter != nullptr && !store.contains_node(id)) return std::nullopt;
  return store.vec_pool().slot(slot);
}

template <typename T>
bool copy_slot_vector_if_alive(const MemTable<T>& store, const PayloadFilter* filter, uint64_t required_bits,
                               uint64_t slot, std::vector<float>& out) {
  const std::optional<std::span<const T>> v = slot_vector_if_alive(store, filter, required_bits, slot);
  if (!v) return false;
  widen_to_f32(*v, out);
  return true;
}

namespace {

// ---- exact scan ---------------------------------------------------------------------

struct ScanHit {
  float score;
  uint64_t slot;
  NodeId id;
};

// Score descending, equal scores by ascending slot (scores are never NaN
// here). A function object, so that the heap and sort algorithms inline it.
struct ScanBefore {
  bool operator()(const ScanHit& a, const ScanHit& b) const {
    return a.score > b.score || (a.score == b.score && a.slot < b.slot);
  }
};
constexpr ScanBefore scan_before{};

// The k best hits under scan_before seen so far. A hit is appended when
// fewer than k were offered or it comes before `bound`, the k-th best at the
// last cut; once the list holds twice k (at least k + 64) it is cut back to
// its k best. A hit that cannot enter costs one inlined comparison, and the
// list always holds the k best of everything offered (maybe with others,
// which the caller's final selection drops): scan_before is a total order
// (slots are distinct), so the k best are the same set whatever the path.
class BestHits {
 public:
  // Inlined into the scan loops: most hits stop at the first test.
  [[gnu::always_inline]] void offer(uint64_t k, const ScanHit& hit) {
    if (k == 0 || (bounded_ && !scan_before(hit, bound_))) return;
    append(k, hit);
  }
  // Whether a hit of this score and slot would be appended (its node not
  // needed to tell).
  [[gnu::always_inline]] bool may_enter(uint64_t k, float score, uint64_t slot) const {
    return k != 0 && (!bounded_ || scan_before({score, slot, 0}, bound_));
  }
  std::vector<ScanHit>& list() { return list_; }

 private:
  static size_t cut_at(uint64_t k) {
    return static_cast<size_t>(std::max(saturating_mul(2, k), saturating_add(k, 64)));
  }
  void append(uint64_t k, const ScanHit& hit) {
    // Room for the list up to its first cut, in one allocation.
    if (list_.capacity() == 0) list_.reserve(std::min<size_t>(cut_at(k), 1024));
    list_.push_back(hit);
    if (list_.size() >= cut_at(k)) cut(k);
  }
  [[gnu::noinline]] void cut(uint64_t k) {
    const auto nth = list_.begin() + static_cast<ptrdiff_t>(k - 1);
    std::nth_element(list_.begin(), nth, list_.end(), scan_before);
    list_.resize(static_cast<size_t>(k));
    bound_ = list_.back();
    bounded_ = true;
  }

  std::vector<ScanHit> list_;
  ScanHit bound_{};
  bool bounded_ = false;
};

// The slots of a slab: slot s holds elements s*dim .. s*dim+dim-1 (the last
// may be shorter); the first full_rows() slots hold whole rows, back to back.
template <typename T>
struct SlabSlots {
  std::span<const T> slab;
  uint64_t dim;
  std::optional<std::span<const T>> operator()(uint64_t slot) const {
    const uint64_t start = slot * dim;
    return slab.subspan(static_cast<size_t>(start), static_cast<size_t>(std::min<uint64_t>(dim, slab.size() - start)));
  }
  uint64_t full_rows() const { return slab.size() / dim; }
};

// The payload tests of a run of slots fetch ahead what their reads touch
// at random: the directory entry and cache slot of the node kTestAheadFar
// slots on, the text of the one kTestAheadNear slots on (its directory
// entry at hand by then). Only fetches: nothing is counted or changed.
constexpr uint64_t kTestAheadFar = 16;
constexpr uint64_t kTestAheadNear = 8;

// Starts the fetches of `stage` for the payload test of `slot`, when that
// test will read a payload: a node is there, its signature word passes and
// no index admission decides it.
void expect_payload_test(const MemTableBase& store, const PayloadFilter& filter, uint64_t signature, uint64_t slot,
                         PayloadAhead stage) {
  if (filter.admission != nullptr) return;
  const std::span<const NodeId> slot_ids = store.slot_to_id();
  if (slot >= slot_ids.size()) return;
  const NodeId id = slot_ids[static_cast<size_t>(slot)];
  if (id == 0) return;
  const std::span<const uint64_t> words = store.fast_tags();
  if (signature != 0 && slot < words.size() && (signature & ~words[static_cast<size_t>(slot)]) != 0) return;
  expect_payload_read(store, id, stage);
}

// Slab rows scored per at_rows call.
constexpr uint64_t kSlabRowsChunk = 256;

// The leaf of the parallel scan: slots [begin, end) in ascending order.
// With `defer_payload` (a payload filter is present) only the slot's node,
// its signature word and an exact index admission (which reads no payload)
// are tested here and every scored slot is kept; the payload test waits for
// the ranking (see first_admitted). Otherwise a slot
// that holds a node is live (the store frees a deleted node's slot), a
// filter is tested here, and only the k best hits are kept.
template <typename T, class SlotVector>
void exact_scan_chunk(const MemTable<T>& store, const VectorRecallOptions& options, uint64_t signature, uint64_t k,
                      ExactScorer<T>& score_of, const SlotVector& vector_of_slot, uint64_t begin, uint64_t end,
                      bool defer_payload, BestHits& hits) {
  const std::span<const NodeId> slot_ids = store.slot_to_id();
  const std::span<const uint64_t> words = store.fast_tags();
  const bool test_payload = !defer_payload && options.payload_filter != nullptr;
  // An exact admission decides every node without a read or a count, as it
  // would in the ranking: a node it rules out is never kept, so the ranking
  // sorts and tests only admitted nodes (and never runs out of its budget,
  // after which the full pass would have read nothing either).
  const bool exact_admission = defer_payload && options.payload_filter != nullptr &&
                               options.payload_filter->admission != nullptr &&
                               options.payload_filter->admission->exact;
  // The slot's node when the scan admits it, else 0.
  auto admitted = [&](uint64_t slot) -> NodeId {
    if (test_payload) {
      // The slots are tested one after another, in order.
      if (slot + kTestAheadFar < end) {
        expect_payload_test(store, *options.payload_filter, signature, slot + kTestAheadFar, PayloadAhead::Far);
      }
      if (slot + kTestAheadNear < end) {
        expect_payload_test(store, *options.payload_filter, signature, slot + kTestAheadNear, PayloadAhead::Near);
      }
      const auto verdict = slot_passes_filter(store, options.payload_filter, signature, slot);
      return verdict.first ? verdict.second : 0;
    }
    if (slot >= slot_ids.size()) return 0;
    const NodeId id = slot_ids[static_cast<size_t>(slot)];
    if (id == 0) return 0;
    if (signature != 0 && slot < words.size() && (signature & ~words[static_cast<size_t>(slot)]) != 0) return 0;
    if (exact_admission && !*admission_verdict(*options.payload_filter, store.payloads(), id)) return 0;
    return id;
  };
  auto keep = [&](uint64_t slot, NodeId id, float score) {
    if (!(score >= options.min_score)) return;
    if (defer_payload) {
      hits.list().push_back({score, slot, id});
    } else {
      hits.offer(k, {score, slot, id});
    }
  };
  if constexpr (std::is_same_v<SlotVector, SlabSlots<float>>) {
    // When every slot that holds a node is offered (no filter, or one whose
    // test waits for the ranking and that rules out no slot here: no
    // signature word, no exact admission), the rows of a slab are scored
    // straight from memory, several side by side, and offered in slot order,
    // as below. A free slot's row is scored too (as cheap as skipping it)
    // and its score dropped.
    const uint64_t dim = vector_of_slot.dim;
    const uint64_t stop = std::min(end, vector_of_slot.full_rows());
    const bool every_node = options.payload_filter == nullptr || (defer_payload && signature == 0 && !exact_admission);
    if (every_node && begin < stop && score_of.scores_rows(dim, begin, stop - begin)) {
      float scores[kSlabRowsChunk];
      for (uint64_t at = begin; at < stop; at += kSlabRowsChunk) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kSlabRowsChunk, stop - at));
        score_of.at_rows(vector_of_slot.slab.data() + at * dim, at, n, scores);
        // A score below the floor or the kept hits' bound is dropped before
        // its slot's node is read (the same hits are kept either way).
        for (size_t j = 0; j < n; ++j) {
          if (!(scores[j] >= options.min_score)) continue;
          if (defer_payload) {
            if (const NodeId id = admitted(at + j); id != 0) hits.list().push_back({scores[j], at + j, id});
            continue;
          }
          if (!hits.may_enter(k, scores[j], at + j)) continue;
          const NodeId id = admitted(at + j);
          if (id != 0) hits.offer(k, {scores[j], at + j, id});
        }
      }
      begin = stop;
    }
  }
  score_slots(score_of, begin, end, admitted, vector_of_slot, keep);
}

// The reduction body of the parallel scan: one hit list per piece, joined
// in slot order.
template <typename T, class SlotVector>
class ScanBody {
 public:
  ScanBody(const MemTable<T>& store, const VectorRecallOptions& options, uint64_t signature, uint64_t k,
           std::span<const T> query, std::span<const float> norms, const SlotVector& vector_of_slot,
           bool defer_payload)
      : store_(store), options_(options), signature_(signature), k_(k), vector_of_slot_(vector_of_slot),
        score_of_(query, norms), defer_payload_(defer_payload) {}
  ScanBody(ScanBody& other, oneapi::tbb::split)
      : store_(other.store_), options_(other.options_), signature_(other.signature_), k_(other.k_),
        vector_of_slot_(other.vector_of_slot_), score_of_(other.score_of_), defer_payload_(other.defer_payload_) {}

  // A deferred list keeps every scored slot: the filter decides later which
  // k of them stay.
  void operator()(const oneapi::tbb::blocked_range<uint64_t>& r) {
    exact_scan_chunk(store_, options_, signature_, k_, score_of_, vector_of_slot_, r.begin(), r.end(),
                     defer_payload_, hits_);
  }
  void join(ScanBody& right) {
    if (defer_payload_) {
      hits_.list().insert(hits_.list().end(), right.hits_.list().begin(), right.hits_.list().end());
    } else {
      for (const ScanHit& h : right.hits_.list()) hits_.offer(k_, h);
    }
  }
  std::vector<ScanHit>& hits() { return hits_.list(); }

 private:
  const MemTable<T>& store_;
  const VectorRecallOptions& options_;
  uint64_t signature_;
  uint64_t k_;
  const SlotVector& vector_of_slot_;
  ExactScorer<T> score_of_;
  bool defer_payload_;
  BestHits hits_;
};

// Payload reads the ranked path may make before the full pass is cheaper.
constexpr uint64_t kRankedReadBudget = 16384;

// Payload reads of the ranking made under one hold of the cache's slot
// lock (peek_each_borrowed takes a few hundred at most).
constexpr size_t kRankedReadRun = 256;
// Payloads a piece of the verdicts' parallel evaluation takes at least.
constexpr size_t kVerdictGrain = 1024;

// Tests the ranked slots `ranked` against the filter in that order
// until `out` holds k hits, appending each that passes: the hits, and the
// payload reads in their order, of slot_passes_filter called slot by slot.
// The filter's verdict on a payload does not depend on where a read finds
// it (the cached value or the stored text, PayloadFilter::matches_text)
// and the evaluation counts and changes nothing, so the verdicts come
// first, all at once over the stored texts on the task arena's threads,
// read without a count; the walk in rank order then finds where the k-th
// hit stops it, and the payloads of the slots it reached are read as the
// tests read them (a peek: counts, meters and recency as
// stored_payload_matches makes them), in order, on this thread.
template <typename T>
void test_in_rank_order(const MemTable<T>& store, const PayloadFilter& filter, uint64_t signature, uint64_t k,
                        std::span<const ScanHit> ranked, std::vector<SearchHit>& out) {
  const std::span<const NodeId> slot_ids = store.slot_to_id();
  const std::span<const uint64_t> words = store.fast_tags();
  const PayloadStore& payloads = store.payloads();
  // Each slot's verdict: kRefused, kAdmitted, or the payload read_ids[i] decides.
  constexpr size_t kRefused = SIZE_MAX;
  constexpr size_t kAdmitted = SIZE_MAX - 1;
  std::vector<size_t> verdict(ranked.size(), kRefused);
  std::vector<NodeId> read_ids;
  for (size_t j = 0; j < ranked.size(); ++j) {
    // slot_passes_filter up to its payload read.
    const uint64_t slot = ranked[j].slot;
    if (slot >= slot_ids.size()) continue;
    const NodeId id = slot_ids[static_cast<size_t>(slot)];
    if (id == 0) continue;
    if (signature != 0 && slot < words.size() && (signature & ~words[static_cast<size_t>(slot)]) != 0) continue;
    if (const std::optional<bool> decided = admission_verdict(filter, payloads, id)) {
      if (*decided) verdict[j] = kAdmitted;
      continue;
    }
    verdict[j] = read_ids.size();
    read_ids.push_back(id);
  }
  std::vector<uint8_t> passed(read_ids.size(), 0);
  isolated_parallel_for(oneapi::tbb::blocked_range<size_t>(0, read_ids.size(), kVerdictGrain),
                        [&](const oneapi::tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i < r.end(); ++i) {
                            // The directory entries and texts are fetched a few reads ahead.
                            if (i + kTestAheadFar < r.end()) payloads.expect(read_ids[i + kTestAheadFar]);
                            if (i + kTestAheadNear < r.end()) {
                              if (const std::optional<std::string_view> ahead =
                                      payloads.raw_bytes(read_ids[i + kTestAheadNear])) {
                                text_prefetch(*ahead);
                              }
                            }
                            // A node without a payload fails, as its peek finds nothing.
                            const std::optional<std::string_view> text = payloads.raw_bytes(read_ids[i]);
                            passed[i] = text && filter.matches_text(*text);
                          }
                        });
  size_t reached = 0;  // reads the walk reaches
  for (size_t j = 0; j < ranked.size() && out.size() < k; ++j) {
    const size_t v = verdict[j];
    if (v == kRefused) continue;
    if (v != kAdmitted) {
      reached = v + 1;
      if (passed[v] == 0) continue;
    }
    out.push_back({ranked[j].id, ranked[j].score, Json()});
  }
  PayloadCache::Borrow borrow;
  std::array<std::optional<PayloadBorrowedPeek>, kRankedReadRun> peeks;
  for (size_t at = 0; at < reached; at += kRankedReadRun) {
    const size_t n = std::min(kRankedReadRun, reached - at);
    payloads.peek_each_borrowed(std::span<const NodeId>(read_ids).subspan(at, n),
                                std::span<std::optional<PayloadBorrowedPeek>>(peeks.data(), n), borrow);
  }
}

// The filtered scan's ranking: the scored slots are taken best first, in
// batches (the first 2k, at least 256, then twice as many each round), and
// tested against the filter (slot_passes_filter, payload included) in rank
// order until k pass (test_in_rank_order): exactly the first k admitted
// slots in scan order. A filter that admits a fair share so reads a few
// thousand payloads instead of every one (parallel reads all queue on the
// payload cache's lock). When,
// after a batch, the rate seen so far says that reaching k would take more
// than kRankedReadBudget reads, nothing is returned and the caller makes the
// full pass instead.
template <typename T>
std::optional<std::vector<SearchHit>> first_admitted(const MemTable<T>& store, const PayloadFilter* filter,
                                                     uint64_t signature, uint64_t k, std::vector<ScanHit>& hits) {
  std::vector<SearchHit> out;
  uint64_t batch = std::max<uint64_t>(saturating_mul(2, k), 256);
  size_t done = 0;
  while (done < hits.size() && out.size() < k) {
    const size_t end = static_cast<size_t>(std::min<uint64_t>(hits.size(), saturating_add(done, batch)));
    const auto first = hits.begin() + static_cast<ptrdiff_t>(done);
    const auto last = hits.begin() + static_cast<ptrdiff_t>(end);
    if (end < hits.size()) std::nth_element(first, last, hits.end(), scan_before);
    std::sort(first, last, scan_before);
    test_in_rank_order(store, *filter, signature, k, std::span<const ScanHit>(hits).subspan(done, end - done), out);
    if (out.size() < k && end < hits.size()) {
      // Reads needed at the rate seen so far (as if the next read passed
      // when none has yet).
      const uint64_t needed = saturating_mul(end, k) / std::max<uint64_t>(out.size(), 1);
      if (needed > kRankedReadBudget) return std::nullopt;
    }
    done = end;
    batch = saturating_mul(2, batch);
  }
  return out;
}

// Scans slots [0, slots) with `vector_of_slot(slot) -> optional<span>`.
template <typename T, class SlotVector>
std::vector<SearchHit> scan_slots(const MemTable<T>& store, const VectorRecallOptions& options,
                                  std::span<const T> query, uint64_t slots, const SlotVector& vector_of_slot) {
  if (slots == 0) return {};
  const uint64_t k = vector_recall_size(options);
  const uint64_t signature = options.payload_filter != nullptr ? options.payload_filter->signature() : 0;
  const oneapi::tbb::blocked_range<uint64_t> range(0, slots, kExactScanGrain);
  const VecPool<T>& pool = store.vec_pool();
  const std::span<const float> norms = pool.norms_valid() ? pool.norms() : std::span<const float>();
  if (options.payload_filter != nullptr) {
    ScanBody<T, SlotVector> ranked(store, options, signature, k, query, norms, vector_of_slot, true);
    isolated_parallel_reduce(range, ranked);
    if (auto out = first_admitted(store, options.payload_filter, signature, k, ranked.hits())) return std::move(*out);
  }
  // Without a filter, or with one too selective for the ranked reads: every
  // slot's admission tested in the pieces, each piece keeping its best k.
  ScanBody<T, SlotVector> body(store, options, signature, k, query, norms, vector_of_slot, false);
  isolated_parallel_reduce(range, body);
  std::vector<ScanHit>& hits = body.hits();
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(k, hits.size()));
  // The k best, then in order (scan_before is a total order: the same hits
  // as a partial sort).
  const auto kept_end = hits.begin() + static_cast<ptrdiff_t>(keep);
  if (kept_end != hits.end()) std::nth_element(hits.begin(), kept_end, hits.end(), scan_before);
  std::sort(hits.begin(), kept_end, scan_before);
  std::vector<SearchHit> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back({hits[i].id, hits[i].score, Json()});
  return out;
}

// The exact scan over the store's current vectors (see the header).
template <typename T>
std::vector<SearchHit> exact_scan_store(const MemTable<T>& store, const VectorRecallOptions& options,
                                        std::span<const T> query) {
  const VecPool<T>& pool = store.vec_pool();
  if (pool.base() == nullptr || pool.base_count() == 0) {
    return exact_scan_parallel(store, options, query, pool.delta(), store.dim());
  }
  if (pool.flat_valid()) return exact_scan_parallel(store, options, query, pool.flat(), store.dim());
  return scan_slots(store, options, query, pool.slot_count(), [&](uint64_t slot) { return pool.slot(slot); });
}

// ---- QuIVer route ---------------------------------------------------------------------

// One considered candidate of the re-rank: its slot and node (0: skipped).
struct RerankEntry {
  uint64_t slot;
  NodeId id;
};

// The re-rank buffers of one thread, borrowed for one re-rank.
struct RerankScratch {
  std::vector<float> vector;
  std::vector<RerankEntry> entries;
  std::vector<std::pair<float, uint32_t>> scored;
  // The f32 rows scored in one call: where each lies, its kept norm, its
  // entry, then its score.
  std::vector<const float*> rows;
  std::vector<float> row_norms;
  std::vector<uint32_t> row_indices;
  std::vector<float> row_scores;
  std::vector<uint64_t> keys;
  // The scored pairs before the ranking, kept while liveness is unchecked.
  std::vector<std::pair<float, uint32_t>> unchecked;
  bool busy = false;
};

// The node of a re-rank entry whose liveness is left to the ranking (any
// value but 0, which marks a skipped entry).
constexpr NodeId kLivenessUnchecked = ~NodeId{0};

// Whether internal index i's slot still holds its node: the slot, known to
// be in range, names the entry's external id (never 0 for a stored node).
inline bool entry_slot_holds_node(const QuiverIndex& index, std::span<const NodeId> slot_ids, uint32_t i) {
  const NodeId id = index.external_ids[i];
  return id != 0 && slot_ids[static_cast<size_t>(index.slot_indices[i])] == id;
}

thread_local RerankScratch t_rerank;

// The re-rank of quiver_hits on the borrowed scratch. Its loops append to
// the scratch's lists; with the thread-local object named in them, each
// append looked its address up again through the module's thread-local
// lookup call. Here the scratch is a plain parameter, and noipa keeps the
// function from being inlined or cloned with that address folded back in.
template <typename T>
[[gnu::noipa]] std::vector<RecallHit> rerank_candidates(const MemTable<T>& store, const QuiverIndex& index,
                                                        const VectorRecallOptions& options,
                                                        std::span<const float> query, uint64_t k, uint64_t signature,
                                                        uint64_t cap, const std::vector<QuiverCandidate>& candidates,
                                                        RerankScratch& scratch);

// Steps 3 to 12 of the QuIVer route: the filtered, re-ranked hits, best first.
template <typename T>
std::vector<RecallHit> quiver_hits(const MemTable<T>& store, const QuiverIndex& index,
                                   const VectorRecallOptions& options, std::span<const float> query, uint64_t k,
                                   uint64_t signature) {
  if (index.empty()) return {};
  ZV_CHECK(query.size() == index.dim, "vector recall query length differs from the index dimension");
  const uint64_t n = index.size();
  const uint64_t width = vector_recall_width(k, n);
  const uint64_t cap = vector_recall_candidate_cap(k, n);
  // The walk returns at most its clamped width. When the cap takes them
  // all, their order decides nothing (every one is scored and `scored` is
  // ordered below under a total order), so the walk's own ranking is
  // skipped.
  const std::vector<QuiverCandidate> candidates =
      cap >= quiver_clamp_ef(width, n) ? quiver_search_candidate_set(index, encode_bq_query(query), width)
                                       : quiver_search_candidates(index, encode_bq_query(query), width);

  ScratchBorrow borrow(t_rerank.busy, "vector recall re-rank scratch re-entered");
  return rerank_candidates(store, index, options, query, k, signature, cap, candidates, t_rerank);
}

template <typename T>
[[gnu::noipa]] std::vector<RecallHit> rerank_candidates(const MemTable<T>& store, const QuiverIndex& index,
                                                        const VectorRecallOptions& options,
                                                        std::span<const float> query, uint64_t k, uint64_t signature,
                                                        uint64_t cap, const std::vector<QuiverCandidate>& candidates,
                                                        RerankScratch& scratch) {
  scratch.scored.clear();
  const bool with_norm = use_bq_distance_384(index.dim) && avx2_cosine_available();
  const float query_norm = with_norm ? squared_norm_384(query.data()) : 0.0f;
  // Elsewhere the kept norms of the pool turn each cosine into one product.
  const std::span<const float> norms =
      !with_norm && store.vec_pool().norms_valid() ? store.vec_pool().norms() : std::span<const float>();
  const float query_sum = norms.empty() ? 0.0f : squared_norm(query);
  const std::span<const NodeId> slot_ids = store.slot_to_id();
  const VecPool<T>& pool = store.vec_pool();
  const size_t considered = static_cast<size_t>(std::min<uint64_t>(cap, candidates.size()));

  // Whether the f32 vectors are scored in one batched kernel call (below):
  // from the kept norms, or at dimension 384 by the 384 kernel.
  const bool batched_384 = std::is_same_v<T, float> && with_norm;
  const bool batched = (std::is_same_v<T, float> && !with_norm && !norms.empty()) || batched_384;
  // The candidates lie anywhere in the index and in the pool, so the reads
  // are pipelined. First each entry's slot and node (node 0 for a
  // tombstoned entry), the index's arrays asked for a few entries ahead;
  // the slot's node and, for a batched row, its kept norm (both at random
  // in arrays far larger than the caches) are asked for as soon as the
  // slot is known, a whole pass before they are read.
  // One entry's work takes a few nanoseconds and a miss far longer: the
  // index arrays are asked for many entries ahead.
  constexpr size_t kIndexAhead = 32;
  // Without a filter, whether an entry's slot still holds its node (the
  // entry's id and the slot's, two more reads at random per candidate) is
  // asked only of the first K in rank order, as long as they all are live
  // (see below): a dead entry scored meanwhile changes nothing, since the
  // order is total and ranks the live ones alike with or without it.
  const bool defer_liveness = options.payload_filter == nullptr;
  std::vector<RerankEntry>& entries = scratch.entries;
  entries.resize(considered);
  for (size_t j = 0; j < considered; ++j) {
    if (j + kIndexAhead < considered) {
      const uint32_t a = candidates[j + kIndexAhead].index;
      __builtin_prefetch(&index.slot_indices[a]);
      if (!defer_liveness) __builtin_prefetch(&index.external_ids[a]);
      __builtin_prefetch(&index.tombstones[a]);
    }
    const uint32_t i = candidates[j].index;
    entries[j] = index.is_deleted(i)  ? RerankEntry{0, 0}
                 : defer_liveness     ? RerankEntry{index.slot_indices[i], kLivenessUnchecked}
                                      : RerankEntry{index.slot_indices[i], index.external_ids[i]};
    const uint64_t slot = entries[j].slot;
    if (entries[j].id != 0 && slot < slot_ids.size()) {
      if (!defer_liveness) __builtin_prefetch(&slot_ids[static_cast<size_t>(slot)]);
      if (batched && slot < norms.size()) __builtin_prefetch(&norms[static_cast<size_t>(slot)]);
    }
  }
  // Then the live entries. f32 vectors with kept norms wait for one
  // batched kernel call, which asks for each vector a few rows before it
  // scores it; the others are
  // scored on the spot. The order of `scored` does not matter: it is sorted
  // below under a total order.
  // Vectors scored on the spot are asked for a few entries ahead here.
  constexpr size_t kVectorAhead = 6;
  const size_t vector_bytes = std::min<size_t>(static_cast<size_t>(index.dim) * sizeof(T), 1024);
  auto prefetch_vector = [&](size_t j) {
    const uint64_t slot = entries[j].slot;
    if (entries[j].id == 0 || slot >= slot_ids.size()) return;
    if (const std::optional<std::span<const T>> v = pool.slot(slot)) {
      const char* p = reinterpret_cast<const char*>(v->data());
      for (size_t b = 0; b < vector_bytes; b += 64) __builtin_prefetch(p + b);
    }
  };
  std::vector<const float*>& rows = scratch.rows;
  std::vector<float>& row_norms = scratch.row_norms;
  std::vector<uint32_t>& row_indices = scratch.row_indices;
  rows.clear();
  row_norms.clear();
  row_indices.clear();
  for (size_t j = 0; !batched && j < considered && j < kVectorAhead; ++j) prefetch_vector(j);
  for (size_t j = 0; j < considered; ++j) {
    if (!batched && j + kVectorAhead < considered) prefetch_vector(j + kVectorAhead);
    const auto [slot, id] = entries[j];
    if (id == 0) continue;
    // An entry whose slot has since been given to another node is stale;
    // a slot that holds the entry's node says it is live, so only a filter
    // needs the payload (without one that test waits for the ranking).
    if (slot >= slot_ids.size() || (!defer_liveness && slot_ids[static_cast<size_t>(slot)] != id)) continue;
    const std::optional<std::span<const T>> v = options.payload_filter == nullptr
                                                    ? pool.slot(slot)
                                                    : slot_vector_if_alive(store, options.payload_filter, signature, slot);
    if (!v || v->size() != index.dim) continue;
    const uint32_t entry = static_cast<uint32_t>(candidates[j].index);
    if constexpr (std::is_same_v<T, float>) {
      if (batched_384) {
        rows.push_back(v->data());
        row_indices.push_back(entry);
        continue;
      }
      if (batched && slot < norms.size()) {
        rows.push_back(v->data());
        row_norms.push_back(norms[static_cast<size_t>(slot)]);
        row_indices.push_back(entry);
        continue;
      }
    }
    // f32 vectors are scored where they lie; the others widened first.
    std::span<const float> vector;
    if constexpr (std::is_same_v<T, float>) {
      vector = *v;
    } else {
      widen_to_f32(*v, scratch.vector);
      vector = scratch.vector;
    }
    float score;
    if (with_norm) {
      score = cosine_384_with_norm(query.data(), vector.data(), query_norm);
    } else if (slot < norms.size()) {
      score = cosine_from_parts(dot_product(query, vector), query_sum, norms[static_cast<size_t>(slot)]);
    } else {
      score = cosine_similarity(query, vector);
    }
    scratch.scored.push_back({score, entry});
  }
  if (!rows.empty()) {
    std::vector<float>& row_scores = scratch.row_scores;
    row_scores.resize(rows.size());
    if (batched_384) {
      cosines_384_with_norm(query.data(), query_norm, rows.data(), rows.size(), row_scores.data());
    } else {
      cosines_from_norms(query.data(), query.size(), query_sum, rows.data(), row_norms.data(), rows.size(), true,
                         row_scores.data());
    }
    for (size_t r = 0; r < rows.size(); ++r) scratch.scored.push_back({row_scores[r], row_indices[r]});
  }
  // Only the first K in order are read (see rerank_order.hpp).
  size_t keep = static_cast<size_t>(std::min<uint64_t>(k, scratch.scored.size()));
  if (defer_liveness) {
    // When the first K of every scored entry are live, they are the first
    // K of the live ones (and fewer than K scored are all of them). Else
    // the dead entries are dropped from the whole list and it is ranked
    // again, as if they had never been scored.
    scratch.unchecked.assign(scratch.scored.begin(), scratch.scored.end());
    rank_first(scratch.scored, keep, scratch.keys);
    for (size_t j = 0; j < keep; ++j) __builtin_prefetch(&index.external_ids[scratch.scored[j].second]);
    bool all_live = true;
    for (size_t j = 0; j < keep && all_live; ++j) {
      all_live = entry_slot_holds_node(index, slot_ids, scratch.scored[j].second);
    }
    if (!all_live) {
      scratch.scored.clear();
      for (const auto& pair : scratch.unchecked) {
        if (entry_slot_holds_node(index, slot_ids, pair.second)) scratch.scored.push_back(pair);
      }
      keep = static_cast<size_t>(std::min<uint64_t>(k, scratch.scored.size()));
      rank_first(scratch.scored, keep, scratch.keys);
    }
  } else {
    rank_first(scratch.scored, keep, scratch.keys);
  }
  std::vector<RecallHit> hits;
  hits.reserve(keep);
  for (size_t j = 0; j < keep; ++j) {
    const auto [score, i] = scratch.scored[j];
    const NodeId id = index.external_ids[i];
    // Without a filter the ranking's slot test already found the node live.
    if (score >= options.min_score &&
        (options.payload_filter == nullptr || node_passes_filter(store, options.payload_filter, id))) {
      hits.push_back({id, score});
    }
  }
  sort_by_rank(hits);
  return hits;
}

// The live slots a filter admits, estimated from kFilterSampleSlots slots
// spread evenly over the store (the signature word first, then the
// payload): the admitted share of the sampled live slots times the live
// node count. Deterministic for a given store and filter.
template <typename T>
uint64_t estimated_filter_matches(const MemTable<T>& store, const PayloadFilter* filter, uint64_t signature) {
  const std::span<const NodeId> slot_ids = store.slot_to_id();
  const uint64_t slots = slot_ids.size();
  if (slots == 0) return 0;
  const uint64_t samples = std::min<uint64_t>(slots, kFilterSampleSlots);
  uint64_t live = 0, admitted = 0;
  for (uint64_t j = 0; j < samples; ++j) {
    const uint64_t slot = j * slots / samples;
    if (slot_ids[static_cast<size_t>(slot)] == 0) continue;
    ++live;
    if (slot_passes_filter(store, filter, signature, slot).first) ++admitted;
  }
  if (live == 0) return 0;
  return saturating_mul(admitted, store.node_count()) / live;
}

template <typename T>
std::vector<float> query_as_f32(std::span<const T> query) {
  std::vector<float> out;
  widen_to_f32(query, out);
  return out;
}

void append_hits(const std::vector<SearchHit>& hits, std::vector<std::pair<NodeId, float>>& out) {
  for (const SearchHit& h : hits) out.emplace_back(h.id, h.score);
}

}  // namespace

template <typename T>
std::vector<SearchHit> exact_scan_parallel(const MemTable<T>& store, const VectorRecallOptions& options,
                                           std::span<const T> query, std::span<const T> slab, uint64_t dim) {
  if (slab.empty() || dim == 0) return {};
  const uint64_t slots = (slab.size() + dim - 1) / dim;
  return scan_slots(store, options, query, slots, SlabSlots<T>{slab, dim});
}

template <typename T>
bool vector_recall_scans_at_once(const MemTable<T>& store, const VectorRecallOptions& options) {
  const std::optional<QuiverIndex>& index = store.quiver_index();
  if (options.force_brute_force || !index || std::is_same_v<T, uint64_t>) return true;
  if (options.payload_filter == nullptr || index->empty()) return false;
  // The walk ignores the filter: of its C candidates about C x (share
  // admitted) pass. When that is below K it would come back short and
  // fall back anyway, and when fewer nodes pass than it would re-rank the
  // exact scan over them is the cheaper road: either way, scan at once.
  const uint64_t k = vector_recall_size(options);
  const uint64_t matches =
      estimated_filter_matches(store, options.payload_filter, options.payload_filter->signature());
  const uint64_t candidates = vector_recall_candidate_cap(k, index->size());
  const uint64_t live = store.node_count();
  if (!(matches < candidates || saturating_mul(matches, candidates) < saturating_mul(k, live))) return false;
  if (log::enabled(log::Level::Debug, log::kPipeline)) {
    log::emit(log::Level::Debug, log::kPipeline, kRecallFallbackMessage,
              {{"estimated", std::to_string(matches)}, {"candidates", std::to_string(candidates)}});
  }
  return true;
}

template <typename T>
void vector_recall(const MemTable<T>& store, const VectorRecallOptions& options,
                   std::optional<std::span<const T>> query, std::vector<std::pair<NodeId, float>>& out) {
  if (!query) return;
  if (vector_recall_scans_at_once(store, options)) {
    append_hits(exact_scan_store(store, options, *query), out);
    return;
  }
  const std::optional<QuiverIndex>& index = store.quiver_index();
  const uint64_t k = vector_recall_size(options);
  const uint64_t signature = options.payload_filter != nullptr ? options.payload_filter->signature() : 0;
  std::vector<RecallHit> hits;
  if constexpr (std::is_same_v<T, float>) {
    hits = quiver_hits(store, *index, options, *query, k, signature);
  } else {
    hits = quiver_hits(store, *index, options, std::span<const float>(query_as_f32(*query)), k, signature);
  }
  // Fewer filtered hits than K means the walk's candidates held too few
  // admitted nodes to be sure of the nearest ones; whatever the width, the
  // exact scan then answers, so a wider search never recalls less.
  if (options.payload_filter != nullptr && hits.size() < k) {
    if (log::enabled(log::Level::Debug, log::kPipeline)) {
      log::emit(log::Level::Debug, log::kPipeline, kRecallFallbackMessage,
                {{"returned", std::to_string(hits.size())}, {"requested", std::to_string(k)}});
    }
    append_hits(exact_scan_store(store, options, *query), out);
    return;
  }
  for (const RecallHit& h : hits) out.emplace_back(h.id, h.score);
}

#define ZV_INSTANTIATE_RECALL(T)                                                                                   \
  template void vector_recall<T>(const MemTable<T>&, const VectorRecallOptions&, std::optional<std::span<const T>>, \
                                 std::vector<std::pair<NodeId, float>>&);                                          \
  template bool vector_recall_scans_at_once<T>(const MemTable<T>&, const VectorRecallOptions&);                   \
  template std::vector<SearchHit> exact_scan_parallel<T>(const MemTable<T>&, const VectorRecallOptions&,           \
                                                         std::span<const T>, std::span<const T>, uint64_t);         \
  template bool copy_slot_vector_if_alive<T>(const MemTable<T>&, const PayloadFilter*, uint64_t, uint64_t,         \
                                             std::vector<float>&);                                                 \
  template std::optional<std::span<const T>> slot_vector_if_alive<T>(const MemTable<T>&, const PayloadFilter*,     \
                                                                     uint64_t, uint64_t);
ZV_INSTANTIATE_RECALL(float)
ZV_INSTANTIATE_RECALL(F16)
ZV_INSTANTIATE_RECALL(uint64_t)
#undef ZV_INSTANTIATE_RECALL

}  // namespace zorvanedb
