// Shared fixtures and error helpers for the C++ tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

#include "common/error.hpp"

namespace zorvanedb::test {

// The DatabaseError that `action` throws; kind Other with "<none>" when it
// returns normally.
inline DatabaseError error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const DatabaseError& e) {
    return e;
  }
  return DatabaseError::other("<none>");
}

// The message of the DatabaseError that `action` throws; `if_none` when it
// returns normally.
inline std::string message_of(const std::function<void()>& action, const std::string& if_none = "no error") {
  try {
    action();
  } catch (const DatabaseError& e) {
    return e.message();
  }
  return if_none;
}

// The error code of errno value `e`, as the file operations report it (for
// fault-injecting FileOps).
inline std::error_code os_error(int e) { return {e, std::system_category()}; }

// A fresh temporary directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorvanedb-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Writes `bytes` to dir/name (replacing it) and returns the path.
  std::string write_file(const std::string& name, const std::string& bytes) const {
    const std::string p = path(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
};

}  // namespace zorvanedb::test
