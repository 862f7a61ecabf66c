// Assertion stops for programming errors that callers rule out.
//
// ZV_CHECK(cond, message) is active in every build type (never compiled out):
// when `cond` is false it writes `message` and a line end to standard error
// and aborts the process. `message` is evaluated only on failure and may be
// anything convertible to std::string_view (a literal or a formatted string).
// check_failed is the shared [[noreturn]] slow path.
// Threading: may be called from any thread.
#pragma once

#include <string_view>

namespace zorvanedb {

[[noreturn]] void check_failed(std::string_view message);

}  // namespace zorvanedb

#define ZV_CHECK(cond, message)                          \
  do {                                                   \
    if (__builtin_expect(!(cond), 0)) {                  \
      ::zorvanedb::check_failed(message);                \
    }                                                    \
  } while (0)
