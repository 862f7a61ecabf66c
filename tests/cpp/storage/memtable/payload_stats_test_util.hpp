// Comparisons of two payload stores' counters, for the tests that run the
// same reads through a new road and through its reference.
#pragma once

#include "storage/memtable/payload_store.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorvanedb::test {

// The read counters: lookups, hits, misses and parsed bytes.
inline void expect_same_read_counts(const PayloadStoreStats& x, const PayloadStoreStats& y, const std::string& what) {
  EXPECT_EQ(x.lookups, y.lookups) << what;
  EXPECT_EQ(x.hits, y.hits) << what;
  EXPECT_EQ(x.misses, y.misses) << what;
  EXPECT_EQ(x.parsed_bytes, y.parsed_bytes) << what;
}

// The read counters and what the cache holds: evictions, cached bytes and
// cached entries.
inline void expect_same_cache_counts(const PayloadStoreStats& x, const PayloadStoreStats& y, const std::string& what) {
  expect_same_read_counts(x, y, what);
  EXPECT_EQ(x.evictions, y.evictions) << what;
  EXPECT_EQ(x.cached_bytes, y.cached_bytes) << what;
  EXPECT_EQ(x.cached_entries, y.cached_entries) << what;
}

}  // namespace zorvanedb::test
