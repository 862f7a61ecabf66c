#include "cognitive/recall.hpp"

#include "cognitive/ranking.hpp"
#include "common/check.hpp"
#include "common/isolated_parallel.hpp"
#include "common/text_prefetch.hpp"
#include "filter/payload_filter.hpp"
#include "filter/stored_filter.hpp"
#include "index/text/text.hpp"

#include <oneapi/tbb/blocked_range.h>

#include <algorithm>
#include <array>

namespace zorvanedb {

void text_recall(const TextIndex& index, const SearchConfig& config, std::optional<std::string_view> query_text,
                 std::vector<RecallHit>& out) {
  if (!query_text || !config.enable_text_hybrid_search) return;
  TextScores keywords;
  TextScores bm25;
  index.score_keywords(*query_text, keywords);
  // A node's score: 0, plus its keyword score, plus its BM25 score, in that
  // order. Only the R best are kept while the matches stream past; without
  // keyword hits a node's score is its BM25 score, so the index may leave
  // out what cannot be among the R best.
  const uint64_t r = effective_recall_size(config);
  if (keywords.empty()) {
    index.score_bm25_top(*query_text, config.bm25_k1, config.bm25_b, r, bm25);
  } else {
    index.score_bm25(*query_text, config.bm25_k1, config.bm25_b, bm25);
  }
  TopKHeap best;
  // Both lists ascend by ordinal: one merged walk pairs them up.
  const std::span<const uint32_t> kw = keywords.matched();
  const std::span<const float> kw_score = keywords.scores();
  const std::span<const uint32_t> bm = bm25.matched();
  const std::span<const float> bm_score = bm25.scores();
  // Most matches of a broad query lose to the worst kept entry: that test
  // comes first, inline, as the heap would make it.
  const auto offer = [&](NodeId id, float score) {
    const std::vector<TopKHeap::Entry>& kept = best.entries();
    if (!kept.empty() && kept.size() >= r && !ranks_before(id, score, kept[0].id, kept[0].score)) return;
    best.push(id, score, r);
  };
  size_t i = 0;
  size_t j = 0;
  while (i < kw.size() || j < bm.size()) {
    if (j == bm.size() || (i < kw.size() && kw[i] < bm[j])) {
      offer(index.doc_id(kw[i]), 0.0f + kw_score[i]);
      ++i;
      continue;
    }
    float score = 0.0f;
    if (i < kw.size() && kw[i] == bm[j]) score += kw_score[i++];
    score += bm_score[j];
    offer(index.doc_id(bm[j]), score);
    ++j;
  }
  const bool had_hits = !out.empty();
  const std::vector<TopKHeap::Entry> ranked = std::move(best).into_sorted();
  out.reserve(out.size() + ranked.size());
  for (const TopKHeap::Entry& e : ranked) out.push_back({e.id, e.score});
  if (!had_hits) return;
  sort_by_rank(out);
  if (out.size() > r) out.resize(static_cast<size_t>(r));
}

void text_recall(const MemTableBase& store, const SearchConfig& config, std::optional<std::string_view> query_text,
                 std::vector<RecallHit>& out) {
  text_recall(store.text_index(), config, query_text, out);
}

void fuse_recall_rrf(FusedMap& fused, std::span<const RecallHit> vector_hits, std::span<const RecallHit> text_hits,
                     float text_boost) {
  fused.clear();
  if (text_hits.empty()) {
    for (const RecallHit& h : vector_hits) fused[h.id] = h.score;
    return;
  }
  const float weight = std::fmax(text_boost, 0.0f) * kRrfK;
  const auto rank_term = [](float numerator, size_t rank) {
    return numerator / ((static_cast<float>(rank) + kRrfK) + 1.0f);
  };
  if (vector_hits.empty()) {
    for (size_t i = 0; i < text_hits.size(); ++i) fused[text_hits[i].id] = rank_term(weight, i);
    return;
  }
  for (size_t r = 0; r < vector_hits.size(); ++r) fused[vector_hits[r].id] += rank_term(kRrfK, r);
  for (size_t i = 0; i < text_hits.size(); ++i) fused[text_hits[i].id] += rank_term(weight, i);
}

bool node_passes_filter(const MemTableBase& store, const PayloadFilter* filter, NodeId id) {
  if (id == 0) return false;
  if (filter == nullptr) return store.contains_node(id);
  return stored_payload_matches(store.payloads(), id, *filter);
}

std::pair<bool, NodeId> slot_passes_filter(const MemTableBase& store, const PayloadFilter* filter,
                                           uint64_t required_bits, uint64_t slot) {
  const std::span<const NodeId> slots = store.slot_to_id();
  if (slot >= slots.size()) return {false, 0};
  const NodeId id = slots[static_cast<size_t>(slot)];
  if (id == 0) return {false, 0};
  const std::span<const uint64_t> signatures = store.fast_tags();
  if (required_bits != 0 && slot < signatures.size() &&
      (required_bits & ~signatures[static_cast<size_t>(slot)]) != 0) {
    return {false, id};
  }
  if (filter == nullptr) return {store.contains_node(id), id};
  return {stored_payload_matches(store.payloads(), id, *filter), id};
}

void expect_payload_read(const MemTableBase& store, NodeId id, PayloadAhead stage) {
  if (stage == PayloadAhead::Far) {
    store.payloads().expect(id);
    store.payloads().prefetch_cached(id);
  } else if (const std::optional<std::string_view> text = store.payloads().raw_bytes(id)) {
    text_prefetch(*text);
  }
}

namespace {

// How far ahead of the entry tested FilterRecallHits fetches: the directory
// entry and cache slot kFar entries on, the text kNear entries on (its
// directory entry at hand by then).
constexpr int kFar = 16;
constexpr int kNear = 8;
// Payload texts a piece of collection's parallel parse takes at least.
constexpr size_t kParseGrain = 256;
// Parsed values collection offers to the cache under one hold of its locks.
constexpr size_t kAdoptRun = 256;

FusedMap::const_iterator advanced(FusedMap::const_iterator it, FusedMap::const_iterator end, int n) {
  for (; n > 0 && it != end; --n) ++it;
  return it;
}

}  // namespace

FilterRecallHits::FilterRecallHits(const FusedMap& fused, const SearchConfig& config, const MemTableBase& store,
                                   FusedVerdict verdict)
    : it_(fused.begin()), end_(fused.end()), config_(config), store_(store),
      passed_(verdict == FusedVerdict::Passed), far_(end_), near_(end_) {
  // Fetching ahead pays only for tests that read payloads.
  if (config.payload_filter != nullptr && config.payload_filter->admission == nullptr) {
    near_ = advanced(it_, end_, kNear);
    far_ = advanced(near_, end_, kFar - kNear);
    // A known verdict reads no text here: only the lookups are fetched for.
    if (passed_) near_ = end_;
  }
}

void FilterRecallHits::fetch_ahead() {
  if (far_ != end_) expect_payload_read(store_, (far_++)->first, PayloadAhead::Far);
  if (near_ != end_) expect_payload_read(store_, (near_++)->first, PayloadAhead::Near);
}

std::optional<FilterRecallHits::Passed> FilterRecallHits::next() {
  for (; it_ != end_; ++it_) {
    fetch_ahead();
    const auto [id, score] = *it_;
    if (!(score >= config_.min_score)) continue;
    if (config_.payload_filter == nullptr) {
      if (!store_.contains_node(id)) continue;
      ++it_;
      return Passed{{id, score}, nullptr, {}};
    }
    if (const std::optional<bool> decided = admission_verdict(*config_.payload_filter, store_.payloads(), id)) {
      if (!*decided) continue;
      ++it_;
      return Passed{{id, score}, nullptr, {}};
    }
    // A cached value comes along; a payload tested over its text is built
    // only if it is among the hits collected.
    std::optional<PayloadPeek> peek = store_.payloads().peek(id);
    if (!peek) continue;
    // A verdict already known needs only the lookup above.
    if (!passed_ && (peek->value ? !config_.payload_filter->matches(*peek->value)
                                 : !config_.payload_filter->matches_text(peek->text))) {
      continue;
    }
    ++it_;
    return Passed{{id, score}, std::move(peek->value), peek->text};
  }
  return std::nullopt;
}

namespace {

template <class Hit>
void collect_recall_hits(const MemTableBase& store, const SearchConfig& config, const FusedMap& fused,
                         std::vector<Hit>& out, uint64_t max_hits, FusedVerdict verdict) {
  std::vector<FilterRecallHits::Passed> kept;
  FilterRecallHits filter(fused, config, store, verdict);
  while (std::optional<FilterRecallHits::Passed> p = filter.next()) kept.push_back(std::move(*p));
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return ranks_before(a.hit.id, a.hit.score, b.hit.id, b.hit.score);
  });
  const uint64_t limit = std::min({effective_recall_size(config), effective_rerank_size(config),
                                   static_cast<uint64_t>(kept.size())});
  const size_t first = out.size();
  const PayloadStore& payloads = store.payloads();
  // A payload the filter read over its text was looked up and counted
  // then: it is built from that text and cached as get() would
  // (get_peeked), not looked up a second time. Its parse counts and changes
  // nothing, so the texts of a round are parsed first, spread over the task
  // arena's threads; the values are then offered to the cache in rank
  // order, as get_peeked offers them. A round takes the entries that
  // give the hits still wanted when each gives one (every stored text
  // parses); one that gives none sends the walk on for more.
  std::vector<PayloadRef> parsed;
  std::array<NodeId, kAdoptRun> run_ids;
  std::array<PayloadRef, kAdoptRun> run_values;
  size_t i = 0;
  while (i < limit && out.size() - first < max_hits) {
    const size_t begin = i;
    const size_t end =
        begin + static_cast<size_t>(std::min<uint64_t>(limit - begin, max_hits - (out.size() - first)));
    parsed.assign(end - begin, nullptr);
    isolated_parallel_for(oneapi::tbb::blocked_range<size_t>(begin, end, kParseGrain),
                          [&](const oneapi::tbb::blocked_range<size_t>& r) {
                            for (size_t j = r.begin(); j < r.end(); ++j) {
                              // The texts were read by the tests long
                              // before: fetched again a few ahead.
                              if (j + kNear < r.end()) text_prefetch(kept[j + kNear].text);
                              const FilterRecallHits::Passed& p = kept[j];
                              if (!p.payload && p.text.data() != nullptr) {
                                parsed[j - begin] = PayloadStore::parse_peeked(p.text);
                              }
                            }
                          });
    // The parsed values go to the cache in runs (adopt_peeked_many: the
    // same inserts in the same order), each offered before the next read
    // of the cache (a get) and at the end; a hit takes its value at once.
    size_t run = 0;
    const auto offer_run = [&] {
      payloads.adopt_peeked_many(std::span<const NodeId>(run_ids.data(), run),
                                 std::span<PayloadRef>(run_values.data(), run));
      run = 0;
    };
    for (; i < end; ++i) {
      const FilterRecallHits::Passed& p = kept[i];
      PayloadRef payload;
      if (p.payload) {
        payload = p.payload;
      } else if (p.text.data() != nullptr) {
        payload = std::move(parsed[i - begin]);
        if (payload == nullptr) continue;
        if (run == kAdoptRun) offer_run();
        run_ids[run] = p.hit.id;
        run_values[run] = payload;
        ++run;
      } else {
        offer_run();
        payload = payloads.get(p.hit.id);
      }
      if (payload == nullptr) continue;
      append_hit(out, p.hit.id, p.hit.score, std::move(payload));
    }
    offer_run();
  }
}

