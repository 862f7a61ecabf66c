/*
 * Maps index kinds to their names and back through one table, which the enum's value indexes.
 */
#include "index/property/property_index_kind.hpp"

namespace zorvanedb {

namespace {
// Order must follow the enum's numbers: Composite is 2, so its name stands at kNames[2].
constexpr std::string_view kNames[] = {"hash", "ordered", "composite", "bitmap", "ngram"};
}

std::string_view property_index_kind_name(PropertyIndexKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : std::string_view("unknown");
}

std::optional<PropertyIndexKind> property_index_kind_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<PropertyIndexKind>(i);
  }
  return std::nullopt;
}

}  // namespace zorvanedb
