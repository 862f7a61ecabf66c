// Stored JSON text straight into Python objects, in one pass.
//
// json_text_to_py(text) gives exactly what json_to_py(json_parse(text).value)
// gives (same values, same kinds, dict keys in ascending byte order, a later
// duplicate key replacing an earlier one, "-0" as the float -0.0, unsigned
// integers above 2^63-1 as floats, integers too large for 64 bits as floats)
// without building the JSON value in between. It handles the texts the store
// writes and most others; for the rest it declines: an empty PyRef with no
// Python error set. A declined text may still be valid (a \u escape of a
// surrogate pair, a number that underflows, an unusual float), so the caller
// then runs the full parser, which gives the verdict. Nesting deeper than
// kMaxJsonDepth is declined too, so recursion is bounded.
//
// payload_text_to_py is that pair: the one-pass conversion, else the full
// parser and json_to_py; an empty PyRef (no error set) when the parser
// refuses the text.
//
// Interpreter lock held. Both throw PyErrSet only when Python fails to
// allocate (the error is set then).
#pragma once

#include "bindings/python/py_ref.hpp"

#include <string_view>

namespace zorvanedb::py {

PyRef json_text_to_py(std::string_view text);

PyRef payload_text_to_py(std::string_view text);

}  // namespace zorvanedb::py
