// DeferredPayload: a node's stored payload text, held so that the payload is
// parsed only when a reader first needs it whole.
//
// A statement that sorts whole node views by a few of their members (MATCH
// (n) RETURN n ORDER BY n.score) reads those members of every row but the
// whole payload of only the rows it hands back. A view that holds the
// stored text with the named members already read from it serves the sort
// without parsing any payload whole; the parse happens at the first read
// of the whole payload, and not at all for a row a LIMIT drops.
//
// Values: member(field) and whole() give exactly what json_parse of the
// text gives: whole() the value itself; member(field) its top-level member
// `field` (the last of a repeated key, escaped keys compared decoded), or
// null when the value lacks it or is no object. A member named when the
// payload was built is read from the text then; any other member is read
// from whole(). The text must be a stored payload (validated when written,
// so it always reads back).
//
// Snapshot: the text is copied, so the payload stays as it was built after
// the store changes or its read lock is released.
//
// Counting: nothing here touches the store or its counters; the caller
// counts the lookup that handed out the text (PayloadStore::peek).
//
// Threading: every member may be called from any number of threads at once.
// The first whole() parses the text; concurrent first calls may each parse
// it, one result is kept (published with release/acquire) and every caller
// gets that one, so all readers see one value at one address.
#pragma once

#include "common/json.hpp"

#include <absl/container/inlined_vector.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvanedb::zql {

class DeferredPayload {
 public:
  // The members read from the text when a payload is built, shared by the
  // payloads of one statement. Each name once.
  using Fields = std::vector<std::string>;

  // Copies `text` and reads the members `fields` names from it.
  DeferredPayload(std::string_view text, std::shared_ptr<const Fields> fields);
  ~DeferredPayload();
  DeferredPayload(const DeferredPayload&) = delete;
  DeferredPayload& operator=(const DeferredPayload&) = delete;

  // The top-level member `field` of the whole payload, or null.
  const Json* member(std::string_view field) const;
  // The whole payload.
  const Json& whole() const;
  // Whether whole() has been read (for tests and diagnostics).
  bool parsed() const { return whole_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::string text_;
  std::shared_ptr<const Fields> fields_;
  // values_[i]: the member fields_[i] names, or nothing when it is absent.
  absl::InlinedVector<std::optional<Json>, 2> values_;
  mutable std::atomic<const Json*> whole_{nullptr};
};

}  // namespace zorvanedb::zql
