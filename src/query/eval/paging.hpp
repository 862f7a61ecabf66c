// OFFSET and LIMIT of a statement, applied in place to a list of rows:
// OFFSET o drops the first o entries (all of them when there are no more
// than o), then LIMIT l cuts the list to its first l entries; an absent
// value changes nothing. The remaining entries are shifted once; the tail
// beyond LIMIT is released without shifting.
//
// Threading: works on the caller's list only.
#pragma once

#include "query/eval/candidate_row.hpp"
#include "query/eval/result_value.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace zorvanedb::zql {

template <class Row>
void apply_offset_limit(std::vector<Row>& rows, std::optional<uint64_t> offset, std::optional<uint64_t> limit) {
  if (offset) {
    if (rows.size() > *offset) {
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*offset));
    } else {
      rows.clear();
    }
  }
  if (limit && rows.size() >= *limit) rows.resize(static_cast<size_t>(*limit));
}

inline void apply_offset_limit_rows(std::vector<QueryRow>& rows, std::optional<uint64_t> offset,
                                    std::optional<uint64_t> limit) {
  apply_offset_limit(rows, offset, limit);
}

inline void apply_offset_limit_candidates(std::vector<CandidateRow>& rows, std::optional<uint64_t> offset,
                                          std::optional<uint64_t> limit) {
  apply_offset_limit(rows, offset, limit);
}

}  // namespace zorvanedb::zql
