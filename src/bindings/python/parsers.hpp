// Argument parsers shared by several methods. Each raises ValueError (and
// throws PyErrSet) for a text it does not accept; matching is exact and
// case-sensitive.
#pragma once

#include "bindings/python/py_ref.hpp"
#include "filter/payload_filter.hpp"
#include "storage/wal/wal_writer.hpp"

#include <cstdint>
#include <string>

namespace zorvanedb::py {

// "full" / "normal" / "off".
SyncMode parse_sync_mode(const std::string& text);

// The edge direction of the search options: "out"/"outgoing" -> 0,
// "in"/"incoming" -> 1, "both" -> 2.
uint8_t parse_edge_direction(const std::string& text);

// Any Python object as a payload filter: converted to JSON, then parsed.
// ValueError carrying the parser's text unchanged; a value nested beyond the
// JSON depth limit is refused with the filter nesting text, never parsed cut.
PayloadFilter parse_payload_filter(PyObject* obj);

}  // namespace zorvanedb::py
