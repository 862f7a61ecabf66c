// TextIndex::score_bm25_top: BM25 scores of a broad query for a caller
// that keeps only the k best, skipping documents that cannot get there.
//
// Bounds. With k1 > 0, 0 <= b < 1 and a positive average length, every
// norm is at least (1 - b) * k1 > 0, so a posting's contribution
// ((k1 + 1) * tf) / (norm + tf) * idf is finite, never negative, rises with
// tf and falls with norm: a term's contributions are at most its largest
// frequency's at that least norm (and below (k1 + 1) * idf in any case). The
// bounds are summed in doubles and widened by a margin far above the float
// rounding of a sum of that many contributions, so a document dropped
// against the k-th best score so far scores strictly below it: it can
// neither be among the k best nor tie with the last of them.
//
// Walk. Terms are ordered by bound. The weakest ones whose bounds together
// stay below the k-th best score so far are "non-essential": a document
// found only in their lists cannot reach the k best, so candidates come
// from the other lists, merged in ascending ordinals. A candidate's
// essential contributions are exact; the non-essential lists are then
// probed for it, strongest first (SkipCursor::advance_to skips whole
// blocks), stopping as soon as its exact part plus the bounds still to
// probe falls short. A candidate that survives gets its score added up in
// the query's term order, exactly as score_terms adds it.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "index/text/text.hpp"
#include "index/text/text_bm25.hpp"

namespace zorvanedb {

void TextIndex::score_bm25_top(std::string_view query, float k1, float b, uint64_t k, TextScores& out) const {
  out.clear();
  uint64_t postings = 0;
  const std::vector<QueryTerm> distinct = query_terms(query, postings);
  if (distinct.empty()) return;
  const float avg = avg_doc_length_;
  bool bounded = k1 > 0.0f && std::isfinite(k1) && b >= 0.0f && b < 1.0f && avg > 0.0f && std::isfinite(avg);
  for (const QueryTerm& q : distinct) bounded = bounded && q.idf > 0.0f && std::isfinite(q.idf);
  // Selective queries merge every posting anyway, and a k near the document
  // count leaves nothing to skip.
  const bool broad = postings * kSparseShare >= doc_ids_.size();
  if (!bounded || !broad || k == 0 || k >= doc_ids_.size() / kSparseShare) {
    score_terms(distinct, postings, k1, b, out);
    return;
  }

  const size_t m = distinct.size();
  const double least_norm = (1.0 - static_cast<double>(b)) * static_cast<double>(k1);
  const double k1p1 = static_cast<double>(k1) + 1.0;
  std::vector<double> bound(m);
  for (size_t i = 0; i < m; ++i) {
    const double idf = distinct[i].idf;
    const uint32_t top = distinct[i].list->max_tf();
    const double tf = top;
    bound[i] = top == UINT32_MAX ? k1p1 * idf : std::min(k1p1 * tf / (least_norm + tf), k1p1) * idf;
  }
  // Weakest first; order[j] is the query index of the j-th weakest term.
  std::vector<size_t> order(m);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return bound[x] < bound[y]; });
  std::vector<double> prefix(m);  // bounds of order[0..j] together
  double running = 0.0;
  for (size_t j = 0; j < m; ++j) prefix[j] = running += bound[order[j]];
  const double slack = 1.0 + static_cast<double>(m + 16) * 0x1p-20;

  std::vector<PostingList::SkipCursor> cursors;
  cursors.reserve(m);
  for (size_t j = 0; j < m; ++j) cursors.emplace_back(*distinct[order[j]].list);
  std::vector<float> contribution(m);
  std::vector<uint8_t> present(m, 0);

  const float* len = doc_len_f_.data();
  const NodeId* ids = doc_ids_.data();
  const float* norms = k1 == kCachedK1 && b == kCachedB ? norms_.data() : nullptr;

  // The k best scores so far, least on top; `threshold` is the least once
  // there are k (nothing below it can be among the k best).
  std::vector<float> best;
  best.reserve(k);
  double threshold = -std::numeric_limits<double>::infinity();
  size_t essential = 0;  // order[essential..m) are the candidates' lists

  for (;;) {
    uint32_t doc = kNone;
    for (size_t j = essential; j < m; ++j) {
      if (!cursors[j].done() && cursors[j].ordinal() < doc) doc = cursors[j].ordinal();
    }
    if (doc == kNone) break;
    const float norm = norms != nullptr ? norms[doc] : bm25_norm(len[doc], k1, b, avg);
    double exact = 0.0;
    for (size_t j = essential; j < m; ++j) {
      PostingList::SkipCursor& c = cursors[j];
      if (c.done() || c.ordinal() != doc) continue;
      const size_t i = order[j];
      contribution[i] = bm25_contribution(k1, distinct[i].idf, static_cast<float>(c.tf()), norm);
      present[i] = 1;
      exact += contribution[i];
      c.next();
    }
    bool keep = ids[doc] != 0;
    for (size_t j = essential; keep && j-- > 0;) {
      if ((exact + prefix[j]) * slack < threshold) {
        keep = false;
        break;
      }
      PostingList::SkipCursor& c = cursors[j];
      c.advance_to(doc);
      if (c.done() || c.ordinal() != doc) continue;
      const size_t i = order[j];
      contribution[i] = bm25_contribution(k1, distinct[i].idf, static_cast<float>(c.tf()), norm);
      present[i] = 1;
      exact += contribution[i];
    }
    if (keep) {
      float score = 0.0f;
      for (size_t i = 0; i < m; ++i) {
        if (present[i]) score += contribution[i];
      }
      if (static_cast<double>(score) >= threshold) {
        out.push(doc, score);
        if (best.size() < k) {
          best.push_back(score);
          std::push_heap(best.begin(), best.end(), std::greater<float>());
        } else if (score > best.front()) {
          std::pop_heap(best.begin(), best.end(), std::greater<float>());
          best.back() = score;
          std::push_heap(best.begin(), best.end(), std::greater<float>());
        }
        if (best.size() == k && static_cast<double>(best.front()) > threshold) {
          threshold = best.front();
          while (essential < m && prefix[essential] * slack < threshold) ++essential;
        }
      }
    }
    std::fill(present.begin(), present.end(), uint8_t{0});
  }
  if (best.size() < k) return;
  // Drop what was kept before the k-th best score rose past it.
  size_t n = 0;
  for (size_t e = 0; e < out.matched_.size(); ++e) {
    if (static_cast<double>(out.scores_[e]) < threshold) continue;
    out.matched_[n] = out.matched_[e];
    out.scores_[n] = out.scores_[e];
    ++n;
  }
  out.matched_.resize(n);
  out.scores_.resize(n);
}

}  // namespace zorvanedb
