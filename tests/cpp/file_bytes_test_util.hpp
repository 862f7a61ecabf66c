// Shared by the tests of the binary file formats: files written out byte by
// byte from hex, little-endian fields read or patched at an offset, and the
// message a refused file gives.
//
// These helpers decode nothing through the code under test, so a layout
// mistake in the format code cannot hide behind the same mistake here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "test_util.hpp"

namespace zorvanedb::test {

inline const std::string kCorrupt = "文件损坏 (Corrupted file): ";

// The bytes spelled by pairs of hex digits ("5a50" is "ZP").
inline std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Overwrites the sizeof(T) bytes at `offset` with `v`, little-endian.
template <typename T>
void put_at(std::string& s, uint64_t offset, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    s[offset + i] = static_cast<char>(static_cast<uint8_t>(v & 0xff));
    v = static_cast<T>(v >> 8);
  }
}

// The little-endian T stored at `offset`.
template <typename T>
T get_at(const std::string& s, uint64_t offset) {
  T v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | static_cast<uint8_t>(s[offset + i]));
  return v;
}

// The message of the DatabaseError that `action` throws; "<no error>" when
// the bytes were accepted.
inline std::string error_message_of(const std::function<void()>& action) { return message_of(action, "<no error>"); }

}  // namespace zorvanedb::test
