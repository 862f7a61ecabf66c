// The text search source stage ("text_search_source"): the nodes that best
// match a query text by BM25, by keyword hits, or by both summed.
//
// execute ignores its input:
//   1. InvalidInput "文本查询或召回规模超过预算 (Text query or recall size exceeds budget)"
//      when, in this order: the text is over 4096 bytes; it has over 256
//      words (maximal runs of characters that are not Unicode white space;
//      bytes that are not valid UTF-8 count as word characters); the store
//      holds more nodes than max_rows; k is 0 or above max_rows;
//   2. InvalidInput "文本召回参数无效 (Invalid text retrieval parameters)"
//      unless k1 is finite and > 0, b finite in [0, 1] and ac_weight finite
//      and >= 0 (-0.0 passes), whatever the kind;
//   3. a node's score is 0, plus its BM25 score when use_bm25
//      (TextIndex::score_bm25 with k1 and b), plus its keyword hits x
//      ac_weight when use_keywords (TextIndex::score_keywords);
//   4. the k best by score descending (total order), equal scores by id;
//   5. ids the store no longer holds are dropped after the cut;
//   6. one row per hit (candidate_row_from_text_score), in ascending id
//      order (normalize_hit_order: no row has a similarity).
// The text index is read as the store holds it (a handle that has not
// loaded its saved index searches an empty one). Reads no payload, no
// vector.
#pragma once

#include "query/run/pipeline_stage.hpp"

#include <cstdint>
#include <string>

namespace zorvanedb::zql {

inline constexpr const char* kTextBudgetMessage = "文本查询或召回规模超过预算 (Text query or recall size exceeds budget)";
inline constexpr const char* kTextParameterMessage = "文本召回参数无效 (Invalid text retrieval parameters)";

struct TextSearchConfig {
  std::string query_text;
  uint64_t k = 0;
  float k1 = 1.2f;
  float b = 0.75f;
  float ac_weight = 1.0f;
  bool use_bm25 = true;
  bool use_keywords = false;
};

// Words of a text: maximal runs of characters that are not white space.
uint64_t count_text_words(std::string_view text);

class TextSearchSourceStage final : public PipelineStage {
 public:
  explicit TextSearchSourceStage(TextSearchConfig config) : config_(std::move(config)) {}
  std::string_view name() const override { return "text_search_source"; }
  NodeSet execute(NodeSet rows, PipelineContext& context) const override;

  const TextSearchConfig& config() const { return config_; }

 private:
  TextSearchConfig config_;
};

}  // namespace zorvanedb::zql
