/*
 * Turns Python-side arguments into native option values, raising ValueError for a text or filter
 * that is not accepted.
 */
#include "bindings/python/parsers.hpp"

#include "bindings/python/convert.hpp"
#include "bindings/python/exceptions.hpp"

#include <fmt/format.h>

namespace zorvanedb::py {

SyncMode parse_sync_mode(const std::string& text) {
  // The qualified name reaches the parser in the enclosing namespace; unqualified, lookup would
  // stop at this function itself.
  if (auto mode = zorvanedb::parse_sync_mode(text)) return *mode;
  set_error(PyExc_ValueError,
            fmt::format("不支持的同步模式 (Unsupported sync_mode): '{}'。请使用 'full', 'normal' 或 'off'", text));
  throw PyErrSet{};
}

uint8_t parse_edge_direction(const std::string& text) {
  if (text == "out" || text == "outgoing") return 0;
  if (text == "in" || text == "incoming") return 1;
  if (text == "both") return 2;
  set_error(PyExc_ValueError, "edge_direction 必须是 out / in / both");
  throw PyErrSet{};
}

PayloadFilter parse_payload_filter(PyObject* obj) {
  const ConvertedJson converted = py_to_json(obj);
  if (converted.too_deep) {
    set_error(PyExc_ValueError, kFilterTooDeepMessage);
    throw PyErrSet{};
  }
  auto parsed = PayloadFilter::parse(converted.value);
  if (!parsed) {
    // The filter parser reports failure in its result instead of throwing, so its text becomes the
    // Python exception here.
    set_error(PyExc_ValueError, parsed.error);
    throw PyErrSet{};
  }
  return std::move(*parsed.value);
}

}  // namespace zorvanedb::py
