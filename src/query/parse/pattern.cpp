/*
 * Names a TraversalDirection by a string literal, so the returned view stays valid for the whole
 * run.
 */
#include "query/parse/pattern.hpp"

namespace zorvanedb::zql {

std::string_view direction_name(TraversalDirection direction) {
  switch (direction) {
    case TraversalDirection::Outgoing: return "Outgoing";
    case TraversalDirection::Incoming: return "Incoming";
    case TraversalDirection::Both: return "Both";
  }
  return "Outgoing";
}

}  // namespace zorvanedb::zql
