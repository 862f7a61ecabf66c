// Shared by the write-ahead log tests: a database path in a fresh temporary
// directory whose log events are captured.
//
// Log capture is process-wide; the fixture installs it at debug level for
// the log target before each test and drains it after, so that a test sees
// only its own events.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/log.hpp"
#include "test_util.hpp"

namespace zorvanedb::test {

class WalLogTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    db_ = path("db");
    log_ = db_ + ".wal";
    log::install_capture_for_tests("zorvanedb::storage::wal=debug");
    (void)log::take_captured_for_tests();
  }
  void TearDown() override {
    (void)log::take_captured_for_tests();
    TempDirTest::TearDown();
  }

  std::string db_;   // the database path
  std::string log_;  // its log file
};

}  // namespace zorvanedb::test
