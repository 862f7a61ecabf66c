// The text index as it stood before its compact form: hash maps of postings
// per term, documents in slots that are reused, BM25 summed per slot. Kept
// only as the reference of the differential tests: every answer, count,
// message and saved byte of TextIndex must equal this one's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/hash_map.hpp"
#include "index/text/text.hpp"
#include "index/text/text_matcher.hpp"
#include "index/text/text_tokenize.hpp"
#include "storage/files/file_format.hpp"

namespace zorvanedb::oracle {

// Answers keyword and BM25 queries from two stores: keyword id lists found through an automaton,
// and term postings. Writers go through doc_slot, which ties a node id to one slot shared by
// docs_, doc_ids_ and doc_len_f_; id 0 marks a free slot, so they refuse it. Edits reach id lists
// and postings at once, but the matcher, doc_count_ and avg_doc_length_ change only in
// rebuild_keyword_automaton, so queries before the first rebuild return nothing. Loading runs from
// load_bytes through from_contents, which ends with a rebuild.
class OracleTextIndex {
 public:
  using Contents = TextIndex::Contents;

  // The node's own list holds each key once, while the posting list takes the id again on every
  // call. "Tea" and then "TEA" for node 7 give one own key and the ids 7, 7, so each occurrence in
  // a query counts twice.
  void index_keyword(NodeId id, std::string_view keyword) {
    if (id == 0) return;
    std::string key = lower_text(keyword);
    const uint32_t slot = doc_slot(id);
    std::vector<std::string>& own = docs_[slot].keywords;
    if (std::find(own.begin(), own.end(), key) == own.end()) own.push_back(key);
    keywords_[std::move(key)].push_back(id);
  }

  // Replaces the node's whole text. A text without terms returns false before any slot is taken or
  // cleared, so an earlier text of the node stays.
  bool index_text(NodeId id, std::string_view text) {
    if (id == 0) return false;
    const std::vector<std::string> terms = tokenize_text(text);
    if (terms.empty()) return false;
    StringHashMap<uint32_t> position;
    // The views point into terms, which must outlive counts. Order is that of first occurrence: a,
    // b, a gives (a, 2), (b, 1).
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
    // Clearing has to come before the new length and postings, because it drops every posting of
    // the slot and resets its length.
    clear_document(slot);
    set_length(slot, terms.size());
    for (const auto& [term, count] : counts) add_posting(slot, term, count);
    return true;
  }

  bool remove_node(NodeId id) {
    const auto found = doc_of_.find(id);
    if (found == doc_of_.end()) return false;
    const uint32_t slot = found->second;
    clear_document(slot);
    for (const std::string& key : docs_[slot].keywords) {
      auto it = keywords_.find(key);
      if (it == keywords_.end()) continue;
      // Removes every copy of the id, as index_keyword may have listed it more than once under
      // this key.
      std::erase(it->second, id);
      if (it->second.empty()) keywords_.erase(it);
    }
    docs_[slot].keywords = {};
    release_doc_if_unused(slot);
    return true;
  }

  template <class Live>
  bool retain(Live&& live) {
    std::vector<NodeId> dead;
    for (NodeId id : doc_ids_) {
      if (id != 0 && !live(id)) dead.push_back(id);
    }
    for (NodeId id : dead) remove_node(id);
    return !dead.empty();
  }

  // Refreshes what queries read as a snapshot. With no keywords at all, or when build refuses the
  // list, the former matcher and patterns_ stay together, since a pattern number means something
  // only in the list its matcher was built from.
  void rebuild_keyword_automaton() {
    if (!keywords_.empty()) {
      std::vector<std::string> list;
      for (const auto& entry : keywords_) {
        if (!entry.first.empty()) list.push_back(entry.first);
      }
      // Longest first, then by bytes, so pattern numbers do not depend on the hash map's order: b,
      // ccc, aa, a, dd becomes ccc, aa, dd, a, b.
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
      if (doc.length) total += *doc.length;
    }
    avg_doc_length_ = static_cast<float>(total) / static_cast<float>(doc_count_);
  }

  // Pattern hits are counted first, then each count is added to the pattern's current ids. An id
  // added to a known keyword after the rebuild is therefore found, while a new keyword waits for
  // the next rebuild.
  TextScoreMap match_keywords(std::string_view query) const {
    TextScoreMap out;
    if (!matcher_) return out;
    const std::string lowered = lower_text(query);
    HashMap<uint32_t, uint64_t> counts;
    matcher_->for_each_match(lowered, [&counts](uint32_t pattern) { ++counts[pattern]; });
    std::vector<std::pair<uint32_t, uint64_t>> ordered(counts.begin(), counts.end());
    std::sort(ordered.begin(), ordered.end());
    for (const auto& [pattern, count] : ordered) {
      const auto it = keywords_.find(patterns_[pattern]);
      if (it == keywords_.end()) continue;
      const float add = static_cast<float>(count);
      for (NodeId id : it->second) {
        if (doc_of_.contains(id)) out[id] += add;
      }
    }
    return out;
  }

