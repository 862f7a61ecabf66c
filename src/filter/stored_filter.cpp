/*
 * One peek settles it: no payload is a non-match, and stored text is matched only without a value.
 */
#include "filter/stored_filter.hpp"

namespace zorvanedb {

bool stored_payload_matches(const PayloadStore& payloads, NodeId id, const PayloadFilter& filter) {
  const std::optional<PayloadPeek> peek = payloads.peek(id);
  if (!peek) return false;
  if (peek->value) return filter.matches(*peek->value);
  return filter.matches_text(peek->text);
}

}  // namespace zorvanedb
