#include "index/text/text.hpp"

#include <algorithm>
#include <cmath>

#include "index/text/text_tokenize.hpp"

namespace zorvanedb {

// ---- documents ---------------------------------------------------------------

uint32_t TextIndex::doc_slot(NodeId id) {
  auto [it, added] = doc_of_.try_emplace(id, 0);
  if (!added) return it->second;
  uint32_t slot;
  if (!free_docs_.empty()) {
    slot = free_docs_.back();
    free_docs_.pop_back();
  } else {
    slot = static_cast<uint32_t>(docs_.size());
    docs_.emplace_back();
    doc_ids_.push_back(0);
    doc_len_f_.push_back(0.0f);
  }
  doc_ids_[slot] = id;
  it->second = slot;
  return slot;
}

void TextIndex::release_doc_if_unused(uint32_t slot) {
  Doc& doc = docs_[slot];
  if (doc.length || !doc.terms.empty() || !doc.keywords.empty()) return;
  doc_of_.erase(doc_ids_[slot]);
  doc = Doc{};
  doc_ids_[slot] = 0;
  doc_len_f_[slot] = 0.0f;
  free_docs_.push_back(slot);
}

void TextIndex::set_length(uint32_t slot, std::optional<uint64_t> length) {
  Doc& doc = docs_[slot];
  if (!doc.length && length) ++doc_length_count_;
  if (doc.length && !length) --doc_length_count_;
  doc.length = length;
  doc_len_f_[slot] = length ? static_cast<float>(*length) : 0.0f;
}

void TextIndex::clear_document(uint32_t slot) {
  for (uint32_t t : docs_[slot].terms) {
    Term& term = terms_[t];
    term.postings.erase(slot);
    if (term.postings.empty()) {
      term_ids_.erase(term.text);
      term = Term{};
      free_terms_.push_back(t);
    }
  }
  docs_[slot].terms = {};
  set_length(slot, std::nullopt);
}

void TextIndex::add_posting(uint32_t slot, std::string_view text, uint64_t tf) {
  uint32_t t;
  if (auto it = term_ids_.find(text); it != term_ids_.end()) {
    t = it->second;
  } else {
    if (!free_terms_.empty()) {
      t = free_terms_.back();
      free_terms_.pop_back();
    } else {
      t = static_cast<uint32_t>(terms_.size());
      terms_.emplace_back();
    }
    terms_[t].text = std::string(text);
    term_ids_.emplace(terms_[t].text, t);
  }
  auto [it, added] = terms_[t].postings.insert_or_assign(slot, tf);
  if (added) docs_[slot].terms.push_back(t);
}

// ---- changes -----------------------------------------------------------------

void TextIndex::index_keyword(NodeId id, std::string_view keyword) {
  estimate_.forget();
  if (id == 0) return;  // never a node; 0 marks a free document slot
  std::string key = lower_text(keyword);
  const uint32_t slot = doc_slot(id);
  std::vector<std::string>& own = docs_[slot].keywords;
  if (std::find(own.begin(), own.end(), key) == own.end()) own.push_back(key);
  keywords_[std::move(key)].push_back(id);
}

bool TextIndex::index_text(NodeId id, std::string_view text) {
  estimate_.forget();
  if (id == 0) return false;
  const std::vector<std::string> terms = tokenize_text(text);
  if (terms.empty()) return false;
  // Distinct terms with their counts, in first-occurrence order.
  StringHashMap<uint32_t> position;
  std::vector<std::pair<std::string_view, uint64_t>> counts;
  for (const std::string& term : terms) {
    auto [it, added] = position.try_emplace(term, static_cast<uint32_t>(counts.size()));
    if (added) {
      counts.emplace_back(term, 1);
    } else {
      ++counts[it->second].second;
    }
  }
  const uint32_t slot = doc_slot(id);
  clear_document(slot);
  set_length(slot, terms.size());
  docs_[slot].terms.reserve(counts.size());
  for (const auto& [term, count] : counts) add_posting(slot, term, count);
  return true;
}

bool TextIndex::remove_node(NodeId id) {
  estimate_.forget();
  const auto found = doc_of_.find(id);
  if (found == doc_of_.end()) return false;
  const uint32_t slot = found->second;
  clear_document(slot);
  for (const std::string& key : docs_[slot].keywords) {
    auto it = keywords_.find(key);
    if (it == keywords_.end()) continue;
    std::erase(it->second, id);
    if (it->second.empty()) keywords_.erase(it);
  }
  docs_[slot].keywords = {};
  release_doc_if_unused(slot);
  return true;
}

bool TextIndex::retain(const std::function<bool(NodeId)>& live) {
  estimate_.forget();
  std::vector<NodeId> dead;
  for (NodeId id : doc_ids_) {
    if (id != 0 && !live(id)) dead.push_back(id);
  }
  for (NodeId id : dead) remove_node(id);
  return !dead.empty();
}

void TextIndex::rebuild_keyword_automaton() {
  estimate_.forget();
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
    if (std::optional<KeywordMatcher> built = KeywordMatcher::build(list)) {
      matcher_ = std::move(built);
      patterns_ = std::move(list);
    }
  }
  doc_count_ = doc_length_count_;
  if (doc_count_ == 0) {
    avg_doc_length_ = 0.0f;
    return;
  }
  uint64_t total = 0;
  for (const Doc& doc : docs_) {
    if (doc.length) total += *doc.length;  // wraps on overflow
  }
  avg_doc_length_ = static_cast<float>(total) / static_cast<float>(doc_count_);
}

