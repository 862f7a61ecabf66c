/*
 * Turns texts into postings that can be ranked, and undoes that when a node changes. Indexing
 * resolves tokens to term ordinals, appends to each term's list and records the same ordinals in a
 * forward entry; removal reads that entry back to lower the live counts, leaving dead postings for
 * compaction to drop. Queries see keywords and averages only as of the last rebuild, so a rebuild
 * must come before the first search. Scoring works on document ordinals, which are translated to
 * node ids at the end and stop being valid once the index changes. The public mutators start by
 * discarding the cached memory estimate.
 */
#include "index/text/text.hpp"

#include <absl/hash/hash.h>

#include <algorithm>
#include <cmath>

#include "index/text/text_bm25.hpp"
#include "index/text/text_build.hpp"
#include "index/text/text_memory.hpp"
#include "index/text/text_tokenize.hpp"

namespace zorvanedb {

// ---- documents ---------------------------------------------------------------

uint64_t TextIndex::id_hash(NodeId id) { return absl::HashOf(id); }

// The table is probed by hash and the candidate ordinal confirmed against doc_ids_, so two ids
// with the same hash are not mixed up. Callers read kNone as "no document".
uint32_t TextIndex::find_doc(NodeId id) const {
  return doc_table_.find(id_hash(id), [&](uint32_t ordinal) { return doc_ids_[ordinal] == id; });
}

// The per-ordinal arrays grow together and must keep equal lengths. The new ordinal starts without
// a length and with an empty forward range, because its end equals the current arena size.
uint32_t TextIndex::add_doc(NodeId id) {
  // kNone marks absence, so the highest ordinal handed out is kNone - 1.
  if (doc_ids_.size() >= kNone) throw std::bad_alloc();
  const uint32_t ordinal = static_cast<uint32_t>(doc_ids_.size());
  doc_ids_.push_back(id);
  doc_len_.push_back(kNoLength);
  doc_len_f_.push_back(0.0f);
  norms_.push_back(bm25_norm(0.0f, kCachedK1, kCachedB, avg_doc_length_));
  fwd_end_.push_back(fwd_.size());
  doc_table_.insert(id_hash(id), ordinal);
  ++live_docs_;
  return ordinal;
}

// A node that has only keywords still needs an ordinal, since keyword scores are summed per
// ordinal and retain finds nodes through doc_ids_.
uint32_t TextIndex::doc_for_keywords(NodeId id) {
  const uint32_t found = find_doc(id);
  return found != kNone ? found : add_doc(id);
}

// doc_length_count_ moves only when a length appears or disappears, so replacing one length by
// another leaves it alone. The float and the norm are refreshed with the length because scoring
// reads those, not doc_len_.
void TextIndex::set_length(uint32_t ordinal, std::optional<uint64_t> length) {
  const bool had = doc_len_[ordinal] != kNoLength;
  // This must look at the old marker before it is overwritten; otherwise the side map would keep
  // an entry for an ordinal that no longer uses it.
  if (doc_len_[ordinal] == kLongLength) long_lengths_.erase(ordinal);
  if (!had && length) ++doc_length_count_;
  if (had && !length) --doc_length_count_;
  if (!length) {
    doc_len_[ordinal] = kNoLength;
    doc_len_f_[ordinal] = 0.0f;
    norms_[ordinal] = bm25_norm(0.0f, kCachedK1, kCachedB, avg_doc_length_);
    return;
  }
  // The two highest 32-bit values are markers, so 4294967293 is the longest length stored in place
  // and 4294967294 already goes to the side map.
  if (*length >= kLongLength) {
    long_lengths_[ordinal] = *length;
    doc_len_[ordinal] = kLongLength;
  } else {
    doc_len_[ordinal] = static_cast<uint32_t>(*length);
  }
  doc_len_f_[ordinal] = static_cast<float>(*length);
  norms_[ordinal] = bm25_norm(doc_len_f_[ordinal], kCachedK1, kCachedB, avg_doc_length_);
}

std::optional<uint64_t> TextIndex::length_of(uint32_t ordinal) const {
  const uint32_t len = doc_len_[ordinal];
  if (len == kNoLength) return std::nullopt;
  if (len == kLongLength) return long_lengths_.at(ordinal);
  return len;
}

// Decodes one document's terms in ascending order: the first value is absolute, the others are
// gaps. Stored 5, 4, 291 yields terms 5, 9, 300. An entry begins where the previous ordinal's
// ends, so a dead ordinal must keep its fwd_end_ until compaction.
template <class F>
void TextIndex::for_each_forward(uint32_t ordinal, F&& f) const {
  const uint8_t* p = fwd_.data() + (ordinal == 0 ? 0 : fwd_end_[ordinal - 1]);
  const uint8_t* end = fwd_.data() + fwd_end_[ordinal];
  uint32_t term = 0;
  bool first = true;
  while (p < end) {
    const uint64_t gap = posting_bytes::read_varint(p);
    term = first ? static_cast<uint32_t>(gap) : term + static_cast<uint32_t>(gap);
    first = false;
    f(term);
  }
}

// Valid only for the ordinal add_doc has just created, as it moves the last end offset. The terms
// must be distinct and ascending, or the unsigned gaps would not decode to the same list.
void TextIndex::append_forward(const std::vector<uint32_t>& sorted_terms) {
  // A 32-bit value takes at most 5 bytes at 7 bits each. Growing by half avoids a reallocation per
  // document: with size 90, capacity 100 and 4 terms, 110 bytes may be needed, so 150 are
  // reserved. If the room suffices, the current capacity is requested and nothing changes.
  fwd_.reserve(fwd_.size() + 5 * sorted_terms.size() > fwd_.capacity()
                   ? std::max(fwd_.capacity() * 3 / 2, fwd_.size() + 5 * sorted_terms.size())
                   : fwd_.capacity());
  uint8_t buf[5];
  uint32_t previous = 0;
  for (size_t i = 0; i < sorted_terms.size(); ++i) {
    const uint32_t gap = i == 0 ? sorted_terms[0] : sorted_terms[i] - previous;
    previous = sorted_terms[i];
    const uint8_t* end = posting_bytes::write_varint(buf, gap);
    fwd_.insert(fwd_.end(), static_cast<const uint8_t*>(buf), end);
  }
  fwd_end_.back() = fwd_.size();
}

// Called when a term's last live document goes, so what remains in the list is dead. The count has
// to be read before clear() empties the list. The slot in postings_ stays, which keeps the other
// term ordinals valid.
void TextIndex::drop_term(uint32_t term) {
  stored_postings_ -= postings_[term].count();
  postings_[term].clear();
  terms_.remove(term);
}

// Live postings drop by the document's distinct terms, stored ones only by the lists that are
// emptied. For a document with 3 terms, one of them held by no other document and with a single
// posting, live falls by 3 and stored by 1, leaving 2 more dead postings.
void TextIndex::retire_text(uint32_t ordinal) {
  uint64_t terms = 0;
  for_each_forward(ordinal, [&](uint32_t term) {
    ++terms;
    if (--term_docs_[term] == 0) drop_term(term);
  });
  live_postings_ -= terms;
  set_length(ordinal, std::nullopt);
}

void TextIndex::kill_doc(uint32_t ordinal) {
  // The id is needed to find the table entry, so the erase comes before the id is zeroed.
  doc_table_.erase(id_hash(doc_ids_[ordinal]), ordinal);
  doc_ids_[ordinal] = 0;
  --live_docs_;
}

// ---- compaction ----------------------------------------------------------------

void TextIndex::compact_if_worthwhile() {
  // Dead entries must pass both a fixed floor and a third of the live ones, so small indexes are
  // not rewritten over and over. With 3000 live documents, 1024 dead do not trigger it, but 1025
  // do (3075 > 3000).
  const uint64_t dead_docs = doc_ids_.size() - live_docs_;
  const uint64_t dead_postings = stored_postings_ - live_postings_;
  if ((dead_docs > 1024 && dead_docs * 3 > live_docs_) || (dead_postings > 4096 && dead_postings * 3 > live_postings_)) {
    compact();
  }
}

// Rewrites the index without dead ordinals: live ones are renumbered densely, and postings whose
// ordinal maps to kNone are left out. Ids {7, 0, 9} give the remap {0, kNone, 1}. Document
// ordinals held by a caller are stale afterwards; term ordinals keep their values.
void TextIndex::compact() {
  if (live_docs_ == doc_ids_.size() && live_postings_ == stored_postings_) return;
  // Live ordinals keep their order, so every list stays ascending.
  std::vector<uint32_t> remap(doc_ids_.size(), kNone);
  PageArray<NodeId> ids;
  PageArray<uint32_t> lens;
  PageArray<float> lens_f;
  PageArray<float> norms;
  PageArray<uint64_t> ends;
  PageArray<uint8_t> fwd;
  HashMap<uint32_t, uint64_t> long_lengths;
  ids.reserve(live_docs_);
  lens.reserve(live_docs_);
  lens_f.reserve(live_docs_);
  norms.reserve(live_docs_);
  ends.reserve(live_docs_);
  fwd.reserve(fwd_.size());
  for (uint32_t o = 0; o < doc_ids_.size(); ++o) {
    if (doc_ids_[o] == 0) continue;
    const uint32_t n = static_cast<uint32_t>(ids.size());
    remap[o] = n;
    ids.push_back(doc_ids_[o]);
    lens.push_back(doc_len_[o]);
    lens_f.push_back(doc_len_f_[o]);
    norms.push_back(norms_[o]);
    if (doc_len_[o] == kLongLength) long_lengths.emplace(n, long_lengths_.at(o));
    const uint64_t begin = o == 0 ? 0 : fwd_end_[o - 1];
    // The forward bytes can be copied as they are because they hold term ordinals, which do not
    // change here. Only the end offsets are new.
    fwd.insert(fwd.end(), fwd_.begin() + static_cast<ptrdiff_t>(begin),
               fwd_.begin() + static_cast<ptrdiff_t>(fwd_end_[o]));
    ends.push_back(fwd.size());
  }
  PageArray<PostingList> lists(postings_.size());
  for (uint32_t t = 0; t < postings_.size(); ++t) {
    // The slot is left as an empty list rather than removed, so list t still belongs to term t.
    if (postings_[t].empty()) continue;
    PostingList& out = lists[t];
    out.reserve_more(postings_[t].byte_size());
    postings_[t].for_each([&](uint32_t o, uint64_t tf) {
      if (remap[o] != kNone) out.append(remap[o], tf);
    });
    out.shrink_to_fit();
  }
  OrdinalTable table;
  table.reserve(ids.size());
  // The table stores ordinals, so it has to be filled anew with the renumbered ones.
  for (uint32_t o = 0; o < ids.size(); ++o) table.insert(id_hash(ids[o]), o);
  fwd.shrink_to_fit();
  // Nothing above changed the index; from here on nothing throws.
  postings_ = std::move(lists);
  doc_ids_ = std::move(ids);
  doc_len_ = std::move(lens);
  doc_len_f_ = std::move(lens_f);
  norms_ = std::move(norms);
  fwd_end_ = std::move(ends);
  fwd_ = std::move(fwd);
  long_lengths_ = std::move(long_lengths);
  doc_table_ = std::move(table);
  // Only live postings were copied, so the two counters meet again.
  stored_postings_ = live_postings_;
}

// ---- changes -----------------------------------------------------------------

void TextIndex::index_keyword(NodeId id, std::string_view keyword) {
  estimate_.forget();
  if (id == 0) return;  // never a node
  std::string key = lower_text(keyword);
  doc_for_keywords(id);
  std::vector<std::string>& own = doc_keywords_[id];
  // Node keys are kept once, while the keyword's id list takes repeats: indexing "foo" twice for
  // node 5 gives keywords_["foo"] = {5, 5} but one entry in doc_keywords_[5]. The key is copied
  // here because the next line moves it away.
  if (std::find(own.begin(), own.end(), key) == own.end()) own.push_back(key);
  keywords_[std::move(key)].push_back(id);
}

// Tokenizing comes before any change to the documents, so a text without terms leaves the earlier
// one in place. Keywords survive a replacement because they are filed under the node id, not the
// ordinal.
bool TextIndex::index_text(NodeId id, std::string_view text) {
  estimate_.forget();
  if (id == 0) return false;
  const std::vector<std::string> terms = tokenize_text(text);
  if (terms.empty()) return false;
  // The node's earlier text goes first (its ordinal dies), keywords stay.
  const uint32_t old = find_doc(id);
  if (old != kNone) {
    retire_text(old);
    kill_doc(old);
  }
  const uint32_t ordinal = add_doc(id);
  // The length counts tokens with their repeats, not distinct terms.
  set_length(ordinal, terms.size());
  // Term ordinals of the tokens; sorted, their runs are the counts.
  std::vector<uint32_t> ordinals;
  ordinals.reserve(terms.size());
  for (const std::string& term : terms) {
    uint32_t t = terms_.find(term);
    if (t == TermDictionary::kNone) {
      t = terms_.add(term);
      // A new slot is added only when the dictionary hands out the next unused ordinal. A lower
      // one already has its slot, emptied by drop_term and with a live count of zero.
      if (t == postings_.size()) {
        postings_.emplace_back();
        term_docs_.push_back(0);
      }
    }
    ordinals.push_back(t);
  }
  std::sort(ordinals.begin(), ordinals.end());
  std::vector<uint32_t> distinct;
  distinct.reserve(ordinals.size());
  // Each run of equal ordinals becomes one posting. Tokens with ordinals 0, 1, 0 sort to 0, 0, 1,
  // giving frequency 2 for term 0, frequency 1 for term 1, and {0, 1} as the forward entry. The
  // appends keep the lists ascending because this document has the highest ordinal.
  for (size_t i = 0; i < ordinals.size();) {
    size_t j = i + 1;
    while (j < ordinals.size() && ordinals[j] == ordinals[i]) ++j;
    postings_[ordinals[i]].append(ordinal, j - i);
    ++term_docs_[ordinals[i]];
    distinct.push_back(ordinals[i]);
    i = j;
  }
  stored_postings_ += distinct.size();
  live_postings_ += distinct.size();
  append_forward(distinct);
  // Only a replacement leaves dead entries behind. This runs last because compaction may renumber
  // the ordinal used above.
  if (old != kNone) compact_if_worthwhile();
  return true;
}

bool TextIndex::remove_node(NodeId id) {
  estimate_.forget();
  const uint32_t ordinal = find_doc(id);
  if (ordinal == kNone) return false;
  retire_text(ordinal);
  if (const auto own = doc_keywords_.find(id); own != doc_keywords_.end()) {
    // The node's own key list names the id lists to visit, so the other keywords are not scanned.
    // std::erase takes out every repeat of the id, and a keyword left without ids is dropped.
    for (const std::string& key : own->second) {
      auto it = keywords_.find(key);
      if (it == keywords_.end()) continue;
      std::erase(it->second, id);
      if (it->second.empty()) keywords_.erase(it);
    }
    doc_keywords_.erase(own);
  }
  kill_doc(ordinal);
  compact_if_worthwhile();
  return true;
}

bool TextIndex::retain(const std::function<bool(NodeId)>& live) {
  estimate_.forget();
  std::vector<NodeId> dead;
  // The ids are gathered first because remove_node may compact, which replaces doc_ids_ during the
  // walk.
  for (NodeId id : doc_ids_) {
    if (id != 0 && !live(id)) dead.push_back(id);
  }
  for (NodeId id : dead) remove_node(id);
  return !dead.empty();
}

void TextIndex::rebuild_keyword_automaton() {
  estimate_.forget();
  compact();
  if (!keywords_.empty()) {
    std::vector<std::string> list;
    list.reserve(keywords_.size());
    for (const auto& entry : keywords_) {
      if (!entry.first.empty()) list.push_back(entry.first);
    }
    // Longest first; equal lengths by bytes, so the order is reproducible.
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    // The matcher reports pattern numbers that index patterns_, so the two are replaced together
    // or not at all.
    if (std::optional<KeywordMatcher> built = KeywordMatcher::build(list)) {
      matcher_ = std::move(built);
      patterns_ = std::move(list);
    }
  }
  // Keyword-only documents have no length and count neither here nor in the average: lengths 4 and
  // 8 plus one such node give 12 / 2 = 6.
  doc_count_ = doc_length_count_;
  if (doc_count_ == 0) {
    avg_doc_length_ = 0.0f;
    refresh_norms();
    return;
  }
  uint64_t total = 0;
  for (uint32_t o = 0; o < doc_len_.size(); ++o) {
    if (doc_ids_[o] == 0) continue;
    const uint32_t len = doc_len_[o];
    if (len == kNoLength) continue;
    total += len == kLongLength ? long_lengths_.at(o) : len;  // wraps on overflow
  }
  avg_doc_length_ = static_cast<float>(total) / static_cast<float>(doc_count_);
  refresh_norms();
}

// Norms depend on the average length, so this must follow each change of avg_doc_length_.
// Otherwise searches using the kept norms would score differently from those computing them per
// posting.
void TextIndex::refresh_norms() {
  for (size_t o = 0; o < norms_.size(); ++o) norms_[o] = bm25_norm(doc_len_f_[o], kCachedK1, kCachedB, avg_doc_length_);
}

// ---- queries -----------------------------------------------------------------

void TextIndex::score_keywords(std::string_view query, TextScores& out) const {
  out.clear();
  if (!matcher_) return;
  const std::string lowered = lower_text(query);
  HashMap<uint32_t, uint64_t> counts;
  matcher_->for_each_match(lowered, [&counts](uint32_t pattern) { ++counts[pattern]; });
  if (counts.empty()) return;
  std::vector<std::pair<uint32_t, uint64_t>> ordered(counts.begin(), counts.end());
  // Hash map order is not fixed; sorting by pattern number makes the order of the float additions
  // repeatable.
  std::sort(ordered.begin(), ordered.end());
  TextScoreAccumulator& acc = TextScoreAccumulator::for_thread(doc_ids_.size());
  size_t reached = 0;
  for (const auto& [pattern, count] : ordered) {
    const auto it = keywords_.find(patterns_[pattern]);
    // A keyword may have been removed since the matcher was built; its pattern still matches but
    // has no ids.
    if (it == keywords_.end()) continue;
    const float add = static_cast<float>(count);
    reached += it->second.size();
    for (NodeId id : it->second) {
      if (const uint32_t doc = find_doc(id); doc != kNone) acc.add(doc, add);
    }
  }
  // Each list entry reaches at most one document, so the smaller of the two numbers bounds the
  // matches. The filter accepts everything because find_doc has already left out dead documents.
  acc.drain(out, std::min(reached, doc_ids_.size()), [](uint32_t) { return true; });
}

std::vector<TextIndex::QueryTerm> TextIndex::query_terms(std::string_view query, uint64_t& postings) const {
  std::vector<QueryTerm> distinct;
  postings = 0;
  if (doc_count_ == 0) return distinct;
  const std::vector<std::string> terms = tokenize_text(query);
  std::vector<uint32_t> seen;
  const float big_n = static_cast<float>(doc_count_);
  for (const std::string& term : terms) {
    const uint32_t t = terms_.find(term);
    // Unknown terms and repeats are skipped, so repeating a word in the query does not raise its
    // weight.
    if (t == TermDictionary::kNone || std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    const float n = static_cast<float>(term_docs_[t]);
    // The document total is from the last rebuild, while n is the current live count. For 10
    // documents and n = 1 this is ln(9.5 / 1.5 + 1), about 1.99. The list pointer holds only until
    // the index changes.
    distinct.push_back({&postings_[t], std::log(((big_n - n) + 0.5f) / (n + 0.5f) + 1.0f)});
    // Dead postings are included, since the lists still have to be walked over them.
    postings += postings_[t].count();
  }
  return distinct;
}

void TextIndex::score_bm25(std::string_view query, float k1, float b, TextScores& out) const {
  out.clear();
  uint64_t postings = 0;
  const std::vector<QueryTerm> distinct = query_terms(query, postings);
  if (!distinct.empty()) score_terms(distinct, postings, k1, b, out);
}

void TextIndex::score_terms(const std::vector<QueryTerm>& distinct, uint64_t postings, float k1, float b,
                            TextScores& out) const {
  const float avg = avg_doc_length_;
  const float* len = doc_len_f_.data();
  const NodeId* ids = doc_ids_.data();
  // The kept norms serve the parameters they were made for.
  const float* norms = k1 == kCachedK1 && b == kCachedB ? norms_.data() : nullptr;
  // With 1600 ordinals, 99 postings take the merge (1584 < 1600) and 100 take the broad path.
  if (postings * kSparseShare < doc_ids_.size()) {
    // Selective: merge the lists; each document's terms in query order.
    std::vector<PostingList::Cursor> cursors;
    cursors.reserve(distinct.size());
    for (const QueryTerm& q : distinct) cursors.emplace_back(*q.list);
    out.matched_.reserve(postings);
    out.scores_.reserve(postings);
    for (;;) {
      // Each round takes the lowest ordinal under any cursor and moves the cursors standing on it.
      // Lists {2, 7} and {7, 9} give 2, then 7 with both contributions, then 9.
      uint32_t next = kNone;
      for (const PostingList::Cursor& c : cursors) {
        if (!c.done() && c.ordinal() < next) next = c.ordinal();
      }
      if (next == kNone) break;
      const float norm = norms != nullptr ? norms[next] : bm25_norm(len[next], k1, b, avg);
      float score = 0.0f;
      for (size_t i = 0; i < cursors.size(); ++i) {
        PostingList::Cursor& c = cursors[i];
        if (c.done() || c.ordinal() != next) continue;
        score += bm25_contribution(k1, distinct[i].idf, static_cast<float>(c.tf()), norm);
        c.next();
      }
      // Dead ordinals are dropped only here, after their cursors have moved on; skipping them
      // earlier would find the same ordinal again without end.
      if (ids[next] != 0) out.push(next, score);
    }
    return;
  }
  // Broad: term by term into the per-ordinal sums, a batch at a time.
  TextScoreAccumulator& acc = TextScoreAccumulator::for_thread(doc_ids_.size());
  uint32_t ordinals[PostingList::BatchReader::kBatch];
  float tfs[PostingList::BatchReader::kBatch];
  float values[PostingList::BatchReader::kBatch];
  for (const QueryTerm& q : distinct) {
    PostingList::BatchReader reader(*q.list);
    while (const size_t n = reader.next_batch(ordinals, tfs)) {
      if (norms != nullptr) {
        bm25_batch_cached(ordinals, tfs, n, norms, k1, q.idf, values);
      } else {
        bm25_batch(ordinals, tfs, n, len, k1, b, avg, q.idf, values);
      }
      acc.add(ordinals, values, n);
    }
  }
  // The sums include dead ordinals, whose postings are still in the lists, so the filter drops
  // those with id 0.
  acc.drain(out, std::min<uint64_t>(postings, doc_ids_.size()), [ids](uint32_t o) { return ids[o] != 0; });
}

// Ordinals are looked up in the current doc_ids_, so the scores must come from this index with no
// change in between.
TextScoreMap TextIndex::to_map(const TextScores& scores) const {
  TextScoreMap result;
  result.reserve(scores.size());
  for (size_t i = 0; i < scores.size(); ++i) result.emplace(doc_ids_[scores.matched()[i]], scores.scores()[i]);
  return result;
}

TextScoreMap TextIndex::match_keywords(std::string_view query) const {
  TextScores scores;
  score_keywords(query, scores);
  return to_map(scores);
}

TextScoreMap TextIndex::search_bm25(std::string_view query, float k1, float b) const {
  TextScores scores;
  score_bm25(query, k1, b, scores);
  return to_map(scores);
}

// ---- inspection --------------------------------------------------------------

const std::vector<NodeId>* TextIndex::keyword_ids(std::string_view keyword) const {
  const auto it = keywords_.find(keyword);
  return it == keywords_.end() ? nullptr : &it->second;
}

std::optional<uint64_t> TextIndex::term_frequency(std::string_view term, NodeId id) const {
  const uint32_t t = terms_.find(term);
  const uint32_t d = find_doc(id);
  if (t == TermDictionary::kNone || d == kNone) return std::nullopt;
  std::optional<uint64_t> found;
  // Lists are keyed by ordinal and have no lookup by node here, so the cost grows with the term's
  // whole list. Postings from the node's replaced texts carry other ordinals and do not match.
  postings_[t].for_each([&](uint32_t o, uint64_t tf) {
    if (o == d) found = tf;
  });
  return found;
}

std::optional<uint64_t> TextIndex::doc_length(NodeId id) const {
  const uint32_t d = find_doc(id);
  // An unknown node and one that has only keywords both give no value.
  if (d == kNone) return std::nullopt;
  return length_of(d);
}

uint64_t TextIndex::estimated_memory_bytes() const {
  uint64_t bytes = estimate_.bytes.load(std::memory_order_relaxed);
  // Concurrent readers may each compute the estimate; they walk the same unchanged index, so
  // whichever store lands last is fine.
  if (bytes == EstimateCache::kUnknown) {
    bytes = compute_memory_bytes();
    estimate_.bytes.store(bytes, std::memory_order_relaxed);
  }
  return bytes;
}

uint64_t TextIndex::postings_bytes() const {
  uint64_t bytes = vector_heap_bytes(postings_) + vector_heap_bytes(term_docs_);
  for (const PostingList& list : postings_) bytes += list.heap_bytes();
  return bytes;
}

namespace {

// An open-addressing map's block: its slots and one control byte each.
template <class M>
uint64_t map_heap_bytes(const M& m) {
  if (m.capacity() == 0) return 0;
  return heap_block_bytes(m.capacity() * (sizeof(typename M::value_type) + 1) + 16);
}

uint64_t string_heap_bytes(const std::string& s) {
  // Strings with a capacity up to 15 are taken to sit inside the string object and cost no block;
  // longer ones add a byte for the terminator.
  return s.capacity() > 15 ? heap_block_bytes(s.capacity() + 1) : 0;
}

}  // namespace

uint64_t TextIndex::compute_memory_bytes() const {
  uint64_t bytes = map_heap_bytes(keywords_);
  for (const auto& [key, ids] : keywords_) bytes += string_heap_bytes(key) + vector_heap_bytes(ids);
  bytes += map_heap_bytes(doc_keywords_);
  // Keys are counted again here because each node holds its own copies of them.
  for (const auto& [id, keys] : doc_keywords_) {
    bytes += vector_heap_bytes(keys);
    for (const std::string& key : keys) bytes += string_heap_bytes(key);
  }
  bytes += terms_.memory_bytes() + postings_bytes();
  bytes += vector_heap_bytes(doc_ids_) + vector_heap_bytes(doc_len_) + vector_heap_bytes(doc_len_f_) + vector_heap_bytes(norms_) +
           vector_heap_bytes(fwd_end_) + vector_heap_bytes(fwd_) + map_heap_bytes(long_lengths_) +
           doc_table_.memory_bytes();
  if (matcher_) bytes += matcher_->memory_bytes();
  bytes += vector_heap_bytes(patterns_);
  for (const std::string& p : patterns_) bytes += string_heap_bytes(p);
  return bytes;
}

TextIndex::Contents TextIndex::contents() const {
  Contents c;
  c.keywords.reserve(keywords_.size());
  for (const auto& [key, ids] : keywords_) c.keywords.emplace_back(key, ids);
  std::sort(c.keywords.begin(), c.keywords.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  c.terms.reserve(terms_.size());
  for (uint32_t t = 0; t < terms_.ordinal_limit(); ++t) {
    // Ordinals of dropped terms can leave holes below the limit.
    if (!terms_.contains_ordinal(t)) continue;
    std::vector<std::pair<NodeId, uint64_t>> pairs;
    pairs.reserve(term_docs_[t]);
    postings_[t].for_each([&](uint32_t o, uint64_t tf) {
      if (doc_ids_[o] != 0) pairs.emplace_back(doc_ids_[o], tf);
    });
    // Postings follow ordinal order, which differs from id order once nodes are re-indexed or
    // arrive out of order.
    std::sort(pairs.begin(), pairs.end());
    c.terms.emplace_back(std::string(terms_.text(t)), std::move(pairs));
  }
  std::sort(c.terms.begin(), c.terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (uint32_t o = 0; o < doc_ids_.size(); ++o) {
    if (doc_ids_[o] == 0) continue;
    if (const std::optional<uint64_t> len = length_of(o)) c.doc_lengths.emplace_back(doc_ids_[o], *len);
  }
  std::sort(c.doc_lengths.begin(), c.doc_lengths.end());
  return c;
}

}  // namespace zorvanedb

namespace zorvanedb {
namespace {

// A Contents as a record source of build_from.
struct ContentsSource {
  // Only a reference is held, so the Contents must outlive the source.
  const TextIndex::Contents& c;
  size_t keywords() const { return c.keywords.size(); }
  std::string_view keyword(size_t i) const { return c.keywords[i].first; }
  size_t keyword_ids(size_t i) const { return c.keywords[i].second.size(); }
  NodeId keyword_id(size_t i, size_t j) const { return c.keywords[i].second[j]; }
  size_t terms() const { return c.terms.size(); }
  std::string_view term(size_t i) const { return c.terms[i].first; }
  size_t pairs(size_t i) const { return c.terms[i].second.size(); }
  NodeId pair_id(size_t i, size_t j) const { return c.terms[i].second[j].first; }
  uint64_t pair_tf(size_t i, size_t j) const { return c.terms[i].second[j].second; }
  size_t docs() const { return c.doc_lengths.size(); }
  NodeId doc_id(size_t i) const { return c.doc_lengths[i].first; }
  uint64_t doc_length(size_t i) const { return c.doc_lengths[i].second; }
};

}  // namespace

// The by-value parameter lives until build_from returns, which keeps the source's reference valid.
TextIndex TextIndex::from_contents(Contents contents) { return build_from(ContentsSource{contents}); }

}  // namespace zorvanedb