template <class Hit>
void collect_ranked_hits(const MemTableBase& store, const SearchConfig& config, std::span<const RecallHit> ranked,
                         std::vector<Hit>& out, uint64_t max_hits) {
  ZV_CHECK(config.payload_filter == nullptr, "ranked candidate collection given a payload filter");
  // The map road keeps every entry that passes, ranks them and reads the
  // payloads of the first min(R, K) in order until `max_hits` are out; the
  // entries already come in that order, so the walk stops where it would.
  // The payloads it would read next, one get() after another (up to
  // kRun at a time), are read as one get_many run: the same reads, counts
  // and recency, under one hold of the cache's slot lock and one draw of
  // recency tickets instead of one per hit. Only a payload that cannot be
  // read, which leaves a hit short, sends the walk on for more.
  constexpr size_t kRun = 16;
  const uint64_t limit = std::min(effective_recall_size(config), effective_rerank_size(config));
  const size_t first = out.size();
  uint64_t passed = 0;
  size_t next = 0;
  std::array<const RecallHit*, kRun> run;
  std::array<NodeId, kRun> ids;
  // Room for every hit it can add, so the list grows once.
  out.reserve(first + static_cast<size_t>(std::min<uint64_t>({limit, max_hits, ranked.size()})));
  while (passed < limit && out.size() - first < max_hits && next < ranked.size()) {
    const uint64_t want = std::min<uint64_t>({limit - passed, max_hits - (out.size() - first), kRun});
    size_t count = 0;
    for (; next < ranked.size() && count < want; ++next) {
      const RecallHit& h = ranked[next];
      if (!(h.score >= config.min_score) || !store.contains_node(h.id)) continue;
      run[count] = &h;
      ids[count] = h.id;
      ++count;
    }
    if (count == 0) break;
    passed += count;
    std::array<PayloadRef, kRun> payloads;
    store.payloads().get_many(std::span<const NodeId>(ids.data(), count),
                              std::span<PayloadRef>(payloads.data(), count));
    for (size_t i = 0; i < count; ++i) {
      if (payloads[i] == nullptr) continue;
      append_hit(out, run[i]->id, run[i]->score, std::move(payloads[i]));
    }
  }
}

}  // namespace

