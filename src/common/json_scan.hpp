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
// No recursion, no allocation; threading: pure function.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorvanedb {

bool json_quick_accept(std::string_view text, size_t max_depth);

}  // namespace zorvanedb