// ---- queries -----------------------------------------------------------------

void TextIndex::score_keywords(std::string_view query, TextScores& out) const {
  out.clear();
  if (!matcher_) return;
  const std::string lowered = lower_text(query);
  HashMap<uint32_t, uint64_t> counts;
  matcher_->for_each_match(lowered, [&counts](uint32_t pattern) { ++counts[pattern]; });
  std::vector<std::pair<uint32_t, uint64_t>> ordered(counts.begin(), counts.end());
  std::sort(ordered.begin(), ordered.end());
  out.reserve_ordinals(docs_.size());
  for (const auto& [pattern, count] : ordered) {
    const auto it = keywords_.find(patterns_[pattern]);
    if (it == keywords_.end()) continue;
    const float add = static_cast<float>(count);
    for (NodeId id : it->second) {
      if (const auto doc = doc_of_.find(id); doc != doc_of_.end()) out.add(doc->second, add);
    }
  }
  out.finish(docs_.size());
}

void TextIndex::score_bm25(std::string_view query, float k1, float b, TextScores& out) const {
  out.clear();
  if (doc_count_ == 0) return;
  const std::vector<std::string> terms = tokenize_text(query);
  if (terms.empty()) return;
  std::vector<const Term*> distinct;
  {
    HashSet<std::string_view> seen;
    for (const std::string& term : terms) {
      if (!seen.insert(term).second) continue;
      if (auto it = term_ids_.find(term); it != term_ids_.end()) distinct.push_back(&terms_[it->second]);
    }
  }
  if (distinct.empty()) return;

  const float big_n = static_cast<float>(doc_count_);
  const float avg = avg_doc_length_;
  out.reserve_ordinals(docs_.size());
  for (const Term* term : distinct) {
    if (term->postings.empty()) continue;
    const float n = static_cast<float>(term->postings.size());
    const float idf = std::log(((big_n - n) + 0.5f) / (n + 0.5f) + 1.0f);
    for (const auto& [slot, tf_u] : term->postings) {
      const float tf = static_cast<float>(tf_u);
      const float len = doc_len_f_[slot];
      out.add(slot, ((k1 + 1.0f) * tf) / ((len * b / avg + (1.0f - b)) * k1 + tf) * idf);
    }
  }
  out.finish(docs_.size());
}

TextScoreMap TextIndex::to_map(const TextScores& scores) const {
  TextScoreMap result;
  result.reserve(scores.size());
  for (uint32_t ordinal : scores.matched()) result.emplace(doc_ids_[ordinal], scores.score(ordinal));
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
  const auto t = term_ids_.find(term);
  const auto d = doc_of_.find(id);
  if (t == term_ids_.end() || d == doc_of_.end()) return std::nullopt;
  const auto& postings = terms_[t->second].postings;
  const auto p = postings.find(d->second);
  if (p == postings.end()) return std::nullopt;
  return p->second;
}

std::optional<uint64_t> TextIndex::doc_length(NodeId id) const {
  const auto d = doc_of_.find(id);
  if (d == doc_of_.end()) return std::nullopt;
  return docs_[d->second].length;
}