void collect_recall_candidates(const MemTableBase& store, const SearchConfig& config, const FusedMap& fused,
                               std::vector<SearchHit>& out, uint64_t max_hits, FusedVerdict verdict) {
  collect_recall_hits(store, config, fused, out, max_hits, verdict);
}

void collect_recall_candidates(const MemTableBase& store, const SearchConfig& config, const FusedMap& fused,
                               std::vector<SharedHit>& out, uint64_t max_hits, FusedVerdict verdict) {
  collect_recall_hits(store, config, fused, out, max_hits, verdict);
}

bool ranked_and_distinct(std::span<const RecallHit> hits) {
  for (size_t i = 1; i < hits.size(); ++i) {
    if (!hit_ranks_before(hits[i - 1], hits[i])) return false;
  }
  if (hits.size() < 2) return true;
  std::vector<NodeId> ids(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) ids[i] = hits[i].id;
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

void collect_ranked_candidates(const MemTableBase& store, const SearchConfig& config,
                               std::span<const RecallHit> ranked, std::vector<SearchHit>& out, uint64_t max_hits) {
  collect_ranked_hits(store, config, ranked, out, max_hits);
}

void collect_ranked_candidates(const MemTableBase& store, const SearchConfig& config,
                               std::span<const RecallHit> ranked, std::vector<SharedHit>& out, uint64_t max_hits) {
  collect_ranked_hits(store, config, ranked, out, max_hits);
}

}  // namespace zorvanedb