  TextScoreMap search_bm25(std::string_view query, float k1, float b) const {
    TextScoreMap out;
    if (doc_count_ == 0) return out;
    const std::vector<std::string> terms = tokenize_text(query);
    std::vector<const Term*> distinct;
    HashSet<std::string_view> seen;
    for (const std::string& term : terms) {
      // A repeated query term counts once, at its first place. That order is also the order in
      // which a document's float scores are summed, and so can affect their last bits.
      if (!seen.insert(term).second) continue;
      if (auto it = term_ids_.find(term); it != term_ids_.end()) distinct.push_back(&terms_[it->second]);
    }
    const float big_n = static_cast<float>(doc_count_);
    const float avg = avg_doc_length_;
    for (const Term* term : distinct) {
      if (term->postings.empty()) continue;
      const float n = static_cast<float>(term->postings.size());
      // With N = 3 and n = 2 this is ln(1.5 / 2.5 + 1) = ln 1.6, about 0.47. Texts added since the
      // rebuild can push n above N and turn the result negative, yet the argument equals (N + 1) /
      // (n + 0.5) and stays positive.
      const float idf = std::log(((big_n - n) + 0.5f) / (n + 0.5f) + 1.0f);
      for (const auto& [slot, tf_u] : term->postings) {
        const float tf = static_cast<float>(tf_u);
        const float len = doc_len_f_[slot];
        // For tf 2, length 3, average 4, k1 1.2 and b 0.75 the length factor is 0.8125, so the
        // weight is 4.4 / 2.975, about 1.48, before idf. Regrouping the operations could change
        // the rounding.
        out[doc_ids_[slot]] += ((k1 + 1.0f) * tf) / ((len * b / avg + (1.0f - b)) * k1 + tf) * idf;
      }
    }
    return out;
  }

  bool empty() const { return keywords_.empty() && term_ids_.empty(); }
  uint64_t doc_count() const { return doc_count_; }
  float avg_doc_length() const { return avg_doc_length_; }
  bool has_matcher() const { return matcher_.has_value(); }
  const std::vector<std::string>& patterns() const { return patterns_; }
  const std::vector<NodeId>* keyword_ids(std::string_view keyword) const {
    const auto it = keywords_.find(keyword);
    return it == keywords_.end() ? nullptr : &it->second;
  }
  std::optional<uint64_t> term_frequency(std::string_view term, NodeId id) const {
    const auto t = term_ids_.find(term);
    const auto d = doc_of_.find(id);
    if (t == term_ids_.end() || d == doc_of_.end()) return std::nullopt;
    const auto& postings = terms_[t->second].postings;
    const auto p = postings.find(d->second);
    if (p == postings.end()) return std::nullopt;
    return p->second;
  }
  // A node that has only keywords is known but has no length, so it gives nothing, like an unknown
  // one.
  std::optional<uint64_t> doc_length(NodeId id) const {
    const auto d = doc_of_.find(id);
    if (d == doc_of_.end()) return std::nullopt;
    return docs_[d->second].length;
  }
  size_t keyword_count() const { return keywords_.size(); }
  size_t term_count() const { return term_ids_.size(); }
  size_t doc_length_count() const { return doc_length_count_; }

