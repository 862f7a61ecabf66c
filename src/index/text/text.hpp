// TextIndex: the keyword and full-text index of one store, with BM25 ranking.
//
// Callers attach texts to node ids: index_keyword appends the id to the id
// list of one lower-cased keyword, index_text replaces the node's document
// (its term frequencies and length) by the terms of a text. Two questions
// are answered over a query text: which nodes carry a keyword occurring in
// it (match_keywords, through a leftmost-longest matcher built by
// rebuild_keyword_automaton) and how well each node's document matches its
// terms (search_bm25, against the statistics of the last rebuild). Both
// return unordered maps, or fill a dense TextScores (score_keywords,
// score_bm25) that callers select from; callers sort and cut.
//
// Conventions
// - Keywords, texts and queries pass through lower_text / tokenize_text
//   (text_tokenize.hpp), so matching and ranking are case-insensitive.
// - A keyword's id list keeps call order and repeats. An empty keyword is a
//   key like any other but is never handed to the matcher: it matches
//   nothing.
// - Re-indexing a node replaces its whole document; a text without terms
//   changes nothing. remove_node drops a node from every keyword list, its
//   postings and its length; keys left empty go. Per-node term and keyword
//   sets make both cost what the node holds, not the index size.
// - doc_count and avg_doc_length are a snapshot taken by
//   rebuild_keyword_automaton; everything else is live. Before the first
//   rebuild both queries return empty maps.
// - search_bm25 computes in 32-bit floats, every u64 converted to the
//   nearest float, each contribution as
//     ((k1 + 1) * tf) / ((len * b / avg + (1 - b)) * k1 + tf) * idf,
//     idf = ln(((N - n) + 0.5) / (n + 0.5) + 1),
//   adding a node's contributions in first-occurrence order of the distinct
//   query terms, so scores are bit-identical from run to run.
// - match_keywords counts the matches of each keyword and adds each count
//   once per entry of its id list (exact below 2^24 per node).
//
// Layout: documents get ordinals in the order they are first indexed; a
// node whose text is replaced or that is removed leaves a dead ordinal
// behind and a replaced text takes a new one, so every posting list only
// ever grows at its end. Per ordinal: node id, length (u32, with the rare
// longer ones in a side map) and its float, and the end of its ascending
// term ordinals in one forward byte arena (gaps as variable-length values;
// what removal reads to update the terms' document counts). Terms live in a
// TermDictionary (one text arena, open addressing) with a PostingList
// (text_postings.hpp) and a live document count each; node ids find their
// ordinal through an OrdinalTable. Dead ordinals and their postings are
// dropped, and the ordinals renumbered in order, once they outweigh a third
// of the live ones, and at every rebuild_keyword_automaton.
//
// BM25 queries walk the postings of the distinct query terms: a query whose
// lists are short against the document count merges them posting by
// posting, in ascending ordinals, straight into the TextScores; a broad one
// sums term by term into the thread's TextScoreAccumulator. Either way a
// document's contributions are added in the query's term order, so both
// give the same floats. score_bm25_top merges a broad query's lists
// document by document instead and skips what cannot reach the k best
// (text_top.cpp): each term's contributions are bounded by its largest
// frequency, and once the k best so far outscore the bounds of the weakest
// terms together, only documents of the other terms are candidates, the
// weak lists are probed for them (skipping whole blocks), and a candidate
// whose exact part plus the remaining bounds falls short is dropped. The
// scores it keeps are computed as above, bit for bit.
//
// Persistence: save() writes the ".text" file (format in text_file.cpp),
// load() reads one back and rebuilds the matcher and statistics.
//
// Threading: no lock of its own. Mutations need exclusive access (the
// store's write lock); the const queries may run in parallel.
// Errors: only save/load fail (I/O), and std::bad_alloc anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/element.hpp"
#include "common/hash_map.hpp"
#include "common/page_allocator.hpp"
#include "index/text/text_matcher.hpp"
#include "index/text/text_ordinal_table.hpp"
#include "index/text/text_postings.hpp"
#include "index/text/text_scores.hpp"
#include "index/text/text_terms.hpp"
#include "storage/files/fs.hpp"

namespace zorvanedb {

using TextScoreMap = HashMap<NodeId, float>;

struct TransparentStrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::HashOf(s); }
};
struct TransparentStrEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <class V>
using StringHashMap = HashMap<std::string, V, TransparentStrHash, TransparentStrEq>;

