// text_prefetch(text): starts fetching the first kTextPrefetchBytes of a
// text that is read soon (a stored payload a filter scans whole, or a parse
// of it). Reads nothing, changes nothing and cannot fail.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorvanedb {

// Most payloads fit in this much; the rest of a longer one follows the
// reader's own sequential fetches.
inline constexpr size_t kTextPrefetchBytes = 256;

inline void text_prefetch(std::string_view text) {
  for (size_t at = 0; at < text.size() && at < kTextPrefetchBytes; at += 64) __builtin_prefetch(text.data() + at);
}

}  // namespace zorvanedb
