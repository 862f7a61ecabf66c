// ParseResult<T>: what the ZQL entry points return, a value or the parse
// failure's message (the text callers wrap in the query-parse error).
//
// Inside the parsers a failure is thrown as ParseFailure and travels up
// unchanged to the entry point, which turns it into a ParseResult; the
// first failure ends the parse.
// Threading: plain values.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace zorvanedb::zql {

template <class T>
struct ParseResult {
  std::optional<T> value;
  std::string error;  // set when value is empty
  explicit operator bool() const { return value.has_value(); }
};

class ParseFailure : public std::exception {
 public:
  explicit ParseFailure(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] inline void fail(std::string message) { throw ParseFailure(std::move(message)); }

}  // namespace zorvanedb::zql