class TextIndex {
 public:
  // The whole index as plain records, in the ".text" file's order: keywords
  // and terms by ascending bytes, pairs and documents by ascending id, each
  // id list in call order.
  struct Contents {
    std::vector<std::pair<std::string, std::vector<NodeId>>> keywords;
    std::vector<std::pair<std::string, std::vector<std::pair<NodeId, uint64_t>>>> terms;
    std::vector<std::pair<NodeId, uint64_t>> doc_lengths;

    bool operator==(const Contents&) const = default;
  };

  TextIndex() = default;

  // ---- changes --------------------------------------------------------------
  // `keyword` must be valid UTF-8 (the database refuses others before they
  // get here): save() writes keys as they are and load() refuses a file
  // with a key that is not.
  void index_keyword(NodeId id, std::string_view keyword);
  // False when the text has no terms (nothing changed).
  bool index_text(NodeId id, std::string_view text);
  // Drops every entry of `id`; false when it had none.
  bool remove_node(NodeId id);
  // Drops every entry of the ids for which `live` is false; false when
  // there was none.
  bool retain(const std::function<bool(NodeId)>& live);
  // Rebuilds the matcher over the current keywords (keeping the previous
  // one when there are none or the build is refused) and refreshes
  // doc_count and avg_doc_length.
  void rebuild_keyword_automaton();

  // ---- queries --------------------------------------------------------------
  // The same two questions answered into a dense TextScores (text_scores.hpp),
  // for callers that rank or cut many matches: no per-match map entry.
  // score_keywords gives each matched document its keyword count sum,
  // score_bm25 its BM25 score, both exactly as the map forms below.
  void score_keywords(std::string_view query, TextScores& out) const;
  void score_bm25(std::string_view query, float k1, float b, TextScores& out) const;
  // score_bm25 for a caller that keeps only the k best: `out` holds the
  // documents and scores score_bm25 gives, less any whose score is below
  // the k-th highest of them all (every document at that score stays), so
  // ranking `out` gives the same first k. k == 0 gives all of them.
  void score_bm25_top(std::string_view query, float k1, float b, uint64_t k, TextScores& out) const;
  // The node id of a document ordinal that a TextScores of this index
  // matched (valid until the index changes).
  NodeId doc_id(uint32_t ordinal) const { return doc_ids_[ordinal]; }

  TextScoreMap match_keywords(std::string_view query) const;
  TextScoreMap search_bm25(std::string_view query, float k1, float b) const;

  // ---- inspection -----------------------------------------------------------
  // No keywords and no terms (what a save writes no file for).
  bool empty() const { return keywords_.empty() && terms_.size() == 0; }
  uint64_t doc_count() const { return doc_count_; }
  float avg_doc_length() const { return avg_doc_length_; }
  bool has_matcher() const { return matcher_.has_value(); }
  // The keywords the matcher was built from, longest first.
  const std::vector<std::string>& patterns() const { return patterns_; }
  // The id list of an (already lower-cased) keyword.
  const std::vector<NodeId>* keyword_ids(std::string_view keyword) const;
  std::optional<uint64_t> term_frequency(std::string_view term, NodeId id) const;
  std::optional<uint64_t> doc_length(NodeId id) const;
  size_t keyword_count() const { return keywords_.size(); }
  size_t term_count() const { return terms_.size(); }
  size_t doc_length_count() const { return doc_length_count_; }
  uint64_t estimated_memory_bytes() const;

  Contents contents() const;
  // An index holding exactly `contents` (later duplicates win), matcher and
  // statistics rebuilt.
  static TextIndex from_contents(Contents contents);

  // ---- persistence (text_file.cpp) ------------------------------------------
  // Writes the index to `path` through "<path>.tmp" (synced, then renamed),
  // or, when the index is empty, removes `path`. Returns the I/O error that
  // stopped it; `path` is untouched then.
  std::error_code save(const std::string& path, FileOps& ops = default_file_ops()) const;
  // Like save, but leaves the synced file at "<path>.tmp" for the caller
  // to rename (false when the index is empty and nothing was written).
  bool write_temporary(const std::string& path, FileOps& ops, std::error_code& ec) const;
  // Reads a ".text" file; DatabaseError (Io) on any failure.
  static TextIndex load(const std::string& path);

