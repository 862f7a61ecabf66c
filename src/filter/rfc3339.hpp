// RFC 3339 date-times as signed 64-bit nanoseconds since 1970-01-01T00:00:00Z.
//
// Accepted: YYYY-MM-DD, a separator T, t or space, hh:mm:ss with an optional
// fraction (any length; digits after the ninth are dropped, never rounded),
// and an offset Z, z or +hh:mm / -hh:mm. Hours 00-23 and minutes 00-59 in
// times and offsets; seconds 00-60, where 60 reads as second 0 of the next
// minute; days checked against month and leap year. The representable range
// is 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z.
//
// Parsed by hand: no locale, time zone or environment is consulted and
// nothing is allocated (payload times are parsed at every evaluation).
// Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvanedb {

// The instant of `text`, or none when it is not an RFC 3339 date-time or
// lies outside the 64-bit nanosecond range.
std::optional<int64_t> parse_rfc3339_nanos(std::string_view text);

}  // namespace zorvanedb
