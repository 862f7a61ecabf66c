// The kinds of secondary (property) index.
//
// The numbers are persisted in the ".pidx" sidecar and must never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvanedb {

enum class PropertyIndexKind : uint8_t {
  Hash = 0,
  Ordered = 1,
  Composite = 2,
  Bitmap = 3,
  Ngram = 4,
};

// "hash", "ordered", "composite", "bitmap", "ngram".
std::string_view property_index_kind_name(PropertyIndexKind kind);
std::optional<PropertyIndexKind> property_index_kind_from_name(std::string_view name);

}  // namespace zorvanedb
