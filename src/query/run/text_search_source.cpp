/*
 * Scores the store's text index against a query text and returns the best nodes as candidate rows.
 * Limits and parameters are checked before any index work; then the enabled scorers fill
 * per-thread arrays, a bounded heap keeps the k best, and the survivors become rows.
 */
#include "query/run/text_search_source.hpp"

#include "cognitive/ranking.hpp"
#include "common/utf8.hpp"
#include "index/text/text_scores.hpp"
#include "query/run/hit_order.hpp"

#include <cmath>

namespace zorvanedb::zql {
namespace {

// The Unicode White_Space characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The score arrays of this thread, reused from query to query.
struct TextScratch {
  TextScores bm25;
  TextScores keywords;
};
// An array keeps the previous query's scores when its scorer is switched off, so execute must test
// use_bm25 or use_keywords before reading from it.
thread_local TextScratch t_text;

}  // namespace

uint64_t count_text_words(std::string_view text) {
  uint64_t words = 0;
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = decode_utf8(text, i);
    const bool space = c != kInvalidUtf8 && is_white_space(c);
    // A word counts at its first character: "ab  c" raises the count at a and at c, giving 2.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

NodeSet TextSearchSourceStage::execute(NodeSet rows, PipelineContext& context) const {
  rows.clear();
  const TextSearchConfig& c = config_;
  if (c.query_text.size() > 4096 || count_text_words(c.query_text) > 256 ||
      context.store.node_count() > context.max_rows || c.k == 0 || c.k > context.max_rows) {
    throw DatabaseError::invalid_input(kTextBudgetMessage);
  }
  const bool k1_ok = std::isfinite(c.k1) && c.k1 > 0.0f;
  const bool b_ok = std::isfinite(c.b) && c.b >= 0.0f && c.b <= 1.0f;
  const bool weight_ok = std::isfinite(c.ac_weight) && c.ac_weight >= 0.0f;
  if (!k1_ok || !b_ok || !weight_ok) throw DatabaseError::invalid_input(kTextParameterMessage);

  const TextIndex& index = context.store.text_index();
  TextScores& bm25 = t_text.bm25;
  TextScores& keywords = t_text.keywords;
  if (c.use_bm25) index.score_bm25(c.query_text, c.k1, c.b, bm25);
  if (c.use_keywords) index.score_keywords(c.query_text, keywords);
  TopKHeap best;
  if (c.use_bm25) {
    for (const uint32_t ordinal : bm25.matched()) {
      // With a BM25 score of 2.0, 3 keyword hits and a weight of 0.5, the node enters the heap
      // once with 3.5.
      float score = 0.0f + bm25.score(ordinal);
      if (c.use_keywords && keywords.contains(ordinal)) score += keywords.score(ordinal) * c.ac_weight;
      best.push(index.doc_id(ordinal), score, c.k);
    }
  }
  if (c.use_keywords) {
    for (const uint32_t ordinal : keywords.matched()) {
      // Already pushed with its summed score above; a second push would give the node two entries.
      if (c.use_bm25 && bm25.contains(ordinal)) continue;
      // Adding 0.0f turns a product of -0.0, possible with a weight of -0.0, into +0.0, which a
      // total order would otherwise rank lower.
      best.push(index.doc_id(ordinal), 0.0f + keywords.score(ordinal) * c.ac_weight, c.k);
    }
  }
  for (const TopKHeap::Entry& e : std::move(best).into_sorted()) {
    if (context.store.contains_node(e.id)) rows.push_back(candidate_row_from_text_score(e.id, e.score));
  }
  normalize_hit_order(rows);
  return rows;
}

}  // namespace zorvanedb::zql