 private:
  static constexpr uint32_t kNoLength = UINT32_MAX;
  static constexpr uint32_t kLongLength = UINT32_MAX - 1;  // the length is in long_lengths_
  static constexpr uint32_t kNone = UINT32_MAX;
  // The BM25 parameters every search passes: their per-document norms are
  // kept (text_bm25.hpp), other parameters compute them per posting.
  static constexpr float kCachedK1 = 1.2f;
  static constexpr float kCachedB = 0.75f;
  // Below this many postings per document ordinal a query merges its lists
  // instead of summing into the per-ordinal arrays.
  static constexpr uint64_t kSparseShare = 16;

  struct QueryTerm {
    const PostingList* list;
    float idf;
  };
  // The distinct known terms of a query in first-occurrence order, and
  // their postings in all (none before the first rebuild).
  std::vector<QueryTerm> query_terms(std::string_view query, uint64_t& postings) const;
  // score_bm25 over the terms query_terms found.
  void score_terms(const std::vector<QueryTerm>& distinct, uint64_t postings, float k1, float b,
                   TextScores& out) const;

  static uint64_t id_hash(NodeId id);
  uint32_t find_doc(NodeId id) const;
  uint32_t add_doc(NodeId id);                // a new ordinal at the end
  uint32_t doc_for_keywords(NodeId id);       // finds or adds
  void set_length(uint32_t ordinal, std::optional<uint64_t> length);
  std::optional<uint64_t> length_of(uint32_t ordinal) const;
  // Forgets the document's terms (their live counts, terms left without
  // one) and its length; the postings stay behind as dead ones.
  void retire_text(uint32_t ordinal);
  void kill_doc(uint32_t ordinal);
  void drop_term(uint32_t term);
  // Appends the forward entry of the newest ordinal: ascending term ordinals.
  void append_forward(const std::vector<uint32_t>& sorted_terms);
  template <class F>
  void for_each_forward(uint32_t ordinal, F&& f) const;
  void compact_if_worthwhile();
  void compact();
  void refresh_norms();
  uint64_t postings_bytes() const;
  // An index holding exactly what `source` lists (text_build.hpp).
  template <class Source>
  static TextIndex build_from(const Source& source);
  TextScoreMap to_map(const TextScores& scores) const;

  // Keywords: key -> ids in call order; node -> its distinct keys.
  StringHashMap<std::vector<NodeId>> keywords_;
  HashMap<NodeId, std::vector<std::string>> doc_keywords_;

  // Terms, by term ordinal.
  TermDictionary terms_;
  PageArray<PostingList> postings_;
  PageArray<uint32_t> term_docs_;  // live documents with a posting (n of the idf)

  // Documents, by ordinal.
  PageArray<NodeId> doc_ids_;  // 0: a dead ordinal
  PageArray<uint32_t> doc_len_;
  PageArray<float> doc_len_f_;  // the length as BM25 reads it (0 without one)
  PageArray<float> norms_;      // bm25_norm of that length for kCachedK1, kCachedB and avg_doc_length_
  PageArray<uint64_t> fwd_end_;
  PageArray<uint8_t> fwd_;
  HashMap<uint32_t, uint64_t> long_lengths_;
  OrdinalTable doc_table_;
  uint64_t doc_length_count_ = 0;
  uint64_t live_docs_ = 0;
  uint64_t stored_postings_ = 0;  // in the lists, dead ones included
  uint64_t live_postings_ = 0;

  std::vector<std::string> patterns_;
  std::optional<KeywordMatcher> matcher_;
  uint64_t doc_count_ = 0;
  float avg_doc_length_ = 0.0f;

  // The last memory estimate, kept because every search records it and
  // computing it walks the whole index. Every mutator forgets it; readers
  // under the shared store lock may fill it concurrently, hence the atomic.
  // A copy or move starts without one (capacities need not carry over).
  struct EstimateCache {
    static constexpr uint64_t kUnknown = UINT64_MAX;
    mutable std::atomic<uint64_t> bytes{kUnknown};
    EstimateCache() = default;
    EstimateCache(const EstimateCache&) {}
    EstimateCache& operator=(const EstimateCache&) {
      forget();
      return *this;
    }
    void forget() { bytes.store(kUnknown, std::memory_order_relaxed); }
  };
  EstimateCache estimate_;
  uint64_t compute_memory_bytes() const;
};

}  // namespace zorvanedb
