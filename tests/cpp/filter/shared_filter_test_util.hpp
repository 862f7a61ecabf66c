// A payload filter from its JSON form, shared the way a search's options
// hold it, for tests that set SearchConfig::payload_filter. A text the
// parser refuses fails the calling test with the parser's message.
#pragma once

#include "common/json.hpp"
#include "filter/payload_filter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace zorvanedb::test {

inline std::shared_ptr<const PayloadFilter> filter_of(const Json& j) {
  FilterParseResult<PayloadFilter> parsed = PayloadFilter::parse(j);
  EXPECT_TRUE(parsed) << parsed.error;
  return std::make_shared<const PayloadFilter>(std::move(*parsed.value));
}

}  // namespace zorvanedb::test