uint64_t TextIndex::estimated_memory_bytes() const {
  uint64_t bytes = estimate_.bytes.load(std::memory_order_relaxed);
  if (bytes == EstimateCache::kUnknown) {
    bytes = compute_memory_bytes();
    estimate_.bytes.store(bytes, std::memory_order_relaxed);
  }
  return bytes;
}

uint64_t TextIndex::compute_memory_bytes() const {
  uint64_t bytes = 0;
  for (const auto& [key, ids] : keywords_) bytes += key.capacity() + 8 * ids.capacity();
  for (const Term& term : terms_) bytes += term.text.capacity() + 16 * term.postings.capacity();
  bytes += 16 * (doc_of_.capacity() + term_ids_.capacity());
  bytes += docs_.capacity() * (sizeof(Doc) + sizeof(NodeId) + sizeof(float));
  for (const Doc& doc : docs_) {
    bytes += 4 * doc.terms.capacity();
    for (const std::string& key : doc.keywords) bytes += sizeof(std::string) + key.capacity();
  }
  if (matcher_) bytes += matcher_->memory_bytes();
  for (const std::string& p : patterns_) bytes += sizeof(std::string) + p.capacity();
  return bytes;
}

TextIndex::Contents TextIndex::contents() const {
  Contents c;
  c.keywords.reserve(keywords_.size());
  for (const auto& [key, ids] : keywords_) c.keywords.emplace_back(key, ids);
  std::sort(c.keywords.begin(), c.keywords.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  c.terms.reserve(term_ids_.size());
  for (const auto& [text, t] : term_ids_) {
    std::vector<std::pair<NodeId, uint64_t>> pairs;
    pairs.reserve(terms_[t].postings.size());
    for (const auto& [slot, tf] : terms_[t].postings) pairs.emplace_back(doc_ids_[slot], tf);
    std::sort(pairs.begin(), pairs.end());
    c.terms.emplace_back(text, std::move(pairs));
  }
  std::sort(c.terms.begin(), c.terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t slot = 0; slot < docs_.size(); ++slot) {
    if (doc_ids_[slot] != 0 && docs_[slot].length) c.doc_lengths.emplace_back(doc_ids_[slot], *docs_[slot].length);
  }
  std::sort(c.doc_lengths.begin(), c.doc_lengths.end());
  return c;
}

TextIndex TextIndex::from_contents(Contents contents) {
  TextIndex index;
  // A key that occurs twice keeps its later record.
  StringHashMap<size_t> last_keyword;
  for (size_t i = 0; i < contents.keywords.size(); ++i) last_keyword[contents.keywords[i].first] = i;
  for (size_t i = 0; i < contents.keywords.size(); ++i) {
    auto& [key, ids] = contents.keywords[i];
    if (last_keyword[key] != i) continue;
    std::erase(ids, NodeId{0});
    if (ids.empty()) continue;
    for (NodeId id : ids) {
      const uint32_t slot = index.doc_slot(id);
      std::vector<std::string>& own = index.docs_[slot].keywords;
      if (std::find(own.begin(), own.end(), key) == own.end()) own.push_back(key);
    }
    index.keywords_.emplace(std::move(key), std::move(ids));
  }
  StringHashMap<size_t> last_term;
  for (size_t i = 0; i < contents.terms.size(); ++i) last_term[contents.terms[i].first] = i;
  for (size_t i = 0; i < contents.terms.size(); ++i) {
    const auto& [text, pairs] = contents.terms[i];
    if (last_term[text] != i) continue;
    // The term is looked up once; its pairs then go straight into its map.
    Term* term = nullptr;
    uint32_t t = 0;
    for (const auto& [id, tf] : pairs) {
      if (id == 0) continue;
      const uint32_t slot = index.doc_slot(id);
      if (term == nullptr) {
        index.add_posting(slot, text, tf);
        t = index.term_ids_.find(text)->second;
        term = &index.terms_[t];
        continue;
      }
      auto [it, added] = term->postings.insert_or_assign(slot, tf);  // a later pair wins
      if (added) index.docs_[slot].terms.push_back(t);
    }
  }
  for (const auto& [id, length] : contents.doc_lengths) {
    if (id != 0) index.set_length(index.doc_slot(id), length);
  }
  index.rebuild_keyword_automaton();
  return index;
}

}  // namespace zorvanedb
