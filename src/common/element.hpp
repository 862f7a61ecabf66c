// Element types of stored vectors.
//
// A database's vectors all have one element type, fixed at creation:
//   f32 (tag 0): IEEE 754 binary32, 4 bytes;
//   f16 (tag 1): IEEE 754 binary16, 2 bytes, widened to f32 for arithmetic;
//   u64 (tag 2): one bit-packed 64-bit word, 8 bytes, compared by Hamming
//                similarity.
// Code that touches vectors is written once as a template over the element
// storage type (float, F16, uint64_t); `with_element_type` picks the instance
// for a runtime tag. The tag values are part of the Python object and stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace zorvanedb {

using NodeId = uint64_t;

// Raw binary16 bits; conversions live in common/half.hpp.
struct F16 {
  uint16_t bits = 0;
  friend bool operator==(F16, F16) = default;
};

enum class ElementType : uint8_t { F32 = 0, F16 = 1, U64 = 2 };

template <typename T>
struct ElementTraits;

template <>
struct ElementTraits<float> {
  static constexpr ElementType type = ElementType::F32;
  static constexpr size_t width = 4;
  static constexpr const char* name = "f32";
  static constexpr bool is_float = true;
};

template <>
struct ElementTraits<F16> {
  static constexpr ElementType type = ElementType::F16;
  static constexpr size_t width = 2;
  static constexpr const char* name = "f16";
  static constexpr bool is_float = true;
};

template <>
struct ElementTraits<uint64_t> {
  static constexpr ElementType type = ElementType::U64;
  static constexpr size_t width = 8;
  static constexpr const char* name = "u64";
  static constexpr bool is_float = false;
};

static_assert(sizeof(F16) == 2 && sizeof(float) == 4 && sizeof(uint64_t) == 8);

// "f32" / "f16" / "u64" -> element type; nullopt for anything else.
inline std::optional<ElementType> parse_element_type(std::string_view name) {
  if (name == "f32") return ElementType::F32;
  if (name == "f16") return ElementType::F16;
  if (name == "u64") return ElementType::U64;
  return std::nullopt;
}

inline size_t element_width(ElementType t) {
  switch (t) {
    case ElementType::F32: return 4;
    case ElementType::F16: return 2;
    case ElementType::U64: return 8;
  }
  return 0;
}

// Calls fn.template operator()<T>() with T the storage type of `t`.
template <typename Fn>
decltype(auto) with_element_type(ElementType t, Fn&& fn) {
  switch (t) {
    case ElementType::F16: return std::forward<Fn>(fn).template operator()<F16>();
    case ElementType::U64: return std::forward<Fn>(fn).template operator()<uint64_t>();
    case ElementType::F32: break;
  }
  return std::forward<Fn>(fn).template operator()<float>();
}

}  // namespace zorvanedb