  // Slots are turned back into node ids and the three lists are sorted, so the result does not
  // depend on slot numbers or hash order. The ids under a keyword keep their insertion order and
  // duplicates.
  Contents contents() const {
    Contents c;
    for (const auto& [key, ids] : keywords_) c.keywords.emplace_back(key, ids);
    std::sort(c.keywords.begin(), c.keywords.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [text, t] : term_ids_) {
      std::vector<std::pair<NodeId, uint64_t>> pairs;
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

  static OracleTextIndex from_contents(Contents contents) {
    OracleTextIndex index;
    StringHashMap<size_t> last_keyword;
    // When a key appears more than once, the last entry wins whole; earlier ones are dropped, not
    // merged.
    for (size_t i = 0; i < contents.keywords.size(); ++i) last_keyword[contents.keywords[i].first] = i;
    for (size_t i = 0; i < contents.keywords.size(); ++i) {
      auto& [key, ids] = contents.keywords[i];
      if (last_keyword[key] != i) continue;
      std::erase(ids, NodeId{0});
      if (ids.empty()) continue;
      for (NodeId id : ids) {
        std::vector<std::string>& own = index.docs_[index.doc_slot(id)].keywords;
        if (std::find(own.begin(), own.end(), key) == own.end()) own.push_back(key);
      }
      index.keywords_.emplace(std::move(key), std::move(ids));
    }
    StringHashMap<size_t> last_term;
    for (size_t i = 0; i < contents.terms.size(); ++i) last_term[contents.terms[i].first] = i;
    for (size_t i = 0; i < contents.terms.size(); ++i) {
      const auto& [text, pairs] = contents.terms[i];
      if (last_term[text] != i) continue;
      for (const auto& [id, tf] : pairs) {
        if (id == 0) continue;
        const uint32_t slot = index.doc_slot(id);
        index.add_posting(slot, text, tf);
      }
    }
    for (const auto& [id, length] : contents.doc_lengths) {
      if (id != 0) index.set_length(index.doc_slot(id), length);
    }
    index.rebuild_keyword_automaton();
    return index;
  }

  // The ".text" file bytes a save writes (none for an empty index).
  std::string file_bytes() const {
    if (empty()) return {};
    const Contents c = contents();
    std::string out = "ZIDX";
    append_le<uint32_t>(out, 2);
    append_le<uint64_t>(out, c.keywords.size());
    for (const auto& [key, ids] : c.keywords) {
      append_le<uint64_t>(out, key.size());
      out += key;
      append_le<uint64_t>(out, ids.size());
      for (NodeId id : ids) append_le<uint64_t>(out, id);
    }
    append_le<uint64_t>(out, c.terms.size());
    for (const auto& [term, pairs] : c.terms) {
      append_le<uint64_t>(out, term.size());
      out += term;
      append_le<uint64_t>(out, pairs.size());
      for (const auto& [id, tf] : pairs) {
        append_le<uint64_t>(out, id);
        append_le<uint64_t>(out, tf);
      }
    }
    append_le<uint64_t>(out, c.doc_lengths.size());
    for (const auto& [id, length] : c.doc_lengths) {
      append_le<uint64_t>(out, id);
      append_le<uint64_t>(out, length);
    }
    return out;
  }

  // Reads ".text" bytes; DatabaseError (Io) on any fault.
  static OracleTextIndex load_bytes(std::string_view data) {
    Reader r(data);
    // The size test must come first, as memcmp reads four bytes. Shorter input is therefore
    // reported as a bad magic.
    if (r.left() < 4 || std::memcmp(data.data(), "ZIDX", 4) != 0) io_error("TextIndex 魔数无效");
    (void)r.take(4, "magic");
    if (r.left() < 4) io_error("TextIndex 文件在字段中途结束 (unexpected end of file): version");
    if (load_le<uint32_t>(reinterpret_cast<const uint8_t*>(r.take(4, "version").data())) != 2) {
      io_error("TextIndex 版本不受支持");
    }
    Contents c;
    // The width is the least an entry can take: 16 bytes for a string length and an id count, both
    // possibly zero.
    const uint64_t k = r.count("keyword count", 16);
    for (uint64_t i = 0; i < k; ++i) {
      std::string key = r.string("keyword");
      const uint64_t m = r.count("keyword id count", 8);
      std::vector<NodeId> ids;
      for (uint64_t j = 0; j < m; ++j) ids.push_back(r.u64("keyword id"));
      c.keywords.emplace_back(std::move(key), std::move(ids));
    }
    const uint64_t t = r.count("term count", 16);
    for (uint64_t i = 0; i < t; ++i) {
      std::string term = r.string("term");
      const uint64_t p = r.count("pair count", 16);
      std::vector<std::pair<NodeId, uint64_t>> pairs;
      for (uint64_t j = 0; j < p; ++j) {
        const NodeId id = r.u64("pair id");
        pairs.emplace_back(id, r.u64("term frequency"));
      }
      c.terms.emplace_back(std::move(term), std::move(pairs));
    }
    const uint64_t d = r.count("document count", 16);
    for (uint64_t i = 0; i < d; ++i) {
      const NodeId id = r.u64("document id");
      c.doc_lengths.emplace_back(id, r.u64("document length"));
    }
    return from_contents(std::move(c));
  }

 private:
  // The text is kept so that clear_document can erase the entry in term_ids_ from the term number
  // alone. Postings are keyed by slot, not node id.
  struct Term {
    std::string text;
    HashMap<uint32_t, uint64_t> postings;
  };
  // Back references for removal: term numbers and keyword keys, each once. An absent length means
  // the node has no text, which differs from a length of 0.
  struct Doc {
    std::optional<uint64_t> length;
    std::vector<uint32_t> terms;
    std::vector<std::string> keywords;
  };

  [[noreturn]] static void io_error(std::string text) { throw DatabaseError(err::Io{0, std::move(text)}); }

  class Reader {
   public:
    explicit Reader(std::string_view data) : data_(data) {}
    uint64_t left() const { return data_.size() - pos_; }
    void need(uint64_t n, const char* field) const {
      if (n > left()) io_error(std::string("TextIndex 文件在字段中途结束 (unexpected end of file): ") + field);
    }
    uint64_t u64(const char* field) {
      need(8, field);
      const uint64_t v = load_le<uint64_t>(reinterpret_cast<const uint8_t*>(data_.data() + pos_));
      pos_ += 8;
      return v;
    }
    uint64_t count(const char* field, uint64_t width) {
      const uint64_t n = u64(field);
      // Checks a count before anything loops over it. Division is used because n * width may wrap:
      // 2^61 entries of 8 bytes would come to 0. With 40 bytes left and width 16, at most 2
      // entries pass.
      if (n > left() / width) io_error(std::string("TextIndex 文件在字段中途结束 (unexpected end of file): ") + field);
      return n;
    }
    std::string_view take(uint64_t n, const char* field) {
      need(n, field);
      std::string_view out = data_.substr(pos_, n);
      pos_ += n;
      return out;
    }
    std::string string(const char* field) {
      const uint64_t n = u64(field);
      std::string_view bytes = take(n, field);
      if (utf8_error(bytes)) io_error("TextIndex 文件包含无效 UTF-8 (stream did not contain valid UTF-8)");
      return std::string(bytes);
    }

   private:
    std::string_view data_;
    size_t pos_ = 0;
  };

  // Returns the node's slot, making one if needed. The slot freed last is reused first; otherwise
  // the three slot vectors grow together so that one index fits them all. The 0 put in doc_of_ is
  // a placeholder until the slot is known.
  uint32_t doc_slot(NodeId id) {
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
  // The id must be erased from doc_of_ before doc_ids_ is zeroed, since it is read from there. The
  // reset lets doc_slot hand the slot out as it is.
  void release_doc_if_unused(uint32_t slot) {
    Doc& doc = docs_[slot];
    if (doc.length || !doc.terms.empty() || !doc.keywords.empty()) return;
    doc_of_.erase(doc_ids_[slot]);
    doc = Doc{};
    doc_ids_[slot] = 0;
    doc_len_f_[slot] = 0.0f;
    free_docs_.push_back(slot);
  }
  // Counts only the change between having and not having a length, so setting 5 and then 7 adds
  // one document. doc_len_f_ is kept in step here.
  void set_length(uint32_t slot, std::optional<uint64_t> length) {
    Doc& doc = docs_[slot];
    if (!doc.length && length) ++doc_length_count_;
    if (doc.length && !length) --doc_length_count_;
    doc.length = length;
    doc_len_f_[slot] = length ? static_cast<float>(*length) : 0.0f;
  }
  void clear_document(uint32_t slot) {
    for (uint32_t t : docs_[slot].terms) {
      Term& term = terms_[t];
      term.postings.erase(slot);
      if (term.postings.empty()) {
        // The erase needs term.text and must precede the reset; the number is then free for
        // another term.
        term_ids_.erase(term.text);
        term = Term{};
        free_terms_.push_back(t);
      }
    }
    docs_[slot].terms = {};
    set_length(slot, std::nullopt);
  }
  void add_posting(uint32_t slot, std::string_view text, uint64_t tf) {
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
    // Recorded only for a new posting, so the document lists each term once even if its frequency
    // is overwritten.
    if (added) docs_[slot].terms.push_back(t);
  }

  StringHashMap<std::vector<NodeId>> keywords_;
  StringHashMap<uint32_t> term_ids_;
  std::vector<Term> terms_;
  std::vector<uint32_t> free_terms_;
  HashMap<NodeId, uint32_t> doc_of_;
  std::vector<Doc> docs_;
  std::vector<NodeId> doc_ids_;
  std::vector<float> doc_len_f_;
  std::vector<uint32_t> free_docs_;
  uint64_t doc_length_count_ = 0;
  // Indexed by the pattern numbers that matcher_ reports, so both are replaced together.
  std::vector<std::string> patterns_;
  std::optional<KeywordMatcher> matcher_;
  // Copied from doc_length_count_ by the rebuild; the counter itself follows every edit.
  uint64_t doc_count_ = 0;
  float avg_doc_length_ = 0.0f;
};

}  // namespace zorvanedb::oracle
