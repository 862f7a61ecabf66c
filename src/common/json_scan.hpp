// A fast, allocation-free syntax check of JSON text for the common case.
//
// Contract: json_quick_accept(text, max_depth) returns true only when
// json_parse(text, max_depth) would succeed: exactly one value (white space
// around it allowed), strict RFC 8259 syntax, strings of valid UTF-8 without
// raw control characters, nesting at most `max_depth`. It returns false for
// every text json_parse refuses, and also for some texts it accepts but this
// scan does not decide (a \u escape of a surrogate, a number that might not
// fit a double): false means "run the full parser", which then gives the
// exact verdict and message. So the pair "quick check, else full check" has
// the full parser's behaviour at a fraction of its cost on stored payloads.
//
// The same one pass also builds values (json_read_fast): for a text the
// scan accepts it gives exactly the value json_parse gives (kinds of
// numbers, -0 as -0.0, doubles correctly rounded, keys in byte order with a
// later duplicate winning); for any other text it gives nothing and the
// caller falls back to json_parse, which then decides. Stored payloads were
// validated when written, so reading them back takes this road.
//
// No recursion; json_quick_accept allocates nothing. Threading: pure
// functions.
#pragma once

#include "common/json.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvanedb {

bool json_quick_accept(std::string_view text, size_t max_depth);

// The value of `text` when the quick scan accepts it, else nothing.
std::optional<Json> json_read_fast(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The value of a text through json_read_fast, falling back to json_parse;
// `*ok` (when given) tells whether either read it (a null value otherwise).
Json json_read_stored(std::string_view text, size_t max_depth = kMaxJsonDepth, bool* ok = nullptr);

// The number of a JSON number text (as json_parse reads it); false when the
// text is not one this reader takes (the caller falls back to json_parse).
bool json_number_of(std::string_view text, Json& out);

// One top-level member of an object text: the key's bytes between its
// quotes (escapes not decoded: see `key_escaped`) and the value's text.
struct JsonMember {
  std::string_view key;
  std::string_view value;
  bool key_escaped = false;
};

// Walks the top-level members of a stored text in text order, without
// building anything. The text must be one json_parse accepts (every stored
// payload is): the walk trusts its syntax and only guards its bounds, so a
// malformed text ends the walk early (`failed()`), never reads past it.
// A repeated key appears once per occurrence; the value read is the last.
class JsonMemberCursor {
 public:
  explicit JsonMemberCursor(std::string_view text);
  // Whether the text is an object.
  bool is_object() const { return object_; }
  // The next member; false at the end or on a malformed text.
  bool next(JsonMember& member);
  bool failed() const { return failed_; }

 private:
  const char* p_;
  const char* end_;
  bool object_ = false;
  bool failed_ = false;
};

// The text of the top-level member `key` of an object text (the last one
// when the key repeats); nothing when the text is no object or lacks it.
// Trusts the syntax as JsonMemberCursor does.
std::optional<std::string_view> json_member_text(std::string_view text, std::string_view key);

// The texts of several top-level members of an object text in one pass:
// `values[i]` becomes the text of the member `keys[i]` (the last one when
// the key repeats), or stays empty when the text lacks it or is no object.
// Escaped keys are compared decoded. Trusts the syntax as JsonMemberCursor
// does. `values` has at least as many entries as `keys`.
void json_member_texts(std::string_view text, std::span<const std::string_view> keys,
                       std::span<std::string_view> values);

// The decoded text of a key or string inside its quotes as the cursor gives
// it (`raw` without the quotes); false when the reader does not take it.
bool json_decode_string(std::string_view raw, std::string& out);

// The end of the JSON value starting at `p` (after any leading white
// space), trusting the syntax; nullptr when the text ends first.
const char* json_skip_value(const char* p, const char* end);

}  // namespace zorvanedb
