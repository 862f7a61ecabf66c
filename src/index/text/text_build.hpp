// TextIndex::build_from: fills an index's compact form straight from a
// record source (the ".text" file's bytes, or a Contents), without a map per
// term on the way. Included by text.cpp and text_file.cpp only.
//
// A Source lists the three sections as the file does:
//   size_t keywords(); std::string_view keyword(i); size_t keyword_ids(i);
//   NodeId keyword_id(i, j);
//   size_t terms(); std::string_view term(i); size_t pairs(i);
//   NodeId pair_id(i, j); uint64_t pair_tf(i, j);
//   size_t docs(); NodeId doc_id(i); uint64_t doc_length(i);
// with the reading rules of the file: a key that occurs twice keeps its
// later record, so does a pair or a document; id 0 is skipped.
//
// Documents get their ordinals in ascending node-id order, so the pairs of a
// term record that lists ascending ids (as every saved file does) append to
// its list as they come; another record is sorted first.
#pragma once

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash_map.hpp"
#include "index/text/text.hpp"

namespace zorvanedb {

namespace text_build {

// Indexes of the records that win: the last of each key.
template <class KeyOf>
std::vector<size_t> last_records(size_t count, KeyOf&& key_of) {
  std::vector<size_t> keep;
  keep.reserve(count);
  bool ascending = true;
  for (size_t i = 1; i < count && ascending; ++i) ascending = key_of(i - 1) < key_of(i);
  if (ascending) {
    for (size_t i = 0; i < count; ++i) keep.push_back(i);
    return keep;
  }
  HashMap<std::string_view, size_t> last;
  for (size_t i = 0; i < count; ++i) last[key_of(i)] = i;
  for (size_t i = 0; i < count; ++i) {
    if (last[key_of(i)] == i) keep.push_back(i);
  }
  return keep;
}

// The position of `id` in the ascending `ids`, searching forward from `from`
// by doubling steps (ids of a sorted record come in order).
inline size_t gallop(const PageArray<NodeId>& ids, size_t from, NodeId id) {
  if (from >= ids.size() || ids[from] > id) from = 0;
  size_t step = 1;
  size_t lo = from;
  size_t hi = from;
  while (hi < ids.size() && ids[hi] < id) {
    lo = hi;
    hi = std::min(ids.size(), hi + step);
    step *= 2;
  }
  return static_cast<size_t>(std::lower_bound(ids.begin() + static_cast<ptrdiff_t>(lo),
                                              ids.begin() + static_cast<ptrdiff_t>(hi), id) -
                             ids.begin());
}

}  // namespace text_build

template <class Source>
TextIndex TextIndex::build_from(const Source& src) {
  using text_build::gallop;
  TextIndex index;
  const std::vector<size_t> keyword_records =
      text_build::last_records(src.keywords(), [&](size_t i) { return src.keyword(i); });
  const std::vector<size_t> term_records = text_build::last_records(src.terms(), [&](size_t i) { return src.term(i); });

  // Every node id with anything: documents, keyword ids, then pair ids not
  // already among them.
  PageArray<NodeId> ids;
  ids.reserve(src.docs());
  for (size_t i = 0; i < src.docs(); ++i) {
    if (src.doc_id(i) != 0) ids.push_back(src.doc_id(i));
  }
  for (size_t r : keyword_records) {
    for (size_t j = 0; j < src.keyword_ids(r); ++j) {
      if (src.keyword_id(r, j) != 0) ids.push_back(src.keyword_id(r, j));
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  {
    std::vector<NodeId> extra;
    for (size_t r : term_records) {
      size_t at = 0;
      for (size_t j = 0; j < src.pairs(r); ++j) {
        const NodeId id = src.pair_id(r, j);
        if (id == 0) continue;
        at = gallop(ids, at, id);
        if (at == ids.size() || ids[at] != id) extra.push_back(id);
      }
    }
    if (!extra.empty()) {
      std::sort(extra.begin(), extra.end());
      extra.erase(std::unique(extra.begin(), extra.end()), extra.end());
      PageArray<NodeId> all;
      all.reserve(ids.size() + extra.size());
      std::merge(ids.begin(), ids.end(), extra.begin(), extra.end(), std::back_inserter(all));
      ids = std::move(all);
    }
  }
  if (ids.size() >= kNone) throw std::bad_alloc();
  const size_t n_docs = ids.size();
  index.doc_len_.assign(n_docs, kNoLength);
  index.doc_len_f_.assign(n_docs, 0.0f);
  index.norms_.assign(n_docs, 0.0f);  // refreshed by the rebuild at the end
  index.doc_table_.reserve(n_docs);
  for (uint32_t o = 0; o < n_docs; ++o) index.doc_table_.insert(id_hash(ids[o]), o);
  index.live_docs_ = n_docs;

  {
    size_t at = 0;
    for (size_t i = 0; i < src.docs(); ++i) {
      const NodeId id = src.doc_id(i);
      if (id == 0) continue;
      at = gallop(ids, at, id);
      index.set_length(static_cast<uint32_t>(at), src.doc_length(i));
    }
  }

  for (size_t r : keyword_records) {
    std::vector<NodeId> list;
    list.reserve(src.keyword_ids(r));
    for (size_t j = 0; j < src.keyword_ids(r); ++j) {
      if (src.keyword_id(r, j) != 0) list.push_back(src.keyword_id(r, j));
    }
    if (list.empty()) continue;
    std::string key(src.keyword(r));
    for (NodeId id : list) {
      std::vector<std::string>& own = index.doc_keywords_[id];
      if (std::find(own.begin(), own.end(), key) == own.end()) own.push_back(key);
    }
    index.keywords_.emplace(std::move(key), std::move(list));
  }

  std::vector<std::pair<uint32_t, uint64_t>> unordered;
  for (size_t r : term_records) {
    const size_t count = src.pairs(r);
    uint32_t t = kNone;
    PostingList list;
    size_t at = 0;
    bool ascending = true;
    for (size_t j = 0; j < count && ascending; ++j) {
      const NodeId id = src.pair_id(r, j);
      if (id == 0) continue;
      at = gallop(ids, at, id);
      const uint32_t o = static_cast<uint32_t>(at);
      if (!list.empty() && o <= list.last()) {
        ascending = false;
        break;
      }
      list.append(o, src.pair_tf(r, j));
    }
    if (!ascending) {
      // Sorted by ordinal; of equal ones the later pair wins.
      unordered.clear();
      for (size_t j = 0; j < count; ++j) {
        const NodeId id = src.pair_id(r, j);
        if (id != 0) unordered.emplace_back(static_cast<uint32_t>(gallop(ids, 0, id)), src.pair_tf(r, j));
      }
      std::stable_sort(unordered.begin(), unordered.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      list.clear();
      for (size_t k = 0; k < unordered.size(); ++k) {
        if (k + 1 < unordered.size() && unordered[k + 1].first == unordered[k].first) continue;
        list.append(unordered[k].first, unordered[k].second);
      }
    }
    if (list.empty()) continue;
    list.shrink_to_fit();
    t = index.terms_.add(src.term(r));
    if (t == index.postings_.size()) {
      index.postings_.emplace_back();
      index.term_docs_.push_back(0);
    }
    index.term_docs_[t] = list.count();
    index.stored_postings_ += list.count();
    index.postings_[t] = std::move(list);
  }
  index.live_postings_ = index.stored_postings_;

  // The forward arena: sizes first, then the bytes, both in term order, so
  // each document's terms come ascending.
  {
    std::vector<uint32_t> last_term(n_docs, kNone);
    std::vector<uint64_t> at(n_docs, 0);
    const auto gap_bytes = [](uint32_t gap) {
      uint64_t n = 1;
      while (gap >= 0x80) {
        gap >>= 7;
        ++n;
      }
      return n;
    };
    for (uint32_t t = 0; t < index.postings_.size(); ++t) {
      index.postings_[t].for_each([&](uint32_t o, uint64_t) {
        at[o] += gap_bytes(last_term[o] == kNone ? t : t - last_term[o]);
        last_term[o] = t;
      });
    }
    index.fwd_end_.resize(n_docs);
    uint64_t end = 0;
    for (size_t o = 0; o < n_docs; ++o) {
      const uint64_t size = at[o];
      at[o] = end;
      end += size;
      index.fwd_end_[o] = end;
    }
    index.fwd_.resize(end);
    std::fill(last_term.begin(), last_term.end(), kNone);
    for (uint32_t t = 0; t < index.postings_.size(); ++t) {
      index.postings_[t].for_each([&](uint32_t o, uint64_t) {
        uint8_t* p = index.fwd_.data() + at[o];
        at[o] = static_cast<uint64_t>(posting_bytes::write_varint(p, last_term[o] == kNone ? t : t - last_term[o]) -
                                      index.fwd_.data());
        last_term[o] = t;
      });
    }
  }
  index.doc_ids_ = std::move(ids);
  index.rebuild_keyword_automaton();
  return index;
}

}  // namespace zorvanedb
